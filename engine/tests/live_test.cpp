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
#include <sys/prctl.h>
#include <sys/wait.h>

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

// ---- installations cut short ------------------------------------------------

// Two policies that a probe tells apart: "pa" lets TCP to port 7101 through,
// "pb" port 7102; both refuse everything else at once (a reset), so no
// probe waits for a time-out. Port 7103 no policy accepts.
const char *const POLICY_A = "#include \"base.def\"\naccept tcp, dport = 7101;\naccept tcp, sport = 7101;\n"
                             "reject tcp;\ndrop;\n";
const char *const POLICY_B = "#include \"base.def\"\naccept tcp, dport = 7102;\naccept tcp, sport = 7102;\n"
                             "reject tcp;\ndrop;\n";

class FaultLab {
public:
    FaultLab(EngineRun &e, Peer &p) : eng(e), peer(p)
    {
        env = {{"FWDIR", eng.dir.path()}, {"FWC_NORESOLVE", "1"}, {"FWTMP", ""}, {"FW_INSTALL_WAIT", "30"}};
    }
    CmdResult fw(std::vector<std::string> args)
    {
        args.insert(args.begin(), "fw");
        return run_cmd(eng.dir.path() + "/bin/fw", args, env, "", eng.dir.path());
    }
    // Starts "fw ARGS" in the background; its pid.
    pid_t spawn(std::vector<std::string> args)
    {
        args.insert(args.begin(), "fw");
        std::string bin = eng.dir.path() + "/bin/fw";
        pid_t pid = fork();
        if (pid == 0) {
            for (auto &[k, v] : env)
                setenv(k.c_str(), v.c_str(), 1);
            if (chdir(eng.dir.path().c_str()) < 0)
                _exit(126);
            int null = open("/dev/null", O_RDWR);
            dup2(null, 0);
            dup2(null, 1);
            dup2(null, 2);
            std::vector<char *> argv;
            for (auto &a : args)
                argv.push_back(a.data());
            argv.push_back(nullptr);
            execv(bin.c_str(), argv.data());
            _exit(127);
        }
        return pid;
    }
    static int reap(pid_t pid)
    {
        int st = 0;
        while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
        }
        return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    }
    // The policy the packets show: "pa", "pb", or what went wrong.
    std::string probe()
    {
        auto a = peer.start_connect("10.9.0.1", 7101, 1000);
        auto b = peer.start_connect("10.9.0.1", 7102, 1000);
        auto n = peer.start_connect("10.9.0.1", 7103, 1000);
        bool ca = Peer::finish(a) == "connected", cb = Peer::finish(b) == "connected";
        if (Peer::finish(n) == "connected")
            return "open";
        return ca && !cb ? "pa" : cb && !ca ? "pb" : ca ? "both" : "none";
    }
    // The policy "fw stat" names (after it settled a cut-short installation).
    std::string stat_policy()
    {
        CmdResult r = fw({"stat"});
        std::istringstream in(r.out);
        std::string line, host, name;
        std::getline(in, line);
        std::getline(in, line);
        std::istringstream ws(line);
        ws >> host >> name;
        return name;
    }
    std::string state_policy()
    {
        std::ifstream f(eng.dir.path() + "/state/local.ifs");
        std::string name;
        std::getline(f, name);
        return name;
    }
    // Packets, "fw stat" and the saved state name one policy; which.
    std::string agreed(const std::string &when)
    {
        std::string st = stat_policy(), saved = state_policy(), packets = probe();
        EXPECT_TRUE(packets == "pa" || packets == "pb") << when << ": packets show " << packets;
        EXPECT_EQ(st, packets) << when;
        EXPECT_EQ(saved, packets) << when;
        return packets;
    }
    // Waits until the engine runs a policy (after a restart).
    bool running_policy()
    {
        for (int i = 0; i < 200; i++) {
            fw_status s{};
            snprintf(s.ifname, sizeof s.ifname, "veth0");
            if (fwioctl(FWSTAT, &s) == 0 && s.id.name[0])
                return true;
            fwclose();
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }

    EngineRun &eng;
    Peer &peer;
    std::map<std::string, std::string> env;
};

int env_count(const char *name, int def)
{
    const char *v = getenv(name);
    return v && atoi(v) > 0 ? atoi(v) : def;
}

