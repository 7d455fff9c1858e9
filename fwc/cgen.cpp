// Code generation for expressions, actions and rules.
#include "fwc/cgen.h"

#include "fwc/derror.h"
#include "fwc/dissasm.h"
#include "fwc/optimize.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <utility>

const char *fw_border = "unknown";
fwc_optimize_fn fwc_optimizer = OptimizeObj;

// Largest immediate operand.
static constexpr uint32_t IMM_MAX = fc_field_max(FC_IMM);

// Context attributes asked of a pending macro reference.
static constexpr int CTX_COND = A_BOOL;
static constexpr int CTX_VALUE = A_VALUE;
static constexpr int CTX_CONST = A_CONST;

namespace {

BlockPtr dest(CodeBlock *dst, int attr)
{
    BlockPtr d(dst ? dst : NewBlock(attr));
    d->attr = attr;
    return d;
}

// Expands an operand for use by an operator and warns about identifiers
// used as plain values.
void operand(const BlockPtr &b, int ctx)
{
    if (!b)
        interr(1, 0, "make_expression", "null block");
    ExpandBlock(b.get(), ctx);
    if (IsConst(b.get())) {
        int vt = b->sons[0].valtype;
        if (vt == VT_TABLE)
            userr(0, 1, "WARNING: value is a table identifier");
        else if (vt == VT_DOMAIN)
            userr(0, 1, "WARNING: value is a domain identifier");
    }
}

// Expands a block that is used as code (no identifier warnings).
void expand(const BlockPtr &b, int ctx)
{
    if (!b)
        interr(1, 0, "make_expression", "null block");
    ExpandBlock(b.get(), ctx);
}

// Appends `b` (made code first) to `d`.
void put(const BlockPtr &d, BlockPtr &b)
{
    sval2sexpr(b.get());
    PutBlock(d.get(), b.release());
}

// Length before substitution of an operand that is about to become code.
int ulen(const BlockPtr &b)
{
    if (IsConst(b.get())) {
        uint32_t v = ConstVal(b.get());
        return v > IMM_MAX ? 2 : 1;
    }
    return BlockULen(b.get());
}

// Turns d into the constant v.
CodeBlock *result_const(BlockPtr &d, uint32_t v)
{
    ClearBlock(d.get());
    d->attr = A_CONST;
    PutIntVal(d.get(), v);
    return d.release();
}

// What a construct yields after a user error that did not abandon the
// statement: a harmless value.
CodeBlock *error_result(BlockPtr &d)
{
    ClearBlock(d.get());
    d->attr = A_VALUE;
    PutOpCode(d.get(), OP_PUSHLIT, 0);
    return d.release();
}

void push_const(CodeBlock *d, uint32_t v)
{
    PutOpCode(d, OP_PUSHLIT, static_cast<int>(v & IMM_MAX));
    if (v > IMM_MAX)
        PutOpCode(d, OP_PUSHSETH, static_cast<int>(v >> 24));
}

// A forward jump over `d` - 1 words; distances of 4080 and more would read
// as verdicts.
int jump(int d)
{
    if (d <= 0 || d >= FWC_MAXDISP)
        interr(1, 0, "make_expression", "displacement too big %d (max = %d)", d, FWC_MAXDISP);
    return d;
}

int maxdisp_of(uint64_t end)
{
    return end > FWC_MAXOFFSET ? FWC_MAXOFFSET : static_cast<int>(end);
}

// Words that change something besides the stack: table updates, verdicts,
// log records, calls, register changes (and macro parameters, which may
// stand for any of them).
bool has_effects(const CodeBlock *top)
{
    std::vector<const CodeBlock *> todo{top};  // a loop: chains make deep trees
    while (!todo.empty()) {
        const CodeBlock *b = todo.back();
        todo.pop_back();
        for (int i = 0; i < b->nsons; i++) {
            const CodeSon &s = b->sons[i];
            if (s.kind == SON_BLOCK) {
                todo.push_back(s.blk.get());
                continue;
            }
            if (s.valtype == VT_STRING || s.valtype == VT_TABNAME)
                return true;  // a macro parameter: its argument may act
            uint32_t w = s.word;
            if (has_jump_field(w) && is_verdict(disp_of(w)))
                return true;
            if (const FcInsn *r = fc_insn(op_of(w)); r && (r->flags & FC_ACTS))
                return true;
        }
    }
    return false;
}

} // namespace

