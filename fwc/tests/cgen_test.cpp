// Code shapes of the constructors, rule flattening and directives.
#include "codegen_util.h"

#include "fwc/optimize.h"

#include <random>

namespace {

using CgenTest = CodegenTest;
using L = std::vector<std::string>;

// A constant that fits in 24 bits becomes a single pushlit. A wider one is split into a pushlit of
// its low 24 bits followed by a pushseth of its top byte. For example, 0x12345678 gives pushlit
// 345678 and pushseth 12, while 0xffffff still takes one word.
TEST_F(CgenTest, ConstantsBecomeCode)
{
    EXPECT_EQ(ListingOf(sval2sexpr(MakeConst(1))), (L{"pushlit 1"}));
    EXPECT_EQ(ListingOf(sval2sexpr(MakeConst(0x12345678))), (L{"pushlit 345678", "pushseth 12"}));
    EXPECT_EQ(ListingOf(sval2sexpr(MakeConst(0xffffffff))), (L{"pushlit ffffff", "pushseth ff"}));
    EXPECT_EQ(ListingOf(sval2sexpr(MakeConst(0xffffff))), (L{"pushlit ffffff"}));
}

TEST_F(CgenTest, Actions)
{
    // An accept with no condition flattens to a single word, so the raw word is compared instead
    // of a listing.
    BlockPtr accept(make_term_action(nullptr, V_ACCEPT, nullptr, A_BOOL));
    EXPECT_EQ(Words(accept.get()), (std::vector<uint32_t>{0x60000ff2}));
    BlockPtr end(make_end(nullptr));
    EXPECT_EQ(Words(end.get()), (std::vector<uint32_t>{0x60000ff0}));
    // make_end also marks its block with the A_END attribute, besides emitting its single word.
    EXPECT_EQ(end->attr, A_END);

    // A drop under a nonzero constant condition is emitted bare. Under a constant 0 the action
    // vanishes and only the construct's value, pushlit 1, is left.
    EXPECT_EQ(ListingOf(make_term_action(nullptr, V_DROP, MakeConst(5), A_BOOL)), (L{"do drop"}));
    EXPECT_EQ(ListingOf(make_term_action(nullptr, V_DROP, MakeConst(0), A_BOOL)),
              (L{"pushlit 1"}));
    // A run-time condition is pushed and tested by tst reject, and the construct's value 1 is
    // pushed afterwards.
    EXPECT_EQ(ListingOf(make_term_action(nullptr, V_REJECT, Var(), A_BOOL)),
              (L{"pushreg 3", "tst reject", "pushlit 1"}));

    // Builds a fresh two-word action block on each call, so every construct below is given its own
    // block.
    auto action = [] {
        CodeBlock *b = NewBlock(A_BOOL);
        PutOpCode(b, OP_PUSHLIT, 0xffffff);
        PutOpCode(b, OP_LOG, 0, 1, 1);
        return b;
    };
    // Without a condition, and with a nonzero constant one, the action's code is emitted alone.
    EXPECT_EQ(ListingOf(make_nonterm_action(nullptr, action(), nullptr, A_BOOL)),
              (L{"pushlit ffffff", "log 1 1"}));
    EXPECT_EQ(ListingOf(make_nonterm_action(nullptr, action(), MakeConst(1), A_BOOL)),
              (L{"pushlit ffffff", "log 1 1"}));
    // A constant false condition: the action never runs and the construct
    // still leaves its (false) value.
    EXPECT_EQ(ListingOf(make_nonterm_action(nullptr, action(), MakeConst(0), A_BOOL)),
              (L{"pushlit 0"}));
    // A run-time condition is evaluated first, and tnot 4 jumps past the pop and both action words
    // when it is false.
    EXPECT_EQ(ListingOf(make_nonterm_action(nullptr, action(), Var(), A_BOOL)),
              (L{"pushreg 3", "tnot 4", "pop 1", "pushlit ffffff", "log 1 1"}));

    // doexp evaluates its operand and pops it, then pushes 1. A constant operand is dropped
    // entirely.
    EXPECT_EQ(ListingOf(make_doexp(nullptr, Var(), A_BOOL)), (L{"pushreg 3", "pop 1", "pushlit 1"}));
    EXPECT_EQ(ListingOf(make_doexp(nullptr, MakeConst(3), A_BOOL)), (L{"pushlit 1"}));
    // With a run-time condition, not 3 skips the body and its pop. The construct's value is always
    // the trailing pushlit 1.
    EXPECT_EQ(ListingOf(make_ifexp(nullptr, Var(1), Var(2), A_BOOL)),
              (L{"pushreg 1", "not 3", "pushreg 2", "pop 1", "pushlit 1"}));
    // A nonzero constant condition leaves only the body. A zero one, or a constant body after a
    // plain register push, leaves only the value 1.
    EXPECT_EQ(ListingOf(make_ifexp(nullptr, MakeConst(1), Var(2), A_BOOL)),
              (L{"pushreg 2", "pop 1", "pushlit 1"}));
    EXPECT_EQ(ListingOf(make_ifexp(nullptr, MakeConst(0), Var(2), A_BOOL)), (L{"pushlit 1"}));
    EXPECT_EQ(ListingOf(make_ifexp(nullptr, Var(1), MakeConst(1), A_BOOL)), (L{"pushlit 1"}));
    // A condition that acts still runs when the body is constant.
    EXPECT_EQ(ListingOf(make_ifexp(nullptr, action(), MakeConst(1), A_BOOL)),
              (L{"pushlit ffffff", "log 1 1", "pop 1", "pushlit 1"}));
}

// Each case is an offset and length read from packet data, the expected listing and the block's
// expected maxdisp. For fixed forms maxdisp is offset plus size read: 12+4 = 0x10, 13+4 = 0x11,
// 9+2 = 11, 14+4 = 18. Offset 13 is not given the short pushl form, nor is a 2-byte read at odd
// offset 9 given pushs. Large offsets and lengths push both values and use pushblka, with maxdisp
// 0xfff.
TEST_F(CgenTest, PacketData)
{
    struct {
        uint32_t off;
        int len;  // 0: [o], else [o:len]
        L code;
        // The expected maxdisp of the constructed block.
        int maxdisp;
    } cases[] = {
        {12, 0, {"pushl sr0[c] "}, 0x10},
        {13, 0, {"pushlit d", "pushla sr0 "}, 0x11},
        {0x1000, 0, {"pushlit 1000", "pushla sr0 "}, 0xfff},
        {9, 1, {"pushb sr0[9] "}, 10},
        {9, 2, {"pushblk sr0[9:2] "}, 11},
        {8, 2, {"pushs sr0[8] "}, 10},
        {12, 4, {"pushl sr0[c] "}, 16},
        {14, 4, {"pushblk sr0[e:4] "}, 18},
        {0, 0x40, {"pushlit 0", "pushlit 40", "pushblka sr0 "}, 0xfff},
        {0x1000, 1, {"pushlit 1000", "pushlit 1", "pushblka sr0 "}, 0xfff},
    };
    for (auto &c : cases) {
        // A zero len selects make_pusha, otherwise make_pushblka. The register argument 0 appears
        // as sr0 in the listing.
        BlockPtr b(c.len ? make_pushblka(nullptr, MakeConst(c.off), MakeConst(c.len), 0, nullptr,
                                         A_VALUE)
                         : make_pusha(nullptr, MakeConst(c.off), 0, nullptr, A_VALUE));
        EXPECT_EQ(Listing(b.get()), c.code) << c.off << ":" << c.len;
        EXPECT_EQ(b->maxdisp, c.maxdisp) << c.off << ":" << c.len;
    }
    // A computed offset is pushed at run time through register 2, listed as sr2, and gives maxdisp
    // 0xfff because its value is unknown.
    BlockPtr computed(make_pusha(nullptr, Var(), 2, nullptr, A_VALUE));
    EXPECT_EQ(Listing(computed.get()), (L{"pushreg 3", "pushla sr2 "}));
    EXPECT_EQ(computed->maxdisp, 0xfff);
    BlockPtr blka(make_pushblka(nullptr, MakeConst(4), Var(), 1, nullptr, A_VALUE));
    EXPECT_EQ(Listing(blka.get()), (L{"pushlit 4", "pushreg 3", "pushblka sr1 "}));
    EXPECT_EQ(blka->maxdisp, 0xfff);
    // The maximum offset of a nested address is kept.
    BlockPtr outer(make_comp(nullptr, make_pusha(nullptr, MakeConst(20), 0, nullptr, A_VALUE),
                             MakeConst(1), OP_EQ, 0, A_BOOL));
    // The comparison inherits the nested pusha's 24, which is offset 20 plus the 4 bytes read,
    // though its own code reads no packet data.
    EXPECT_EQ(outer->maxdisp, 24);
}

// Each case gives the rule's byte-order word, the global byte order and the expected transform. A
// null word gives X_NONE. Under a little border, "b" and "big" give X_B2H. "l" gives X_L2H even
// under big, and "u" gives X_NONE.
TEST_F(CgenTest, ByteOrderWords)
{
    struct {
        const char *border, *word;
        int x;
    } cases[] = {
        {"big", nullptr, X_NONE},     {"big", "b", X_NONE},       {"big", "big", X_NONE},
        {"little", "b", X_B2H},       {"little", "big", X_B2H},   {"big", "l", X_L2H},
        {"unknown", "little", X_L2H}, {"unknown", "u", X_NONE},
    };
    for (auto &c : cases)
        EXPECT_EQ(byte_transform(c.word, c.border), c.x) << c.border << " " << c.word;
    // A word outside the known set is a user error: it throws FwcAbandon and leaves an ERROR
    // message in the collected output.
    EXPECT_THROW(byte_transform("bigger", "unknown"), FwcAbandon);
    EXPECT_NE(messages.find("ERROR: byte transformation <bigger> is unimplemented (Yet)"),
              std::string::npos);

    // The fixture's TearDown sets fw_border back to "unknown".
    fw_border = "little";
    // Under a little border the aligned 4-byte read gains the (b2h) marker. The unaligned read at
    // 13 shows no marker in its listing.
    EXPECT_EQ(ListingOf(make_pushblka(nullptr, MakeConst(12), MakeConst(4), 0, "b", A_VALUE)),
              (L{"pushl sr0[c] (b2h)"}));
    EXPECT_EQ(ListingOf(make_pusha(nullptr, MakeConst(13), 0, "l", A_VALUE)),
              (L{"pushlit d", "pushla sr0 "}));
}

TEST_F(CgenTest, Arithmetic)
{
    // Returns a fresh one-word register push on each call.
    auto a = [] { return Var(); };
    // Add and mul are commutative, so a constant on either side becomes the immediate. Sub keeps
    // its order and pushes both operands.
    EXPECT_EQ(ListingOf(make_arith(nullptr, a(), MakeConst(5), OP_ADD, A_VALUE)),
              (L{"pushreg 3", "add 5"}));
    EXPECT_EQ(ListingOf(make_arith(nullptr, MakeConst(5), a(), OP_ADD, A_VALUE)),
              (L{"pushreg 3", "add 5"}));
    EXPECT_EQ(ListingOf(make_arith(nullptr, MakeConst(5), a(), OP_MUL, A_VALUE)),
              (L{"pushreg 3", "mul 5"}));
    EXPECT_EQ(ListingOf(make_arith(nullptr, MakeConst(5), a(), OP_SUB, A_VALUE)),
              (L{"pushlit 5", "pushreg 3", "sub"}));
    // 0x1000000 is beyond 24 bits, so it is pushed as pushlit 0 and pushseth 1, and div takes both
    // operands from the stack.
    EXPECT_EQ(ListingOf(make_arith(nullptr, a(), MakeConst(0x1000000), OP_DIV, A_VALUE)),
              (L{"pushreg 3", "pushlit 0", "pushseth 1", "div"}));
    // An immediate 0 would mean "operand on the stack": 0 is pushed instead.
    EXPECT_EQ(ListingOf(make_arith(nullptr, a(), MakeConst(0), OP_ADD, A_VALUE)),
              (L{"pushreg 3", "pushlit 0", "add"}));
    EXPECT_EQ(ListingOf(make_arith(nullptr, a(), Var(4), OP_REM, A_VALUE)),
              (L{"pushreg 3", "pushreg 4", "rem"}));
    EXPECT_EQ(ListingOf(make_arith1(nullptr, a(), OP_SGN, A_VALUE)), (L{"pushreg 3", "sgn"}));
    EXPECT_EQ(ListingOf(make_bit1(nullptr, a(), OP_NOTB, A_VALUE)), (L{"pushreg 3", "notb"}));
    EXPECT_EQ(ListingOf(make_inet(nullptr, a(), A_VALUE)), (L{"pushreg 3", "netof"}));
}

// Each case gives the side the constant sits on, its value, the operator and the expected listing.
// A constant within 24 bits uses the l form. A constant with a zero low byte uses the h form with
// its top 24 bits, so 0xff000000 gives andbh ff0000. 0x1000001 fits neither form and is pushed in
// full. Unlike add, xorb keeps an immediate 0, while a shift by 0 pushes it. A constant on the
// left of a shift is pushed because shifting is not commutative.
TEST_F(CgenTest, Bitwise)
{
    struct {
        bool const_left;
        uint32_t c;
        unsigned op;
        L code;
    } cases[] = {
        {false, 0xff000000, OP_ANDB, {"pushreg 3", "andbh ff0000"}},
        {false, 0x1000001, OP_ANDB, {"pushreg 3", "pushlit 1", "pushseth 1", "andb"}},
        {false, 0xff, OP_ORB, {"pushreg 3", "orbl ff"}},
        {false, 0, OP_XORB, {"pushreg 3", "xorbl 0"}},
        {true, 0xff, OP_ANDB, {"pushreg 3", "andbl ff"}},
        {true, 0xabcd0000, OP_XORB, {"pushreg 3", "xorbh abcd00"}},
        {false, 3, OP_SHIFTL, {"pushreg 3", "shiftl 3"}},
        {false, 0, OP_SHIFTR, {"pushreg 3", "pushlit 0", "shiftr"}},
        {true, 3, OP_SHIFTL, {"pushlit 3", "pushreg 3", "shiftl"}},
        {false, 0x1000000, OP_SHIFTL, {"pushreg 3", "pushlit 0", "pushseth 1", "shiftl"}},
    };
    for (auto &c : cases) {
        // The same constant block is placed on either side, and the register operand is always
        // pushreg 3.
        CodeBlock *k = MakeConst(c.c);
        CodeBlock *r = c.const_left ? make_bit(nullptr, k, Var(), c.op, A_VALUE)
                                    : make_bit(nullptr, Var(), k, c.op, A_VALUE);
        EXPECT_EQ(ListingOf(r), c.code) << std::hex << c.c << " op " << c.op;
    }
    EXPECT_EQ(ListingOf(make_bit(nullptr, Var(1), Var(2), OP_ORB, A_VALUE)),
              (L{"pushreg 1", "pushreg 2", "orb"}));
}

TEST_F(CgenTest, LogicAndComparisons)
{
    // An and emits tnot and an or emits ttst, each jumping over the right operand plus the
    // operator: one pushreg and and give tnot 3. A two-word constant with or gives ttst 4. xor
    // evaluates both sides without a jump.
    EXPECT_EQ(ListingOf(make_logic(nullptr, Var(1), Var(2), OP_AND, 0, A_BOOL)),
              (L{"pushreg 1", "tnot 3", "pushreg 2", "and"}));
    EXPECT_EQ(ListingOf(make_logic(nullptr, Var(1), MakeConst(0x12345678), OP_OR, 0, A_BOOL)),
              (L{"pushreg 1", "ttst 4", "pushlit 345678", "pushseth 12", "or"}));
    EXPECT_EQ(ListingOf(make_logic(nullptr, Var(1), Var(2), OP_XOR, 0, A_BOOL)),
              (L{"pushreg 1", "pushreg 2", "xor"}));
    EXPECT_EQ(ListingOf(make_comp(nullptr, Var(1), MakeConst(1), OP_EQ, 0, A_BOOL)),
              (L{"pushreg 1", "pushlit 1", "eq"}));
    EXPECT_EQ(ListingOf(make_logic1(nullptr, Var(1), OP_NOT, 0, A_BOOL)), (L{"pushreg 1", "not"}));
    // Nested: the outer jump skips the whole inner block.
    CodeBlock *inner = make_logic(nullptr, Var(2), Var(3), OP_OR, 0, A_BOOL);
    // The inner or is 4 words, so the outer tnot is 4 + 2 = 6.
    EXPECT_EQ(ListingOf(make_logic(nullptr, Var(1), inner, OP_AND, 0, A_BOOL)),
              (L{"pushreg 1", "tnot 6", "pushreg 2", "ttst 3", "pushreg 3", "or", "and"}));
}

// Code of n words (nested blocks of at most 8 sons).
CodeBlock *LongCode(int n)
{
    CodeBlock *list = nullptr;
    // Each Var is one pushreg word, so the list is n words long whatever its nesting.
    for (int i = 0; i < n; i++)
        list = AppendExpr(list, Var());
    return list;
}

TEST_F(CgenTest, JumpsOf4080WordsAreInternalErrors)
{
    // and: tnot len(b) + 2; 4077 words still fit, 4078 make 4080.
    BlockPtr ok(make_logic(nullptr, Var(1), LongCode(4077), OP_AND, 0, A_BOOL));
    // Word 1 is the tnot, and 0xfef is 4079, that is 4077 + 2.
    EXPECT_EQ(Words(ok.get())[1], 0x15000fefu);
    // With 4078 words the displacement reaches 4080, which equals the stated maximum and is still
    // refused. The internal error ends a death-test child with status 1.
    EXPECT_INTERR(make_logic(nullptr, Var(1), LongCode(4078), OP_AND, 0, A_BOOL),
                  "displacement too big 4080 \\(max = 4080\\)");
}

TEST_F(CgenTest, Registers)
{
    EXPECT_EQ(ListingOf(make_push_context_reg(nullptr, 9, A_VALUE)), (L{"pushreg 9"}));
    // 5 fits setreg's immediate. 0x1000 does not and is pushed first, as is any run-time value.
    EXPECT_EQ(ListingOf(fwc_make_segreg(nullptr, OP_SETREG, 2, MakeConst(5), A_VALUE)),
              (L{"setreg 2 5"}));
    EXPECT_EQ(ListingOf(fwc_make_segreg(nullptr, OP_SETREG, 2, MakeConst(0x1000), A_VALUE)),
              (L{"pushlit 1000", "setreg 2"}));
    EXPECT_EQ(ListingOf(fwc_make_segreg(nullptr, OP_SETREG, 2, Var(), A_VALUE)),
              (L{"pushreg 3", "setreg 2"}));
    EXPECT_EQ(ListingOf(fwc_make_segreg(nullptr, OP_GETREG, 7, nullptr, A_VALUE)),
              (L{"getreg 7"}));
    EXPECT_EQ(ListingOf(fwc_make_segreg(nullptr, OP_POPREG, 3, nullptr, A_VALUE)),
              (L{"popreg 3"}));
    // A pushsreg of register 3 with constant count 4 lists as "pushreg 3 4".
    EXPECT_EQ(ListingOf(fwc_make_segreg(nullptr, OP_PUSHSREG, 3, MakeConst(4), A_VALUE)),
              (L{"pushreg 3 4"}));
    // Register 14 with count 3 is refused with the overflow message checked below. A register push
    // as the count gives "constant expression expected". All three calls throw FwcAbandon.
    EXPECT_THROW(fwc_make_segreg(nullptr, OP_PUSHSREG, 14, MakeConst(3), A_VALUE), FwcAbandon);
    EXPECT_THROW(fwc_make_segreg(nullptr, OP_POPREG, 1, MakeConst(0x7fffffff), A_VALUE),
                 FwcAbandon);
    EXPECT_THROW(fwc_make_segreg(nullptr, OP_POPREG, 1, Var(), A_VALUE), FwcAbandon);
    EXPECT_NE(messages.find("ERROR: sreg '14' + nreg '3' overflows"), std::string::npos);
    EXPECT_NE(messages.find("ERROR: constant expression expected"), std::string::npos);
}

TEST_F(CgenTest, TablesDomainsNets)
{
    CodeBlock *keys = AppendExpr(AppendExpr(nullptr, Var(1)), MakeConst(80));
    // The keys are pushed in order: 80 shows as pushlit 50. The listing shows the table number and
    // the key count less one, so two keys give "in 3 1". A negated lookup uses nin.
    EXPECT_EQ(ListingOf(make_inset_table(nullptr, keys, 2, false, 3, A_BOOL)),
              (L{"pushreg 1", "pushlit 50", "in 3 1"}));
    EXPECT_EQ(ListingOf(make_inset_table(nullptr, Var(1), 1, true, 4, A_BOOL)),
              (L{"pushreg 1", "nin 4 0"}));
    EXPECT_EQ(ListingOf(make_inset_domain(nullptr, Var(1), false, 5, A_BOOL)),
              (L{"pushreg 1", "indom 5", "dup 1", "pushlit 2", "eq drop"}));
    // A constant net is reduced with a NOTE, c0a80117 becoming c0a80100, and compared with netof
    // of the value. Negation makes the comparison ne.
    EXPECT_EQ(ListingOf(make_inset_net(nullptr, Var(1), true, MakeConst(0xc0a80117), A_BOOL)),
              (L{"pushreg 1", "netof", "pushlit a80100", "pushseth c0", "ne"}));
    EXPECT_NE(messages.find("NOTE: c0a80117 converted to c0a80100"), std::string::npos);
    // A run-time argument gets its own netof, and a NOTE tells of the conversion.
    EXPECT_EQ(ListingOf(make_inset_net(nullptr, Var(1), false, Var(2), A_BOOL)),
              (L{"pushreg 1", "netof", "pushreg 2", "netof", "eq"}));
    EXPECT_NE(messages.find("NOTE: set argument converted to net address"), std::string::npos);

    // record <k @ t> in T: the timeout is a key word; the listing hides it.
    CodeBlock *kt = AppendExpr(AppendExpr(nullptr, Var(1)), MakeConst(60));
    // Two key words are pushed, yet the listing's count reads 0.
    EXPECT_EQ(ListingOf(make_list(nullptr, kt, 2, OP_SETWTO, 1, 6, A_BOOL)),
              (L{"pushreg 1", "pushlit 3c", "setwto 6 0"}));
    EXPECT_EQ(ListingOf(make_list(nullptr, Var(1), 1, OP_GETSR, 3, 6, A_BOOL)),
              (L{"pushreg 1", "getsr 6 0 3"}));
    // Lists longer than one block's eight sons keep their order.
    CodeBlock *many = nullptr;
    for (int i = 0; i < 12; i++)
        many = AppendExpr(many, MakeConst(static_cast<uint32_t>(i)));
    // Twelve values cross nested blocks, and the listing must keep 0 to b in order. The count
    // argument 10 shows as 9 in the put word.
    BlockPtr put(make_list(nullptr, many, 10, OP_PUT, 2, 6, A_BOOL));
    L lst = Listing(put.get());
    ASSERT_EQ(lst.size(), 13u);
    const char *hex = "0123456789ab";
    for (size_t i = 0; i < 12; i++)
        EXPECT_EQ(lst[i], std::string("pushlit ") + hex[i]) << i;
    EXPECT_EQ(lst[12], "put 6 9 2");
    CodeBlock *seventeen = nullptr;
    for (int i = 0; i < 17; i++)
        seventeen = AppendExpr(seventeen, Var());
    // A list of 17 items is refused, as is table number 256.
    EXPECT_THROW(make_list(nullptr, seventeen, 17, OP_SET, 0, 1, A_BOOL), FwcAbandon);
    EXPECT_THROW(make_list(nullptr, Var(), 1, OP_SET, 0, 256, A_BOOL), FwcAbandon);
}

TEST_F(CgenTest, LogAndCall)
{
    CodeBlock *fields = AppendExpr(AppendExpr(nullptr, Var(1)), Var(2));
    // Both fields and the value 7 are pushed, so three values precede the log. 4095 appears as
    // 3ff.
    EXPECT_EQ(ListingOf(fwc_make_log(nullptr, fields, 2, 7, 3, 4095, A_BOOL)),
              (L{"pushreg 1", "pushreg 2", "pushlit 7", "log 3 3 3ff"}));
    // -1 is pushed as ffffff, giving the same two words as the action block used in the Actions
    // test.
    EXPECT_EQ(ListingOf(fwc_make_log(nullptr, nullptr, 0, -1, 1, 0, A_BOOL)),
              (L{"pushlit ffffff", "log 1 1"}));
    EXPECT_EQ(ListingOf(fwc_make_log(nullptr, nullptr, 0, 5 << 12, 2, 0, A_BOOL)),
              (L{"pushlit 5000", "log 2 1"}));
    // Both 127 and 128 in these positions are refused with FwcAbandon.
    EXPECT_THROW(fwc_make_log(nullptr, nullptr, 127, -1, 1, 0, A_BOOL), FwcAbandon);
    EXPECT_THROW(fwc_make_log(nullptr, nullptr, 1, -1, 128, 0, A_BOOL), FwcAbandon);

    CodeBlock *args = AppendExpr(nullptr, Var(1));
    // Arguments are pushed before the trap, which carries the call number and the argument count.
    // The call number must be a constant.
    EXPECT_EQ(ListingOf(fwc_make_call(nullptr, MakeConst(9), args, 1, A_VALUE)),
              (L{"pushreg 1", "trap 9 1"}));
    EXPECT_EQ(ListingOf(fwc_make_call(nullptr, MakeConst(9), nullptr, 0, A_VALUE)),
              (L{"trap 9 0"}));
    EXPECT_THROW(fwc_make_call(nullptr, Var(), nullptr, 0, A_VALUE), FwcAbandon);
    EXPECT_NE(messages.find("ERROR: constant expression expected"), std::string::npos);
}

// A macro body "p and x" built with a parameter leaf for p... here the
// parameter is on the right: "x and p", so the tnot jumps over it.
CodeBlock *BodyWithParam(CodeBlock *&param_holder)
{
    // The parameter is a block holding only the string leaf "p". Flattening it alone fails with
    // "unresolved name".
    param_holder = NewBlock(A_VALUE);
    PutString(param_holder, "p");
    // ulen(param) = 1, so tnot 3 is computed now.
    return make_logic(nullptr, Var(1), param_holder, OP_AND, 0, A_BOOL);
}

TEST_F(CgenTest, RetargetsJumpsAfterSubstitutionGrowth)
{
    CodeBlock *holder = nullptr;
    BlockPtr body(BodyWithParam(holder));
    // Son 1 of the and is its tnot word.
    EXPECT_EQ(body->sons[1].word, 0x15000003u);  // tnot 3 before substitution
    // The argument: code with a jump of its own ("y or z", 4 words).
    CodeBlock *arg = make_logic(nullptr, Var(2), Var(3), OP_OR, 0, A_BOOL);
    // The one-word leaf is replaced by the 4-word or, so SubstituteSon returns the growth 4 - 1 =
    // 3.
    int dlen = SubstituteSon(holder, 0, arg);
    EXPECT_EQ(dlen, 3);
    // Applies that growth to the jumps in the block that contains the holder.
    AdjustBlock(body.get(), dlen);
    // An outer construct built over the expanded body uses its
    // unsubstituted length.
    BlockPtr rule(make_logic(nullptr, body.release(), Var(4), OP_OR, 0, A_BOOL));
    // Debug level 1 makes flattening report its back-patching, which is checked below and then
    // turned off.
    fw_debug_level = 1;
    // The inner tnot grows from 3 to 6. The outer ttst 3 skips only pushreg 4 and or.
    EXPECT_EQ(Listing(rule.get()), (L{"pushreg 1", "tnot 6", "pushreg 2", "ttst 3", "pushreg 3",
                                      "or", "and", "ttst 3", "pushreg 4", "or"}));
    EXPECT_NE(messages.find("back patching at 1 by 3"), std::string::npos);
    fw_debug_level = 0;

    // A removed table-name leaf shrinks the jump over it.
    CodeBlock *in = NewBlock(A_BOOL);
    PutBlock(in, Var(5));
    PutOpCode(in, OP_IN, 0, 0, 0);
    PutTableName(in, "t");
    BlockPtr r2(make_logic(nullptr, Var(1), in, OP_AND, 0, A_BOOL));
    EXPECT_EQ(r2->sons[1].word, 0x15000005u);
    // RemoveSon returns the length change, -1 here, which AdjustBlock applies so the tnot becomes
    // 4.
    AdjustBlock(r2.get(), RemoveSon(in, 2));
    EXPECT_EQ(Listing(r2.get()), (L{"pushreg 1", "tnot 4", "pushreg 5", "in 0 0", "and"}));
}

TEST_F(CgenTest, RetargetedJumpTooFarIsAnInternalError)
{
    CodeBlock *holder = nullptr;
    BlockPtr body(BodyWithParam(holder));
    // 8 x 8 x 8 x 8 words of argument: the jump over it grows to 4098.
    CodeBlock *eight = NewBlock(A_VALUE);
    for (int j = 0; j < 8; j++)
        PutOpCode(eight, OP_PUSHLIT, 1);
    for (int level = 0; level < 3; level++) {
        CodeBlock *up = NewBlock(A_VALUE);
        for (int j = 0; j < 8; j++)
            PutBlock(up, BlockDup(eight));
        // Each level is freed after its eight copies are taken with BlockDup.
        DestructBlock(eight);
        eight = up;
    }
    CodeBlock *arg = eight;
    ASSERT_EQ(arg->len, 4096);
    // Growth of 4095 takes tnot 3 to 4098. AdjustBlock accepts it, and only flattening rejects the
    // displacement.
    AdjustBlock(body.get(), SubstituteSon(holder, 0, arg));
    std::vector<uint32_t> w;
    EXPECT_INTERR(FlattenBlock(body.get(), w), "displacement too big 4098");
}

TEST_F(CgenTest, DirectivesAreReplacedAfterOptimizing)
{
    BlockPtr b(NewBlock(A_VALUE));
    // The block holds two directive words and a literal, three words in all.
    PutBlock(b.get(), make_push_fwc_reg(nullptr, DIR_FWLINE, A_VALUE));
    PutBlock(b.get(), make_push_fwc_reg(nullptr, DIR_FWRULE, A_VALUE));
    PutOpCode(b.get(), OP_PUSHLIT, 9);
    // Static so that the captureless lambda can set it.
    static int seen_len;
    fwc_optimizer = [](uint32_t *code, int len, int, int) {
        seen_len = len;
        // The code handed to the optimizer has a zero word right after its last word.
        EXPECT_EQ(code[len], 0u);
        EXPECT_EQ(code[0], 0xf0000001u);  // the optimizer sees the directive
        return len - 1;                     // drops the trailing literal
    };
    std::vector<uint32_t> code;
    // The directives are replaced only after optimizing, becoming literal pushes of 42 and 5, the
    // second and third arguments, in that order. The dropped literal is gone, so two words remain.
    EXPECT_EQ(RuleCode(b.get(), 42, 5, 4, 1, code), 2);
    // Restores the real optimizer, since fwc_optimizer is global.
    fwc_optimizer = OptimizeObj;
    EXPECT_EQ(seen_len, 3);
    EXPECT_EQ(code, (std::vector<uint32_t>{0x0400002a, 0x04000005}));

    // Words with unknown register or directive codes are internal errors, and so is a string leaf
    // left unresolved at flattening.
    std::vector<uint32_t> bad{0xf0000003};
    EXPECT_INTERR(ResolveDirectives(bad, 1, 1), "unknown internal register code f0000003");
    bad = {0xf1000001};
    EXPECT_INTERR(ResolveDirectives(bad, 1, 1), "unknown directive code f1000001");
    BlockPtr s(NewBlock(A_BOOL));
    PutString(s.get(), "x");
    EXPECT_INTERR(Words(s.get()), "unresolved name <x>");
}

TEST_F(CgenTest, OutputBlockWritesListingLines)
{
    BlockPtr rule(make_term_action(nullptr, V_ACCEPT, Var(1), A_BOOL));
    // Zeroed so that the written text ends with a NUL for the comparison.
    char buf[512] = {};
    FILE *f = fmemopen(buf, sizeof buf, "w");
    ASSERT_NE(f, nullptr);
    // Each word is written as its hex form, a tab and its mnemonic. The result is 3, one per word
    // written.
    EXPECT_EQ(OutputBlock(f, rule.get(), 1, 1, 0, 1, 0), 3);
    // Closing flushes the stream into buf before it is compared.
    fclose(f);
    EXPECT_STREQ(buf, "0e000001\tpushreg 1\n13000ff2\ttst accept\n04000001\tpushlit 1\n");
}

} // namespace

