#include "fwset/HuffmanTree.h"

#include <algorithm>
#include <cstring>

#include "fwset/FwHeap.h"

// ---- tree entries ----------------------------------------------------------

HuffmanLeaf::HuffmanLeaf(const FwAtom &tok) : HuffmanEnt(0, 1), token(tok)
{
    const unsigned char *s = reinterpret_cast<const unsigned char *>(tok.str());
    uint32_t n = 0;
    bool esc = false;
    if (!*s) {
        n = 2;   // ESC, 10
        esc = true;
    }
    for (; *s; ++s) {
        if (*s <= HUFF_ESC) {
            n += 2;
            esc = true;
        } else {
            n += 1;
        }
    }
    written = n | (esc ? EscapeFlag : 0);
}

bool HuffmanEnt::IsEqual(const HuffmanEnt *other) const
{
    if (!other || kind != other->kind)
        return false;
    if (kind) {
        auto *a = static_cast<const HuffmanNode *>(this);
        auto *b = static_cast<const HuffmanNode *>(other);
        return a->left->IsEqual(b->left) && a->right->IsEqual(b->right);
    }
    return static_cast<const HuffmanLeaf *>(this)->token == static_cast<const HuffmanLeaf *>(other)->token;
}

void HuffmanEnt::PrintTree(FILE *out) const
{
    if (kind) {
        auto *n = static_cast<const HuffmanNode *>(this);
        n->left->PrintTree(out);
        n->right->PrintTree(out);
        return;
    }
    auto *l = static_cast<const HuffmanLeaf *>(this);
    fprintf(out, "freq %6u len %2d name %s encoding %x\n", l->freq, l->codelen, l->token.str(), l->code[0]);
}

// ---- encoding ----------------------------------------------------------------

HuffmanEncoding::HuffmanEncoding(const std::vector<HuffmanLeaf *> &leaves)
{
    distinct_ = static_cast<int>(leaves.size());
    if (leaves.empty())
        return;
    FwHeap heap(distinct_);
    for (HuffmanLeaf *l : leaves) {
        leafbytes_ += l->WrittenLength();
        heap.Insert(static_cast<int>(l->freq), l);
    }
    nodes_.reserve(leaves.size() - 1);
    for (int i = 1; i < distinct_; ++i) {
        int k1, k2;
        void *d1, *d2;
        heap.Remove(&k1, &d1);
        heap.Remove(&k2, &d2);
        nodes_.push_back(std::make_unique<HuffmanNode>(static_cast<HuffmanEnt *>(d1), static_cast<HuffmanEnt *>(d2)));
        heap.Insert(k1 + k2, nodes_.back().get());
    }
    void *root;
    heap.Remove(nullptr, &root);
    root_ = static_cast<HuffmanEnt *>(root);
    create_encodings();
}

// Gives every leaf its path from the root; fails on a tree too deep.
void HuffmanEncoding::create_encodings()
{
    struct Item {
        HuffmanEnt *e;
        int depth;
        uint32_t code[(HUFF_MAXDEPTH + 31) / 32];
    };
    std::vector<Item> stack;
    stack.push_back(Item{root_, 0, {}});
    databits_ = 0;
    while (!stack.empty()) {
        Item it = stack.back();
        stack.pop_back();
        if (it.e->kind) {
            if (it.depth >= HUFF_MAXDEPTH)
                return;
            auto *n = static_cast<HuffmanNode *>(it.e);
            Item r = it;
            r.e = n->right;
            r.depth = it.depth + 1;
            r.code[it.depth / 32] |= 1u << (it.depth % 32);
            Item l = it;
            l.e = n->left;
            l.depth = it.depth + 1;
            stack.push_back(r);
            stack.push_back(l);
        } else {
            auto *l = static_cast<HuffmanLeaf *>(it.e);
            memcpy(l->code, it.code, sizeof l->code);
            l->codelen = it.depth;
            databits_ += static_cast<uint64_t>(l->freq) * static_cast<uint64_t>(it.depth);
        }
    }
    ok_ = true;
}

