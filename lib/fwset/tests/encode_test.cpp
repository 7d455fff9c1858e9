// The encoded set format: round trips, the code tree, and refusal of
// damaged or hostile buffers.
#include "fwset/EncodeSet.h"
#include "fwset/HuffmanTree.h"
#include "fwu/error.h"

#include <gtest/gtest.h>

#if defined(__SANITIZE_ADDRESS__)
// Defined under GCC's AddressSanitizer, so that heap_in_use reads the sanitizer's allocation
// counter instead of mallinfo2.
#define FW_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
// Clang reports AddressSanitizer through __has_feature rather than __SANITIZE_ADDRESS__.
#define FW_TEST_ASAN 1
#endif
#endif
#ifdef FW_TEST_ASAN
#include <sanitizer/allocator_interface.h>
#else
#include <malloc.h>
#endif

#include <cstdlib>
#include <functional>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

// Collects the messages of the shared error reporter while alive.
struct Messages {
    std::string text;
    // The destructor installs null and does not restore an earlier reporter, so two Messages
    // objects must never be alive at once; each test scopes them so they do not overlap.
    Messages() { fw_seterrorfunc(collect, this); }
    ~Messages() { fw_seterrorfunc(nullptr, nullptr); }
    static void collect(const char *msg, void *arg) { static_cast<Messages *>(arg)->text += msg; }
};

// Lets unique_ptr release sets through fwset_destroy instead of delete.
struct SetDeleter {
    void operator()(fwset *s) const { fwset_destroy(s); }
};
using SetPtr = std::unique_ptr<fwset, SetDeleter>;

fwset *leaf(const char *name)
{
    return new fwset(FwAtom(name));
}

// (name :attr1 v1 :attr2 v2 ...)
fwset *node(const char *name, std::vector<std::pair<const char *, fwset *>> attrs)
{
    // A null name gives an unnamed, default-constructed set. Attributes are appended in the given
    // order, and repeated names become separate slots; the namespace groups rely on this, giving
    // every member the empty name.
    fwset *s = name ? new fwset(FwAtom(name)) : new fwset();
    for (auto &[a, v] : attrs)
        s->append(FwAtom(a), v);
    return s;
}

// Holds the malloc'd buffer returned by EncodeFwset. str copies exactly len bytes, so NULs inside
// the encoding survive the comparison.
struct Buffer {
    char *data = nullptr;
    int len = 0;
    ~Buffer() { free(data); }
    std::string str() const { return std::string(data, static_cast<size_t>(len)); }
};

// The namespace: groups of unnamed members, as in the object database.
SetPtr make_namespace()
{
    fwset *gw = node("gw", {{"type", leaf("gateway")}, {"ipaddr", leaf("10.1.1.1")}});
    fwset *h1 = node("host1", {{"type", leaf("host")}});
    fwset *telnet = node("telnet", {{"type", leaf("tcp")}, {"port", leaf("23")}});
    // Two groups: netobj holds gw and host1, servobj holds telnet. ns->get(0)->get(0) is therefore
    // gw, which later tests send as a namespace reference.
    fwset *ns = node(nullptr, {{"netobj", node(nullptr, {{"", gw}, {"", h1}})},
                               {"servobj", node(nullptr, {{"", telnet}})}});
    fwset_save(ns);
    return SetPtr(ns);
}

// ---- an independent reading of the format, bit by bit ----

struct PlainTree {
    // One node of the parsed code tree. Inner nodes keep both children as indexes into ents;
    // leaves have left == -1 and carry the token.
    struct Ent {
        int left = -1, right = -1;
        std::string token;
    };
    std::vector<Ent> ents;
    int root = -1;
    // Offset just past the tree string's final 0x01, where the 4-byte data length begins.
    size_t end = 0;   // tree string length
    int maxdepth = 0;

