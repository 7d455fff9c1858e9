// Live packets through the netfilter queue: in a network namespace of the
// test's own (unshare -Urn), a veth pair to a peer namespace, iptables
// rules that queue what passes veth0 to queue 7, the engine serving it
// with a compiled policy installed through the device (tables by request
// 10, code by request 4), and real ping and TCP from the peer that the
// policy lets through, rejects or drops. The status counts of request 19
// must match what the kernel's queue rules counted.
#include "engine/tests/engine_fixture.h"
#include "tests/support/runcmd.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fstream>
#include <netinet/in.h>
#include <poll.h>
#include <regex>
#include <sched.h>
#include <sstream>
#include <sys/socket.h>

namespace {

std::string self_exe()
{
    char buf[4096];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    return std::string(buf, n > 0 ? static_cast<size_t>(n) : 0);
}

CmdResult sh(const std::string &cmd)
{
    return run_cmd("/bin/sh", {"sh", "-c", cmd});
}

// The peer: a child in a network namespace of its own, waiting until the
// test ends; commands run in it with nsenter, connections from a child
// that joins it.
class Peer {
public:
    Peer()
    {
        int p[2];
        if (pipe(p) < 0)
            return;
        int ready[2];
        if (pipe(ready) < 0)
            return;
        pid = fork();
        if (pid == 0) {
            close(p[1]);
            close(ready[0]);
            char c = unshare(CLONE_NEWNET) == 0 ? 1 : 0;
            if (write(ready[1], &c, 1) != 1)
                _exit(1);
            read(p[0], &c, 1);  // until the test closes it
            _exit(0);
        }
        close(p[0]);
        close(ready[1]);
        hold = p[1];
        char c = 0;
        ok = read(ready[0], &c, 1) == 1 && c == 1;
        close(ready[0]);
    }
    ~Peer()
    {
        if (hold >= 0)
            close(hold);
        if (pid > 0)
            waitpid(pid, nullptr, 0);
    }
    CmdResult run(const std::string &cmd) const
    {
        return sh("nsenter -t " + std::to_string(pid) + " -n sh -c '" + cmd + "'");
    }
    // A TCP connection from the peer to addr:port: "connected" (and the
    // echo of a line came back), "refused", "timeout" or another error.
    std::string connect(const char *addr, int port, int timeout_ms = 1500) const
    {
        int p[2];
        if (pipe(p) < 0)
            return "pipe";
        pid_t c = fork();
        if (c == 0) {
            close(p[0]);
            std::string out = "setns";
            int ns = open(("/proc/" + std::to_string(pid) + "/ns/net").c_str(), O_RDONLY);
            if (ns >= 0 && setns(ns, CLONE_NEWNET) == 0)
                out = attempt(addr, port, timeout_ms);
            if (write(p[1], out.data(), out.size()) < 0)
                _exit(1);
            _exit(0);
        }
        close(p[1]);
        std::string out;
        char buf[256];
        ssize_t n;
        while ((n = read(p[0], buf, sizeof buf)) > 0)
            out.append(buf, static_cast<size_t>(n));
        close(p[0]);
        waitpid(c, nullptr, 0);
        return out;
    }

    pid_t pid = -1;
    bool ok = false;

private:
    static std::string attempt(const char *addr, int port, int timeout_ms)
    {
        int s = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(static_cast<uint16_t>(port));
        inet_pton(AF_INET, addr, &sa.sin_addr);
        if (::connect(s, reinterpret_cast<sockaddr *>(&sa), sizeof sa) < 0 && errno != EINPROGRESS)
            return strerror(errno);
        pollfd pf{s, POLLOUT, 0};
        if (poll(&pf, 1, timeout_ms) != 1)
            return "timeout";
        int err = 0;
        socklen_t len = sizeof err;
        getsockopt(s, SOL_SOCKET, SO_ERROR, &err, &len);
        if (err == ECONNREFUSED)
            return "refused";
        if (err)
            return strerror(err);
        const char line[] = "hello\n";
        if (send(s, line, sizeof line - 1, 0) != sizeof line - 1)
            return "send";
        pollfd in{s, POLLIN, 0};
        char buf[16] = {};
        if (poll(&in, 1, timeout_ms) != 1 || recv(s, buf, sizeof buf, 0) != sizeof line - 1)
            return "no echo";
        close(s);
        return "connected";
    }