void HuffmanEncoding::GetLengths(uint64_t *tree_length, uint64_t *data_length) const
{
    if (tree_length)
        *tree_length = 2 * static_cast<uint64_t>(distinct_ > 0 ? distinct_ - 1 : 0) + leafbytes_ + 1;
    if (data_length)
        *data_length = (databits_ + 15) / 8;
}

static char *write_ent(const HuffmanEnt *e, char *out)
{
    if (e->kind) {
        auto *n = static_cast<const HuffmanNode *>(e);
        *out++ = HUFF_NODE;
        out = write_ent(n->left, out);
        *out++ = HUFF_SEP;
        return write_ent(n->right, out);
    }
    auto *l = static_cast<const HuffmanLeaf *>(e);
    const unsigned char *s = reinterpret_cast<const unsigned char *>(l->token.str());
    if (!*s) {
        *out++ = HUFF_ESC;
        *out++ = HUFF_ESC_OFFSET;
    }
    for (; *s; ++s) {
        if (*s <= HUFF_ESC) {
            *out++ = HUFF_ESC;
            *out++ = static_cast<char>(*s + HUFF_ESC_OFFSET);
        } else {
            *out++ = static_cast<char>(*s);
        }
    }
    return out;
}

uint64_t HuffmanEncoding::WriteToString(char *out) const
{
    if (!root_)
        return 0;
    char *end = write_ent(root_, out);
    *end++ = HUFF_SEP;
    return static_cast<uint64_t>(end - out);
}

// ---- decoding ----------------------------------------------------------------

// Two walks over the tree string: the first checks it and notes each inner
// node's height and each leaf's token; the second, over the checked string,
// fills the tables. No tree is built in between.
HuffmanDecoding::HuffmanDecoding(const char **p, const char *end)
{
    const char *start = *p, *q = *p;
    tokstart_.push_back(0);
    int height = parse(q, end, 0);
    if (height < 0)
        return;
    if (q >= end || static_cast<unsigned char>(*q) != HUFF_SEP) {
        error_ = q >= end ? "code tree truncated" : "code tree not terminated";
        return;
    }
    *p = q + 1;
    atoms_.resize(tokstart_.size() - 1);
    // The first table (table 0) reads at least one bit: the one code of a
    // tree of one leaf is empty, but the stream still holds its zero bits.
    Walk w;
    fill(start, w, new_table(std::max(1, std::min(8, height))), 0, 0);
    std::vector<uint8_t>().swap(height_);
    tokens_.shrink_to_fit();
    tokstart_.shrink_to_fit();
    tables_.shrink_to_fit();
    len_.shrink_to_fit();
    target_.shrink_to_fit();
}

// Reads one leaf up to the separator; refuses raw bytes 0x00 and escapes
// other than those the encoder writes.
bool HuffmanDecoding::parse_leaf(const char *&p, const char *end)
{
    const char *start = p;
    bool empty_escape = false;
    while (p < end) {
        unsigned char c = static_cast<unsigned char>(*p);
        if (c == HUFF_SEP || c == HUFF_NODE)
            break;
        if (c == 0) {
            error_ = "NUL byte in a code tree leaf";
            return false;
        }
        if (c == HUFF_ESC) {
            if (p + 1 >= end) {
                error_ = "code tree truncated in an escape";
                return false;
            }
            unsigned char x = static_cast<unsigned char>(p[1]);
            if (x == HUFF_ESC_OFFSET && p == start) {
                empty_escape = true;
            } else if (x > HUFF_ESC_OFFSET && x <= HUFF_ESC_OFFSET + HUFF_ESC) {
                tokens_ += static_cast<char>(x - HUFF_ESC_OFFSET);
            } else {
                error_ = "bad escape in a code tree leaf";
                return false;
            }
            p += 2;
            continue;
        }
        tokens_ += static_cast<char>(c);
        ++p;
    }
    if (p >= end) {
        error_ = "code tree truncated in a leaf";
        return false;
    }
    if (p == start) {
        error_ = "empty code tree leaf";
        return false;
    }
    if (empty_escape && p != start + 2) {
        error_ = "bad escape in a code tree leaf";
        return false;
    }
    tokstart_.push_back(static_cast<uint32_t>(tokens_.size()));
    return true;
}

