// The master command as a user meets it: selection by program name and by
// first argument, the usage text, the version banner, the installation
// directory and the environment handed to children.
#include "fwutil/fwmain.h"
#include "fwu/cmdhelp.h"
#include "fwu/fwdir.h"
#include "tests/support/runcmd.h"
#include "tests/support/tmpdir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <set>
#include <sys/wait.h>
#include <filesystem>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

std::string bin(const std::string &name)
{
    return fw_example_dir() + "/bin/" + name;
}

std::map<std::string, std::string> fwenv()
{
    return {{"FWDIR", fw_example_dir()}};
}

TEST(FwMain, NoArgumentsPrintsUsage)
{
    auto r = run_cmd(bin("fw"), {"fw"}, fwenv());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err.rfind("Usage:  fw load [opts]", 0), 0u) << r.err;
    // The main synopses, each ending its line with its comment, the
    // targets' explanation with this installation's system configuration
    // file, and every other command.
    for (const char *line : {
             "fw load [opts] [-e] [-n] [-f] [-d] [-v] [kestrel-file | rule-base] targets # install targets\n",
             "fw unload [opts] [-d] [-v] targets", "# uninstall targets\n",
             "fw stat [opts] [-long] [-short] [-inactive] [-n] [-d] targets # display status\n",
             "fw tab [opts] [-short] [-max num] [-table name] [-u] [-d] targets # table content\n",
             "fw log [-f[t]] [-n] [-l] [-o] [-A] [-d] [-c action] [-h host] [-k keyword]",
             "fw putkey [-serve] [-client] [-d | -p pswd] hosts", "# client server keys\n",
             "[targets] a list of 'interface.direction@host' items. Each item is\n",
             "the object of the operation. Omitting the 'host' performs\n",
             "operation locally. Omitting the 'interface.direction' assumes 'all'.\n",
             "Examples:  le0.in@host1   all@host2   host3   all.out   all.all\n",
             "[opts] specify a file containing [targets]\n",
             "-conf file - use 'file' instead of the default system configuration file\n",
             "If targets are required, specify one of [opts] and/or [targets].\n",
             "For all options, only the first character is required (e.g., -a, -l)\n",
             "\nAlso available:\n", "fw logswitch [-n] [oldlog]", "fw kill [-t | -SIGNAL] procname ...",
             "fw gen rule-base ...", "fw fetch [-d] [-n] master-host1 [m-h2 m-h3 ..]", "fw ctl command [args]",
             "fw dbload [opts] [-d] targets", "fw replay [-i interface] [-d in|out] [-h host]... [-x expectations] [-q]",
             "fw queue on|off|status", "fwc [-v]", "fwd [-i interface]", "fw ver", "fwengine [-D]"})
        EXPECT_NE(r.err.find(line), std::string::npos) << line;
    EXPECT_NE(r.err.find("-all       - use default system configuration file " + fw_example_dir() + "/conf/sys.conf\n"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(r.out, "");
}

// Every command reachable through fw has a help row and every help row
// names a command (or one of the programs of their own); --help prints it
// on standard output with status 0, before anything else is read; -h too
// where the command has no -h of its own.
TEST(FwMain, HelpOfEveryCommand)
{
    std::set<std::string> not_built = {"putkey"};
    for (const fw_help *h = fw_helps; h->name; h++) {
        SCOPED_TRACE(h->name);
        bool own = strcmp(h->name, "fwengine") == 0;
        if (!own) {
            EXPECT_NE(fw_find_command(h->name), nullptr);
        }
        std::vector<std::string> argv = own ? std::vector<std::string>{"fwengine"} : std::vector<std::string>{"fw", h->name};
        std::string prog = bin(own ? "fwengine" : "fw");
        for (const char *flag : {"--help", "-h"}) {
            if (strcmp(flag, "-h") == 0 && !h->h_free)
                continue;
            auto av = argv;
            av.push_back(flag);
            // FWDIR names nothing usable: the help needs no installation.
            auto r = run_cmd(prog, av, {{"FWDIR", fw_example_dir()}, {"FW_DEVICE", "/nonexistent/fw0"}});
            EXPECT_EQ(r.status, 0) << flag << r.err;
            EXPECT_EQ(r.out.rfind(std::string("Usage: ") + h->synopsis + "\n", 0), 0u) << flag << r.out;
            for (const fw_help_opt *o = h->opts; o && o->opt; o++) {
                std::string line = std::string("  ") + o->opt;
                EXPECT_NE(r.out.find(line), std::string::npos) << o->opt;
                // Each option word appears in the synopsis too (the
                // commands' own words excepted).
                std::string word = std::string(o->opt).substr(0, std::string(o->opt).find(' '));
                if (word[0] == '-' && strcmp(h->name, "load") && strcmp(h->name, "unload") && !not_built.count(h->name)) {
                    EXPECT_TRUE(std::string(h->synopsis).find(word) != std::string::npos ||
                                std::string(h->synopsis).find("[" + word.substr(1) + "]") != std::string::npos ||
                                word == "-all" || word == "-conf" || word == "-s" || word == "-e" || word == "-b")
                        << word;
                }
            }
        }
    }
    // The commands whose -h is their own keep it.
    auto r = run_cmd(bin("fw"), {"fw", "replay", "-h"}, fwenv());
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("Usage: fw replay"), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
    // fw --help and fw -h: the usage text on standard output.
    for (const char *flag : {"--help", "-h"}) {
        r = run_cmd(bin("fw"), {"fw", flag}, fwenv());
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out.rfind("Usage:  fw load", 0), 0u) << r.out;
        EXPECT_EQ(r.err, "");
    }
    // Through the names fw is started under, and the compiler's script.
    r = run_cmd(bin("fwd"), {"fwd", "--help"}, fwenv());
    EXPECT_EQ(r.out.rfind("Usage: fwd [", 0), 0u) << r.out;
    r = run_cmd(bin("fwc"), {"fwc", "--help"}, fwenv());
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out.rfind("Usage: fwc [", 0), 0u) << r.out;
}

