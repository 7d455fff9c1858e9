/*
 * Exercises the address, user and socket name helpers and the readin/writevn I/O helpers against
 * real pipes, socket pairs and a loopback TCP connection. LoopbackPair builds the listening,
 * connected and accepted descriptors that the peer name test queries. collect captures messages
 * sent through fw_seterrorfunc so that failures can be checked as text.
 */
#include "fwu/error.h"
#include "fwu/hostaddr.h"
#include "fwu/getsym.h"
#include "fwu/peername.h"
#include "fwu/readin.h"
#include "fwu/username.h"

#include <arpa/inet.h>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pwd.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

TEST(IpAddr, DottedQuad)
{
    char buf[16];
    EXPECT_STREQ(ipaddr(buf, inet_addr("192.0.2.255")), "192.0.2.255");
    EXPECT_STREQ(ipaddr(nullptr, inet_addr("0.0.0.0")), "0.0.0.0");
    // All ones reads the same in either byte order, so no htonl is needed here.
    EXPECT_STREQ(ipaddr(nullptr, 0xffffffffu), "255.255.255.255");
}

TEST(UserName, RealUserWithOptionalHost)
{
    passwd *pw = getpwuid(getuid());
    // Mirrors getusername's fallback to the uid in decimal when there is no passwd entry.
    std::string user = pw ? pw->pw_name : std::to_string(getuid());
    EXPECT_EQ(std::string(getusername(0)), user);
    char host[256] = "";
    // The zeroed buffer and the size minus one keep the name terminated even if gethostname
    // truncates it.
    gethostname(host, sizeof host - 1);
    EXPECT_EQ(std::string(getusername(1)), user + "@" + host);
}

namespace {

std::vector<std::string> msgs;
// fw_seterrorfunc takes a plain function and a context pointer, so captured messages go to the
// global msgs, which its user clears first.
void collect(const char *m, void *)
{
    msgs.push_back(m);
}

// A connected TCP pair on the loopback address.
struct LoopbackPair {
    int server = -1, client = -1, accepted = -1;
    LoopbackPair()
    {
        server = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in sin{};
        sin.sin_family = AF_INET;
        sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof sin;
        // Port 0 in sin lets the kernel choose one, and getsockname writes it back into sin so the
        // connect below reaches it. On any failure accepted stays -1, which the test asserts.
        if (bind(server, reinterpret_cast<sockaddr *>(&sin), sizeof sin) != 0 || listen(server, 1) != 0 ||
            getsockname(server, reinterpret_cast<sockaddr *>(&sin), &len) != 0)
            return;
        client = socket(AF_INET, SOCK_STREAM, 0);
        if (connect(client, reinterpret_cast<sockaddr *>(&sin), sizeof sin) != 0)
            return;
        accepted = accept(server, nullptr, nullptr);
    }
    ~LoopbackPair()
    {
        for (int fd : {server, client, accepted})
            if (fd >= 0)
                close(fd);
    }
};

} // namespace

TEST(PeerName, LoopbackConnection)
{
    LoopbackPair p;
    ASSERT_GE(p.accepted, 0);
    sym_reset();
    EXPECT_EQ(peeraddr(p.accepted), htonl(INADDR_LOOPBACK));
    EXPECT_EQ(mysockaddr(p.client), htonl(INADDR_LOOPBACK));
    EXPECT_STREQ(peername(p.accepted), "loopback.fixture");   // from the fixture resolver
    sym_reset();
}

TEST(PeerName, FailuresAreReported)
{
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    msgs.clear();
    fw_seterrorfunc(collect, nullptr);
    // A pipe is not a socket, so both lookups fail, return all ones and report through the error
    // function.
    EXPECT_EQ(peeraddr(fds[0]), static_cast<uint32_t>(-1));
    EXPECT_EQ(mysockaddr(fds[0]), static_cast<uint32_t>(-1));
    EXPECT_STREQ(peername(fds[0]), "unknown");
    fw_seterrorfunc(nullptr, nullptr);
    ASSERT_GE(msgs.size(), 2u);
    std::string fd = std::to_string(fds[0]);
    EXPECT_EQ(msgs[0], "Failed to get socket peer name on " + fd + "\n");
    EXPECT_EQ(msgs[1], "Failed to get my socket name on " + fd + "\n");
    close(fds[0]);
    close(fds[1]);
}

TEST(ReadIn, WholeCountPartialOnCloseAndTimeout)
{
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    char buf[16] = {};
    // Nothing there and no wait: EAGAIN.
    errno = 0;
    // A zero wait with nothing readable returns -1 with EAGAIN instead of blocking.
    EXPECT_EQ(readin(sv[0], buf, 4, 0), -1);
    EXPECT_EQ(errno, EAGAIN);
    ASSERT_EQ(write(sv[1], "abcdef", 6), 6);
    EXPECT_EQ(readin(sv[0], buf, 2, 5), 2);
    EXPECT_EQ(readin(sv[0], buf + 2, 2, INT_MAX), 2);   // a very long wait is allowed
    EXPECT_EQ(std::string(buf, 4), "abcd");
    close(sv[1]);   // the peer closes: the count so far
    // After the peer closes, a request for 10 bytes returns the 2 that are left.
    EXPECT_EQ(readin(sv[0], buf, 10, 5), 2);
    EXPECT_EQ(std::string(buf, 2), "ef");
    EXPECT_EQ(readin(sv[0], buf, 0, 5), 0);
    close(sv[0]);
}

TEST(ReadIn, WritevnWritesEverythingAcrossPartialWrites)
{
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    // Far more than a socket buffer holds, so writev writes in parts.
    std::string a(300000, 'a'), b, c(200001, 'c');
    iovec iov[3] = {{a.data(), a.size()}, {b.data(), 0}, {c.data(), c.size()}};
    std::string got;
    // The reader drains concurrently, or writevn would block once the socket buffer fills; it
    // stops at end of file after sv[0] closes.
    std::thread reader([&] {
        char buf[65536];
        ssize_t n;
        while ((n = read(sv[1], buf, sizeof buf)) > 0)
            got.append(buf, static_cast<size_t>(n));
    });
    long n = writevn(sv[0], iov, 3);
    close(sv[0]);
    reader.join();
    close(sv[1]);
    // 300000 + 0 + 200001 bytes.
    EXPECT_EQ(n, 500001);
    EXPECT_EQ(got, a + c);
    EXPECT_EQ(iov[0].iov_len, a.size());   // the caller's vector is left alone
}

TEST(ReadIn, WritevnReportsErrors)
{
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    close(sv[1]);
    // Ignoring SIGPIPE makes the write to a closed peer fail with EPIPE rather than end the
    // process.
    signal(SIGPIPE, SIG_IGN);
    char x = 'x';
    iovec iov = {&x, 1};
    EXPECT_EQ(writevn(sv[0], &iov, 1), -1);
    EXPECT_EQ(errno, EPIPE);
    close(sv[0]);
    // With no entries writevn returns 0, even for descriptor -1.
    EXPECT_EQ(writevn(-1, nullptr, 0), 0);
}
