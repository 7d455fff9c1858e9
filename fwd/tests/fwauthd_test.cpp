// The authentication service: fwauthd.conf lines to services or to the
// file and line of the fault; a running service's caps (per service, per
// client address), its bookkeeping when a server ends, and what a server
// process inherits.
#include "fwd/fwauthd.h"

#include "fwd/event.h"
#include "fwu/fwdir.h"
#include "tests/support/tmpdir.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

TEST(FwauthdConf, LinesAndFaults)
{
    std::vector<fwauthd_service> s;
    std::string err;
    ASSERT_EQ(fwauthd_parse("# servers\n\n23 in.atelnetd\n259 in.aclientd max=10 persource=2 -x y # c\n"
                            "  80\tin.ahttpd persource=1\n",
                            "f.conf", &s, &err),
              0)
        << err;
    ASSERT_EQ(s.size(), 3u);
    EXPECT_EQ(s[0].port, 23);
    EXPECT_EQ(s[0].program, "in.atelnetd");
    EXPECT_EQ(s[0].max, 64);
    EXPECT_EQ(s[0].persource, 8);
    EXPECT_EQ(s[1].max, 10);
    EXPECT_EQ(s[1].persource, 2);
    EXPECT_EQ(s[1].args, (std::vector<std::string>{"-x", "y"}));
    EXPECT_EQ(s[2].port, 80);
    EXPECT_EQ(s[2].persource, 1);

    struct Bad {
        const char *text, *err;
    } bad[] = {
        {"23 in.atelnetd\n0 in.aclientd\n", "f.conf:2: bad port \"0\""},
        {"65536 in.atelnetd\n", "f.conf:1: bad port"},
        {"23x in.atelnetd\n", "f.conf:1: bad port"},
        {"-23 in.atelnetd\n", "f.conf:1: bad port"},
        {"23 in.atelnetd\n#\n23 in.aclientd\n", "f.conf:3: port 23 given twice"},
        {"23\n", "f.conf:1: no program"},
        {"23 /bin/sh\n", "f.conf:1: \"/bin/sh\" is not an authenticating server"},
        {"23 ../in.atelnetd\n", "f.conf:1: \"../in.atelnetd\" is not"},
        {"23 in.atelnetd max=0\n", "f.conf:1: bad max=0"},
        {"23 in.atelnetd max=65\n", "f.conf:1: bad max=65"},
        {"23 in.atelnetd persource=\n", "f.conf:1: bad persource="},
        {"23 in.atelnetd persource=2x\n", "f.conf:1: bad persource=2x"},
    };
    for (const auto &b : bad) {
        EXPECT_EQ(fwauthd_parse(b.text, "f.conf", &s, &err), -1) << b.text;
        EXPECT_EQ(err.rfind(b.err, 0), 0u) << b.text << " -> " << err;
        EXPECT_TRUE(s.empty());
    }
}

int free_port()
{
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(s, reinterpret_cast<sockaddr *>(&sa), sizeof sa);
    socklen_t l = sizeof sa;
    getsockname(s, reinterpret_cast<sockaddr *>(&sa), &l);
    close(s);
    return ntohs(sa.sin_port);
}

int dial(int port)
{
    int c = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = htons(uint16_t(port));
    for (int i = 0; i < 100; ++i) {
        if (connect(c, reinterpret_cast<sockaddr *>(&sa), sizeof sa) == 0)
            return c;
        usleep(20000);
    }
    close(c);
    return -1;
}

// "held" when the server keeps the connection open for ms, "closed" when
// it ends it, else what it sent.
std::string outcome(int c, int ms = 400)
{
    std::string got;
    for (;;) {
        pollfd pf{c, POLLIN, 0};
        if (poll(&pf, 1, ms) <= 0)
            return got.empty() ? "held" : got;
        char b[256];
        ssize_t n = read(c, b, sizeof b);
        if (n <= 0)
            return got.empty() ? "closed" : got;
        got.append(b, size_t(n));
    }
}

class Fwauthd : public ::testing::Test {
protected:
    void SetUp() override
    {
        mkdir((dir.path() + "/conf").c_str(), 0755);
        setenv("FWDIR", dir.path().c_str(), 1);
        fw_resetdir();
    }
    void TearDown() override
    {
        if (daemon > 0) {
            kill(-daemon, SIGKILL);
            waitpid(daemon, nullptr, 0);
        }
    }
    // The service in a process of its own (its own process group), its
    // servers run as exec.
    void run(const std::string &conf, const char *exec)
    {
        dir.write("conf/fwauthd.conf", conf);
        daemon = fork();
        if (daemon == 0) {
            setpgid(0, 0);
            fwauthd_set_exec(exec);
            fwauthd_set_listen_addr(INADDR_LOOPBACK);
            if (fwauthd_start() < 0)
                _exit(2);
            T_event_mainloop();
            _exit(1);
        }
        setpgid(daemon, daemon);
    }
    TmpDir dir;
    pid_t daemon = 0;
};

TEST_F(Fwauthd, CapsPerServiceAndPerSourceAndBookkeeping)
{
    int p1 = free_port(), p2 = free_port();
    run(std::to_string(p1) + " in.atelnetd max=5 persource=2\n" + std::to_string(p2) + " in.aclientd max=2\n",
        "/bin/cat");
    // Per source: two held, the third closed at once.
    int a = dial(p1), b = dial(p1), c = dial(p1);
    ASSERT_GE(a, 0);
    EXPECT_EQ(outcome(a), "held");
    EXPECT_EQ(outcome(b), "held");
    EXPECT_EQ(outcome(c), "closed");
    close(c);
    // A server that ends is forgotten: its place is free again.
    close(a);
    usleep(300000);
    int d = dial(p1);
    EXPECT_EQ(outcome(d), "held");
    // The other service has its own cap.
    int e = dial(p2), f = dial(p2), g = dial(p2);
    EXPECT_EQ(outcome(e), "held");
    EXPECT_EQ(outcome(f), "held");
    EXPECT_EQ(outcome(g), "closed");
    for (int x : {b, d, e, f, g})
        close(x);
}

TEST_F(Fwauthd, AServerHasTheClientOnZeroAndNothingElseOfTheDaemons)
{
    int p = free_port();
    run(std::to_string(p) + " in.atelnetd -c ls${IFS}/proc/self/fd>&0\n", "/bin/sh");
    int c = dial(p);
    ASSERT_GE(c, 0);
    // 0-2 and the listing's own directory descriptor.
    EXPECT_EQ(outcome(c, 2000), "0\n1\n2\n3\n");
    close(c);
}

TEST_F(Fwauthd, ABadLineDisablesTheService)
{
    int p = free_port();
    run(std::to_string(p) + " in.atelnetd\nnonsense\n", "/bin/cat");
    int st = 0;
    waitpid(daemon, &st, 0);
    daemon = 0;
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 2);
}

} // namespace