    // Recursive descent over the tree string. 0x02 opens an inner node, and its two subtrees are
    // separated by 0x01; any other byte starts a leaf that runs up to the next 0x01, which the
    // leaf leaves unread for its parent or the constructor. Children are appended before their
    // parent, so the returned index of the root is the last entry.
    int parse(const std::string &b, size_t &i, int depth)
    {
        maxdepth = std::max(maxdepth, depth);
        if (b.at(i) == '\x02') {
            ++i;
            int l = parse(b, i, depth + 1);
            EXPECT_EQ(b.at(i), '\x01');
            ++i;
            int r = parse(b, i, depth + 1);
            ents.push_back({l, r, ""});
        } else {
            std::string tok;
            while (b.at(i) != '\x01') {
                // An escape is 0x03 followed by the byte value plus 10, so marker bytes inside a
                // name never look like structure: "x\x01y" is written x 0x03 0x0b y.
                if (b[i] == '\x03') {
                    tok += static_cast<char>(b.at(i + 1) - 10);
                    i += 2;
                } else {
                    tok += b[i++];
                }
            }
            // A leaf made of the escape 0x03 0x0a alone decodes to a single NUL, which is how the
            // empty token is spelled; a leaf with no bytes at all is refused (see the empty leaf
            // case).
            if (tok == std::string(1, '\0'))
                tok.clear();
            ents.push_back({-1, -1, tok});
        }
        return static_cast<int>(ents.size() - 1);
    }

    explicit PlainTree(const std::string &b)
    {
        size_t i = 0;
        root = parse(b, i, 0);
        EXPECT_EQ(b.at(i), '\x01');
        end = i + 1;
    }

    // Decodes `count` tokens walking the tree one bit at a time.
    std::vector<std::string> decode(const std::string &b, size_t count) const
    {
        // Little-endian 32-bit count of data bytes after the tree; it must account for the rest of
        // the buffer exactly.
        uint32_t d = 0;
        for (int k = 0; k < 4; ++k)
            d |= static_cast<uint32_t>(static_cast<unsigned char>(b.at(end + k))) << (8 * k);
        EXPECT_EQ(end + 4 + d, b.size());
        size_t bit = 0;
        std::vector<std::string> out;
        while (out.size() < count) {
            int e = root;
            while (ents[e].left >= 0) {
                // Bits are taken least significant first within each byte; a 1 goes right and a 0
                // goes left. A single-leaf tree consumes no bits per token.
                size_t byte = end + 4 + bit / 8;
                if (byte >= b.size()) {
                    ADD_FAILURE() << "code runs past the data";
                    return out;
                }
                int v = (static_cast<unsigned char>(b[byte]) >> (bit % 8)) & 1;
                ++bit;
                e = v ? ents[e].right : ents[e].left;
            }
            out.push_back(ents[e].token);
        }
        // The codes are followed by at least 8 zero bits.
        EXPECT_GE((b.size() - end - 4) * 8, bit + 8);
        return out;
    }
};

// The same bytes read with the library's own decoder. The HuffmanDecoding constructor advances p
// past the tree string, so t is the tree length, and the bit stream starts after the 4-byte length
// field.
std::vector<std::string> table_decode(const std::string &b, size_t count)
{
    const char *p = b.data();
    HuffmanDecoding dec(&p, b.data() + b.size());
    EXPECT_TRUE(dec.ok()) << dec.Error();
    size_t t = static_cast<size_t>(p - b.data());
    BitStreamRd bits(reinterpret_cast<const unsigned char *>(b.data() + t + 4), b.size() - t - 4);
    std::vector<std::string> out;
    for (size_t i = 0; i < count; ++i) {
        const FwAtom *a = dec.DecodeFromStream(&bits);
        EXPECT_FALSE(a->isnull());
        out.push_back(a->str());
    }
    return out;
}

