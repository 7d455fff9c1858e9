// "fw ctl" against a running engine, row by row, and the debug buffer
// reader on crafted buffers.
#include "engine/tests/engine_fixture.h"
#include "fwutil/fwctl.h"
#include "tests/support/runcmd.h"

#include <cstdio>
#include <sstream>
#include <gtest/gtest.h>

namespace {

// Each command runs the fw binary with FWDIR set to the engine's directory.
class Ctl : public EngineTest {
protected:
    CmdResult ctl(std::vector<std::string> args, const std::string &input = "")
    {
        // Inserted in reverse order, so the command line begins "fw ctl" followed by args.
        args.insert(args.begin(), "ctl");
        args.insert(args.begin(), "fw");
        return run_cmd(fw_binary(), args, {{"FWDIR", eng.dir.path()}}, input);
    }
    // What the engine traced since the last call (its debug buffer).
    std::string trace()
    {
        CmdResult r = ctl({"kdebug"});
        EXPECT_EQ(r.status, 0) << r.err;
        return r.out;
    }
    static bool has(const std::string &text, const std::string &needle)
    {
        return text.find(needle) != std::string::npos;
    }
};

TEST_F(Ctl, EachRowReachesTheEngine)
{
    CmdResult r = ctl({"debug", "ioctl", "0x800", "1"});
    EXPECT_EQ(r.status, 0) << r.err;
    // "0x800" begins with a digit: read as decimal, it is 0.
    EXPECT_EQ(r.out, "setting kernel's debug variable to 0x00000011\n");
    struct Row {
        std::vector<std::string> args;
        const char *request;
    };
    // Aliases must reach the same request. Where the request's argument is not fixed, only the
    // request number and its trailing space are matched.
    const Row rows[] = {
        {{"install"}, "request 1 (install): 0"},
        {{"fwinstall"}, "request 1 (install): 0"},
        {{"ctl", "install"}, "request 1 (install): 0"},
        {{"uninstall"}, "request 3 (uninstall): 0"},
        {{"resetdom"}, "request 12 "},
        {{"__forward"}, "request 30 "},
        {{"fw__unforward"}, "request 31 "},
        {{"iflist"}, "request 22 "},
        {{"pstat"}, "request 37 "},
        {{"forwarding", "NEVER"}, "request 47 "},
        {{"ip_forwarding", "default"}, "request 47 "},
    };
    // Drains the buffer first, so each row's trace holds only the requests of its own command.
    trace();
    for (const auto &row : rows) {
        CmdResult c = ctl(row.args);
        EXPECT_EQ(c.status, 0) << ::testing::PrintToString(row.args) << c.err;
        EXPECT_TRUE(has(trace(), row.request)) << ::testing::PrintToString(row.args);
    }
}

TEST_F(Ctl, AcceptInstallsTheOneWordProgramEverywhere)
{
    CmdResult r = ctl({"accept"});
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<fw_status> st(64);
    // Fills up to 64 slots and returns how many installations there are.
    int n = fw_stat(st.data(), nullptr, static_cast<int>(st.size()));
    ASSERT_GT(n, 0);
    for (int i = 0; i < n; i++)
        EXPECT_STREQ(st[i].id.name, "accept") << st[i].ifname << "." << st[i].dir;
    // Two installations show in the counters.
    r = ctl({"pstat"});
    ASSERT_EQ(r.status, 0) << r.err;
    std::istringstream lines(r.out);
    std::vector<std::string> heads;
    // The text before the first colon of each line; a line without a colon is kept whole.
    for (std::string l; std::getline(lines, l);)
        heads.push_back(l.substr(0, l.find(':')));
    EXPECT_EQ(heads, (std::vector<std::string>{"Memory", "Inspct", "Cookies", "Fragments", "Encryption", "Translation"}));
    EXPECT_TRUE(has(r.out, "Requests: 2 alloc, 0 free, 0 reject\n")) << r.out;
    EXPECT_TRUE(has(r.out, "Translation: 0/0 forw, 0/0 bckw, 0 tcpudp, 0 icmp, 0-0 alloc\n")) << r.out;
}

TEST_F(Ctl, InterfaceListIsTheEngines)
{
    std::vector<fwif> ifs;
    // The expected output is built from the engine's own list, as one "num : name" line per
    // interface.
    ASSERT_GT(fw_kiflist(&ifs), 0);
    std::string want;
    for (const auto &i : ifs)
        want += std::to_string(i.num) + " : " + i.name + "\n";
    CmdResult r = ctl({"iflist"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, want);
}

TEST_F(Ctl, ForwardingValuesAndTheImageForm)
{
    CmdResult r = ctl({"forwarding", "always"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "fw_ctl_forwarding: setting to 1\n");
    // A value the engine refuses.
    r = ctl({"forwarding", "5"});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(has(r.err, "fw_ctl_forwarding: ioctl failed")) << r.err;
    // The engine's module file has no symbol table this build can read.
    std::string image = eng.dir.write("fwmod.o", "not an object file");
    r = ctl({"forwarding", "never", "-m", image});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "fw_ctl_forwarding: setting to -1\n");
    EXPECT_EQ(r.err, "fw_ctl_forwarding: symbol fw_ctl_forward not found in '" + image + "'\n");
    EXPECT_EQ(eng.dir.read("fwmod.o"), "not an object file");
    r = ctl({"forwarding", "never", "-m", eng.dir.path() + "/none.o"});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(has(r.err, "fw_ctl_fprwarding: open " + eng.dir.path() + "/none.o failed")) << r.err;
    // A missing or unknown value, an unknown switch and an extra word all print the same usage.
    for (auto args : std::vector<std::vector<std::string>>{{"forwarding"}, {"forwarding", "sometimes"},
                                                           {"forwarding", "1", "-x", "img"}, {"forwarding", "1", "2"}}) {
        r = ctl(args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "Usage: fw ctl forwarding <always|never|default> [-m <image-name>]\n");
    }
}

TEST_F(Ctl, UsageAndFailures)
{
    // No command, an unknown one and a bare "ctl" all print the general usage.
    for (auto args : std::vector<std::vector<std::string>>{{}, {"bogus"}, {"ctl"}}) {
        CmdResult r = ctl(args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "Usage: fw ctl command args...\n\nCommands: install, uninstall, debug, kdebug, resetdom, accept, "
                         "ip_forwarding, forwarding, __forward, __unforward, pstat, iflist, ctl\n");
    }
    CmdResult r = ctl({"debug"});
    EXPECT_EQ(r.status, 1);
    // rfind at position 0 tests for a prefix, since the option list in between is long.
    EXPECT_EQ(r.out.rfind("usage: fw ctl debug <id | option>...\nWhere known options are: -buf, all, cookie,", 0), 0u)
        << r.out;
    EXPECT_TRUE(has(r.out, ", xlate, xltrc\n")) << r.out;
    r = ctl({"debug", "all", "nonsense"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "nonsense: unknown kernel debugging option\n");
    // -i combined with -o, -i combined with -f, and a stray word are all rejected.
    for (auto args : std::vector<std::vector<std::string>>{{"kdebug", "-i", "-o"}, {"kdebug", "-i", "-f"}, {"kdebug", "x"}}) {
        r = ctl(args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "fw ctl kdebug [-i | [-f] -o]\n");
    }
    // Without an engine a request fails.
    eng.stop();
    r = ctl({"pstat"});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(has(r.err, "pstat: Operation failed")) << r.err;
}

TEST_F(Ctl, DebugBufferOfTheEngine)
{
    CmdResult r = ctl({"kdebug"});
    EXPECT_EQ(r.out, "fwkdebug: kernel debugging buffer is empty\n");
    ASSERT_EQ(ctl({"debug", "install"}).status, 0);
    ASSERT_EQ(ctl({"accept"}).status, 0);
    r = ctl({"kdebug", "-o"});
    EXPECT_EQ(r.status, 0);
    // The raw buffer: the start message, then one text per installation.
    ASSERT_GE(r.out.size(), 8u);
    // The first message header: opcode 0, subcode 0 and length 0, as msg(0, 0, "") would build it.
    // The next message begins at byte 4 with opcode 1 and subcode 1.
    EXPECT_EQ(r.out.substr(0, 4), std::string("\0\0\0\0", 4));
    EXPECT_EQ(r.out[4], 1);
    EXPECT_EQ(r.out[5], 1);
    // Read back through -i it is the same report.
    CmdResult rep = ctl({"kdebug", "-i"}, r.out);
    EXPECT_EQ(rep.status, 0);
    EXPECT_EQ(rep.out, "fwkdebug: start\ninstall accept on all.in: 1 words, displacement 0\n"
                       "install accept on all.out: 1 words, displacement 0\n");
}

// A message of the debug buffer.
std::string msg(int op, int sub, const std::string &data)
{
    // Layout: an opcode byte, a subcode byte and a 16-bit big-endian length, followed by the data.
    // msg(1, 1, "hello\n") is 01 01 00 06 followed by the six bytes. Lengths over 65535 keep only
    // their low 16 bits.
    std::string m;
    m += static_cast<char>(op);
    m += static_cast<char>(sub);
    m += static_cast<char>(data.size() >> 8);
    m += static_cast<char>(data.size() & 255);
    return m + data;
}

std::string words(std::initializer_list<uint32_t> ws)
{
    // Each word is written as 4 big-endian bytes: 0x12 becomes 00 00 00 12.
    std::string s;
    for (uint32_t w : ws)
        for (int k = 3; k >= 0; k--)
            s += static_cast<char>(w >> (8 * k) & 255);
    return s;
}

std::string report(const std::string &buf)
{
    char *text = nullptr;
    size_t len = 0;
    // Output is collected in memory; text and len are final only after fclose.
    FILE *f = open_memstream(&text, &len);
    fwkdebug_report(f, reinterpret_cast<const unsigned char *>(buf.data()), buf.size());
    fclose(f);
    std::string out(text, len);
    free(text);
    return out;
}

TEST(KDebug, EveryMessageKind)
{
    std::string bytes;
    // Eighteen bytes, so the hex dump needs a full row of 16 and a second row of 2.
    for (int i = 0; i < 18; i++)
        bytes += static_cast<char>(i);
    // Covers each opcode with a valid subcode and an illegal one, plus opcode 255 and an unknown
    // opcode. Subcode 0 of opcode 2 prints nothing, and the stack dump runs five words to a row.
    std::string buf = msg(0, 0, "") + msg(1, 1, "hello\n") + msg(1, 7, "x") + msg(2, 0, "ignored") +
                      msg(2, 1, bytes) + msg(2, 3, "") + msg(3, 0, bytes.substr(0, 3)) +
                      msg(3, 1, words({0x12, 0xdead, 0x60000ff2})) + msg(3, 2, words({1, 2, 3, 4, 5, 6, 7})) +
                      msg(3, 9, "") + msg(255, 0, "") + msg(77, 0, "abc");
    EXPECT_EQ(report(buf), "fwkdebug: start\n"
                           "hello\n"
                           "fwkdebug: illegal string subcode 7\n"
                           "cookie data (len=18):\n"
                           "    0: 00 01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e 0f \n"
                           "   16: 10 11 \n"
                           "fwkdebug: illegal cookie subcode 3\n"
                           "machine: packet=\n"
                           "    0: 00 01 02 \n"
                           "machine: pc=0x0012 op=0x60000ff2 stack=\n"
                           "    0: 00000001 00000002 00000003 00000004 00000005 \n"
                           "    5: 00000006 00000007 \n"
                           "fwkdebug: illegal fwcode subcode 9\n"
                           "fwkdebug: buffer full. messages lost.\n"
                           "fwkdebug: illegal opcode 77\n");
    // Lengths past the buffer's end, and short word messages.
    EXPECT_EQ(report(msg(1, 1, "ab") + std::string("\1\1\0\x10xyz", 7)),
              "abfwkdebug: truncated message (opcode 1, 3 of 16 bytes)\n");
    // Two bytes are fewer than a 4-byte header.
    EXPECT_EQ(report(std::string("\0\0", 2)), "fwkdebug: truncated message header (2 bytes)\n");
    // A word message too short for pc and op prints zeros and no newline.
    EXPECT_EQ(report(msg(3, 1, "ab")), "machine: pc=0x0000 op=0x00000000");
    // An empty buffer prints nothing, not even the start line.
    EXPECT_EQ(report(""), "");
}

}  // namespace
