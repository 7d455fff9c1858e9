/*
 * Each read or write waits on poll first, so a stalled descriptor ends the call after the timeout
 * instead of blocking it. readin loops over read until the count is met. writevn works on its own
 * copy of the vector and moves it past whatever each writev took.
 */
#include "fwu/readin.h"

#include <cerrno>
#include <climits>
#include <poll.h>
#include <unistd.h>
#include <vector>

// Waits up to timeout seconds for events on fd: 1 ready, 0 timed out, -1
// error.
static int wait_for(int fd, short events, int timeout)
{
    pollfd p{fd, events, 0};
    // In milliseconds, without overflow for long waits.
    int ms = timeout > INT_MAX / 1000 ? INT_MAX : timeout * 1000;
    for (;;) {
        // EINTR restarts poll with the full ms again, so signals can stretch the total wait.
        int rc = poll(&p, 1, ms);
        if (rc < 0 && errno == EINTR)
            continue;
        return rc < 0 ? -1 : rc > 0 ? 1 : 0;
    }
}

int readin(int fd, void *buf, int n, int timeout)
{
    if (timeout < 0)
        timeout = 30;
    if (n <= 0)
        return 0;
    if (!buf) {
        errno = EINVAL;
        return -1;
    }
    char *p = static_cast<char *>(buf);
    int got = 0;
    while (got < n) {
        int w = wait_for(fd, POLLIN, timeout);
        if (w < 0)
            return -1;
        if (w == 0) {
            errno = EAGAIN;
            return -1;
        }
        ssize_t r = read(fd, p + got, static_cast<size_t>(n - got));
        if (r < 0) {
            if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)
                continue;
            return -1;
        }
        if (r == 0)
            break;
        got += static_cast<int>(r);
    }
    return got;
}

long writevn(int fd, const struct iovec *iov, int count)
{
    if (count <= 0)
        return 0;
    if (!iov) {
        errno = EINVAL;
        return -1;
    }
    // The copy can be trimmed in place while the caller's array stays unchanged.
    std::vector<iovec> v(iov, iov + count);
    size_t i = 0;
    long total = 0;
    long last = 0;
    while (i < v.size()) {
        if (v[i].iov_len == 0) {
            i++;
            continue;
        }
        int w = wait_for(fd, POLLOUT, 30);
        if (w <= 0) {
            if (w == 0)
                errno = EAGAIN;
            last = -1;
            break;
        }
        size_t left = v.size() - i;
        // writev takes at most IOV_MAX entries, so a longer vector goes out in slices, and the
        // next pass takes the rest.
        int chunk = left > IOV_MAX ? IOV_MAX : static_cast<int>(left);
        ssize_t r = writev(fd, &v[i], chunk);
        if (r < 0) {
            if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)
                continue;
            last = -1;
            break;
        }
        last = r;
        if (r == 0)
            break;
        total += r;
        auto done = static_cast<size_t>(r);
        // Skips the entries this write finished. For example, with lengths 3 and 5 and r=4, i
        // stops on the second entry with done=1, and the step below trims that entry to 4 bytes
        // starting at offset 1.
        while (i < v.size() && done >= v[i].iov_len) {
            done -= v[i].iov_len;
            i++;
        }
        if (done) {
            v[i].iov_base = static_cast<char *>(v[i].iov_base) + done;
            v[i].iov_len -= done;
        }
    }
    // A timeout or error after some bytes went out still returns the byte count, so the caller
    // sees -1 only when nothing was written.
    return total > 0 ? total : last;
}