// ---- substitution and re-targeting against direct construction -------------------
//
// A macro body built around a parameter leaf, with the argument's code
// substituted afterwards and the displacements re-targeted, must give the
// words of the same expression built with the argument in place.

namespace {

// Builds random expressions from a seed, so two Recipes with the same seed make the same choices.
// param() draws nothing from rng in either mode, so a build with parameter leaves and one with the
// argument in place stay in step.
struct Recipe {
    std::mt19937 rng;
    const CodeBlock *arg;  // null: parameter leaves
    explicit Recipe(unsigned seed, const CodeBlock *a) : rng(seed), arg(a) {}
    // Returns a value from 0 to n - 1 by taking the generator's output modulo n.
    int pick(int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); }

    // A copy of the argument for a direct build, otherwise a fresh "p" leaf.
    CodeBlock *param()
    {
        if (arg)
            return BlockDup(arg);
        CodeBlock *p = NewBlock(A_VALUE);
        PutString(p, "p");
        return p;
    }

    CodeBlock *build(int depth)
    {
        // At depth 0, or one time in four, a leaf is built: the parameter, a push of register 0 to
        // 3, or the constant 7.
        if (depth == 0 || pick(4) == 0) {
            int k = pick(3);
            return k == 0 ? param() : k == 1 ? Var(pick(4)) : MakeConst(7);
        }
        // Picks one of seven constructs. Cases 6 and above fall to a subtraction.
        switch (pick(7)) {
        case 0:
            return make_logic(nullptr, build(depth - 1), build(depth - 1), OP_AND, 0, A_BOOL);
        case 1:
            return make_logic(nullptr, build(depth - 1), build(depth - 1), OP_OR, 0, A_BOOL);
        case 2:
            return make_comp(nullptr, build(depth - 1), build(depth - 1), OP_LT, 0, A_BOOL);
        case 3: {
            // With a constant body only a condition that acts is kept,
            // which differs between a parameter and its argument.
            CodeBlock *c = build(depth - 1), *e = build(depth - 1);
            if (IsConst(e)) {
                DestructBlock(e);
                // Register 0 stands in for a constant body, so ifexp keeps its condition.
                e = Var(0);
            }
            return make_ifexp(nullptr, c, e, A_BOOL);
        }
        case 4:
            return make_term_action(nullptr, V_ACCEPT, build(depth - 1), A_BOOL);
        case 5:
            return make_nonterm_action(nullptr, sval2sexpr(build(depth - 1)), build(depth - 1),
                                       A_BOOL);
        default:
            return make_arith(nullptr, build(depth - 1), build(depth - 1), OP_SUB, A_VALUE);
        }
    }
};

