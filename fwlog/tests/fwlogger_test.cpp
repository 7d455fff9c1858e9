// Log collection against the real engine: fwd started with local logging
// drains the engine's log stream into the log file, refuses a second
// collector, switches files on "fw logswitch", and detaches keeping its
// lock; and the collector's choice of what to keep.
#include "bgproc.h"
#include "logwrite.h"

#include "engine/tests/engine_fixture.h"
#include "fwlog/fwlogger.h"
#include "fwu/error.h"
#include "tests/support/runcmd.h"

#include <gtest/gtest.h>
#include <sstream>
#include <sys/stat.h>

namespace {

// The daemon's command: in a network namespace of its own when one can be
// made, so that nothing it looks up (its own host name) can reach the
// machine's DNS resolver.
std::vector<std::string> fwd_argv(std::vector<std::string> args)
{
    static int netns = -1;
    if (netns < 0)
        netns = access("/usr/bin/unshare", X_OK) == 0 && system("/usr/bin/unshare -Urn true 2>/dev/null") == 0;
    std::vector<std::string> av;
    if (netns)
        av = {"/usr/bin/unshare", "-Urn"};
    av.push_back(fw_binary());
    av.push_back("fwd");
    av.insert(av.end(), args.begin(), args.end());
    return av;
}

struct Rec {
    fwlogrec h;
    std::vector<unsigned char> data;
};

std::vector<Rec> read_log(const std::string &path)
{
    std::vector<Rec> out;
    FILE *fp = fopen(path.c_str(), "r");
    if (!fp)
        return out;
    log_reader_reset();
    std::vector<unsigned char> buf(LOG_MAXREAD);
    fwlogrec h;
    int n;
    while ((n = log_get_fp(&h, buf.data(), static_cast<int>(buf.size()), fp)) >= 0)
        out.push_back({h, std::vector<unsigned char>(buf.begin(), buf.begin() + n)});
    log_reader_reset();
    fclose(fp);
    return out;
}

const char *const POLICY = "% format: conn 1\n\"src\" \"ipaddr\"\n\"len\" \"int\"\n% action: watch 0\n";

class Collector : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(eng.start());
        logpath = eng.dir.path() + "/log/fw.log";
    }
    std::map<std::string, std::string> env() const { return {{"FWDIR", eng.dir.path()}, {"TZ", "UTC"}, {"FWD_LOG_PORT", "0"}}; }
    std::unique_ptr<BgProc> start_fwd(std::vector<std::string> args, const char *name = "fwd")
    {
        auto av = fwd_argv(std::move(args));
        return std::make_unique<BgProc>(av[0], av, env(), eng.dir.path() + "/" + name + ".out",
                                        eng.dir.path() + "/" + name + ".err");
    }
    // The records of the log file of the given kind.
    int count(const std::string &path, int type, int format = -1)
    {
        int n = 0;
        for (const auto &r : read_log(path))
            n += r.h.type == type && (format < 0 || r.h.format == format);
        return n;
    }
    CmdResult fw(std::vector<std::string> args)
    {
        args.insert(args.begin(), "fw");
        return run_cmd(fw_binary(), args, env());
    }
    int install(const char *name, uint8_t fid, const std::string &fmt)
    {
        auto d = make_logdom(test_id(name, fid), fmt, "");
        return fwwrite(d.data(), static_cast<int>(d.size()));
    }

    EngineRun eng;
    std::string logpath;
};

