// The optimizer seen through the compiler command: object-file listings of
// small scripts at each -O level, the debug reports, and generated rules
// that must decide alike at -O0 and -O4 on the same packets.
#include "comp_fixture.h"
#include "fc_interp.h"
#include "fwc/dissasm.h"

#include <fstream>
#include <random>
#include <sstream>

namespace {

using W = std::vector<uint32_t>;

// One rule of an object file: its words and their listing lines.
struct Rule {
    W words;
    std::vector<std::string> lines;
};

// The rules of an object file, in order; the closing `do drop` is not part
// of the last rule.
std::vector<Rule> Rules(const std::string &fc)
{
    std::vector<Rule> rules;
    std::istringstream in(fc);
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("% maxdisp:", 0) == 0) {
            rules.emplace_back();
            continue;
        }
        if (line.empty() || line[0] == '#' || line[0] == '%' || rules.empty())
            continue;
        rules.back().words.push_back(static_cast<uint32_t>(std::stoul(line.substr(0, 8), nullptr, 16)));
        rules.back().lines.push_back(line.substr(9));
    }
    if (!rules.empty() && !rules.back().words.empty() && rules.back().words.back() == 0x60000ff0u) {
        rules.back().words.pop_back();
        rules.back().lines.pop_back();
    }
    return rules;
}

class OptimizeCompTest : public CompTest {
protected:
    // The object file of `script` compiled with `opts` (the header line,
    // which holds the time, left out).
    std::string compile(const std::string &script, std::vector<std::string> opts)
    {
        std::string src = tmp.write("o.pf", script);
        opts.push_back(src);
        err.clear();
        EXPECT_EQ(run(opts), 0) << err.substr(0, 2000);
        fw_debug_level = 0;
        fw_optimize_level = 4;
        std::string fc = out_file("o.fc");
        return fc.substr(fc.find('\n') + 1);
    }
    std::vector<Rule> rules(const std::string &script, const std::string &level)
    {
        return Rules(compile(script, {level}));
    }
};

const char *const kScript =
    "accept [12] = 1;\n"
    "accept not ([12] = 1);\n"
    "reject [9:1] = 6 and ([20:2] = 80 or [22:2] = 80);\n"
    "accept [12] = 1 or [16] = 2 or [4] = 3;\n"
    "drop ([0] = 1 and [4] = 2) or ([8] = 3 and [12] = 4);\n"
    "1;\n"
    "if [12] = 1 { [16] = 2 };\n"
    "do { [12] = 1 and [16] = 2 };\n";