TEST(LiveFaults, InstallationsCutShortLeaveOnePolicyWhole)
{
    if (!getenv("FW_LIVE_NETNS"))
        GTEST_SKIP() << "runs inside a network namespace only";
    ASSERT_EQ(sh("ip link set lo up").status, 0);
    Peer peer;
    ASSERT_TRUE(peer.ok);
    const std::string p = std::to_string(peer.pid);
    CmdResult r = sh("ip link add veth0 type veth peer name veth1 netns " + p +
                     " && ip addr add 10.9.0.1/24 dev veth0 && ip link set veth0 up");
    ASSERT_EQ(r.status, 0) << r.err;
    r = peer.run("ip link set lo up && ip addr add 10.9.0.2/24 dev veth1 && ip link set veth1 up");
    ASSERT_EQ(r.status, 0) << r.err;
    r = sh("iptables-nft -A INPUT -i veth0 -j NFQUEUE --queue-num 7 && "
           "iptables-nft -A OUTPUT -o veth0 -j NFQUEUE --queue-num 7");
    ASSERT_EQ(r.status, 0) << r.err;

    EngineRun eng;
    namespace fs = std::filesystem;
    fs::copy(fw_example_dir(), eng.dir.path(),
             fs::copy_options::recursive | fs::copy_options::copy_symlinks | fs::copy_options::overwrite_existing);
    fs::remove_all(eng.dir.path() + "/run");
    ASSERT_TRUE(eng.start({"-q", "7"}));
    FaultLab lab(eng, peer);
    eng.dir.write("pa.pf", POLICY_A);
    eng.dir.write("pb.pf", POLICY_B);
    // Both compiled (kept with -f for the loads with -e below), "pa" in.
    for (const char *pf : {"pb.pf", "pa.pf"}) {
        r = lab.fw({"load", "-f", pf});
        ASSERT_EQ(r.status, 0) << r.out << r.err;
    }
    EchoServer echo({7101, 7102, 7103});
    ASSERT_GT(echo.pid, 0);
    ASSERT_EQ(lab.agreed("start"), "pa");

    // Traffic all along: a prober that connects to the port no policy
    // accepts, as fast as it can, and says so if it ever got through.
    int flag[2];
    ASSERT_EQ(pipe(flag), 0);
    pid_t prober = fork();
    if (prober == 0) {
        close(flag[0]);
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        int opened = 0, tries = 0;
        for (;;) {
            tries++;
            if (peer.connect("10.9.0.1", 7103, 300) == "connected")
                opened++;
            std::string line = std::to_string(opened) + " " + std::to_string(tries) + "\n";
            if (write(flag[1], line.data(), line.size()) < 0)
                _exit(0);
        }
    }
    close(flag[1]);
    fcntl(flag[0], F_SETFL, O_NONBLOCK);

    // How long an installation takes here, for the moments of the kills.
    auto t0 = std::chrono::steady_clock::now();
    for (const char *pf : {"pb.pf", "pa.pf"})
        ASSERT_EQ(lab.fw({"load", "-f", "-e", pf}).status, 0);
    long span_us = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0)
                       .count() / 2;
    std::string cur = lab.agreed("timed loads");
    srand(static_cast<unsigned>(getpid()));

    // kill -9 of "fw load" at random moments.
    int kills = env_count("FW_FAULT_KILLS", 50), switched = 0;
    for (int i = 0; i < kills && !HasFailure(); i++) {
        const char *to = cur == "pa" ? "pb.pf" : "pa.pf";
        pid_t pid = lab.spawn({"load", "-f", "-e", to});
        std::this_thread::sleep_for(std::chrono::microseconds(rand() % (span_us + 1)));
        kill(pid, SIGKILL);
        FaultLab::reap(pid);
        std::string now = lab.agreed("kill " + std::to_string(i));
        switched += now != cur;
        cur = now;
    }
    EXPECT_GT(switched, 0) << "no kill came late enough to let an installation end";

    // Concurrent loads: one waits for the other, both succeed, one policy
    // is in.
    int pairs = env_count("FW_FAULT_PAIRS", 15);
    for (int i = 0; i < pairs && !HasFailure(); i++) {
        pid_t a = lab.spawn({"load", "-f", "-e", "pa.pf"});
        pid_t b = lab.spawn({"load", "-f", "-e", "pb.pf"});
        EXPECT_EQ(FaultLab::reap(a), 0) << "pair " << i;
        EXPECT_EQ(FaultLab::reap(b), 0) << "pair " << i;
        cur = lab.agreed("pair " + std::to_string(i));
    }

    // The engine killed in the middle of an installation: restarted, it
    // installs the saved state itself before it takes packets.
    int restarts = env_count("FW_FAULT_RESTARTS", 3);
    for (int i = 0; i < restarts && !HasFailure(); i++) {
        const char *to = cur == "pa" ? "pb.pf" : "pa.pf";
        pid_t pid = lab.spawn({"load", "-f", "-e", to});
        std::this_thread::sleep_for(std::chrono::microseconds(rand() % (span_us + 1)));
        kill(eng.pid, SIGKILL);
        eng.stop();
        FaultLab::reap(pid);
        fwclose();
        ASSERT_TRUE(eng.start({"-q", "7"}));
        ASSERT_TRUE(lab.running_policy()) << "restart " << i;
        // The queue is taken once the policy is in; until then the kernel
        // drops what it queues.
        for (int k = 0; k < 50 && lab.probe() == "none"; k++)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        cur = lab.agreed("restart " + std::to_string(i));
    }

    // A full and a read-only "state": the load fails, the engine and the
    // state keep the policy they had.
    std::string sdir = eng.dir.path() + "/state";
    std::string tdir = eng.dir.path() + "/tmp";
    ASSERT_EQ(sh("mount -t tmpfs -o size=256k tmpfs " + sdir).status, 0);
    ASSERT_EQ(lab.fw({"load", "-f", "-e", "pa.pf"}).status, 0);
    sh("dd if=/dev/zero of=" + sdir + "/filler bs=4k 2>/dev/null");
    r = lab.fw({"load", "-f", "-e", "pb.pf"});
    EXPECT_NE(r.status, 0) << r.out << r.err;
    EXPECT_EQ(lab.agreed("full state"), "pa");
    unlink((sdir + "/filler").c_str());
    ASSERT_EQ(sh("mount -o remount,ro " + sdir).status, 0);
    r = lab.fw({"load", "-f", "-e", "pb.pf"});
    EXPECT_NE(r.status, 0) << r.out << r.err;
    EXPECT_EQ(lab.agreed("read-only state"), "pa");
    ASSERT_EQ(sh("mount -o remount,rw " + sdir).status, 0);

    // A compile into a nearly full "tmp": it fails before "Compiled Ok.",
    // leaves no empty compiled files, and nothing is installed.
    ASSERT_EQ(sh("mount -t tmpfs -o size=64k tmpfs " + tdir).status, 0);
    sh("dd if=/dev/zero of=" + tdir + "/filler bs=1k count=62 2>/dev/null");
    r = lab.fw({"load", "pb.pf"});
    EXPECT_NE(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out.find("Compiled Ok."), std::string::npos) << r.out;
    for (const char *sfx : {"fc", "ft", "lg"}) {
        std::string f = tdir + "/pb." + sfx;
        EXPECT_TRUE(!fs::exists(f) || fs::file_size(f) > 0) << f;
    }
    for (const auto &e : fs::directory_iterator(tdir))
        EXPECT_NE(e.path().filename().string().rfind("pb.", 0), 0u) << "left behind: " << e.path();
    EXPECT_EQ(lab.agreed("full tmp"), "pa");
    r = lab.fw({"load", "-e", "pb.pf"});
    EXPECT_NE(r.status, 0) << "no compiled files to install: " << r.out;
    EXPECT_EQ(lab.agreed("full tmp, -e"), "pa");

    sh("umount " + tdir + "; umount " + sdir);
    kill(prober, SIGKILL);
    FaultLab::reap(prober);
    std::string last, all;
    char buf[4096];
    ssize_t n;
    while ((n = read(flag[0], buf, sizeof buf)) > 0)
        all.append(buf, static_cast<size_t>(n));
    close(flag[0]);
    std::istringstream lines(all);
    for (std::string l; std::getline(lines, l);)
        last = l;
    int opened = 0, tries = 0;
    std::istringstream(last) >> opened >> tries;
    EXPECT_EQ(opened, 0) << "a connection no policy accepts got through";
    EXPECT_GT(tries, 0);
    RecordProperty("kills", kills);
    RecordProperty("probes", tries);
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

// The faults of installations, in a network and mount namespace of the
// test's own (tmpfs mounts stand for a full or read-only disk).
TEST(Live, InstallFaultsInNamespacesOfTheirOwn)
{
    if (access("/usr/bin/unshare", X_OK) != 0 || system("/usr/bin/unshare -Urnm true 2>/dev/null") != 0)
        GTEST_SKIP() << "no network namespaces here";
    for (const char *tool : {"iptables-nft", "ip", "nsenter", "mount"})
        if (sh(std::string("command -v ") + tool).status != 0)
            GTEST_SKIP() << tool << " is not installed";
    CmdResult r = run_cmd("/usr/bin/unshare", {"unshare", "-Urnm", self_exe(), "--gtest_filter=LiveFaults.*"},
                          {{"FW_LIVE_NETNS", "1"}});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("[  PASSED  ] 1 test"), std::string::npos) << r.out << r.err;
}

}  // namespace
