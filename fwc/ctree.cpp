// Code blocks and instruction encoding.
#include "fwc/ctree.h"

#include "fwc/derror.h"

#include <algorithm>
#include <cstring>
#include <ostream>
#include <utility>
#include <vector>

// Null until the macro layer installs its resolver; ExpandBlock then treats any pending block it
// meets as the internal error "cannot expand block".
fwc_resolve_fn fwc_resolve_pending = nullptr;

CodeBlock *NewBlock(int attr)
{
    auto *b = new CodeBlock;
    b->attr = attr;
    return b;
}

void DestructBlock(CodeBlock *blk) { delete blk; }

// A null or empty string frees the buffer instead of storing "", so empty() and c_str() behave the
// same either way. The new copy is made before p_ is replaced, so a pointer into the current name
// is still read from live memory.
SonName &SonName::operator=(const char *s)
{
    if (!s || !*s) {
        p_.reset();
        return *this;
    }
    size_t n = strlen(s) + 1;
    std::unique_ptr<char[]> p(new char[n]);
    memcpy(p.get(), s, n);
    p_ = std::move(p);
    return *this;
}

// A null right-hand side compares as "", so a SonName with no buffer equals both null and "".
bool operator==(const SonName &a, const char *b) { return strcmp(a.c_str(), b ? b : "") == 0; }

std::ostream &operator<<(std::ostream &os, const SonName &n) { return os << n.c_str(); }

// ---- block storage ------------------------------------------------------------

#if defined(__SANITIZE_ADDRESS__)
#define FWC_BLOCK_POOL 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define FWC_BLOCK_POOL 0
#endif
#endif
#ifndef FWC_BLOCK_POOL
// The pool is on unless AddressSanitizer is detected; in those builds every block goes to the
// global heap, so the sanitizer sees each allocation and free.
#define FWC_BLOCK_POOL 1
#endif

namespace {
// Freed blocks, linked through their first bytes.
struct FreeBlock {
    FreeBlock *next;
};
// Head of the reuse list, shared by the whole process. Blocks put on it are never handed back to
// the global heap.
FreeBlock *free_blocks = nullptr;
} // namespace

// Only requests of exactly sizeof(CodeBlock) are served from the list; any other size, or an empty
// list, goes to the global operator new.
void *CodeBlock::operator new(size_t n)
{
    if (FWC_BLOCK_POOL && n == sizeof(CodeBlock) && free_blocks) {
        FreeBlock *f = free_blocks;
        free_blocks = f->next;
        return f;
    }
    return ::operator new(n);
}

// The size passed to the sized delete decides where memory goes: CodeBlock-sized memory is pushed
// onto the list for the next new, anything else goes back to the global heap.
void CodeBlock::operator delete(void *p, size_t n)
{
    if (!p)
        return;
    if (FWC_BLOCK_POOL && n == sizeof(CodeBlock)) {
        auto *f = static_cast<FreeBlock *>(p);
        f->next = free_blocks;
        free_blocks = f;
        return;
    }
    ::operator delete(p);
}

// depth is one static counter shared by every destruction. Below 64 levels the sons are freed by
// recursion through unique_ptr::reset. At 64 the loop moves all sons into `left`; each popped
// block has its own sons moved out before it is destroyed. That destructor then runs with depth
// still at 64, finds no sons and returns, so the call stack stops growing.
CodeBlock::~CodeBlock()
{
    // Shallow trees are freed by recursion; from this depth on, the
    // sub-blocks still to free are kept in a list, and each is taken out of
    // its parent before it is deleted, so a delete never reaches further.
    static int depth = 0;
    if (depth < 64) {
        depth++;
        for (int i = 0; i < nsons && i < FWC_MAXSONS; i++)
            if (sons[i].blk)
                sons[i].blk.reset();
        depth--;
        return;
    }
    std::vector<std::unique_ptr<CodeBlock>> left;
    auto take_sons = [&left](CodeBlock &b) {
        for (CodeSon &s : b.sons)
            if (s.blk)
                left.push_back(std::move(s.blk));
    };
    take_sons(*this);
    while (!left.empty()) {
        std::unique_ptr<CodeBlock> b = std::move(left.back());
        left.pop_back();
        take_sons(*b);
    }
}

