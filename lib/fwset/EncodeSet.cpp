/*
 * Converts an fwset tree into a compact buffer and back. Encoding walks the tree once to build a
 * flat token list of open and close markers, names, attribute names and references to named sets
 * already defined, counting each distinct atom in FwencLeaves. A HuffmanEncoding built from those
 * leaves writes the code tree, then a 4-byte little-endian data length, then the codes packed by
 * BitStreamWr. Decoding reads the tree with HuffmanDecoding and checks both lengths against the
 * buffer. Reader then rebuilds the sets from a BitStreamRd, defining names in a scope from
 * sio_namesp in the same order as the encoder.
 */
#include "fwset/EncodeSet.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <unordered_map>

#include "fwset/fwsetio.h"
#include "fwu/error.h"

// One leaf per distinct atom, looked up by atom id; order owns the leaves in first-seen order.
// count raises the frequency of a known atom or adds a new leaf. The token list points into these
// leaves, so they must outlive it.
struct FwencLeaves {
    std::unordered_map<const FwAtomRec *, HuffmanLeaf *> byatom;
    std::vector<std::unique_ptr<HuffmanLeaf>> order;

    HuffmanLeaf *count(const FwAtom &tok)
    {
        auto it = byatom.find(tok.id());
        if (it != byatom.end()) {
            ++it->second->freq;
            return it->second;
        }
        order.push_back(std::make_unique<HuffmanLeaf>(tok));
        HuffmanLeaf *l = order.back().get();
        byatom.emplace(tok.id(), l);
        return l;
    }
};

namespace {

// The reserved tokens that open and close a definition.
const FwAtom &open_marker()
{
    // The markers are one-byte names; reserved() refuses sets and attributes that carry them,
    // since a decoder would take them for structure.
    static const FwAtom a("\x01");
    return a;
}
const FwAtom &close_marker()
{
    static const FwAtom a("\x02");
    return a;
}

// Name of the scope's top set for error messages, or an empty string when the scope has none.
const char *top_name(FwScope *scope)
{
    fwset *top = scope->GetTop();
    return top ? top->getname().str() : "";
}

bool reserved(const FwAtom &name)
{
    if (name == open_marker() || name == close_marker()) {
        error(0, 0, "EncodeFwset: the name \\%03o is reserved", static_cast<unsigned char>(name.str()[0]));
        return true;
    }
    return false;
}

// Appends the tokens of one value. Example: (a :x (b) :y b) gives OPEN a x OPEN b CLOSE y b CLOSE,
// provided the scope finds the b defined just before. Returns -1 on any failure, with the scope's
// pushes and pops balanced.
int traverse(fwset *set, FwScope *scope, FwencLeaves &leaves, std::vector<HuffmanLeaf *> &tokens, int depth)
{
    const FwAtom &name = set->getname();
    if (reserved(name))
        return -1;
    // A named set the scope already knows is written as its name alone, so a shared set is spelled
    // out once. An empty name is never a reference.
    if (!name.isempty() && scope->Get(name)) {
        tokens.push_back(leaves.count(name));
        return 0;
    }
    // Exceeding the depth limit and a failed Push are reported the same way.
    if (depth >= FWENC_MAXNEST || scope->Push(set) < 0) {
        error(0, 0, "EncodeFwset: sets nested deeper than %d levels", FWENC_MAXNEST);
        return -1;
    }
    tokens.push_back(leaves.count(open_marker()));
    // A null name is written as the empty atom, so the token after OPEN always holds a name.
    tokens.push_back(leaves.count(name.isnull() ? FwAtom::Empty() : name));
    int n = set->getnattr();
    for (int i = 0; i < n; ++i) {
        const FwAtom &aname = set->getattrname(i);
        // Attributes with internal names are left out of the encoding entirely.
        if (aname.internal())
            continue;
        fwset *value = set->get(i);
        // Each failure path pops this set, so the scope is left as it was found.
        if (!value || reserved(aname)) {
            scope->Pop();
            return -1;
        }
        tokens.push_back(leaves.count(aname));
        if (traverse(value, scope, leaves, tokens, depth + 1) < 0) {
            scope->Pop();
            return -1;
        }
    }
    scope->Pop();
    tokens.push_back(leaves.count(close_marker()));
    // The name is defined only after the set is popped and all its attributes are written, so
    // later tokens can refer to it by name.
    if (!name.isempty() && scope->Add(name, set) < 0) {
        error(0, 0, "ERROR: Cannot define <%s::%s>", top_name(scope), name.str());
        return -1;
    }
    // The count must fit in an int, because TraverseSet returns it as one.
    if (tokens.size() >= static_cast<size_t>(INT_MAX)) {
        error(0, 0, "EncodeFwset: too many tokens");
        return -1;
    }
    return 0;
}

} // namespace