TEST_F(Collector, TheEnginesLogReachesTheFile)
{
    auto fwd = start_fwd({"-d", "-w", "-A"});
    ASSERT_TRUE(wait_until([&] { return count(logpath, LOG_T_IFLIST) == 1; })) << fwd->err();
    ASSERT_EQ(install("gw", 7, POLICY), static_cast<int>(make_logdom(fwid{}, POLICY, "").size()));
    ASSERT_TRUE(wait_until([&] { return count(logpath, LOG_T_LOG, LOG_F_LOGSYS) == 2; })) << fwd->err();
    // Uninstalled: a log-info record without identity and its message.
    ASSERT_EQ(install("gw", 7, ""), FWLOGDOM_SIZE);
    ASSERT_TRUE(wait_until([&] { return count(logpath, LOG_T_LOG, LOG_F_LOGSYS) == 3; })) << fwd->err();

    auto recs = read_log(logpath);
    std::vector<int> kinds;
    for (const auto &r : recs)
        kinds.push_back(r.h.type == LOG_T_LOG ? r.h.format : -r.h.type);
    // Each policy's formats are followed by the interface list as the
    // policy numbered it.
    EXPECT_EQ(kinds, (std::vector<int>{LOG_F_LOGSYS, -LOG_T_IFLIST, LOG_F_LOGINFO, -LOG_T_IFLIST, LOG_F_LOGSYS,
                                       LOG_F_LOGINFO, -LOG_T_IFLIST, LOG_F_LOGSYS}));
    // The interface list is the engine's.
    std::vector<fwif> ifs;
    ASSERT_GT(fw_kiflist(&ifs), 0);
    fwiflist l;
    ASSERT_EQ(x2fwif(recs[1].data.data(), static_cast<int>(recs[1].data.size()), &l), FWIFLIST_SIZE);
    ASSERT_EQ(l.count, std::min<uint32_t>(static_cast<uint32_t>(ifs.size()), FWIF_MAX));
    EXPECT_STREQ(l.ifs[0].name, ifs[0].name);
    // The log-info record carries the identity and the format text.
    const Rec &info = recs[2];
    EXPECT_EQ(info.h.fid, 7);
    EXPECT_EQ(info.h.orig, recs[0].h.orig);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(info.data.data())), "gw");
    EXPECT_NE(std::string(info.data.begin(), info.data.end()).find(POLICY), std::string::npos);
    EXPECT_LT(recs[5].data.size(), static_cast<size_t>(FWLOGDOM_MINVALID));

    // fw log shows them; then records of the policy as the engine will
    // send them, added through the collector's own path.
    {
        TestLog w(logpath, "127.0.0.1");
        w.loginfo(826624800, test_id("web", 8), POLICY);
        w.user(826624801, 1, 2, 0, 0, 8, {0x0a000001, 99}, 0);
    }
    CmdResult r = fw({"log", "-n"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("ctl    "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(">daemon installed gw\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(">daemon security policy uninstalled\n"), std::string::npos) << r.out;
    std::string ifcol = ifs[0].name;
    ifcol.resize(std::max<size_t>(ifcol.size(), 3), ' ');
    EXPECT_NE(r.out.find("10:00:01 accept 127.0.0.1  >" + std::string(ifcol) + " watch src 10.0.0.1 len 99\n"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(fwd->stop(), 1);  // ends on the termination signal with status 1
}

TEST_F(Collector, ASecondLoggerIsRefusedAndHangUpSwitchesTheFile)
{
    auto fwd = start_fwd({"-d", "-w", "-A"});
    ASSERT_TRUE(wait_until([&] { return count(logpath, LOG_T_IFLIST) == 1; })) << fwd->err();
    ASSERT_GT(install("gw", 7, POLICY), 0);
    ASSERT_TRUE(wait_until([&] { return count(logpath, LOG_T_LOG, LOG_F_LOGINFO) == 1; })) << fwd->err();

    auto second = start_fwd({"-d", "-w", "-A"}, "second");
    ASSERT_TRUE(wait_until([&] { return !second->running(); }));
    EXPECT_EQ(second->stop(), 1);
    EXPECT_NE(second->err().find("Another logger is running\n"), std::string::npos) << second->err();

    // The pid file names the daemon; the switch renames the file and the
    // daemon starts a new one with the formats and interfaces again.
    ASSERT_TRUE(wait_until([&] { return BgProc::slurp(eng.dir.path() + "/log/fwd.pid") == std::to_string(fwd->pid()) + "\n"; }));
    CmdResult sw = fw({"logswitch", "first"});
    ASSERT_EQ(sw.status, 0) << sw.err;
    EXPECT_EQ(sw.out, "Logfile moved to " + eng.dir.path() + "/log/first\n");
    ASSERT_TRUE(wait_until([&] { return count(logpath, LOG_T_LOG, LOG_F_LOGINFO) == 1; })) << fwd->err();
    auto recs = read_log(logpath);
    ASSERT_GE(recs.size(), 3u);
    EXPECT_EQ(recs[0].h.format, LOG_F_LOGSYS);  // started sending log to localhost
    EXPECT_EQ(recs[1].h.type, LOG_T_IFLIST);
    EXPECT_EQ(recs[2].h.format, LOG_F_LOGINFO);
    EXPECT_EQ(count(eng.dir.path() + "/log/first", LOG_T_LOG, LOG_F_LOGINFO), 1);
    // A new policy goes to the new file only.
    ASSERT_GT(install("gw2", 9, POLICY), 0);
    ASSERT_TRUE(wait_until([&] { return count(logpath, LOG_T_LOG, LOG_F_LOGINFO) == 2; })) << fwd->err();
    EXPECT_EQ(count(eng.dir.path() + "/log/first", LOG_T_LOG, LOG_F_LOGINFO), 1);
    EXPECT_EQ(fwd->stop(), 1);
}

TEST_F(Collector, ADetachedDaemonKeepsTheLock)
{
    auto start = start_fwd({"-w", "-A"});
    ASSERT_TRUE(wait_until([&] { return !start->running(); }));
    EXPECT_EQ(start->stop(), 0) << start->err();
    std::string pidfile = eng.dir.path() + "/log/fwd.pid";
    ASSERT_TRUE(wait_until([&] { return atoi(BgProc::slurp(pidfile).c_str()) > 1; }));
    pid_t pid = atoi(BgProc::slurp(pidfile).c_str());
    EXPECT_NE(pid, start->pid());
    EXPECT_EQ(kill(pid, 0), 0);

    auto second = start_fwd({"-d", "-w", "-A"}, "second");
    ASSERT_TRUE(wait_until([&] { return !second->running(); }));
    EXPECT_EQ(second->stop(), 1);
    EXPECT_NE(second->err().find("Another logger is running\n"), std::string::npos) << second->err();

    EXPECT_EQ(fw({"kill", "-t", "fwd"}).status, 0);
    CmdResult k = fw({"kill", "fwd"});
    EXPECT_EQ(k.status, 0) << k.err;
    EXPECT_TRUE(wait_until([&] { return process_gone(pid); }));
    // Ended, it took its pid file with it, or left one naming no process.
    k = fw({"kill", "-t", "fwd"});
    EXPECT_EQ(k.status, 1);
    EXPECT_TRUE(k.err == "fwd is not running\n" ||
                k.err == "Cannot kill fwd pid " + std::to_string(pid) + " (no such process)\n")
        << k.err;
}

// Detached, the daemon leaves the terminal that started it and writes to
// its file under log/; when the engine stops it says so there, ends and
// takes its pid file with it.
TEST_F(Collector, ADetachedDaemonLeavesTheTerminalAndEndsWithTheEngine)
{
    auto start = start_fwd({"-w", "-A"});
    ASSERT_TRUE(wait_until([&] { return !start->running(); }));
    EXPECT_EQ(start->stop(), 0) << start->err();
    std::string pidfile = eng.dir.path() + "/log/fwd.pid";
    ASSERT_TRUE(wait_until([&] { return atoi(BgProc::slurp(pidfile).c_str()) > 1; }));
    pid_t pid = atoi(BgProc::slurp(pidfile).c_str());
    auto target = [&](int fd) {
        char buf[4096];
        std::string link = "/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd);
        ssize_t n = readlink(link.c_str(), buf, sizeof buf - 1);
        return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
    };
    EXPECT_EQ(target(0), "/dev/null");
    EXPECT_EQ(target(1), "/dev/null");
    EXPECT_EQ(target(2), eng.dir.path() + "/log/fwd.elg");
    std::string before = start->err();

    EXPECT_EQ(eng.stop(), 0);
    EXPECT_TRUE(wait_until([&] { return process_gone(pid); }));
    EXPECT_TRUE(wait_until([&] { return access(pidfile.c_str(), F_OK) != 0; }));
    EXPECT_NE(BgProc::slurp(eng.dir.path() + "/log/fwd.elg").find("The filter engine stopped"), std::string::npos)
        << BgProc::slurp(eng.dir.path() + "/log/fwd.elg");
    EXPECT_EQ(start->err(), before);
}

TEST_F(Collector, ASecondDaemonIsRefusedWhateverItsOptions)
{
    // A second daemon that collects no log (which the device lock would
    // not stop) ends at once all the same, and the pid file still names the
    // first.
    auto first = start_fwd({"-d", "-w", "-A"});
    std::string pidfile = eng.dir.path() + "/log/fwd.pid";
    ASSERT_TRUE(wait_until([&] { return BgProc::slurp(pidfile) == std::to_string(first->pid()) + "\n"; }))
        << first->err();
    for (std::vector<std::string> args : {std::vector<std::string>{"-d", "-w", "-l", "-A"}, {"-d", "-l", "-A"}}) {
        auto second = start_fwd(args, "second");
        ASSERT_TRUE(wait_until([&] { return !second->running(); }));
        EXPECT_EQ(second->stop(), 1);
        EXPECT_NE(second->err().find("fwd is already running (process " + std::to_string(first->pid()) + ")"),
                  std::string::npos)
            << second->err();
        EXPECT_EQ(BgProc::slurp(pidfile), std::to_string(first->pid()) + "\n");
    }
    EXPECT_TRUE(first->running());
}

TEST_F(Collector, TheDaemonStartsItsAlertDaemon)
{
    mkdir((eng.dir.path() + "/bin").c_str(), 0755);
    ASSERT_EQ(symlink(fw_binary().c_str(), (eng.dir.path() + "/bin/fw").c_str()), 0);
    auto fwd = start_fwd({"-d", "-w"});
    // Its child runs "alertd -A -l".
    auto alertd = [&] {
        std::string p = std::to_string(fwd->pid());
        std::istringstream kids(BgProc::slurp("/proc/" + p + "/task/" + p + "/children"));
        pid_t k;
        while (kids >> k)
            if (BgProc::slurp("/proc/" + std::to_string(k) + "/cmdline") == std::string("alertd\0-A\0-l\0", 13))
                return k;
        return 0;
    };
    pid_t k = 0;
    ASSERT_TRUE(wait_until([&] { return (k = alertd()) > 0; })) << fwd->err();
    EXPECT_EQ(fwd->stop(), 1);
    // Its parent gone, the alert daemon ends within a second or so.
    EXPECT_TRUE(wait_until([&] { return process_gone(k); }));
}

TEST_F(Collector, DaemonOptionsAndPartsNotBuilt)
{
    struct Row {
        std::vector<std::string> args;
        const char *err;
    };
    const Row rows[] = {
        {{"-x"}, "Usage: fwd [-i interface] [-w] [-d] [-l] [-n] [-r] [-A] [-k number] [logserver ...]\n"},
        {{"-i"}, "Usage: fwd"},
        {{"-k", "x"}, "fwd: Bad argument\n"},
        {{"-d", "-n", "192.0.2.7"}, "fwd: Client logger must do local logging, exiting\n"},
    };
    for (const auto &r : rows) {
        auto av = fwd_argv(r.args);
        CmdResult c = run_cmd(av[0], av, env());
        EXPECT_EQ(c.status, 1) << ::testing::PrintToString(r.args);
        EXPECT_EQ(c.err.rfind(r.err, 0), 0u) << ::testing::PrintToString(r.args) << ": " << c.err;
    }
    // Without -w the daemon serves management commands: without the
    // permissions file it does not start at all.
    auto av = fwd_argv({"-A"});
    CmdResult c = run_cmd(av[0], av, env());
    EXPECT_EQ(c.status, 1) << c.err;
    EXPECT_NE(c.err.find("control.map"), std::string::npos) << c.err;
}

TEST(Collect, WhatTheCollectorKeeps)
{
    TmpDir dir;
    std::string path = dir.path() + "/fw.log";
    std::string msgs;
    fw_seterrorfunc([](const char *m, void *a) { *static_cast<std::string *>(a) += m; }, &msgs);
    {
        TestLog w(path);
        unsigned char sys[64];
        auto sysmsg = [&](int kind) {
            int n = log_sysdata(kind, "x", sys, 60);
            std::vector<unsigned char> m(sys, sys + n);
            m.insert(m.end(), {LOG_F_LOGSYS, 0xff, 0, 1});
            return m;
        };
        struct Row {
            std::vector<unsigned char> msg;
            int kept;
        };
        const Row rows[] = {
            {engine_msg(1, 0x81, 0, 3, {1, 2, 0xffffff}), 1},
            {engine_msg(LOG_F_RESET, 0xff, 0, 3, std::vector<uint32_t>(12, 0)), 1},
            {engine_msg(LOG_F_DOMAIN, 0xff, 0, 3, {0x0a000001}), 0},
            {engine_msg(9, 0x81, 0, 3, {0x54524150 /* "TRAP" */, 1}), 0},
            {sysmsg(LOGSYS_STARTED), 0},
            {sysmsg(LOGSYS_SENDING), 0},
            {sysmsg(LOGSYS_INSTALLED), 1},
            {sysmsg(LOGSYS_UNINSTALLED), 1},
            {engine_msg(LOG_F_LOGINFO, 0xff, 0, 3, std::vector<uint32_t>(14, 0)), 1},  // uninstalled
            {{1, 2, 3}, 0},  // shorter than its trailer
        };
        for (const auto &r : rows)
            EXPECT_EQ(log_collect(r.msg.data(), static_cast<int>(r.msg.size()), 826624800), r.kept);
        // Past what a record may hold.
        std::vector<unsigned char> big = engine_msg(1, 0x81, 0, 3, std::vector<uint32_t>(2100, 1));
        EXPECT_EQ(log_collect(big.data(), static_cast<int>(big.size()), 826624800), -1);
    }
    fw_seterrorfunc(nullptr, nullptr);
    EXPECT_NE(msgs.find("log_add: log data export failed"), std::string::npos) << msgs;
    auto recs = read_log(path);
    ASSERT_EQ(recs.size(), 6u);  // and the file's own first record
    EXPECT_EQ(recs[1].h.format, 1);
    EXPECT_EQ(recs[1].h.ifact, 0x81);
    EXPECT_EQ(recs[1].h.fid, 3);
    EXPECT_EQ(recs[1].h.time, 826624800u);
    EXPECT_EQ(recs[1].data.size(), 12u);
}

}  // namespace
