// Timed input and output on descriptors.
#pragma once

#include <sys/uio.h>

// Reads until n bytes have arrived, the peer closes (the count so far is
// returned) or a wait of timeout seconds (30 when negative) passes without
// data (-1, errno EAGAIN). Interrupted calls are retried; another read
// error gives -1.
int readin(int fd, void *buf, int n, int timeout);

// Writes the whole vector (which it leaves unchanged), waiting at most 30
// seconds each time for the descriptor to become writable and going on
// after partly written entries. Returns the bytes written, or, when nothing
// could be written, the last result (-1 with errno; EAGAIN after a wait
// that timed out).
long writevn(int fd, const struct iovec *iov, int count);
