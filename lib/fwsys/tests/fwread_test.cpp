// Reading compiled policies back: the code file with its directives and
// scopes, the table file, the whole-file readers and the filter identity.
#include "fwsys/fwread.h"
#include "fwu/error.h"
#include "fwu/fwdir.h"
#include "fwu/md4.h"
#include "fwu/stime.h"
#include "fwu/sysconf.h"
#include "fwsys/fwdev.h"
#include "tests/support/tmpdir.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// Collects the messages error() reports while it lives.
struct Messages {
    std::string text;
    // Installs the handler with this object as its argument. The destructor sets the handler back
    // to none, so messages after that are not collected.
    Messages() { fw_seterrorfunc([](const char *m, void *a) { static_cast<Messages *>(a)->text += m; }, this); }
    ~Messages() { fw_seterrorfunc(nullptr, nullptr); }
};

// fmemopen reads the string's own bytes in "r" mode, so the const_cast is never written through.
// Returns the word count, or -1, from fw_read_code_fp, which names the file "t.fc" in its
// messages.
int read_code(const std::string &text, fw_loadst *ld, int max = FW_MAXCODE)
{
    FILE *fp = fmemopen(const_cast<char *>(text.data()), text.size(), "r");
    int n = fw_read_code_fp(fp, "t.fc", ld, max);
    fclose(fp);
    return n;
}

// Does the same for table files, named "t.ft", and returns the number of tables or -1.
int read_tabs(const std::string &text, std::vector<fw_table> *out)
{
    FILE *fp = fmemopen(const_cast<char *>(text.data()), text.size(), "r");
    int n = fw_read_tabfile_fp(fp, "t.ft", out);
    fclose(fp);
    return n;
}

std::string slurp(const std::string &path)
{
    // Reads the whole file as a string, which is empty when the file cannot be opened.
    std::ifstream f(path);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

using Rows = std::vector<std::vector<uint32_t>>;

}  // namespace

// Each row: a code file, the number of words (or -1) and a fragment of the
// message it gives ("" for none).
TEST(ReadCode, LinesDirectivesAndErrors)
{
    // Comments, blank lines and indented lines are skipped, and a word may be followed by a tab
    // and text. An unresolved name passes without a message. Each of these fails with a message
    // naming the file and line: an unknown option, a bare %, a nine-digit word, a word with text
    // glued on, a bad maxdisp, an over-long interface name, a negative slot, or a missing colon.
    struct Case {
        const char *text;
        int words;
        const char *msg;
    } cases[] = {
        {"# comment\n\n   indented junk\n01000000\tpushl sr0[0]\n60000ff2\n", 2, ""},
        {"% unresolved: nosuch.example\n60000ff2\n", 1, ""},
        {"% bogus: 1\n60000ff2\n", -1, "\"t.fc\", line 1: Badly formed option line '% bogus: 1'"},
        {"%\n", -1, "Badly formed option line"},
        {"60000ff2\nzz\n", -1, "\"t.fc\", line 2: Illegal opcode"},
        {"123456789\n", -1, "Illegal opcode"},
        {"60000ff2junk\n", -1, "Illegal opcode"},
        {"% maxdisp: zz\n", -1, "Badly formed option line"},
        {"% ifname: 0 averyveryverylongifname\n", -1, "Badly formed option line"},
        {"% host: -1 all\n", -1, "Badly formed option line"},
        {"% interface le0\n", -1, "Badly formed option line"},
    };
    for (const auto &c : cases) {
        Messages m;
        // The name table lives across reads, so each case starts with it empty.
        fw_namerec_clear();
        fw_loadst ld;
        EXPECT_EQ(read_code(c.text, &ld), c.words) << c.text;
        if (*c.msg)
            EXPECT_NE(m.text.find(c.msg), std::string::npos) << c.text << "\n" << m.text;
        else
            EXPECT_EQ(m.text, "") << c.text;
    }
    // More single interface names than the table holds fail the read.
    {
        Messages m;
        fw_namerec_clear();
        std::string text;
        for (int i = 0; i <= FW_MAX_NAMERECS; i++)
            text += "% ifname: " + std::to_string(i % 64) + " if" + std::to_string(i) + "\n";
        fw_loadst ld;
        EXPECT_EQ(read_code(text + "60000ff2\n", &ld), -1);
        EXPECT_NE(m.text.find("line 512: cannot insert ifrec in ifname table"), std::string::npos) << m.text;
        fw_namerec_clear();
        fw_loadst fits;
        // Cuts the text at the last ifname line, which leaves FW_MAX_NAMERECS names, and they all
        // fit.
        text.resize(text.rfind("% ifname"));
        EXPECT_EQ(read_code(text + "60000ff2\n", &fits), 1);
    }
    // A line longer than the limit is refused, and reading goes on after it.
    Messages m;
    fw_loadst ld;
    // The over-long % line fails the read, yet both words around it are still taken: the result is
    // -1 and ncode() is 2.
    EXPECT_EQ(read_code("60000ff2\n%" + std::string(FW_CODE_LINEMAX + 5, 'x') + "\n60000ff2\n", &ld), -1);
    EXPECT_NE(m.text.find("line 2: Line too long"), std::string::npos) << m.text;
    EXPECT_EQ(ld.ncode(), 2);
}