// The first walk: the height of the subtree at p, or -1.
int HuffmanDecoding::parse(const char *&p, const char *end, int depth)
{
    if (p >= end) {
        error_ = "code tree truncated";
        return -1;
    }
    if (static_cast<unsigned char>(*p) != HUFF_NODE)
        return parse_leaf(p, end) ? 0 : -1;
    if (depth >= HUFF_MAXDEPTH) {
        error_ = "code tree too deep";
        return -1;
    }
    ++p;
    size_t node = height_.size();
    height_.push_back(0);
    int l = parse(p, end, depth + 1);
    if (l < 0)
        return -1;
    if (p >= end || static_cast<unsigned char>(*p) != HUFF_SEP) {
        error_ = p >= end ? "code tree truncated" : "code tree node without separator";
        return -1;
    }
    ++p;
    int r = parse(p, end, depth + 1);
    if (r < 0)
        return -1;
    height_[node] = static_cast<uint8_t>(1 + std::max(l, r));
    return height_[node];
}

int HuffmanDecoding::new_table(int bits)
{
    tables_.push_back(Table{bits, static_cast<uint32_t>(len_.size())});
    len_.resize(len_.size() + (size_t{1} << bits), 0);
    target_.resize(target_.size() + (size_t{1} << bits), 0);
    return static_cast<int>(tables_.size() - 1);
}

// The second walk: fills the entries of `table` reached by the subtree at
// p, found at `depth` below the table's start along `path` (first step in
// bit 0).
void HuffmanDecoding::fill(const char *&p, Walk &w, int table, int depth, uint32_t path)
{
    const Table t = tables_[static_cast<size_t>(table)];
    if (static_cast<unsigned char>(*p) != HUFF_NODE) {
        // A checked leaf ends at the next separator or node byte (the
        // byte after an escape is never one of them).
        while (static_cast<unsigned char>(*p) != HUFF_SEP && static_cast<unsigned char>(*p) != HUFF_NODE)
            ++p;
        for (uint32_t i = path; i < (1u << t.bits); i += 1u << depth) {
            len_[t.base + i] = static_cast<uint8_t>(depth);
            target_[t.base + i] = w.leaf;
        }
        ++w.leaf;
        return;
    }
    int height = height_[w.node++];
    if (depth < t.bits) {
        fill_children(p, w, table, depth, path);
        return;
    }
    // A further table no wider than the subtree is high: each of its 2^w
    // entries is paid for by the w or more inner nodes it covers.
    int sub = new_table(std::min(4, height));
    len_[t.base + path] = static_cast<uint8_t>(t.bits + 1);
    target_[t.base + path] = static_cast<uint32_t>(sub);
    fill_children(p, w, sub, 0, 0);
}

// The two subtrees of the inner node at p, which stands at `depth` of table.
void HuffmanDecoding::fill_children(const char *&p, Walk &w, int table, int depth, uint32_t path)
{
    ++p;   // the node byte
    fill(p, w, table, depth + 1, path);
    ++p;   // the separator
    fill(p, w, table, depth + 1, path | (1u << depth));
}

const FwAtom *HuffmanDecoding::DecodeFromStream(BitStreamRd *bits) const
{
    if (tables_.empty())
        return &failure_;
    const Table *t = &tables_[0];
    for (;;) {
        int v = bits->ReadBits(t->bits);
        if (v < 0)
            return &failure_;
        size_t at = t->base + static_cast<size_t>(v);
        int len = len_[at];
        if (len <= t->bits) {
            bits->UnRead(t->bits - len);
            uint32_t leaf = target_[at];
            FwAtom &a = atoms_[leaf];
            if (a.isnull())
                a = FwAtom(tokens_.data() + tokstart_[leaf], tokstart_[leaf + 1] - tokstart_[leaf]);
            return &a;
        }
        t = &tables_[target_[at]];
    }
}
