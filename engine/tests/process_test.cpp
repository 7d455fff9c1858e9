// The engine as a process: one per socket, clean ends, the lock across
// processes, connections of their own after fork, clients that misbehave,
// and the interface list of a network namespace.
#include "engine/tests/engine_fixture.h"
#include "fwu/fwpid.h"
#include "fwu/strlist.h"
#include "tests/support/runcmd.h"

#include <algorithm>
#include <fstream>
#include <net/if.h>
#include <poll.h>
#include <set>

namespace {

std::string self_exe()
{
    char buf[4096];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    return std::string(buf, n > 0 ? static_cast<size_t>(n) : 0);
}

// The engine started by hand, as a user would.
CmdResult run_engine(const std::string &fwdir, const std::vector<std::string> &args)
{
    std::vector<std::string> argv{"fwengine"};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_cmd(engine_binary(), argv, {{"FWDIR", fwdir}, {"FW_DEVICE", ""}});
}

bool wait_for(const std::function<bool()> &cond, int ms = 5000)
{
    for (int i = 0; i < ms / 10; i++) {
        if (cond())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return cond();
}

bool exists(const std::string &path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

TEST(EngineProcess, RunsAloneOnItsSocketAndEndsCleanlyOnSigterm)
{
    EngineRun eng;
    ASSERT_TRUE(eng.start());
    struct stat st;
    ASSERT_EQ(stat((eng.dir.path() + "/run").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(stat(eng.sock.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    std::ifstream pidfile(eng.dir.path() + "/log/fwengine.pid");
    int pid = 0;
    pidfile >> pid;
    EXPECT_EQ(pid, eng.pid);

    CmdResult second = run_engine(eng.dir.path(), {});
    EXPECT_EQ(second.status, 1);
    EXPECT_EQ(second.err, "fwengine: Another engine is running on " + eng.sock + "\n");
    char name[32];
    EXPECT_EQ(fw_get_tab_name(0, name), 0);  // the first one still serves
    fwclose();

    EXPECT_EQ(eng.stop(), 0);
    EXPECT_FALSE(exists(eng.sock));
    EXPECT_FALSE(exists(eng.dir.path() + "/log/fwengine.pid"));
    // Without an engine the device cannot be opened.
    Messages m;
    EXPECT_EQ(fwopen(0), -1);
    EXPECT_EQ(m.text.find("Unable to open '" + eng.sock + "'"), 0u);
}

TEST(EngineProcess, DetachedItServesOnceTheStartingCommandReturns)
{
    EngineRun eng;
    CmdResult r = run_engine(eng.dir.path(), {"-D"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(socket_serves(eng.sock));
    int pid = 0;
    std::ifstream(eng.dir.path() + "/log/fwengine.pid") >> pid;
    ASSERT_GT(pid, 1);
    ASSERT_EQ(kill(pid, SIGTERM), 0);
    EXPECT_TRUE(wait_for([&] { return !exists(eng.sock) && !exists(eng.dir.path() + "/log/fwengine.pid"); }));
}

TEST(EngineProcess, RefusesASocketDirectoryOthersCanEnter)
{
    EngineRun eng;
    std::string open_dir = eng.dir.path() + "/open";
    mkdir(open_dir.c_str(), 0755);
    chmod(open_dir.c_str(), 0755);
    CmdResult r = run_cmd(engine_binary(), {"fwengine"}, {{"FWDIR", eng.dir.path()}, {"FW_DEVICE", open_dir + "/fw0"}});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("no one else can enter"), std::string::npos) << r.err;
    EXPECT_FALSE(exists(open_dir + "/fw0"));
}

// Runs fn in a child process; its exit status.
int in_child(const std::function<int()> &fn)
{
    pid_t p = fork();
    if (p == 0)
        _exit(fn());
    int st = 0;
    waitpid(p, &st, 0);
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

TEST_F(EngineTest, TheLockIsExclusiveAndEndsWithItsHolder)
{
    EXPECT_EQ(fwlock(), -1);
    EXPECT_EQ(errno, EBADF);
    ASSERT_EQ(fwopen(0), 0);
    ASSERT_EQ(fwlock(), 0);
    EXPECT_EQ(fwlock(), 0);  // the holder may ask again
    // Another process is refused at once.
    EXPECT_EQ(in_child([] { return fwlock() == -1 && errno == EAGAIN ? 0 : 1; }), 0);
    ASSERT_EQ(fwunlock(), 0);
    // Released by close: a child that locks and ends leaves it free.
    EXPECT_EQ(in_child([] { return fwlock(); }), 0);
    ASSERT_EQ(fwlock(), 0);
    ASSERT_EQ(fwclose(), 0);
    EXPECT_EQ(in_child([] { return fwopen(0) || fwlock(); }), 0);
    ASSERT_EQ(fwopen(0), 0);

    // A holder killed with SIGKILL whose connection lives on in its own
    // child: the lock is free all the same.
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    pid_t holder = fork();
    if (holder == 0) {
        if (fwlock() != 0)
            _exit(1);
        pid_t keeper = fork();
        if (keeper == 0) {  // keeps a copy of the connection
            sleep(30);
            _exit(0);
        }
        if (write(p[1], &keeper, sizeof keeper) != sizeof keeper)
            _exit(1);
        pause();
        _exit(0);
    }
    pid_t keeper = 0;
    ASSERT_EQ(read(p[0], &keeper, sizeof keeper), static_cast<ssize_t>(sizeof keeper));
    EXPECT_EQ(fwlock(), -1);
    EXPECT_EQ(errno, EAGAIN);
    kill(holder, SIGKILL);
    waitpid(holder, nullptr, 0);
    EXPECT_TRUE(wait_for([] { return fwlock() == 0; }));
    kill(keeper, SIGKILL);
    close(p[0]);
    close(p[1]);
}

TEST_F(EngineTest, AChildGetsAConnectionOfItsOwn)
{
    // Two tables; parent and child ask for different names many times at
    // once over what began as one descriptor. On a shared connection the
    // answers would cross.
    for (uint32_t id = 0; id < 2; id++) {
        fw_tabrec t{};
        snprintf(t.name, sizeof t.name, "table%u", id);
        t.kind = FW_TAB_STATIC;
        t.id = id;
        ASSERT_EQ(fwioctl(FWLOADTAB, &t), 0);
    }
    auto ask = [](int index, int times) {
        char want[32], got[32];
        snprintf(want, sizeof want, "table%d", index);
        for (int i = 0; i < times; i++)
            if (fw_get_tab_name(index, got) != 0 || strcmp(got, want) != 0)
                return 1;
        return 0;
    };
    pid_t child = fork();
    if (child == 0)
        _exit(ask(1, 3000));
    EXPECT_EQ(ask(0, 3000), 0);
    int st;
    waitpid(child, &st, 0);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
}

// A client that speaks the wire protocol by hand.
struct RawClient {
    int fd = -1;
    explicit RawClient(const std::string &path)
    {
        fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un sa;
        socklen_t len;
        int dirfd = -1;
        if (fw_unix_addr(path, &sa, &len, &dirfd) == 0)
            connect(fd, reinterpret_cast<sockaddr *>(&sa), len);
        if (dirfd >= 0)
            close(dirfd);
        fww_hdr h;
        char ctl[CMSG_SPACE(sizeof(int))];
        iovec iov{&h, sizeof h};
        msghdr m{};
        m.msg_iov = &iov;
        m.msg_iovlen = 1;
        m.msg_control = ctl;
        m.msg_controllen = sizeof ctl;
        if (recvmsg(fd, &m, MSG_CMSG_CLOEXEC) > 0)
            for (cmsghdr *c = CMSG_FIRSTHDR(&m); c; c = CMSG_NXTHDR(&m, c)) {
                int nfd;
                memcpy(&nfd, CMSG_DATA(c), sizeof nfd);
                close(nfd);
            }
    }
    ~RawClient() { close(fd); }
    void send_bytes(const void *p, size_t n) { ASSERT_EQ(send(fd, p, n, MSG_NOSIGNAL), static_cast<ssize_t>(n)); }
    void frame(uint32_t op, uint32_t code, const std::vector<uint8_t> &rec, const std::vector<uint8_t> &buf)
    {
        fww_hdr h{FWW_MAGIC, op, code, static_cast<uint32_t>(rec.size()), static_cast<uint32_t>(buf.size()), 1 << 20, 0, 0};
        send_bytes(&h, sizeof h);
        if (!rec.empty())
            send_bytes(rec.data(), rec.size());
        if (!buf.empty())
            send_bytes(buf.data(), buf.size());
    }
    // The errno of the reply (0 for success); the reply's payload is skipped.
    int reply()
    {
        fww_hdr h{};
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 5000) != 1)
            return -2;  // no answer
        if (recv(fd, &h, sizeof h, MSG_WAITALL) != static_cast<ssize_t>(sizeof h))
            return -1;
        std::vector<uint8_t> rest(h.reclen + h.buflen);
        if (!rest.empty())
            recv(fd, rest.data(), rest.size(), MSG_WAITALL);
        return h.result < 0 ? h.err : 0;
    }
    bool closed_by_peer()
    {
        char c;
        return recv(fd, &c, 1, 0) == 0;
    }
};

TEST_F(EngineTest, GarbageAndDyingClientsLeaveTheOthersServed)
{
    {
        // Records of the wrong size, buffers shorter than their record says.
        RawClient c(eng.sock);
        c.frame(FWW_IOCTL, FWSTAT, std::vector<uint8_t>(80), {});
        EXPECT_EQ(c.reply(), EINVAL);
        fw_filter f{};
        strcpy(f.ifname, "lo");
        f.len = 3;
        std::vector<uint8_t> rec(sizeof f);
        memcpy(rec.data(), &f, sizeof f);
        c.frame(FWW_IOCTL, FWLOADFILTER, rec, std::vector<uint8_t>(8));
        EXPECT_EQ(c.reply(), EFAULT);
        f.len = FW_MAXCODE + 1;
        memcpy(rec.data(), &f, sizeof f);
        c.frame(FWW_IOCTL, FWLOADFILTER, rec, {});
        EXPECT_EQ(c.reply(), EINVAL);
        c.frame(FWW_READ, 0, {1, 2, 3, 4}, {});
        EXPECT_EQ(c.reply(), EINVAL);
        c.frame(FWW_WRITE, 0, {}, std::vector<uint8_t>(5000));
        EXPECT_EQ(c.reply(), EINVAL);
        // Then garbage: the engine hangs up on this one.
        std::string junk(100, '\x5a');
        c.send_bytes(junk.data(), junk.size());
        EXPECT_TRUE(c.closed_by_peer());
    }
    {
        // A frame cut short by a client that goes away.
        RawClient c(eng.sock);
        fww_hdr h{FWW_MAGIC, FWW_IOCTL, FWLOADTAB, sizeof(fw_tabrec), 1 << 20, 0, 0, 0};
        c.send_bytes(&h, sizeof h);
        std::vector<uint8_t> part(5000, 1);
        c.send_bytes(part.data(), part.size());
    }
    EXPECT_EQ(in_child([&] {
                  RawClient c(eng.sock);
                  fww_hdr h{FWW_MAGIC, FWW_WRITE, 0, 0, 4004, 0, 0, 0};
                  send(c.fd, &h, sizeof h, MSG_NOSIGNAL);
                  _exit(0);
                  return 0;
              }),
              0);
    fw_status s{};
    strcpy(s.ifname, "lo");
    EXPECT_EQ(fwioctl(FWSTAT, &s), 0);
    fw_counters n{};
    ASSERT_EQ(fwioctl(FWPSTAT, &n), 0);
    EXPECT_EQ(n.rejected, 5u);
}

TEST_F(EngineTest, RequestsBehindAWaitingReadAreHandledOnceItIsAnswered)
{
    RawClient c(eng.sock);
    c.frame(FWW_READ, 0, {}, {});
    c.frame(FWW_IOCTL, FWTABNAME, std::vector<uint8_t>(sizeof(fw_tabname)), {});
    pollfd p{c.fd, POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, 200), 0);  // the read waits, and what is behind it
    std::vector<uint8_t> rm(sizeof(fwlogdom));
    ASSERT_EQ(fwwrite(rm.data(), static_cast<int>(rm.size())), 56);
    EXPECT_EQ(c.reply(), 0);
    EXPECT_EQ(c.reply(), 0);
}

// The interface list of a namespace with more interfaces than one request
// carries; run by InterfaceWalk below inside a namespace of its own.
TEST(InNetns, TheInterfaceListIsWalkedTwelveAtATime)
{
    if (!getenv("FW_IN_NETNS"))
        GTEST_SKIP() << "runs inside a network namespace only";
    ASSERT_EQ(system("ip link set lo up"), 0);
    for (int i = 1; i <= 7; i++) {
        std::string cmd = "ip link add xa" + std::to_string(i) + " type veth peer name xb" + std::to_string(i) +
                          " && ip addr add 10.9." + std::to_string(i) + ".1/24 dev xa" + std::to_string(i);
        ASSERT_EQ(system(cmd.c_str()), 0) << cmd;
    }
    ASSERT_EQ(system("ip addr add 10.8.0.1/24 dev lo label lo:1"), 0);

    EngineRun eng;
    ASSERT_TRUE(eng.start());
    std::set<std::string> names;
    struct if_nameindex *ni = if_nameindex();
    for (struct if_nameindex *p = ni; p->if_index; p++)
        names.insert(p->if_name);
    if_freenameindex(ni);
    ASSERT_EQ(names.size(), 15u);

    std::vector<fwif> ifs;
    ASSERT_EQ(fw_kiflist(&ifs), 15);
    std::set<std::string> got;
    std::set<uint32_t> nums;
    for (const auto &i : ifs) {
        got.insert(i.name);
        nums.insert(i.num);
        EXPECT_LT(i.num, 63u);
    }
    EXPECT_EQ(got, names);
    EXPECT_EQ(nums.size(), 15u);

    // The socket layer's list: interfaces with an IPv4 address, no aliases.
    char **list = fw_getiflist();
    ASSERT_NE(list, nullptr);
    std::set<std::string> v4;
    for (char **p = list; *p; p++)
        v4.insert(*p);
    strlist_free(list);
    std::set<std::string> want{"lo"};
    for (int i = 1; i <= 7; i++)
        want.insert("xa" + std::to_string(i));
    EXPECT_EQ(v4, want);
    fw_status recs[200];
    EXPECT_EQ(fw_stat(recs, "localhost", 200), 16);
}

TEST(InterfaceWalk, InANetworkNamespaceOfItsOwn)
{
    if (access("/usr/bin/unshare", X_OK) != 0 || system("/usr/bin/unshare -Urn true 2>/dev/null") != 0)
        GTEST_SKIP() << "no network namespaces here";
    CmdResult r = run_cmd("/usr/bin/unshare", {"unshare", "-Urn", self_exe(), "--gtest_filter=InNetns.*"},
                          {{"FW_IN_NETNS", "1"}});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("[  PASSED  ] 1 test"), std::string::npos) << r.out;
}

}  // namespace

namespace {

long rss_kb(pid_t pid)
{
    std::ifstream f("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(f, line);)
        if (line.rfind("VmRSS:", 0) == 0)
            return atol(line.c_str() + 6);
    return -1;
}

}  // namespace

// A client that sends many large reads and takes none of the replies is
// not read further while its replies pile up: the engine's memory stays
// bounded, and every reply still arrives once the client reads.
TEST_F(EngineTest, UnreadRepliesStopAClientsRequests)
{
    constexpr uint32_t ROWS = 50000;
    std::vector<uint32_t> rows(ROWS);
    for (uint32_t i = 0; i < ROWS; i++)
        rows[i] = i + 1;
    FwAddr a(rows.data(), rows.size() * 4);
    fw_tabrec t{};
    strcpy(t.name, "big");
    t.kind = FW_TAB_STATIC;
    t.width = 1;
    t.count = ROWS;
    t.buf = a;
    ASSERT_EQ(fwioctl(FWLOADTAB, &t), 0);
    long before = rss_kb(eng.pid);
    ASSERT_GT(before, 0);

    constexpr int READS = 20;
    RawClient c(eng.sock);
    fw_tabrec r{};
    strcpy(r.name, "big");
    r.id = 0;
    r.count = ROWS;
    r.buf = 0x1000;
    std::vector<uint8_t> frames;
    for (int i = 0; i < READS; i++) {
        fww_hdr h{FWW_MAGIC, FWW_IOCTL, FWTABSTAT, sizeof r, 0, ROWS * static_cast<uint32_t>(sizeof(fw_tabent)), 0, 0};
        auto *hp = reinterpret_cast<const uint8_t *>(&h);
        auto *rp = reinterpret_cast<const uint8_t *>(&r);
        frames.insert(frames.end(), hp, hp + sizeof h);
        frames.insert(frames.end(), rp, rp + sizeof r);
    }
    c.send_bytes(frames.data(), frames.size());
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    long grown = rss_kb(eng.pid) - before;
    // One reply is 6.8 MB; all twenty would be 136 MB.
    EXPECT_LT(grown, 40 * 1024) << "engine grew by " << grown << " kB";
    for (int i = 0; i < READS; i++)
        ASSERT_EQ(c.reply(), 0) << "reply " << i;
    // The engine serves others all the while.
    char name[32];
    EXPECT_EQ(fw_get_tab_name(0, name), 0);
}