TEST(ReadCode, At32768WordsAndNotOneMore)
{
    std::string text;
    for (int i = 0; i < FW_MAXCODE; i++)
        text += "60000ff2\n";
    fw_loadst ld;
    EXPECT_EQ(read_code(text, &ld), FW_MAXCODE);

    Messages m;
    fw_loadst more;
    EXPECT_EQ(read_code(text + "60000ff0\n", &more), -1);
    EXPECT_NE(m.text.find("line 32769: Too many opcodes 32768"), std::string::npos) << m.text;
}

// The code limit is the "codelimit" setting of conf/sys.conf: fw_read
// takes a policy past the default once it is raised, and its message
// names the setting.
TEST(ReadCode, TheCodeLimitIsASettingOfTheSystemConfiguration)
{
    // fw_code_limit_of reads the text of sys.conf, where a codelimit word sets the limit and the
    // last one wins. A value of 0, a value past 16777216 (FW_CODE_LIMIT_MAX), or one with a suffix
    // sets bad and keeps the default. An empty value, or a word that only ends in codelimit, is
    // ignored without setting bad.
    const struct {
        const char *text;
        long limit;
        bool bad;
    } cases[] = {
        {"", FW_CODE_LIMIT_DEFAULT, false},
        {"gw1 le0.in@gw2\n", FW_CODE_LIMIT_DEFAULT, false},
        {"gw1, codelimit=100000\n", 100000, false},
        {"codelimit=1 codelimit=16777216", FW_CODE_LIMIT_MAX, false},  // the last one counts
        {"codelimit=16777217", FW_CODE_LIMIT_DEFAULT, true},
        {"codelimit=0", FW_CODE_LIMIT_DEFAULT, true},
        {"codelimit=12k", FW_CODE_LIMIT_DEFAULT, true},
        {"codelimit=", FW_CODE_LIMIT_DEFAULT, false},
        {"xcodelimit=5", FW_CODE_LIMIT_DEFAULT, false},
    };
    for (const auto &c : cases) {
        bool bad;
        EXPECT_EQ(fw_code_limit_of(c.text, &bad), c.limit) << c.text;
        EXPECT_EQ(bad, c.bad) << c.text;
    }

    TmpDir t;
    std::string code;
    // FW_MAXCODE + 10 words go past the default limit, and the refusal names 32768 and the setting
    // to raise.
    for (int i = 0; i < FW_MAXCODE + 10; i++)
        code += "60000ff2\n";
    t.write("tmp/big.fc", code);
    t.write("tmp/big.ft", "");
    t.write("tmp/big.lg", "\n");
    setenv("FWDIR", t.path().c_str(), 1);
    fw_resetdir();
    {
        Messages m;
        EXPECT_EQ(fw_read("big", (t.path() + "/tmp").c_str()), nullptr);
        EXPECT_NE(m.text.find("Too many opcodes 32768 (the code limit; raise codelimit in conf/sys.conf)"),
                  std::string::npos)
            << m.text;
    }
    // With codelimit=40000 in the installation's conf/sys.conf, the same policy is read in full.
    t.write("conf/sys.conf", "localhost\ncodelimit=40000\n");
    fw_loadp ld = fw_read("big", (t.path() + "/tmp").c_str());
    ASSERT_NE(ld, nullptr);
    EXPECT_EQ(ld->ncode(), FW_MAXCODE + 10);
    // The device layer holds the same limit.
    fw_filter f{};
    // fw_req_buffer checks a FWLOADFILTER record's len against the same limit: a len of 40001 is
    // refused and 40000 is taken.
    f.len = 40001;
    fw_bufref ref;
    EXPECT_EQ(fw_req_buffer(fw_req_bycode(FWLOADFILTER), &f, &ref), -1);
    f.len = 40000;
    EXPECT_EQ(fw_req_buffer(fw_req_bycode(FWLOADFILTER), &f, &ref), 0);
    // Goes back to the default directory for the tests that follow.
    unsetenv("FWDIR");
    fw_resetdir();
}