// fw ctl's usage names every command of its table, which its help lists.
TEST(FwMain, CtlCommandsAllListed)
{
    auto r = run_cmd(bin("fw"), {"fw", "ctl"}, fwenv());
    const fw_help *h = fw_help_find("ctl");
    ASSERT_NE(h, nullptr);
    std::string listed = r.err.substr(r.err.find("Commands:"));
    int n = 0;
    for (const fw_help_opt *o = h->opts; o->opt; o++, n++) {
        std::string word = std::string(o->opt).substr(0, std::string(o->opt).find(' '));
        EXPECT_NE(listed.find(" " + word), std::string::npos) << word;
    }
    EXPECT_EQ(std::count(listed.begin(), listed.end(), ',') + 1, n) << listed;
}

// The compiler given no file, with a terminal on standard input, says so
// instead of waiting for a policy typed at it.
TEST(FwMain, CompilerRefusesATerminal)
{
    for (std::vector<std::string> av : {std::vector<std::string>{bin("fw"), "comp"}, {bin("fwc")}}) {
        int master = posix_openpt(O_RDWR | O_NOCTTY);
        ASSERT_GE(master, 0);
        ASSERT_EQ(grantpt(master), 0);
        ASSERT_EQ(unlockpt(master), 0);
        std::string slave = ptsname(master);
        int err[2];
        ASSERT_EQ(pipe(err), 0);
        pid_t pid = fork();
        if (pid == 0) {
            int t = open(slave.c_str(), O_RDWR);
            dup2(t, 0);
            dup2(err[1], 2);
            close(err[0]);
            setenv("FWDIR", fw_example_dir().c_str(), 1);
            std::vector<char *> a;
            for (auto &x : av)
                a.push_back(x.data());
            a.push_back(nullptr);
            execv(a[0], a.data());
            _exit(127);
        }
        close(err[1]);
        std::string text;
        char buf[512];
        for (ssize_t n; (n = read(err[0], buf, sizeof buf)) > 0;)
            text.append(buf, static_cast<size_t>(n));
        close(err[0]);
        int st = 0;
        waitpid(pid, &st, 0);
        close(master);
        EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 1) << av[0];
        EXPECT_NE(text.find("no source file given and standard input is a terminal"), std::string::npos) << text;
    }
}

TEST(FwMain, UnknownCommand)
{
    auto r = run_cmd(bin("fw"), {"fw", "nosuch"}, fwenv());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err.rfind("Unknown command \"nosuch\"\nUsage:  ", 0), 0u) << r.err;
}