// Encodes, checks both decoders against the token sequence, decodes and
// compares; returns the depth of the code tree.
int round_trip(fwset *set, fwset *ns)
{
    // The flat token sequence the encoder codes; both readers must reproduce it exactly.
    std::vector<FwAtom> toks;
    EXPECT_EQ(fwset_tokens(set, ns, toks), 0);
    std::vector<std::string> want;
    for (auto &t : toks)
        want.push_back(t.str());

    Buffer b;
    b.data = EncodeFwset(set, &b.len, 0, ns);
    EXPECT_NE(b.data, nullptr);
    if (!b.data)
        return -1;
    std::string bytes = b.str();
    PlainTree plain(bytes);
    EXPECT_EQ(plain.decode(bytes, want.size()), want);
    EXPECT_EQ(table_decode(bytes, want.size()), want);

    // The reporter is captured only around DecodeFwset, so decoding a valid buffer must report
    // nothing at all.
    Messages m;
    fwset *back = DecodeFwset(b.data, b.len, ns);
    EXPECT_NE(back, nullptr) << m.text;
    EXPECT_TRUE(fwset_equal(set, back, true));
    EXPECT_EQ(m.text, "");
    // A result that is already referenced belongs elsewhere, such as a namespace member returned
    // whole; only an unheld result is freed here.
    if (back && back->references() == 0)
        fwset_destroy(back);
    return plain.maxdepth;
}

// Random trees over names that exercise escapes, empty names, sharing,
// references into the namespace and internal attributes.
struct Gen {
    std::mt19937 rng;
    fwset *ns;
    int serial = 0;
    // Named sets made so far. Returning one again puts the same set under two parents, which
    // exercises sharing.
    std::vector<fwset *> made;   // named sets that may be shared

    Gen(unsigned seed, fwset *ns) : rng(seed), ns(ns) {}
    unsigned pick(unsigned n) { return rng() % n; }

    fwset *value(int depth)
    {
        // These leaf names cover each marker byte 0x01 to 0x03 inside a name, the empty name,
        // spaces, parentheses and non-ASCII bytes.
        static const char *leaves[] = {"l0", "l1", "l2", "l3", "", "x\x01y", "\x02z", "q\x03",
                                       "sp ace", "\xc3\xa9t\xc3\xa9", "(paren)", "#"};
        // r selects the kind of value. 0 gives a namespace member when ns is set; 1 reuses a made
        // set when there is one; 0 to 4 otherwise give a leaf; 5 to 9 give an inner set unless
        // depth has reached 6, where a leaf is forced.
        unsigned r = pick(10);
        if (r == 0 && ns) {
            // Each group of make_namespace has members, so pick is never asked for a choice among
            // zero.
            fwset *group = ns->get(static_cast<int>(pick(static_cast<unsigned>(ns->getnattr()))));
            return group->get(static_cast<int>(pick(static_cast<unsigned>(group->getnattr()))));
        }
        if (r == 1 && !made.empty())
            return made[pick(static_cast<unsigned>(made.size()))];
        if (depth >= 6 || r < 5)
            return leaf(leaves[pick(sizeof leaves / sizeof *leaves)]);
        // The names repeat "" and include "_mark", an internal name the encoder drops; round_trip
        // compares with fwset_equal's third argument set true, which ignores such attributes.
        static const char *attrs[] = {"type", "", "", "ipaddr", "_mark", "a\x03", "members"};
        // One inner set in three is unnamed; named ones get distinct names n0, n1, ... from
        // serial.
        std::string name = pick(3) == 0 ? std::string() : "n" + std::to_string(serial++);
        fwset *s = new fwset(FwAtom(name.c_str()));
        int n = static_cast<int>(pick(6));
        for (int i = 0; i < n; ++i)
            s->append(FwAtom(attrs[pick(sizeof attrs / sizeof *attrs)]), value(depth + 1));
        if (!name.empty())
            made.push_back(s);
        return s;
    }
};

} // namespace

