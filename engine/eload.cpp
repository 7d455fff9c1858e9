// The loader: installed words decoded once, through the instruction table,
// into the records the run loop takes on trust.
//
// Three passes over the words: whether any word writes segment register 0
// (when none does, loads from the packet's start keep a constant offset
// and are checked against the packet's length with one compare); the
// decoding of each word with the checks of its fields; and the stack walk.
// Jumps only go forward, so one walk in word order sees every way into a
// word before the word itself: it keeps the least and the most values the
// stack can hold on arrival, refuses a word that could find fewer than it
// takes, and records the most any path can hold, which sizes the stack.
#include "engine/efilter.h"

#include "engine/engine.h"
#include "fwu/error.h"
#include "fwu/sysconf.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstring>

// Words one installation may hold: the most the code limit of the system
// configuration can be (the device refuses more than the limit set).
static constexpr size_t ENG_CODE_MAX = FW_CODE_LIMIT_MAX;

bool eng_fuse_runs = true;
bool eng_index_runs = true;

const char *const eng_ctx_names[ENG_NCTX] = {
    "day", "date", "tod", "host", "interface", "direction", "ifaddr", "ifid",
    "packetid", "xlatesrc", "xlatedst", "xlatesport", "xlatedport",
};

const EngTrapCall eng_calls[] = {
    {ENG_CALL_TRAP, "trap", 0, 15},
    {ENG_CALL_TRACE, "trace", 0, 15},
};
const int eng_ncalls = sizeof eng_calls / sizeof eng_calls[0];

uint32_t EngProg::rule_of(uint32_t word) const
{
    if (rules.empty())
        return 0;
    auto it = std::upper_bound(rules.begin(), rules.end(), word);
    return static_cast<uint32_t>(it - rules.begin());
}

namespace {

struct Loader {
    const Engine &E;
    const uint32_t *w;
    size_t n;
    const std::vector<uint32_t> *rules;
    std::string *why;
    EngProg &P;

    // Where word p is, as messages name it.
    std::string where(size_t p) const
    {
        char buf[96];
        const FcInsn *row = fc_insn(op_of(w[p]));
        const char *name = row && (row->flags & FC_EMITTED) ? row->name : "?";
        if (rules && !rules->empty()) {
            uint32_t r = P.rule_of(static_cast<uint32_t>(p));
            snprintf(buf, sizeof buf, "rule %u, word %zu (%08x %s)", r, p - (*rules)[r - 1], w[p], name);
        } else {
            snprintf(buf, sizeof buf, "word %zu (%08x %s)", p, w[p], name);
        }
        return buf;
    }

    int refuse(size_t p, const char *fmt, ...) __attribute__((format(printf, 3, 4)))
    {
        va_list ap;
        va_start(ap, fmt);
        std::string text = fw_vformat(fmt, ap);
        va_end(ap);
        if (why)
            *why = where(p) + ": " + text;
        errno = EINVAL;
        return -1;
    }

    // One past the last word of the rule that holds p.
    size_t rule_end(size_t p) const
    {
        if (!rules || rules->empty())
            return n;
        uint32_t r = P.rule_of(static_cast<uint32_t>(p));
        return r < rules->size() ? (*rules)[r] : n;
    }

    const char *span_name() const { return rules && !rules->empty() ? "its rule" : "the code"; }

    // A table the word at p uses: loaded; static tables are only read;
    // nvals values fit its entries.
    int table(size_t p, unsigned tab, bool writes, unsigned nvals)
    {
        if (tab >= static_cast<unsigned>(FW_MAXTABS) || !E.tabs[tab].loaded)
            return refuse(p, "table %u is not loaded", tab);
        const EngTable &t = E.tabs[tab];
        if (writes && t.def.kind != FW_TAB_DYNAMIC)
            return refuse(p, "table %.31s is static", t.def.name);
        unsigned room = t.expires ? FW_MAXVALS - FW_EXPIRE_WORDS : FW_MAXVALS;
        if (nvals > room)
            return refuse(p, "table %.31s holds at most %u values in an entry, not %u", t.def.name, room, nvals);
        return 0;
    }

    bool writes_sr0() const
    {
        for (size_t p = 0; p < n; p++) {
            uint32_t x = w[p];
            switch (op_of(x)) {
            case OP_SETREG:
            case OP_POPREG:
                if (fc_get(x, FC_SR) == 0 && (op_of(x) == OP_SETREG || fc_get(x, FC_N) > 0))
                    return true;
                break;
            case OP_GETSR:
                if (fc_get(x, FC_N) == 0)
                    return true;
                break;
            default:
                break;
            }
        }
        return false;
    }

