/*
 * Drives the lexer over strings and streams and checks what it returns: token codes with their
 * yylval values, errors and notes in the captured error text, source positions set by line
 * markers, and the statement echo recorded between fw_stat_start and fw_stat_end. Each check sets
 * the input with fwc_lex_string or fwc_lex_file and then calls yylex until it returns 0 or the
 * token wanted.
 */
#include "fwc_fixture.h"

#include <cstdio>

namespace {

struct Tok {
    int code;
    std::string val;
    bool operator==(const Tok &o) const { return code == o.code && val == o.val; }
};

std::ostream &operator<<(std::ostream &os, const Tok &t)
{
    return os << "{" << t.code << ", \"" << t.val << "\"}";
}

// Tokens whose value is in yylval.num; has_string lists those whose value is in yylval.str, and
// any other token is compared by code alone.
bool has_number(int code)
{
    return code == NUMBER || code == SEGREG || code == SEGREGID || code == TIME_SPEC ||
           code == DAY_IN_MONTH || code == DAY_IN_WEEK;
}

bool has_string(int code)
{
    return code == IDENT || code == DOMAIN_NAME || code == DUMP || code == EXPIRES ||
           code == NEXPIRES || code == KEEP || code == REFRESH || code == LIMIT ||
           code == EXPCALL;
}

class LexTest : public FwcTest {
protected:
    std::vector<Tok> scan(const std::string &text)
    {
        fwc_lex_string(text.data(), text.size());
        std::vector<Tok> toks;
        for (int tok; (tok = yylex()) != 0;) {
            Tok t{tok, ""};
            // Printed as a 32-bit unsigned word, so 4294967295 compares as that text.
            if (has_number(tok))
                t.val = std::to_string(static_cast<uint32_t>(yylval.num));
            else if (has_string(tok))
                t.val = yylval.str;
            toks.push_back(t);
        }
        return toks;
    }
};

std::string n(uint32_t v) { return std::to_string(v); }

struct Case {
    const char *text;
    std::vector<Tok> toks;
    const char *msg;  // expected in the messages ("" for none)
};

TEST_F(LexTest, TokensOfTheRuleTable)
{
    // Day number the lexer gives "Jan 1"; "Mar 3" lies 62 days later, 31 and 29 days of the first
    // two months plus 2.
    const uint32_t day_2024_01_01 = 19723;
    // A leading 0 means octal, so "08" splits at 8; dotted numbers follow address classes: 10.5
    // puts 5 in the low 24 bits, 130.1.2 puts 2 in the low 16, 192.1.2 fills the top three bytes
    // and 192.1 is refused; a time needs three groups and hour 25 wraps to 3600; "is not" and "not
    // in" merge only when a character follows the second word; day names give days at or before
    // kNow's (Sun 19995, Fri 20000).
    const Case cases[] = {
        // numbers
        {"08", {{NUMBER, "0"}, {NUMBER, "8"}}, ""},
        {"0x", {{NUMBER, "0"}, {IDENT, "x"}}, ""},
        {"0x1F 0XfF", {{NUMBER, "31"}, {NUMBER, "255"}}, ""},
        {"017 0", {{NUMBER, "15"}, {NUMBER, "0"}}, ""},
        {"1e5", {{NUMBER, "1"}, {IDENT, "e5"}}, ""},
        {"4294967295", {{NUMBER, n(0xffffffff)}}, ""},
        // addresses
        {"1.2.3.4.5", {{NUMBER, n(0x01020304)}, {DOMAIN_NAME, ".5"}}, ""},
        {"10.5", {{NUMBER, n(0x0a000005)}}, ""},
        {"130.1.2", {{NUMBER, n(0x82010002)}}, ""},
        {"192.1.2", {{NUMBER, n(0xc0010200)}}, ""},
        {"192.1", {{NUMBER, "0"}}, "ERROR: bad ip address <192.1>"},
        {"1.", {{NUMBER, "1"}, {DOMAIN_NAME, "."}}, ""},
        // times
        {"12:34", {{NUMBER, "12"}, {':', ""}, {NUMBER, "34"}}, ""},
        {"8:30:05", {{TIME_SPEC, n(8 * 3600 + 30 * 60 + 5)}}, ""},
        {"25:00:00", {{TIME_SPEC, "3600"}}, ""},
        {"1:60:00", {{TIME_SPEC, "0"}}, "ERROR: bad time specification <1:60:00>"},
        // names
        {"a.b-c_d", {{IDENT, "a.b-c_d"}}, ""},
        {".x.y", {{DOMAIN_NAME, ".x.y"}}, ""},
        {"accept pass ACCEPT Accept", {{_ACCEPT, ""}, {_ACCEPT, ""}, {IDENT, "ACCEPT"}, {IDENT, "Accept"}}, ""},
        {"interface interfaces interfacex", {{INTERFACE, ""}, {INTERFACE, ""}, {IDENT, "interfacex"}}, ""},
        {"tod domains nets", {{TIME, ""}, {DOMAIN, ""}, {NET, ""}}, ""},
        {"nexpires expires keep", {{NEXPIRES, "expires"}, {EXPIRES, "expires"}, {KEEP, "keep"}}, ""},
        {"exports export", {{IDENT, "exports"}, {DUMP, ""}}, ""},
        // segment registers
        {"sr3.[", {{SEGREGID, "3"}, {'[', ""}}, ""},
        {"sr SR12 src sr3.x", {{SEGREG, "0"}, {SEGREG, "12"}, {IDENT, "src"}, {IDENT, "sr3.x"}}, ""},
        // operators
        {"<= >= != >> << <> >< => ! < > =",
         {{LSE, ""}, {GRE, ""}, {NEQ, ""}, {SHIFTR, ""}, {SHIFTL, ""}, {INOUT, ""}, {INOUT, ""},
          {IN_SYM, ""}, {NOT, ""}, {LSS, ""}, {GRT, ""}, {'=', ""}},
         ""},
        {"a/b//c\nd", {{IDENT, "a"}, {'/', ""}, {IDENT, "b"}, {IDENT, "d"}}, ""},
        // is, is not, not in
        {"is", {{'=', ""}}, ""},
        {"is not x", {{NEQ, ""}, {IDENT, "x"}}, ""},
        {"is \n\tnot\nx", {{NEQ, ""}, {IDENT, "x"}}, ""},
        {"is not", {{'=', ""}, {NOT, ""}}, ""},
        {"is notx", {{'=', ""}, {IDENT, "notx"}}, ""},
        {"notin", {{IDENT, "notin"}}, ""},
        {"not\tin x", {{NOTIN, ""}, {IDENT, "x"}}, ""},
        {"not\nin\n", {{NOTIN, ""}}, ""},
        {"not in", {{NOT, ""}, {IN, ""}}, ""},
        // days and dates
        {"Fri Mon sun Sunday", {{DAY_IN_WEEK, "20000"}, {DAY_IN_WEEK, "19996"}, {DAY_IN_WEEK, "19995"}, {DAY_IN_WEEK, "19995"}}, ""},
        {"SUN Sundays", {{IDENT, "SUN"}, {IDENT, "Sundays"}}, ""},
        {"Jan1", {{IDENT, "Jan1"}}, ""},
        {"Jan 1", {{DAY_IN_MONTH, n(day_2024_01_01)}}, ""},
        {"Mar 3 mar\n3", {{DAY_IN_MONTH, n(day_2024_01_01 + 62)}, {DAY_IN_MONTH, n(day_2024_01_01 + 62)}}, ""},
        {"Jan 32", {{DAY_IN_MONTH, "0"}}, "ERROR: bad date <Jan 32>"},
        // strings and exports
        {"\"a b\\\"c\"", {{IDENT, "a b\"c"}}, ""},
        {"\"two\nlines\" x", {{IDENT, "two\nlines"}, {IDENT, "x"}}, ""},
        {"\"open", {}, "ERROR: unterminated string"},
        {"export \n { a { b } \"}\" } .ini", {{DUMP, " a { b } \"}\" "}, {DOMAIN_NAME, ".ini"}}, ""},
        {"export x", {{DUMP, ""}, {IDENT, "x"}}, ""},
        {"export { a", {{DUMP, " a"}}, ""},
        // illegal characters
        {"a\rb", {{IDENT, "a"}, {IDENT, "b"}}, "ERROR: illegal token <\r>"},
        {"$", {}, "ERROR: illegal token <$>"},
        {"a # 3", {{IDENT, "a"}, {NUMBER, "3"}}, "ERROR: illegal token <#>"},
    };
    // Each case starts with empty err and ends with pt_reset, so a message from one input is not
    // counted for the next.
    for (const Case &c : cases) {
        err.clear();
        EXPECT_EQ(scan(c.text), c.toks) << "input: " << c.text;
        if (*c.msg)
            EXPECT_NE(err.find(c.msg), std::string::npos) << "input: " << c.text << "\n" << err;
        else
            EXPECT_EQ(err, "") << "input: " << c.text;
        pt_reset();
    }
}

TEST_F(LexTest, HourNoteOnlyInVerboseMode)
{
    scan("25:00:00");
    EXPECT_EQ(err, "");
    fw_verbose = 1;
    scan("25:00:00");
    EXPECT_EQ(err, ", line 1: NOTE: hour 25 taken as 1\n");
}

TEST_F(LexTest, PositionFromLineMarkersAndNewlines)
{
    std::string text = "a\n# 12 \"f.c\" 2\nb\n\nc\n#5\nd \"x\ny\" e\n";
    fwc_lex_string(text.data(), text.size());
    std::vector<std::pair<std::string, int>> seen;
    while (yylex() != 0)
        seen.emplace_back(fw_at_file(), fw_at_line());
    std::vector<std::pair<std::string, int>> want = {
        {"", 1}, {"\"f.c\"", 12}, {"\"f.c\"", 14}, {"\"f.c\"", 5}, {"\"f.c\"", 6}, {"\"f.c\"", 6}};
    EXPECT_EQ(seen, want);
    // yywrap moved the per-file line count into the total.
    EXPECT_EQ(fw_nlines, 0);
    // The total counts all 8 newlines read, not the marked line numbers.
    EXPECT_EQ(fw_total_nlines, 8);
}

TEST_F(LexTest, TokenLimitCountsTheCharacterReadPast)
{
    // One letter short of the limit still scans; a full FWC_TOKEN_LIMIT letters is refused, the
    // message going to out and the exit, thrown as FwcExit, carrying status 1.
    std::string ok(FWC_TOKEN_LIMIT - 1, 'a');
    EXPECT_EQ(scan(ok + " b").size(), 2u);
    EXPECT_EQ(out, "");
    std::string refused(FWC_TOKEN_LIMIT, 'a');
    try {
        scan(refused);
        ADD_FAILURE() << "no exit";
    } catch (const FwcExit &e) {
        EXPECT_EQ(e.status, 1);
    }
    EXPECT_EQ(out, "Input string too long, limit 1024\n");
}

TEST_F(LexTest, StatementEcho)
{
    // Blank lines are dropped from the echo, and each kept line begins with a newline and #.
    std::string text = "accept\n\n\n  x; // note\nreject;";
    fwc_lex_string(text.data(), text.size());
    fw_stat_start();
    while (yylex() != ';') {
    }
    EXPECT_STREQ(fw_stat_end(), "\n#accept\n#  x; ");
    fw_stat_start();
    while (yylex() != ';') {
    }
    // The comment's line is left out; characters read once are not
    // recorded again.
    EXPECT_STREQ(fw_stat_end(), "\n#reject;");
}

TEST_F(LexTest, EchoRewind)
{
    // Rewinding to the newline drops it together with cd, leaving only ab.
    fwc_lex_string("", 0);
    fw_stat_start();
    for (char c : std::string("ab\ncd"))
        fw_stat_rec(c);
    fw_stat_rewind('\n');
    EXPECT_STREQ(fw_stat_end(), "\n#ab");
}

TEST_F(LexTest, LiteralHelpers)
{
    EXPECT_EQ(otoi("0777"), 0777u);
    EXPECT_EQ(htoi("0xFFFFFFFF"), 0xffffffffu);
    EXPECT_EQ(htoi("0x100000000"), 0u);  // wraps like the 32-bit word it is
    EXPECT_EQ(ntoi("1.2.3.4"), 0x01020304u);
    EXPECT_EQ(ntoi("300.1"), 0u);        // 300 asks for three network groups
    EXPECT_EQ(ttoi("23:59:59"), 86399);
    // make_day counts weekdays from Sunday as 0, so 5 gives kNow's day, 20000.
    EXPECT_EQ(make_day(5), 20000);
    EXPECT_EQ(make_date(9, 4), 20000);
}

} // namespace

namespace {

TEST_F(LexTest, ReadsFromAStreamThroughMgetc)
{
    // The size leaves out the closing NUL; the first echo already ends with the new line begun
    // after a;, and the comment line appears in neither echo.
    char text[] = "a;\n// gone\nb;";
    FILE *fp = fmemopen(text, sizeof text - 1, "r");
    ASSERT_NE(fp, nullptr);
    fwc_lex_file(fp);
    fw_stat_start();
    EXPECT_EQ(yylex(), IDENT);
    EXPECT_EQ(yylex(), ';');
    EXPECT_STREQ(fw_stat_end(), "\n#a;\n#");
    fw_stat_start();
    EXPECT_EQ(yylex(), IDENT);
    EXPECT_STREQ(yylval.str, "b");
    EXPECT_EQ(yylex(), ';');
    EXPECT_EQ(yylex(), 0);
    EXPECT_STREQ(fw_stat_end(), "\n#b;");
    EXPECT_EQ(fw_at_line(), 3);
    fclose(fp);
}

} // namespace
