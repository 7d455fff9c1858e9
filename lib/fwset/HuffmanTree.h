// Huffman codes for the encoded set format: the code tree built from token
// frequencies, its stored form (the tree string), and the table-driven
// decoder that reads it back from untrusted bytes.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "fwset/BitStream.h"
#include "fwset/FwAtom.h"

// Deepest code accepted on either side. A Huffman tree this deep needs
// token counts beyond any real message (Fibonacci growth), so the bound
// only ever stops hostile trees.
#define HUFF_MAXDEPTH 64

// Tree-string bytes: a node opens with NODE and separates its children with
// SEP, which also ends the tree; ESC escapes the first three byte values
// (written as ESC, value + 10) and the empty token (ESC, 10).
enum : unsigned char { HUFF_SEP = 0x01, HUFF_NODE = 0x02, HUFF_ESC = 0x03, HUFF_ESC_OFFSET = 10 };

struct HuffmanEnt {
    explicit HuffmanEnt(int kind, uint32_t freq) : freq(freq), kind(kind) {}
    virtual ~HuffmanEnt() = default;

    // Same shape and same leaf tokens.
    bool IsEqual(const HuffmanEnt *other) const;
    // Prints each leaf as "freq %6d len %2d name %s encoding %x".
    void PrintTree(FILE *out) const;

    uint32_t freq;
    int kind;   // 1 for an inner node, 0 for a leaf
};

struct HuffmanNode : HuffmanEnt {
    HuffmanNode(HuffmanEnt *l, HuffmanEnt *r) : HuffmanEnt(1, l->freq + r->freq), left(l), right(r) {}
    HuffmanEnt *left;
    HuffmanEnt *right;
};

struct HuffmanLeaf : HuffmanEnt {
    static constexpr uint32_t EscapeFlag = 0x80000000u;

    explicit HuffmanLeaf(const FwAtom &token);

    // Bytes the token takes in the tree string.
    uint32_t WrittenLength() const { return written & ~EscapeFlag; }
    bool NeedsEscapes() const { return (written & EscapeFlag) != 0; }

    FwAtom token;
    // The path from the root: bit i (0 = left) in bit i % 32 of word i / 32.
    uint32_t code[(HUFF_MAXDEPTH + 31) / 32] = {};
    int codelen = 0;
    uint32_t written;   // WrittenLength(), with EscapeFlag when escapes are needed
};

// The code for one message, built from its leaves (which stay the
// caller's; the inner nodes belong to the encoding).
class HuffmanEncoding {
public:
    // Builds the tree with a min-heap of frequencies (leaves enter in the
    // given order) and assigns the codes. ok() is false for an empty leaf
    // list or a tree deeper than HUFF_MAXDEPTH.
    explicit HuffmanEncoding(const std::vector<HuffmanLeaf *> &leaves);
    bool ok() const { return ok_; }

    // T, the tree string's length, and the number of data bytes: the sum of
    // frequency times code length in bits, plus 8 zero bits, in whole bytes.
    void GetLengths(uint64_t *tree_length, uint64_t *data_length) const;
    uint64_t DataBits() const { return databits_; }
    int Distinct() const { return distinct_; }
    // Writes the tree string (GetLengths' tree_length bytes); returns its length.
    uint64_t WriteToString(char *out) const;
    const HuffmanEnt *Root() const { return root_; }

private:
    void create_encodings();

    HuffmanEnt *root_ = nullptr;
    std::vector<std::unique_ptr<HuffmanNode>> nodes_;
    int distinct_ = 0;
    uint64_t leafbytes_ = 0;
    uint64_t databits_ = 0;
    bool ok_ = false;
};

// The receiving side: the tree parsed from a tree string and the decoding
// tables built from it.
//
// Its memory is bounded by a small multiple of the tree string's length,
// whatever the tree's shape: the first table indexes up to 8 bits (fewer
// for a shallower tree), and each further table indexes at most 4 bits but
// never more than the height of the subtree it decodes, so a table of 2^w
// entries always covers at least w inner nodes of its own. The leaf tokens
// are kept as bytes and made atoms when the stream first yields them.
class HuffmanDecoding {
public:
    // Parses the tree string at *p, which must end before `end`; on success
    // *p is left just after it. Every byte is checked against `end`, the
    // depth is bounded and malformed escapes are refused: ok() tells, and
    // Error() says why.
    HuffmanDecoding(const char **p, const char *end);
    bool ok() const { return error_.empty(); }
    const std::string &Error() const { return error_; }

    // The next token of the stream, or the failure result (the null atom)
    // when the data ends first. The pointer stays valid as long as the
    // decoding does.
    const FwAtom *DecodeFromStream(BitStreamRd *bits) const;

    int Leaves() const { return static_cast<int>(atoms_.size()); }

private:
    // A decoding table: `bits` index bits over entries [base, base + 2^bits)
    // of len_ and target_.
    struct Table {
        int bits;
        uint32_t base;
    };
    // Where the second walk over the tree string stands: the next inner
    // node and the next leaf, both counted in tree-string order.
    struct Walk {
        size_t node = 0;
        uint32_t leaf = 0;
    };

    int parse(const char *&p, const char *end, int depth);
    bool parse_leaf(const char *&p, const char *end);
    void fill(const char *&p, Walk &w, int table, int depth, uint32_t path);
    void fill_children(const char *&p, Walk &w, int table, int depth, uint32_t path);
    int new_table(int bits);

    std::vector<uint8_t> height_;      // per inner node, in tree-string order: its height
    std::string tokens_;               // the leaf tokens, unescaped, one after another
    std::vector<uint32_t> tokstart_;   // leaf i is tokens_[tokstart_[i], tokstart_[i + 1])
    mutable std::vector<FwAtom> atoms_;   // per leaf: its atom once yielded (null before)
    std::vector<Table> tables_;
    std::vector<uint8_t> len_;         // code bits used by the entry; table bits + 1 = go on
    std::vector<uint32_t> target_;     // leaf index, or table index when going on
    FwAtom failure_;
    std::string error_;
};