TEST(EncodeSet, GeneratedTreesRoundTrip)
{
    SetPtr ns = make_namespace();
    for (unsigned seed = 1; seed <= 60; ++seed) {
        // Seeds divisible by 3 (20 of the 60) run without a namespace, so g.value never produces
        // namespace references for them.
        Gen g(seed, seed % 3 ? ns.get() : nullptr);
        fwset *top = new fwset();
        for (int i = 0; i < 8; ++i)
            top->append(FwAtom("rule"), g.value(0));
        SetPtr hold(top);
        fwset_save(top);
        SCOPED_TRACE(seed);
        round_trip(top, g.ns);
    }
}

TEST(EncodeSet, SkewedFrequenciesGiveLongCodes)
{
    // Attribute names used 1, 2, 4, ... times make a maximally deep tree.
    SetPtr ns = make_namespace();
    fwset *top = new fwset();
    SetPtr hold(top);
    fwset_save(top);
    // Name ti is used 2^i times, 65535 attributes in all. Since 1 + 2 + ... + 2^(i-1) = 2^i - 1 <
    // 2^i, each merged subtree joins the next name in turn and the tree becomes a chain.
    for (int i = 0; i < 16; ++i) {
        std::string name = "t" + std::to_string(i);
        for (uint32_t k = 0; k < (1u << i); ++k)
            top->append(FwAtom(name.c_str()), ns->get(0)->get(0));
    }
    int depth = round_trip(top, ns.get());
    EXPECT_GE(depth, 16);
}

TEST(EncodeSet, NamespaceMemberIsOneReference)
{
    SetPtr ns = make_namespace();
    fwset *gw = ns->get(0)->get(0);
    Buffer b;
    b.data = EncodeFwset(gw, &b.len, 0, ns.get());
    ASSERT_NE(b.data, nullptr);
    // Tree "gw" closed by 0x01, then a length of 1 and one zero data byte: a single-leaf tree
    // whose one token needs no bits.
    EXPECT_EQ(b.str(), std::string("gw\x01\x01\0\0\0\0", 8));
    // Against the same namespace the reference resolves to the very gw object.
    EXPECT_EQ(DecodeFwset(b.data, b.len, ns.get()), gw);

    // Decoded elsewhere, the unknown reference becomes an empty set of that name.
    Messages m;
    fwset *other = DecodeFwset(b.data, b.len, nullptr);
    ASSERT_NE(other, nullptr);
    EXPECT_STREQ(other->getname().str(), "gw");
    EXPECT_EQ(other->getnattr(), 0);
    EXPECT_NE(m.text.find("DecodeFwSet:scope error <::gw> unfound"), std::string::npos) << m.text;
    fwset_destroy(other);
}

TEST(EncodeSet, SmallSetsAndInternalMarks)
{
    // An unnamed empty set: open marker, empty name, close marker.
    SetPtr empty(new fwset());
    std::vector<FwAtom> toks;
    ASSERT_EQ(fwset_tokens(empty.get(), nullptr, toks), 0);
    ASSERT_EQ(toks.size(), 3u);
    EXPECT_STREQ(toks[0].str(), "\x01");
    EXPECT_TRUE(toks[1].isempty());
    EXPECT_STREQ(toks[2].str(), "\x02");
    round_trip(empty.get(), nullptr);

    // Internal attributes are not sent.
    SetPtr s(node("obj", {{"_gen_install", leaf("yes")}, {"type", leaf("host")}}));
    // The internal name appears nowhere in the token stream, and the decoded set keeps only type.
    ASSERT_EQ(fwset_tokens(s.get(), nullptr, toks), 0);
    for (auto &t : toks)
        EXPECT_STRNE(t.str(), "_gen_install");
    Buffer b;
    b.data = EncodeFwset(s.get(), &b.len, 0, nullptr);
    ASSERT_NE(b.data, nullptr);
    SetPtr back(DecodeFwset(b.data, b.len, nullptr));
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(back->getnattr(), 1);
    EXPECT_STREQ(back->getattrname(0).str(), "type");
}