    int decode(size_t p, bool fixed0);
    int walk();
};

// Operation codes of the words that map one to one.
EngOp simple_op(unsigned op)
{
    switch (op) {
    case OP_OR: return EO_OR;
    case OP_AND: return EO_AND;
    case OP_XOR: return EO_XOR;
    case OP_NOT: return EO_NOT;
    case OP_TST: return EO_TST;
    case OP_TNOT: return EO_TNOT;
    case OP_TTST: return EO_TTST;
    case OP_EQ: return EO_EQ;
    case OP_LT: return EO_LT;
    case OP_GT: return EO_GT;
    case OP_GE: return EO_GE;
    case OP_LE: return EO_LE;
    case OP_NE: return EO_NE;
    case OP_ORB: return EO_ORB;
    case OP_ANDB: return EO_ANDB;
    case OP_XORB: return EO_XORB;
    case OP_NOTB: return EO_NOTB;
    case OP_ORBL: case OP_ORBH: return EO_ORBI;
    case OP_ANDBL: case OP_ANDBH: return EO_ANDBI;
    case OP_XORBL: case OP_XORBH: return EO_XORBI;
    case OP_SGN: return EO_SGN;
    case OP_NETOF: return EO_NETOF;
    case OP_BRANCH: return EO_BRANCH;
    case OP_IN: return EO_IN;
    case OP_NIN: return EO_NIN;
    case OP_SET: return EO_SET;
    case OP_DEL: return EO_DEL;
    case OP_SETWTO: return EO_SETWTO;
    case OP_SETNEW: return EO_SETNEW;
    case OP_PUT: return EO_PUT;
    case OP_PUTWTO: return EO_PUTWTO;
    case OP_MODIFY: return EO_MODIFY;
    case OP_GET: return EO_GET;
    case OP_GETSR: return EO_GETSR;
    case OP_INDOM: return EO_INDOM;
    case OP_NINDOM: return EO_NINDOM;
    default: return EO_END;
    }
}

int Loader::decode(size_t p, bool fixed0)
{
    const uint32_t x = w[p];
    const FcInsn *row = fc_insn(op_of(x));
    if (!row || !(row->flags & FC_EMITTED))
        return refuse(p, "no such instruction");
    uint32_t used = 0xff000000u;
    for (FcFieldId f : row->operands)
        if (f != FC_NONE)
            used |= fc_field_mask(f);
    if (x & ~used)
        return refuse(p, "bits %06x are no field of %s", x & ~used, row->name);

    EngInsn I{};
    I.how = EH_PUSH;
    I.skip = 1;
    if (row->flags & FC_JUMP) {
        unsigned d = disp_of(x);
        if (d >= FC_VERDICT_MIN) {
            if (!fc_verdict_name(d))
                return refuse(p, "verdict %x has no meaning", d);
            I.how = EH_VERDICT;
            I.target = d;
        } else if (d != 0) {
            if (p + d > rule_end(p))
                return refuse(p, "jumps to word %zu, past the end of %s", p + d, span_name());
            I.how = EH_JUMP;
            I.target = static_cast<uint32_t>(p + d);
        }
    }

    const unsigned op = row->op;
    switch (op) {
    case OP_PUSHL:
    case OP_PUSHS:
    case OP_PUSHB:
    case OP_PUSHBLK: {
        unsigned bytes = op == OP_PUSHL ? 4 : op == OP_PUSHS ? 2 : op == OP_PUSHB ? 1 : fc_get(x, FC_LEN);
        unsigned xf = fc_get(x, FC_XFORM), sr = fc_get(x, FC_SR), off = fc_get(x, FC_OFFSET);
        if (xf == X_U)
            return refuse(p, "byte order (u) is none the engine reads");
        I.a = static_cast<uint8_t>(bytes);
        I.imm = off;
        if (sr == 0 && fixed0) {
            I.op = EO_LOAD0;
            I.target = off + bytes;
            I.b = xf == X_L2H ? ENG_LITTLE : 0;
            P.maxload0 = std::max(P.maxload0, I.target);
        } else {
            I.op = EO_LOAD;
            I.b = static_cast<uint8_t>(sr | (xf == X_L2H ? ENG_LITTLE : 0));
        }
        break;
    }
    case OP_PUSHLA:
    case OP_PUSHBLKA: {
        unsigned xf = fc_get(x, FC_XFORM);
        if (xf == X_U)
            return refuse(p, "byte order (u) is none the engine reads");
        I.op = op == OP_PUSHLA ? EO_LOADA : EO_LOADBLKA;
        I.a = 4;
        I.b = static_cast<uint8_t>(fc_get(x, FC_SR) | (xf == X_L2H ? ENG_LITTLE : 0));
        break;
    }
    case OP_PUSHLIT:
        I.op = EO_LIT;
        I.imm = fc_get(x, FC_IMM);
        break;
    case OP_PUSHSETH:
        I.op = EO_SETH;
        I.imm = fc_get(x, FC_IMM) << 24;
        break;
    case OP_PUSHREG:
        if (fc_get(x, FC_IMM) >= static_cast<unsigned>(ENG_NCTX))
            return refuse(p, "no context register %u", fc_get(x, FC_IMM));
        I.op = EO_CTX;
        I.imm = fc_get(x, FC_IMM);
        break;
    case OP_POP:
    case OP_DUP:
        I.op = op == OP_POP ? EO_POP : EO_DUP;
        I.n = static_cast<uint16_t>(fc_get(x, FC_COUNT));
        break;
    case OP_ORBL:
    case OP_ANDBL:
    case OP_XORBL:
    case OP_ORBH:
    case OP_ANDBH:
    case OP_XORBH:
        I.op = simple_op(op);
        I.imm = (row->flags & FC_IMM_HIGH) ? fc_get(x, FC_IMM) << 8 : fc_get(x, FC_IMM);
        break;
    case OP_SHIFTL:
    case OP_SHIFTR:
    case OP_ADD:
    case OP_SUB:
    case OP_MUL:
    case OP_DIV:
    case OP_REM: {
        static const EngOp stack_form[] = {EO_SHL, EO_SHR, EO_ADD, EO_SUB, EO_MUL, EO_DIV, EO_REM};
        static const EngOp imm_form[] = {EO_SHLI, EO_SHRI, EO_ADDI, EO_SUBI, EO_MULI, EO_DIVI, EO_REMI};
        unsigned k = op <= OP_SHIFTR ? op - OP_SHIFTL : 2 + op - OP_ADD;
        I.imm = fc_get(x, FC_IMM);
        I.op = I.imm ? imm_form[k] : stack_form[k];
        break;
    }
    case OP_IN:
    case OP_NIN:
    case OP_SET:
    case OP_DEL:
    case OP_SETWTO:
    case OP_SETNEW: {
        I.op = simple_op(op);
        I.a = static_cast<uint8_t>(fc_get(x, FC_KEYS) + 1);
        I.tab = static_cast<uint16_t>(fc_get(x, FC_TAB));
        if (op == OP_SETWTO && I.a < 2)
            return refuse(p, "setwto needs a key besides its time-out");
        if (table(p, I.tab, op != OP_IN && op != OP_NIN, 0) < 0)
            return -1;
        break;
    }
    case OP_PUT:
    case OP_PUTWTO:
    case OP_MODIFY:
    case OP_GET:
    case OP_GETSR: {
        I.op = simple_op(op);
        I.a = static_cast<uint8_t>(fc_get(x, FC_KEYS) + 1);
        I.tab = static_cast<uint16_t>(fc_get(x, FC_TAB));
        unsigned cnt = fc_get(x, FC_N);
        if (op == OP_PUTWTO && I.a < 2)
            return refuse(p, "putwto needs a key besides its time-out");
        if (op == OP_GETSR) {
            if (cnt >= static_cast<unsigned>(ENG_NSREG))
                return refuse(p, "no segment register %u", cnt);
            I.b = static_cast<uint8_t>(cnt);
            cnt = 0;
        } else if (op == OP_GET && cnt > static_cast<unsigned>(FW_MAXVALS)) {
            return refuse(p, "an entry has at most %d values, not %u", FW_MAXVALS, cnt);
        }
        I.n = static_cast<uint16_t>(cnt);
        bool writes = op == OP_PUT || op == OP_PUTWTO || op == OP_MODIFY;
        if (table(p, I.tab, writes, writes ? cnt : 0) < 0)
            return -1;
        break;
    }
    case OP_INDOM:
    case OP_NINDOM:
        if (disp_of(x) != 0)
            return refuse(p, "%s takes no displacement", row->name);
        if (fc_get(x, FC_DOMAIN) >= static_cast<unsigned>(ENG_DOMAIN_BITS))
            return refuse(p, "domain %u has no bit in the domain answers (0 to %d)", fc_get(x, FC_DOMAIN),
                          ENG_DOMAIN_BITS - 1);
        I.op = simple_op(op);
        I.tab = static_cast<uint16_t>(fc_get(x, FC_DOMAIN));
        break;
    case OP_LOG:
        if (fc_get(x, FC_LOGVALS) == 0)
            return refuse(p, "a log record needs at least its action word");
        I.op = EO_LOG;
        I.n = static_cast<uint16_t>(fc_get(x, FC_LOGVALS));
        I.tab = static_cast<uint16_t>(fc_get(x, FC_LOGFMT));
        I.imm = fc_get(x, FC_LOGBYTES);
        break;
    case OP_TRAP: {
        unsigned call = fc_get(x, FC_N), nargs = fc_get(x, FC_COUNT);
        const EngTrapCall *c = nullptr;
        for (int i = 0; i < eng_ncalls; i++)
            if (eng_calls[i].num == call)
                c = &eng_calls[i];
        if (!c)
            return refuse(p, "no call %u", call);
        if (nargs < c->minargs || nargs > c->maxargs)
            return refuse(p, "call %s takes %u to %u arguments, not %u", c->name, c->minargs, c->maxargs, nargs);
        I.op = EO_TRAP;
        I.tab = static_cast<uint16_t>(call);
        I.n = static_cast<uint16_t>(nargs);
        break;
    }
    case OP_SETREG:
        I.b = static_cast<uint8_t>(fc_get(x, FC_SR));
        if (fc_get(x, FC_N) == FC_SETREG_STACK) {
            I.op = EO_SETREGS;
        } else {
            I.op = EO_SETREG;
            I.imm = fc_get(x, FC_N);
        }
        break;
    case OP_GETREG:
        I.op = EO_GETREG;
        I.b = static_cast<uint8_t>(fc_get(x, FC_SR));
        break;
    case OP_POPREG:
    case OP_PUSHSREG: {
        unsigned sr = fc_get(x, FC_SR), cnt = fc_get(x, FC_N);
        if (sr + cnt > static_cast<unsigned>(ENG_NSREG))
            return refuse(p, "registers sr%u to sr%u do not all exist", sr, sr + cnt - 1);
        I.op = op == OP_POPREG ? EO_POPREG : EO_PUSHREGS;
        I.b = static_cast<uint8_t>(sr);
        I.n = static_cast<uint16_t>(cnt);
        break;
    }
    default:
        I.op = simple_op(op);
        if (I.op == EO_END)
            return refuse(p, "no such instruction");
        break;
    }
    P.insns[p] = I;
    return 0;
}

int Loader::walk()
{
    constexpr int64_t UNSEEN = INT64_MAX;
    std::vector<int64_t> lo(n + 1, UNSEEN), hi(n + 1, -1);
    auto reach = [&](size_t t, int64_t l, int64_t h) {
        lo[t] = std::min(lo[t], l);
        hi[t] = std::max(hi[t], h);
    };
    lo[0] = hi[0] = 0;
    int64_t most = 0;
    for (size_t p = 0; p < n; p++) {
        if (lo[p] == UNSEEN)
            continue;  // no way leads here
        unsigned pops = 0, pushes = 0;
        fc_stack(w[p], pops, pushes);
        if (lo[p] < pops)
            return refuse(p, "takes %u values where the stack can hold only %lld", pops, static_cast<long long>(lo[p]));
        int64_t l = lo[p] - pops + pushes, h = hi[p] - pops + pushes;
        most = std::max({most, hi[p], h});
        if (most > static_cast<int64_t>(ENG_STACK_MAX))
            return refuse(p, "the stack could hold more than %u values", ENG_STACK_MAX);
        const EngInsn &I = P.insns[p];
        bool falls = true, jumps = I.how == EH_JUMP;
        if (I.op == EO_BRANCH || I.op == EO_SETWTO)
            falls = I.how == EH_PUSH;  // taken whatever the stack holds
        if (I.op == EO_SETWTO && I.how == EH_JUMP && I.target == p + 1)
            falls = true, jumps = false;
        if (falls)
            reach(p + 1, l, h);
        if (jumps)
            reach(I.target, l, h);
    }
    P.maxdepth = static_cast<uint32_t>(most);
    return 0;
}

// Runs of words that generated code is made of become one operation each:
// a load from the packet's start (or from the end of the IP header),
// masked or not, compared with a literal; a literal compared with the top;
// the IP header's length; a load at a computed offset plus a constant; and
// a test whose result a tnot or ttst tests again. A run is fused only when
// no jump lands inside it and no rule starts inside it, so every way into
// the code still finds the operation it expects.
// A comparison of a value with a literal c as a range of values, tested
// as value - lo <= hi in 32 bits (ranges may wrap around): false when the
// comparison is never true (lt 0, gt 0xffffffff), which no range holds.
bool cmp_range(uint8_t op, uint32_t c, uint32_t *lo, uint32_t *hi)
{
    switch (op) {
    case EO_EQ: *lo = c, *hi = 0; return true;
    case EO_NE: *lo = c + 1, *hi = 0xfffffffeu; return true;
    case EO_LT: *lo = 0, *hi = c - 1; return c != 0;
    case EO_LE: *lo = 0, *hi = c; return true;
    case EO_GT: *lo = c + 1, *hi = 0xffffffffu - c - 1; return c != 0xffffffffu;
    case EO_GE: *lo = c, *hi = 0xffffffffu - c; return true;
    default: return false;
    }
}

// Operations that end as tests do (EngInsn, the run loop's TEST_END).
bool is_test(uint8_t o)
{
    return (o >= EO_OR && o <= EO_TST) || (o >= EO_EQ && o <= EO_NE) || o == EO_IN || o == EO_NIN ||
           o == EO_SET || o == EO_DEL || o == EO_SETNEW || o == EO_LDCMP || o == EO_CMPI || o == EO_LDHCMP ||
           o == EO_LDCMP1 || o == EO_LDCMP2 || o == EO_LDCMP4 || o == EO_LDHCMP2;
}

struct Fuser {
    EngProg &P;
    size_t n;
    bool fixed0;
    std::vector<uint8_t> landing;

