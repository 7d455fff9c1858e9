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
#include <sys/stat.h>

namespace {

const uint32_t DAY = 826588800;  // 12 Mar 1996 00:00:00 UTC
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

enum { DROP = 0, REJECT = 1, ACCEPT = 2 };

class Viewer : public ::testing::Test {
protected:
    void SetUp() override
    {
        mkdir((dir.path() + "/log").c_str(), 0755);
        mkdir((dir.path() + "/conf").c_str(), 0755);
        logpath = dir.path() + "/log/fw.log";
        fw_seterrorfunc([](const char *, void *) {}, nullptr);
    }
    void TearDown() override { fw_seterrorfunc(nullptr, nullptr); }
    std::map<std::string, std::string> env() const { return {{"FWDIR", dir.path()}, {"TZ", "UTC"}}; }
    CmdResult fwlog(std::vector<std::string> args) const
    {
        args.insert(args.begin(), "log");
        args.insert(args.begin(), "fw");
        return run_cmd(fw_binary(), args, env());
    }
    // The lines of text that hold needle.
    static int count(const std::string &text, const std::string &needle)
    {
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
    CmdResult r = fwlog({"-n", "-d"});
    EXPECT_EQ(r.status, 0) << r.err;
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

}  // namespace