TEST(ReadCode, ScopesNamesAndBindings)
{
    // Scope directives before the first word set the lists without closing an empty scope. Each
    // later group of changes after words starts a new scope at the next word, so the scopes run
    // 0-2, 2-3 and 3-4.
    const char *text =
        "% host: 0 all\n% interface: 0 all\n% direction: 0 all\n"  // before any code: no empty scope
        "% ifname ifs: 2 le0 le1\n"
        "% maxdisp: 4\n"
        "01000000\n04000001\n"
        "% direction: 0 in\n% interface: 0 ifs\n% host: 0 192.0.2.1\n"
        "% maxdisp: a\n% maxdisp: 8\n"
        "40000ff2\n"
        "% direction: 0 out\n% direction: 1 in\n% interface: 1 qe0\n"
        "60000ff0\n"
        "% domain doms: 8 .example.com\n% domain more: 9 .example.net\n"
        "% ifname: 0 le0\n% ifname: 1 le1\n% hostname: 4 gw\n";
    Messages m;
    fw_loadst ld;
    ASSERT_EQ(read_code(text, &ld), 4) << m.text;
    ASSERT_EQ(ld.scopes.size(), 3u);

    const fw_codescope &a = ld.scopes[0];
    EXPECT_EQ(a.start, 0);
    EXPECT_EQ(a.end, 2);
    EXPECT_EQ(a.disp, 4);
    EXPECT_EQ(a.dirs, (fw_namelists{{"all"}}));

    const fw_codescope &b = ld.scopes[1];
    EXPECT_EQ(b.start, 2);
    EXPECT_EQ(b.end, 3);
    // disp is 10 because "a" is read as hex, and the later maxdisp 8 does not replace it.
    EXPECT_EQ(b.disp, 10);
    EXPECT_EQ(b.ifs, (fw_namelists{{"le0", "le1"}}));  // the group expanded
    EXPECT_EQ(b.hosts, (fw_namelists{{"192.0.2.1"}}));
    EXPECT_EQ(b.dirs, (fw_namelists{{"in"}}));

    // The third scope inherits the lists and changes two slots.
    const fw_codescope &c = ld.scopes[2];
    EXPECT_EQ(c.start, 3);
    EXPECT_EQ(c.end, 4);
    EXPECT_EQ(c.disp, -1);
    EXPECT_EQ(c.dirs, (fw_namelists{{"out"}, {"in"}}));
    EXPECT_EQ(c.ifs, (fw_namelists{{"le0", "le1"}, {"qe0"}}));
    EXPECT_EQ(c.hosts, (fw_namelists{{"192.0.2.1"}}));

    // Domain lines and ifname bindings are kept with the latest first, so the .example.net domain
    // and le1 lead.
    ASSERT_EQ(ld.domains.size(), 2u);
    EXPECT_EQ(ld.domains[0], "% domain more: 9 .example.net\n");
    ASSERT_EQ(ld.ifbinds.size(), 2u);
    EXPECT_STREQ(ld.ifbinds[0].ifname, "le1");
    EXPECT_EQ(ld.ifbinds[0].num, 1u);
    EXPECT_STREQ(ld.ifbinds[1].ifname, "le0");

    // The directives also fill the global name table: ifs as a group with its members as written,
    // and gw as a single name.
    const fw_namerec *g = fw_namerec_find(FW_IFNAMES, "ifs");
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(g->kind, FW_NAME_GROUP);
    EXPECT_STREQ(g->members, "le0 le1");
    ASSERT_NE(fw_namerec_find(FW_HOSTNAMES, "gw"), nullptr);
    EXPECT_EQ(fw_namerec_find(FW_HOSTNAMES, "gw")->kind, FW_NAME_SINGLE);
}

