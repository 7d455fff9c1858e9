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

// ---- optimizer -------------------------------------------------------------------
//
// Works in place on one rule: code[0..len) and a zero word at code[len].
// Jumps only go forward, so every walk over the code ends.

namespace {

constexpr int STACK_MAX = 256;

struct Opt {
    uint32_t *code;
    int len;
    int rule;

    unsigned disp(int p) const { return disp_of(code[p]); }
    int target(int p) const { return p + static_cast<int>(disp(p)); }

    // No jump before p lands exactly on p.
    bool safe(int p) const
    {
        for (int q = 0; q < p; q++)
            if (is_jump(code[q]) && target(q) == p) {
                derror(1, 0, 0, "not safe at %d: %d + %d", p, q, static_cast<int>(disp(q)));
                return false;
            }
        return true;
    }

    // Removes the word at p; jumps over it get one shorter.
    void remove(int p)
    {
        for (int q = 0; q < p; q++)
            if (is_jump(code[q]) && target(q) > p) {
                derror(1, 0, 0, "back patching %d by 1", q);
                code[q] = with_disp(code[q], disp(q) - 1);
            }
        for (int k = p; k < len; k++)
            code[k] = code[k + 1];
        len--;
        code[len] = 0;
    }

    // ---- value flow ----

    struct Val {
        bool known;
        uint32_t v;
        bool orig;  // the value the candidate tested
    };

    struct Stack {
        Val s[STACK_MAX];
        int n = 0;
        bool push(Val v)
        {
            if (n >= STACK_MAX)
                return false;
            s[n++] = v;
            return true;
        }
        // Below the simulated values lies what the walk does not know.
        Val pop() { return n > 0 ? s[--n] : Val{false, 0, false}; }
        Val top() const { return n > 0 ? s[n - 1] : Val{false, 0, false}; }
        // Exactly the state the walk started from.
        bool initial() const { return n == 1 && s[0].orig; }
    };

    // Follows the code from `t` with the tested value known. Returns the
    // verdict the walk ended at, or 0 and in `end` the last place that a
    // direct jump may land on (one where the stack is as at `t`).
    unsigned walk(int t, bool truth, int &end)
    {
        Stack st;
        st.push(Val{true, truth ? 1u : 0u, true});
        end = t;
        int pc = t;
        while (pc < len) {
            if (st.initial())
                end = pc;
            uint32_t w = code[pc];
            unsigned op = op_of(w), d = disp_of(w);
            bool jumps = false;
            switch (op) {
            case OP_PUSHLIT:
                if (!st.push(Val{true, w & 0xffffff, false}))
                    return 0;
                break;
            case OP_PUSHSETH: {
                Val v = st.pop();
                if (v.known)
                    v.v = (v.v & 0xffffff) | ((w & 0xff) << 24);
                v.orig = false;
                st.push(v);
                break;
            }
            case OP_DUP: {
                Val v = st.top();
                for (unsigned k = 0; k < ((w >> 12) & 0xfff); k++)
                    if (!st.push(v))
                        return 0;
                break;
            }
            case OP_AND:
            case OP_OR: {
                if (d != 0 && !is_verdict(d))
                    return 0;
                Val b = st.pop(), a = st.pop();
                Val r{false, 0, false};
                if (op == OP_AND) {
                    if ((a.known && !a.v) || (b.known && !b.v))
                        r = Val{true, 0, false};
                    else if (a.known && b.known)
                        r = Val{true, 1, false};
                } else {
                    if ((a.known && a.v) || (b.known && b.v))
                        r = Val{true, 1, false};
                    else if (a.known && b.known)
                        r = Val{true, 0, false};
                }
                if (d == 0) {
                    st.push(r);
                    break;
                }
                if (!r.known)
                    return 0;
                if (r.v)
                    return d;
                break;
            }
            case OP_TST:
            case OP_NOT: {
                Val v = st.pop();
                if (!v.known)
                    return 0;
                bool t2 = v.v != 0;
                if (d == 0) {
                    st.push(Val{true, (op == OP_TST) == t2 ? 1u : 0u, false});
                    break;
                }
                jumps = op == OP_TST ? t2 : !t2;
                break;
            }
            case OP_TTST:
            case OP_TNOT: {
                Val v = st.top();
                if (d == 0)
                    break;
                if (!v.known)
                    return 0;
                bool t2 = v.v != 0;
                jumps = op == OP_TTST ? t2 : !t2;
                break;
            }
            case OP_BRANCH:
                if (d == 0)
                    return 0;
                jumps = true;
                break;
            default:
                return 0;
            }
            if (jumps) {
                if (is_verdict(d))
                    return d;
                pc += static_cast<int>(d);
            } else {
                pc++;
            }
        }
        if (pc == len && st.initial())
            end = pc;
        return 0;
    }

    bool value_flow()
    {
        derror(3, 0, 0, "Value Flow Analysis");
        bool changed = false;
        for (int i = len - 1; i >= 1; i--) {
            uint32_t w = code[i];
            unsigned op = op_of(w), d = disp_of(w);
            if (d == 0 || is_verdict(d))
                continue;
            bool truth;
            if (op == OP_TNOT || op == OP_TTST)
                truth = op == OP_TTST;
            else if ((op == OP_NOT || op == OP_TST) && op_of(code[i - 1]) == OP_DUP && safe(i))
                truth = op == OP_TST;
            else
                continue;
            int t = target(i), end = t;
            unsigned verdict = walk(t, truth, end);
            unsigned nd;
            if (verdict)
                nd = verdict;
            else if (end != t && end - i < FWC_MAXDISP)
                nd = static_cast<unsigned>(end - i);
            else
                continue;
            derror(1, 0, 0, "value flow %x at %d", nd, i);
            code[i] = with_disp(w, nd);
            changed = true;
        }
        return changed;
    }