// Only the first nsons sons are reset, which frees their sub-blocks and names. Every counter and
// attr then return to 0, as in a fresh block.
void ClearBlock(CodeBlock *blk)
{
    for (int i = 0; i < blk->nsons; i++) {
        CodeSon &s = blk->sons[i];
        s.kind = s.len = s.valtype = 0;
        s.word = 0;
        s.str.clear();
        s.blk.reset();
    }
    blk->nsons = blk->attr = blk->len = blk->twomeanings = blk->unexpanded = blk->maxdisp =
        blk->growth = 0;
}

// Copies the fields and leaves of `from`; sub-blocks are copied by the
// caller's loop (a chain's tree is as deep as the chain is long).
static void copy_fields(CodeBlock &to, const CodeBlock &from,
                        std::vector<std::pair<CodeBlock *, const CodeBlock *>> &todo)
{
    to.nsons = from.nsons;
    to.attr = from.attr;
    to.len = from.len;
    to.twomeanings = from.twomeanings;
    to.unexpanded = from.unexpanded;
    to.maxdisp = from.maxdisp;
    to.growth = from.growth;
    for (int i = 0; i < from.nsons; i++) {
        const CodeSon &s = from.sons[i];
        CodeSon &d = to.sons[i];
        d.kind = s.kind;
        d.len = s.len;
        d.valtype = s.valtype;
        d.word = s.word;
        d.str = s.str;
        if (s.blk) {
            d.blk = std::make_unique<CodeBlock>();
            todo.emplace_back(d.blk.get(), s.blk.get());
        }
    }
}

static void copy_block(CodeBlock &to, const CodeBlock &from)
{
    // Uses an explicit work list rather than recursion. Pairs are independent of each other, so
    // popping from the back is enough.
    std::vector<std::pair<CodeBlock *, const CodeBlock *>> todo{{&to, &from}};
    while (!todo.empty()) {
        auto [t, f] = todo.back();
        todo.pop_back();
        copy_fields(*t, *f, todo);
    }
}

CodeBlock *BlockDup(const CodeBlock *blk)
{
    if (!blk)
        return nullptr;
    auto *b = new CodeBlock;
    copy_block(*b, *blk);
    return b;
}

// Next free son of a block; "node son table overflow" when all 8 are used.
static CodeSon &next_son(CodeBlock *blk, const char *func)
{
    if (!blk)
        interr(1, 0, func, "null block");
    // The slot is returned without raising nsons; the caller counts it only after filling it.
    if (blk->nsons >= FWC_MAXSONS)
        interr(1, 0, func, "node son table overflow");
    return blk->sons[blk->nsons];
}

// ---- instruction encoding ---------------------------------------------------
//
// The operands are given in the order of the instruction's row in the
// table (fwc/opcodes.h); each goes into its field after a range check.

namespace {

// Builds one word starting from the opcode's base word. ok turns false only through the user error
// in sr().
struct Encoder {
    unsigned op;
    uint32_t word;
    bool ok = true;

    explicit Encoder(unsigned opcode) : op(opcode), word(fc_word(opcode)) {}

