// Constant folding and the optimizer of a rule's code.
#include "fwc/optimize.h"

#include "fwc/ctree.h"
#include "fwc/derror.h"

#include <algorithm>
#include <string>
#include <unordered_map>
#include <vector>

int fw_optimize_level = 4;
long fw_optimize_passes = 0;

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
    uint32_t *code = nullptr;
    int len = 0;
    int rule = 0;

    // A new rule; the tables below keep their room from rule to rule.
    void start(uint32_t *c, int n, int r)
    {
        code = c;
        len = n;
        rule = r;
    }
    // in[p]: how many jumps land exactly on p (kept up to date by value
    // flow; rebuilt at the start of each phase), so that a safety check
    // costs nothing.
    std::vector<int> in;

    unsigned disp(int p) const { return disp_of(code[p]); }
    int target(int p) const { return p + static_cast<int>(disp(p)); }

    void count_targets()
    {
        in.assign(static_cast<size_t>(len) + 1, 0);
        for (int q = 0; q < len; q++)
            if (is_jump(code[q]))
                in[static_cast<size_t>(std::min(target(q), len))]++;
    }

    // No jump before p lands exactly on p.
    bool safe(int p) const
    {
        if (in[static_cast<size_t>(p)] == 0)
            return true;
        if (fw_debug_level >= 1)
            for (int q = 0; q < p; q++)
                if (is_jump(code[q]) && target(q) == p) {
                    derror(1, 0, 0, "not safe at %d: %d + %d", p, q, static_cast<int>(disp(q)));
                    break;
                }
        return false;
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
    // direct jump may land on: one where the stack is as at `t`, or the end
    // of the rule, whatever the stack holds there (each rule starts with an
    // empty stack, so nothing reads what a rule leaves; likewise a verdict).
    // The words a walk passes only move values on the stack, so skipping
    // them changes nothing else.
    //
    // Within one round of value flow the words at and after a walk's start
    // no longer change (candidates are visited from the last), so the
    // outcome from each place reached with the stack as at the start is
    // kept (memo) and a later walk that reaches such a place stops there:
    // a round costs time linear in the rule's length.
    std::vector<int> memo_end[2];
    std::vector<unsigned> memo_verdict[2];
    std::vector<int> seen;
    // The same for places reached with the stack holding one known 0 or 1
    // other than the tested value (as after `a and b` with a known a):
    // from there no place can be a direct jump's landing again, and the
    // walk can only stop, reach the end of the rule or end at a verdict.
    enum : uint8_t { M_NONE, M_STOP, M_END, M_VERDICT };
    std::vector<uint8_t> memo_bool[2];
    std::vector<unsigned> memo_bool_verdict[2];
    std::vector<std::pair<unsigned, int>> seen_bool;
    bool reached_end = false;

    unsigned walk(int t, bool truth, int &end)
    {
        seen.clear();
        seen_bool.clear();
        reached_end = false;
        unsigned v = walk_from(t, truth, end);
        for (int x : seen) {
            memo_end[truth][static_cast<size_t>(x)] = end;
            memo_verdict[truth][static_cast<size_t>(x)] = v;
        }
        uint8_t outcome = v ? M_VERDICT : reached_end ? M_END : M_STOP;
        for (auto [b, x] : seen_bool) {
            memo_bool[b][static_cast<size_t>(x)] = outcome;
            memo_bool_verdict[b][static_cast<size_t>(x)] = v;
        }
        return v;
    }

    unsigned walk_from(int t, bool truth, int &end)
    {
        Stack st;
        st.push(Val{true, truth ? 1u : 0u, true});
        end = t;
        int pc = t;
        while (pc < len) {
            if (st.initial()) {
                end = pc;
                if (memo_end[truth][static_cast<size_t>(pc)] >= 0) {
                    end = memo_end[truth][static_cast<size_t>(pc)];
                    reached_end = end == len;
                    return memo_verdict[truth][static_cast<size_t>(pc)];
                }
                seen.push_back(pc);
            } else if (st.n == 1 && st.s[0].known && st.s[0].v <= 1) {
                unsigned b = st.s[0].v;
                switch (memo_bool[b][static_cast<size_t>(pc)]) {
                case M_VERDICT:
                    return memo_bool_verdict[b][static_cast<size_t>(pc)];
                case M_END:
                    end = len;
                    reached_end = true;
                    return 0;
                case M_STOP:
                    return 0;
                default:
                    seen_bool.emplace_back(b, pc);
                    break;
                }
            }
            uint32_t w = code[pc];
            unsigned op = op_of(w), d = disp_of(w);
            bool jumps = false;
            switch (op) {
            case OP_PUSHLIT:
                if (!st.push(Val{true, fc_get(w, FC_IMM), false}))
                    return 0;
                break;
            case OP_PUSHSETH: {
                Val v = st.pop();
                if (v.known)
                    v.v = (v.v & 0xffffff) | ((fc_get(w, FC_IMM) & 0xff) << 24);
                v.orig = false;
                st.push(v);
                break;
            }
            case OP_DUP: {
                Val v = st.top();
                for (unsigned k = 0; k < fc_get(w, FC_COUNT); k++)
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
        if (pc == len) {
            end = pc;
            reached_end = true;
        }
        return 0;
    }

    // Whether a round of value flow has anything to walk: a candidate
    // whose target lies before the end of the rule (a walk from the end
    // moves nothing). Without debug reports a round without one is left
    // out; with them it runs, for the refusals it reports.
    bool flow_candidates() const
    {
        if (fw_debug_level >= 1)
            return true;
        for (int i = len - 1; i >= 1; i--) {
            uint32_t w = code[i];
            unsigned op = op_of(w), d = disp_of(w);
            if (d == 0 || is_verdict(d) || i + static_cast<int>(d) >= len)
                continue;
            if (op == OP_TNOT || op == OP_TTST ||
                ((op == OP_NOT || op == OP_TST) && op_of(code[i - 1]) == OP_DUP))
                return true;
        }
        return false;
    }

    bool value_flow()
    {
        derror(3, 0, 0, "Value Flow Analysis");
        fw_optimize_passes++;
        if (!flow_candidates())
            return false;
        count_targets();
        for (int k = 0; k < 2; k++) {
            memo_end[k].assign(static_cast<size_t>(len) + 1, -1);
            memo_verdict[k].assign(static_cast<size_t>(len) + 1, 0);
            memo_bool[k].assign(static_cast<size_t>(len) + 1, M_NONE);
            memo_bool_verdict[k].assign(static_cast<size_t>(len) + 1, 0);
        }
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
            in[static_cast<size_t>(std::min(t, len))]--;
            code[i] = with_disp(w, nd);
            if (!is_verdict(nd))
                in[static_cast<size_t>(std::min(target(i), len))]++;
            changed = true;
        }
        return changed;
    }

    // ---- transformations ----
    //
    // One pass visits the positions from 1 to the end word with prev (the
    // last word kept before i) and cur (word i). Removed words are only
    // marked; the pass closes the gaps at its end. Meanwhile a jump keeps
    // its target as a position of the pass's start (tgt), a removed
    // position hands the jumps landing on it to the next word kept
    // (nxt, with path halving), and in[] counts for each word kept the
    // jumps that will land on it, so that every step costs constant time
    // (amortized) and a pass is linear in the rule's length.

    std::vector<int> tgt;     // target of a jump word, -1 for none
    std::vector<int> nxt;     // next position not removed, itself if kept
    std::vector<int> kept;    // positions kept before i, in order
    int n0 = 0;               // the length at the start of the pass

    int find(int p)
    {
        while (nxt[static_cast<size_t>(p)] != p) {
            int &up = nxt[static_cast<size_t>(p)];
            up = nxt[static_cast<size_t>(up)];
            p = up;
        }
        return p;
    }
    int &incoming(int p) { return in[static_cast<size_t>(find(p))]; }

    void set_jump(int p, uint32_t w, int t)
    {
        int &old = tgt[static_cast<size_t>(p)];
        if (old >= 0)
            incoming(old)--;
        code[p] = w;
        old = t;
        if (t >= 0)
            incoming(t)++;
    }

    // Removes the kept word at p: jumps landing on it land on the next
    // word kept instead.
    void drop(int p)
    {
        set_jump(p, code[p], -1);
        int c = in[static_cast<size_t>(p)];
        in[static_cast<size_t>(p)] = 0;
        nxt[static_cast<size_t>(p)] = p + 1;
        in[static_cast<size_t>(find(p + 1))] += c;
    }

    bool safe_at(int p, int pos)
    {
        if (in[static_cast<size_t>(p)] == 0)
            return true;
        if (fw_debug_level >= 1) {
            // Only for the report: the first jump that lands here.
            for (size_t k = 0; k < kept.size(); k++) {
                int q = kept[k], t = tgt[static_cast<size_t>(q)];
                if (t >= 0 && find(t) == p) {
                    derror(1, 0, 0, "not safe at %d: %d + %d", pos, static_cast<int>(k),
                           pos - static_cast<int>(k));
                    break;
                }
            }
        }
        return false;
    }

    void report(const char *name, int pos) { derror(1, 0, 0, "%s at %d in rule%d", name, pos, rule); }

    // A comparison: its row names the opposite one.
    static bool is_comp(unsigned op) { return fc_insn(op) && fc_insn(op)->inverse; }
    static constexpr uint32_t dup1 = fc_word(OP_DUP, FC_COUNT, 1);
    static constexpr uint32_t pop1 = fc_word(OP_POP, FC_COUNT, 1);

    // Tries the rewrites on prev = kept.back() and cur = i; pos is the
    // place of i once the gaps are closed. False when nothing was done.
    bool rewrite(int i, int pos)
    {
        int p = kept.back();
        uint32_t prev = code[p], cur = code[i];
        unsigned pop_ = op_of(prev), cop = op_of(cur), pd = disp_of(prev), cd = disp_of(cur);
        int ct = tgt[static_cast<size_t>(i)];
        bool cur_real = ct >= 0;
        // Every word after i is still in place, so cur's distance is exact;
        // prev's counts the words kept from p to its target.
        if (cur_real)
            cd = static_cast<unsigned>(ct - i);
        int ptg = tgt[static_cast<size_t>(p)];
        if (ptg >= 0)
            pd = 1 + static_cast<unsigned>(std::max(0, find(ptg) - i));
        // A word that takes over cur's displacement keeps its target.
        auto take = [&](unsigned op) { return fc_word(op, FC_DISP, cur_real ? 1 : disp_of(cur)); };

        if (prev == dup1 && (cop == OP_NOT || cop == OP_TST) && cur_real &&
            cd + 1 < FWC_MAXDISP && ct >= n0 && safe_at(i, pos)) {
            report("dup-1 + not/tst", pos);
            set_jump(i, fc_word(OP_PUSHLIT, FC_IMM, cop == OP_NOT ? 1u : 0u), -1);
            set_jump(p, fc_word(cop, FC_DISP, 1), ct);
            kept.push_back(i);
            return true;
        }
        if (pop_ == OP_NOT && pd == 2 && cop == OP_BRANCH && safe_at(i, pos)) {
            report("not-2 + call", pos);
            set_jump(p, take(OP_TST), ct);
            drop(i);
            return true;
        }
        if (pop_ == OP_PUSHLIT && cur == pop1 && safe_at(p, pos - 1) &&
            safe_at(i, pos)) {
            report("pushlit + pop-1", pos);
            drop(i);
            drop(p);
            kept.pop_back();
            return true;
        }
        if ((pop_ == OP_TST || pop_ == OP_NOT) && pd == 0 && (cop == OP_TST || cop == OP_NOT) &&
            safe_at(i, pos)) {
            report("tst/not-0 + tst/not", pos);
            set_jump(p, take(pop_ == cop ? OP_TST : OP_NOT), ct);
            drop(i);
            return true;
        }
        unsigned pg = pop_ >> 4;
        if ((pg == F_LOGIC || pg == F_COMP || pg == F_LIST) && pd == 0 && cop == OP_TST &&
            is_verdict(cd) && safe_at(i, pos)) {
            report("logic/comp/list-0 + tst", pos);
            set_jump(p, with_disp(prev, cd), -1);
            drop(i);
            return true;
        }
        if (is_comp(pop_) && pd == 0 && cop == OP_NOT && safe_at(i, pos)) {
            report("comp + not", pos);
            set_jump(p, take(fc_insn(pop_)->inverse), ct);
            drop(i);
            return true;
        }
        if (pop_ == OP_PUSHLIT && (cop == OP_NOT || cop == OP_TST) && cd != 0 && safe_at(i, pos)) {
            report("pushlit-x + not/tst", pos);
            bool x = fc_get(prev, FC_IMM) != 0;
            if (cop == OP_TST ? x : !x) {
                set_jump(p, take(OP_BRANCH), ct);
                drop(i);
            } else {
                drop(i);
                drop(p);
                kept.pop_back();
            }
            return true;
        }
        if (pop_ == OP_PUSHLIT && (cop == OP_TNOT || cop == OP_TTST) && cd != 0 && safe_at(i, pos)) {
            report("pushlit-x + tnot/ttst", pos);
            bool x = fc_get(prev, FC_IMM) != 0;
            if (cop == OP_TTST ? x : !x) {
                set_jump(i, take(OP_BRANCH), ct);
                kept.push_back(i);
            } else {
                drop(i);
            }
            return true;
        }
        kept.push_back(i);
        return false;
    }

    // Removes literals, pops and untested logic at the end of the rule.
    bool trim_end()
    {
        bool removed = false;
        while (!kept.empty()) {
            int p = kept.back();
            uint32_t w = code[p];
            unsigned op = op_of(w);
            if (!(op == OP_PUSHLIT || op == OP_POP || (group_of(w) == F_LOGIC && disp_of(w) == 0)))
                break;
            derror(1, 0, 0, "unused code at end of rule%d", rule);
            drop(p);
            kept.pop_back();
            removed = true;
        }
        return removed;
    }

    // Closes the gaps: the kept words move down, and each jump gets the
    // distance to the word kept at or after its target.
    std::vector<int> newpos;

    void compact()
    {
        newpos.assign(static_cast<size_t>(n0) + 1, 0);
        int n = 0;
        for (int p = 0; p < n0; p++) {
            newpos[static_cast<size_t>(p)] = n;
            if (nxt[static_cast<size_t>(p)] == p)
                n++;
        }
        newpos[static_cast<size_t>(n0)] = n;
        for (int p : kept) {
            int t = tgt[static_cast<size_t>(p)];
            uint32_t w = code[p];
            if (t >= 0) {
                int np = newpos[static_cast<size_t>(p)];
                int nd = newpos[static_cast<size_t>(std::min(t, n0))] - np;
                int shrink = t - p - nd;
                if (fw_debug_level >= 1)
                    for (int k = 0; k < shrink; k++)
                        derror(1, 0, 0, "back patching %d by 1", np);
                w = with_disp(w, static_cast<unsigned>(nd));
            }
            code[newpos[static_cast<size_t>(p)]] = w;
        }
        for (int p = n; p <= n0; p++)
            code[p] = 0;
        len = n;
    }

    // One pass; returns 0 for no rewrite, 1 for rewrites, 2 when unused
    // code was removed at the end too.
    // Whether a pass may change anything: a pair of words that some
    // rewrite takes (safety aside), or unused code at the end. Without
    // debug reports a pass that cannot is left out; with them it runs, for
    // the refusals it reports.
    bool pass_candidates() const
    {
        if (fw_debug_level >= 1 || len == 0)
            return true;
        uint32_t last = code[len - 1];
        unsigned lop = op_of(last);
        if (lop == OP_PUSHLIT || lop == OP_POP || (group_of(last) == F_LOGIC && disp_of(last) == 0))
            return true;
        for (int i = 1; i < len; i++) {
            unsigned prev = op_of(code[i - 1]), cur = op_of(code[i]);
            switch (cur) {
            case OP_NOT:
            case OP_TST:
                if (prev == OP_DUP || prev == OP_TST || prev == OP_NOT || prev == OP_PUSHLIT ||
                    (cur == OP_NOT && is_comp(prev)) ||
                    (cur == OP_TST && ((prev >> 4) == F_LOGIC || (prev >> 4) == F_COMP ||
                                       (prev >> 4) == F_LIST)))
                    return true;
                break;
            case OP_TNOT:
            case OP_TTST:
                if (prev == OP_PUSHLIT)
                    return true;
                break;
            case OP_BRANCH:
                if (prev == OP_NOT)
                    return true;
                break;
            case OP_POP:
                if (prev == OP_PUSHLIT)
                    return true;
                break;
            default:
                break;
            }
        }
        return false;
    }

    int pass()
    {
        fw_optimize_passes++;
        if (!pass_candidates())
            return 0;
        n0 = len;
        count_targets();
        tgt.assign(static_cast<size_t>(n0) + 1, -1);
        nxt.resize(static_cast<size_t>(n0) + 1);
        for (int p = 0; p <= n0; p++) {
            nxt[static_cast<size_t>(p)] = p;
            if (p < n0 && is_jump(code[p]))
                tgt[static_cast<size_t>(p)] = std::min(target(p), n0);
        }
        kept.clear();
        int changes = 0;
        if (n0 > 0)
            kept.push_back(0);
        for (int i = 1; i < n0; i++) {
            if (kept.empty())
                kept.push_back(i);
            else if (rewrite(i, static_cast<int>(kept.size())))
                changes = 1;
        }
        bool trimmed = trim_end();
        compact();
        return trimmed ? 2 : changes;
    }

    // Passes until one makes no rewrite; true when unused code was removed
    // at the end of the rule.
    bool transformations()
    {
        derror(3, 0, 0, "Transformation Analysis");
        bool trimmed = false;
        for (;;) {
            int r = pass();
            if (r == 2)
                trimmed = true;
            if (r == 0)
                return trimmed;
        }
    }
};

} // namespace

namespace {

int optimize(uint32_t *code, int len, int level, int rule)
{
    static Opt o;
    o.start(code, len, rule);
    code[len] = 0;
    // Every round removes words or moves a jump target forward, so the
    // rounds end; the bound only guards against a mistake.
    for (int round = 0; round < 4 * len + 16; round++) {
        bool flow = o.value_flow();
        bool trimmed = level >= 3 && !flow && o.transformations();
        if (!flow && !trimmed)
            break;
    }
    return o.len;
}

// ---- outcomes kept by the shape of a rule ----------------------------------------
//
// What the optimizer does with a rule depends on its words but for its
// literals: of a pushlit only whether it is 0 counts, of a pushseth only
// whether the byte it sets is 0 (value flow and the rewrites test values
// for truth only, and no rewrite builds a word out of a literal). Large
// policies repeat a few shapes with other addresses and ports, so the
// outcome is kept by shape: the words of the result, each a word of the
// rule (so with the rule's own literal) or a fixed word. Without debug
// reports only, since a kept outcome reports nothing.

constexpr int SHAPE_MAX_WORDS = 512;          // longer rules are not kept
constexpr size_t SHAPE_MAX_KEPT_WORDS = 1 << 17;  // all kept shapes: about 1.5 MB

struct Outcome {
    std::vector<int32_t> src;     // the word of the rule at src[j], or -1 ...
    std::vector<uint32_t> words;  // ... words[j]
};

struct ShapeCache {
    std::unordered_map<std::u32string, Outcome> kept;
    size_t kept_words = 0;
    std::u32string key;
    std::vector<uint32_t> tagged;
    std::vector<int32_t> tag_src;  // pushlit tags and pushseth tags >> 8: the word
};
ShapeCache shapes;

bool is_literal(uint32_t w) { return op_of(w) == OP_PUSHLIT || op_of(w) == OP_PUSHSETH; }

// The literal's truth, as the optimizer reads it.
unsigned literal_truth(uint32_t w)
{
    unsigned imm = fc_get(w, FC_IMM);
    return op_of(w) == OP_PUSHLIT ? imm != 0 : (imm & 0xff) != 0;
}

int optimize_by_shape(uint32_t *code, int len, int level, int rule)
{
    ShapeCache &c = shapes;
    c.key.resize(static_cast<size_t>(len) + 1);
    c.key[0] = static_cast<char32_t>(level >= 3 ? 3 : 2);
    for (int i = 0; i < len; i++) {
        uint32_t w = code[i];
        c.key[static_cast<size_t>(i) + 1] =
            static_cast<char32_t>(is_literal(w) ? fc_word(op_of(w), FC_IMM, literal_truth(w)) : w);
    }
    auto it = c.kept.find(c.key);
    if (it == c.kept.end()) {
        // Optimize a copy whose literals carry tags (a true pushlit 2, 3,
        // ...: the optimizer itself makes only pushlit 0 and 1; every
        // pushseth a tag above the byte it tests), then read each word of
        // the result back to the word of the rule it came from.
        c.tagged.assign(code, code + len);
        c.tagged.push_back(0);
        c.tag_src.assign(2, -1);
        for (int i = 0; i < len; i++) {
            uint32_t w = c.tagged[static_cast<size_t>(i)];
            // A false pushlit is 0 in any rule of the shape; a false
            // pushseth only in its byte.
            if (!is_literal(w) || (op_of(w) == OP_PUSHLIT && fc_get(w, FC_IMM) == 0))
                continue;
            unsigned tag = static_cast<unsigned>(c.tag_src.size());
            c.tag_src.push_back(i);
            unsigned imm = op_of(w) == OP_PUSHLIT ? tag : (tag << 8) | literal_truth(w);
            c.tagged[static_cast<size_t>(i)] = fc_word(op_of(w), FC_IMM, imm);
        }
        int n = optimize(c.tagged.data(), len, level, rule);
        Outcome out;
        for (int j = 0; j < n; j++) {
            uint32_t w = c.tagged[static_cast<size_t>(j)];
            unsigned imm = fc_get(w, FC_IMM);
            unsigned tag = op_of(w) == OP_PUSHLIT ? imm : imm >> 8;
            if (is_literal(w) && tag >= 2 && tag < c.tag_src.size()) {
                out.src.push_back(c.tag_src[tag]);
                out.words.push_back(0);
            } else {
                out.src.push_back(-1);
                out.words.push_back(w);
            }
        }
        if (c.kept_words + c.key.size() > SHAPE_MAX_KEPT_WORDS) {
            c.kept.clear();
            c.kept_words = 0;
        }
        c.kept_words += c.key.size();
        it = c.kept.emplace(c.key, std::move(out)).first;
    }
    const Outcome &o = it->second;
    int n = static_cast<int>(o.src.size());
    c.tagged.resize(static_cast<size_t>(n));
    for (int j = 0; j < n; j++)
        c.tagged[static_cast<size_t>(j)] =
            o.src[static_cast<size_t>(j)] >= 0 ? code[o.src[static_cast<size_t>(j)]] : o.words[static_cast<size_t>(j)];
    std::copy(c.tagged.begin(), c.tagged.end(), code);
    for (int p = n; p <= len; p++)
        code[p] = 0;
    return n;
}

} // namespace

int fw_optimize_by_shape = 1;

int OptimizeObj(uint32_t *code, int len, int level, int rule)
{
    if (!code || len <= 0 || level < 2)
        return len;
    if (fw_optimize_by_shape && fw_debug_level < 1 && len <= SHAPE_MAX_WORDS)
        return optimize_by_shape(code, len, level, rule);
    return optimize(code, len, level, rule);
}
