// Shared by the wire fuzzers: the input goes into one end of a local
// stream pair, whose other end the reader under test reads until the bytes
// run out (end of file ends any conversation at once).
#pragma once

#include "fwd/fwcomm.h"

#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <cstdlib>

namespace fuzzfeed {

inline void quiet(const char *, void *) {}

struct Feed {
    int w = -1, r = -1;
    // Writes the bytes (enciphered on the way when key is given, so that
    // the reader's cipher gives them back), then ends the writing side.
    Feed(const uint8_t *data, size_t size, const unsigned char *key = nullptr)
    {
        static bool once = [] {
            signal(SIGPIPE, SIG_IGN);
            fw_seterrorfunc(quiet, nullptr);
            return true;
        }();
        (void)once;
        int sv[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, sv) < 0)
            abort();
        w = sv[0];
        r = sv[1];
        int sz = 1 << 20;
        setsockopt(w, SOL_SOCKET, SO_SNDBUF, &sz, sizeof sz);
        setsockopt(r, SOL_SOCKET, SO_RCVBUF, &sz, sizeof sz);
        fwcomm_reset(w);
        fwcomm_reset(r);
        if (key) {
            fwcomm_setcrypto(w, key, 0);
            fwcomm_setcrypto(r, key, 1);
        }
        if (_writebuf(w, data, size, 0) < 0)
            abort();
        shutdown(w, SHUT_WR);
    }
    ~Feed()
    {
        fwcomm_close(w);
        fwcomm_close(r);
    }
};

} // namespace fuzzfeed