CodeBlock *sval2sexpr(CodeBlock *blk)
{
    if (!IsConst(blk))
        return blk;
    uint32_t v = ConstVal(blk);
    ClearBlock(blk);
    blk->attr = A_VALUE;
    push_const(blk, v);
    return blk;
}

// ---- operators -----------------------------------------------------------------

CodeBlock *make_logic(CodeBlock *dst, CodeBlock *a, CodeBlock *b, unsigned op, int d, int attr)
{
    BlockPtr D = dest(dst, attr), A(a), B(b);
    if (op != OP_AND && op != OP_OR && op != OP_XOR)
        interr(1, 0, "make_logic", "bad logic operation %d", op);
    operand(A, CTX_COND);
    operand(B, CTX_COND);
    if (IsConst(A.get()) && IsConst(B.get()))
        return result_const(D, do_op2(op, ConstVal(A.get()), ConstVal(B.get())));
    if (op == OP_XOR) {
        put(D, A);
        put(D, B);
        PutOpCode(D.get(), OP_XOR, d);
        return D.release();
    }
    int skip = jump(ulen(B) + 2);
    put(D, A);
    PutOpCode(D.get(), op == OP_AND ? OP_TNOT : OP_TTST, skip);
    put(D, B);
    PutOpCode(D.get(), op, d);
    return D.release();
}

CodeBlock *make_comp(CodeBlock *dst, CodeBlock *a, CodeBlock *b, unsigned op, int d, int attr)
{
    BlockPtr D = dest(dst, attr), A(a), B(b);
    if (op < OP_EQ || op > OP_NE)
        interr(1, 0, "make_comp", "bad comparison %d", op);
    operand(A, CTX_VALUE);
    operand(B, CTX_VALUE);
    if (IsConst(A.get()) && IsConst(B.get()))
        return result_const(D, do_op2(op, ConstVal(A.get()), ConstVal(B.get())));
    put(D, A);
    put(D, B);
    PutOpCode(D.get(), op, d);
    return D.release();
}

// A constant that an immediate operand field can carry. Zero cannot: an
// immediate of 0 means that the operand is on the stack.
static bool nonzero_imm24(const CodeBlock *b)
{
    return IsConst(b) && ConstVal(b) >= 1 && ConstVal(b) <= IMM_MAX;
}

CodeBlock *make_arith(CodeBlock *dst, CodeBlock *a, CodeBlock *b, unsigned op, int attr)
{
    BlockPtr D = dest(dst, attr), A(a), B(b);
    if (op < OP_ADD || op > OP_REM)
        interr(1, 0, "make_arith", "bad arithmetic operation %d", op);
    operand(A, CTX_VALUE);
    operand(B, CTX_VALUE);
    if (IsConst(A.get()) && IsConst(B.get())) {
        if ((op == OP_DIV || op == OP_REM) && ConstVal(B.get()) == 0)
            userr(0, 1, "WARNING: division by zero");
        return result_const(D, do_op2(op, ConstVal(A.get()), ConstVal(B.get())));
    }
    if (nonzero_imm24(B.get())) {
        int imm = static_cast<int>(ConstVal(B.get()));
        put(D, A);
        PutOpCode(D.get(), op, imm);
    } else if (nonzero_imm24(A.get()) && (op == OP_ADD || op == OP_MUL)) {
        int imm = static_cast<int>(ConstVal(A.get()));
        put(D, B);
        PutOpCode(D.get(), op, imm);
    } else {
        put(D, A);
        put(D, B);
        PutOpCode(D.get(), op, 0);
    }
    return D.release();
}