// Cuts tokens back to position, then appends the set's tokens, and returns the new total. A
// position beyond the current size is rejected, so a caller can keep a prefix and re-encode the
// rest.
int TraverseSet(fwset *set, FwScope *scope, FwencLeaves &leaves, std::vector<HuffmanLeaf *> &tokens,
                int position)
{
    if (!set || !scope || position < 0 || static_cast<size_t>(position) > tokens.size())
        return -1;
    tokens.resize(static_cast<size_t>(position));
    if (traverse(set, scope, leaves, tokens, 0) < 0)
        return -1;
    return static_cast<int>(tokens.size());
}

// Same traversal as EncodeFwset, but returns the token atoms themselves, resolved against
// namespace ns.
int fwset_tokens(fwset *set, fwset *ns, std::vector<FwAtom> &out)
{
    std::unique_ptr<FwScope> scope(sio_namesp(nullptr, ns));
    FwencLeaves leaves;
    std::vector<HuffmanLeaf *> tokens;
    if (!scope || TraverseSet(set, scope.get(), leaves, tokens, 0) < 0)
        return -1;
    out.clear();
    for (HuffmanLeaf *l : tokens)
        out.push_back(l->token);
    return 0;
}

// Returns a malloc'd buffer of *length bytes, or null with *length set to 0.
char *EncodeFwset(fwset *set, int *length, int verbose, fwset *ns)
{
    if (length)
        *length = 0;
    if (!set)
        return nullptr;
    std::unique_ptr<FwScope> scope(sio_namesp(nullptr, ns));
    if (!scope)
        return nullptr;
    FwencLeaves leaves;
    std::vector<HuffmanLeaf *> tokens;
    tokens.reserve(100);
    if (TraverseSet(set, scope.get(), leaves, tokens, 0) < 0)
        return nullptr;
    // The scope is needed only while tokens are collected; the leaves stay alive for the coding.
    scope.reset();

    std::vector<HuffmanLeaf *> order;
    order.reserve(leaves.order.size());
    for (auto &l : leaves.order)
        order.push_back(l.get());
    HuffmanEncoding enc(order);
    if (!enc.ok()) {
        error(0, 0, "EncodeFwset: code tree deeper than %d levels", HUFF_MAXDEPTH);
        return nullptr;
    }
    uint64_t tlen, dlen;
    enc.GetLengths(&tlen, &dlen);
    // Layout: tlen bytes of code tree, 4 length bytes, then dlen data bytes. dlen must fit the
    // 4-byte field, and total must fit the int length.
    uint64_t total = tlen + 4 + dlen;
    if (total > static_cast<uint64_t>(INT_MAX) || dlen > UINT32_MAX) {
        error(0, 0, "EncodeFwset: encoded set too large (%llu bytes)", static_cast<unsigned long long>(total));
        return nullptr;
    }
    if (verbose) {
        printf("total tokens are : %d\n", static_cast<int>(tokens.size()));
        printf("total unique tokens are : %d\n", enc.Distinct());
        printf("encoded tree len is %d encode data len is %d\n", static_cast<int>(tlen), static_cast<int>(dlen));
    }
    char *buf = static_cast<char *>(malloc(static_cast<size_t>(total)));
    if (!buf) {
        error(0, -1, "EncodeFwset");
        return nullptr;
    }
    // The tree must take exactly the tlen bytes that GetLengths reported, or the data offset would
    // be wrong.
    if (enc.WriteToString(buf) != tlen) {
        error(0, 0, "Bug !!: treelen checksum error ");
        free(buf);
        return nullptr;
    }
    unsigned char *d = reinterpret_cast<unsigned char *>(buf + tlen);
    // Little-endian: a dlen of 300 (0x12C) is written as 0x2C, 0x01, 0, 0.
    for (int i = 0; i < 4; ++i)
        d[i] = static_cast<unsigned char>(dlen >> (8 * i));
    BitStreamWr wr(d + 4, static_cast<size_t>(dlen));
    // A code longer than 32 bits is written 32 bits at a time from code[], lowest word first. The
    // last part is masked to its length, because WriteBits needs the high bits clear. For example,
    // a 40-bit code is written as code[0] and then 8 bits of code[1].
    for (const HuffmanLeaf *l : tokens) {
        int left = l->codelen;
        int word = 0;
        while (left > 32) {
            wr.WriteBits(l->code[word++], 32);
            left -= 32;
        }
        wr.WriteBits(left == 32 ? l->code[word] : l->code[word] & ((1u << left) - 1), left);
    }
    wr.WriteBits(0, 8);
    wr.Flush();
    // The bits actually written must fit in the dlen bytes computed in advance.
    if (wr.Overflowed() || wr.GetLenInBytes() > dlen) {
        error(0, 0, "Bug !!: datalen checksum error ");
        free(buf);
        return nullptr;
    }
    // Padding bytes the stream did not reach (none when the sums agree).
    memset(d + 4 + wr.GetLenInBytes(), 0, static_cast<size_t>(dlen - wr.GetLenInBytes()));
    if (length)
        *length = static_cast<int>(total);
    return buf;
}

