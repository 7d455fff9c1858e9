// "fw log" run as a command on log files written as the collector writes
// them: formats that come late, filters, set output, damaged files, follow
// mode across a log switch and alert mode.
#include "bgproc.h"
#include "logwrite.h"

#include "fwu/error.h"
#include "tests/support/runcmd.h"
#include "tests/support/tmpdir.h"

#include <gtest/gtest.h>
#include <fstream>
#include <thread>
#include <sys/stat.h>

namespace {

const uint32_t DAY = 826588800;  // 12 Mar 1996 00:00:00 UTC
// Ten hours after DAY, so with TZ set to UTC by env() a record at T10 + 3 prints as 10:00:03 and a
// whole run falls on the date line "Mar 12, 96".
const uint32_t T10 = DAY + 10 * 3600;

// Formats of a policy: format 1 "conn" and the actions it logs with.
const char *const POLICY = "# gw.pf compiled by fwc\n"
                           "% format: conn 1\n"
                           "\"src\" \"ipaddr\"\n"
                           "\"dst\" \"ipaddr\"\n"
                           "\"port\" \"port\"\n"
                           "\"len\" \"int\"\n"
                           "% action: watch 0\n"
                           "% action: \"![mail] someone knocks\" 1\n"
                           "% action: \"![page]\" 2\n";

// Action codes passed as the third argument of TestLog::user; the expected lines show them as
// "drop", "reject" and "accept".
enum { DROP = 0, REJECT = 1, ACCEPT = 2 };

// Each test gets its own temporary tree, used as FWDIR, with log and conf directories; logpath is
// log/fw.log, which the viewer reads when no file is named on its command line.
class Viewer : public ::testing::Test {
protected:
    void SetUp() override
    {
        mkdir((dir.path() + "/log").c_str(), 0755);
        mkdir((dir.path() + "/conf").c_str(), 0755);
        logpath = dir.path() + "/log/fw.log";
        // The error reporter is silenced for the test's own writes and reset in TearDown, so no
        // test leaves a no-op reporter behind.
        fw_seterrorfunc([](const char *, void *) {}, nullptr);
    }
    void TearDown() override { fw_seterrorfunc(nullptr, nullptr); }
    std::map<std::string, std::string> env() const { return {{"FWDIR", dir.path()}, {"TZ", "UTC"}}; }
    // Prepends "fw" and "log", so args[0] is the program name and "log" the subcommand, then runs
    // the binary with the fixture's environment.
    CmdResult fwlog(std::vector<std::string> args) const
    {
        args.insert(args.begin(), "log");
        args.insert(args.begin(), "fw");
        return run_cmd(fw_binary(), args, env());
    }
    // The lines of text that hold needle.
    static int count(const std::string &text, const std::string &needle)
    {
        // Counts every occurrence, not lines: the search restarts one character after each match,
        // so overlapping matches each count, e.g. count("aaa", "aa") is 2.
        int n = 0;
        for (size_t p = text.find(needle); p != std::string::npos; p = text.find(needle, p + 1))
            n++;
        return n;
    }

