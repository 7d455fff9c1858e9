// The optimizer of a rule's code.
#include "codegen_util.h"
#include "fc_interp.h"

#include "fwc/optimize.h"

#include <random>

namespace {

using OptimizeTest = CodegenTest;
using W = std::vector<uint32_t>;

// Appends a zero word at index len as an end mark and hands only the first len words to
// OptimizeObj. The call returns the new length n, and the word at n must then be zero. So a rule
// that gets shorter must have a zero written at its new end. The vector is then cut to n words.
// The last argument is always 1 here.
W Optimize(W code, int level)
{
    int len = static_cast<int>(code.size());
    code.push_back(0);
    int n = OptimizeObj(code.data(), len, level, 1);
    // When the rule keeps its length, this checks that the mark appended above was left alone.
    // When it shrinks, it checks that a new zero was written at the returned length.
    EXPECT_EQ(code[static_cast<size_t>(n)], 0u) << "end mark";
    code.resize(static_cast<size_t>(n));
    return code;
}

const uint32_t X = 0x0e000001, Y = 0x0e000002, Z = 0x0e000003;  // pushreg 1/2/3

// Each case gives input words and the words expected at level 4. The same inputs are then checked
// at levels 0, 1 and 2.
TEST_F(OptimizeTest, Rewrites)
{
    struct {
        const char *what;
        W in, out;
    } cases[] = {
        {"accept x = 1", {X, 0x04000001, 0x40000000, 0x13000ff2, 0x04000001},
         {X, 0x04000001, 0x40000ff2}},
        {"not (x = 1)", {X, 0x04000001, 0x40000000, 0x12000000}, {X, 0x04000001, 0x45000000}},
        {"literal tested true", {0x04000001, 0x13000ff2}, {0x60000ff2}},
        {"literal tested false", {0x04000000, 0x13000ff2}, {}},
        {"literal rule", {0x04000001}, {}},
        {"dup-1 + not to the end", {X, 0x08001000, 0x12000002, Y}, {X, 0x12000003, 0x04000001, Y}},
        {"pushlit + pop-1, jump over them shortened, untested and dropped",
         {X, 0x15000004, 0x04000007, 0x07001000, Y, 0x11000000}, {X, 0x15000002, Y}},
        {"not 0 + tst", {X, 0x12000000, 0x13000ff2, Y}, {X, 0x12000ff2, Y}},
        {"not 0 + not", {X, 0x12000000, 0x12000ff0, Y}, {X, 0x13000ff0, Y}},
        {"not-2 + do", {X, 0x12000002, 0x60000ff2, Y}, {X, 0x13000ff2, Y}},
        {"in + tst keeps the table fields", {X, 0x50031000, 0x13000ff0, Y}, {X, 0x50031ff0, Y}},
        {"pushlit 1 + ttst", {0x04000001, 0x16000002, Y, Z}, {0x04000001, 0x60000002, Y, Z}},
        {"pushlit 0 + ttst", {0x04000000, 0x16000002, Y, Z}, {0x04000000, Y, Z}},
        // The tnot at 1 lands on the literal: the pair must stay.
        {"refused when a jump lands between", {X, 0x15000002, 0x04000001, 0x13000ff2, Y},
         {X, 0x15000002, 0x04000001, 0x13000ff2, Y}},
    };
    // The outputs in the table are level-4 results. For example, "literal rule" shows a rule that
    // is only a literal pushed becoming an empty rule.
    for (auto &c : cases)
        EXPECT_EQ(Optimize(c.in, 4), c.out) << c.what;
    // Below level 2 nothing changes; level 2 never changes the length.
    for (auto &c : cases) {
        EXPECT_EQ(Optimize(c.in, 0), c.in) << c.what;
        EXPECT_EQ(Optimize(c.in, 1), c.in) << c.what;
        // Only the length is checked at level 2, because level 2 may rewrite words in place.
        // ValueFlowThreadsJumps shows jump targets changed at level 2 while the word count stays
        // the same.
        EXPECT_EQ(Optimize(c.in, 2).size(), c.in.size()) << c.what;
    }
}

// In "accept a or b or c", level 2 changes each 0x16000003 into 0x16000ff2 so that it jumps where
// the closing 0x13000ff2 would, and keeps all nine words. Level 4 also folds the closing three
// words into one 0x10000ff2, leaving seven.
TEST_F(OptimizeTest, ValueFlowThreadsJumps)
{
    // accept a or b or c
    W code{X, 0x16000003, Y, 0x10000000, 0x16000003, Z, 0x10000000, 0x13000ff2, 0x04000001};
    EXPECT_EQ(Optimize(code, 2), (W{X, 0x16000ff2, Y, 0x10000000, 0x16000ff2, Z, 0x10000000,
                                    0x13000ff2, 0x04000001}));
    EXPECT_EQ(Optimize(code, 4),
              (W{X, 0x16000ff2, Y, 0x10000000, 0x16000ff2, Z, 0x10000ff2}));
    // (a or b) and c: a true a skips the test that cannot fail.
    W and_code{X, 0x16000003, Y, 0x10000000, 0x15000003, Z, 0x11000000, Y};
    // Only word 1 is checked. Its low twelve bits grow from 3 to 4, so the jump now lands one word
    // further on.
    EXPECT_EQ(Optimize(and_code, 2)[1], 0x16000004u);
    // A walk that would leave the stack changed does not shortcut: after
    // "tst 0" the tested value is replaced, so the ttst keeps its target.
    W keep{X, 0x16000002, Y, 0x13000000, Z};
    EXPECT_EQ(Optimize(keep, 2), keep);
    // ... unless it ends at the end of the rule: accept a and b.
    W accept_and{X, 0x15000003, Y, 0x11000000, 0x13000ff2, 0x04000001};
    // At level 2 the first jump's field goes from 3 to 5 and the length stays 6. At level 4 the
    // tail is folded into 0x11000ff2 and the jump keeps 3.
    EXPECT_EQ(Optimize(accept_and, 2),
              (W{X, 0x15000005, Y, 0x11000000, 0x13000ff2, 0x04000001}));
    EXPECT_EQ(Optimize(accept_and, 4), (W{X, 0x15000003, Y, 0x11000ff2}));
}

} // namespace