    void field(FcFieldId f, int v)
    {
        // Operands must lie in 0..fc_field_max(f). The message shifts op left by 24 to show the
        // opcode in the top byte.
        if (v < 0 || static_cast<unsigned>(v) > fc_field_max(f))
            interr(1, 0, "PutOpCode", "operand %d out of range for opcode %08x", v, op << 24);
        word = fc_set(word, f, static_cast<unsigned>(v));
    }
    void disp(int d)
    {
        // A displacement in 0..FWC_MAXDISP-1 or a verdict value is accepted; it is written as is.
        if (!(d >= 0 && d < FWC_MAXDISP) && !is_verdict(static_cast<unsigned>(d)))
            interr(1, 0, "PutOpCode", "displacement too big %d (max = %d)", d, FWC_MAXDISP);
        word = fc_set(word, FC_DISP, static_cast<unsigned>(d));
    }
    // Register r and the n registers from it must lie within the 16.
    void sr(int r, int n)
    {
        // Example: r=14, n=3 gives 17 > 16 and is rejected; r=15, n=1 gives 16 and passes. Only r
        // is written here; the count goes into its own field in encode's loop.
        if (r < 0 || n < 0 || static_cast<long long>(r) + n > 16 || r > 15) {
            userr(1, 0, "ERROR: sreg '%d' + nreg '%d' overflows", r, n);
            ok = false;
            return;
        }
        word = fc_set(word, FC_SR, static_cast<unsigned>(r));
    }
};

} // namespace

// Opcodes above 0xff, opcodes without a row, F_SEG opcodes past OP_PUSHSREG and the four listed
// high-nibble groups are internal errors.
static bool encode(unsigned op, int a, int b, int c, int d, uint32_t &out)
{
    const FcInsn *row = op <= 0xff ? fc_insn(op) : nullptr;
    if (!row || (op >> 4) == F_SEG) {
        if (op > 0xff)
            interr(1, 0, "PutOpCode", "unknown opcode: %08x", op);
        switch (op >> 4) {
        case 3:
        case 12:
        case 13:
        case 14:
            interr(1, 0, "PutOpCode", "unknown opcode: %08x", op << 24);
            break;
        case F_SEG:
            if (op > OP_PUSHSREG)
                interr(1, 0, "PutOpCode", "unknown F_SEG opcode: %08x", op << 24);
            break;
        default:
            break;
        }
        if (!row) {
            interr(1, 0, "PutOpCode", "unknown opcode: %08x", op << 24);
            return false;
        }
    }
    // Most words take one immediate or one displacement.
    if (row->operands[1] == FC_NONE) {
        FcFieldId f = row->operands[0];
        uint32_t w = fc_word(op);
        if (f == FC_NONE) {
            out = w;
            return true;
        }
        if (f == FC_IMM && a >= 0 && static_cast<unsigned>(a) <= fc_field_max(FC_IMM)) {
            out = w | static_cast<uint32_t>(a);
            return true;
        }
        if (f == FC_DISP && ((a >= 0 && a < FWC_MAXDISP) || is_verdict(static_cast<unsigned>(a)))) {
            out = w | static_cast<uint32_t>(a);
            return true;
        }
    }
    const int args[4] = {a, b, c, d};
    Encoder e(op);
    // A register range (popreg, pushreg) is checked before its count.
    if (row->flags & FC_SRRANGE) {
        int sr = 0, n = 0;
        for (int i = 0; i < 4; i++) {
            if (row->operands[i] == FC_SR)
                sr = args[i];
            else if (row->operands[i] == FC_N)
                n = args[i];
        }
        e.sr(sr, n);
        if (!e.ok)
            return false;
    }
    for (int i = 0; i < 4 && row->operands[i] != FC_NONE; i++) {
        FcFieldId f = row->operands[i];
        if (f == FC_DISP)
            e.disp(args[i]);
        else if (f == FC_SR && !(row->flags & FC_SRRANGE))
            e.sr(args[i], 1);
        else if (f != FC_SR)
            e.field(f, args[i]);
    }
    out = e.word;
    return e.ok;
}

// Returns 0 when encode rejects the register range.
uint32_t EncodeOpCode(unsigned opcode, int a, int b, int c, int d)
{
    uint32_t w = 0;
    return encode(opcode, a, b, c, d, w) ? w : 0;
}

// Every leaf counts as one word in blk->len. A null str leaves the name empty.
static void put_leaf(CodeBlock *blk, int vt, uint32_t word, const char *str, const char *func)
{
    CodeSon &s = next_son(blk, func);
    s.kind = SON_LEAF;
    s.len = 1;
    s.valtype = vt;
    s.word = word;
    if (str)
        s.str = str;
    blk->nsons++;
    blk->len++;
}

