// Code blocks of the policy compiler: the small trees that the grammar
// actions build for every expression, and the instruction words of the
// filter code that end up in their leaves.
//
// A block has at most 8 sons; each son is a leaf (an instruction word, an
// integer, a string or a table name) or a sub-block owned by the block.
// The functions keep the C-style interface the rest of the compiler uses;
// ownership inside is held by std::unique_ptr, so a block given to
// PutBlock/PutBlockAt belongs to its new parent and is freed with it.
#pragma once

#include "fwc/opcodes.h"

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <memory>
#include <string>

// ---- instruction words ------------------------------------------------------
//
// Opcodes, fields, verdicts and the helpers that read and write words are
// those of the instruction table (fwc/opcodes.h).

constexpr int FWC_MAXOFFSET = 4095; // maximum packet offset of computed addresses

// ---- blocks -------------------------------------------------------------------

// Block attributes.
enum : int {
    A_BOOL = 1, A_END = 5, A_TABLE = 7, A_DYNATTRS = 8, A_CONSTLIST = 9, A_VALUE = 17,
    A_MACRO = 20, A_CONST = 33, A_ADDR = 34, A_STRLIST = 35, A_STRING = 36, A_PENDING = 48,
    A_DOMAIN = 50, A_SCOPE = 52,
};

// Leaf value types. Instruction words and integers are both VT_INT leaves;
// SetValType may mark the last son VT_TABLE or VT_DOMAIN.
enum : int { VT_TABLE = 7, VT_INT = 33, VT_STRING = 36, VT_TABNAME = 49, VT_DOMAIN = 50 };

enum : int { SON_LEAF = 1, SON_BLOCK = 2 };

constexpr int FWC_MAXSONS = 8;

struct CodeBlock;

// The name a leaf holds (an unresolved macro parameter or table name).
// Most leaves hold none, so it takes one pointer; copies are deep.
class SonName {
public:
    SonName() = default;
    SonName(const SonName &o) { *this = o.c_str(); }
    SonName(SonName &&) noexcept = default;
    SonName &operator=(const SonName &o) { return o.p_ == p_ ? *this : *this = o.c_str(); }
    SonName &operator=(SonName &&) noexcept = default;
    SonName &operator=(const char *s);
    SonName &operator=(const std::string &s) { return *this = s.c_str(); }

    const char *c_str() const { return p_ ? p_.get() : ""; }
    bool empty() const { return !p_ || !p_[0]; }
    void clear() { p_.reset(); }
    friend bool operator==(const SonName &a, const char *b);
    friend bool operator==(const SonName &a, const std::string &b) { return a == b.c_str(); }
    friend std::ostream &operator<<(std::ostream &os, const SonName &n);

private:
    std::unique_ptr<char[]> p_;
};

struct CodeSon {
    int kind = 0;     // SON_LEAF or SON_BLOCK
    int len = 0;      // 1 for a leaf, the sub-block's length otherwise (blk->len rules)
    int valtype = 0;  // leaves: VT_*
    uint32_t word = 0;                // instruction word or integer value
    SonName str;                      // VT_STRING / VT_TABNAME leaves
    std::unique_ptr<CodeBlock> blk;   // SON_BLOCK
};

struct CodeBlock {
    int nsons = 0;
    int attr = 0;
    int len = 0;         // code words under this block
    int twomeanings = 0; // name was both a macro and a database name
    int unexpanded = 0;  // pending macro references under this block
    int maxdisp = 0;     // highest constant packet offset read + 1, 4095 if computed
    int growth = 0;      // words added (negative: removed) by parameter substitution
    CodeSon sons[FWC_MAXSONS];

    CodeBlock() = default;
    CodeBlock(CodeBlock &&) = default;
    CodeBlock &operator=(CodeBlock &&) = default;
    // Frees the sub-blocks; below a small depth with a loop, not a
    // recursion: the tree of a long chain of conditions (a or b or c ...)
    // is as deep as the chain is long.
    ~CodeBlock();

    // Blocks come and go by the dozen for every rule: freed ones are kept
    // for reuse (a plain heap allocation in the sanitizer builds).
    static void *operator new(size_t n);
    static void operator delete(void *p, size_t n);
};

// A new empty block with the given attribute. Never returns null.
CodeBlock *NewBlock(int attr);
// Frees a block with its sub-blocks and strings (null is ignored).
void DestructBlock(CodeBlock *blk);
// Empties a block in place (as a new block of attribute 0).
void ClearBlock(CodeBlock *blk);
// Deep copy (strings duplicated).
CodeBlock *BlockDup(const CodeBlock *blk);