TEST(EncodeSet, CodeTreesCompareByShapeAndTokens)
{
    HuffmanLeaf a(FwAtom("a")), b(FwAtom("b")), c(FwAtom("c"));
    a.freq = 5;
    b.freq = 1;
    c.freq = 1;
    // Frequencies 5, 1, 1: b and c merge first into weight 2, then join a, so a gets a 1-bit code
    // and b and c get 2-bit codes.
    HuffmanEncoding e1({&a, &b, &c});
    HuffmanEncoding e2({&a, &b, &c});
    ASSERT_TRUE(e1.ok());
    EXPECT_TRUE(e1.Root()->IsEqual(e2.Root()));
    EXPECT_EQ(a.codelen, 1);
    EXPECT_EQ(b.codelen, 2);
    uint64_t t, d;
    e1.GetLengths(&t, &d);
    // Two inner nodes at 2 bytes each (0x02 and separator), three 1-byte leaves and the final
    // 0x01: 8 bytes.
    EXPECT_EQ(t, 2u * 2 + 3 + 1);
    // 5 × 1 + 1 × 2 + 1 × 2 = 9 code bits.
    EXPECT_EQ(e1.DataBits(), 5u + 2 + 2);
    // 9 code bits plus the 8 trailing zero bits make 17 bits, rounded up to 3 bytes.
    EXPECT_EQ(d, (9u + 15) / 8);
    std::string tree(t, '\0');
    EXPECT_EQ(e1.WriteToString(tree.data()), t);
    HuffmanLeaf x(FwAtom("x"));
    x.freq = 1;
    // Same frequencies and shape, but x replaces b, so the roots differ by token.
    HuffmanEncoding e3({&a, &x, &c});
    EXPECT_FALSE(e1.Root()->IsEqual(e3.Root()));
}

TEST(EncodeSet, ReservedNamesAreRefused)
{
    // The marker strings cannot be sent as names: they would be read back
    // as structure.
    Messages m;
    int len = 0;
    // A name equal to a marker token is refused; names that only contain marker bytes are escaped
    // instead, as Gen's leaves show.
    SetPtr a(node("x", {{"\x02", leaf("y")}}));
    EXPECT_EQ(EncodeFwset(a.get(), &len, 0, nullptr), nullptr);
    SetPtr b(node("x", {{"y", leaf("\x01")}}));
    EXPECT_EQ(EncodeFwset(b.get(), &len, 0, nullptr), nullptr);
    EXPECT_NE(m.text.find("reserved"), std::string::npos) << m.text;
}

TEST(EncodeSet, TooDeepNestingIsRefusedOnBothSides)
{
    Messages m;
    // d0 followed by 79 unnamed sets nested through "in", 80 levels in all. The decoding side is
    // covered by the nesting without end case below.
    fwset *top = new fwset(FwAtom("d0"));
    SetPtr hold(top);
    fwset *cur = top;
    for (int i = 1; i < 80; ++i) {
        fwset *next = new fwset();
        cur->append(FwAtom("in"), next);
        cur = next;
    }
    int len = 0;
    EXPECT_EQ(EncodeFwset(top, &len, 0, nullptr), nullptr);
    EXPECT_NE(m.text.find("nested deeper"), std::string::npos);
}

// ---- hostile buffers ----