    int hold = -1;
};

// A server in the test's namespace echoing one line per connection.
class EchoServer {
public:
    explicit EchoServer(int port)
    {
        int s = socket(AF_INET, SOCK_STREAM, 0);
        int one = 1;
        setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(static_cast<uint16_t>(port));
        if (bind(s, reinterpret_cast<sockaddr *>(&sa), sizeof sa) < 0 || listen(s, 8) < 0)
            return;
        pid = fork();
        if (pid == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            for (;;) {
                int c = accept(s, nullptr, nullptr);
                if (c < 0)
                    continue;
                char buf[64];
                ssize_t n = recv(c, buf, sizeof buf, 0);
                if (n > 0 && send(c, buf, static_cast<size_t>(n), 0) < 0)
                    _exit(1);
                close(c);
            }
        }
        close(s);
    }
    ~EchoServer()
    {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }
    pid_t pid = -1;
};

// The policy: ICMP echo to 10.9.0.1 and its replies; TCP to port 7001,
// whose connections are recorded so that the packets of both directions
// pass; port 7002 rejected; everything else dropped.
const char *const POLICY = R"(#include "base.def"
conns = dynamic expires 60 refresh;
accept icmp, [20:1] = 8, ip_dst = 10.9.0.1;
accept icmp, [20:1] = 0, ip_src = 10.9.0.1;
accept tcp, dport = 7001, ip_dst = 10.9.0.1, record <ip_src, ip_dst, sport, dport> in conns;
accept tcp, <ip_src, ip_dst, sport, dport> in conns;
accept tcp, <ip_dst, ip_src, dport, sport> in conns;
reject tcp, dport = 7002;
drop;
)";

// The code words of a compiled object file, in order.
std::vector<uint32_t> code_words(const std::string &fc)
{
    std::vector<uint32_t> words;
    std::istringstream in(fc);
    static const std::regex word("^([0-9a-f]{8})\t");
    std::smatch m;
    for (std::string line; std::getline(in, line);)
        if (std::regex_search(line, m, word))
            words.push_back(static_cast<uint32_t>(std::stoul(m[1], nullptr, 16)));
    return words;
}

fw_status status(const char *ifname, uint32_t dir)
{
    fw_status s{};
    snprintf(s.ifname, sizeof s.ifname, "%s", ifname);
    s.dir = dir;
    EXPECT_EQ(fwioctl(FWSTAT, &s), 0);
    return s;
}

// Packets the kernel's rule sending veth0's traffic to the queue counted.
long queued(const char *chain)
{
    CmdResult r = sh(std::string("iptables-nft -L ") + chain + " -v -x -n");
    std::istringstream in(r.out);
    for (std::string line; std::getline(in, line);)
        if (line.find("NFQUEUE") != std::string::npos) {
            std::istringstream ws(line);
            long n = -1;
            ws >> n;
            return n;
        }
    return -1;
}