TEST_F(OptimizeCompTest, ListingsByLevel)
{
    // Without the optimizer at all: the plain code.
    fwc_optimize_fn saved = fwc_optimizer;
    fwc_optimizer = nullptr;
    std::string plain = compile(kScript, {"-O4"});
    fwc_optimizer = saved;

    EXPECT_EQ(compile(kScript, {"-O0"}), plain);
    EXPECT_EQ(compile(kScript, {"-O1"}), plain);

    // -O2 threads jumps: the same words but for displacements.
    std::vector<Rule> r0 = Rules(plain), r2 = rules(kScript, "-O2"), r4 = rules(kScript, "-O4");
    ASSERT_EQ(r0.size(), 8u);
    ASSERT_EQ(r2.size(), r0.size());
    ASSERT_EQ(r4.size(), r0.size());
    bool threaded = false;
    for (size_t k = 0; k < r0.size(); k++) {
        ASSERT_EQ(r2[k].words.size(), r0[k].words.size()) << "rule " << k;
        for (size_t p = 0; p < r0[k].words.size(); p++) {
            uint32_t a = r0[k].words[p], b = r2[k].words[p];
            EXPECT_EQ(a & ~0xfffu, b & ~0xfffu) << "rule " << k << " word " << p;
            if (a != b) {
                EXPECT_TRUE(has_jump_field(a)) << "rule " << k << " word " << p;
                threaded = true;
            }
        }
        EXPECT_LE(r4[k].words.size(), r0[k].words.size()) << "rule " << k;
    }
    EXPECT_TRUE(threaded);

    using L = std::vector<std::string>;
    // accept x = 1: the test of the comparison's result joins the
    // comparison, and the trailing literal goes.
    EXPECT_EQ(r0[0].lines, (L{"pushl sr0[c] ", "pushlit 1", "eq", "tst accept", "pushlit 1"}));
    EXPECT_EQ(r4[0].lines, (L{"pushl sr0[c] ", "pushlit 1", "eq accept"}));
    // not (x = 1): the opposite comparison.
    EXPECT_EQ(r4[1].lines, (L{"pushl sr0[c] ", "pushlit 1", "ne accept"}));
    // a or b or c: every ttst reaches the verdict directly.
    EXPECT_EQ(r4[3].lines,
              (L{"pushl sr0[c] ", "pushlit 1", "eq", "ttst accept", "pushl sr0[10] ", "pushlit 2",
                 "eq", "or", "ttst accept", "pushl sr0[4] ", "pushlit 3", "eq", "or accept"}));
    // A rule that is only a literal becomes empty.
    EXPECT_EQ(r0[5].lines, (L{"pushlit 1"}));
    EXPECT_EQ(r2[5].lines, (L{"pushlit 1"}));
    EXPECT_TRUE(r4[5].lines.empty());
    // if: the statement's value and its pop are unused at the end, and the
    // negated test becomes the opposite comparison that jumps to the end.
    EXPECT_EQ(r4[6].lines, (L{"pushl sr0[c] ", "pushlit 1", "ne 4", "pushl sr0[10] ", "pushlit 2",
                              "eq"}));
}

TEST_F(OptimizeCompTest, LiteralTests)
{
    // Literal tests come from constant operands of logic: a literal that
    // makes its test jump turns the test into a branch (`do` with a
    // verdict); one that does not makes the test vanish.
    struct {
        const char *script;
        std::vector<std::string> want;
    } cases[] = {
        {"accept 1 or [12] = 1;\n",
         {"pushlit 1", "do accept", "pushl sr0[c] ", "pushlit 1", "eq", "or accept"}},
        {"accept 0 and [12] = 1;\n",
         {"pushlit 0", "branch 5", "pushl sr0[c] ", "pushlit 1", "eq", "and accept"}},
        {"accept 1 and [12] = 1;\n", {"pushlit 1", "pushl sr0[c] ", "pushlit 1", "eq", "and accept"}},
        {"accept 0 or [12] = 1;\n", {"pushlit 0", "pushl sr0[c] ", "pushlit 1", "eq", "or accept"}},
        // The tnot that landed on the tst goes to the end of the rule
        // instead, so the test joins the `and`.
        {"accept [12] = 1 and 1;\n",
         {"pushl sr0[c] ", "pushlit 1", "eq", "tnot 3", "pushlit 1", "and accept"}},
    };
    for (auto &c : cases) {
        std::vector<Rule> r = rules(c.script, "-O4");
        ASSERT_EQ(r.size(), 1u) << c.script;
        std::string got;
        for (auto &l : r[0].lines)
            got += l + "\n";
        std::string want;
        for (auto &l : c.want)
            want += l + "\n";
        EXPECT_EQ(got, want) << c.script;
    }
}