namespace {

// A buffer over a complete code tree of 2^k leaves (leaf i's path follows
// the bits of i, most significant first) holding the given leaf sequence.
std::string forge(const std::vector<std::string> &leaves, const std::vector<int> &seq, int64_t dlen = -1)
{
    // k is the smallest depth with 2^k >= leaves.size(). Callers pass 4 or 8 leaves, padding with
    // "", so every leaf sits exactly at depth k.
    int k = 0;
    while ((1u << k) < leaves.size())
        ++k;
    std::string tree;
    // Writes the subtree over leaf indexes lo to lo + 2^(k-depth) - 1: the left half first, then
    // the right half starting at lo + 2^(k-depth-1).
    std::function<void(int, int)> build = [&](int lo, int depth) {
        if (depth == k) {
            const std::string &t = leaves[static_cast<size_t>(lo)];
            // The empty token is written as the lone escaped NUL that PlainTree and the decoder
            // expect.
            if (t.empty())
                tree += "\x03\x0a";
            for (char c : t) {
                if (c >= 1 && c <= 3) {
                    tree += '\x03';
                    tree += static_cast<char>(c + 10);
                } else {
                    tree += c;
                }
            }
            return;
        }
        tree += '\x02';
        build(lo, depth + 1);
        tree += '\x01';
        build(lo + (1 << (k - depth - 1)), depth + 1);
    };
    build(0, 0);
    tree += '\x01';
    std::vector<unsigned char> data;
    size_t bit = 0;
    // Appends one bit, least significant first within each byte, growing data as needed.
    auto put = [&](int v) {
        if (bit / 8 >= data.size())
            data.push_back(0);
        if (v)
            data[bit / 8] |= static_cast<unsigned char>(1u << (bit % 8));
        ++bit;
    };
    // Each leaf index is written as k bits, most significant first, which matches a path where 0
    // means left.
    for (int i : seq)
        for (int d = 0; d < k; ++d)
            put((i >> (k - 1 - d)) & 1);
    for (int z = 0; z < 8; ++z)
        put(0);
    // dlen overrides the length field for hostile cases; -1 keeps the true data size.
    uint32_t d = dlen >= 0 ? static_cast<uint32_t>(dlen) : static_cast<uint32_t>(data.size());
    std::string out = tree;
    for (int i = 0; i < 4; ++i)
        out += static_cast<char>(d >> (8 * i));
    out.append(data.begin(), data.end());
    return out;
}

} // namespace

TEST(EncodeSet, UnresolvedReferencesAreReportedWithoutFlooding)
{
    // (a :b x :b x ...) with x unknown to the receiver, 100 times.
    std::vector<int> seq = {0, 2};
    for (int i = 0; i < 100; ++i) {
        seq.push_back(3);
        seq.push_back(4);
    }
    seq.push_back(1);
    std::string buf = forge({"\x01", "\x02", "a", "b", "x", "", "", ""}, seq);
    Messages m;
    SetPtr s(DecodeFwset(buf.data(), static_cast<int>(buf.size()), nullptr));
    ASSERT_NE(s, nullptr);
    // All 100 same-named slots are kept, each holding an empty set named x.
    EXPECT_EQ(s->getnattr(), 100);
    EXPECT_STREQ(s->get(99)->getname().str(), "x");
    size_t lines = 0;
    for (char c : m.text)
        lines += c == '\n';
    // 20 individual reports plus one summary line: 20 + 80 = 100 unresolved references.
    EXPECT_EQ(lines, 21u) << m.text;
    EXPECT_NE(m.text.find("DecodeFwSet:scope error <a::x> unfound"), std::string::npos);
    EXPECT_NE(m.text.find("80 more references unfound"), std::string::npos);
}

TEST(EncodeSet, ForgedBufferDecodes)
{
    // The forging helper itself makes a valid stream: (a :b c).
    std::string buf = forge({"\x01", "\x02", "a", "b", "c", "", "", ""}, {0, 2, 3, 4, 1});
    Messages m;
    SetPtr s(DecodeFwset(buf.data(), static_cast<int>(buf.size()), nullptr));
    ASSERT_NE(s, nullptr) << m.text;
    EXPECT_STREQ(s->getname().str(), "a");
    EXPECT_STREQ(s->get(FwAtom("b"))->getname().str(), "c");
}

