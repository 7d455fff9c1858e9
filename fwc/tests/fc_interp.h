// A small interpreter of the filter code that the compiler emits, for
// tests that check that the optimizer keeps what rules decide.
//
// It gives the words the meaning the optimizer's rewrites assume (and the
// stack effects of the instruction table, fwc/opcodes.h): tests
// with a displacement pop the value (tnot/ttst keep it) and jump or end
// at their verdict; an operation with a verdict ends there when its result
// is true and leaves nothing otherwise. Packet loads read big-endian
// bytes of the packet (zero past its end); context registers come from a
// small array. Any word outside that set throws.
#pragma once

#include "fwc/opcodes.h"
#include "fwc/optimize.h"

#include <cstdint>
#include <stdexcept>
#include <vector>

namespace fcinterp {

constexpr unsigned NONE = 0;  // the rule fell off its end

struct Input {
    const uint32_t *regs = nullptr;  // pushreg n reads regs[n & 3]
    const std::vector<uint8_t> *packet = nullptr;
};

inline uint32_t load(const Input &in, unsigned off, unsigned n)
{
    uint32_t v = 0;
    for (unsigned k = 0; k < n; k++) {
        size_t at = off + k;
        uint8_t b = in.packet && at < in.packet->size() ? (*in.packet)[at] : 0;
        v = (v << 8) | b;
    }
    return v;
}

// The verdict (0xff0 and above) the code ends at, or NONE. Words are
// decoded through the instruction table, and each step is checked against
// the table's stack effect.
inline unsigned Run(const std::vector<uint32_t> &code, const Input &in)
{
    std::vector<uint32_t> st;
    auto pop = [&] {
        uint32_t v = st.back();
        st.pop_back();
        return v;
    };
    size_t pc = 0;
    while (pc < code.size()) {
        uint32_t w = code[pc];
        const FcInsn *row = fc_insn(op_of(w));
        unsigned pops = 0, pushes = 0;
        if (!row || !(row->flags & FC_EMITTED) || !fc_stack(w, pops, pushes))
            throw std::runtime_error("unexpected word");
        if (st.size() < pops)
            throw std::runtime_error("stack underflow");
        const size_t depth = st.size();
        const unsigned op = row->op, imm = fc_get(w, FC_IMM);
        const unsigned d = (row->flags & FC_JUMP) ? disp_of(w) : 0;
        bool jump = false, has_result = false;
        uint32_t r = 0;
        switch (op) {
        case OP_PUSHL:
        case OP_PUSHS:
        case OP_PUSHB:
            st.push_back(
                load(in, fc_get(w, FC_OFFSET), op == OP_PUSHL ? 4 : op == OP_PUSHS ? 2 : 1));
            break;
        case OP_PUSHLA:
            st.push_back(load(in, pop(), 4));
            break;
        case OP_PUSHLIT:
            st.push_back(imm);
            break;
        case OP_PUSHSETH: {
            uint32_t v = pop();
            st.push_back((v & fc_field_max(FC_IMM)) | (imm << 24));
            break;
        }
        case OP_PUSHREG:
            st.push_back(in.regs ? in.regs[imm & 3] : 0);
            break;
        case OP_POP:
            for (unsigned k = 0; k < fc_get(w, FC_COUNT); k++)
                pop();
            break;
        case OP_DUP: {
            uint32_t v = pop();
            st.push_back(v);
            for (unsigned k = 0; k < fc_get(w, FC_COUNT); k++)
                st.push_back(v);
            break;
        }
        case OP_OR:
        case OP_AND:
        case OP_XOR:
        case OP_EQ:
        case OP_LT:
        case OP_GT:
        case OP_GE:
        case OP_LE:
        case OP_NE: {
            uint32_t b = pop(), a = pop();
            r = op == OP_OR    ? (a || b)
                : op == OP_AND ? (a && b)
                : op == OP_XOR ? ((a != 0) != (b != 0))
                               : do_op2(op, a, b);
            has_result = true;
            break;
        }
        case OP_NOT:
        case OP_TST: {
            uint32_t v = pop();
            r = op == OP_TST ? v != 0 : v == 0;
            has_result = true;
            break;
        }
        case OP_TNOT:
        case OP_TTST: {
            uint32_t v = st.back();
            jump = d != 0 && (op == OP_TTST ? v != 0 : v == 0);
            break;
        }
        case OP_ORB:
        case OP_ANDB:
        case OP_XORB: {
            uint32_t b = pop(), a = pop();
            st.push_back(do_op2(op, a, b));
            break;
        }
        case OP_ORBL:
        case OP_ANDBL:
        case OP_XORBL:
        case OP_ORBH:
        case OP_ANDBH:
        case OP_XORBH:
            st.push_back(do_op2(fc_stack_form(op), pop(), (row->flags & FC_IMM_HIGH) ? imm << 8 : imm));
            break;
        case OP_SHIFTL:
        case OP_SHIFTR:
        case OP_ADD:
        case OP_SUB:
        case OP_MUL:
        case OP_DIV:
        case OP_REM: {
            uint32_t b = imm ? imm : pop();
            uint32_t a = pop();
            st.push_back(do_op2(op, a, b));
            break;
        }
        case OP_NOTB:
        case OP_SGN:
        case OP_NETOF:
            st.push_back(do_op1(op, pop()));
            break;
        case OP_BRANCH:
            jump = true;
            break;
        default:
            throw std::runtime_error("unexpected word");
        }
        if (has_result) {
            if (d == 0)
                st.push_back(r);
            else
                jump = r != 0;
        }
        if (st.size() != depth - pops + pushes)
            throw std::runtime_error("stack effect differs from the instruction table");
        if (jump) {
            if (is_verdict(d))
                return d;
            pc += d;
        } else {
            pc++;
        }
    }
    return NONE;
}

} // namespace fcinterp