// When the register range is rejected, nothing is appended and -1 is returned.
int PutOpCode(CodeBlock *blk, unsigned opcode, int a, int b, int c, int d)
{
    uint32_t w = 0;
    if (!encode(opcode, a, b, c, d, w))
        return -1;
    put_leaf(blk, VT_INT, w, nullptr, "PutOpCode");
    return 0;
}

int PutIntVal(CodeBlock *blk, uint32_t value)
{
    put_leaf(blk, VT_INT, value, nullptr, "PutIntVal");
    return 0;
}

int PutString(CodeBlock *blk, const char *s)
{
    put_leaf(blk, VT_STRING, 0, s ? s : "", "PutString");
    return 0;
}

int PutTableName(CodeBlock *blk, const char *s)
{
    put_leaf(blk, VT_TABNAME, 0, s ? s : "", "PutTableName");
    return 0;
}

int PutBlock(CodeBlock *parent, CodeBlock *child)
{
    // Ownership is taken before any check, so the child is freed however this function is left.
    std::unique_ptr<CodeBlock> own(child);
    if (!child)
        interr(1, 0, "PutBlock", "null block");
    CodeSon &s = next_son(parent, "PutBlock");
    s.kind = SON_BLOCK;
    s.len = child->len;
    s.valtype = 0;
    parent->len += child->len;
    parent->unexpanded += child->unexpanded;
    parent->growth += child->growth;
    parent->maxdisp = std::max(parent->maxdisp, child->maxdisp);
    s.blk = std::move(own);
    parent->nsons++;
    return 0;
}

// Length, unexpanded count and growth that a son contributes.
static void son_totals(const CodeSon &s, int &len, int &unexp, int &growth)
{
    // A leaf counts one word, an unused son zero. Only sub-blocks carry unexpanded counts and
    // growth.
    len = s.kind == SON_BLOCK ? s.blk->len : (s.kind == SON_LEAF ? 1 : 0);
    unexp = s.kind == SON_BLOCK ? s.blk->unexpanded : 0;
    growth = s.kind == SON_BLOCK ? s.blk->growth : 0;
}

// The old son's contribution is subtracted before the new one is added. maxdisp can only rise,
// even when the replaced son held the larger value.
int PutBlockAt(CodeBlock *parent, int index, CodeBlock *child)
{
    std::unique_ptr<CodeBlock> own(child);
    if (!parent || !child)
        interr(1, 0, "PutBlockAt", "null block");
    if (index < 0 || index >= parent->nsons)
        interr(1, 0, "PutBlockAt", "no son %d", index);
    CodeSon &s = parent->sons[index];
    int olen, ounexp, ogrowth;
    son_totals(s, olen, ounexp, ogrowth);
    parent->len += child->len - olen;
    parent->unexpanded += child->unexpanded - ounexp;
    parent->growth += child->growth - ogrowth;
    parent->maxdisp = std::max(parent->maxdisp, child->maxdisp);
    s.kind = SON_BLOCK;
    s.len = child->len;
    s.valtype = 0;
    s.word = 0;
    s.str.clear();
    s.blk = std::move(own);
    return 0;
}

// Example: a 1-word name leaf (olen 1, growth 0) replaced by a 5-word block gives oulen 1, dlen 4
// and child growth 4. PutBlockAt then adds 4 to the parent's length and growth, and 4 is returned
// for AdjustBlock on each ancestor.
int SubstituteSon(CodeBlock *parent, int index, CodeBlock *child)
{
    if (!parent || !child)
        interr(1, 0, "SubstituteSon", "null block");
    if (index < 0 || index >= parent->nsons)
        interr(1, 0, "SubstituteSon", "no son %d", index);
    const CodeSon &s = parent->sons[index];
    int olen, ounexp, ogrowth;
    son_totals(s, olen, ounexp, ogrowth);
    // Unsubstituted length of the replaced son.
    int oulen = olen - ogrowth;
    int dlen = child->len - olen;
    child->growth = child->len - oulen;
    PutBlockAt(parent, index, child);
    return dlen;
}