// ---- the optimizer keeps what rules decide ----------------------------------------

namespace {

// Runs the words in fcinterp with only the four registers given and returns its decision. The
// randomized test below compares this value before and after optimizing.
unsigned Interpret(const W &code, const uint32_t regs[4])
{
    fcinterp::Input in;
    in.regs = regs;
    return fcinterp::Run(code, in);
}

// Random rule-tree generator. The fixed seed 12345 makes each run build the same trees.
struct Gen {
    std::mt19937 rng{12345};
    // Takes rng() modulo n, giving a value in 0..n-1. n must be positive.
    int pick(int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); }

    // Builds a tree at most depth levels deep. At depth 0, and one time in three above it, the
    // result is a leaf.
    CodeBlock *value(int depth)
    {
        // Two times in three the leaf is a register variable Var(0..3). Otherwise it is the
        // constant 0, 2 or 4.
        if (depth == 0 || pick(3) == 0)
            return pick(3) ? Var(pick(4)) : MakeConst(static_cast<uint32_t>(pick(3)) * 2);
        static const unsigned comps[] = {OP_EQ, OP_NE, OP_LT, OP_GT, OP_GE, OP_LE};
        // Ten outcomes choose the node kind. "and" and "or" get two each, the other kinds one
        // each, and the default takes 9.
        switch (pick(10)) {
        case 0:
        case 1:
            return make_logic(nullptr, value(depth - 1), value(depth - 1), OP_AND, 0, A_BOOL);
        case 2:
        case 3:
            return make_logic(nullptr, value(depth - 1), value(depth - 1), OP_OR, 0, A_BOOL);
        case 4:
            return make_comp(nullptr, value(depth - 1), value(depth - 1), comps[pick(6)], 0,
                             A_BOOL);
        case 5:
            return make_logic1(nullptr, value(depth - 1), OP_NOT, 0, A_BOOL);
        case 6:
            // Accept or reject with equal odds. Three times in four a condition comes with it.
            return make_term_action(nullptr, pick(2) ? V_ACCEPT : V_REJECT,
                                    pick(4) ? value(depth - 1) : nullptr, A_BOOL);
        case 7:
            return make_ifexp(nullptr, value(depth - 1), value(depth - 1), A_BOOL);
        case 8: {
            // An action (any code leaving a value) under a condition.
            CodeBlock *action = sval2sexpr(value(depth - 1));
            // Two times in three the action gets a condition.
            return make_nonterm_action(nullptr, action, pick(3) ? value(depth - 1) : nullptr,
                                       A_BOOL);
        }
        default:
            return make_doexp(nullptr, value(depth - 1), A_BOOL);
        }
    }
};

} // namespace