    // ---- transformations ----

    void report(const char *name, int i) { derror(1, 0, 0, "%s at %d in rule%d", name, i, rule); }

    static bool is_comp(unsigned op) { return op >= OP_EQ && op <= OP_NE; }

    // Removes the word at i and puts `w` at i - 1. A displacement taken over
    // from the removed word keeps its value: counted from one word earlier,
    // it reaches the same target once the words after i have moved down.
    void merge(int i, uint32_t w)
    {
        code[i - 1] = w & 0xff000000u;  // no jump while the words move
        remove(i);
        code[i - 1] = w;
    }

    // Tries the rewrites at position i. 2: words removed, 1: rewritten in
    // place, 0: nothing.
    int rewrite(int i)
    {
        uint32_t prev = code[i - 1], cur = code[i];
        unsigned pop_ = op_of(prev), cop = op_of(cur), pd = disp_of(prev), cd = disp_of(cur);
        bool cur_real = cd != 0 && !is_verdict(cd);

        if (prev == 0x08001000u && (cop == OP_NOT || cop == OP_TST) && cur_real &&
            cd + 1 < FWC_MAXDISP && i + static_cast<int>(cd) >= len && safe(i)) {
            report("dup-1 + not/tst", i);
            code[i - 1] = (cur & 0xff000000u) | (cd + 1);
            code[i] = (static_cast<uint32_t>(OP_PUSHLIT) << 24) | (cop == OP_NOT ? 1u : 0u);
            return 1;
        }
        if (prev == 0x12000002u && cop == OP_BRANCH && safe(i)) {
            report("not-2 + call", i);
            merge(i, (static_cast<uint32_t>(OP_TST) << 24) | cd);
            return 2;
        }
        if (pop_ == OP_PUSHLIT && cur == 0x07001000u && safe(i - 1) && safe(i)) {
            report("pushlit + pop-1", i);
            remove(i);
            remove(i - 1);
            return 2;
        }
        if ((pop_ == OP_TST || pop_ == OP_NOT) && pd == 0 && (cop == OP_TST || cop == OP_NOT) &&
            safe(i)) {
            report("tst/not-0 + tst/not", i);
            unsigned nop = pop_ == cop ? OP_TST : OP_NOT;
            merge(i, (static_cast<uint32_t>(nop) << 24) | cd);
            return 2;
        }
        unsigned pg = pop_ >> 4;
        if ((pg == F_LOGIC || pg == F_COMP || pg == F_LIST) && pd == 0 && cop == OP_TST &&
            is_verdict(cd) && safe(i)) {
            report("logic/comp/list-0 + tst", i);
            merge(i, with_disp(prev, cd));
            return 2;
        }
        if (is_comp(pop_) && pd == 0 && cop == OP_NOT && safe(i)) {
            static const unsigned opposite[] = {OP_NE, OP_GE, OP_LE, OP_LT, OP_GT, OP_EQ};
            report("comp + not", i);
            merge(i, (static_cast<uint32_t>(opposite[pop_ - OP_EQ]) << 24) | cd);
            return 2;
        }
        if (pop_ == OP_PUSHLIT && (cop == OP_NOT || cop == OP_TST) && cd != 0 && safe(i)) {
            report("pushlit-x + not/tst", i);
            bool x = (prev & 0xffffff) != 0;
            if (cop == OP_TST ? x : !x) {
                merge(i, (static_cast<uint32_t>(OP_BRANCH) << 24) | cd);
            } else {
                remove(i);
                remove(i - 1);
            }
            return 2;
        }
        if (pop_ == OP_PUSHLIT && (cop == OP_TNOT || cop == OP_TTST) && cd != 0 && safe(i)) {
            report("pushlit-x + tnot/ttst", i);
            bool x = (prev & 0xffffff) != 0;
            if (cop == OP_TTST ? x : !x) {
                code[i] = (static_cast<uint32_t>(OP_BRANCH) << 24) | cd;
                return 1;
            }
            remove(i);
            return 2;
        }
        return 0;
    }

    // Removes literals, pops and untested logic at the end of the rule.
    bool trim_end()
    {
        bool removed = false;
        while (len > 0) {
            uint32_t w = code[len - 1];
            unsigned op = op_of(w);
            if (!(op == OP_PUSHLIT || op == OP_POP || (group_of(w) == F_LOGIC && disp_of(w) == 0)))
                break;
            derror(1, 0, 0, "unused code at end of rule%d", rule);
            remove(len - 1);
            removed = true;
        }
        return removed;
    }

    bool transformations()
    {
        derror(3, 0, 0, "Transformation Analysis");
        bool changed = false;
        int i = 1;
        while (i <= len && i >= 1) {
            int r = rewrite(i);
            if (r)
                changed = true;
            if (r == 2)
                i = i > 1 ? i - 1 : 1;
            else
                i++;
        }
        if (trim_end())
            changed = true;
        return changed;
    }
};

} // namespace

int OptimizeObj(uint32_t *code, int len, int level, int rule)
{
    if (!code || len <= 0 || level < 2)
        return len;
    Opt o{code, len, rule};
    code[len] = 0;
    bool again = true;
    // Every round removes words or moves a jump target forward, so the
    // rounds end; the bound only guards against a mistake.
    for (int round = 0; again && round < 4 * len + 16; round++) {
        bool flow = o.value_flow();
        bool trans = level >= 3 && !flow && o.transformations();
        again = flow || trans;
    }
    return o.len;
}