TEST_F(OptimizeCompTest, DebugReports)
{
    // Level 1: rewrites with the rule number, removed code, back patching,
    // value flow; level 3 adds the pass names and block lengths.
    const std::string script = "accept [12] = 1;\naccept [12] = 1 or [16] = 2 or [4] = 3;\n"
                               "accept not ([12] = 1);\n";
    compile(script, {"-d1"});
    std::string d1 = err;
    for (const char *text :
         {"debug level set to 1\n", "logic/comp/list-0 + tst at 3 in rule1\n",
          "unused code at end of rule1\n", "value flow ff2 at 8\n", "value flow ff2 at 3\n",
          "logic/comp/list-0 + tst at 13 in rule2\n", "comp + not at 3 in rule3\n"})
        EXPECT_NE(d1.find(text), std::string::npos) << text << "\n" << d1;
    EXPECT_EQ(d1.find("Value Flow Analysis"), std::string::npos);
    compile(script, {"-d3"});
    std::string d3 = err;
    for (const char *text : {"Value Flow Analysis\n", "Transformation Analysis\n",
                             "block len before: 5\n", "block len after: 3\n",
                             "logic/comp/list-0 + tst at 3 in rule1\n"})
        EXPECT_NE(d3.find(text), std::string::npos) << text << "\n" << d3;
    // Nothing is reported below level 2 of the optimizer.
    compile(script, {"-d1", "-O1"});
    EXPECT_EQ(err.find(" in rule"), std::string::npos) << err;
    EXPECT_EQ(err.find("value flow"), std::string::npos) << err;
}

TEST_F(OptimizeCompTest, RefusalsAndBackPatchingReported)
{
    // The tnot lands on the tst, and the walk from there goes on past the
    // statement's literal into the rest of the rule: it stops with the
    // stack changed, so the tnot keeps its target and `and` + `tst accept`
    // stay.
    compile("(accept [12] = 1 and 1) and [16] = 2;\n", {"-d1"});
    EXPECT_NE(err.find("not safe at 6: 3 + 3\n"), std::string::npos) << err;
    // The `not` removed lies between the tnot at 8 and its target; the
    // tnot goes to the end of the rule.
    compile("accept ([12] = 1 or [16] = 2) and not ([4] = 3);\n", {"-d1"});
    for (const char *text : {"value flow 6 at 3\n", "value flow 8 at 8\n",
                             "comp + not at 12 in rule1\n", "back patching 8 by 1\n"})
        EXPECT_NE(err.find(text), std::string::npos) << text << "\n" << err;
}

// A walk that ends at the end of the rule re-targets its jump there,
// whatever the stack holds (nothing reads it), so `accept a and b` ends in
// `and accept`.
TEST_F(OptimizeCompTest, ValueFlowToTheEndOfTheRule)
{
    using L = std::vector<std::string>;
    const char *script = "accept [12] = 1 and [16] = 2;\n";
    std::vector<Rule> r2 = rules(script, "-O2"), r4 = rules(script, "-O4");
    ASSERT_EQ(r2.size(), 1u);
    ASSERT_EQ(r4.size(), 1u);
    EXPECT_EQ(r2[0].lines, (L{"pushl sr0[c] ", "pushlit 1", "eq", "tnot 7", "pushl sr0[10] ",
                              "pushlit 2", "eq", "and", "tst accept", "pushlit 1"}));
    EXPECT_EQ(r4[0].lines, (L{"pushl sr0[c] ", "pushlit 1", "eq", "tnot 5", "pushl sr0[10] ",
                              "pushlit 2", "eq", "and accept"}));
}

// ---- generated rules decide alike at -O0 and -O4 ---------------------------------