TEST(ReadCode, ExpansionRepeatsUntilStableAndIsBounded)
{
    fw_namerec_clear();
    // Groups expand again until nothing changes: outer gives "inner qe0", then inner gives "le0
    // le1" in its place.
    ASSERT_EQ(fw_namerec_add(FW_IFNAMES, FW_NAME_GROUP, "outer", "inner qe0"), 0);
    ASSERT_EQ(fw_namerec_add(FW_IFNAMES, FW_NAME_GROUP, "inner", "le0 le1"), 0);
    fw_namelists l;
    EXPECT_EQ(fw_str_lst_get("interface", &l, "0 outer"), 0);
    EXPECT_EQ(l, (fw_namelists{{"le0", "le1", "qe0"}}));
    // The slot number is hex, and the result is the slot filled. Filling slot 2 grows the lists to
    // three with slot 1 empty, and slot 0 keeps the expansion from the call before, since the same
    // l is passed.
    EXPECT_EQ(fw_str_lst_get("direction", &l, "0x2 inner"), 2);  // direction names never expand
    EXPECT_EQ(l, (fw_namelists{{"le0", "le1", "qe0"}, {}, {"inner"}}));

    // A group that names itself among others grows on every pass: refused.
    setenv("fwread_test_loop", "fwread_test_loop x", 1);
    EXPECT_EQ(fw_str_lst_get("host", &l, "0 fwread_test_loop"), -1);
    EXPECT_EQ(errno, ELOOP);
    std::string many = "0";
    // FW_SCOPE_NAMEMAX + 1 names in one slot are too many, giving E2BIG.
    for (int i = 0; i <= FW_SCOPE_NAMEMAX; i++)
        many += " h";
    EXPECT_EQ(fw_str_lst_get("host", &l, many.c_str()), -1);
    EXPECT_EQ(errno, E2BIG);
    unsetenv("fwread_test_loop");
    // Text without a leading slot number gives EINVAL.
    EXPECT_EQ(fw_str_lst_get("host", &l, "x y"), -1);
    EXPECT_EQ(errno, EINVAL);
    fw_namerec_clear();
}