TEST(FwMain, VersionBanner)
{
    auto r = run_cmd(bin("fw"), {"fw", "ver"}, fwenv());
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find(fw_version), std::string::npos) << r.out;
}

// An installation directory that is not there is named as such, by every
// command but the version.
TEST(FwMain, AMissingInstallationIsNamed)
{
    TmpDir dir;
    std::string nowhere = dir.path() + "/nowhere", file = dir.write("afile", "x");
    for (const std::vector<std::string> &args :
         {std::vector<std::string>{"fw", "gen", "rules.W"}, {"fw", "stat"}, {"fw", "log"}, {"fw", "tab"}}) {
        auto r = run_cmd(bin("fw"), args, {{"FWDIR", nowhere}});
        EXPECT_EQ(r.status, 1) << args[1];
        EXPECT_NE(r.err.find("The installation directory " + nowhere + " does not exist (FWDIR)\n"), std::string::npos)
            << args[1] << ": " << r.err;
    }
    auto r = run_cmd(bin("fw"), {"fw", "stat"}, {{"FWDIR", file}});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(file + " is not a directory"), std::string::npos) << r.err;
    EXPECT_EQ(run_cmd(bin("fw"), {"fw", "ver"}, {{"FWDIR", nowhere}}).status, 0);
}

TEST(FwMain, IsencEndsAtOnce)
{
    EXPECT_EQ(run_cmd(bin("fw"), {"fw", "isenc", "x"}, fwenv()).status, 0);
}

TEST(FwMain, SelectionByNameAndArgument)
{
    struct Case {
        std::vector<const char *> argv;
        const char *row;
        bool shifted;
    } cases[] = {
        {{"fwstat", "-a"}, "stat", false},
        {{"/opt/fw/bin/fwstat"}, "stat", false},
        {{"fwd"}, "d", false},
        {{"fw", "fwd"}, "fwd", true},
        {{"fw", "d"}, "d", true},
        {{"/x/fw", "comp", "a.pf"}, "comp", true},
        {{"fwcomp"}, "comp", false},
        {{"in.aftpd"}, "in.aftpd", false},
        {{"fw", "ver"}, "ver", true},
        {{"fw"}, nullptr, false},
        {{"fw", "nosuch"}, nullptr, false},
        {{"fw", ""}, nullptr, false},
    };
    for (const auto &c : cases) {
        std::vector<char *> av;
        for (const char *a : c.argv)
            av.push_back(const_cast<char *>(a));
        av.push_back(nullptr);
        bool shifted = false;
        const fw_command *row = fw_select_command(static_cast<int>(c.argv.size()), av.data(), &shifted);
        SCOPED_TRACE(c.argv[0]);
        if (!c.row) {
            EXPECT_EQ(row, nullptr);
            continue;
        }
        ASSERT_NE(row, nullptr);
        EXPECT_STREQ(row->name, c.row);
        EXPECT_EQ(shifted, c.shifted);
    }
    // The daemon is one entry whichever way it is reached.
    EXPECT_EQ(fw_find_command("d")->entry, fw_find_command("fwd")->entry);
}

TEST(FwMain, LinkSelectsByNameWithoutShifting)
{
    // fwstat is a link to fw: its arguments reach the stat entry (whose
    // usage text "-x" gives), and "ver" is not taken as a command name.
    auto r = run_cmd(bin("fwstat"), {bin("fwstat"), "-x", "ver"}, fwenv());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.find("Unknown command"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.rfind("Usage:", 0), 0u) << r.err;
}

TEST(FwDir, FromEnvironmentUnchanged)
{
    setenv("FWDIR", "/some/where", 1);
    setenv("PATH", "/usr/bin:/bin", 1);
    unsetenv("HELPPATH");
    fw_resetdir();
    fw_initdir(nullptr, nullptr);
    EXPECT_EQ(fwdir, "/some/where");
    EXPECT_STREQ(getenv("FWDIR"), "/some/where");
    EXPECT_STREQ(getenv("PATH"), "/some/where/bin:/usr/bin:/bin");
    EXPECT_STREQ(getenv("HELPPATH"), "/some/where/doc");
}