    uint8_t op(size_t q) const { return q < n ? P.insns[q].op : static_cast<uint8_t>(EO_END); }
    const EngInsn &at(size_t q) const { return P.insns[q]; }

    // No jump lands and no rule starts after the first word of p..p+k-1.
    bool clear(size_t p, size_t k) const
    {
        for (size_t q = p + 1; q < p + k; q++)
            if (q >= n || landing[q])
                return false;
        return true;
    }
    // pushb sr0[0], andbl f, shiftl 2: the IP header's length.
    size_t hlen(size_t q) const
    {
        return op(q) == EO_LOAD0 && at(q).imm == 0 && at(q).a == 1 && !at(q).b && op(q + 1) == EO_ANDBI &&
                       at(q + 1).imm == 15 && op(q + 2) == EO_SHLI && at(q + 2).imm == 2
                   ? 3
                   : 0;
    }
    // [add k] pushla, or [add k] pushlit n pushblka: n bytes at the offset
    // on the stack plus k. *F gets a, b and imm.
    size_t computed(size_t q, EngInsn *F) const
    {
        size_t k = 0;
        uint32_t plus = 0;
        if (op(q) == EO_ADDI)
            plus = at(q).imm, k++;
        if (op(q + k) == EO_LOADA) {
            *F = at(q + k);
            k += 1;
        } else if (op(q + k) == EO_LIT && at(q + k).imm <= 255 && op(q + k + 1) == EO_LOADBLKA) {
            *F = at(q + k + 1);
            F->a = static_cast<uint8_t>(at(q + k).imm);
            k += 2;
        } else {
            return 0;
        }
        F->imm = plus;
        return k;
    }
    // [andbl m] pushlit v [pushseth h] COMPARISON: into F's comparison fields.
    size_t compared(size_t q, EngInsn *F, bool masked) const
    {
        size_t k = 0;
        F->imm3 = ~0u;
        if (masked && op(q) == EO_ANDBI)
            F->imm3 = at(q).imm, k++;
        if (op(q + k) != EO_LIT)
            return 0;
        uint32_t c = at(q + k).imm;
        k++;
        if (op(q + k) == EO_SETH)
            c = (c & 0xffffffu) | at(q + k).imm, k++;
        if (!cmp_range(op(q + k), c, &F->imm2, &F->hi))
            return 0;
        F->how = at(q + k).how;
        F->target = at(q + k).target;
        return k + 1;
    }