TEST(ReadTables, RowsSortedWithoutDuplicatesAndAttributes)
{
    const char *text =
        "# header\n"
        "% name: t\n% dynamic\n% id: 1f\n% form: fmt\n"
        "00000003\nc0000201 00000001\n00000001\n00000003\n10.0.0.1\nffffffff\n00000001 00000002\n"
        "% expires  0000012c\n% refresh\n% expcall 00000000 00000007\n"
        "% name: empty\n% static\n% id: 2\n% end\n";
    Messages m;
    std::vector<fw_table> t;
    ASSERT_EQ(read_tabs(text, &t), 2) << m.text;
    EXPECT_STREQ(t[0].rec.name, "t");
    EXPECT_EQ(t[0].rec.kind, static_cast<uint32_t>(FW_TAB_DYNAMIC));
    EXPECT_EQ(t[0].rec.id, 0x1fu);
    EXPECT_STREQ(t[0].rec.format, "fmt");
    EXPECT_EQ(t[0].rows, (Rows{{1}, {1, 2}, {3}, {0x0a000001}, {0xc0000201, 1}, {0xffffffff}}));
    // count is the six distinct rows, not the seven row lines.
    EXPECT_EQ(t[0].rec.count, 6u);
    ASSERT_EQ(t[0].rec.nattrs, 3u);
    EXPECT_EQ(t[0].rec.attrs[0].code, (FW_ATTR_EXPIRES << 8 | 1u));
    EXPECT_EQ(t[0].rec.attrs[0].vals[0], 300u);
    EXPECT_EQ(t[0].rec.attrs[1].code, (FW_ATTR_REFRESH << 8 | 0u));
    EXPECT_EQ(t[0].rec.attrs[2].code, (FW_ATTR_EXPCALL << 8 | 2u));
    EXPECT_EQ(t[0].rec.attrs[2].vals[1], 7u);
    EXPECT_STREQ(t[1].rec.name, "empty");
    EXPECT_EQ(t[1].rec.kind, static_cast<uint32_t>(FW_TAB_STATIC));
    EXPECT_TRUE(t[1].rows.empty());
}

TEST(ReadTables, Errors)
{
    struct Case {
        std::string text;
        const char *msg;
    } cases[] = {
        {"% name: t\n% id: 1\n00000001", "\"t.ft\", line 3: Missing End-of-Line"},
        {"% name: t\n% id: 1\n% colour: red\n", "line 3: Unknown attribute"},
        {"% name: t\n% static\n% dynamic\n% id: 1\n", "line 3: Multiple type for table are illegal"},
        {"% name: t\n% id: 1\n% id: 2\n", "line 3: Multiple ids for table are illegal"},
        {"% name: t\n% id: 400\n", "line 2: Illegal table id"},
        {"% name: t\n% id: xyz\n", "line 2: Illegal table id"},
        // A table without its id: named where the table begins, also when
        // the file ends first.
        {"% name: t\n00000001\n", "\"t.ft\", line 1: Illegal table id"},
        {"# tables\n% name: t\n% id: 1\n% name: u\n00000001\n% name: v\n% id: 2\n",
         "\"t.ft\", line 4: Illegal table id"},
        {"% name: t\n% id: 1\n% form:\n", "line 3: Empty format name for table"},
        {"% name: t\n% id: 1\n% keep\n% keep\n% keep\n% keep\n% keep\n% keep\n% keep\n", "line 9: Too many attributes"},
        {"% name: t\n% id: 1\n% expires\n", "line 3: Cannot get attribute values"},
        {"% name: t\n% id: 1\n0000000g\n", "line 3: Illegal table value"},
        {"% name: t\n% id: 1\n1.2.3.400\n", "line 3: Illegal table value"},
        {"% name: t\n% id: 1\n<\n", "line 3: Empty filename"},
        {"00000001\n", "line 1: Table value outside a table"},
        {"% name: t\n% id: 1\n% form: " + std::string(40, 'f') + "\n", "Format name too long"},
        {"% name: t\n% id: 1\n" + std::string(FW_TAB_LINEMAX + 1, '1') + "\n", "line 3: Missing End-of-Line"},
        {"% name: t\n% id: 1\n1 2 3 4 5 6 7 8 9 a b c d e f 10 11\n", "line 3: Too many values in a table row"},
    };
    // Every case fails the whole read, and its message carries the file name or line shown.
    for (const auto &c : cases) {
        Messages m;
        std::vector<fw_table> t;
        EXPECT_EQ(read_tabs(c.text, &t), -1) << c.text;
        EXPECT_NE(m.text.find(c.msg), std::string::npos) << c.text << "\n" << m.text;
    }
}