// ---- decoding ------------------------------------------------------------------

namespace {

// Rebuilds sets from the token stream; value() recurses once per nesting level, and scope follows
// the same pushes, pops and definitions as the encoder.
struct Reader {
    BitStreamRd *bits;
    const HuffmanDecoding *dec;
    FwScope *scope;
    // Values read but not kept (under internal attribute names): held until
    // the decode ends, since the scope may still name them.
    std::vector<fwset *> dropped;
    // Unresolved references: the first few are reported one by one, the
    // rest counted, so that a hostile buffer cannot flood the log.
    static constexpr int MaxScopeMessages = 20;
    int unresolved = 0;

    ~Reader()
    {
        for (fwset *s : dropped)
            fwset_destroy(s);
        if (unresolved > MaxScopeMessages)
            error(0, 0, "DecodeFwSet: %d more references unfound", unresolved - MaxScopeMessages);
    }

    const FwAtom *token()
    {
        // The decoder returns the null atom when the data runs out; every caller of token() treats
        // a null result as failure.
        const FwAtom *t = dec->DecodeFromStream(bits);
        if (t->isnull()) {
            error(0, 0, "DecodeFwSet : coded data ends before the set is complete");
            return nullptr;
        }
        return t;
    }

    static bool marker(const FwAtom *t) { return *t == open_marker() || *t == close_marker(); }

    // A value nobody holds yet is destroyed; a shared one is left alone.
    static void discard(fwset *v)
    {
        if (v && v->references() <= 0)
            fwset_destroy(v);
    }