CodeBlock *make_bit(CodeBlock *dst, CodeBlock *a, CodeBlock *b, unsigned op, int attr)
{
    BlockPtr D = dest(dst, attr), A(a), B(b);
    bool bitwise = op == OP_ORB || op == OP_ANDB || op == OP_XORB;
    if (!bitwise && op != OP_SHIFTL && op != OP_SHIFTR)
        interr(1, 0, "make_bit", "bad bit operation %d", op);
    operand(A, CTX_VALUE);
    operand(B, CTX_VALUE);
    if (IsConst(A.get()) && IsConst(B.get()))
        return result_const(D, do_op2(op, ConstVal(A.get()), ConstVal(B.get())));
    // The bitwise immediates take any 24-bit value; a shift count of 0
    // would mean "count on the stack".
    auto low = [&](const CodeBlock *x) {
        return IsConst(x) && ConstVal(x) <= IMM_MAX && (bitwise || ConstVal(x) != 0);
    };
    auto high = [&](const CodeBlock *x) {
        return bitwise && IsConst(x) && ConstVal(x) > IMM_MAX && (ConstVal(x) & 0xff) == 0;
    };
    auto imm_form = [&](BlockPtr &code, const CodeBlock *c) {
        uint32_t v = ConstVal(c);
        put(D, code);
        if (v <= IMM_MAX)
            PutOpCode(D.get(), bitwise ? fc_low_form(op) : op, static_cast<int>(v));
        else
            PutOpCode(D.get(), fc_high_form(op), static_cast<int>(v >> 8));
    };
    if (low(B.get()) || high(B.get()))
        imm_form(A, B.get());
    else if (bitwise && (low(A.get()) || high(A.get())))
        imm_form(B, A.get());
    else {
        put(D, A);
        put(D, B);
        PutOpCode(D.get(), op, 0);
    }
    return D.release();
}

// Common shape of the unary operators: fold, or [e] op.
static CodeBlock *make_unary(CodeBlock *dst, CodeBlock *e, unsigned op, int d, int attr, int ctx)
{
    BlockPtr D = dest(dst, attr), E(e);
    operand(E, ctx);
    if (IsConst(E.get()))
        return result_const(D, do_op1(op, ConstVal(E.get())));
    put(D, E);
    if (op == OP_NOT)
        PutOpCode(D.get(), op, d);
    else
        PutOpCode(D.get(), op);
    return D.release();
}

CodeBlock *make_logic1(CodeBlock *dst, CodeBlock *e, unsigned op, int d, int attr)
{
    if (op != OP_NOT)
        interr(1, 0, "make_logic1", "bad logic operation %d", op);
    return make_unary(dst, e, op, d, attr, CTX_COND);
}

CodeBlock *make_arith1(CodeBlock *dst, CodeBlock *e, unsigned op, int attr)
{
    if (op != OP_SGN)
        interr(1, 0, "make_arith1", "bad arithmetic operation %d", op);
    return make_unary(dst, e, op, 0, attr, CTX_VALUE);
}

CodeBlock *make_bit1(CodeBlock *dst, CodeBlock *e, unsigned op, int attr)
{
    if (op != OP_NOTB)
        interr(1, 0, "make_bit1", "bad bit operation %d", op);
    return make_unary(dst, e, op, 0, attr, CTX_VALUE);
}

CodeBlock *make_inet(CodeBlock *dst, CodeBlock *e, int attr)
{
    return make_unary(dst, e, OP_NETOF, 0, attr, CTX_VALUE);
}

// ---- packet data ------------------------------------------------------------------

int byte_transform(const char *order, const char *border)
{
    if (!order || !*order)
        return X_NONE;
    size_t n = strlen(order);
    if (border && strncmp(order, border, n) == 0)
        return X_NONE;
    if (strncmp(order, "big", n) == 0 && n <= 3)
        return X_B2H;
    if (strncmp(order, "little", n) == 0 && n <= 6)
        return X_L2H;
    userr(1, 0, "ERROR: byte transformation <%s> is unimplemented (Yet)", order);
    return X_NONE;
}

CodeBlock *make_pusha(CodeBlock *dst, CodeBlock *offset, int sr, const char *order, int attr)
{
    BlockPtr D = dest(dst, attr), O(offset);
    expand(O, CTX_VALUE);
    int x = byte_transform(order, fw_border);
    if (IsConst(O.get())) {
        uint32_t o = ConstVal(O.get());
        if (o % 4 == 0 && o <= fc_field_max(FC_OFFSET))
            PutOpCode(D.get(), OP_PUSHL, static_cast<int>(o), sr, x);
        else {
            put(D, O);
            PutOpCode(D.get(), OP_PUSHLA, sr, x);
        }
        D->maxdisp = std::max(D->maxdisp, maxdisp_of(uint64_t{o} + 4));
        return D.release();
    }
    put(D, O);
    PutOpCode(D.get(), OP_PUSHLA, sr, x);
    D->maxdisp = FWC_MAXOFFSET;
    return D.release();
}