    // Replaces the run p..p+k-1 by F; false when a jump lands inside it.
    bool take(size_t &p, EngInsn F, size_t k)
    {
        if (k < 2 || k > 255 || !clear(p, k))
            return false;
        // Big-endian loads of 1, 2 or 4 bytes have forms of their own.
        if (!(F.b & ENG_LITTLE) && (F.op == EO_LDCMP || F.op == EO_LDHCMP)) {
            if (F.op == EO_LDCMP && (F.a == 1 || F.a == 2 || F.a == 4))
                F.op = F.a == 1 ? EO_LDCMP1 : F.a == 2 ? EO_LDCMP2 : EO_LDCMP4;
            else if (F.op == EO_LDHCMP && F.a == 2)
                F.op = EO_LDHCMP2;
        }
        F.skip = static_cast<uint8_t>(k);
        P.insns[p] = F;
        p += k - 1;
        return true;
    }

    void runs(size_t &p)
    {
        EngInsn F = at(p), G = at(p);
        if (size_t h = hlen(p)) {
            size_t l = computed(p + h, &F);
            if (l && fixed0 && (F.b & 15) == 0) {
                G = F;
                size_t t = compared(p + h + l, &G, true);
                G.op = EO_LDHCMP;
                if (t && take(p, G, h + l + t))
                    return;
                F.op = EO_LOADH;
                if (take(p, F, h + l))
                    return;
            }
            F = at(p);
            F.op = EO_HLEN;
            take(p, F, h);
            return;
        }
        if (op(p) == EO_LOAD0) {
            size_t t = compared(p + 1, &F, true);
            F.op = EO_LDCMP;
            if (t)
                take(p, F, 1 + t);
            return;
        }
        if (op(p) == EO_LIT) {
            size_t t = compared(p, &F, false);
            F.op = EO_CMPI;
            if (t)
                take(p, F, t);
            return;
        }
        if (size_t l = computed(p, &F); l > 1) {
            F.op = EO_LOADAI;
            take(p, F, l);
        }
    }