TEST(LiveNetns, PingAndTcpAsThePolicySays)
{
    if (!getenv("FW_LIVE_NETNS"))
        GTEST_SKIP() << "runs inside a network namespace only";
    ASSERT_EQ(sh("ip link set lo up").status, 0);
    Peer peer;
    ASSERT_TRUE(peer.ok);
    const std::string p = std::to_string(peer.pid);
    CmdResult r = sh("ip link add veth0 type veth peer name veth1 netns " + p +
                     " && ip addr add 10.9.0.1/24 dev veth0 && ip addr add 10.9.0.3/24 dev veth0"
                     " && ip link set veth0 up");
    ASSERT_EQ(r.status, 0) << r.err;
    r = peer.run("ip link set lo up && ip addr add 10.9.0.2/24 dev veth1 && ip link set veth1 up");
    ASSERT_EQ(r.status, 0) << r.err;
    r = sh("iptables-nft -A INPUT -i veth0 -j NFQUEUE --queue-num 7 && "
           "iptables-nft -A OUTPUT -o veth0 -j NFQUEUE --queue-num 7");
    ASSERT_EQ(r.status, 0) << r.err;

    // The policy, compiled by the example installation's fwc.
    TmpDir tmp;
    std::string pf = tmp.write("live.pf", POLICY);
    r = run_cmd("/bin/sh", {"sh", fw_example_dir() + "/bin/fwc", pf},
                {{"FWDIR", fw_example_dir()}, {"FWTMP", tmp.path()}});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    std::vector<uint32_t> code = code_words(tmp.read("live.fc"));
    ASSERT_GT(code.size(), 10u);

    EngineRun eng;
    ASSERT_TRUE(eng.start({"-q", "7"}));
    fw_tabrec t{};
    strcpy(t.name, "conns");
    t.kind = FW_TAB_DYNAMIC;
    t.nattrs = 2;
    t.attrs[0] = fw_tabattr{FW_ATTR_EXPIRES << 8 | 1, {60, 0}};
    t.attrs[1] = fw_tabattr{FW_ATTR_REFRESH << 8, {0, 0}};
    ASSERT_EQ(fwioctl(FWLOADTAB, &t), 0);
    fwid id = make_id("live", 1, 9);
    ASSERT_EQ(load_filter("all", FW_DIR_IN, id, code), 0);
    ASSERT_EQ(load_filter("all", FW_DIR_OUT, id, code), 0);

    EchoServer echo(7001);
    ASSERT_GT(echo.pid, 0);
    EXPECT_EQ(peer.run("ping -c 1 -W 2 10.9.0.1").status, 0) << "ping to 10.9.0.1 is accepted both ways";
    EXPECT_NE(peer.run("ping -c 1 -W 1 10.9.0.3").status, 0) << "ping to 10.9.0.3 is dropped";
    EXPECT_EQ(peer.connect("10.9.0.1", 7001), "connected");
    EXPECT_EQ(peer.connect("10.9.0.1", 7002), "refused");
    EXPECT_EQ(peer.connect("10.9.0.1", 7003, 1000), "timeout");

    fw_status in = status("veth0", FW_DIR_IN), out = status("veth0", FW_DIR_OUT);
    EXPECT_EQ(std::string(in.id.name), "live");
    EXPECT_EQ(in.seen, static_cast<uint32_t>(queued("INPUT")));
    EXPECT_EQ(in.seen, in.accepted + in.rejected + in.dropped);
    EXPECT_EQ(in.rejected, 1u);  // the SYN to 7002: answered at once
    EXPECT_GE(in.dropped, 2u);   // the ping to .3 and the SYN to 7003 (and its repeats)
    EXPECT_GE(in.accepted, 4u);  // echo request, SYN, ACK, data, FIN to 7001
    // Outbound: everything that passed is replies; the reset the engine
    // sent is its own and not run.
    EXPECT_EQ(out.seen + 1, static_cast<uint32_t>(queued("OUTPUT")));
    EXPECT_EQ(out.seen, out.accepted);

    // The engine's counters of request 37 count the same packets.
    fw_counters c{};
    ASSERT_EQ(fwioctl(FWPSTAT, &c), 0);
    EXPECT_EQ(c.packets, in.seen + out.seen);

    // Not running: the kernel drops what the rules queue.
    EXPECT_EQ(eng.stop(), 0);
    EXPECT_NE(peer.run("ping -c 1 -W 1 10.9.0.1").status, 0) << "no engine, no packets";
}

TEST(Live, InANetworkNamespaceOfItsOwn)
{
    if (access("/usr/bin/unshare", X_OK) != 0 || system("/usr/bin/unshare -Urn true 2>/dev/null") != 0)
        GTEST_SKIP() << "no network namespaces here";
    for (const char *tool : {"iptables-nft", "ip", "nsenter", "ping"})
        if (sh(std::string("command -v ") + tool).status != 0)
            GTEST_SKIP() << tool << " is not installed";
    CmdResult r = run_cmd("/usr/bin/unshare", {"unshare", "-Urn", self_exe(), "--gtest_filter=LiveNetns.*"},
                          {{"FW_LIVE_NETNS", "1"}});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("[  PASSED  ] 1 test"), std::string::npos) << r.out << r.err;
}

}  // namespace
