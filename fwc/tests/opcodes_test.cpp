// The instruction table: rows that the encoder, the listing and a loader
// can rely on.
#include "codegen_util.h"

#include "fwc/opcodes.h"

#include <set>

namespace {

using OpcodesTest = CodegenTest;

TEST_F(OpcodesTest, RowsAreConsistent)
{
    std::set<unsigned> seen;
    for (const FcInsn &r : fc_insns) {
        SCOPED_TRACE(r.name);
        EXPECT_TRUE(seen.insert(r.op).second) << "opcode twice";
        EXPECT_EQ(fc_insn(r.op), &r);
        // Operand fields lie below the opcode and do not overlap.
        uint32_t used = 0;
        for (FcFieldId f : r.operands) {
            if (f == FC_NONE)
                continue;
            EXPECT_EQ(fc_field_mask(f) & 0xff000000u, 0u);
            EXPECT_EQ(fc_field_mask(f) & used, 0u);
            used |= fc_field_mask(f);
        }
        // Jumps are exactly the groups whose displacements the optimizer
        // and the flattener re-target.
        unsigned g = r.op >> 4;
        bool jump_group = g == F_LOGIC || g == F_COMP || g == F_LIST || g == F_BRANCH;
        EXPECT_EQ((r.flags & FC_JUMP) != 0, jump_group);
        if (r.flags & FC_JUMP) {
            EXPECT_EQ(r.operands[0], FC_DISP);
        }
        if (r.inverse) {
            ASSERT_NE(fc_insn(r.inverse), nullptr);
            EXPECT_EQ(fc_insn(r.inverse)->inverse, r.op);
        }
    }
    for (unsigned op = 0; op < 256; op++)
        if (!seen.count(op)) {
            EXPECT_EQ(fc_insn(op), nullptr) << op;
        }
    EXPECT_EQ(fc_verdict_name(V_ACCEPT), std::string("accept"));
    EXPECT_EQ(fc_verdict_name(0xff3), nullptr);
}

// Every operand the encoder takes comes back out of its field, at both
// ends of its range (a register range only where it fits the 16).
TEST_F(OpcodesTest, EncoderFillsTheFieldsOfTheRow)
{
    for (const FcInsn &r : fc_insns) {
        SCOPED_TRACE(r.name);
        for (int high = 0; high < 2; high++) {
            int args[4] = {};
            for (int i = 0; i < 4 && r.operands[i] != FC_NONE; i++) {
                FcFieldId f = r.operands[i];
                unsigned v = high ? fc_field_max(f) : 1;
                if (f == FC_DISP)
                    v = high ? static_cast<unsigned>(V_VANISH) : 1;
                if (f == FC_SR)
                    v = high ? 15 : 0;
                if (f == FC_N && (r.flags & FC_SRRANGE))
                    v = 1;
                args[i] = static_cast<int>(v);
            }
            uint32_t w = EncodeOpCode(r.op, args[0], args[1], args[2], args[3]);
            EXPECT_EQ(op_of(w), r.op);
            for (int i = 0; i < 4 && r.operands[i] != FC_NONE; i++)
                EXPECT_EQ(fc_get(w, r.operands[i]), static_cast<unsigned>(args[i]))
                    << fc_fields[r.operands[i]].name;
            unsigned pops = 0, pushes = 0;
            EXPECT_TRUE(fc_stack(w, pops, pushes));
        }
    }
}

} // namespace