    void fuse(const std::vector<uint32_t> *rules)
    {
        landing.assign(n + 1, 0);
        for (size_t p = 0; p < n; p++)
            if (at(p).how == EH_JUMP)
                landing[at(p).target] = 1;
        if (rules)
            for (uint32_t r : *rules)
                landing[r] = 1;
        for (size_t p = 0; p < n; p++)
            runs(p);
        // A test whose result the and or or right after it combines with
        // the value below: the two in one, the result taking the and's
        // (or or's) displacement.
        for (size_t p = 0; p < n; p += at(p).skip) {
            EngInsn &I = P.insns[p];
            size_t q = p + I.skip;
            if (!is_test(I.op) || I.how != EH_PUSH || I.tcomb || q >= n || landing[q] || I.skip == 255 ||
                (op(q) != EO_AND && op(q) != EO_OR))
                continue;
            I.tcomb = op(q) == EO_AND ? 1 : 2;
            I.how = at(q).how;
            I.target = at(q).target;
            I.skip++;
        }
        for (size_t p = 0; p < n; p += at(p).skip) {
            EngInsn &I = P.insns[p];
            size_t q = p + I.skip;
            if (!is_test(I.op) || I.how != EH_PUSH || q >= n || landing[q] || I.skip == 255)
                continue;
            const EngInsn &K = at(q);
            if ((K.op != EO_TNOT && K.op != EO_TTST) || K.how == EH_PUSH)
                continue;
            bool f = K.op == EO_TNOT, verdict = K.how == EH_VERDICT;
            I.how = f ? (verdict ? EH_FVERDICT : EH_FJUMP) : (verdict ? EH_TVERDICT : EH_TJUMP);
            I.target = K.target;
            I.skip++;
        }
    }
};

// The last pass: how each test, tnot, ttst, branch and setwto ends, in the
// form the run loop takes (EngInsn). A branch to a verdict becomes the
// verdict; any other verdict gets a record of its own after the code,
// naming the word that decided, and the word jumps to it.
void finish(EngProg &P, size_t n)
{
    size_t verdicts = 0;
    for (size_t p = 0; p < n; p += P.insns[p].skip) {
        const EngInsn &I = P.insns[p];
        bool ends = is_test(I.op) || I.op == EO_TNOT || I.op == EO_TTST || I.op == EO_SETWTO;
        verdicts += ends && (I.how == EH_VERDICT || I.how == EH_FVERDICT || I.how == EH_TVERDICT);
    }
    P.insns.reserve(P.insns.size() + verdicts);
    for (size_t p = 0; p < n; p += P.insns[p].skip) {
        EngInsn &I = P.insns[p];
        uint8_t o = I.op;
        if (!is_test(o) && o != EO_TNOT && o != EO_TTST && o != EO_BRANCH && o != EO_SETWTO)
            continue;
        uint8_t how = I.how;
        if (o == EO_BRANCH && how == EH_VERDICT) {
            I.op = EO_VERDICT;
            I.imm = I.target;
            I.imm2 = static_cast<uint32_t>(p);
            continue;
        }
        I.tpush = how != EH_JUMP && how != EH_VERDICT;
        I.tinv = o == EO_TNOT || how == EH_FJUMP || how == EH_FVERDICT;
        // A fused comparison with one of the frequent ends takes its form.
        int end = I.tcomb == 0 && I.tpush && I.tinv     ? EE_PF
                  : I.tcomb == 1 && I.tpush && I.tinv   ? EE_AF
                  : I.tcomb == 1 && !I.tpush && !I.tinv ? EE_AJ
                  : I.tcomb == 0 && !I.tpush && !I.tinv ? EE_J
                                                        : -1;
        for (size_t k = 0; k < sizeof eng_fused_tests && end >= 0; k++)
            if (eng_fused_tests[k] == o)
                I.op = static_cast<uint8_t>(EO_LDCMP_PF + EE_NENDS * k + static_cast<unsigned>(end));
        if (how == EH_PUSH) {
            I.target = static_cast<uint32_t>(p + I.skip);
        } else if (how == EH_VERDICT || how == EH_FVERDICT || how == EH_TVERDICT) {
            EngInsn V{};
            V.op = EO_VERDICT;
            V.skip = 1;
            V.a = 1;
            V.imm = I.target;
            V.imm2 = static_cast<uint32_t>(p);
            I.target = static_cast<uint32_t>(P.insns.size());
            P.insns.push_back(V);  // I is not used after this
        }
    }
}

}  // namespace

