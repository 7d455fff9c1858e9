// The compiler command end to end: golden object, table and log-format
// files of the scripts in tests/golden, the command line, and the outcome
// of runs with errors.
//
// FWC_UPDATE_GOLDEN=1 rewrites the expected files from the current output
// (review every change by hand before committing it).
#include "comp_fixture.h"
#include "fwc/parse.h"
#include "fwsys/fwread.h"
#include "fwu/stime.h"
#include "tests/support/runcmd.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <unistd.h>

namespace {

// Runs the compiler through the CompTest fixture's run() on scripts kept under tests/golden or
// written to a temporary directory. Each test then checks the exit status, the text gathered in
// err, and the object (.fc), table (.ft) and log-format (.lg) files written. The golden cases
// compare whole files after mask() hides the clock in the first header line, and spill() rewrites
// the expected files when asked. run() leaves fw_debug_level and fw_optimize_level as the options
// set them, so the loops that pass -d or -O put them back after each case. The last test runs the
// installed fwc command and the fw master command as separate processes through run_cmd.
void spill(const std::string &path, const std::string &text)
{
    std::ofstream out(path, std::ios::binary);
    out << text;
}

// The time in the header line depends on the clock: masked.
std::string mask(const std::string &text)
{
    size_t nl = text.find('\n');
    // Searching back from the first newline keeps the match inside the first line. For example '#
    // a.pf compiled by fwc at <clock>\n...' becomes '# a.pf compiled by fwc at <TIME>\n...'. Text
    // whose first line is not such a header comes back unchanged.
    size_t at = text.rfind(" at ", nl);
    if (text.rfind("# ", 0) != 0 || at == std::string::npos)
        return text;
    return text.substr(0, at + 4) + "<TIME>" + text.substr(nl);
}

// ---- golden files -----------------------------------------------------------

struct Golden {
    // Base name of a script in the golden directory: .pf is added for the source, and .fc, .ft,
    // .lg and .err for the expected files.
    const char *script;
    // Exit status run() must return; only the errors script expects 1.
    int status;
};

class GoldenTest : public CompTest, public ::testing::WithParamInterface<Golden> {};

// Compiles one script and compares each output file and the error text with the stored file of the
// same base name.
TEST_P(GoldenTest, WholeOutputFiles)
{
    const Golden g = GetParam();
    const std::string dir = golden_dir();
    // Changing into the golden directory lets the script be named without a directory. The name
    // the compiler writes into headers and messages then does not depend on where the tree lives.
    ASSERT_EQ(chdir(dir.c_str()), 0);
    std::string script = std::string(g.script) + ".pf";
    EXPECT_EQ(run({"-v", script}), g.status) << err;
    // Only a value starting with '1' turns updating on. Each expected file is then rewritten
    // before the comparison, so the comparison passes and the change shows only in the stored
    // files.
    bool update = getenv("FWC_UPDATE_GOLDEN") && *getenv("FWC_UPDATE_GOLDEN") == '1';
    for (const char *suffix : {"fc", "ft", "lg"}) {
        // Masking before any rewrite keeps <TIME> in the stored files as well.
        std::string got = mask(out_file(std::string(g.script) + "." + suffix));
        std::string want_path = dir + "/" + g.script + "." + suffix;
        if (update)
            spill(want_path, got);
        EXPECT_EQ(got, slurp(want_path)) << g.script << "." << suffix;
    }
    std::string want_err = dir + "/" + g.script + ".err";
    if (update)
        spill(want_err, err);
    EXPECT_EQ(err, slurp(want_err)) << g.script << ".err";
}

// The lambda names each instance after its script, so a failure reads as
// Scripts/GoldenTest.WholeOutputFiles/rules.
INSTANTIATE_TEST_SUITE_P(Scripts, GoldenTest,
                         ::testing::Values(Golden{"tables", 0}, Golden{"rules", 0},
                                           Golden{"macros", 0}, Golden{"scopes", 0},
                                           Golden{"misc", 0}, Golden{"errors", 1}),
                         [](const auto &info) { return std::string(info.param.script); });

// ---- the command ---------------------------------------------------------------

TEST_F(CompTest, AcceptIsOneWord)
{
    std::string src = tmp.write("a.pf", "accept;\n");
    ASSERT_EQ(run({src}), 0) << err;
    std::string fc = out_file("a.fc");
    // A lone accept is a single do accept word, and the code ends with a closing do drop. The
    // progress text names the source without its .pf suffix.
    EXPECT_NE(fc.find("\n60000ff2\tdo accept\n60000ff0\tdo drop\n"), std::string::npos) << fc;
    EXPECT_EQ(err, "a:\nCompiled Ok.\n");
}

TEST_F(CompTest, FailedSourceDoesNotStopLaterOnes)
{
    // The second line of bad is the syntax error checked below; good follows it in the same run.
    std::string bad = tmp.write("bad.pf", "accept;\nx = 1;\n");
    std::string good = tmp.write("good.pf", "t = { 1 };\naccept [0] in t;\n");
    // One failed source makes the whole run exit 1, even though the later source compiles.
    EXPECT_EQ(run({bad, good}), 1);
    EXPECT_NE(err.find("bad:\n"), std::string::npos);
    EXPECT_NE(err.find("ERROR: syntax error"), std::string::npos);
    EXPECT_NE(err.find("Compilation Failed.\ngood:\nCompiled Ok.\n"), std::string::npos) << err;
    // The failed source's own rules are written; the later source gets no
    // code, but its tables are still defined (with ids running on).
    EXPECT_NE(out_file("bad.fc").find("do accept"), std::string::npos);
    std::string gfc = out_file("good.fc");
    // Neither good's table test nor its closing do drop reaches good.fc.
    EXPECT_EQ(gfc.find("\tin "), std::string::npos) << gfc;
    EXPECT_EQ(gfc.find("do drop"), std::string::npos) << gfc;
    EXPECT_NE(out_file("good.ft").find("% id: 0\n"), std::string::npos);
}

TEST_F(CompTest, SharedOutputFiles)
{
    // With -o, -t and -l, both sources write into the same three files.
    std::string a = tmp.write("one.pf", "t = { 1 };\naccept;\n");
    std::string b = tmp.write("two.pf", "u = { 2 };\ndrop;\n");
    std::string o = tmp.path() + "/all.fc", t = tmp.path() + "/all.ft", l = tmp.path() + "/all.lg";
    ASSERT_EQ(run({"-o", o, "-t", t, "-l", l, a, b}), 0) << err;
    std::string fc = slurp(o);
    EXPECT_NE(fc.find("do accept"), std::string::npos);
    // The second source opens with its own header line, which names it by the path it was given.
    size_t h2 = fc.find("# " + b + " compiled by fwc at ");
    ASSERT_NE(h2, std::string::npos) << fc;
    // one's accept and closing drop come before that header; two's drop and its closing drop come
    // after it.
    EXPECT_LT(fc.find("60000ff2\tdo accept\n60000ff0\tdo drop\n"), h2);
    EXPECT_LT(h2, fc.find("60000ff0\tdo drop\n60000ff0\tdo drop\n"));
    std::string ft = slurp(t);
    // Table ids keep counting across sources: t gets 0 and u gets 1.
    EXPECT_NE(ft.find("% name: t\n% static\n% id: 0\n"), std::string::npos) << ft;
    EXPECT_NE(ft.find("% name: u\n% static\n% id: 1\n"), std::string::npos) << ft;
    // Built-in formats are defined again for each source, with new ids.
    EXPECT_NE(slurp(l).find("% format: __fw_if_format__ 4\n"), std::string::npos);
    // With -o given, no per-source one.fc is written; out_file reports the absent file with a
    // '<missing ' prefix.
    EXPECT_EQ(out_file("one.fc").substr(0, 9), "<missing ");
}

TEST_F(CompTest, CommandLine)
{
    // Each case holds the arguments, the exit status and a piece of standard error that must
    // appear. -d2x shows that characters after the level are ignored, plain -d sets level 1, and a
    // file name of 1024 characters is refused.
    struct Case {
        std::vector<std::string> args;
        int status;
        const char *err;  // expected in standard error
    } cases[] = {
        {{"-dx"}, 1, "Usage: fwc [-v] [-y] [-n] [-dN] [-ON] [-o file] [-t file] [-l file] [-b order] [sourcefiles]\n"},
        {{"-q"}, 1, "Usage: fwc"},
        {{"-o"}, 1, "Usage: fwc"},
        {{"-d2x", "-O0", "SRC"}, 0, "debug level set to 2\noptimization level set to 0\n"},
        {{"-d", "SRC"}, 0, "debug level set to 1\n"},
        {{"/nonexistent/dir/x.pf"}, 1, "cannot reopen source file </nonexistent/dir/x.pf>"},
        {{"/"}, 1, "cannot read source file </>: Is a directory\nCompilation Failed.\n"},
        {{std::string(1024, 'n')}, 1, "fwc: file name too long (1024 characters, at most 1023)\n"},
        {{"-t", std::string(2000, 't')}, 1, "fwc: file name too long (2000 characters"},
        {{"-o", "/nonexistent/dir/o", "SRC"}, 1, "cannot open object file </nonexistent/dir/o>"},
    };
    std::string src = tmp.write("c.pf", "accept;\n");
    for (auto &c : cases) {
        err.clear();
        // Each argument equal to "SRC" is replaced, in the case itself, by the path of c.pf
        // written above.
        for (auto &a : c.args)
            if (a == "SRC")
                a = src;
        EXPECT_EQ(run(c.args), c.status) << c.args[0];
        EXPECT_NE(err.find(c.err), std::string::npos) << c.args[0] << ": " << err;
        // -d and -O set these globals, and they stay set after run(). Resetting them after every
        // case keeps one case's levels out of the next.
        fw_debug_level = 0;
        fw_optimize_level = 4;
    }
}

TEST_F(CompTest, NoSourceReadsStandardInputIntoCurrentDirectory)
{
    // Output for standard input goes to the current directory, so the test moves into the
    // temporary one first.
    ASSERT_EQ(chdir(tmp.path().c_str()), 0);
    // /dev/null gives an empty source. The result is only the closing do drop, in files named
    // after stdin, with the built-in log formats still defined.
    FILE *in = freopen("/dev/null", "r", stdin);
    ASSERT_NE(in, nullptr);
    EXPECT_EQ(run({}), 0) << err;
    EXPECT_EQ(err, "stdin:\nCompiled Ok.\n");
    EXPECT_NE(out_file("stdin.fc").find("60000ff0\tdo drop\n"), std::string::npos);
    EXPECT_NE(out_file("stdin.ft").find("# stdin compiled by fwc at "), std::string::npos);
    EXPECT_NE(out_file("stdin.lg").find("% format: __fw_net_format__ 3\n"), std::string::npos);
}

TEST_F(CompTest, TooManySourcesRefused)
{
    // FWC_MAX_SOURCES + 1 copies of one name that does not exist; the expected message concerns
    // only their count.
    std::vector<std::string> args(FWC_MAX_SOURCES + 1, "x.pf");
    EXPECT_EQ(run(args), 1);
    EXPECT_NE(err.find("too many source files (at most 256)"), std::string::npos) << err;
}

// Limits of the instruction fields are refused, never truncated.
TEST_F(CompTest, FieldLimitsRefused)
{
    std::string tabs;
    // Indexes 0 through FWC_MAX_TABLE_ID + 1 make FWC_MAX_TABLE_ID + 2 tables, each holding its
    // own index.
    for (int i = 0; i <= FWC_MAX_TABLE_ID + 1; i++)
        tabs += "t" + std::to_string(i) + " = { " + std::to_string(i) + " };\n";
    std::string params = "define m(";
    // FWC_MAX_PARAMS + 1 parameters p0, p1, ...; the body uses only p0.
    for (int i = 0; i <= FWC_MAX_PARAMS; i++)
        params += (i ? ", p" : "p") + std::to_string(i);
    params += ") { p0 };\n";
    std::string fmt = "f = format {";
    // FWC_MAX_LOGVALS values in one format, logged by a single accept.
    for (int i = 0; i < FWC_MAX_LOGVALS; i++)
        fmt += std::string(i ? "," : "") + " <a, int, " + std::to_string(i) + ">";
    fmt += " };\naccept log f;\n";
    std::string formats;
    // FWC_MAX_FORMAT_ID formats, of which only the last is used. The expected message gives g126
    // id 130, so format ids here run four above the index.
    for (int i = 0; i < FWC_MAX_FORMAT_ID; i++)
        formats += "g" + std::to_string(i) + " = format { <a, int, 1> };\n";
    formats += "accept log g" + std::to_string(FWC_MAX_FORMAT_ID - 1) + ";\n";
    std::string domains;
    // 0x1000 + 1 = 4097 domains numbered from 0. The last, .d4096, gets id 4096, one past what a
    // domain test holds.
    for (int i = 0; i <= 0x1000; i++)
        domains += "accept [0] in .d" + std::to_string(i) + ";\n";
    // The getsr case reads into sr16, whose single register already passes the segment-register
    // limit.
    struct Case {
        const char *name;
        std::string text;
        const char *msg;
    } cases[] = {
        {"domains", domains, "ERROR: domain <.d4096> has id 4096; a domain test holds at most 4095"},
        {"getsr", "d = dynamic;\naccept get <[0]> from d to sr16;\n",
         "ERROR: sreg '16' + nreg '1' overflows"},
        {"tabs", tabs, "ERROR: too many tables: a run holds at most 256"},
        {"params", params, "ERROR: macro <m> has more than 127 parameters"},
        {"logvals", fmt, "ERROR: format <f> logs 128 values; a log instruction holds at most 127"},
        {"formats", formats, "ERROR: format <g126> has id 130; a log instruction holds at most 127"},
    };
    // Each case is a fresh source in the same temporary directory, and each must fail with its
    // message.
    for (auto &c : cases) {
        err.clear();
        std::string src = tmp.write(std::string(c.name) + ".pf", c.text);
        EXPECT_EQ(run({src}), 1) << c.name;
        EXPECT_NE(err.find(c.msg), std::string::npos) << c.name << ": " << err;
    }
}

// The loader reads every line of a table file that is neither a comment
// ('#') nor a directive ('%') as one row: a plain value is a row of its
// own, a compound entry one row of several words.
TEST_F(CompTest, TableRowsOnePerLine)
{
    // 21 and 23 are decimal and 0x50 is hex, so their rows read 00000015, 00000017 and 00000050:
    // eight hex digits per word, each followed by a space.
    std::string src = tmp.write("rows.pf", "t = { 21, 23, 0x50, <1, 2>, 7 };\n"
                                           "d = dynamic { 9, <3, 4, 5> } expires 60;\n"
                                           "n = nets { 10.1.2.3, 192.168.7.9 };\n"
                                           "i = interfaces { le0, le1 };\n");
    ASSERT_EQ(run({src}), 0) << err;
    std::map<std::string, std::vector<std::string>> rows;
    std::istringstream ft(out_file("rows.ft"));
    std::string line, table;
    // Rows after a '% name:' directive belong to that table until the next one.
    while (std::getline(ft, line)) {
        if (line.rfind("% name: ", 0) == 0)
            table = line.substr(8);
        else if (!line.empty() && line[0] != '#' && line[0] != '%')
            rows[table].push_back(line);
    }
    using V = std::vector<std::string>;
    EXPECT_EQ(rows["t"], (V{"00000015 ", "00000017 ", "00000050 ", "00000001 00000002 ",
                            "00000007 "}));
    EXPECT_EQ(rows["d"], (V{"00000009 ", "00000003 00000004 00000005 "}));
    EXPECT_EQ(rows["n"], (V{"0a010200 ", "c0a80700 "}));
    // Interfaces are stored as numbers, le0 as 0 and le1 as 1.
    EXPECT_EQ(rows["i"], (V{"00000000 ", "00000001 "}));

    // The loader reads them back so: a one-key lookup finds each plain
    // value, a two-key lookup the compound entry.
    FILE *fp = fopen((tmp.path() + "/rows.ft").c_str(), "r");
    ASSERT_NE(fp, nullptr);
    std::vector<fw_table> tabs;
    int n = fw_read_tabfile_fp(fp, "rows.ft", &tabs);
    fclose(fp);
    // n counts the tables read back, and all four must return.
    ASSERT_EQ(n, 4);
    using R = std::vector<uint32_t>;
    auto has = [&](const char *name, const R &row) {
        for (const fw_table &t : tabs)
            if (strcmp(t.rec.name, name) == 0)
                return std::binary_search(t.rows.begin(), t.rows.end(), row);
        return false;
    };
    for (uint32_t v : {21u, 23u, 0x50u, 7u})
        EXPECT_TRUE(has("t", R{v})) << v;
    EXPECT_TRUE(has("t", R{1, 2}));
    // 21 and 23 sit on separate lines, so no two-word row joins them.
    EXPECT_FALSE(has("t", R{21, 23}));
    EXPECT_TRUE(has("d", R{9}));
    EXPECT_TRUE(has("d", R{3, 4, 5}));
    EXPECT_TRUE(has("n", R{0x0a010200}));
}

// A scope's entries are numbered; the loader takes each entry's number as a
// C integer, so entries past 9 must be read back at their own slot.
TEST_F(CompTest, ScopeEntriesPastNineReadBackAtTheirSlot)
{
    std::string src = "=> ";
    // Builds '=> i0 @ all, i1 @ all, ..., i11 @ all accept;', one scope with twelve entries.
    for (int i = 0; i < 12; i++)
        src += (i ? ", i" : "i") + std::to_string(i) + " @ all";
    src += " accept;\n";
    ASSERT_EQ(run({tmp.write("deep.pf", src)}), 0) << err;
    FILE *fp = fopen((tmp.path() + "/deep.fc").c_str(), "r");
    ASSERT_NE(fp, nullptr);
    fw_loadst ld;
    int n = fw_read_code_fp(fp, "deep.fc", &ld, 32768);
    fclose(fp);
    ASSERT_GT(n, 0);
    const fw_codescope *inner = nullptr;
    // The scope with twelve or more interface lists is the one built above; if several match, the
    // last one wins.
    for (const fw_codescope &sc : ld.scopes)
        if (sc.ifs.size() >= 12)
            inner = &sc;
    ASSERT_NE(inner, nullptr);
    for (size_t i = 0; i < 12; i++)
        EXPECT_EQ(inner->ifs[i], std::vector<std::string>{"i" + std::to_string(i)}) << i;
}

// With host-name resolution off (-n, or FWC_NORESOLVE) the resolver is
// never asked: a host name is an unknown name, and a host group gets no
// table of addresses.
TEST_F(CompTest, HostResolutionOff)
{
    std::string src = tmp.write("n.pf", "h = hosts { gw };\naccept [12] = gw;\n");
    // Each case gives the arguments, the FWC_NORESOLVE value (null means unset) and whether gw
    // must be looked up. '0' leaves resolution on, like an unset variable.
    struct Case {
        std::vector<std::string> args;
        const char *env;
        bool resolves;
    } cases[] = {
        {{src}, nullptr, true},
        {{"-n", src}, nullptr, false},
        {{src}, "1", false},
        {{src}, "0", true},
    };
    for (const Case &c : cases) {
        std::string what = c.args[0] + " FWC_NORESOLVE=" + (c.env ? c.env : "(unset)");
        if (c.env)
            setenv("FWC_NORESOLVE", c.env, 1);
        else
            unsetenv("FWC_NORESOLVE");
        // The symbols of the previous run are cleared and the lookup counter is zeroed, so each
        // case is judged on its own run.
        sym_reset();
        fakehosts::byname_calls = 0;
        err.clear();
        int status = run(c.args);
        if (c.resolves) {
            EXPECT_EQ(status, 0) << what << ": " << err;
            EXPECT_GT(fakehosts::byname_calls, 0) << what;
            EXPECT_NE(out_file("n.ft").find("% name: h\n"), std::string::npos) << what;
        } else {
            EXPECT_EQ(status, 1) << what;
            EXPECT_EQ(fakehosts::byname_calls, 0) << what;
            // Without an address, gw stays an unknown name, so the rule using it fails and h gets
            // no table.
            EXPECT_NE(err.find("WARNING: cannot get address of host <gw>"), std::string::npos) << what;
            EXPECT_NE(err.find("ERROR: cannot find <gw> anywhere"), std::string::npos) << what;
            EXPECT_EQ(out_file("n.ft").find("% name: h\n"), std::string::npos) << what;
        }
    }
}

// The listing line at every debug level, and the traces of levels 1 and 3.
TEST_F(CompTest, ListingAtDebugLevels)
{
    // Two comparisons joined by or; each run passes -O0, so the listing does not depend on the
    // optimization level.
    std::string src = tmp.write("l.pf", "accept [0] = 1 or [4] = 2;\n");
    // At -d2 the line gains an address and a target: the ttst at 3 with displacement 5 points at 3
    // + 5 = 8.
    struct Case {
        const char *level;
        const char *line;   // in the object file
        const char *trace;  // in standard error, or null
    } cases[] = {
        {"-d0", "\n16000005\tttst 5\n", nullptr},
        {"-d1", "\n16000005\tttst 5\n", "debug level set to 1\n"},
        {"-d2", "\n16000005\tttst 5                    \t@00000003\t->00000008\n", nullptr},
        {"-d3", "\n01000000\tpushl sr0[0]              \t@00000000\n", "block len before: 10\n"},
    };
    for (const auto &c : cases) {
        err.clear();
        ASSERT_EQ(run({c.level, "-O0", src}), 0) << err;
        std::string fc = out_file("l.fc");
        EXPECT_NE(fc.find(c.line), std::string::npos) << c.level << "\n" << fc;
        if (c.trace) {
            EXPECT_NE(err.find(c.trace), std::string::npos) << c.level << "\n" << err;
        }
        fw_debug_level = 0;
    }
}

// The 8193rd symbol ends the run with an internal error.
TEST_F(CompTest, TooManySymbols)
{
    std::string text = "i = interfaces {";
    // FWC_MAX_SYMBOLS names a0, a1, ... besides the group name i; the run must stop inside
    // AddSymbol.
    for (int k = 0; k < FWC_MAX_SYMBOLS; k++)
        text += (k ? ", a" : " a") + std::to_string(k);
    text += " };\n";
    std::string src = tmp.write("s.pf", text);
    EXPECT_EQ(run({src}), 1);
    // err can be very long here, so only its start is printed on failure.
    EXPECT_NE(err.find("INTERNAL ERROR in AddSymbol: too many (8193) symbols\n"), std::string::npos)
        << err.substr(0, 300);
}

// Left-deep chains of any length (a or b or c ...: generated scripts write
// large groups this way) compile, also in macro bodies; deeper nesting is
// refused; neither runs out of stack.
TEST_F(CompTest, DeepExpressions)
{
    std::string ok = "accept [0] = 1";
    // FWC_MAX_DEPTH - 5 extra and terms make a long chain that still compiles.
    for (int i = 0; i < FWC_MAX_DEPTH - 5; i++)
        ok += " and [0] = 1";
    ok += ";\n";
    std::string chains = "define src { [12] };\naccept src = 1";
    // 50000 terms through the src macro; the last, src = 50000, appears as c350 in the listing.
    for (int i = 2; i <= 50000; i++)
        chains += " or src = " + std::to_string(i);
    chains += ";\naccept [0] = 1";
    // 10000 terms after commas; the last is [4] = 9999, which is 270f.
    for (int i = 0; i < 10000; i++)
        chains += ", [4] = " + std::to_string(i);
    chains += ";\ndefine group { [12] = 1";
    // The same kind of or chain inside a macro body, which is then used with and.
    for (int i = 2; i <= 10000; i++)
        chains += " or [12] = " + std::to_string(i);
    chains += " };\naccept group and [9:1] = 6;\n";
    // Parentheses on the right nest: 5000 levels.
    std::string deep = "accept ";
    // Each level opens a parenthesis on the right, so nesting grows by one per term and passes the
    // depth limit.
    for (int i = 0; i < 5000; i++)
        deep += "[0] = 1 and (";
    deep += "[0] = 1" + std::string(5000, ')') + ";\naccept;\n";
    // Macros in macro arguments double the code at each level.
    std::string blowup = "define e(a) { a + a };\naccept ";
    // Thirty nested e(...) would double [0] thirty times, over a billion copies; the
    // 200000-construct limit stops it first.
    for (int i = 0; i < 30; i++)
        blowup += "e(";
    blowup += "[0]";
    for (int i = 0; i < 30; i++)
        blowup += ")";
    blowup += " = 1;\naccept;\n";
    std::string c = tmp.write("blowup.pf", blowup);
    EXPECT_EQ(run({c}), 1);
    EXPECT_NE(err.find("ERROR: statement expands to too much code (more than 200000 constructs)"),
              std::string::npos)
        << err.substr(0, 300);
    // The refused statement does not end the file: the accept; after it still compiles to do
    // accept.
    EXPECT_NE(out_file("blowup.fc").find("60000ff2\tdo accept\n"), std::string::npos);
    err.clear();

    std::string a = tmp.write("ok.pf", ok), b = tmp.write("deep.pf", deep);
    std::string ch = tmp.write("chains.pf", chains);
    EXPECT_EQ(run({a}), 0) << err.substr(0, 300);
    err.clear();
    EXPECT_EQ(run({ch}), 0) << err.substr(0, 300);
    std::string fc = out_file("chains.fc");
    // The last term of each chain decides the rule.
    EXPECT_NE(fc.find("0400c350\tpushlit c350\n40000000\teq\n10000ff2\tor accept\n"),
              std::string::npos);
    // The comma chain ends in an and, where the or chain ends in an or.
    EXPECT_NE(fc.find("0400270f\tpushlit 270f\n40000000\teq\n11000ff2\tand accept\n"),
              std::string::npos);
    err.clear();
    EXPECT_EQ(run({b}), 1);
    EXPECT_NE(err.find("ERROR: expression nested too deeply"), std::string::npos) << err.substr(0, 300);
    EXPECT_NE(out_file("deep.fc").find("60000ff2\tdo accept\n"), std::string::npos);
}

} // namespace

