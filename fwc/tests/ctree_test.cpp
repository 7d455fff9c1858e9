// Code blocks and instruction encoding.
#include "codegen_util.h"

namespace {

using CtreeTest = CodegenTest;

// Drives the code-block layer directly through the CodegenTest fixture. PutOpCode packs an opcode
// and up to four operands into one instruction word and appends it as a son of a block. PutBlock,
// PutBlockAt, SubstituteSon and RemoveSon graft or drop sons while keeping the block's len, growth
// and unexpanded totals in step. Bad opcodes or operands are checked as internal errors with
// EXPECT_INTERR, or as a thrown FwcAbandon whose text lands in messages. ExpandBlock replaces
// A_PENDING blocks through fwc_resolve_pending, which the last test sets and then clears.
struct Enc {
    unsigned op;
    int a, b, c, d;
    uint32_t word;
};

TEST_F(CtreeTest, EncodesEveryOperandLayout)
{
    // The opcode fills the top byte. In IN and SETWTO, a, b and c land in bits 0-11, 12-15 and
    // 16-23: IN 0, 1, 3 gives 0x50031000. PUSHLIT takes a 24-bit literal, and LOG packs 0x40 |
    // 3<<10 | 5<<17 = 0x0a0c40 under its opcode.
    const Enc cases[] = {
        {OP_PUSHL, 0xc, 0, 0, 0, 0x0100000c},
        {OP_PUSHB, 0x9, 3, X_L2H, 0, 0x03803009},
        {OP_PUSHBLK, 9, 2, 2, X_B2H, 0x06422009},
        {OP_PUSHLIT, 0x345678, 0, 0, 0, 0x04345678},
        {OP_PUSHSETH, 0x12, 0, 0, 0, 0x0d000012},
        {OP_POP, 1, 0, 0, 0, 0x07001000},
        {OP_DUP, 1, 0, 0, 0, 0x08001000},
        {OP_PUSHLA, 1, X_B2H, 0, 0, 0x0a401000},
        {OP_TNOT, 3, 0, 0, 0, 0x15000003},
        {OP_TST, V_ACCEPT, 0, 0, 0, 0x13000ff2},
        {OP_BRANCH, V_ACCEPT, 0, 0, 0, 0x60000ff2},
        {OP_EQ, 4079, 0, 0, 0, 0x40000fef},
        {OP_ANDBH, 0xff0000, 0, 0, 0, 0x28ff0000},
        {OP_IN, 0, 1, 3, 0, 0x50031000},
        {OP_SETWTO, 1, 2, 0xff, 0, 0x54ff2001},
        {OP_GETSR, 5, 0, 7, 0, 0xb2070005},
        {OP_ADD, 5, 0, 0, 0, 0x70000005},
        {OP_SGN, 0, 0, 0, 0, 0x75000000},
        {OP_INDOM, 0, 5, 0, 0, 0x82005000},
        {OP_LOG, 0x40, 3, 5, 0, 0x900a0c40},
        {OP_TRAP, 7, 2, 0, 0, 0x91002007},
        {OP_SETREG, 5, 2, 0, 0, 0xa0002005},
        {OP_SETREG, 0xfff, 15, 0, 0, 0xa000ffff},
        {OP_GETREG, 4, 0, 0, 0, 0xa1004000},
        {OP_POPREG, 3, 13, 0, 0, 0xa200d003},
        {OP_PUSHSREG, 1, 0, 0, 0, 0xa3000001},
        {OP_DIRECTIVE, DIR_FWRULE, 0, 0, 0, 0xf0000002},
    };
    for (const Enc &e : cases) {
        BlockPtr b(NewBlock(A_VALUE));
        // Each call must add exactly one son, the encoded word, and one to the block's length.
        ASSERT_EQ(PutOpCode(b.get(), e.op, e.a, e.b, e.c, e.d), 0);
        ASSERT_EQ(b->nsons, 1);
        EXPECT_EQ(b->sons[0].word, e.word) << std::hex << "opcode " << e.op;
        EXPECT_EQ(b->len, 1);
    }
}

TEST_F(CtreeTest, RefusedOpcodesAreInternalErrors)
{
    struct {
        unsigned op;
        const char *msg;
    } cases[] = {
        {0x30, "INTERNAL ERROR in PutOpCode: unknown opcode: 30000000"},
        {0xc1, "unknown opcode: c1000000"},
        {0xd0, "unknown opcode: d0000000"},
        {0xe7, "unknown opcode: e7000000"},
        {0xa4, "unknown F_SEG opcode: a4000000"},
        {0xaf, "unknown F_SEG opcode: af000000"},
    };
    // Each message shows the opcode shifted into the top byte. 0xa4 and 0xaf share the high nibble
    // of SETREG to PUSHSREG (0xa0-0xa3) and get the F_SEG message.
    for (auto &c : cases) {
        BlockPtr b(NewBlock(A_VALUE));
        EXPECT_INTERR(PutOpCode(b.get(), c.op), c.msg);
    }
}

TEST_F(CtreeTest, DisplacementLimit)
{
    BlockPtr b(NewBlock(A_BOOL));
    // FWC_MAXDISP - 1 passes, and a verdict such as V_VANISH also passes as a TST operand.
    EXPECT_EQ(PutOpCode(b.get(), OP_TNOT, FWC_MAXDISP - 1), 0);
    EXPECT_EQ(PutOpCode(b.get(), OP_TST, V_VANISH), 0);
    // 4080 is the verdict "drop"; beyond the field it is too big.
    EXPECT_INTERR(PutOpCode(b.get(), OP_TNOT, 4096), "displacement too big 4096 \\(max = 4080\\)");
    EXPECT_INTERR(PutOpCode(b.get(), OP_IN, 5000, 0, 1), "displacement too big 5000");
    // The literal field is 24 bits wide, so 0x1000000 is one past it.
    EXPECT_INTERR(PutOpCode(b.get(), OP_PUSHLIT, 0x1000000), "out of range");
}

TEST_F(CtreeTest, SegmentRegisterOverflowIsAUserError)
{
    BlockPtr b(NewBlock(A_VALUE));
    // sreg 13 with 3 registers reaches 16 and passes; sreg 14 with 3 makes 17 and is refused, as
    // is sreg 16 for PUSHL.
    EXPECT_EQ(PutOpCode(b.get(), OP_POPREG, 3, 13), 0);
    EXPECT_THROW(PutOpCode(b.get(), OP_POPREG, 3, 14), FwcAbandon);
    EXPECT_NE(messages.find("ERROR: sreg '14' + nreg '3' overflows"), std::string::npos);
    EXPECT_THROW(PutOpCode(b.get(), OP_PUSHL, 0, 16, 0), FwcAbandon);
    // Neither refused call added a son.
    EXPECT_EQ(b->nsons, 1);
    // Without a recovery point the error is counted and nothing is added.
    fwc_set_recovery(false);
    int errs = fw_nerrs;
    EXPECT_EQ(PutOpCode(b.get(), OP_PUSHSREG, 17, 0), -1);
    EXPECT_EQ(fw_nerrs, errs + 1);
    EXPECT_EQ(b->nsons, 1);
    // Puts back the error count this case raised.
    fw_nerrs = errs;
}

TEST_F(CtreeTest, NineSonsIsAnInternalError)
{
    BlockPtr b(NewBlock(A_VALUE));
    // FWC_MAXSONS values fill the son table, so any further son, whether word or block, is
    // refused.
    for (int i = 0; i < FWC_MAXSONS; i++)
        PutIntVal(b.get(), static_cast<uint32_t>(i));
    EXPECT_INTERR(PutOpCode(b.get(), OP_SGN), "node son table overflow");
    EXPECT_INTERR(PutBlock(b.get(), NewBlock(A_VALUE)), "node son table overflow");
}

TEST_F(CtreeTest, PutBlockAddsTotalsAndDupIsDeep)
{
    BlockPtr parent(NewBlock(A_VALUE));
    CodeBlock *child = NewBlock(A_VALUE);
    PutOpCode(child, OP_PUSHL, 8, 0, 0);
    PutString(child, "param");
    child->maxdisp = 12;
    child->growth = 2;
    child->unexpanded = 1;
    PutOpCode(parent.get(), OP_PUSHLIT, 1);
    parent->maxdisp = 40;
    PutBlock(parent.get(), child);
    // 3 = the parent's pushlit plus the child's two sons. growth and unexpanded come up from the
    // child, and maxdisp stays the parent's 40.
    EXPECT_EQ(BlockLen(parent.get()), 3);
    EXPECT_EQ(parent->growth, 2);
    EXPECT_EQ(parent->unexpanded, 1);
    EXPECT_EQ(parent->maxdisp, 40);
    EXPECT_EQ(parent->sons[1].len, 2);

    // Changing a string deep inside the original leaves the copy's string alone, so BlockDup
    // copies nested blocks and their strings.
    BlockPtr copy(BlockDup(parent.get()));
    parent->sons[1].blk->sons[1].str = "changed";
    EXPECT_EQ(copy->sons[1].blk->sons[1].str, "param");
    EXPECT_EQ(copy->len, 3);
    EXPECT_EQ(copy->sons[1].blk->sons[0].word, 0x01000008u);

    SetValType(parent.get(), VT_TABLE);
    EXPECT_EQ(GetValType(parent.get()), VT_TABLE);
    // A block without sons has no value type to read.
    BlockPtr empty(NewBlock(A_VALUE));
    EXPECT_INTERR(GetValType(empty.get()), "null block");
}

TEST_F(CtreeTest, PutBlockAtAndSubstitutionKeepTotals)
{
    BlockPtr parent(NewBlock(A_VALUE));
    PutOpCode(parent.get(), OP_PUSHLIT, 1);
    PutString(parent.get(), "a");
    PutTableName(parent.get(), "t");
    EXPECT_EQ(parent->len, 3);

    CodeBlock *arg = NewBlock(A_VALUE);
    for (int i = 0; i < 4; i++)
        PutOpCode(arg, OP_PUSHLIT, i);
    // The four-word arg replaces the one-leaf son 1, so len = 3 - 1 + 4 = 6. The returned growth
    // of 3 is recorded in both parent and arg.
    EXPECT_EQ(SubstituteSon(parent.get(), 1, arg), 3);
    EXPECT_EQ(parent->len, 6);
    EXPECT_EQ(parent->growth, 3);
    EXPECT_EQ(arg->growth, 3);  // unsubstituted length 1, the leaf it replaced
    // Dropping the table-name son takes len to 5 and growth to 2, leaving the unsubstituted length
    // at 5 - 2 = 3.
    EXPECT_EQ(RemoveSon(parent.get(), 2), -1);
    EXPECT_EQ(parent->len, 5);
    EXPECT_EQ(parent->growth, 2);
    EXPECT_EQ(BlockULen(parent.get()), 3);

    CodeBlock *other = NewBlock(A_VALUE);
    PutOpCode(other, OP_SGN);
    // The one-word block replaces arg at son 1, so len = 5 - 4 + 1 = 2 and growth = 2 - 3 = -1.
    PutBlockAt(parent.get(), 1, other);
    EXPECT_EQ(parent->len, 2);
    EXPECT_EQ(parent->growth, -1);  // the removed leaf still counts
}

TEST_F(CtreeTest, ExpandNeedsAResolverForPendingReferences)
{
    BlockPtr plain(NewBlock(A_VALUE));
    PutOpCode(plain.get(), OP_PUSHLIT, 1);
    EXPECT_EQ(ExpandBlock(plain.get(), A_VALUE), 0);

    BlockPtr pending(NewBlock(A_PENDING));
    PutString(pending.get(), "m");
    pending->unexpanded = 1;
    // A pending block cannot be expanded while no resolver is set.
    EXPECT_INTERR(ExpandBlock(pending.get(), A_VALUE), "cannot expand block");

    // A resolver that turns the reference into a constant 7; the totals of
    // the enclosing block follow.
    fwc_resolve_pending = [](CodeBlock *p, int) {
        *p = CodeBlock{};
        p->attr = A_CONST;
        PutIntVal(p, 7);
        return 0;
    };
    BlockPtr outer(NewBlock(A_VALUE));
    CodeBlock *ref = NewBlock(A_PENDING);
    CodeBlock *body = NewBlock(A_VALUE);
    PutOpCode(body, OP_PUSHLIT, 1);
    PutOpCode(body, OP_PUSHLIT, 2);
    PutBlock(ref, body);
    ref->unexpanded = 1;
    PutBlock(outer.get(), ref);
    // Before expansion the outer block counts the pending block's two-word body and its one
    // unexpanded mark.
    EXPECT_EQ(outer->unexpanded, 1);
    EXPECT_EQ(outer->len, 2);
    EXPECT_EQ(ExpandBlock(outer.get(), A_VALUE), 0);
    EXPECT_EQ(outer->unexpanded, 0);
    EXPECT_EQ(outer->len, 1);
    // Clearing the resolver keeps it out of other tests.
    fwc_resolve_pending = nullptr;
}

} // namespace