CodeBlock *make_pushblka(CodeBlock *dst, CodeBlock *offset, CodeBlock *length, int sr,
                         const char *order, int attr)
{
    BlockPtr D = dest(dst, attr), O(offset), L(length);
    expand(O, CTX_VALUE);
    expand(L, CTX_VALUE);
    int x = byte_transform(order, fw_border);
    if (IsConst(O.get()) && IsConst(L.get())) {
        uint32_t o = ConstVal(O.get()), l = ConstVal(L.get());
        bool done = true;
        if (o > fc_field_max(FC_OFFSET))
            done = false;
        else if (l == 4 && o % 4 == 0)
            PutOpCode(D.get(), OP_PUSHL, static_cast<int>(o), sr, x);
        else if (l == 2 && o % 2 == 0)
            PutOpCode(D.get(), OP_PUSHS, static_cast<int>(o), sr, x);
        else if (l == 1)
            PutOpCode(D.get(), OP_PUSHB, static_cast<int>(o), sr, x);
        else if (l <= fc_field_max(FC_LEN))
            PutOpCode(D.get(), OP_PUSHBLK, static_cast<int>(o), sr, static_cast<int>(l), x);
        else
            done = false;
        if (done) {
            D->maxdisp = std::max(D->maxdisp, maxdisp_of(uint64_t{o} + l));
            return D.release();
        }
    }
    put(D, O);
    put(D, L);
    PutOpCode(D.get(), OP_PUSHBLKA, sr, x);
    D->maxdisp = FWC_MAXOFFSET;
    return D.release();
}

// ---- registers -----------------------------------------------------------------------

CodeBlock *make_push_context_reg(CodeBlock *dst, int regno, int attr)
{
    BlockPtr D = dest(dst, attr);
    PutOpCode(D.get(), OP_PUSHREG, regno);
    return D.release();
}

CodeBlock *make_push_fwc_reg(CodeBlock *dst, int which, int attr)
{
    BlockPtr D = dest(dst, attr);
    if (which != DIR_FWLINE && which != DIR_FWRULE)
        interr(1, 0, "make_push_fwc_reg", "unknown internal register code %d", which);
    PutOpCode(D.get(), OP_DIRECTIVE, which);
    return D.release();
}

CodeBlock *fwc_make_segreg(CodeBlock *dst, unsigned op, int sr, CodeBlock *e, int attr)
{
    BlockPtr D = dest(dst, attr), E(e);
    switch (op) {
    case OP_SETREG:
        if (!E)
            interr(1, 0, "fwc_make_segreg", "null block");
        expand(E, CTX_VALUE);
        if (IsConst(E.get()) && ConstVal(E.get()) < FC_SETREG_STACK) {
            PutOpCode(D.get(), OP_SETREG, static_cast<int>(ConstVal(E.get())), sr);
        } else {
            put(D, E);
            PutOpCode(D.get(), OP_SETREG, FC_SETREG_STACK, sr);
        }
        break;
    case OP_GETREG:
        PutOpCode(D.get(), OP_GETREG, sr);
        break;
    case OP_POPREG:
    case OP_PUSHSREG: {
        int n = 1;
        if (E) {
            expand(E, CTX_CONST);
            if (!IsConst(E.get())) {
                userr(1, 0, "ERROR: constant expression expected");
                return error_result(D);
            }
            uint32_t v = ConstVal(E.get());
            // A count beyond the field is refused by the register check.
            n = v > fc_field_max(FC_N) ? fc_field_max(FC_N) + 1 : static_cast<int>(v);
        }
        if (PutOpCode(D.get(), op, n, sr) < 0)
            return error_result(D);
        break;
    }
    default:
        interr(1, 0, "fwc_make_segreg", "unknown F_SEG opcode: %08x", op << 24);
    }
    return D.release();
}

// ---- actions --------------------------------------------------------------------------

CodeBlock *make_term_action(CodeBlock *dst, int verdict, CodeBlock *cond, int attr)
{
    BlockPtr D = dest(dst, attr), C(cond);
    if (!is_verdict(static_cast<unsigned>(verdict)))
        interr(1, 0, "make_term_action", "bad verdict %x", verdict);
    if (!C) {
        PutOpCode(D.get(), OP_BRANCH, verdict);
        return D.release();
    }
    expand(C, CTX_COND);
    if (IsConst(C.get())) {
        if (ConstVal(C.get()))
            PutOpCode(D.get(), OP_BRANCH, verdict);
        else
            PutOpCode(D.get(), OP_PUSHLIT, 1);
        return D.release();
    }
    put(D, C);
    PutOpCode(D.get(), OP_TST, verdict);
    PutOpCode(D.get(), OP_PUSHLIT, 1);
    return D.release();
}

