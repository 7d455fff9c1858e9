/*
 * Tests the parser by installing a Recorder as the back-end hooks. Each hook call the parser makes
 * is turned into a string in events, in call order, and the echo of each rule is kept apart. Tests
 * parse strings with fwc_parse_string and compare these events with the fixture's err text and
 * fw_total_nerrs. Together they show how statements are grouped and printed, how an error abandons
 * only its own statement, how scopes wrap their rules, and that nothing lingers after a parse
 * ends.
 */
#include "fwc_fixture.h"

#include "tests/support/tmpdir.h"

#include <algorithm>

namespace {

// Records what the parser hands to the back end.
class Recorder : public FwcHooks {
public:
    // One string per hook call, in the order the parser made them.
    std::vector<std::string> events;
    std::string fail_rule;  // a rule whose printed tree is this raises an error
    void begin_program() override { events.push_back("begin"); }
    void end_program() override { events.push_back("end"); }
    // Records "rule@<line> <tree>" and keeps the echo text. If the printed tree equals fail_rule
    // it raises an error through userr, after the event is recorded.
    void rule(const PNode *r, const char *echo, int line) override
    {
        std::string t = pt_print(r);
        events.push_back("rule@" + std::to_string(line) + " " + t);
        echoes.push_back(echo);
        if (t == fail_rule)
            userr(1, 0, "ERROR: rule refused");
    }
    void definition(const PNode *d) override { events.push_back("def " + pt_print(d)); }
    void macro_begin(const char *name, const PNode *) override
    {
        events.push_back(std::string("macro ") + name);
    }
    void table_ref(const char *name) override { events.push_back(std::string("tabref ") + name); }
    // Records "push <direction>" followed by each entry as "{ ifaces @ hosts }".
    void scope_push(const FwcScope &s) override
    {
        std::string t = "push " + std::to_string(s.direction);
        for (const FwcScopeEnt &e : s.ents) {
            t += " {";
            for (const std::string &i : e.ifaces)
                t += " " + i;
            t += " @";
            for (const std::string &h : e.hosts)
                t += " " + h;
            t += " }";
        }
        events.push_back(t);
    }
    // Records the size of fwc_scopes() seen during the call, not the scope passed in.
    void scope_pop(const FwcScope &top) override
    {
        events.push_back("pop to " + std::to_string(fwc_scopes().size()));
    }
    void statement_abandoned() override { events.push_back("abandoned"); }
    std::vector<std::string> echoes;
};

class ParseTest : public FwcTest {
protected:
    Recorder rec;
    void SetUp() override
    {
        FwcTest::SetUp();
        // Installed after the base setup, so every parse in each test reports to rec.
        fwc_set_hooks(&rec);
    }
    // Returns the parser's status: 0 on success, and 1 for the unfinished input and stack-overflow
    // cases below.
    int parse(const std::string &text) { return fwc_parse_string(text.data(), text.size()); }
    // The tree of a one-rule script.
    std::string tree(const std::string &text)
    {
        rec.events.clear();
        EXPECT_EQ(parse(text), 0) << text;
        for (const std::string &e : rec.events)
            if (e.rfind("rule@", 0) == 0)
                return e.substr(e.find(' ') + 1);
        return "no rule; " + err;
    }
};

// Each case is one statement and its printed tree. In this grammar "and" groups looser than "or"
// and ",", as in (and a (or b c)). Some literals appear in their converted number form.
TEST_F(ParseTest, PrecedenceAndGrouping)
{
    const std::pair<const char *, const char *> cases[] = {
        {"a and b or c;", "(and a (or b c))"},
        {"a or b and c;", "(and (or a b) c)"},
        {"a, b or c xor d;", "(, a (xor (or b c) d))"},
        {"accept a, b;", "(accept (, a b))"},
        {"accept a and b or c;", "(accept (and a (or b c)))"},
        {"x and accept a, b;", "(and x (accept (, a b)))"},
        {"record <x> in t and y;", "(and (action (record (keys 1 [x] -) t) -) y)"},
        {"record <x> in t z or y;", "(or (action (record (keys 1 [x] -) t) z) y)"},
        {"log f or b;", "(or (action (log - f -) -) b)"},
        {"log <a> f packet <8> x = 1;", "(action (log a f 8) (= x 1))"},
        {"not a = b;", "(= (not a) b)"},
        {"x, a = b in c;", "(, x (= a (in b c)))"},
        {"1 = b not in c;", "(= 1 (not in b c))"},
        {"<a, b> in t;", "(in [a b] t)"},
        {"in t;", "(in - t)"},
        {"a > 1 + 2 * 3;", "(> a (+ 1 (* 2 3)))"},
        {"1 + 2 << 3 & 4 ^ 5 | 6;", "(| (^ (& (<< (+ 1 2) 3) 4) 5) 6)"},
        {"10 % 3 - - a;", "(- (% 10 3) (- a))"},
        {"a - b - c;", "(- (- a b) c)"},
        {"~ netof a;", "(~ (netof a))"},
        {"(a or b) and c;", "(and (or a b) c)"},
        {"[12:4, b] = 10.5;", "(= (pkt sr0 12 4 b) 167772165)"},
        {"sr3.[x] = sr3;", "(= (pkt sr3 x -) sr3)"},
        {"t[1, 2] > tod;", "(> (get t [1 2]) tod)"},
        {"m(1, a) or n();", "(or (macro m [1 a]) (macro n []))"},
        {"call 5 <1, 2> or call 6 <> or call 7 < >;",
         "(or (or (call 5 [1 2]) (call 6 [])) (call 7 []))"},
        {"set sr1 5, pop sr1, push sr2 <3>;", "(, (, (set sr1 5) (pop sr1 -)) (push sr2 3))"},
        {"do { a } and if b { c };", "(and (do a) (if b c))"},
        {"modify <k; v @ 30> in t expires 5;",
         "(action (modify (keys 1 [k v] 30) t [(expires 5)]) -)"},
        {"delete <a, b> from t, get a from t to sr3, get from t to sr1;",
         "(, (, (action (delete [a b] t) -) (action (getsr a t sr3) -)) (action (getsr - t sr1) -))"},
        {"from t = .dom;", "(= (from t) .dom)"},
        {"day = Mon;", "(= day 19996)"},
        {"drop;", "(drop -)"},
        {";", "-"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(tree(c.first), c.second) << c.first;
    // The loop reset nothing, so the whole table must have produced no message or error.
    EXPECT_EQ(err, "");
    EXPECT_EQ(fw_total_nerrs, 0);
}

TEST_F(ParseTest, Definitions)
{
    // Every definition kind is read in one script. Each gives one "def" event, and a define also
    // gives "macro <name>" before its def.
    ASSERT_EQ(parse("t = { 1, <2, 3> } f;\n"
                    "s = static { };\n"
                    "p = path f;\n"
                    "d = dynamic { 1 } expires 30 refresh limit 5 expcall 7 keep nexpires;\n"
                    "n = nets { 10.1 };\n"
                    "h = hosts { a, b };\n"
                    "o = domains { .a.com, .b };\n"
                    "i = interfaces { le0 };\n"
                    "f = format <act> { <src, ipaddr, [12]> };\n"
                    "g = format 3;\n"
                    "define m(a, b) { a > b; };\n"
                    "define k { accept };\n"),
              0);
    std::vector<std::string> want = {
        "begin",
        "def (static t [1 [2 3]] - fmt f)",
        "def (static s [] -)",
        "def (file p path - - fmt f)",
        "def (dynamic d [1] [(expires 30) (refresh) (limit 5) (expcall 0 7) (keep) (expires 1024)])",
        "def (nets n [167772161] -)",
        "def (hosts h [a b] -)",
        "def (domains o [.a.com .b] -)",
        "def (interfaces i [le0] -)",
        "def (format f act [(field src ipaddr (pkt sr0 12 -))] -)",
        "def (format g 3 - -)",
        "macro m",
        "def (define m [a b] (> a b))",
        "macro k",
        "def (define k - (accept -))",
        "end"};
    EXPECT_EQ(rec.events, want);
    EXPECT_EQ(err, "");
}

TEST_F(ParseTest, TableDefinitionWinsOverRule)
{
    parse("x = 1;\n1 = x;\n");
    EXPECT_EQ(err, ", line 1: ERROR: syntax error\n");
    EXPECT_EQ(fw_total_nerrs, 1);
    EXPECT_EQ(rec.events.at(2), "rule@2 (= 1 x)");
}

TEST_F(ParseTest, ErrorsAbandonTheirStatementOnly)
{
    rec.fail_rule = "(accept refused)";
    // The "# 1" line names the file and numbers the next line as 1. The messages below therefore
    // say "t.pf" and count from "accept a".
    EXPECT_EQ(parse("# 1 \"t.pf\"\n"
                    "accept a;\n"
                    "x = 1;\n"
                    "accept $ b;\n"
                    "reject c;\n"
                    "accept 192.1 or\n q;\n"
                    "drop d;\n"
                    "accept refused;\n"
                    "hold e;\n"
                    "accept (a;\n"
                    "vanish f;\n"
                    "p = format { <a, b, 9:99:00> };\n"
                    "accept g;\n"),
              0);
    EXPECT_EQ(err,
              "\"t.pf\", line 2: ERROR: syntax error\n"
              "\"t.pf\", line 3: ERROR: illegal token <$>\n"
              "\"t.pf\", line 5: ERROR: bad ip address <192.1>\n"
              "\"t.pf\", line 8: ERROR: rule refused\n"
              "\"t.pf\", line 10: ERROR: syntax error\n"
              "\"t.pf\", line 12: ERROR: bad time specification <9:99:00>\n");
    // One error per bad statement. Each is followed by the next statement being parsed, and the
    // refused rule still appears among the rules.
    EXPECT_EQ(fw_total_nerrs, 6);
    std::vector<std::string> rules;
    for (const std::string &e : rec.events)
        if (e.rfind("rule@", 0) == 0)
            rules.push_back(e);
    std::vector<std::string> want = {"rule@1 (accept a)", "rule@4 (reject c)", "rule@7 (drop d)",
                                     "rule@8 (accept refused)", "rule@9 (hold e)",
                                     "rule@11 (vanish f)", "rule@13 (accept g)"};
    EXPECT_EQ(rules, want);
}

// A lexical error in the first token of a statement (or of the input)
// abandons that statement only, like one further in.
TEST_F(ParseTest, LexicalErrorAtStatementStart)
{
    struct Case {
        const char *text;
        const char *err;
    } cases[] = {
        {"$ accept;\nreject c;\n", ", line 1: ERROR: illegal token <$>\n"},
        {"accept a;\n$\ndrop b;\nreject c;\n", ", line 2: ERROR: illegal token <$>\n"},
        {"accept a;\n192.1 and x;\nreject c;\n", ", line 2: ERROR: bad ip address <192.1>\n"},
        {"accept a;\n$ $ b;\nreject c;\n", ", line 2: ERROR: illegal token <$>\n"
                                              ", line 2: ERROR: illegal token <$>\n"},
        // Still recovering (fewer than three tokens shifted): no message.
        {"accept a;\n$ b;\n) c;\nreject c;\n", ", line 2: ERROR: illegal token <$>\n"},
    };
    // Each case clears events, err and the counters so that messages from earlier cases do not
    // carry over.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        rec.events.clear();
        err.clear();
        fwc_reset_counters();
        EXPECT_EQ(parse(c.text), 0);
        EXPECT_EQ(err, c.err);
        ASSERT_GE(rec.events.size(), 2u);
        // The last statement, on the last line, is still parsed.
        std::string last = std::to_string(std::count(c.text, c.text + strlen(c.text), '\n'));
        // end()[-2] is the event just before "end".
        EXPECT_EQ(rec.events.end()[-2], "rule@" + last + " (reject c)");
        EXPECT_EQ(rec.events.back(), "end");
    }
}

TEST_F(ParseTest, UnfinishedStatementAtEndOfInput)
{
    // A statement cut off by end of input gives status 1 and a syntax error on its line.
    EXPECT_EQ(parse("accept a;\naccept (b"), 1);
    EXPECT_EQ(err, ", line 2: ERROR: syntax error\n");
}

TEST_F(ParseTest, ScopesArePushedAroundTheirRules)
{
    // "=>", "<=" and "<>" show up as directions 1, 2 and 3. A braced block keeps its scope for
    // every rule inside it. A scope without braces covers just the statement after it, so its rule
    // is wrapped in its own push and pop.
    ASSERT_EQ(parse("=> le0 @ gw1, {le1, le2} @ {gw2, gw3} { accept a; <= x @ y drop; }\n"
                    "<> q @ r reject;\n"
                    "hold;\n"),
              0);
    std::vector<std::string> want = {
        "begin",
        "push 1 { le0 @ gw1 } { le1 le2 @ gw2 gw3 }",
        "rule@1 (accept a)",
        "push 2 { x @ y }",
        "rule@1 (drop -)",
        "pop to 2",
        "pop to 1",
        "push 3 { q @ r }",
        "rule@2 (reject -)",
        "pop to 1",
        "rule@3 (hold -)",
        "end"};
    EXPECT_EQ(rec.events, want);
}

TEST_F(ParseTest, ErrorInsideScopedBlockUndoesItsScopes)
{
    // The "$" makes the whole nested statement an error.
    parse("=> a @ b { => c @ d { accept $; } }\n;\nhold;\n");
    // The error statement pops the two scopes its statement pushed; the
    // stray braces that follow are an error of their own, up to the next ';'.
    EXPECT_EQ(fwc_scopes().size(), 0u);  // the parse is over
    // Only the pops and the rules are compared.
    std::vector<std::string> pops;
    for (const std::string &e : rec.events)
        if (e.rfind("pop", 0) == 0 || e.rfind("rule", 0) == 0)
            pops.push_back(e);
    std::vector<std::string> want = {"pop to 2", "pop to 1", "rule@3 (hold -)"};
    EXPECT_EQ(pops, want);
}

TEST_F(ParseTest, RuleEchoAndFirstLine)
{
    // Each rule's echo starts with "\n#" and puts "#" after every newline of the statement, from
    // the line the statement begins. Comment lines before it and definitions get no echo.
    parse("accept a;\n\n// comment\nreject\n  b;\nf = { 1 };\ndrop;\n");
    ASSERT_EQ(rec.echoes.size(), 3u);
    EXPECT_EQ(rec.echoes[0], "\n#accept a;\n#");
    EXPECT_EQ(rec.echoes[1], "\n#reject\n#  b;\n#");
    EXPECT_EQ(rec.echoes[2], "\n#drop;\n#");
    EXPECT_EQ(rec.events[2], "rule@4 (reject b)");
    EXPECT_EQ(rec.events[4], "rule@7 (drop -)");
}

TEST_F(ParseTest, PacketCountWarning)
{
    // A packet count over the limit is cut to 4095 with a warning, and the warning is not counted
    // as an error.
    EXPECT_EQ(tree("log f packet <5000>;"), "(action (log - f 4095) -)");
    EXPECT_EQ(err, ", line 1: WARNING: cannot log this much (5000)\n");
    EXPECT_EQ(fw_total_nerrs, 0);
}

TEST_F(ParseTest, ExportWritesSideFile)
{
    // An export writes its braced text, inner spaces kept, to <tmpdir>/<source>.<suffix>. ".ini"
    // and "txt" both give a single dot, and the suffix "../up" is refused.
    TmpDir dir;
    fwc_set_tmpdir(dir.path().c_str());
    fwc_set_source("pol");
    ASSERT_EQ(parse("export { a {b} } .ini;\nexport {x} txt;\nexport {y} \"../up\";\n"), 0);
    EXPECT_EQ(dir.read("pol.ini"), " a {b} ");
    EXPECT_EQ(dir.read("pol.txt"), "x");
    EXPECT_EQ(err, ", line 3: ERROR: bad export suffix <../up>\n");

    // When the directory cannot be opened there are two messages, both naming the full path.
    fwc_set_tmpdir((dir.path() + "/missing").c_str());
    err.clear();
    parse("export {x} z;\n");
    EXPECT_NE(err.find("Cannot open '" + dir.path() + "/missing/pol.z'"), std::string::npos) << err;
    EXPECT_NE(err.find("ERROR: cannot dump string to '" + dir.path() + "/missing/pol.z'"),
              std::string::npos);
}

TEST_F(ParseTest, TraceNamesStatesTokensAndRules)
{
    // yydebug makes the parser write state, token, reduce and recovery lines into out. "1 1;"
    // forces error recovery.
    yydebug = 1;
    parse("accept;\n1 1;\n");
    EXPECT_EQ(out.rfind("State 0, token -none-\n", 0), 0u) << out;
    for (const char *line :
         {"Reduce by (1) \"$@1 : /* empty */\"\n", "Received token _ACCEPT\n",
          "Reduce by (70) \"rule : expression\"\n", "Received token ';'\n",
          "Error recovery discards token NUMBER\n", "Received token end-of-file\n",
          "Reduce by (2) \"program : $@1 stats\"\n"})
        EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
    EXPECT_NE(out.find("Error recovery pops state "), std::string::npos);
    EXPECT_EQ(out.find("Reducing stack"), std::string::npos);
    // A token is received once, however often the parser looks at it.
    size_t first = out.find("Received token _ACCEPT\n");
    EXPECT_EQ(out.find("Received token _ACCEPT\n", first + 1), std::string::npos);
}

TEST_F(ParseTest, DeepNestingGrowsTheStacksUntilTheLimit)
{
    // 5000 nested parentheses parse without error. 200000 unclosed ones overflow the stacks and
    // give status 1.
    std::string deep = std::string(5000, '(') + "a" + std::string(5000, ')') + ";";
    EXPECT_EQ(parse(deep), 0);
    EXPECT_EQ(err, "");
    std::string too_deep = std::string(200000, '(');
    EXPECT_EQ(parse(too_deep), 1);
    EXPECT_EQ(err, ", line 1: ERROR: yacc stack overflow\n");
}

TEST_F(ParseTest, NothingCarriesOverAfterAnEndedParse)
{
    // An identifier longer than FWC_TOKEN_LIMIT, inside a scope and 3000 parentheses, ends the
    // parse with FwcExit. The next parse must then start with no scope, no stack and no events
    // left from it.
    std::string s = "=> a @ b { " + std::string(3000, '(') + std::string(FWC_TOKEN_LIMIT + 5, 'x');
    EXPECT_THROW(parse(s), FwcExit);
    rec.events.clear();
    err.clear();
    EXPECT_EQ(parse("accept a;"), 0);
    std::vector<std::string> want = {"begin", "rule@1 (accept a)", "end"};
    EXPECT_EQ(rec.events, want);
    EXPECT_EQ(err, "");
}

TEST_F(ParseTest, ArenaIsEmptiedBetweenStatements)
{
    // Keeps the largest pt_arena_bytes() seen at any rule hook.
    class Peak : public FwcHooks {
    public:
        size_t peak = 0;
        void rule(const PNode *, const char *, int) override
        {
            peak = std::max(peak, pt_arena_bytes());
        }
    } peak;
    fwc_set_hooks(&peak);
    std::string s;
    // 3000 statements, each building a tree with several nodes.
    for (int i = 0; i < 3000; i++)
        s += "accept a" + std::to_string(i) + " = 1 and b = [12:4] and c in t;\n";
    ASSERT_EQ(parse(s), 0);
    // All the trees together need far more than one chunk of the arena;
    // one statement at a time fits in it.
    EXPECT_EQ(peak.peak, 64u * 1024);
}

TEST_F(ParseTest, DefinitionErrorKeepsTheNextStatement)
{
    class Refuse : public Recorder {
    public:
        // Records the definition and then raises an error for it.
        void definition(const PNode *d) override
        {
            Recorder::definition(d);
            userr(1, 0, "ERROR: stab identifier <%s> renamed", d->str);
        }
    } refuse;
    fwc_set_hooks(&refuse);
    parse("t = { 1 };\naccept;\ndefine m { x };\ndrop;\n");
    EXPECT_EQ(err, ", line 1: ERROR: stab identifier <t> renamed\n"
                   ", line 3: ERROR: stab identifier <m> renamed\n");
    EXPECT_EQ(fw_total_nerrs, 2);
    // Each refused definition is followed by "abandoned", and the next statement is still parsed.
    std::vector<std::string> want = {"begin", "def (static t [1] -)", "abandoned", "rule@2 (accept -)",
                                     "macro m", "def (define m - x)", "abandoned", "rule@4 (drop -)",
                                     "end"};
    EXPECT_EQ(refuse.events, want);
    // A refused define leaves the parser outside a macro.
    EXPECT_FALSE(fwc_in_macro());
}

} // namespace
