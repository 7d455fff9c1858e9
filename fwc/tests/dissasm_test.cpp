// Listing lines of instruction words.
#include "codegen_util.h"

namespace {

using DissAsmTest = CodegenTest;

// Checks the text DissAsm gives for single instruction words, and the line builders used for
// object, table and format files. DissAsm(word, address, level) returns the word in eight hex
// digits, a tab, then the mnemonic and its operands. From debug level 2 it pads that text to 35
// characters and adds the address, plus a target for a displacement such as tnot's. The fwc_*
// helpers return whole lines with the newline, and fwc_write_word writes one listing line to a
// stream.
TEST_F(DissAsmTest, EveryForm)
{
    // Displacements 0xff0-0xff3, 0xff5 and 0xff6 list by name (drop, reject, accept, ?, hold,
    // vanish), and a branch to one of them lists as do. Some fields are left out: the last of log
    // when it is 0, the value of setreg when it is 0xfff, and the low field of popreg when it is
    // 1.
    struct {
        uint32_t word;
        const char *line;
    } cases[] = {
        {0x0100000c, "0100000c\tpushl sr0[c] "},
        {0x02402010, "02402010\tpushs sr2[10] (b2h)"},
        {0x03803009, "03803009\tpushb sr3[9] (l2h)"},
        {0x06c22009, "06c22009\tpushblk sr2[9:2] (u)"},
        {0x04345678, "04345678\tpushlit 345678"},
        {0x05000001, "05000001\tpushlith 1"},
        {0x0d000012, "0d000012\tpushseth 12"},
        {0x0e000003, "0e000003\tpushreg 3"},
        {0x0f000004, "0f000004\tpushsym 4"},
        {0x07001000, "07001000\tpop 1"},
        {0x08002000, "08002000\tdup 2"},
        {0x09001000, "09001000\tpushblka sr1 "},
        {0x0a400000, "0a400000\tpushla sr0 (b2h)"},
        {0x0b000000, "0b000000\tpushsa sr0 "},
        {0x0c000000, "0c000000\tpushba sr0 "},
        {0x10000000, "10000000\tor"},
        {0x11000005, "11000005\tand 5"},
        {0x12000ff0, "12000ff0\tnot drop"},
        {0x13000ff2, "13000ff2\ttst accept"},
        {0x14000000, "14000000\txor"},
        {0x15000003, "15000003\ttnot 3"},
        {0x16000ff6, "16000ff6\tttst vanish"},
        {0x20000000, "20000000\torb"},
        {0x21000000, "21000000\tandb"},
        {0x22000000, "22000000\txorb"},
        {0x23000000, "23000000\tnotb"},
        {0x240000ff, "240000ff\torbl ff"},
        {0x28ff0000, "28ff0000\tandbh ff0000"},
        {0x29000001, "29000001\txorbh 1"},
        {0x2a000003, "2a000003\tshiftl 3"},
        {0x2b000000, "2b000000\tshiftr"},
        {0x40000000, "40000000\teq"},
        {0x41000ff1, "41000ff1\tlt reject"},
        {0x45000002, "45000002\tne 2"},
        {0x43000ff5, "43000ff5\tge hold"},
        {0x44000ff3, "44000ff3\tle ?"},
        {0x50031000, "50031000\tin 3 1"},
        {0x53020000, "53020000\tnin 2 0"},
        {0x51011ff2, "51011ff2\tset 1 1 accept"},
        {0x52010004, "52010004\tdel 1 0 4"},
        {0x54052001, "54052001\tsetwto 5 1"},
        {0x55010000, "55010000\tsetnew 1 0"},
        {0x60000003, "60000003\tbranch 3"},
        {0x60000ff2, "60000ff2\tdo accept"},
        {0x70000005, "70000005\tadd 5"},
        {0x71000000, "71000000\tsub"},
        {0x72000010, "72000010\tmul 10"},
        {0x73000000, "73000000\tdiv"},
        {0x74000003, "74000003\trem 3"},
        {0x75000000, "75000000\tsgn"},
        {0x81000000, "81000000\tnetof"},
        {0x82005000, "82005000\tindom 5"},
        {0x83007000, "83007000\tnindom 7"},
        {0x900a0c40, "900a0c40\tlog 5 3 40"},
        {0x90020400, "90020400\tlog 1 1"},
        {0x91002007, "91002007\ttrap 7 2"},
        {0xa0002005, "a0002005\tsetreg 2 5"},
        {0xa0002fff, "a0002fff\tsetreg 2"},
        {0xa1004000, "a1004000\tgetreg 4"},
        {0xa2003001, "a2003001\tpopreg 3"},
        {0xa2003002, "a2003002\tpopreg 3 2"},
        {0xa3000001, "a3000001\tpushreg 0"},
        {0xa3001004, "a3001004\tpushreg 1 4"},
        {0xb0032002, "b0032002\tput 3 2 2"},
        {0xb1011000, "b1011000\tget 1 1"},
        {0xb2070005, "b2070005\tgetsr 7 0 5"},
        {0xb3033001, "b3033001\tputwto 3 2 1"},
        {0xb4010001, "b4010001\tmodify 1 0 1"},
    };
    for (auto &c : cases)
        EXPECT_EQ(DissAsm(c.word, 0, 0), c.line);
    // Debug level 1 lists like level 0.
    EXPECT_EQ(DissAsm(0x15000003, 4, 1), "15000003\ttnot 3");
}

TEST_F(DissAsmTest, AddressesAtDebugLevelTwo)
{
    // The tnot at 4 with displacement 3 points at 4 + 3 = 7, and its text is padded to 35
    // characters before the address.
    EXPECT_EQ(DissAsm(0x15000003, 4, 2),
              "15000003\ttnot 3" + std::string(35 - 15, ' ') + "\t@00000004\t->00000007");
    // A verdict gets no target, only the address.
    EXPECT_EQ(DissAsm(0x60000ff2, 0, 2), std::string("60000ff2\tdo accept") +
                                             std::string(35 - 18, ' ') + "\t@00000000");
    // 35 padded characters, a tab, '@' and eight hex digits make 45 at level 3 as well.
    EXPECT_EQ(DissAsm(0x04000001, 9, 3).size(), 35u + 10u);
}

TEST_F(DissAsmTest, UnknownOpcodesListAsQuestionMarks)
{
    EXPECT_EQ(DissAsm(0x30000000, 0, 0), "30000000\t???");
    EXPECT_EQ(DissAsm(0x17000000, 0, 0), "17000000\t???");
    EXPECT_EQ(DissAsm(0xa4000000, 0, 0), "a4000000\t???");
    EXPECT_EQ(DissAsm(0x00000000, 0, 0), "00000000\t???");
    EXPECT_NE(messages.find("unknown opcode <30000000>"), std::string::npos);
    EXPECT_NE(messages.find("unknown opcode: 23"), std::string::npos);
}

TEST_F(DissAsmTest, ObjectFileLines)
{
    // The header carries the source name, the compiler name and the time text exactly as passed
    // in.
    EXPECT_EQ(fwc_header_line("a.pf", "fwc", "12Dec2026 21:00:00"),
              "# a.pf compiled by fwc at 12Dec2026 21:00:00\n");
    // A rule starts with a blank line, then the source text after 'line N:', then maxdisp in hex
    // (0x10 gives 10).
    EXPECT_EQ(fwc_rule_lines("a.pf", 3, " accept;", 0x10),
              "\n# a.pf, line 3: accept;\n% maxdisp: 10\n");
    char buf[256] = {};
    // fmemopen gives a stream over buf, and the zeroed buffer keeps the written text terminated
    // for EXPECT_STREQ.
    FILE *f = fmemopen(buf, sizeof buf, "w");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(fwc_write_word(f, 0x60000ff2, 0, 0), 0);
    fclose(f);
    EXPECT_STREQ(buf, "60000ff2\tdo accept\n");
}

TEST_F(DissAsmTest, ScopeGroupAndSymbolLines)
{
    // With no entries, each kind gets one 'all' line, host first. With entries, each entry gets
    // direction, interface and host lines in turn, every member followed by a space.
    EXPECT_EQ(fwc_scope_lines(3, {}),
              "% host: 0 all\n% interface: 0 all\n% direction: 0 all\n");
    EXPECT_EQ(fwc_scope_lines(1, {{{"le0"}, {"gw1"}}, {{"le1", "le2"}, {"10.0.0.2", "gw3"}}}),
              "% direction: 0 in\n% interface: 0 le0 \n% host: 0 gw1 \n"
              "% direction: 1 in\n% interface: 1 le1 le2 \n% host: 1 10.0.0.2 gw3 \n");
    EXPECT_EQ(fwc_group_line("hostname", "servers", 0x11, {"10.0.0.1", "db"}),
              "% hostname servers: 11 10.0.0.1 db\n");
    // Here the lines come out by kind and then by id. Names sharing an id go on one line (all
    // before le0), and the named group is written as 'domain inside:' followed by its members.
    EXPECT_EQ(fwc_symbol_lines({{"ifname", 2, "le1", false, {}},
                                {"domain", 5, "inside", true, {".a.com", ".b.com"}},
                                {"ifname", 1, "le0", false, {}},
                                {"ifname", 1, "all", false, {}},
                                {"domain", 4, ".c.com", false, {}}}),
              "% domain: 4 .c.com\n% domain inside: 5 .a.com .b.com\n"
              "% ifname: 1 all le0\n% ifname: 2 le1\n");
}

TEST_F(DissAsmTest, TableAndFormatLines)
{
    // The id is written in hex (0x1a gives 1a), and the form line appears only when a form is
    // given.
    EXPECT_EQ(fwc_table_head("ports", false, 0x1a, "pf"),
              "% name: ports\n% static\n% id: 1a\n% form: pf\n");
    EXPECT_EQ(fwc_table_head("conns", true, 2, nullptr), "% name: conns\n% dynamic\n% id: 2\n");
    // Each value is eight hex digits and a space, and the row ends with a newline.
    EXPECT_EQ(fwc_table_values({0x17, 0xc0a80101}), "00000017 c0a80101 \n");
    EXPECT_EQ(fwc_table_path("hosts.list"), "< hosts.list\n");
    EXPECT_EQ(fwc_table_attr("expires", {0x400}), "% expires  00000400\n");
    EXPECT_EQ(fwc_table_attr("refresh", {}), "% refresh \n");
    // Spaces and tabs in a format name become underscores.
    EXPECT_EQ(fwc_format_head("long format\tname", 3), "% format: long_format_name 3\n");
    EXPECT_EQ(fwc_format_entry("src", "ipaddr"), "\"src\" \"ipaddr\" \n");
    EXPECT_EQ(fwc_action_line("alert2", 7), "% action: alert2 7\n");
    // An action name with a space is quoted; one without is written bare.
    EXPECT_EQ(fwc_action_line("mail admin", 8), "% action: \"mail admin\" 8\n");
}

} // namespace