// ---- fwc: the preprocessing command of the installation ------------------------

namespace {

TEST(FwcCommand, PreprocessesAndPointsAtTheOriginalScript)
{
    TmpDir tmp;
    // The name holds quotes, a space, '$(x)' and ';', all of which a shell would act on. The
    // expectations below require it to come through unchanged.
    std::string name = "odd 'name' $(x);.pf";
    // The error on line 4 needs no name lookup, so the compiler never asks
    // the machine's resolver.
    tmp.write(name, "#include \"base.def\"\n\naccept tcp and\n  tcp(1);\naccept udp;\n");
    std::string fwc = fw_example_dir() + "/bin/fwc";
    // FWDIR points at the example installation and FWTMP at the temporary directory. The empty
    // text is standard input, and the last argument is the directory the command runs in.
    CmdResult r = run_cmd(fwc, {"fwc", "-v", name},
                          {{"FWDIR", fw_example_dir()}, {"FWTMP", tmp.path()}}, "", tmp.path());
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("odd 'name' $(x);:\n"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("\"" + name + "\", line 4: ERROR: expected 0 params for tcp (got 1)"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("Compilation Failed.\n"), std::string::npos);
    std::string fc = tmp.read("odd 'name' $(x);.fc");
    EXPECT_NE(fc.find("# \"" + name + "\", line 5:\n#accept udp;\n"), std::string::npos) << fc;
    EXPECT_NE(fc.find("03000009\tpushb sr0[9] \n04000011\tpushlit 11\n40000ff2\teq accept\n"),
              std::string::npos)
        << fc;
    EXPECT_NE(tmp.read("odd 'name' $(x);.ft").find(" compiled by "), std::string::npos);

    // The master command's comp entry.
    tmp.write("m.pf", "accept;\n");
    // fw comp with one source gives the same progress text and code as the compiler itself.
    r = run_cmd(fw_binary(), {"fw", "comp", "m.pf"},
                {{"FWDIR", fw_example_dir()}, {"FWTMP", tmp.path()}}, "", tmp.path());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "m:\nCompiled Ok.\n");
    EXPECT_NE(tmp.read("m.fc").find("\n60000ff2\tdo accept\n60000ff0\tdo drop\n"), std::string::npos);

    // Standard input, into the current directory.
    r = run_cmd(fwc, {"fwc"}, {{"FWDIR", fw_example_dir()}}, "accept;\n", tmp.path());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(tmp.read("stdin.fc").find("60000ff2\tdo accept\n"), std::string::npos);

    // Names the preprocessor's host would predefine (unix, linux, i386) stay
    // the script's own names.
    tmp.write("names.pf", "unix = { 1 };\nlinux = { 2 };\ni386 = { 3 };\naccept [0] in linux;\n");
    r = run_cmd(fwc, {"fwc", "names.pf"}, {{"FWDIR", fw_example_dir()}, {"FWTMP", tmp.path()}}, "", tmp.path());
    EXPECT_EQ(r.status, 0) << r.err;
    std::string ft = tmp.read("names.ft");
    // Each of the three names must appear as a table of its own.
    for (const char *n : {"unix", "linux", "i386"})
        EXPECT_NE(ft.find(std::string("% name: ") + n + "\n"), std::string::npos) << ft;
}

} // namespace