int eng_prog_load(const Engine &E, const uint32_t *words, size_t n, const std::vector<uint32_t> *rules,
                  EngProg *out, std::string *why)
{
    EngProg P;
    if (n > ENG_CODE_MAX) {
        if (why)
            *why = "more than " + std::to_string(ENG_CODE_MAX) + " words";
        errno = EINVAL;
        return -1;
    }
    if (rules && !rules->empty()) {
        bool ok = (*rules)[0] == 0;
        for (size_t r = 1; ok && r < rules->size(); r++)
            ok = (*rules)[r] > (*rules)[r - 1] && (*rules)[r] <= n;
        if (!ok) {
            if (why)
                *why = "rule starts out of order";
            errno = EINVAL;
            return -1;
        }
        P.rules = *rules;
    }
    P.nwords = static_cast<uint32_t>(n);
    P.insns.assign(n + 1, EngInsn{});
    P.insns[n].op = EO_END;
    P.insns[n].skip = 1;
    P.insns[n].target = static_cast<uint32_t>(n);
    Loader L{E, words, n, rules, why, P};
    bool fixed0 = !L.writes_sr0();
    for (size_t p = 0; p < n; p++)
        if (L.decode(p, fixed0) < 0)
            return -1;
    for (size_t p = 0; p < n; p++) {
        uint8_t o = P.insns[p].op;
        P.uses_sregs |= o == EO_SETREG || o == EO_SETREGS || o == EO_POPREG || o == EO_PUSHREGS || o == EO_GETSR;
    }
    if (L.walk() < 0)
        return -1;
    bool indexed = eng_fuse_runs && eng_index_runs;
    std::vector<uint32_t> demand;
    if (indexed)
        demand = eng_stack_demand(P, words, n);
    if (eng_fuse_runs)
        Fuser{P, n, fixed0, {}}.fuse(rules && !rules->empty() ? rules : nullptr);
    finish(P, n);
    if (indexed)
        eng_index_build(P, n, demand);
    // Sized exactly: large rule bases keep this for as long as they are
    // installed.
    P.insns.shrink_to_fit();
    *out = std::move(P);
    return 0;
}