CodeBlock *make_nonterm_action(CodeBlock *dst, CodeBlock *action, CodeBlock *cond, int attr)
{
    BlockPtr D = dest(dst, attr), ACT(action), C(cond);
    expand(ACT, CTX_COND);
    if (C) {
        expand(C, CTX_COND);
        if (IsConst(C.get())) {
            if (ConstVal(C.get()) == 0) {
                // The action never runs; the construct is false.
                PutOpCode(D.get(), OP_PUSHLIT, 0);
                return D.release();
            }
        } else {
            int skip = jump(ulen(ACT) + 2);
            put(D, C);
            PutOpCode(D.get(), OP_TNOT, skip);
            PutOpCode(D.get(), OP_POP, 1);
        }
    }
    put(D, ACT);
    return D.release();
}

CodeBlock *make_doexp(CodeBlock *dst, CodeBlock *e, int attr)
{
    BlockPtr D = dest(dst, attr), E(e);
    expand(E, CTX_COND);
    if (!IsConst(E.get())) {
        put(D, E);
        PutOpCode(D.get(), OP_POP, 1);
    }
    PutOpCode(D.get(), OP_PUSHLIT, 1);
    return D.release();
}

CodeBlock *make_ifexp(CodeBlock *dst, CodeBlock *c, CodeBlock *e, int attr)
{
    BlockPtr D = dest(dst, attr), C(c), E(e);
    expand(C, CTX_COND);
    expand(E, CTX_COND);
    if (!IsConst(E.get())) {
        if (!IsConst(C.get())) {
            int skip = jump(ulen(E) + 2);
            put(D, C);
            PutOpCode(D.get(), OP_NOT, skip);
            put(D, E);
            PutOpCode(D.get(), OP_POP, 1);
        } else if (ConstVal(C.get())) {
            put(D, E);
            PutOpCode(D.get(), OP_POP, 1);
        }
    } else if (!IsConst(C.get()) && has_effects(C.get())) {
        // A constant body needs no test, but a condition that acts (records,
        // logs, decides) still runs.
        put(D, C);
        PutOpCode(D.get(), OP_POP, 1);
    }
    PutOpCode(D.get(), OP_PUSHLIT, 1);
    return D.release();
}

// ---- lists, tables, log, call ---------------------------------------------------------

CodeBlock *AppendExpr(CodeBlock *list, CodeBlock *expr)
{
    BlockPtr L(list ? list : NewBlock(A_VALUE)), E(expr);
    expand(E, CTX_VALUE);
    sval2sexpr(E.get());
    if (L->nsons == FWC_MAXSONS) {
        // Push the full list down one level; the order of the code stays.
        auto *inner = new CodeBlock(std::move(*L));
        int attr = inner->attr;
        *L = CodeBlock{};
        L->attr = attr;
        PutBlock(L.get(), inner);
    }
    PutBlock(L.get(), E.release());
    return L.release();
}

static bool table_id_ok(int tab)
{
    if (tab >= 0 && static_cast<unsigned>(tab) <= fc_field_max(FC_TAB))
        return true;
    userr(1, 0, "ERROR: too many tables (table id %d does not fit)", tab);
    return false;
}

CodeBlock *make_list(CodeBlock *dst, CodeBlock *keys, int nkeys, unsigned opcode, int n, int tab,
                     int attr)
{
    BlockPtr D = dest(dst, attr), K(keys);
    unsigned g = opcode >> 4;
    if (g != F_LIST && g != F_TAB)
        interr(1, 0, "make_list", "unknown opcode: %08x", opcode << 24);
    if (nkeys < 1 || !K)
        interr(1, 0, "make_list", "bad key count %d", nkeys);
    if (nkeys > 16) {
        userr(1, 0, "ERROR: too many keys (%d, at most %d)", nkeys, 16);
        return error_result(D);
    }
    if (!table_id_ok(tab))
        return error_result(D);
    expand(K, CTX_VALUE);
    put(D, K);
    PutOpCode(D.get(), opcode, n, nkeys - 1, tab);
    return D.release();
}

CodeBlock *make_inset_table(CodeBlock *dst, CodeBlock *keys, int nkeys, bool notin, int tab,
                            int attr)
{
    return make_list(dst, keys, nkeys, notin ? OP_NIN : OP_IN, 0, tab, attr);
}