TEST(EncodeSet, HostileBuffersAreRefused)
{
    // Leaves 0 open, 1 close, 2 "a", 3 "b"; k = 2, so each token costs 2 bits.
    const std::vector<std::string> L = {"\x01", "\x02", "a", "b"};
    std::string deep_data;
    std::vector<int> deep;
    // Open, name a, attribute b, repeated 200 times: each b's value opens the next set, and none
    // is ever closed.
    for (int i = 0; i < 200; ++i) {
        deep.push_back(0);
        deep.push_back(2);
        deep.push_back(3);
    }
    std::string valid = forge(L, {0, 2, 1});
    // Notes on the cases. valid is (a), 6 code bits plus 8 zero bits, so 2 data bytes, and a
    // length of 3 claims one byte too many. data ends inside a set reorders the leaves so that 2
    // is open: open, a, b, then a as the value, with no close. 0x03 0x0a is accepted only as a
    // whole leaf, not inside a name.
    struct Case {
        const char *what;
        std::string buf;
        const char *msg;
    } cases[] = {
        {"empty leaf", std::string("\x01\0\0\0\0", 5), "empty code tree leaf"},
        {"tree never ends", "abc", "truncated"},
        {"node never closes", "\x02" "a", "truncated"},
        {"node without separator", "\x02" "a\x02" "b\x01", "separator"},
        {"tree too deep", std::string(200, '\x02') + "a", "too deep"},
        {"escape at the end", "a\x03", "truncated in an escape"},
        {"unknown escape", std::string("a\x03\x41\x01\x01\0\0\0", 8), "bad escape"},
        {"empty escape inside a name", std::string("a\x03\x0a\x01\0\0\0\0", 8), "bad escape"},
        {"NUL in a leaf", std::string("a\0b\x01", 4), "NUL byte"},
        {"no data length", "a\x01", "buffer length checksum failed"},
        {"data length past the end", valid.substr(0, valid.size() - 1), "buffer length checksum failed"},
        {"huge data length", forge(L, {0, 2, 1}, 0xffffffffLL), "buffer length checksum failed"},
        {"data length just past", forge(L, {0, 2, 1}, 3), "buffer length checksum failed"},
        {"data ends inside a set", forge({"a", "b", "\x01", "\x02"}, {2, 0, 1, 0}), "ends before the set is complete"},
        {"close marker first", forge(L, {1}), "Illegal token in stream"},
        {"marker as a name", forge(L, {0, 0}), "Illegal token in stream"},
        {"open marker as attribute", forge(L, {0, 2, 0}), "Illegal token in stream"},
        {"nesting without end", forge(L, deep), "nested deeper"},
        {"no data at all", forge(L, {}, 0), "ends before"},
    };
    // Every case must return null and report a message containing its substring.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Messages m;
        fwset *s = DecodeFwset(c.buf.data(), static_cast<int>(c.buf.size()), nullptr);
        EXPECT_EQ(s, nullptr);
        EXPECT_NE(m.text.find(c.msg), std::string::npos) << m.text;
        if (s)
            fwset_destroy(s);
    }
    // A null buffer, a zero length and a negative length are all refused.
    EXPECT_EQ(DecodeFwset(nullptr, 10, nullptr), nullptr);
    EXPECT_EQ(DecodeFwset("a", 0, nullptr), nullptr);
    Messages m;
    EXPECT_EQ(DecodeFwset("a\x01", -5, nullptr), nullptr);
}

// Bytes the process has allocated and not yet freed.
size_t heap_in_use()
{
#ifdef FW_TEST_ASAN
    return __sanitizer_get_current_allocated_bytes();
#else
    // glibc's count of bytes in allocated blocks.
    return mallinfo2().uordblks;
#endif
}

