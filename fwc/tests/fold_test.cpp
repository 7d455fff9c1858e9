// Constant folding.
#include "codegen_util.h"

#include "fwc/optimize.h"

namespace {

using FoldTest = CodegenTest;

// Each row folds op over a and b with do_op2 and must give r; OR and AND are logical and give only
// 0 or 1 (5 AND 9 is 1), while ORB, ANDB, XORB and their BL forms work bit by bit.
TEST_F(FoldTest, BinaryOperations)
{
    struct {
        unsigned op;
        uint32_t a, b, r;
    } cases[] = {
        {OP_OR, 0, 7, 1},           {OP_OR, 0, 0, 0},
        {OP_AND, 5, 9, 1},          {OP_AND, 5, 0, 0},
        {OP_ORB, 0xf0, 0x0f, 0xff}, {OP_ORBL, 0x100, 1, 0x101},
        {OP_ANDB, 0xff00, 0x0ff0, 0x0f00}, {OP_ANDBL, 0xffffffff, 0xff, 0xff},
        {OP_XORB, 0xff, 0x0f, 0xf0},       {OP_XORBL, 1, 3, 2},
        {OP_SHIFTL, 1, 4, 16},      {OP_SHIFTL, 1, 33, 2},  // count modulo 32
        {OP_SHIFTR, 0x80000000, 31, 1},    {OP_SHIFTR, 0x80000000, 32, 0x80000000},
        {OP_SHIFTR, 0xffffffff, 28, 0xf},  // zeros come in
        {OP_EQ, 3, 3, 1},           {OP_NE, 3, 3, 0},
        {OP_LT, 1, 0xffffffff, 1},  {OP_GT, 0xffffffff, 1, 1},  // unsigned
        {OP_GE, 2, 2, 1},           {OP_LE, 3, 2, 0},
        {OP_ADD, 0xffffffff, 2, 1}, {OP_SUB, 0, 1, 0xffffffff},
        {OP_MUL, 0x10000, 0x10000, 0},     {OP_DIV, 7, 2, 3},
        {OP_REM, 10, 3, 1},
        {OP_DIV, 0x80000000, 0xffffffff, 0},  // no signed overflow
        {OP_DIV, 5, 0, 0},          {OP_REM, 5, 0, 5},  // by zero: no trap
    };
    // The op and both operands print in hex on failure, so a failing row can be found in the
    // table.
    for (auto &c : cases)
        EXPECT_EQ(do_op2(c.op, c.a, c.b), c.r)
            << std::hex << "op " << c.op << " " << c.a << " " << c.b;
}

TEST_F(FoldTest, UnaryOperations)
{
    EXPECT_EQ(do_op1(OP_NOT, 0), 1u);
    EXPECT_EQ(do_op1(OP_NOT, 42), 0u);
    EXPECT_EQ(do_op1(OP_NOTB, 0x0f0f0f0f), 0xf0f0f0f0u);
    // SGN negates in two's complement: 1 becomes 0xffffffff, and 0x80000000 is its own negation.
    EXPECT_EQ(do_op1(OP_SGN, 1), 0xffffffffu);
    EXPECT_EQ(do_op1(OP_SGN, 0x80000000), 0x80000000u);
    // For this value NETOF clears the low byte, 0x17.
    EXPECT_EQ(do_op1(OP_NETOF, 0xc0a80117), 0xc0a80100u);
}

TEST_F(FoldTest, UnfoldableOperationsAreInternalErrors)
{
    // XOR and ANDBH reach do_op2 but are reported unimplemented, while BRANCH and TST are not
    // folding operations at all; each message carries the op number in decimal.
    EXPECT_INTERR(do_op2(OP_XOR, 1, 0), "operation 20 unimplemented");
    EXPECT_INTERR(do_op2(OP_ANDBH, 1, 0), "operation 40 unimplemented");
    EXPECT_INTERR(do_op2(OP_BRANCH, 1, 0), "unknown op2 96");
    EXPECT_INTERR(do_op1(OP_TST, 1), "unknown op1 19");
}

TEST_F(FoldTest, ConstructorsFoldConstants)
{
    // Wraps each built block in BlockPtr so it is freed, and returns a marker when the constructor
    // did not fold, so the EXPECT_EQ on that line fails as well.
    auto value = [](CodeBlock *b) {
        BlockPtr own(b);
        EXPECT_TRUE(IsConst(b));
        return IsConst(b) ? ConstVal(b) : 0xdeadbeef;
    };
    EXPECT_EQ(value(make_arith(nullptr, MakeConst(10), MakeConst(3), OP_REM, A_VALUE)), 1u);
    EXPECT_EQ(value(make_logic(nullptr, MakeConst(1), MakeConst(0), OP_OR, 0, A_BOOL)), 1u);
    EXPECT_EQ(value(make_comp(nullptr, MakeConst(1), MakeConst(2), OP_LT, 0, A_BOOL)), 1u);
    EXPECT_EQ(value(make_bit(nullptr, MakeConst(1), MakeConst(8), OP_SHIFTL, A_VALUE)), 256u);
    EXPECT_EQ(value(make_logic1(nullptr, MakeConst(0), OP_NOT, 0, A_BOOL)), 1u);
    EXPECT_EQ(value(make_arith1(nullptr, MakeConst(2), OP_SGN, A_VALUE)), 0xfffffffeu);
    EXPECT_EQ(value(make_bit1(nullptr, MakeConst(0), OP_NOTB, A_VALUE)), 0xffffffffu);
    EXPECT_EQ(value(make_inet(nullptr, MakeConst(0x12345678), A_VALUE)), 0x12345600u);
    // Dividing by a constant zero folds to 0 and leaves a warning in messages instead of stopping.
    EXPECT_EQ(value(make_arith(nullptr, MakeConst(1), MakeConst(0), OP_DIV, A_VALUE)), 0u);
    EXPECT_NE(messages.find("WARNING: division by zero"), std::string::npos);
    EXPECT_INTERR(make_logic(nullptr, MakeConst(1), MakeConst(0), OP_XOR, 0, A_BOOL),
                  "operation 20 unimplemented");
}

TEST_F(FoldTest, IdentifiersUsedAsValuesWarn)
{
    // Two constants tagged as table and domain identifiers are still added; each operand gives its
    // own warning.
    CodeBlock *t = MakeConst(2);
    SetValType(t, VT_TABLE);
    CodeBlock *d = MakeConst(3);
    SetValType(d, VT_DOMAIN);
    BlockPtr r(make_arith(nullptr, t, d, OP_ADD, A_VALUE));
    EXPECT_NE(messages.find("WARNING: value is a table identifier"), std::string::npos);
    EXPECT_NE(messages.find("WARNING: value is a domain identifier"), std::string::npos);
}

} // namespace
