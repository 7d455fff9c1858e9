/*
 * Tests the text reader and writer for fwset trees. Trees are written with sio_swritex, sio_dump
 * and sio_strdump, and read back from C strings (sio_sread, sio_sreadx) and stdio streams
 * (sio_readx). The cases cover layout, quoting, references to an optional namespace, the grammar,
 * error codes and positioned messages, length and nesting limits, NUL bytes, the unresolved-name
 * handler, the capped error list, output buffer bounds and random round trips. The module keeps
 * global state between calls: a file name, a noscope flag, an error list and an error code. The
 * fixture resets the first two around every test, and each assertion reads the last two right
 * after the call it checks.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "fwset/fwset.h"
#include "fwset/fwsetio.h"

namespace {

// Owns a set returned by a reader.
struct Held {
    fwset *s;
    // The constructor takes a hold and the destructor releases it, so a set from new or from a
    // reader is freed when the Held leaves scope; copying is deleted so the hold is released
    // exactly once.
    explicit Held(fwset *set) : s(set) { fwset_save(s); }
    ~Held() { fwset_destroy(s); }
    Held(const Held &) = delete;
    Held &operator=(const Held &) = delete;
    fwset *operator->() const { return s; }
    explicit operator bool() const { return s != nullptr; }
};

std::string errors_text()
{
    std::string all;
    // A null array means no messages and gives the empty string; each message already ends in its
    // own newline, so they are joined without separators.
    if (char **e = sio_errors())
        for (; *e; ++e)
            all += *e;
    return all;
}

// Reads text through a stdio stream (so NUL bytes are ordinary input).
fwset *read_stream(const std::string &text, fwset *ns = nullptr)
{
    std::string copy = text;
    // An empty std::string still has a terminating NUL, so a one-byte buffer is valid; reading
    // that byte at once leaves the stream at end of input, as an empty file would.
    FILE *fp = fmemopen(copy.data(), copy.size() ? copy.size() : 1, "r");
    if (text.empty())
        fgetc(fp);   // an empty memory stream: start at its end
    fwset *s = sio_readx(fp, ns);
    fclose(fp);
    return s;
}

std::string write_text(fwset *set, fwset *ns = nullptr)
{
    // A null buffer with size 0 makes the writer use its own growing buffer; the text is copied
    // out at once, and a failure gives a marker string so comparisons show it.
    char *p = sio_swritex(nullptr, 0, set, ns);
    return p ? std::string(p) : std::string("<write failed>");
}

std::string write_stream(fwset *set, fwset *ns = nullptr)
{
    // The stream writer goes through a temporary file that is read back byte by byte, so its
    // output can be compared with the string writer's.
    FILE *fp = tmpfile();
    EXPECT_EQ(sio_dump(fp, set, ns), 0);
    std::string out;
    rewind(fp);
    int c;
    while ((c = fgetc(fp)) != EOF)
        out += static_cast<char>(c);
    fclose(fp);
    return out;
}

// A set with a name and no attributes, written as (name).
fwset *leaf(const char *n) { return new fwset(FwAtom(n)); }

// The object database used as namespace:
// ( :netobj ( : (gw :type (gateway)) : (mail) ) :services ( : (smtp) ) )
fwset *make_objects()
{
    auto *db = new fwset();
    auto *netobj = new fwset();
    auto *gw = leaf("gw");
    // gw gets an attribute so it is written across lines, unlike the plain leaves mail and smtp.
    gw->append("type", leaf("gateway"));
    netobj->append("", gw);
    netobj->append("", leaf("mail"));
    auto *services = new fwset();
    services->append("", leaf("smtp"));
    db->append("netobj", netobj);
    db->append("services", services);
    return db;
}

class SioTest : public ::testing::Test {
protected:
    // The noscope flag and the file name are module-wide and some tests change them; resetting
    // both before and after keeps the tests independent of order.
    void SetUp() override
    {
        sio_noscope_set(0);
        sio_setfile(nullptr);
    }
    void TearDown() override
    {
        sio_noscope_set(0);
        sio_setfile(nullptr);
    }
};

} // namespace

TEST_F(SioTest, WriterLayoutAndQuoting)
{
    Held db(new fwset());
    auto *netobj = new fwset();
    auto *gw = leaf("gw");
    gw->append("type", leaf("gateway"));
    gw->append("ipaddr", leaf("10.1.1.1"));
    // Attribute names starting with an underscore are internal and are left out of the output, as
    // the expected text shows.
    gw->append("_marked", leaf("yes"));
    netobj->append("", gw);
    db->append("netobj", netobj);
    // One tab per nesting level. A set with attributes puts its name on the opening line and its
    // closing parenthesis on a line of its own; a set without attributes closes on the same line.
    const char *expect = "(\n"
                         "\t:netobj (\n"
                         "\t\t: (gw\n"
                         "\t\t\t:type (gateway)\n"
                         "\t\t\t:ipaddr (10.1.1.1)\n"
                         "\t\t)\n"
                         "\t)\n"
                         ")\n";
    EXPECT_EQ(write_text(db.s), expect);
    EXPECT_EQ(write_stream(db.s), expect);

    // Quoting: a blank, a '#' or '(' or a non-ASCII byte makes the name quoted, a double quote
    // inside a name is written as a single quote, characters such as ._-@! stay bare, and an empty
    // name gives "()" or ": ".
    Held q(new fwset(FwAtom("a b")));
    q->append("x\"y", leaf("caf\xc3\xa9"));
    q->append("ok._-@!9Z", leaf("#("));
    q->append("", leaf(""));
    EXPECT_EQ(write_text(q.s), "(\"a b\"\n"
                               "\t:\"x'y\" (\"caf\xc3\xa9\")\n"
                               "\t:ok._-@!9Z (\"#(\")\n"
                               "\t: ()\n"
                               ")\n");

    // A set whose attributes are all internal is written on one line.
    Held only(leaf("only"));
    only->append("_a", leaf("x"));
    EXPECT_EQ(write_text(only.s), "(only)\n");

    // A null set can be dumped and reports success.
    EXPECT_EQ(sio_dump(stdout, nullptr, nullptr), 0);
}

TEST_F(SioTest, WriterReferences)
{
    Held objects(make_objects());
    Held rule(new fwset());
    fwset *gw = objects->get("netobj")->get(0);
    // gw belongs to the namespace passed to the writer, so it is written as the bare name gw.
    rule->append("src", gw);
    auto *shared = leaf("accept");
    rule->append("action", shared);
    // The same leaf under two attributes of one set: written in full the first time and by bare
    // name the second.
    rule->append("again", shared);
    auto *o1 = leaf("o1"), *o2 = leaf("o2");
    // t is shared by two sibling sets, but o1 is closed before o2 opens, so a bare name in o2
    // could not be resolved; it is written in full twice.
    auto *t = leaf("gateway2");
    o1->append("type", t);
    o2->append("type", t);
    rule->append("", o1);
    rule->append("", o2);
    // Namespace members are written as bare names; a leaf repeated within
    // one set is written once; one seen only inside a closed sibling is
    // written again.
    std::string text = write_text(rule.s, objects.s);
    EXPECT_EQ(text, "(\n"
                    "\t:src gw\n"
                    "\t:action (accept)\n"
                    "\t:again accept\n"
                    "\t: (o1\n"
                    "\t\t:type (gateway2)\n"
                    "\t)\n"
                    "\t: (o2\n"
                    "\t\t:type (gateway2)\n"
                    "\t)\n"
                    ")\n");
    // Reading with the namespace turns the bare gw back into the very same set pointer.
    Held back(sio_sreadx(text.c_str(), objects.s));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->get("src"), gw);
    EXPECT_EQ(back->get("action"), back->get("again"));
    // The two written copies of t come back as separate sets, yet fwset_equal still finds the
    // trees equal.
    EXPECT_NE(back->get(3)->get("type"), back->get(4)->get("type"));
    EXPECT_TRUE(fwset_equal(back.s, rule.s));
    // Without the namespace gw is written in full.
    EXPECT_NE(write_text(rule.s).find(":src (gw\n"), std::string::npos);
}

TEST_F(SioTest, ReaderAcceptsTheGrammar)
{
    struct Case {
        const char *text;
        // What write_text gives for the parsed result, which shows how the text was understood.
        const char *written;   // canonical form of the result
    };
    // A '#' starts a comment only where a name could begin; inside a bare name it is kept, as in
    // a#b:c"d. A CR before LF stays in the name, a byte 255 before the set is skipped, and reading
    // stops after the first complete set.
    const Case cases[] = {
        {"(a)", "(a)\n"},
        {"()", "()\n"},
        {"(\n\n)", "()\n"},
        {"# head\n(a # comment ( :x\n:b (c) # more\n)\n", "(a\n\t:b (c)\n)\n"},
        {"(x : (y)\n:\t(z))", "(x\n\t: (y)\n\t: (z)\n)\n"},
        {"(x :\n(y))", "(x\n\t: (y)\n)\n"},
        {"(\"a b(#\n)\" :\"k ey\" (\"\"))", "(\"a b(#\n)\"\n\t:\"k ey\" ()\n)\n"},
        {"(a#b:c\"d)", "(\"a#b:c'd\")\n"},
        {"(x\r\n)", "(\"x\r\")\n"},
        {"(x :\r(y))", "(x\n\t: (y)\n)\n"},
        {"(x :a (l) :b l :c (m :d l))", "(x\n\t:a (l)\n\t:b l\n\t:c (m\n\t\t:d l\n\t)\n)\n"},
        {"  (a) trailing text is not read", "(a)\n"},
        {"(\xff\xfe)", "(\"\xff\xfe\")\n"},
        {"\xff(a)", "(a)\n"},   // byte 255 is skipped like a blank
    };
    // Each case goes through both the string reader and the stream reader, which must build equal
    // trees.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        Held s(sio_sread(c.text));
        ASSERT_TRUE(s) << errors_text();
        EXPECT_EQ(sio_errno(), 0);
        EXPECT_EQ(write_text(s.s), c.written);
        Held f(read_stream(c.text));
        ASSERT_TRUE(f);
        EXPECT_TRUE(fwset_equal(s.s, f.s));
    }
    // Empty input and input of blanks and comments: nothing, no error.
    for (const char *t : {"", "   \t\n", "# only a comment", "# c\n  # d\n"}) {
        // Input with no set at all yields null without setting the error code or filling the list.
        EXPECT_EQ(sio_sread(t), nullptr);
        EXPECT_EQ(read_stream(t), nullptr);
        EXPECT_EQ(sio_errno(), 0);
        EXPECT_EQ(sio_errors(), nullptr);
    }
    // An attribute with the empty name, and a shared reference.
    Held s(sio_sread("(x :a (l) :b l : (m))"));
    EXPECT_EQ(s->get("a"), s->get("b"));
    EXPECT_EQ(s->get("a")->references(), 2);
    EXPECT_EQ(s->getattrname(2), FwAtom::Empty());
}

TEST_F(SioTest, MalformedInputsGiveMessagesWithFileAndLine)
{
    struct Case {
        std::string text;
        int code;
        std::string msg;
    };
    const std::string f = "\"rules.W\", line ";
    std::vector<Case> cases = {
        {"( a)", 2, f + "1: ERROR: Bad format at name <a>: Syntax Error\n"},
        {"(x\n\n  (y))", 2, f + "3: ERROR: Bad format at name <y>: Syntax Error\n"},
        {"(\n:x gw\n)", 4, f + "2: ERROR: Cannot use <::gw>: Not in Scope\n"},
        {"(\n: (o1 :t (gw))\n: (o2\n:t gw))", 4, f + "4: ERROR: Cannot use <o2::gw>: Not in Scope\n"},
        {"(x :a(b) )", 4, f + "1: ERROR: Cannot use <x::>: Not in Scope\n"},
        {"(x :\n(y)\n:z q)", 4, f + "2: ERROR: Cannot use <x::q>: Not in Scope\n"},
        {"(x\r\n:a (b)\r\n)", 2, f + "2: ERROR: Bad format at name <\r>: Syntax Error\n"},
        {"(a\n:b (c)\n", 1, f + "3: ERROR: Cannot get attribute name: Unexpected EOF\n"},
        {"(a\n:b (c) # no newline", 1, f + "3: ERROR: Cannot get attribute name: Unexpected EOF\n"},
        {"(a :b", 1, f + "1: ERROR: Cannot get name: Unexpected EOF\n"},
        {"(a :", 1, f + "1: ERROR: Cannot get name: Unexpected EOF\n"},
        {"(a\n:b \"open\nquote", 1, f + "2: ERROR: Cannot get name: Unexpected EOF\n"},
        {"(", 1, f + "1: ERROR: Cannot get attribute name: Unexpected EOF\n"},
        {"unknown", 4, f + "1: ERROR: Cannot use <::unknown>: Not in Scope\n"},
        {"(" + std::string(8192, 'n') + ")", 6, f + "1: ERROR: Cannot get name: Name Too Long\n"},
        {"(a :b \"" + std::string(9000, 'q') + "\")", 6, f + "1: ERROR: Cannot get name: Name Too Long\n"},
    };
    // Seventy nested sets, none of them closed; the read fails when it reaches n63, the 64th open
    // parenthesis, before it would hit end of input.
    std::string deep;
    for (int i = 0; i < 70; ++i)
        deep += "(n" + std::to_string(i) + " :in ";
    cases.push_back({deep, 2, f + "1: ERROR: Nesting too deep at <n63>: Syntax Error\n"});
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text.substr(0, 60));
        // The file name is set before each of the two reads so both messages carry the same
        // prefix.
        sio_setfile("rules.W");
        EXPECT_EQ(sio_sread(c.text.c_str()), nullptr);
        EXPECT_EQ(sio_errno(), c.code);
        EXPECT_EQ(errors_text(), c.msg);
        sio_setfile("rules.W");
        EXPECT_EQ(read_stream(c.text), nullptr);
        EXPECT_EQ(sio_errno(), c.code);
        EXPECT_EQ(errors_text(), c.msg);
    }
    // Without a file name there is no position.
    sio_setfile(nullptr);
    EXPECT_EQ(sio_sread("( a)"), nullptr);
    EXPECT_EQ(errors_text(), "ERROR: Bad format at name <a>: Syntax Error\n");
    // The next read clears the list.
    Held ok(sio_sread("(a)"));
    EXPECT_EQ(sio_errors(), nullptr);
    EXPECT_EQ(sio_errno(), 0);
}

TEST_F(SioTest, NamesUpToTheLimitAndNulBytes)
{
    // 8191 bytes is accepted, bare or quoted, while 8192 bytes fails above with code 6.
    std::string name(8191, 'n');
    Held s(sio_sread(("(" + name + ")").c_str()));
    ASSERT_TRUE(s);
    EXPECT_EQ(s->getname().length(), 8191u);
    Held q(read_stream("(x :a (\"" + std::string(8191, 'q') + "\"))"));
    ASSERT_TRUE(q);
    EXPECT_EQ(q->get("a")->getname().length(), 8191u);

    // A long name in a message is cut, the reason stays.
    sio_setfile("f");
    EXPECT_EQ(sio_sread(("(x :a " + name + ")").c_str()), nullptr);
    std::string m = errors_text();
    EXPECT_LT(m.size(), 2048u);
    EXPECT_EQ(m.substr(m.size() - 15), ": Not in Scope\n");

    // A NUL ends a string; in a stream it is a byte that ends names.
    EXPECT_EQ(sio_sread("(a :b (c)\0)"), nullptr);
    EXPECT_EQ(sio_errno(), 1);
    // In a stream the NUL is a byte that ends the name a; it cannot start anything, so the read
    // fails as a syntax error (code 2).
    Held n(read_stream(std::string("(a\0)", 4)));
    EXPECT_EQ(n.s, nullptr);
    EXPECT_EQ(sio_errno(), 2);
    // Inside an unterminated quote the NUL still ends the name, and the read gives a set named a.
    Held quoted(read_stream(std::string("(\"a\0)", 5)));
    ASSERT_TRUE(quoted);
    EXPECT_EQ(quoted->getname(), FwAtom("a"));
}

TEST_F(SioTest, NamespaceReferences)
{
    Held objects(make_objects());
    // Bare names with no definition in the text are looked up in the namespace sets netobj and
    // services.
    Held s(sio_sreadx("(\n:rule (r :src gw :dst mail :svc smtp)\n)", objects.s));
    ASSERT_TRUE(s) << errors_text();
    fwset *r = s->get("rule");
    EXPECT_EQ(r->get("src"), objects->get("netobj")->get(0));
    EXPECT_EQ(r->get("svc"), objects->get("services")->get(0));
    // The namespace objects got one more holder each, and lose it again.
    EXPECT_EQ(r->get("src")->references(), 2);
    // A definition inside the read hides the namespace member.
    Held h(sio_sreadx("(x :a (gw) :b gw)", objects.s));
    EXPECT_NE(h->get("b"), objects->get("netobj")->get(0));
    EXPECT_EQ(h->get("b"), h->get("a"));

    // Scope helpers.
    void *sc = cs_namesp(nullptr, objects.s);
    EXPECT_TRUE(cs_inscope(sc, "smtp"));
    EXPECT_FALSE(cs_inscope(sc, "nosuch"));
    fwset tmp;
    EXPECT_EQ(cs_pushscope(sc, &tmp), 1);
    EXPECT_EQ(cs_topscope(sc), &tmp);
    EXPECT_EQ(cs_popscope(sc), 0);
    cs_stack_destroy(sc);
}

TEST_F(SioTest, UnresolvedReferenceHandler)
{
    Held objects(make_objects());
    // With the flag set, an unresolved name is added to the list without position or label, the
    // attribute holding it is dropped, and the read succeeds with code 0; r1 keeps only dst, r2
    // has no attributes left.
    sio_noscope_set(1);
    sio_setfile("rules.W");   // listed names still carry no position
    Held s(sio_sreadx("(\n"
                      ":rule (r1 :src nosuch :dst gw :svc nosuch)\n"
                      ":rule (r2 :src \"other one\")\n"
                      ")",
                      objects.s));
    ASSERT_TRUE(s);
    EXPECT_EQ(sio_errno(), 0);
    EXPECT_EQ(errors_text(), "nosuch\nother one\n");
    fwset *r1 = s->get(0);
    ASSERT_EQ(r1->getnattr(), 1);
    EXPECT_EQ(r1->getattrname(0), FwAtom("dst"));
    EXPECT_EQ(s->get(1)->getnattr(), 0);
    // At top level the read yields nothing.
    EXPECT_EQ(sio_sread("bare"), nullptr);
    EXPECT_EQ(errors_text(), "bare\n");
    // Real errors are still errors.
    EXPECT_EQ(sio_sread("( a)"), nullptr);
    EXPECT_EQ(sio_errno(), 2);

    // With the flag cleared the same kind of name fails the read with code 4.
    sio_noscope_set(0);
    EXPECT_EQ(sio_sread("(x :a nosuch)"), nullptr);
    EXPECT_EQ(sio_errno(), 4);
}

TEST_F(SioTest, ErrorListIsCapped)
{
    std::string text = "(";
    // Forty unresolved names, more than the list can hold.
    for (int i = 0; i < 40; ++i)
        text += " :a" + std::to_string(i) + " missing" + std::to_string(i);
    text += ")";
    sio_noscope_set(1);
    Held s(sio_sread(text.c_str()));
    ASSERT_TRUE(s);
    char **e = sio_errors();
    ASSERT_NE(e, nullptr);
    int n = 0;
    while (e[n])
        ++n;
    // Entries 0 to 29 hold names and entry 30 holds the overflow notice; names after that are not
    // listed.
    EXPECT_EQ(n, SIO_MAXERRORS);
    EXPECT_STREQ(e[29], "missing29\n");
    EXPECT_STREQ(e[30], "Too many errors...\n");

    sio_noscope_set(0);
    sio_clearerrors();
    // sio_seterror appends the label for its code (none for 0, ": Unexpected EOF" for 1); the
    // stored code keeps following each call even after the list is full, ending at 34 % 7 = 6.
    for (int i = 0; i < 35; ++i)
        sio_seterror(0, i % 7, "message %d", i);
    e = sio_errors();
    n = 0;
    while (e[n])
        ++n;
    EXPECT_EQ(n, SIO_MAXERRORS);
    EXPECT_STREQ(e[0], "message 0\n");
    EXPECT_STREQ(e[1], "message 1: Unexpected EOF\n");
    EXPECT_STREQ(e[30], "Too many errors...\n");
    EXPECT_EQ(sio_errno(), 34 % 7);
}

TEST_F(SioTest, StringOutputBounds)
{
    Held s(sio_sread("(abc :d (e) :f (g))"));
    std::string full = write_text(s.s);
    ASSERT_EQ(full, "(abc\n\t:d (e)\n\t:f (g)\n)\n");
    // The buffer has room for the text, its terminator and two more bytes, so the write fits.
    std::vector<char> buf(full.size() + 3, 'X');
    EXPECT_EQ(sio_strdump(buf.data(), static_cast<int>(buf.size()), s.s, nullptr), 0);
    EXPECT_EQ(std::string(buf.data()), full);
    EXPECT_EQ(sio_swrite(buf.data(), static_cast<int>(buf.size()), s.s), buf.data());

    std::vector<char> small(10, 'X');
    // Ten bytes are too few: the writer returns -1 and sio_swrite null, but the partial text is
    // still terminated inside the buffer.
    EXPECT_EQ(sio_strdump(small.data(), 10, s.s, nullptr), -1);
    EXPECT_LT(std::strlen(small.data()), 10u);   // terminated where it stopped
    EXPECT_EQ(sio_swrite(small.data(), 10, s.s), nullptr);
    EXPECT_EQ(sio_strdump(small.data(), 0, s.s, nullptr), -1);   // unbounded caller buffer refused

    // The module's buffer grows past its first 1000 bytes.
    Held big(new fwset(FwAtom("big")));
    // Two hundred attributes push the text past 1000 bytes, so the module's own buffer must grow;
    // the result is parsed back to check it.
    for (int i = 0; i < 200; ++i)
        big->append("attr", leaf(("value" + std::to_string(i)).c_str()));
    char *p = sio_swrite(nullptr, 0, big.s);
    ASSERT_NE(p, nullptr);
    EXPECT_GT(std::strlen(p), 1000u);
    Held back(sio_sread(p));
    EXPECT_TRUE(fwset_equal(back.s, big.s));
}

TEST_F(SioTest, WriteFailures)
{
    // Nesting deeper than the scope can hold.
    auto nest = [](int depth) {
        // Builds a chain of depth sets, each the only attribute of the one above.
        auto *top = new fwset(FwAtom("l0"));
        fwset *cur = top;
        for (int i = 1; i < depth; ++i) {
            auto *n = new fwset(FwAtom(("l" + std::to_string(i)).c_str()));
            cur->append("in", n);
            cur = n;
        }
        return top;
    };
    // MAXLEVELS-1 levels is the deepest chain that can be written and read back.
    Held ok(nest(MAXLEVELS - 1));
    std::string text = write_text(ok.s);
    Held back(sio_sread(text.c_str()));
    ASSERT_TRUE(back) << errors_text();
    EXPECT_TRUE(fwset_equal(back.s, ok.s));
    // One level more is refused by both the string writer and the stream writer.
    Held deep(nest(MAXLEVELS));
    EXPECT_EQ(sio_swrite(nullptr, 0, deep.s), nullptr);
    FILE *tmp = tmpfile();
    EXPECT_EQ(sio_write(tmp, deep.s), -1);
    fclose(tmp);

    // Every write to /dev/full fails, so the dump must report -1; the check is skipped where that
    // device cannot be opened.
    FILE *full = fopen("/dev/full", "w");
    if (full) {
        EXPECT_EQ(sio_dump(full, ok.s, nullptr), -1);
        fclose(full);
    }
}

// Random trees with awkward names: written, read back and written again,
// the text must not change, and the tree read back must equal the
// original without its internal attributes.
TEST_F(SioTest, GeneratedTreesRoundTrip)
{
    // The empty name is listed twice so that it is picked more often.
    const std::vector<std::string> names = {
        "", "", "a", "gw", "10.0.0.1", "with blank", "tab\tin", "#hash", "(paren", "par)en", "co:lon",
        "caf\xc3\xa9", "\xff\x80", "new\nline", "cr\r", "x.y-z@w!", "_under",
    };
    const std::vector<std::string> attrs = {"", "", "type", "rule", "#c", "a b", "\xe9", "(", ":", "_mark", "_x"};
    Held objects(make_objects());
    fwset *ns_members[] = {objects->get("netobj")->get(0), objects->get("netobj")->get(1),
                           objects->get("services")->get(0)};
    for (unsigned seed = 1; seed <= 60; ++seed) {
        SCOPED_TRACE(seed);
        std::mt19937 rng(seed);
        auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
        // Sets are made bottom-up; each named set has a name of its own, so
        // a reference always means the same set. Names repeat only through
        // sharing.
        std::vector<fwset *> pool;
        std::vector<int> height;
        std::vector<fwset *> keep;
        int serial = 0;
        for (int i = 0; i < 30; ++i) {
            std::string base = names[pick(names.size())];
            // An empty base stays unnamed in half of the cases; any other pick gets a unique
            // serial, so "gw" with serial 3 becomes "gw#3".
            std::string nm = base.empty() && pick(2) ? "" : base + "#" + std::to_string(serial++);
            auto *s = new fwset(FwAtom(nm.c_str()));
            int h = 0;
            int nattr = static_cast<int>(pick(5));
            for (int k = 0; k < nattr; ++k) {
                fwset *v;
                size_t r = pick(10);
                // One pick in ten, and every pick while the pool is empty, uses a namespace
                // member, which must come out as a bare name.
                if (r == 0 || pool.empty())
                    v = ns_members[pick(3)];
                else
                    v = pool[pick(pool.size())];
                int vh = 0;
                // Namespace members are not in the pool and keep height 0.
                for (size_t j = 0; j < pool.size(); ++j)
                    if (pool[j] == v)
                        vh = height[j];
                // Values of height 6 or more are skipped, which keeps the nesting well below the
                // writer's depth limit.
                if (vh >= 6)
                    continue;
                s->append(FwAtom(attrs[pick(attrs.size())].c_str()), v);
                h = std::max(h, vh + 1);
            }
            // Each pool set holds itself until the root is built; releasing those holds afterwards
            // frees the sets the root never took.
            fwset_save(s);
            keep.push_back(s);
            pool.push_back(s);
            height.push_back(h);
        }
        auto *root = new fwset();
        for (int k = 0; k < 6; ++k)
            root->append(FwAtom(attrs[pick(attrs.size())].c_str()), pool[pick(pool.size())]);
        Held hold(root);
        for (fwset *s : keep)
            fwset_destroy(s);

        std::string t1 = write_text(root, objects.s);
        Held back(sio_sreadx(t1.c_str(), objects.s));
        ASSERT_TRUE(back) << errors_text() << t1;
        EXPECT_EQ(write_text(back.s, objects.s), t1);
        // The true argument makes the comparison ignore internal attributes, since the writer
        // drops them.
        EXPECT_TRUE(fwset_equal(back.s, root, true)) << t1;
        Held fromfile(read_stream(t1, objects.s));
        EXPECT_TRUE(fwset_equal(fromfile.s, back.s));
    }
}

// Names that the text form changes or that collide still give a stable
// text after one round.
TEST_F(SioTest, MessyTreesGiveStableText)
{
    const std::vector<std::string> names = {"", "a", "b", "q\"uote", "\"", "x y", "_i"};
    for (unsigned seed = 1; seed <= 40; ++seed) {
        SCOPED_TRACE(seed);
        std::mt19937 rng(seed);
        auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
        std::function<fwset *(int)> gen = [&](int depth) {
            auto *s = new fwset(FwAtom(names[pick(names.size())].c_str()));
            // Sets below depth 4 get no children, which bounds the recursion.
            int n = depth > 4 ? 0 : static_cast<int>(pick(4));
            for (int i = 0; i < n; ++i)
                s->append(FwAtom(names[pick(names.size())].c_str()), gen(depth + 1));
            return s;
        };
        Held root(gen(0));
        std::string t1 = write_text(root.s);
        Held back(sio_sread(t1.c_str()));
        ASSERT_TRUE(back) << errors_text() << t1;
        EXPECT_EQ(write_text(back.s), t1);
        // The text must never contain two double quotes in a row, as empty names are written
        // without quotes.
        EXPECT_EQ(t1.find('"' + std::string("\"")), std::string::npos);
    }
}