// A code tree of any shape costs the decoder a small multiple of its tree
// string: hostile shapes (many nodes just below the first table's depth,
// long chains below it, thousands of distinct tokens) included.
TEST(EncodeSet, DecoderMemoryIsBoundedByTheTree)
{
    // complete(d): every leaf at depth d; chains(d, c): a complete tree of
    // depth d with a chain of c nodes (each with one leaf) below each leaf.
    int next = 0;
    // Without distinct, every leaf is "A". With distinct, a counter is spelled in base 60 from 'A'
    // upward, least significant digit first: 61 becomes "BB". No character reaches a marker byte.
    auto token = [&](bool distinct) {
        std::string t;
        for (int v = distinct ? next++ : 0; t.empty() || v; v /= 60)
            t += static_cast<char>('A' + v % 60);
        return t;
    };
    // A complete tree of depth d; below each of its leaves, c inner nodes each hold a leaf token
    // on the left and continue the chain on the right, ending in a final leaf.
    std::function<void(std::string &, int, int, bool)> tree = [&](std::string &s, int d, int c, bool distinct) {
        if (d > 0) {
            s += '\x02';
            tree(s, d - 1, c, distinct);
            s += '\x01';
            tree(s, d - 1, c, distinct);
        } else if (c > 0) {
            s += '\x02' + token(distinct) + '\x01';
            tree(s, 0, c - 1, distinct);
        } else {
            s += token(distinct);
        }
    };
    struct Shape {
        int depth, chain;
        bool distinct;
    } shapes[] = {{9, 0, false}, {14, 0, false}, {14, 0, true}, {8, 4, false}, {8, 8, false},
                  {12, 1, false}, {12, 4, false}, {10, 48, false}, {13, 4, true}};
    for (const Shape &sh : shapes) {
        SCOPED_TRACE(testing::Message() << "depth " << sh.depth << " chain " << sh.chain << " distinct " << sh.distinct);
        std::string t;
        tree(t, sh.depth, sh.chain, sh.distinct);
        t += '\x01';
        // Only the bytes allocated while the decoder is built are counted, and they must stay
        // within 12 per tree byte plus 4096.
        size_t before = heap_in_use();
        const char *p = t.data();
        auto dec = std::make_unique<HuffmanDecoding>(&p, t.data() + t.size());
        size_t used = heap_in_use() - before;
        ASSERT_TRUE(dec->ok()) << dec->Error();
        EXPECT_LE(used, 12 * t.size() + 4096) << "tree of " << t.size() << " bytes";
    }
}

TEST(EncodeSet, InternalAttributesFromThePeerAreDropped)
{
    // (a :_x b :y b): the internal attribute is read and dropped; its value
    // is still defined for the reference that follows.
    std::string buf = forge({"\x01", "\x02", "a", "b", "_x", "y", "", ""}, {0, 2, 4, 0, 3, 1, 5, 3, 1});
    Messages m;
    SetPtr s(DecodeFwset(buf.data(), static_cast<int>(buf.size()), nullptr));
    ASSERT_NE(s, nullptr) << m.text;
    ASSERT_EQ(s->getnattr(), 1);
    EXPECT_STREQ(s->getattrname(0).str(), "y");
    EXPECT_STREQ(s->get(0)->getname().str(), "b");
}

TEST(EncodeSet, EveryTruncatedPrefixIsRefused)
{
    SetPtr ns = make_namespace();
    Gen g(99, ns.get());
    fwset *top = new fwset();
    SetPtr hold(top);
    fwset_save(top);
    for (int i = 0; i < 6; ++i)
        top->append(FwAtom("rule"), g.value(0));
    Buffer b;
    b.data = EncodeFwset(top, &b.len, 0, ns.get());
    ASSERT_NE(b.data, nullptr);
    Messages m;
    // Every prefix shorter than the full encoding must be refused, from 1 byte up to len - 1.
    for (int n = 1; n < b.len; ++n) {
        // A copy of exactly n bytes, so that ASan sees any read past it.
        std::unique_ptr<char[]> cut(new char[static_cast<size_t>(n)]);
        memcpy(cut.get(), b.data, static_cast<size_t>(n));
        fwset *s = DecodeFwset(cut.get(), n, ns.get());
        EXPECT_EQ(s, nullptr) << n;
        if (s && s->references() == 0)
            fwset_destroy(s);
    }
}
