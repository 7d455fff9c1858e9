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
#include <filesystem>
#include <fstream>
#include <netinet/in.h>
#include <poll.h>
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
    // A TCP connection from the peer to addr:port, made by a child that
    // joins the peer's namespace; finish() gives how it went: "connected"
    // (and the echo of a line came back), "refused", "timeout" or another
    // error.
    struct Attempt {
        pid_t pid = -1;
        int fd = -1;
    };
    Attempt start_connect(const char *addr, int port, int timeout_ms = 1500) const
    {
        int p[2];
        if (pipe(p) < 0)
            return {};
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
        return {c, p[0]};
    }
    static std::string finish(Attempt a)
    {
        std::string out;
        char buf[256];
        ssize_t n;
        while (a.fd >= 0 && (n = read(a.fd, buf, sizeof buf)) > 0)
            out.append(buf, static_cast<size_t>(n));
        if (a.fd >= 0)
            close(a.fd);
        if (a.pid > 0)
            waitpid(a.pid, nullptr, 0);
        return out;
    }
    std::string connect(const char *addr, int port, int timeout_ms = 1500) const
    {
        return finish(start_connect(addr, port, timeout_ms));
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

// A server in the test's namespace echoing one line per connection, on
// every port given.
class EchoServer {
public:
    explicit EchoServer(std::initializer_list<int> ports)
    {
        std::vector<pollfd> socks;
        for (int port : ports) {
            int s = socket(AF_INET, SOCK_STREAM, 0);
            int one = 1;
            setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
            sockaddr_in sa{};
            sa.sin_family = AF_INET;
            sa.sin_port = htons(static_cast<uint16_t>(port));
            if (bind(s, reinterpret_cast<sockaddr *>(&sa), sizeof sa) < 0 || listen(s, 8) < 0)
                return;
            socks.push_back({s, POLLIN, 0});
        }
        pid = fork();
        if (pid == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            for (;;) {
                if (poll(socks.data(), socks.size(), -1) <= 0)
                    continue;
                for (auto &ps : socks) {
                    if (!(ps.revents & POLLIN))
                        continue;
                    int c = accept(ps.fd, nullptr, nullptr);
                    if (c < 0)
                        continue;
                    char buf[64];
                    ssize_t n = recv(c, buf, sizeof buf, 0);
                    if (n > 0 && send(c, buf, static_cast<size_t>(n), 0) < 0)
                        _exit(1);
                    close(c);
                }
            }
        }
        for (auto &ps : socks)
            close(ps.fd);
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
// pass; port 7002 rejected; port 7004 held until its source is in
// "allowed", port 7005 held for good; everything else dropped.
const char *const POLICY = R"(#include "base.def"
conns = dynamic expires 60 refresh;
allowed = dynamic expires 60;
accept icmp, [20:1] = 8, ip_dst = 10.9.0.1;
accept icmp, [20:1] = 0, ip_src = 10.9.0.1;
accept tcp, dport = 7001, ip_dst = 10.9.0.1, record <ip_src, ip_dst, sport, dport> in conns;
accept tcp, <ip_src, ip_dst, sport, dport> in conns;
accept tcp, <ip_dst, ip_src, dport, sport> in conns;
reject tcp, dport = 7002;
accept tcp, dport = 7004, ip_src in allowed, record <ip_src, ip_dst, sport, dport> in conns;
hold tcp, dport = 7004;
hold tcp, dport = 7005;
drop;
)";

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

// The five counts "fw stat -long" shows for one interface and direction
// (total, rejected, dropped, accepted, logged).
std::vector<long> stat_line(const std::string &out, const std::string &place)
{
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);)
        if (line.find(place + " ") != std::string::npos) {
            std::istringstream ws(line);
            std::vector<std::string> words;
            for (std::string w; ws >> w;)
                words.push_back(w);
            std::vector<long> n;
            for (size_t k = words.size() >= 5 ? words.size() - 5 : 0; k < words.size(); k++)
                n.push_back(std::stol(words[k]));
            return n;
        }
    return {};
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

    // An installation of the test's own, its engine serving queue 7, and
    // the policy loaded with "fw load".
    EngineRun eng;
    namespace fs = std::filesystem;
    fs::copy(fw_example_dir(), eng.dir.path(),
             fs::copy_options::recursive | fs::copy_options::copy_symlinks | fs::copy_options::overwrite_existing);
    fs::remove_all(eng.dir.path() + "/run");
    ASSERT_TRUE(eng.start({"-q", "7"}));
    std::string pf = eng.dir.write("live.pf", POLICY);
    const std::map<std::string, std::string> env{{"FWDIR", eng.dir.path()}};
    r = run_cmd(eng.dir.path() + "/bin/fw", {"fw", "load", pf}, env);
    ASSERT_EQ(r.status, 0) << r.out << r.err;

    EchoServer echo({7001, 7004, 7005});
    ASSERT_GT(echo.pid, 0);
    EXPECT_EQ(peer.run("ping -c 1 -W 2 10.9.0.1").status, 0) << "ping to 10.9.0.1 is accepted both ways";
    EXPECT_NE(peer.run("ping -c 1 -W 1 10.9.0.3").status, 0) << "ping to 10.9.0.3 is dropped";
    EXPECT_EQ(peer.connect("10.9.0.1", 7001), "connected");
    EXPECT_EQ(peer.connect("10.9.0.1", 7002), "refused");
    // Held: 7004 until a request lets its source in, 7005 until its time
    // is up; meanwhile 7003 is dropped.
    auto held = peer.start_connect("10.9.0.1", 7004, 3000);
    auto never = peer.start_connect("10.9.0.1", 7005, 1000);
    EXPECT_EQ(peer.connect("10.9.0.1", 7003, 1000), "timeout");
    uint32_t peer_addr = ntohl(inet_addr("10.9.0.2"));
    ASSERT_EQ(fw_dtab_set("allowed", &peer_addr, 1, 1), 0);
    EXPECT_EQ(Peer::finish(held), "connected");
    EXPECT_EQ(Peer::finish(never), "timeout");

    // The counts: what the kernel queued was all decided (the packets held
    // for good are dropped once their time is up) and each is counted once.
    fw_status in{}, out{};
    for (int i = 0; i < 50; i++) {
        in = status("veth0", FW_DIR_IN);
        if (in.seen == static_cast<uint32_t>(queued("INPUT")))
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    out = status("veth0", FW_DIR_OUT);
    EXPECT_EQ(std::string(in.id.name), "live");
    EXPECT_EQ(in.seen, static_cast<uint32_t>(queued("INPUT")));
    EXPECT_EQ(in.seen, in.accepted + in.rejected + in.dropped);
    EXPECT_EQ(in.rejected, 1u);  // the SYN to 7002: answered at once
    EXPECT_GE(in.dropped, 3u);   // the ping to .3, the SYNs to 7003 and 7005
    EXPECT_GE(in.accepted, 8u);  // echo request; SYN, ACK, data, FIN to 7001 and to 7004
    // Outbound: everything that passed is replies; the reset the engine
    // sent is its own and not run.
    EXPECT_EQ(out.seen + 1, static_cast<uint32_t>(queued("OUTPUT")));
    EXPECT_EQ(out.seen, out.accepted);
    fw_counters c{};
    ASSERT_EQ(fwioctl(FWPSTAT, &c), 0);
    EXPECT_EQ(c.packets, in.seen + out.seen);
    // "fw stat -long" shows the same counts.
    r = run_cmd(eng.dir.path() + "/bin/fw", {"fw", "stat", "-long"}, env);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(stat_line(r.out, ">veth0"),
              (std::vector<long>{in.seen, in.rejected, in.dropped, in.accepted, in.logged}))
        << r.out;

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
