// "fw kill" and "fw logswitch": pid files, which processes may be
// signalled, and renaming the log without losing a file.
#include "tests/support/runcmd.h"
#include "tests/support/tmpdir.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <algorithm>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <regex>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

class Daemons : public ::testing::Test {
protected:
    void SetUp() override { mkdir((dir.path() + "/log").c_str(), 0755); }
    void TearDown() override
    {
        for (pid_t p : kids) {
            kill(p, SIGKILL);
            while (waitpid(p, nullptr, 0) < 0 && errno == EINTR) {
            }
        }
    }
    CmdResult fw(std::vector<std::string> args, std::map<std::string, std::string> extra = {})
    {
        args.insert(args.begin(), "fw");
        extra["FWDIR"] = dir.path();
        return run_cmd(fw_binary(), args, extra);
    }
    // A child running path with args; its pid.
    pid_t spawn(const std::string &path, std::vector<std::string> args)
    {
        pid_t p = fork();
        if (p == 0) {
            std::vector<char *> av;
            for (auto &a : args)
                av.push_back(a.data());
            av.push_back(nullptr);
            setenv("FWDIR", dir.path().c_str(), 1);
            int null = open("/dev/null", O_RDWR);
            dup2(null, 0);
            dup2(null, 1);
            execv(path.c_str(), av.data());
            _exit(127);
        }
        kids.push_back(p);
        return p;
    }
    // Whether child p has ended (reaping it).
    bool ended(pid_t p)
    {
        for (int i = 0; i < 400; i++) {
            if (waitpid(p, nullptr, WNOHANG) == p) {
                kids.erase(std::find(kids.begin(), kids.end(), p));
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }
    void pidfile(const std::string &name, const std::string &text) { dir.write("log/" + name + ".pid", text); }

    TmpDir dir;
    std::vector<pid_t> kids;
};

TEST_F(Daemons, KillSignalsOnlyProcessesOfThisFirewall)
{
    // A process of ours: the viewer following a log.
    dir.write("log/fw.log", "");
    pid_t viewer = spawn(fw_binary(), {"fw", "log", "-f"});
    pidfile("viewer", std::to_string(viewer) + "\n");
    // One that is not: sleep.
    pid_t other = spawn("/bin/sleep", {"sleep", "30"});
    pidfile("other", std::to_string(other) + "\n");
    pidfile("init", "1\n");
    pidfile("junk", "twelve\n");
    std::this_thread::sleep_for(std::chrono::milliseconds(200));

    // No pid file: a test says the daemon is not running; a signal has
    // nothing to do.
    CmdResult r = fw({"kill", "-t", "viewer", "nosuch"});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(r.err, "nosuch is not running\n");
    r = fw({"kill", "-t", "viewer"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    r = fw({"kill", "nosuch"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    r = fw({"kill", "other", "init"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Cannot kill other pid " + std::to_string(other) + " (not running a program of this firewall)\n"
                     "Cannot kill init pid 1 (not a daemon's process id)\n");
    EXPECT_EQ(kill(other, 0), 0);
    r = fw({"kill", "junk"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Cannot get pid of junk\n");
    for (auto args : std::vector<std::vector<std::string>>{{"kill"}, {"kill", "-bogus", "viewer"}, {"kill", "-99", "x"}}) {
        r = fw(args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "Usage: fw kill [-t | -SIGNAL] procname ...\n") << ::testing::PrintToString(args);
    }
    // By name or number; the viewer ends on a hang-up.
    r = fw({"kill", "-HUP", "viewer"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(ended(viewer));
}

TEST_F(Daemons, LogswitchRenamesWithoutLosingAFile)
{
    dir.write("log/fw.log", "current");
    CmdResult r = fw({"logswitch", "-n", "old"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "Logfile moved to " + dir.path() + "/log/old\n");
    EXPECT_EQ(dir.read("log/old"), "current");
    // No current log.
    r = fw({"logswitch", "-n", "again"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Logfile " + dir.path() + "/log/fw.log not accessbile\n");
    // A name taken already is refused, and both files stay.
    dir.write("log/fw.log", "newer");
    r = fw({"logswitch", "-n", "old"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err.rfind("Failed to move logfile '" + dir.path() + "/log/fw.log' to '" + dir.path() + "/log/old'", 0),
              0u)
        << r.err;
    EXPECT_EQ(dir.read("log/old"), "current");
    EXPECT_EQ(dir.read("log/fw.log"), "newer");
    // The default name is the time; FWLOGDIR places it; a path is kept.
    r = fw({"logswitch", "-n"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(std::regex_match(r.out, std::regex("Logfile moved to .*/log/[0-9]{2}[A-Z][a-z]{2}[0-9]{2}-[0-9]{2}:[0-9]{2}:[0-9]{2}\n")))
        << r.out;
    mkdir((dir.path() + "/other").c_str(), 0755);
    dir.write("other/fw.log", "elsewhere");
    r = fw({"logswitch", "-n", "x"}, {{"FWLOGDIR", dir.path() + "/other"}});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(dir.read("other/x"), "elsewhere");
    dir.write("log/fw.log", "abs");
    r = fw({"logswitch", "-n", dir.path() + "/abs.log"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(dir.read("abs.log"), "abs");
}

TEST_F(Daemons, LogswitchSignalsOnlyTheDaemon)
{
    dir.write("log/fw.log", "current");
    // A pid file naming a process that is not the daemon: nothing moves.
    pid_t other = spawn("/bin/sleep", {"sleep", "30"});
    pidfile("fwd", std::to_string(other) + "\n");
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    CmdResult r = fw({"logswitch", "old"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Unable to signal fwd process " + std::to_string(other) +
                         " (not running a program of this firewall)\n");
    EXPECT_EQ(dir.read("log/fw.log"), "current");
    pidfile("fwd", "garbage");
    r = fw({"logswitch", "old"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Failed to get pid of fwd\n");
    // Without a pid file the log is renamed and no one signalled.
    unlink((dir.path() + "/log/fwd.pid").c_str());
    r = fw({"logswitch", "old"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(dir.read("log/old"), "current");
}

}  // namespace