TEST(FwDir, FromAbsoluteProgramName)
{
    unsetenv("FWDIR");
    setenv("PATH", "/opt/x/bin/../bin/:/usr/bin", 1);  // present: the element up to its last slash
    setenv("HELPPATH", "/h", 1);
    fw_resetdir();
    char prog[] = "/opt/x/bin/fw";
    char *argv[] = {prog, nullptr};
    int argc = 1;
    fw_initdir(&argc, argv);
    EXPECT_EQ(fwdir, "/opt/x/bin/..");
    EXPECT_STREQ(getenv("FWDIR"), "/opt/x/bin/..");
    EXPECT_STREQ(getenv("PATH"), "/opt/x/bin/../bin/:/usr/bin");
    EXPECT_STREQ(getenv("HELPPATH"), "/opt/x/bin/../doc:/h");

    // An empty FWDIR counts as unset.
    setenv("FWDIR", "", 1);
    fw_resetdir();
    fw_initdir(&argc, argv);
    EXPECT_EQ(fwdir, "/opt/x/bin/..");
    EXPECT_STREQ(getenv("FWDIR"), "/opt/x/bin/..");
}

TEST(FwDir, SearchesPathThenFallsBack)
{
    TmpDir t;
    std::string prog = t.write("b/fwprobe", "#!/bin/sh\n");
    std::filesystem::permissions(prog, std::filesystem::perms::owner_all);
    t.write("a/fwprobe", "not executable\n");
    unsetenv("FWDIR");
    setenv("PATH", (t.path() + "/a:" + t.path() + "/b").c_str(), 1);
    fw_resetdir();
    char name[] = "fwprobe";
    char *argv[] = {name, nullptr};
    int argc = 1;
    fw_initdir(&argc, argv);
    EXPECT_EQ(fwdir, t.path() + "/b/..");

    unsetenv("FWDIR");
    setenv("PATH", "relative-nowhere", 1);
    fw_resetdir();
    fw_initdir(&argc, argv);
    EXPECT_EQ(fwdir, "/etc/fw");
    EXPECT_STREQ(getenv("PATH"), "/etc/fw/bin:relative-nowhere");

    // The working directory cannot be read (it was removed): reported, and
    // a relative element is not taken as one below "/".
    std::string cwd = std::filesystem::current_path();
    std::string gone = t.path() + "/gone";
    std::filesystem::create_directory(gone);
    ASSERT_EQ(chdir(gone.c_str()), 0);
    std::filesystem::remove(gone);
    unsetenv("FWDIR");
    setenv("PATH", (t.path().substr(1) + "/b").c_str(), 1);
    fw_resetdir();
    testing::internal::CaptureStderr();
    fw_initdir(&argc, argv);
    std::string err = testing::internal::GetCapturedStderr();
    ASSERT_EQ(chdir(cwd.c_str()), 0);
    EXPECT_EQ(fwdir, "/etc/fw");
    EXPECT_EQ(err.rfind("Cannot get current working directory: ", 0), 0u) << err;
}

TEST(FwDir, DisplayOption)
{
    struct Case {
        std::vector<const char *> in;
        std::vector<const char *> out;
        const char *display;
    } cases[] = {
        {{"fw", "log", "-display", "h:0"}, {"fw", "log"}, "h:0"},
        {{"fw", "-display", "h:1", "log", "-n"}, {"fw", "log", "-n"}, "h:1"},
        {{"fw", "log", "-display"}, {"fw", "log", "-display"}, nullptr},
        {{"fw", "-display"}, {"fw", "-display"}, nullptr},
    };
    for (const auto &c : cases) {
        unsetenv("DISPLAY");
        std::vector<char *> av;
        for (const char *a : c.in)
            av.push_back(const_cast<char *>(a));
        av.push_back(nullptr);
        int argc = static_cast<int>(c.in.size());
        fw_init_display(&argc, av.data());
        ASSERT_EQ(argc, static_cast<int>(c.out.size()));
        for (int i = 0; i < argc; i++)
            EXPECT_STREQ(av[i], c.out[i]);
        EXPECT_EQ(av[argc], nullptr);
        if (c.display)
            EXPECT_STREQ(getenv("DISPLAY"), c.display);
        else
            EXPECT_EQ(getenv("DISPLAY"), nullptr);
    }
}

}  // namespace