// Encodes one instruction and appends it as a leaf. Operands, by opcode:
//   pushl pushs pushb          (offset, sr, x)
//   pushblk                    (offset, sr, length, x)
//   pushlit pushlith pushseth pushreg pushsym, orbl..shiftr, add..rem,
//   directive                  (imm24)
//   pop dup                    (n)
//   pushblka pushla pushsa pushba (sr, x)
//   logic, comparisons, branch (d)
//   in set del nin setwto setnew (d, k, tab)    k = key words - 1
//   put get getsr putwto modify  (n, k, tab)
//   orb andb xorb notb sgn netof  ()
//   indom nindom               (d, domain id)
//   log                        (packet bytes, value count, format id)
//   trap                       (call number, argument count)
//   setreg                     (value or 0xfff, sr)
//   getreg                     (sr)
//   popreg pushreg (0xa3)      (n, sr)
// Unknown opcodes, operands that do not fit their fields and displacements
// of 4080 or more that are not verdicts are internal errors. A segment
// register range beyond the 16 registers is the user error
// "ERROR: sreg '%d' + nreg '%d' overflows" (returns -1 if that returns).
int PutOpCode(CodeBlock *blk, unsigned opcode, int a = 0, int b = 0, int c = 0, int d = 0);
// Encodes an instruction word without appending it (same operands/checks).
uint32_t EncodeOpCode(unsigned opcode, int a = 0, int b = 0, int c = 0, int d = 0);

// Appends value leaves.
int PutIntVal(CodeBlock *blk, uint32_t value);
int PutString(CodeBlock *blk, const char *s);
int PutTableName(CodeBlock *blk, const char *s);
// Appends a sub-block (taking ownership) and adds its length, unexpanded
// count and growth; the maximum packet offset becomes the larger one.
int PutBlock(CodeBlock *parent, CodeBlock *child);
// Replaces son `index` by `child` (taking ownership, freeing the old son)
// and corrects the parent's length, unexpanded count and growth by the
// difference. The parent's ancestors are the caller's business.
int PutBlockAt(CodeBlock *parent, int index, CodeBlock *child);
// Parameter substitution: replaces son `index` (usually a string or table
// name leaf) by `child`, records on `child` the growth that makes its
// unsubstituted length equal the replaced son's, and adds that growth and
// the length difference to `parent`. Returns the length difference, which
// the caller must also add (length and growth alike) to every ancestor
// with AdjustBlock.
int SubstituteSon(CodeBlock *parent, int index, CodeBlock *child);
// Removes son `index` (a leaf merged into the word before it), counting it
// as substitution growth of -1 on `parent`. Returns -1, the length
// difference for the ancestors.
int RemoveSon(CodeBlock *parent, int index);
// Adds a length/growth difference to an ancestor of a substituted son.
// Flattening tells a replacement (its own frame of displacements) from
// its ancestors by this bookkeeping: growth on the replacing block itself,
// sums on the blocks above it. Substitution must go through SubstituteSon,
// RemoveSon and AdjustBlock to keep it.
void AdjustBlock(CodeBlock *blk, int dlen);

void BlockAttr(CodeBlock *blk, int attr);
int BlockLen(const CodeBlock *blk);
// Length before substitution: length less substitution growth.
inline int BlockULen(const CodeBlock *blk) { return blk->len - blk->growth; }
// Value type of the last son ("null block" if there is none).
void SetValType(CodeBlock *blk, int vt);
int GetValType(const CodeBlock *blk);

// True for an integer constant (attribute 33 with its value in son 0).
inline bool IsConst(const CodeBlock *blk)
{
    return blk && blk->attr == A_CONST && blk->nsons >= 1 && blk->sons[0].kind == SON_LEAF &&
           blk->sons[0].valtype != VT_STRING && blk->sons[0].valtype != VT_TABNAME;
}
inline uint32_t ConstVal(const CodeBlock *blk) { return blk->sons[0].word; }
// A new integer constant block.
CodeBlock *MakeConst(uint32_t value);

// Expansion of pending macro references (attribute 48). The resolution of
// one pending block belongs to the macro layer, which installs it here: it
// must rewrite *pending in place into the expanded code (or constant)
// suitable for the context attribute (1 condition, 17 value, 33 constant)
// and return 0, or report the error itself. Without a resolver a pending
// block is the internal error "cannot expand block".
using fwc_resolve_fn = int (*)(CodeBlock *pending, int attr);
extern fwc_resolve_fn fwc_resolve_pending;
int ExpandBlock(CodeBlock *blk, int attr);
// Expands `child` and appends it to `parent`.
int ExpandPutBlock(CodeBlock *parent, CodeBlock *child, int attr);

// Owning handle for blocks held on the C++ side.
struct BlockDeleter {
    void operator()(CodeBlock *b) const { DestructBlock(b); }
};
using BlockPtr = std::unique_ptr<CodeBlock, BlockDeleter>;