CodeBlock *make_inset_domain(CodeBlock *dst, CodeBlock *x, bool notin, int dom, int attr)
{
    BlockPtr D = dest(dst, attr), X(x);
    if (dom < 0 || static_cast<unsigned>(dom) > fc_field_max(FC_DOMAIN)) {
        userr(1, 0, "ERROR: too many symbols (domain id %d does not fit)", dom);
        return error_result(D);
    }
    expand(X, CTX_VALUE);
    put(D, X);
    PutOpCode(D.get(), notin ? OP_NINDOM : OP_INDOM, 0, dom);
    PutOpCode(D.get(), OP_DUP, 1);
    PutOpCode(D.get(), OP_PUSHLIT, 2);
    PutOpCode(D.get(), OP_EQ, V_DROP);
    return D.release();
}

CodeBlock *make_inset_net(CodeBlock *dst, CodeBlock *x, bool notin, CodeBlock *net, int attr)
{
    BlockPtr D = dest(dst, attr), X(x), T(net);
    expand(X, CTX_VALUE);
    expand(T, CTX_VALUE);
    put(D, X);
    PutOpCode(D.get(), OP_NETOF);
    if (IsConst(T.get())) {
        uint32_t v = ConstVal(T.get()), nv = v & ~0xffu;
        if (nv != v)
            userr(0, 0, "NOTE: %08x converted to %08x", v, nv);
        push_const(D.get(), nv);
    } else {
        userr(0, 0, "NOTE: set argument converted to net address");
        put(D, T);
        PutOpCode(D.get(), OP_NETOF);
    }
    PutOpCode(D.get(), notin ? OP_NE : OP_EQ, 0);
    return D.release();
}

CodeBlock *fwc_make_log(CodeBlock *dst, CodeBlock *fields, int nentries, int action, int format,
                        int nbytes, int attr)
{
    BlockPtr D = dest(dst, attr), F(fields);
    if (nentries < 0 || format < 0)
        interr(1, 0, "fwc_make_log", "bad format %d (%d entries)", format, nentries);
    const int maxvals = static_cast<int>(fc_field_max(FC_LOGVALS));
    const int maxformat = static_cast<int>(fc_field_max(FC_LOGFMT));
    if (nentries + 1 > maxvals) {
        userr(1, 0, "ERROR: too many log values (%d, at most %d)", nentries + 1, maxvals);
        return error_result(D);
    }
    if (format > maxformat) {
        userr(1, 0, "ERROR: too many formats (format id %d, at most %d)", format, maxformat);
        return error_result(D);
    }
    if (F) {
        expand(F, CTX_VALUE);
        if (F->nsons > 0 || IsConst(F.get()))
            put(D, F);
    }
    push_const(D.get(), action < 0 ? IMM_MAX : static_cast<uint32_t>(action));
    PutOpCode(D.get(), OP_LOG, nbytes & static_cast<int>(fc_field_max(FC_LOGBYTES)), nentries + 1,
              format);
    return D.release();
}

CodeBlock *fwc_make_call(CodeBlock *dst, CodeBlock *num, CodeBlock *args, int nargs, int attr)
{
    BlockPtr D = dest(dst, attr), N(num), ARGS(args);
    expand(N, CTX_CONST);
    if (!IsConst(N.get())) {
        userr(1, 0, "ERROR: constant expression expected");
        return error_result(D);
    }
    uint32_t call = ConstVal(N.get());
    if (call > fc_field_max(FC_N)) {
        userr(1, 0, "ERROR: call number %u out of range (at most %u)", call, fc_field_max(FC_N));
        return error_result(D);
    }
    if (nargs < 0 || static_cast<unsigned>(nargs) > fc_field_max(FC_COUNT)) {
        userr(1, 0, "ERROR: too many call arguments (%d)", nargs);
        return error_result(D);
    }
    if (ARGS) {
        expand(ARGS, CTX_VALUE);
        if (ARGS->nsons > 0)
            put(D, ARGS);
    }
    PutOpCode(D.get(), OP_TRAP, static_cast<int>(call), nargs);
    return D.release();
}

CodeBlock *make_end(CodeBlock *dst)
{
    BlockPtr D = dest(dst, A_END);
    PutOpCode(D.get(), OP_BRANCH, V_DROP);
    return D.release();
}

