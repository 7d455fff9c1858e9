// Helpers of the connection and call-protocol tests: socket pairs, a
// loopback connection made through the module's own calls, a byte-string
// builder for golden messages, and a relay that hands a reader its bytes in
// pieces of a chosen size.
#pragma once

#include "fwd/fwcomm.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <linux/sockios.h>

#include <cstdint>
#include <cstdlib>
#include <gtest/gtest.h>
#include <string>

namespace wire {

// A connected pair of non-blocking local stream sockets with large
// buffers (a whole test message fits), records emptied.
struct Pair {
    int a = -1, b = -1;
    Pair()
    {
        signal(SIGPIPE, SIG_IGN);
        int sv[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, sv), 0);
        a = sv[0];
        b = sv[1];
        int sz = 4 << 20;
        for (int fd : sv) {
            setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sz, sizeof sz);
            setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &sz, sizeof sz);
            fwcomm_reset(fd);
        }
    }
    ~Pair()
    {
        if (a >= 0)
            fwcomm_close(a);
        if (b >= 0)
            fwcomm_close(b);
    }
    Pair(const Pair &) = delete;
    Pair &operator=(const Pair &) = delete;
};

// Everything readable on fd now (non-blocking), raw.
inline std::string drain(int fd)
{
    std::string out;
    char buf[65536];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0)
            break;
        out.append(buf, n);
    }
    return out;
}

inline void put_raw(int fd, const std::string &bytes)
{
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EAGAIN) {
            pollfd p{fd, POLLOUT, 0};
            poll(&p, 1, 1000);
            continue;
        }
        ASSERT_GT(n, 0);
        done += n;
    }
}

// A byte string built as the wire holds it: ints big-endian, strings with
// their NUL, buffers with their length.
struct Bytes {
    std::string s;
    Bytes &i(int32_t v)
    {
        uint32_t n = htonl(static_cast<uint32_t>(v));
        s.append(reinterpret_cast<const char *>(&n), 4);
        return *this;
    }
    Bytes &raw(const std::string &b)
    {
        s += b;
        return *this;
    }
    Bytes &hex(const char *h)
    {
        for (; *h; h++) {
            if (*h == ' ')
                continue;
            s.push_back(static_cast<char>(std::stoi(std::string(h, 2), nullptr, 16)));
            h++;
        }
        return *this;
    }
    Bytes &str(const std::string &t) { return i(static_cast<int32_t>(t.size() + 1)).raw(t).raw(std::string(1, '\0')); }
    Bytes &buf(const std::string &b) { return i(static_cast<int32_t>(b.size())).raw(b); }
    operator std::string() const { return s; }
};

// A child that copies what arrives on from to to in pieces of `piece`
// bytes, each handed over only once the reader has taken the one before
// (so every read on to's other end sees at most `piece` bytes). Ends at
// end of file on from.
struct Relay {
    pid_t pid = -1;
    Relay(int from, int to, size_t piece)
    {
        pid = fork();
        if (pid != 0)
            return;
        int fl = fcntl(from, F_GETFL);
        fcntl(from, F_SETFL, fl & ~O_NONBLOCK);
        std::string buf(piece, '\0');
        for (;;) {
            ssize_t n = read(from, buf.data(), piece);
            if (n <= 0)
                _exit(0);
            size_t done = 0;
            while (done < static_cast<size_t>(n)) {
                ssize_t w = write(to, buf.data() + done, n - done);
                if (w < 0 && errno == EAGAIN) {
                    usleep(50);
                    continue;
                }
                if (w <= 0)
                    _exit(1);
                done += w;
            }
            int pending = 1;
            while (ioctl(to, SIOCOUTQ, &pending) == 0 && pending > 0)
                usleep(20);
        }
    }
    ~Relay()
    {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }
};

// A loopback TCP conversation: a listener on an ephemeral port, the
// client connected with fw_get_connected_tcp_ms and the server's accepted
// descriptor.
struct Tcp {
    int l = -1, c = -1, s = -1;
    int port = 0;
    Tcp()
    {
        signal(SIGPIPE, SIG_IGN);
        l = fw_establish_addr(htonl(INADDR_LOOPBACK), 0, FW_REUSEADDR);
        EXPECT_GE(l, 0);
        port = fw_local_port(l);
    }
    void connect_client() { c = fw_get_connected_tcp_ms(htonl(INADDR_LOOPBACK), port, 2000); }
    void accept_server() { s = fw_get_connection(l); }
    ~Tcp()
    {
        for (int fd : {c, s, l})
            if (fd >= 0)
                fwcomm_close(fd);
    }
};

// Sets an environment variable for the life of the object.
struct Env {
    std::string name;
    Env(const char *n, const char *v) : name(n) { setenv(n, v, 1); }
    ~Env() { unsetenv(name.c_str()); }
};

} // namespace wire