TEST_F(OptimizeTest, RulesDecideAlikeAfterOptimizing)
{
    // Quiets the output of the 300 rules built below.
    fw_verbose = 0;
    Gen gen;
    int rewritten = 0;
    for (int n = 0; n < 300; n++) {
        BlockPtr rule(gen.value(5));
        // Half the rules get an outer accept. This gives rules that end in a terminal action as
        // well as rules that do not.
        if (gen.pick(2))
            rule.reset(make_term_action(nullptr, V_ACCEPT, rule.release(), A_BOOL));
        sval2sexpr(rule.get());
        W code = Words(rule.get());
        for (int level = 2; level <= 4; level++) {
            W opt = Optimize(code, level);
            if (opt != code)
                rewritten++;
            // The four two-bit fields of k index vals for registers 0 to 3, so the 256 values
            // cover every way of giving the values 0, 1, 2 and 5 to the four registers. For
            // example, k = 0x1b gives fields 3, 2, 1, 0 and registers {5, 2, 1, 0}.
            for (unsigned k = 0; k < 256; k++) {
                const uint32_t vals[4] = {0, 1, 2, 5};
                uint32_t regs[4] = {vals[k & 3], vals[(k >> 2) & 3], vals[(k >> 4) & 3],
                                    vals[(k >> 6) & 3]};
                unsigned before = Interpret(code, regs), after = 0;
                // An exception from the optimized words is recorded as a failure and leaves after
                // at 0. The comparison below then reports it as well.
                try {
                    after = Interpret(opt, regs);
                } catch (const std::exception &e) {
                    ADD_FAILURE() << e.what();
                }
                // On a mismatch, the message holds the rule's listing and the optimized words,
                // each disassembled. FAIL returns from the test, so only the first mismatch is
                // reported.
                if (before != after) {
                    std::string text;
                    for (auto &l : Listing(rule.get()))
                        text += "  " + l + "\n";
                    text += " optimized at level " + std::to_string(level) + ":\n";
                    for (uint32_t w : opt)
                        text += "  " + DissAsm(w, 0, 0) + "\n";
                    FAIL() << "rule " << n << " decides " << before << " then " << after
                           << " for registers " << regs[0] << " " << regs[1] << " " << regs[2]
                           << " " << regs[3] << "\n"
                           << text;
                }
            }
        }
    }
    // 300 rules at three levels give 900 runs, and more than 100 must change the code. An
    // optimizer that does nothing cannot pass.
    EXPECT_GT(rewritten, 100);
}

TEST_F(OptimizeTest, AnyWordsAreSafeToOptimize)
{
    // Words of every kind the rewrites look at, with jumps that stay inside
    // the rule; the optimizer must not grow the rule, must keep the end
    // mark and must keep every jump inside.
    fw_verbose = 0;
    // Jumps are built from words whose low twelve bits are zero; the loop below fills them in.
    static const uint32_t kinds[] = {0x04000000, 0x04000001, 0x0d000001, 0x08001000, 0x07001000,
                                     0x10000000, 0x11000000, 0x12000000, 0x13000000, 0x15000000,
                                     0x16000000, 0x40000000, 0x45000000, 0x50010000, 0x60000000,
                                     0x0e000001, 0x12000002};
    std::mt19937 rng(2024);
    for (int n = 0; n < 3000; n++) {
        size_t len = 1 + rng() % 24;
        W code(len);
        for (size_t p = 0; p < len; p++) {
            uint32_t w = kinds[rng() % (sizeof kinds / sizeof kinds[0])];
            // Any word whose displacement would reach past the rule has its low twelve bits
            // cleared. disp_of is applied to every kind here, jump or not.
            if (p + disp_of(w) > len)
                w &= ~0xfffu;
            // Half the jump words with an empty field get a displacement. Two times in three it is
            // 1..len-p, so it lands at most on the end mark. One time in three it is one of
            // 0xff0..0xff6, the range of the 0xff0 and 0xff2 fields in the rewrite cases.
            if (has_jump_field(w) && (w & 0xfff) == 0 && rng() % 2) {
                unsigned room = static_cast<unsigned>(len - p);
                w |= rng() % 3 ? 1 + rng() % room : 0xff0 + rng() % 7;
            }
            code[p] = w;
        }
        for (int level = 2; level <= 4; level++) {
            W out = Optimize(code, level);
            // No level may grow the rule, and level 2 must keep the length exactly.
            ASSERT_LE(out.size(), code.size());
            if (level == 2) {
                ASSERT_EQ(out.size(), code.size());
            }
            for (size_t p = 0; p < out.size(); p++) {
                // A jump may land on the end mark itself (p + disp == size), but not beyond it.
                if (is_jump(out[p])) {
                    ASSERT_LE(p + disp_of(out[p]), out.size()) << "case " << n;
                }
            }
        }
    }
}