struct ScriptGen {
    std::mt19937 rng{777};
    int pick(int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); }

    std::string test()
    {
        static const char *const loads[] = {"[0]", "[4]", "[8]", "[1:1]", "[6:2]", "[3:1]"};
        static const char *const cmps[] = {"=", "!=", "<", ">", "<=", ">="};
        std::string v = loads[pick(6)];
        if (pick(4) == 0)
            v = "(" + v + " & " + std::to_string(pick(4)) + ")";
        return v + " " + cmps[pick(6)] + " " + std::to_string(pick(3));
    }
    std::string expr(int depth)
    {
        if (depth == 0 || pick(4) == 0) {
            int k = pick(10);
            return k == 0 ? "1" : k == 1 ? "0" : test();
        }
        static const char *const verdicts[] = {"accept", "reject", "drop", "vanish"};
        switch (pick(9)) {
        case 0:
        case 1:
            return "(" + expr(depth - 1) + " and " + expr(depth - 1) + ")";
        case 2:
        case 3:
            return "(" + expr(depth - 1) + " or " + expr(depth - 1) + ")";
        case 4:
            return "not (" + expr(depth - 1) + ")";
        case 5:
            return "(" + expr(depth - 1) + ", " + expr(depth - 1) + ")";
        case 6:
            return std::string("(") + verdicts[pick(4)] + " " + expr(depth - 1) + ")";
        case 7:
            return "if " + expr(depth - 1) + " { " + expr(depth - 1) + " }";
        default:
            return "do { " + expr(depth - 1) + " }";
        }
    }
};

// The checks of one optimized rule against its plain code: never longer,
// every jump inside the rule, the same verdict on every packet.
void CheckRule(size_t k, const Rule &plain, const Rule &opt,
               const std::vector<std::vector<uint8_t>> &packets)
{
    const W &a = plain.words, &b = opt.words;
    ASSERT_LE(b.size(), a.size()) << "rule " << k;
    for (size_t p = 0; p < b.size(); p++)
        if (is_jump(b[p])) {
            ASSERT_LE(p + disp_of(b[p]), b.size()) << "rule " << k << " word " << p;
        }
    for (auto &pkt : packets) {
        fcinterp::Input in;
        in.packet = &pkt;
        unsigned before = 0, after = 0;
        try {
            before = fcinterp::Run(a, in);
            after = fcinterp::Run(b, in);
        } catch (const std::exception &e) {
            FAIL() << "rule " << k << ": " << e.what();
        }
        if (before != after) {
            std::string text;
            for (auto &l : plain.lines)
                text += "  " + l + "\n";
            text += " optimized:\n";
            for (auto &l : opt.lines)
                text += "  " + l + "\n";
            FAIL() << "rule " << k << " decides " << before << " then " << after << "\n" << text;
        }
    }
}

TEST_F(OptimizeCompTest, GeneratedRulesDecideAlike)
{
    ScriptGen gen;
    std::string script;
    const int n = 400;
    for (int k = 0; k < n; k++)
        script += (gen.pick(2) ? "accept " : "") + gen.expr(4) + ";\n";
    std::vector<std::vector<uint8_t>> packets;
    for (int k = 0; k < 64; k++) {
        std::vector<uint8_t> p(12);
        for (auto &b : p)
            b = static_cast<uint8_t>(gen.pick(3));
        packets.push_back(p);
    }
    std::vector<Rule> r0 = rules(script, "-O0");
    ASSERT_EQ(r0.size(), static_cast<size_t>(n));
    for (const char *level : {"-O2", "-O3", "-O4"}) {
        SCOPED_TRACE(level);
        std::vector<Rule> r = rules(script, level);
        ASSERT_EQ(r.size(), r0.size());
        size_t words0 = 0, words = 0;
        for (size_t k = 0; k < r0.size(); k++) {
            words0 += r0[k].words.size();
            words += r[k].words.size();
            CheckRule(k, r0[k], r[k], packets);
            if (HasFatalFailure())
                return;
            if (std::string(level) == "-O2") {
                // Only jump targets move.
                ASSERT_EQ(r[k].words.size(), r0[k].words.size()) << "rule " << k;
                for (size_t p = 0; p < r0[k].words.size(); p++)
                    ASSERT_EQ(r[k].words[p] & ~0xfffu, r0[k].words[p] & ~0xfffu) << "rule " << k;
            }
        }
        // The optimizer does work on these rules.
        if (std::string(level) == "-O4") {
            EXPECT_LT(words, words0 * 9 / 10);
        }
    }
}

} // namespace
