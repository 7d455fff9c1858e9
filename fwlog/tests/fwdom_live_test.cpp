// A policy with a domain object deciding live traffic: in a network
// namespace of the test's own, a peer namespace pings through a veth pair
// whose packets the engine decides (netfilter queue 7). The policy accepts
// echo requests from hosts of ".example.test". The engine asks for each new
// source's domains; fwd's collector hands the question to the lookup child,
// which resolves the source through a fixture resolver (a hosts file and
// reverse records, never the machine's resolver) and answers the engine
// with request 11. The host in the domain gets through once answered; a
// host elsewhere, and one whose reverse record lies, never do.
#include "bgproc.h"

#include "engine/tests/engine_fixture.h"
#include "tests/support/runcmd.h"

#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <sched.h>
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

// The peer: a child in a network namespace of its own until the test ends.
struct NsPeer {
    pid_t pid = -1;
    int hold = -1;
    bool ok = false;
    NsPeer()
    {
        int p[2], ready[2];
        if (pipe(p) < 0 || pipe(ready) < 0)
            return;
        pid = fork();
        if (pid == 0) {
            close(p[1]);
            close(ready[0]);
            char c = unshare(CLONE_NEWNET) == 0 ? 1 : 0;
            if (write(ready[1], &c, 1) != 1)
                _exit(1);
            if (read(p[0], &c, 1) < 0)
                _exit(1);
            _exit(0);
        }
        close(p[0]);
        close(ready[1]);
        hold = p[1];
        char c = 0;
        ok = read(ready[0], &c, 1) == 1 && c == 1;
        close(ready[0]);
    }
    ~NsPeer()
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
    bool ping_from(const char *src, int tries) const
    {
        for (int i = 0; i < tries; i++)
            if (run(std::string("ping -c 1 -W 1 -I ") + src + " 10.9.0.1").status == 0)
                return true;
        return false;
    }
};

const char *const POLICY = R"(#include "base.def"
accept icmp, [20:1] = 8, ip_dst = 10.9.0.1, ip_src in .example.test;
accept icmp, [20:1] = 0, ip_src = 10.9.0.1;
drop;
)";

// Forward and reverse records; 10.9.0.6 claims a name in the domain whose
// address is another's.
const char *const HOSTS = "10.9.0.2 peer.example.test\n"
                          "10.9.0.4 far.other.test\n"
                          "10.9.0.9 liar.example.test\n";
const char *const PTR = "10.9.0.6 liar.example.test\n";

TEST(DomainLiveNetns, ADomainObjectDecidesThroughTheLookupChild)
{
    if (!getenv("FW_DOM_LIVE_NETNS"))
        GTEST_SKIP() << "runs inside a network namespace only";
    ASSERT_EQ(sh("ip link set lo up").status, 0);
    NsPeer peer;
    ASSERT_TRUE(peer.ok);
    CmdResult r = sh("ip link add veth0 type veth peer name veth1 netns " + std::to_string(peer.pid) +
                     " && ip addr add 10.9.0.1/24 dev veth0 && ip link set veth0 up");
    ASSERT_EQ(r.status, 0) << r.err;
    r = peer.run("ip link set lo up && ip addr add 10.9.0.2/24 dev veth1 && ip addr add 10.9.0.4/24 dev veth1"
                 " && ip addr add 10.9.0.6/24 dev veth1 && ip link set veth1 up");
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
    std::string hosts = eng.dir.write("dom.hosts", HOSTS);
    std::string ptr = eng.dir.write("dom.ptr", PTR);
    const std::map<std::string, std::string> env{
        {"FWDIR", eng.dir.path()}, {"FW_DOM_HOSTS", hosts}, {"FW_DOM_PTR", ptr}, {"TZ", "UTC"}};
    BgProc fwd(fw_binary(), {"fw", "fwd", "-d", "-w", "-A"}, env, eng.dir.path() + "/fwd.out",
               eng.dir.path() + "/fwd.err");
    ASSERT_TRUE(wait_until([&] { return access((eng.dir.path() + "/log/fw.log").c_str(), F_OK) == 0; }))
        << fwd.err();
    std::string pf = eng.dir.write("dom.pf", POLICY);
    r = run_cmd(eng.dir.path() + "/bin/fw", {"fw", "load", pf}, env);
    ASSERT_EQ(r.status, 0) << r.out << r.err;

    // The first request of each source is dropped while its question is
    // out; the answer lets the domain's host in.
    EXPECT_TRUE(peer.ping_from("10.9.0.2", 8)) << fwd.err();
    EXPECT_FALSE(peer.ping_from("10.9.0.4", 3)) << "a host of another domain";
    EXPECT_FALSE(peer.ping_from("10.9.0.6", 3)) << "a reverse name that does not lead back";
    EXPECT_TRUE(peer.ping_from("10.9.0.2", 1)) << "answered once, decided at once";
    EXPECT_NE(fwd.err().find("fwd: serving"), std::string::npos) << fwd.err();
}

TEST(DomainLive, InANetworkNamespaceOfItsOwn)
{
    if (access("/usr/bin/unshare", X_OK) != 0 || system("/usr/bin/unshare -Urn true 2>/dev/null") != 0)
        GTEST_SKIP() << "no network namespaces here";
    for (const char *tool : {"iptables-nft", "ip", "nsenter", "ping"})
        if (sh(std::string("command -v ") + tool).status != 0)
            GTEST_SKIP() << tool << " is not installed";
    CmdResult r = run_cmd("/usr/bin/unshare", {"unshare", "-Urn", self_exe(), "--gtest_filter=DomainLiveNetns.*"},
                          {{"FW_DOM_LIVE_NETNS", "1"}});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("[  PASSED  ] 1 test"), std::string::npos) << r.out << r.err;
}

}  // namespace