    TmpDir dir;
    std::string logpath;
};

TEST_F(Viewer, RecordsWaitForTheirFormats)
{
    {
        TestLog w(logpath);
        ASSERT_TRUE(w.ok);
        // The interface list maps a record's fourth argument to a name and the fifth to a
        // direction: (1, 0) prints ">le0" and (2, 1) prints "<le1"; a log without a list prints
        // "if1" for index 1.
        w.iflist(T10, inet_addr("10.0.0.1"), {"lo", "le0", "le1"});
        // Two records of policy fid 5 before its log-info record.
        w.user(T10 + 1, 1, ACCEPT, 1, 0, 5, {0x0a000002, 0, 80, 60}, 0);
        w.user(T10 + 2, 1, DROP, 2, 1, 5, {0x0a000003, 0x0a000001, 0, 40});
        w.sys(T10 + 3, LOGSYS_INSTALLED, "gw", 5);
        w.loginfo(T10 + 3, test_id("gw", 5), POLICY);
        w.user(T10 + 4, 1, REJECT, 1, 0, 5, {0x0a000004, 0, 23, 44}, 0);
        // fid 9 never gets formats; format 7 is not in the policy.
        w.user(T10 + 5, 1, ACCEPT, 1, 0, 9, {1, 2, 3});
        w.user(T10 + 6, 7, ACCEPT, 1, 0, 5, {1, 2, 3});
        w.user(T10 + 7, 1, ACCEPT, 1, 0, 9, {1, 2, 3});
    }
    // The two queued records print after the daemon line, each behind a "DeQueued" line, so the
    // output is not in time order; the count line closes the run.
    CmdResult r = fwlog({"-n", "-d"});
    EXPECT_EQ(r.status, 0) << r.err;
    // Port 0 prints as "Unknown", and a record with no action argument prints no action word, as
    // in the drop line.
    EXPECT_EQ(r.out, "Date: Mar 12, 96\n"
                     "10:00:00 ctl    10.0.0.1   >if0 started sending log to localhost\n"
                     "10:00:03 ctl    10.0.0.1   >daemon installed gw\n"
                     "DeQueued\n"
                     "10:00:01 accept 10.0.0.1   >le0 watch src 10.0.0.2 port 80 len 60\n"
                     "DeQueued\n"
                     "10:00:02 drop   10.0.0.1   <le1 src 10.0.0.3 dst 10.0.0.1 port Unknown len 40\n"
                     "10:00:04 reject 10.0.0.1   >le0 watch src 10.0.0.4 port 23 len 44\n"
                     "2 messages dequeued\n");
    // The unknown format at once; fid 9's records when the viewer ends, the
    // first through the error reporter, the next as plain lines.
    EXPECT_EQ(r.err, "12Mar96 10:00:06 10.0.0.1 Unknown format log form-7 fid 5 len 16 (16)\n"
                     "12Mar96 10:00:05 10.0.0.1 Format unavailable log form-1 fid 9 len 16 (16)\n"
                     "12Mar96 10:00:07 10.0.0.1 Format unavailable log form-1 fid 9 len 16 (16)\n");
}

// Four records of two hosts, told apart by their "len" values 1 to 4.
class Filters : public Viewer {
protected:
    void SetUp() override
    {
        Viewer::SetUp();
        TestLog w(logpath);
        w.loginfo(T10, test_id("gw", 5), POLICY);
        w.user(T10 + 60, 1, ACCEPT, 1, 0, 5, {1, 0, 0, 1}, 0);        // watch
        w.user(T10 + 3600, 1, DROP, 1, 0, 5, {1, 0, 0, 2});           // no action text
        w.user(T10 + 7200, 1, REJECT, 1, 0, 5, {1, 0, 0, 3}, 1);      // ![mail]
        w.from("10.0.0.2");
        w.loginfo(T10 + 7300, test_id("other", 5), POLICY);
        w.user(T10 + 7300, 1, ACCEPT, 1, 0, 5, {1, 0, 0, 4}, 2);      // ![page]
    }
    // Gives, in order 1 to 4, the digit of each "len N" line found in out, so "134" means records
    // 1, 3 and 4 were shown; a record shown twice still adds one digit.
    std::string lens(const std::string &out)
    {
        std::string s;
        for (char c = '1'; c <= '4'; c++)
            if (out.find(std::string("len ") + c + "\n") != std::string::npos)
                s += c;
        return s;
    }
};

TEST_F(Filters, OptionsChooseTheRecords)
{
    struct Row {
        std::vector<std::string> args;
        const char *want;
    };
    // Start and end are inclusive to the minute: -s 11:00 keeps the 11:00 record ("234"), -e 11:00
    // keeps it too ("12"), while -b ending at 12:01 drops record 4 at 12:01:40, leaving "23".
    // Repeated -c options add up, and "Reject" matches in any case.
    const Row rows[] = {
        {{}, "1234"},
        {{"-c", "drop"}, "2"},
        {{"-c", "accept", "-c", "Reject"}, "134"},
        {{"-k", "watch"}, "1"},
        {{"-k", "![mail] someone knocks"}, "3"},
        {{"-h", "10.0.0.2"}, "4"},
        {{"-s", "Mar 12, 1996 11:00"}, "234"},
        {{"-start", "Mar 12, 1996 11:00"}, "234"},
        {{"-e", "12 Mar 1996 11:00"}, "12"},
        {{"-b", "1996-03-12 10:30", "1996-03-12 12:01"}, "23"},
        {{"-nc", "accept", "-h", "10.0.0.1"}, "1"},  // letters combined, arguments in order
    };
    for (const auto &r : rows) {
        // Every row runs with -n first, so the last row also shows combined letters with their
        // arguments taken in order.
        std::vector<std::string> args{"-n"};
        args.insert(args.end(), r.args.begin(), r.args.end());
        CmdResult c = fwlog(args);
        EXPECT_EQ(c.status, 0) << c.err;
        EXPECT_EQ(lens(c.out), r.want) << ::testing::PrintToString(r.args) << "\n" << c.out;
    }
    // The alert's name stands before the fields; full dates with -l. The
    // logger's own lines are not records of an action and stay.
    CmdResult c = fwlog({"-n", "-l", "-c", "reject"});
    // Only the alert's name, "mail", is shown of the action text "![mail] someone knocks"; this
    // log has no interface list, so index 1 prints as if1.
    EXPECT_EQ(c.out, "12Mar96 10:00:00 ctl    10.0.0.1   >if0 started sending log to localhost\n"
                     "12Mar96 12:00:00 reject 10.0.0.1   >if1 mail src 0.0.0.1 port Unknown len 3\n");
}

TEST_F(Filters, BadArgumentsAreRefused)
{
    struct Row {
        std::vector<std::string> args;
        const char *err;
    };
    // The "-x" row holds the whole usage line; the other usage rows give only its start, which the
    // prefix test accepts.
    const Row rows[] = {
        {{"-x"}, "Usage: fw log [-f[t]] [-n] [-l] [-o] [-A] [-d] [-c action] [-h host] [-k keyword] [-start time] "
                 "[-end time] [-b start end] [log]\n"},
        {{"-c"}, "Usage: fw log "},
        {{"-b", "10:00"}, "Usage: fw log "},
        {{"-s", "tomorrowish"}, "Illegal time format 'tomorrowish'\n"},
        {{"-c", "explode"}, "Unknown action 'explode'\n"},
        {{"-h", "999.1.1.1"}, "999.1.1.1: Unknown host\n"},
        {{"nosuch.log"}, "Failed to open logfile\n"},
        {{"a.log", "b.log"}, "Usage: fw log "},
    };
    for (const auto &r : rows) {
        std::vector<std::string> args{"-n"};
        args.insert(args.end(), r.args.begin(), r.args.end());
        CmdResult c = fwlog(args);
        EXPECT_EQ(c.status, 1) << ::testing::PrintToString(r.args);
        // rfind starting at position 0 can only match at the start, so this checks that err begins
        // with the row's text; each refusal also exits 1 and prints nothing on stdout.
        EXPECT_EQ(c.err.rfind(r.err, 0), 0u) << ::testing::PrintToString(r.args) << ": " << c.err;
        EXPECT_EQ(c.out, "");
    }
    // A directory holds no log, also to follow.
    for (std::vector<std::string> args : {std::vector<std::string>{"-n"}, {"-n", "-f"}}) {
        args.push_back(dir.path() + "/log");
        CmdResult c = fwlog(args);
        EXPECT_EQ(c.status, 1) << c.out << c.err;
        EXPECT_NE(c.err.find("Failed to open logfile: " + dir.path() + "/log is a directory\n"), std::string::npos)
            << c.err;
    }
}

TEST_F(Viewer, ALogFileIsFoundHereOrInTheLogDirectory)
{
    {
        TestLog w(dir.path() + "/log/old.log");
        w.sys(T10, LOGSYS_INSTALLED, "inlogdir");
    }
    {
        TestLog w(dir.path() + "/here.log");
        w.sys(T10, LOGSYS_INSTALLED, "here");
    }
    // The command runs from the top of the temporary tree, where here.log lies; old.log exists
    // only under log/, so finding it shows a bare name also resolves there.
    CmdResult r = run_cmd(fw_binary(), {"fw", "log", "-n", "old.log"}, env(), "", dir.path());
    EXPECT_NE(r.out.find("installed inlogdir"), std::string::npos) << r.out << r.err;
    r = run_cmd(fw_binary(), {"fw", "log", "-n", "here.log"}, env(), "", dir.path());
    EXPECT_NE(r.out.find("installed here"), std::string::npos) << r.out << r.err;
}

TEST_F(Viewer, DamagedFilesAreReadPastTheirDamage)
{
    {
        TestLog w(logpath);
        w.loginfo(T10, test_id("gw", 5), POLICY);
        w.user(T10 + 1, 1, ACCEPT, 1, 0, 5, {1, 0, 0, 1});
    }
    // Garbage, a header claiming 60000 bytes, and a record of a format
    // text that is not one; then a fresh writer.
    {
        std::ofstream f(logpath, std::ios::binary | std::ios::app);
        // 37 filler bytes come first, ahead of the bad header.
        std::string junk(37, '\xee');
        f.write(junk.data(), static_cast<long>(junk.size()));
        unsigned char h[16] = {0, 1, 0xea, 0x60, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0x80, 0, 5};
        f.write(reinterpret_cast<char *>(h), 16);
        // Four bytes follow a header that claims far more, so the reader runs out of file inside
        // that record.
        f.write("\x01\x02\x03\x04", 4);
    }
    {
        TestLog w(logpath);
        w.loginfo(T10 + 2, test_id("bad", 6), "\"a\" \"int\"\n% format: f 1\n");
        w.user(T10 + 3, 1, ACCEPT, 1, 0, 6, {1});
        w.user(T10 + 4, 1, ACCEPT, 1, 0, 5, {1, 0, 0, 2});
        // Values beyond the record's format, and a format with no values.
        w.user(T10 + 5, 1, ACCEPT, 1, 0, 5, {1, 0, 0, 3, 99, 98, 97});
        w.user(T10 + 6, 1, ACCEPT, 1, 0, 5, {});
    }
    CmdResult r = fwlog({"-n"});
    EXPECT_EQ(r.status, 0);
    // Each of the three records appears exactly once after the damage, and "len 3" ends its line,
    // so the surplus values 99, 98 and 97 are not printed as fields.
    EXPECT_EQ(count(r.out, "len 1\n"), 1) << r.out;
    EXPECT_EQ(count(r.out, "len 2\n"), 1) << r.out;
    EXPECT_EQ(count(r.out, "len 3\n"), 1) << r.out;
    // The record with no values still prints its time, action, host and interface, followed by a
    // trailing space.
    EXPECT_NE(r.out.find("10:00:06 accept 10.0.0.1   >if1 \n"), std::string::npos) << r.out;
    EXPECT_NE(r.err.find("logformat: line 1: Badly formed file"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("Format unavailable log form-1 fid 6"), std::string::npos) << r.err;
}

TEST_F(Viewer, ARoundedLengthKeepsTheRecordsActionInItsLastWord)
{
    {
        TestLog w(logpath);
        w.loginfo(T10, test_id("gw", 5), "% format: one 1\n\"n\" \"int\"\n% action: watch 0\n");
    }
    // A record whose header says 6 bytes: the reader takes two words, the
    // field and the number of the action text.
    {
        std::ofstream f(logpath, std::ios::binary | std::ios::app);
        uint32_t t = T10 + 1;
        unsigned char h[16] = {0, 1, 0, 6, 10, 0, 0, 1, static_cast<unsigned char>(t >> 24),
                               static_cast<unsigned char>(t >> 16), static_cast<unsigned char>(t >> 8),
                               static_cast<unsigned char>(t), 1, 0x81, 0, 5};
        // Only the eight bytes after the header are written, so the file ends right after the two
        // words the reader takes for this record.
        f.write(reinterpret_cast<char *>(h), 16);
        f.write("\0\0\0\x2a\0\0\0\0", 8);
    }
    CmdResult r = fwlog({"-n"});
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("10:00:01 accept 10.0.0.1   >if1 watch n 42\n"), std::string::npos) << r.out;
    // The printed "watch" and the absent "action42" show the action number came from the last word
    // and not from the field's value.
    EXPECT_EQ(r.out.find("action42"), std::string::npos) << r.out;
}

TEST_F(Viewer, FollowingGoesOnInTheSwitchedFile)
{
    {
        TestLog w(logpath);
        w.loginfo(T10, test_id("gw", 5), POLICY);
        w.user(T10 + 1, 1, ACCEPT, 1, 0, 5, {1, 0, 0, 1});
    }
    // Three followers of the same file: -f shows everything, -ft only records after it starts, and
    // -o prints records as sets of ":name (value)" entries.
    BgProc all(fw_binary(), {"fw", "log", "-f", "-n"}, env(), dir.path() + "/all.out", dir.path() + "/all.err");
    BgProc fresh(fw_binary(), {"fw", "log", "-ft", "-n"}, env(), dir.path() + "/new.out", dir.path() + "/new.err");
    BgProc sets(fw_binary(), {"fw", "log", "-o", "-n"}, env(), dir.path() + "/set.out", dir.path() + "/set.err");
    ASSERT_TRUE(wait_until([&] { return count(all.out(), "len 1\n") == 1; })) << all.out() << all.err();
    // Started: the viewers that show only new records have read the file.
    ASSERT_TRUE(wait_sleeping(fresh.pid()));
    ASSERT_TRUE(wait_sleeping(sets.pid()));
    {
        TestLog w(logpath);
        w.user(T10 + 2, 1, DROP, 1, 0, 5, {1, 0, 0, 2});
    }
    ASSERT_TRUE(wait_until([&] { return count(all.out(), "len 2\n") == 1; })) << all.out() << all.err();

    // The switch moves log/fw.log to log/old1; the next TestLog creates a fresh fw.log, as the
    // collector does.
    CmdResult sw = run_cmd(fw_binary(), {"fw", "logswitch", "-n", "old1"}, env());
    ASSERT_EQ(sw.status, 0) << sw.err;
    EXPECT_EQ(sw.out, "Logfile moved to " + dir.path() + "/log/old1\n");
    {
        // The new file, as the collector starts it after a switch.
        TestLog w(logpath);
        w.iflist(T10 + 3, inet_addr("10.0.0.1"), {"lo", "le0"});
        w.loginfo(T10 + 3, test_id("gw", 5), POLICY);
        // Direction 1 with interface 1 under the new interface list gives "<le0", checked on the
        // -f viewer's line and in the set output's ":ifname (le0)" and ":dir (1)".
        w.user(T10 + 4, 1, REJECT, 1, 1, 5, {1, 0, 0, 3});
    }
    ASSERT_TRUE(wait_until([&] { return count(all.out(), "len 3\n") == 1; })) << all.out() << all.err();
    ASSERT_TRUE(wait_until([&] { return count(fresh.out(), "len 3\n") == 1; })) << fresh.out() << fresh.err();
    ASSERT_TRUE(wait_until([&] { return count(sets.out(), ":len (3)") == 1; })) << sets.out() << sets.err();
    EXPECT_EQ(all.stop(), 0);
    EXPECT_EQ(fresh.stop(), 0);
    EXPECT_EQ(sets.stop(), 0);

    std::string a = all.out(), f = fresh.out(), o = sets.out();
    EXPECT_EQ(count(a, "Log File switched\n"), 1) << a;
    // The switch notice must come after the last record of the old file, so nothing is lost or
    // reordered across the switch.
    EXPECT_LT(a.find("len 2\n"), a.find("Log File switched")) << a;
    EXPECT_NE(a.find("10:00:04 reject 10.0.0.1   <le0 src 0.0.0.1 port Unknown len 3\n"), std::string::npos) << a;
    // Only what came after the start.
    EXPECT_EQ(count(f, "len 1\n"), 0) << f;
    EXPECT_EQ(count(f, "len 2\n"), 1) << f;
    EXPECT_EQ(count(o, ":len (1)"), 0) << o;
    EXPECT_EQ(count(o, ":len (2)"), 1) << o;
    EXPECT_NE(o.find(":time (\"12Mar96 10:00:04\")"), std::string::npos) << o;
    EXPECT_NE(o.find(":action (reject)"), std::string::npos) << o;
    EXPECT_NE(o.find(":ifname (le0)"), std::string::npos) << o;
    EXPECT_NE(o.find(":dir (1)"), std::string::npos) << o;
    EXPECT_NE(o.find(":src (0.0.0.1)"), std::string::npos) << o;
    // None of the three viewers may report anything on stderr, including across the switch.
    EXPECT_EQ(all.err() + fresh.err() + sets.err(), "");
}

// Writes conf/objects.C with a mail command that appends to a file in the tree, so each mail
// alert's line can be read back from that file.
class Alerts : public Viewer {
protected:
    void SetUp() override
    {
        Viewer::SetUp();
        mail = dir.path() + "/mail.out";
        config("cat >> " + mail);
    }
    void config(const std::string &mailcmd)
    {
        // config() rewrites the whole file each time; a test may call it again while a daemon
        // runs.
        dir.write("conf/objects.C", "(\n"
                                    "\t:props (\n"
                                    "\t\t: (properties\n"
                                    "\t\t\t:mailcmd (\"" + mailcmd + "\")\n"
                                    "\t\t\t:act_maxproc (2)\n"
                                    "\t\t)\n"
                                    "\t)\n"
                                    ")\n");
    }
    std::string mail;
};

// Actions 2 to 4 are alerts that cannot run: page has no command set here, 3 has an empty name and
// 4 has no closing bracket; action 5 is no alert.
const char *const ALERTING = "% format: conn 1\n"
                             "\"src\" \"ipaddr\"\n"
                             "\"len\" \"int\"\n"
                             "% action: \"![mail] knock $(touch PWNED)\" 1\n"
                             "% action: \"![page]\" 2\n"
                             "% action: \"![]\" 3\n"
                             "% action: \"![mail\" 4\n"
                             "% action: watch 5\n";

TEST_F(Alerts, OnlyNewRecordsRunTheirCommand)
{
    {
        TestLog w(logpath);
        w.loginfo(T10, test_id("gw", 5), ALERTING);
        // This record is in the log before the daemon starts, so it must not send mail; only the
        // len 2 record does.
        w.user(T10 + 1, 1, ACCEPT, 1, 0, 5, {0x0a000009, 1}, 1);
    }
    BgProc alertd(fw_binary(), {"alertd", "-A", "-n", "-l"}, env(), dir.path() + "/a.out", dir.path() + "/a.err");
    // Waiting until the daemon sleeps means it has read to the end, so the records below count as
    // new.
    ASSERT_TRUE(wait_sleeping(alertd.pid()));
    {
        TestLog w(logpath);
        w.user(T10 + 2, 1, DROP, 1, 0, 5, {0x0a000009, 2}, 1);
        w.user(T10 + 3, 1, DROP, 1, 0, 5, {0x0a000009, 3}, 5);  // no alert
        w.user(T10 + 4, 1, DROP, 1, 0, 5, {0x0a000009, 4}, 2);  // no pagecmd
        w.user(T10 + 5, 1, DROP, 1, 0, 5, {0x0a000009, 5}, 3);  // no name
        w.user(T10 + 6, 1, DROP, 1, 0, 5, {0x0a000009, 6}, 4);  // no ']'
    }
    ASSERT_TRUE(wait_until([&] { return count(BgProc::slurp(mail), "len 2\n") == 1; })) << alertd.err();
    // Each of actions 2 to 4 reports one "alertd:" error, three in all; the watch record reports
    // nothing.
    ASSERT_TRUE(wait_until([&] { return count(alertd.err(), "alertd:") == 3; })) << alertd.err();
    // The command changes with the database.
    std::string mail2 = dir.path() + "/mail2.out";
    // The changed command is used for the next alert, so the daemon picks up a rewritten
    // configuration while running.
    config("cat >> " + mail2 + " && echo done >> " + mail2);
    {
        TestLog w(logpath);
        w.user(T10 + 7, 1, REJECT, 1, 0, 5, {0x0a000009, 7}, 1);
    }
    ASSERT_TRUE(wait_until([&] { return count(BgProc::slurp(mail2), "done\n") == 1; })) << alertd.err();
    EXPECT_EQ(alertd.stop(), 0);

    // With -l the mail line carries the full date; the record at 10:00:02 is the only one that
    // reached the first command.
    EXPECT_EQ(BgProc::slurp(mail), "12Mar96 10:00:02 drop   10.0.0.1   >if1 mail src 10.0.0.9 len 2\n");
    EXPECT_EQ(BgProc::slurp(mail2), "12Mar96 10:00:07 reject 10.0.0.1   >if1 mail src 10.0.0.9 len 7\ndone\n");
    EXPECT_EQ(alertd.out(), "");
    EXPECT_EQ(alertd.err(), "alertd: action 'page' not found\n"
                            "alertd: Action hasn't got a name\n"
                            "alertd: Action name malformed (no ']')\n");
    struct stat st;
    // The text in the action name is passed to the mail command as data: the file its $(...) part
    // would create must not exist.
    EXPECT_NE(stat((dir.path() + "/PWNED").c_str(), &st), 0);
}

TEST_F(Alerts, WithoutAConfigurationNothingRuns)
{
    // With the configuration removed, the daemon reports that it cannot stat it and, once an alert
    // arrives, that the properties object is NULL, but it still exits 0 when stopped.
    unlink((dir.path() + "/conf/objects.C").c_str());
    {
        TestLog w(logpath);
        w.loginfo(T10, test_id("gw", 5), ALERTING);
    }
    BgProc alertd(fw_binary(), {"alertd", "-A", "-n"}, env(), dir.path() + "/a.out", dir.path() + "/a.err");
    ASSERT_TRUE(wait_sleeping(alertd.pid()));
    {
        TestLog w(logpath);
        w.user(T10 + 2, 1, DROP, 1, 0, 5, {0x0a000009, 2}, 1);
    }
    ASSERT_TRUE(wait_until([&] { return count(alertd.err(), "properties object NULL") == 1; })) << alertd.err();
    EXPECT_EQ(alertd.stop(), 0);
    EXPECT_NE(alertd.err().find("log_action: cannot stat '" + dir.path() + "/conf/objects.C' (thus no configuration update)\n"),
              std::string::npos)
        << alertd.err();
}

}  // namespace
