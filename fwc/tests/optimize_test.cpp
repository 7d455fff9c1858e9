// The optimizer of a rule's code.
#include "codegen_util.h"

#include "fwc/optimize.h"

namespace {

using OptimizeTest = CodegenTest;
using W = std::vector<uint32_t>;

W Optimize(W code, int level)
{
    int len = static_cast<int>(code.size());
    code.push_back(0);
    int n = OptimizeObj(code.data(), len, level, 1);
    EXPECT_EQ(code[static_cast<size_t>(n)], 0u) << "end mark";
    code.resize(static_cast<size_t>(n));
    return code;
}

const uint32_t X = 0x0e000001, Y = 0x0e000002, Z = 0x0e000003;  // pushreg 1/2/3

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
    for (auto &c : cases)
        EXPECT_EQ(Optimize(c.in, 4), c.out) << c.what;
    // Below level 2 nothing changes; level 2 never changes the length.
    for (auto &c : cases) {
        EXPECT_EQ(Optimize(c.in, 0), c.in) << c.what;
        EXPECT_EQ(Optimize(c.in, 1), c.in) << c.what;
        EXPECT_EQ(Optimize(c.in, 2).size(), c.in.size()) << c.what;
    }
}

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
    EXPECT_EQ(Optimize(and_code, 2)[1], 0x16000004u);
    // A walk that would leave the stack changed does not shortcut: after
    // "tst 0" the tested value is replaced, so the ttst keeps its target.
    W keep{X, 0x16000002, Y, 0x13000000, Z};
    EXPECT_EQ(Optimize(keep, 2), keep);
}

} // namespace