// ---- flattening ---------------------------------------------------------------------------
//
// Displacements are computed while the tree is built, from the lengths the
// blocks had then. Macro-parameter substitution later replaces leaves by
// code of another length and records the difference as growth: a block
// that replaced a son has growth equal to its length less the replaced
// son's length, and its ancestors add it up like lengths. Each replacement
// opens a frame of its own (its code was built apart, with its own
// displacements); in a frame every word has an unsubstituted position, a
// replacement counting with the length it replaced. A jump from
// unsubstituted position o with displacement d is re-targeted to
// map(o + d) - map(o), map giving the first real position whose
// unsubstituted position is at least the argument.

namespace {

struct Frame {
    std::vector<int> upos;  // unsubstituted positions, non-decreasing
    std::vector<int> rpos;  // real positions
    std::vector<std::pair<int, int>> jumps;  // (real, unsubstituted) of each jump
};

// The flattening of one rule's tree. Its tables keep their room from rule
// to rule.
struct Flattener {
    std::vector<uint32_t> *code = nullptr;
    std::vector<Frame> frames;  // frames[0]: the rule's; then one per open replacement
    size_t nframes = 0;

    struct Level {
        const CodeBlock *b;
        int i;       // next son
        size_t f;    // frame of this block's words
        int u;       // unsubstituted position of the next son in the frame
        int u0;      // u before the son being walked
        bool own;    // the frame is this block's own
    };
    std::vector<Level> st;

    size_t open_frame()
    {
        if (nframes == frames.size())
            frames.emplace_back();
        Frame &f = frames[nframes];
        f.upos.clear();
        f.rpos.clear();
        f.jumps.clear();
        return nframes++;
    }

    int map(const Frame &f, int j) const
    {
        auto it = std::lower_bound(f.upos.begin(), f.upos.end(), j);
        if (it == f.upos.end())
            return f.rpos.back() + (j - f.upos.back());
        return f.rpos[static_cast<size_t>(it - f.upos.begin())];
    }

    void retarget(Frame &f, int uend)
    {
        std::vector<uint32_t> &c = *code;
        f.upos.push_back(uend);
        f.rpos.push_back(static_cast<int>(c.size()));
        for (auto [r, u] : f.jumps) {
            uint32_t w = c[static_cast<size_t>(r)];
            int d = static_cast<int>(disp_of(w));
            if (fw_debug_level >= 3)
                derror(3, 0, 0, "%d) disp:%d", r, d);
            int nd = map(f, u + d) - r;
            if (nd == d)
                continue;
            if (nd <= 0 || nd >= FWC_MAXDISP)
                interr(1, 0, "OutputBlock", "displacement too big %d (max = %d)", nd, FWC_MAXDISP);
            derror(1, 0, 0, "back patching at %d by %d", r, nd - d);
            c[static_cast<size_t>(r)] = with_disp(w, static_cast<unsigned>(nd));
        }
    }

    // The leaves of `root` in order, when no block of the tree has growth
    // (no parameter substitution changed a length): then every
    // displacement is right as it is. False, with `code` in any state,
    // when some block has growth.
    bool leaves(const CodeBlock *root)
    {
        std::vector<uint32_t> &c = *code;
        st.clear();
        st.push_back({root, 0, 0, 0, 0, false});
        if (root->growth != 0)
            return false;
        while (!st.empty()) {
            Level &l = st.back();
            if (l.i == l.b->nsons) {
                st.pop_back();
                continue;
            }
            const CodeSon &s = l.b->sons[l.i++];
            if (s.kind == SON_LEAF) {
                if (s.valtype == VT_STRING || s.valtype == VT_TABNAME)
                    return false;
                c.push_back(s.word);
            } else if (s.kind == SON_BLOCK && s.blk) {
                if (s.blk->growth != 0)
                    return false;
                st.push_back({s.blk.get(), 0, 0, 0, 0, false});
            } else {
                return false;
            }
        }
        return true;
    }