namespace {

// The same rule with other literals, each as true or false as before.
W OtherLiterals(W code, std::mt19937 &rng)
{
    // A non-zero literal push gets a random non-zero immediate up to the field's maximum, and a
    // zero stays zero. For the other push, bits 8..23 are random and the low byte keeps only
    // whether it was zero or not.
    for (uint32_t &w : code) {
        unsigned imm = fc_get(w, FC_IMM);
        if (op_of(w) == OP_PUSHLIT && imm != 0)
            w = fc_set(w, FC_IMM, 1 + rng() % fc_field_max(FC_IMM));
        else if (op_of(w) == OP_PUSHSETH)
            w = fc_set(w, FC_IMM, (rng() & 0xffff00u) | ((imm & 0xff) ? 1 + rng() % 255 : 0));
    }
    return code;
}

} // namespace

// An outcome kept for a rule's shape, used for a rule of that shape with
// other literals, is what optimizing that rule gives.
TEST_F(OptimizeTest, OutcomesKeptByShapeMatchAFreshRun)
{
    // Quiets the rule building. The 300 tree rules plus 2000 random word runs are each optimized
    // alone and then next to a copy with other literals.
    fw_verbose = 0;
    Gen gen;
    std::mt19937 rng(77);
    std::vector<W> rules;
    for (int n = 0; n < 300; n++) {
        BlockPtr rule(gen.value(5));
        if (gen.pick(2))
            rule.reset(make_term_action(nullptr, V_ACCEPT, rule.release(), A_BOOL));
        sval2sexpr(rule.get());
        rules.push_back(Words(rule.get()));
    }
    // Literal tests, dups and pops of every kind too.
    static const uint32_t kinds[] = {0x04000000, 0x04000001, 0x04000007, 0x0d000001, 0x0d000100,
                                     0x0d000000, 0x08001000, 0x07001000, 0x10000000, 0x11000000,
                                     0x12000000, 0x13000ff2, 0x15000002, 0x16000002, 0x40000000,
                                     0x60000ff1, 0x0e000001};
    for (int n = 0; n < 2000; n++) {
        W code(1 + rng() % 16);
        for (size_t p = 0; p < code.size(); p++) {
            code[p] = kinds[rng() % (sizeof kinds / sizeof kinds[0])];
            // A jump that would reach past the end is given displacement 0. It stays a jump of
            // that kind.
            if (is_jump(code[p]) && p + disp_of(code[p]) > code.size())
                code[p] = with_disp(code[p], 0);
        }
        rules.push_back(code);
    }
    int kept_used = 0;
    for (const W &code : rules) {
        W other = OtherLiterals(code, rng);
        for (int level = 2; level <= 4; level++) {
            // With shape keeping off, each of the two rules gets a fresh result. With it on, the
            // same two calls must give the same words. code goes first, so other may be answered
            // from the outcome its shape left.
            fw_optimize_by_shape = 0;
            W fresh = Optimize(code, level), fresh_other = Optimize(other, level);
            fw_optimize_by_shape = 1;
            EXPECT_EQ(Optimize(code, level), fresh);
            EXPECT_EQ(Optimize(other, level), fresh_other);
            // Counts the runs in which the copy really differs. 2300 rules at three levels must
            // yield more than 1000 such runs.
            kept_used += other != code;
        }
    }
    // Leaves shape keeping on for the tests that follow.
    fw_optimize_by_shape = 1;
    EXPECT_GT(kept_used, 1000);
}