TEST(ReadTables, NestedFiles)
{
    TmpDir d;
    // The nested file's rows join the table's own, sorted and with the repeated 2 dropped; the
    // file's comment line is skipped.
    std::string inner = d.write("inner.list", "# hosts\n00000002\n00000001\n");
    d.write("self.list", "< " + d.path() + "/self.list\n");
    Messages m;
    std::vector<fw_table> t;
    // A "< path" line reads that file into the table being read.
    ASSERT_EQ(read_tabs("% name: t\n% id: 0\n00000002\n< " + inner + "\n% name: u\n% id: 1\n", &t), 2) << m.text;
    EXPECT_EQ(t[0].rows, (Rows{{1}, {2}}));

    // A file that includes itself stops at the nesting limit; a missing one
    // is named, with the line of the file that names it.
    EXPECT_EQ(read_tabs("% name: t\n% id: 0\n< " + d.path() + "/self.list\n", &t), -1);
    EXPECT_NE(m.text.find("Nested table files too deep"), std::string::npos) << m.text;
    EXPECT_EQ(read_tabs("% name: t\n% id: 0\n\n< " + d.path() + "/none\n", &t), -1);
    EXPECT_NE(m.text.find("\"t.ft\", line 4: cannot open <" + d.path() + "/none>"), std::string::npos) << m.text;
    // Only regular files: a device would never end.
    EXPECT_EQ(read_tabs("% name: t\n% id: 0\n< /dev/zero\n", &t), -1);
    EXPECT_NE(m.text.find("cannot open </dev/zero>"), std::string::npos) << m.text;
}

// Every compiled golden policy of the compiler reads back, and its code
// words are the words its listing shows, in order.
TEST(ReadGolden, CodeWordsEqualTheListing)
{
    // The golden files come from the source tree named by FW_SOURCE_DIR.
    std::string golden = std::string(getenv("FW_SOURCE_DIR")) + "/fwc/tests/golden";
    TmpDir d;
    setenv("FWDIR", d.path().c_str(), 1);
    fw_resetdir();
    fw_initdir(nullptr, nullptr);
    // The nested table files tables.pf names, below the installation directory.
    d.write("lists/known.hosts", "c0000201\n");
    d.write("lists/other", "0a000001 0a000002 00000006\n");
    // Listing lines that begin with eight hex digits and a tab are code words; directive and
    // comment lines are not.
    const std::regex word("^([0-9a-f]{8})\t");
    for (const char *name : {"macros", "misc", "rules", "scopes", "tables"}) {
        Messages m;
        fw_loadp ld = fw_read(name, golden.c_str());
        ASSERT_TRUE(ld) << name << "\n" << m.text;
        std::vector<uint32_t> listed;
        std::istringstream in(slurp(golden + "/" + name + ".fc"));
        for (std::string line; std::getline(in, line);) {
            std::smatch sm;
            if (std::regex_search(line, sm, word))
                listed.push_back(static_cast<uint32_t>(std::stoul(sm[1], nullptr, 16)));
        }
        EXPECT_EQ(ld->code, listed) << name;
        EXPECT_FALSE(ld->logfmt.empty()) << name;
        EXPECT_STREQ(ld->id.name, name);
        // The scopes cover the code without gaps.
        int at = 0;
        for (const auto &s : ld->scopes) {
            EXPECT_EQ(s.start, at) << name;
            at = s.end;
        }
        EXPECT_EQ(at, ld->ncode()) << name;
    }
    fw_loadp t = fw_read("tables", golden.c_str());
    ASSERT_TRUE(t);
    // tables compiles to ten tables. Tables 3 and 4 hold exactly the rows of lists/known.hosts and
    // lists/other written above, and table 5 carries six attributes.
    ASSERT_EQ(t->tables.size(), 10u);
    EXPECT_STREQ(t->tables[0].rec.name, "plain");
    EXPECT_EQ(t->tables[0].rows, (Rows{{1}, {1, 2}, {3, 4, 5}, {7}, {0x0a000005}, {0x12345678}, {0xc0010200}}));
    EXPECT_EQ(t->tables[3].rows, (Rows{{0xc0000201}}));
    EXPECT_EQ(t->tables[4].rows, (Rows{{0x0a000001, 0x0a000002, 6}}));
    EXPECT_EQ(t->tables[5].rec.nattrs, 6u);
    ASSERT_EQ(t->domains.size(), 1u);
    EXPECT_EQ(t->domains[0], "% domain doms: 8 .example.com .example.net\n");
    unsetenv("FWDIR");
    fw_resetdir();
}

