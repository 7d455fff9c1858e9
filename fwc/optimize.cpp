// Constant folding and the optimizer of a rule's code.
#include "fwc/optimize.h"

#include "fwc/ctree.h"
#include "fwc/derror.h"

int fw_optimize_level = 4;

uint32_t do_op2(unsigned op, uint32_t a, uint32_t b)
{
    switch (op) {
    case OP_OR:
        return (a || b) ? 1 : 0;
    case OP_AND:
        return (a && b) ? 1 : 0;
    case OP_ORB:
    case OP_ORBL:
        return a | b;
    case OP_ANDB:
    case OP_ANDBL:
        return a & b;
    case OP_XORB:
    case OP_XORBL:
        return a ^ b;
    case OP_SHIFTL:
        return a << (b & 31);
    case OP_SHIFTR:
        return a >> (b & 31);
    case OP_EQ:
        return a == b;
    case OP_LT:
        return a < b;
    case OP_GT:
        return a > b;
    case OP_GE:
        return a >= b;
    case OP_LE:
        return a <= b;
    case OP_NE:
        return a != b;
    case OP_ADD:
        return a + b;
    case OP_SUB:
        return a - b;
    case OP_MUL:
        return a * b;
    case OP_DIV:
        return b ? a / b : 0;
    case OP_REM:
        return b ? a % b : a;
    case OP_XOR:
    case OP_ORBH:
    case OP_ANDBH:
    case OP_XORBH:
        interr(1, 0, "do_op2", "operation %d unimplemented", op);
        return 0;
    default:
        interr(1, 0, "do_op2", "unknown op2 %d", op);
        return 0;
    }
}

uint32_t do_op1(unsigned op, uint32_t a)
{
    switch (op) {
    case OP_NOT:
        return a == 0;
    case OP_NOTB:
        return ~a;
    case OP_SGN:
        return 0u - a;
    case OP_NETOF:
        return a & ~0xffu;
    default:
        interr(1, 0, "do_op1", "unknown op1 %d", op);
        return 0;
    }
}

int OptimizeObj(uint32_t *code, int len, int level, int rule)
{
    (void)code;
    (void)level;
    (void)rule;
    return len;
}