    // A value is either a reference token, or OPEN name followed by pairs of attribute name and
    // value, then CLOSE. Any failure returns null after destroying the partly built set.
    fwset *value(int depth)
    {
        const FwAtom *t = token();
        if (!t)
            return nullptr;
        if (*t == close_marker()) {
            error(0, 0, "Illegal token in stream");
            return nullptr;
        }
        // An unknown reference becomes a new set carrying that name, so decoding continues; only
        // the first 20 are reported.
        if (*t != open_marker()) {
            if (fwset *found = scope->Get(*t))
                return found;
            if (++unresolved <= MaxScopeMessages)
                error(0, 0, "DecodeFwSet:scope error <%s::%s> unfound", top_name(scope), t->str());
            return new fwset(*t);
        }
        const FwAtom *name = token();
        if (!name)
            return nullptr;
        if (marker(name)) {
            error(0, 0, "Illegal token in stream");
            return nullptr;
        }
        // Checked after the name is read, with the same limit the encoder uses.
        if (depth >= FWENC_MAXNEST) {
            error(0, 0, "DecodeFwSet : sets nested deeper than %d levels", FWENC_MAXNEST);
            return nullptr;
        }
        fwset *set = new fwset(*name);
        if (scope->Push(set) < 0) {
            error(0, 0, "DecodeFwSet : sets nested deeper than %d levels", FWENC_MAXNEST);
            delete set;
            return nullptr;
        }
        for (;;) {
            const FwAtom *a = token();
            if (!a)
                break;
            if (*a == close_marker()) {
                scope->Pop();
                // Defined after Pop, mirroring the encoder, so later reference tokens resolve to
                // this set.
                if (!name->isempty() && scope->Add(*name, set) < 0) {
                    error(0, 0, "ERROR: Cannot define <%s::%s>", top_name(scope), name->str());
                    fwset_destroy(set);
                    return nullptr;
                }
                return set;
            }
            if (*a == open_marker()) {
                error(0, 0, "Illegal token in stream");
                break;
            }
            FwAtom aname = *a;
            fwset *v = value(depth + 1);
            if (!v)
                break;
            if (aname.internal()) {
                // Internal marks never travel; a sender that puts them in is
                // not believed.
                fwset_save(v);
                dropped.push_back(v);
                continue;
            }
            // On a failed append the value is destroyed only if nothing else holds it, since a
            // reference value may belong to the scope.
            if (set->append(aname, v) < 0) {
                error(0, 0, "ERROR: Cannot add  <%s> to <%s>", aname.str(), name->str());
                discard(v);
                break;
            }
        }
        // Every break ends here: the set pushed above is popped and the partial set is destroyed.
        scope->Pop();
        fwset_destroy(set);
        return nullptr;
    }
};

} // namespace

// Decodes one outermost value from bits; all three arguments must be non-null.
fwset *ReadFromEncode(BitStreamRd *bits, const HuffmanDecoding *dec, FwScope *scope)
{
    if (!bits || !dec || !scope)
        return nullptr;
    // The dropped values are released when the reader goes; none of them
    // can hold the result, which is the outermost value.
    Reader r{bits, dec, scope, {}, 0};
    return r.value(0);
}

fwset *DecodeFwset(const char *buffer, int length, fwset *ns)
{
    // A null buffer or zero length returns null without an error; a negative length is reported.
    if (!buffer || length == 0)
        return nullptr;
    if (length < 0) {
        error(0, 0, "DecodeFwSet : bad buffer length %d", length);
        return nullptr;
    }
    const char *p = buffer;
    const char *end = buffer + length;
    // Reading the tree advances p past it, so p - buffer gives the tree length.
    HuffmanDecoding dec(&p, end);
    if (!dec.ok()) {
        error(0, 0, "DecodeFwSet : %s", dec.Error().c_str());
        return nullptr;
    }
    uint64_t tlen = static_cast<uint64_t>(p - buffer);
    uint64_t dlen = 0;
    // The data length is read only when its 4 bytes lie inside the buffer. Example: with length
    // 100 and a 20-byte tree, dlen may be at most 76; bytes past the data are not rejected.
    if (tlen + 4 <= static_cast<uint64_t>(length)) {
        const unsigned char *q = reinterpret_cast<const unsigned char *>(p);
        dlen = static_cast<uint64_t>(q[0]) | static_cast<uint64_t>(q[1]) << 8 | static_cast<uint64_t>(q[2]) << 16 |
               static_cast<uint64_t>(q[3]) << 24;
    }
    if (tlen + 4 > static_cast<uint64_t>(length) || tlen + 4 + dlen > static_cast<uint64_t>(length)) {
        error(0, 0, "DecodeFwSet : buffer length checksum failed");
        return nullptr;
    }
    std::unique_ptr<FwScope> scope(sio_namesp(nullptr, ns));
    if (!scope)
        return nullptr;
    // The bit reader is limited to the dlen data bytes, so decoding never reads past them.
    BitStreamRd bits(reinterpret_cast<const unsigned char *>(p + 4), static_cast<size_t>(dlen));
    return ReadFromEncode(&bits, &dec, scope.get());
}