// Replaces every parameter leaf under b by a copy of arg, the way macro
// expansion does; returns the length difference.
int Resolve(CodeBlock *b, const CodeBlock *arg)
{
    int total = 0;
    // Walks the sons of b. Leaf growth here is returned in total, and the caller applies it to its
    // own block, as done above with the holder and the body.
    for (int i = 0; i < b->nsons; i++) {
        CodeSon &s = b->sons[i];
        if (s.kind == SON_LEAF && s.valtype == VT_STRING) {
            total += SubstituteSon(b, i, BlockDup(arg));
        } else if (s.kind == SON_BLOCK) {
            // After the sub-block has been resolved, its growth is applied to b's jumps and the
            // son's recorded length is taken from the grown block.
            int d = Resolve(s.blk.get(), arg);
            if (d) {
                AdjustBlock(b, d);
                s.len = s.blk->len;
                total += d;
            }
        }
    }
    return total;
}

} // namespace

TEST_F(CgenTest, SubstitutionMatchesDirectConstruction)
{
    // Lowered from the fixture's 1 for the 300 cases.
    fw_verbose = 0;
    std::mt19937 seeds(4242);
    int substituted = 0;
    for (int n = 0; n < 300; n++) {
        unsigned seed = seeds();
        // The argument: some code with jumps of its own, and no parameter.
        BlockPtr leaf(Var(2));
        // The argument's builder uses a seed derived from the body's seed but different from it.
        // Its parameter positions receive copies of pushreg 2, so the argument contains no "p"
        // leaves.
        Recipe argr(seed ^ 0x5555u, leaf.get());
        BlockPtr arg(sval2sexpr(argr.build(3)));
        // Both recipes share the seed, one placing "p" leaves and the other copies of the
        // argument.
        Recipe with_params(seed, nullptr), direct(seed, arg.get());
        BlockPtr body(sval2sexpr(with_params.build(4)));
        BlockPtr expect(sval2sexpr(direct.build(4)));
        // Counts only cases whose substitution changed the length, that is, where re-targeting had
        // work to do.
        if (Resolve(body.get(), arg.get()) != 0)
            substituted++;
        ASSERT_EQ(body->len, expect->len);
        // Words must match exactly. ASSERT ends the loop at the first mismatching case.
        ASSERT_EQ(Words(body.get()), Words(expect.get())) << "case " << n;
        // A construct built over the expanded body.
        BlockPtr outer(make_logic(nullptr, body.release(), Var(1), OP_AND, 0, A_BOOL));
        BlockPtr outer_expect(make_logic(nullptr, expect.release(), Var(1), OP_AND, 0, A_BOOL));
        ASSERT_EQ(Words(outer.get()), Words(outer_expect.get())) << "case " << n;
    }
    // Guards against a seed sequence in which substitution rarely changes lengths.
    EXPECT_GT(substituted, 100);
}