    // The leaves of `root` in order, re-targeted. A loop over a stack of
    // the blocks being walked, not a recursion: the tree of a long chain
    // of conditions is as deep as the chain is long. Each replacement
    // (see above) walks its words in a frame of its own, re-targeted when
    // it is done.
    void flatten(const CodeBlock *root)
    {
        std::vector<uint32_t> &c = *code;
        nframes = 0;
        st.clear();
        st.push_back({root, 0, open_frame(), 0, 0, false});
        for (;;) {
            Level &l = st.back();
            if (l.i == l.b->nsons) {
                Level done = l;
                st.pop_back();
                if (done.own || st.empty()) {
                    retarget(frames[done.f], done.u);
                    nframes--;
                }
                if (st.empty())
                    return;
                Level &p = st.back();
                p.u = p.u0 + done.b->len - done.b->growth;
                continue;
            }
            int i = l.i++;
            const CodeSon &s = l.b->sons[i];
            int r = static_cast<int>(c.size());
            if (s.kind == SON_LEAF) {
                if (s.valtype == VT_STRING || s.valtype == VT_TABNAME)
                    interr(1, 0, "OutputBlock", "unresolved name <%s> in code", s.str.c_str());
                Frame &f = frames[l.f];
                f.upos.push_back(l.u);
                f.rpos.push_back(r);
                if (is_jump(s.word))
                    f.jumps.emplace_back(r, l.u);
                c.push_back(s.word);
                l.u++;
                continue;
            }
            if (s.kind != SON_BLOCK || !s.blk)
                interr(1, 0, "OutputBlock", "bad son %d", i);
            const CodeBlock *cb = s.blk.get();
            int sons_growth = 0;
            for (int k = 0; k < cb->nsons; k++)
                if (cb->sons[k].kind == SON_BLOCK)
                    sons_growth += cb->sons[k].blk->growth;
            l.u0 = l.u;
            if (cb->growth - sons_growth > 0) {
                // A replacement: its own frame.
                Frame &f = frames[l.f];
                f.upos.push_back(l.u);
                f.rpos.push_back(r);
                size_t nf = open_frame();  // may move the frames: no reference kept
                st.push_back({cb, 0, nf, 0, 0, true});
            } else {
                size_t f = l.f;
                int u = l.u;
                st.push_back({cb, 0, f, u, 0, false});
            }
        }
    }
};

Flattener flattener;

} // namespace

int FlattenBlock(const CodeBlock *blk, std::vector<uint32_t> &code)
{
    code.clear();
    if (!blk)
        return 0;
    try {
        code.reserve(static_cast<size_t>(std::max(blk->len, 0)));
        flattener.code = &code;
        // The plain walk, unless re-targeting could change something or
        // its trace is asked for.
        if (fw_debug_level >= 3 || !flattener.leaves(blk)) {
            code.clear();
            flattener.flatten(blk);
        }
    } catch (const std::bad_alloc &) {
        interr(1, 0, "OutputBlock", "cannot malloc opcbuf");
    }
    return static_cast<int>(code.size());
}

int ResolveDirectives(std::vector<uint32_t> &code, int line, int nrules)
{
    for (auto &w : code) {
        if (group_of(w) != F_DIR)
            continue;
        if (op_of(w) != OP_DIRECTIVE)
            interr(1, 0, "OutputBlock", "unknown directive code %08x", w);
        switch (fc_get(w, FC_IMM)) {
        case DIR_FWLINE:
            w = EncodeOpCode(OP_PUSHLIT, line & static_cast<int>(IMM_MAX));
            break;
        case DIR_FWRULE:
            w = EncodeOpCode(OP_PUSHLIT, nrules & static_cast<int>(IMM_MAX));
            break;
        default:
            interr(1, 0, "OutputBlock", "unknown internal register code %08x", w);
        }
    }
    return 0;
}

int RuleCode(const CodeBlock *blk, int line, int nrules, int level, int rule,
             std::vector<uint32_t> &code)
{
    int len = FlattenBlock(blk, code);
    derror(3, 0, 0, "block len before: %d", len);
    try {
        code.push_back(0);
    } catch (const std::bad_alloc &) {
        interr(1, 0, "OutputBlock", "cannot malloc opcbuf");
    }
    if (fwc_optimizer) {
        int n = fwc_optimizer(code.data(), len, level, rule);
        if (n < 0 || n > len)
            interr(1, 0, "OutputBlock", "optimizer returned length %d of %d", n, len);
        len = n;
    }
    code.resize(static_cast<size_t>(len));
    derror(3, 0, 0, "block len after: %d", len);
    ResolveDirectives(code, line, nrules);
    return len;
}

int OutputBlock(FILE *f, const CodeBlock *blk, int line, int nrules, int level, int rule,
                int debug)
{
    std::vector<uint32_t> code;
    RuleCode(blk, line, nrules, level, rule, code);
    for (size_t i = 0; i < code.size(); i++)
        if (fwc_write_word(f, code[i], static_cast<int>(i), debug) < 0)
            return -1;
    return static_cast<int>(code.size());
}