TEST(ReadFiles, StringsFileSetsAndImages)
{
    TmpDir d;
    d.write("p.lg", "abcde");
    std::string s;
    // fw_read_string adds a NUL and pads with NULs to a multiple of 4: "abcde" gives 5 + 1 = 6,
    // padded to 8, while "abc" gives 3 + 1 = 4, left as is.
    ASSERT_EQ(fw_read_string("p", "lg", &s, d.path().c_str(), 0), 0);
    EXPECT_EQ(s, std::string("abcde\0\0\0", 8));  // 5 + 1 rounded up to 8
    d.write("q.lg", "abc");
    ASSERT_EQ(fw_read_string("q", "lg", &s, d.path().c_str(), 0), 0);
    EXPECT_EQ(s.size(), 4u);
    // fw_read_file gives the bytes as they are, with neither the NUL nor the padding.
    ASSERT_EQ(fw_read_file("p", "lg", &s, d.path().c_str(), 0), 0);
    EXPECT_EQ(s, "abcde");

    Messages m;
    // A missing log format file is an error that names its path. A missing set file is no error
    // and gives an empty string.
    EXPECT_EQ(fw_read_log("none", &s, d.path().c_str()), -1);
    EXPECT_NE(m.text.find("Failed to open log format file '" + d.path() + "/none.lg'"), std::string::npos);
    m.text.clear();
    EXPECT_EQ(fw_read_set("none", &s, d.path().c_str()), 0);
    EXPECT_TRUE(s.empty());
    EXPECT_EQ(m.text, "");

    // A file set: "set" and "db" may be missing, the others not.
    for (const char *suffix : {"fc", "lg", "ft", "ifs", "objects"})
        d.write(std::string("local.") + suffix, suffix);
    fw_fileset fs;
    // The five files present are read and counted, with index 3 holding the ifs file. "set" and
    // "db" are absent, so removing "ft" fails the whole set.
    ASSERT_EQ(fw_readfiles("local", d.path().c_str(), &fs), 5);
    EXPECT_EQ(fs[3].suffix, "ifs");
    EXPECT_EQ(fs[3].data, "ifs");
    unlink((d.path() + "/local.ft").c_str());
    EXPECT_EQ(fw_readfiles("local", d.path().c_str(), &fs), -1);
    EXPECT_NE(m.text.find("Unable to read local.ft"), std::string::npos) << m.text;

    fw_dbimage img;
    // fw_dbread needs the db file. With it, the image holds its three bytes and the contents of
    // local.objects written above.
    EXPECT_EQ(fw_dbread("local", d.path().c_str(), &img), -1);
    EXPECT_NE(m.text.find("Failed to read local.db"), std::string::npos);
    d.write("local.db", std::string("\0\1\2", 3));
    ASSERT_EQ(fw_dbread("local", d.path().c_str(), &img), 0);
    EXPECT_EQ(img.db.size(), 3u);
    EXPECT_EQ(img.objects, "objects");
}

