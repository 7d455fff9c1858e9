// "fw queue -n": the rules each form would install and remove, printed
// for review (the live rules are tried by tests/install and the lab).
#include "tests/support/runcmd.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Takes the arguments by value so that putting "fw queue" in front of them leaves the caller's
// vector alone, then runs the example installation's fw with FWDIR pointing at that installation.
CmdResult queue(std::vector<std::string> args)
{
    args.insert(args.begin(), {"fw", "queue"});
    return run_cmd(fw_example_dir() + "/bin/fw", args, {{"FWDIR", fw_example_dir()}});
}

// Starts each new search one character past the last match, so overlapping matches count too:
// "aaa" holds "aa" twice.
size_t count(const std::string &text, const std::string &what)
{
    size_t n = 0;
    for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1))
        n++;
    return n;
}

TEST(Queue, RulesPrintedForReview)
{
    // iptables-nft: IPv4 and IPv6, every interface but lo, fail closed.
    CmdResult r = queue({"on", "-n", "-q", "9", "-m", "iptables"});
    EXPECT_EQ(r.status, 0) << r.err;
    // The NFQUEUE rule is printed once for IPv4 and once for IPv6, hence two.
    EXPECT_EQ(count(r.out, "-A FW_QUEUE -j NFQUEUE --queue-num 9\n"), 2u) << r.out;
    EXPECT_EQ(count(r.out, "ip6tables-nft -A FW_QUEUE"), 1u) << r.out;
    // INPUT and OUTPUT skip lo through "! -i lo" and "! -o lo"; each of the three hooks is printed
    // once per family.
    EXPECT_EQ(count(r.out, "-I INPUT 1 ! -i lo -j FW_QUEUE"), 2u) << r.out;
    EXPECT_EQ(count(r.out, "-I FORWARD 1 -j FW_QUEUE"), 2u) << r.out;
    EXPECT_EQ(count(r.out, "-I OUTPUT 1 ! -o lo -j FW_QUEUE"), 2u) << r.out;
    // Without -b no rule carries --queue-bypass, so packets are dropped while nothing reads the
    // queue.
    EXPECT_EQ(r.out.find("bypass"), std::string::npos);
    EXPECT_EQ(r.err, "");
    // Fail open only when asked, with a warning.
    r = queue({"-n", "-b", "on", "-m", "iptables"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(count(r.out, "--queue-num 0 --queue-bypass\n"), 2u) << r.out;
    EXPECT_NE(r.err.find("Warning: the rules fail open"), std::string::npos) << r.err;
    // nftables: one table for both families, replaced in one transaction.
    r = queue({"on", "-n", "-q", "65535", "-m", "nft"});
    EXPECT_EQ(r.status, 0);
    // Declaring the table before deleting it lets the delete succeed whether or not the table
    // exists.
    EXPECT_EQ(r.out.rfind("nft -f - <<'EOF'\ntable inet fw_queue\ndelete table inet fw_queue\n", 0), 0u) << r.out;
    EXPECT_EQ(count(r.out, "queue num 65535\n"), 3u) << r.out;
    EXPECT_NE(r.out.find("iifname != \"lo\" queue num 65535"), std::string::npos);
    r = queue({"off", "-n", "-m", "nft"});
    EXPECT_EQ(r.out, "nft -f - <<'EOF'\ntable inet fw_queue\ndelete table inet fw_queue\nEOF\n");
    r = queue({"off", "-n", "-m", "iptables"});
    EXPECT_NE(r.out.find("iptables-nft -D INPUT ! -i lo -j FW_QUEUE"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("ip6tables-nft -X FW_QUEUE"), std::string::npos) << r.out;
}

TEST(Queue, BadArguments)
{
    struct Case {
        std::vector<std::string> args;
        const char *err;
    } cases[] = {
        {{}, "Usage: fw queue on|off|status"},
        {{"up"}, "Usage: fw queue on|off|status"},
        {{"on", "-q"}, "Usage: fw queue on|off|status"},
        {{"on", "-q", "65536"}, "Bad queue number '65536' (0 to 65535)"},
        {{"on", "-q", "-1"}, "Bad queue number '-1'"},
        {{"on", "-m", "pf"}, "Unknown rule form 'pf': nft or iptables"},
    };
    for (const auto &c : cases) {
        CmdResult r = queue(c.args);
        // Every bad argument exits 1 and prints nothing on standard output.
        EXPECT_EQ(r.status, 1) << ::testing::PrintToString(c.args);
        EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
        EXPECT_EQ(r.out, "");
    }
}

}  // namespace