// Later sons are moved down one slot and the last slot is reset. The lost word is booked as growth
// -1, so BlockULen of the parent is unchanged.
int RemoveSon(CodeBlock *parent, int index)
{
    if (!parent)
        interr(1, 0, "RemoveSon", "null block");
    if (index < 0 || index >= parent->nsons)
        interr(1, 0, "RemoveSon", "no son %d", index);
    if (parent->sons[index].kind != SON_LEAF)
        interr(1, 0, "RemoveSon", "son %d is no leaf", index);
    for (int i = index; i + 1 < parent->nsons; i++)
        parent->sons[i] = std::move(parent->sons[i + 1]);
    parent->sons[parent->nsons - 1] = CodeSon{};
    parent->nsons--;
    parent->len--;
    parent->growth--;
    return -1;
}

void AdjustBlock(CodeBlock *blk, int dlen)
{
    blk->len += dlen;
    blk->growth += dlen;
}

void BlockAttr(CodeBlock *blk, int attr)
{
    if (!blk)
        interr(1, 0, "BlockAttr", "null block");
    blk->attr = attr;
}

int BlockLen(const CodeBlock *blk) { return blk ? blk->len : 0; }

// Marks only the last son appended, so it must be called right after the leaf it types.
void SetValType(CodeBlock *blk, int vt)
{
    if (!blk || blk->nsons == 0)
        interr(1, 0, "SetValType", "null block");
    blk->sons[blk->nsons - 1].valtype = vt;
}

int GetValType(const CodeBlock *blk)
{
    if (!blk || blk->nsons == 0)
        interr(1, 0, "GetValType", "null block");
    return blk->sons[blk->nsons - 1].valtype;
}

// A single VT_INT leaf under attribute A_CONST, exactly the shape IsConst tests for.
CodeBlock *MakeConst(uint32_t value)
{
    CodeBlock *b = NewBlock(A_CONST);
    PutIntVal(b, value);
    return b;
}

// ---- expansion ------------------------------------------------------------------

int ExpandBlock(CodeBlock *blk, int attr)
{
    // A pending block is rewritten in place by the resolver. Any other block is walked
    // recursively, and each changed son's length, unexpanded count and growth are added to this
    // block as differences, since the son changes in place. Anything still unexpanded afterwards
    // is an internal error.
    if (!blk || blk->unexpanded == 0)
        return 0;
    if (blk->attr == A_PENDING) {
        if (!fwc_resolve_pending || fwc_resolve_pending(blk, attr) != 0)
            interr(1, 0, "ExpandBlock", "cannot expand block");
    } else {
        for (int i = 0; i < blk->nsons; i++) {
            CodeSon &s = blk->sons[i];
            if (s.kind != SON_BLOCK || s.blk->unexpanded == 0)
                continue;
            CodeBlock *c = s.blk.get();
            int olen = c->len, ounexp = c->unexpanded, ogrowth = c->growth;
            ExpandBlock(c, attr);
            blk->len += c->len - olen;
            blk->unexpanded += c->unexpanded - ounexp;
            blk->growth += c->growth - ogrowth;
            blk->maxdisp = std::max(blk->maxdisp, c->maxdisp);
            s.len = c->len;
        }
    }
    if (blk->unexpanded != 0)
        interr(1, 0, "ExpandBlock", "cannot expand block");
    return 0;
}

// The BlockPtr frees the child if expansion leaves early; release() passes it to PutBlock, which
// takes ownership.
int ExpandPutBlock(CodeBlock *parent, CodeBlock *child, int attr)
{
    BlockPtr own(child);
    ExpandBlock(child, attr);
    return PutBlock(parent, own.release());
}