TEST(FilterId, ChecksumFidAndTime)
{
    TmpDir d;
    std::string body;
    for (int i = 0; i < 40; i++)
        body += "% format: f" + std::to_string(i) + " " + std::to_string(i) + "\n\"a\" \"int\"\n";
    std::string first = "# p compiled by fwc at now\n";
    d.write("p.lg", first + body);

    // The checksum computed here from the digest bytes.
    unsigned char dg[16];
    md4_digest(body.data(), body.size(), dg);
    // The checksum folds the 16-byte MD4 digest of the log file, without its first line, into one
    // word: the XOR of its four little-endian words.
    uint32_t sum = 0;
    for (int w = 0; w < 4; w++)
        sum ^= static_cast<uint32_t>(dg[4 * w]) | static_cast<uint32_t>(dg[4 * w + 1]) << 8 |
               static_cast<uint32_t>(dg[4 * w + 2]) << 16 | static_cast<uint32_t>(dg[4 * w + 3]) << 24;
    uint32_t host = static_cast<uint32_t>(gethostid());
    // fid starts as minus the first line's length without its newline, cut to a byte; this line
    // has 26 characters, giving 0xe6. It then takes the XOR of each byte of the host id and of the
    // checksum, and a result of 0 becomes 1, so fid is never 0.
    uint8_t fid = static_cast<uint8_t>(-static_cast<long>(first.size() - 1));
    for (int i = 0; i < 4; i++)
        fid ^= static_cast<uint8_t>(host >> (8 * i)) ^ static_cast<uint8_t>(sum >> (8 * i));
    if (fid == 0)
        fid = 1;

    // fw_set_now fixes the clock. The id's time follows it, but the checksum and fid do not.
    fw_set_now(1000);
    fwid a = fw_makeid(d.path().c_str(), "p", -1);
    fw_set_now(2000);
    fwid b = fw_makeid(d.path().c_str(), "p", -1);
    fw_set_now(static_cast<time_t>(-1));
    EXPECT_STREQ(a.name, "p");
    EXPECT_EQ(a.checksum, sum);
    EXPECT_EQ(a.hostid, host);
    EXPECT_EQ(a.fid, fid);
    EXPECT_EQ(b.checksum, a.checksum);
    EXPECT_EQ(b.fid, a.fid);
    EXPECT_EQ(a.time, 1000u);
    EXPECT_EQ(b.time, 2000u);

    // With no log file to read, fid still is not 0.
    fwid c = fw_makeid(d.path().c_str(), "none", -1);  // unreadable: the time
    EXPECT_NE(c.fid, 0);
    // A checksum other than -1 is taken as given, and a 40-character name is cut to 31 characters.
    fwid e = fw_makeid(nullptr, std::string(40, 'n').c_str(), 0x01020304);
    EXPECT_EQ(e.checksum, 0x01020304u);
    EXPECT_EQ(strlen(e.name), 31u);

    // With no name and no directory, fw_read gives an empty load with no name and no code.
    fw_loadp rm = fw_read(nullptr, nullptr);
    ASSERT_TRUE(rm);
    EXPECT_STREQ(rm->id.name, "");
    EXPECT_TRUE(rm->code.empty());
}

// Compiled files cut short or damaged are refused when they are read, so
// that they never reach the engine: code without a word (installed, an
// interface would accept everything), and log formats the log reader could
// not use.
TEST(ReadPolicy, CutShortOrDamagedFilesAreRefused)
{
    struct Case {
        const char *what, *fc, *lg, *message;
    };
    // Only the last case is accepted. A code file without a word fails even when it has
    // directives, and an empty or garbled log format file fails even though the code is fine.
    const Case cases[] = {
        {"empty code", "", "# p\n% format: f 1\n\"a\" \"int\"\n", "No code in the compiled Security Policy"},
        {"code without words", "# p\n% unresolved: x\n", "# p\n", "No code in the compiled Security Policy"},
        {"empty formats", "60000ff2\n", "", "Badly formed log format file"},
        {"garbage formats", "60000ff2\n", "\x01\x02garbage\nmore\n", "Badly formed log format file"},
        {"good", "60000ff2\n", "# p\n% format: f 1\n\"a\" \"int\"\n", nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        TmpDir d;
        // The empty table file is accepted, so each case turns only on its code and log format
        // files.
        d.write("p.ft", "");
        d.write("p.fc", c.fc);
        d.write("p.lg", c.lg);
        Messages m;
        fw_loadp ld = fw_read("p", d.path().c_str());
        if (!c.message) {
            EXPECT_TRUE(ld) << m.text;
            continue;
        }
        EXPECT_FALSE(ld);
        EXPECT_NE(m.text.find(c.message), std::string::npos) << m.text;
    }
}
