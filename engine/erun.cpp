// The run loop: one packet through decoded code (eload.cpp), and the
// counting and logging of what it decided.
//
// The loader has checked every operand and proved that no word takes a
// value the stack does not hold and that the stack never holds more than
// EngProg::maxdepth, so the loop does no stack checks. Packet bytes are
// read by one bounded fetch: a load whose bytes are not all inside the
// packet ends the run (the packet is dropped as short).
#include "engine/efilter.h"

#include "engine/engine.h"
#include "fwlog/fwlog.h"

#include <algorithm>
#include <arpa/inet.h>
#include <algorithm>
#include <cstring>
#include <ctime>

const char *const eng_reason_names[ER_NREASONS] = {
    "verdict", "end of code", "short packet", "no code", "not a packet", "own packet", "held too long", "bad code",
};

const char *eng_verdict_name(unsigned verdict)
{
    const char *name = fc_verdict_name(verdict);
    return name ? name : "?";
}

int eng_verdict_action(unsigned verdict)
{
    switch (verdict) {
    case V_ACCEPT: return 2;
    case V_REJECT: return 1;
    default: return 0;
    }
}

namespace {

// The value of n bytes at b: big-endian (or little-endian), modulo 2^32,
// so that of a longer block the last (or first) four bytes count.
inline uint32_t bytes_value(const uint8_t *b, uint32_t n, uint8_t flags)
{
    uint32_t v = 0;
    if (flags & ENG_LITTLE) {
        for (uint32_t k = n < 4 ? n : 4; k-- > 0;)
            v = v << 8 | b[k];
        return v;
    }
    switch (n) {
    case 4: return uint32_t{b[0]} << 24 | uint32_t{b[1]} << 16 | uint32_t{b[2]} << 8 | b[3];
    case 2: return uint32_t{b[0]} << 8 | b[1];
    case 1: return b[0];
    default:
        for (uint32_t k = n > 4 ? n - 4 : 0; k < n; k++)
            v = v << 8 | b[k];
        return v;
    }
}

// The comparison of a fused operation: whether v lies in the range of
// the operation (eload.cpp, cmp_range).
inline uint32_t in_range(const EngInsn *I, uint32_t v)
{
    return (v & I->imm3) - I->imm2 <= I->hi;
}

// Where an indexed run goes on (EO_INDEX, eindex.cpp): the first rule of
// the run whose key is the packet's, or past the run; the plain words of
// the run's first rule when a field past the first is not all inside the
// packet. False when the first field is not (the run ends short there,
// as its first test would).
inline bool index_find(const EngIndex &X, const uint8_t *data, uint64_t len, uint64_t hlen, uint32_t *to)
{
    uint32_t val[ENG_INDEX_FIELDS];
    const uint32_t k = X.nfields;
    for (uint32_t i = 0; i < k; i++) {
        const EngIndexField &f = X.field[i];
        uint64_t off = (f.hdr ? hlen : 0) + f.off;
        if (off + f.a > len) {
            if (i == 0)
                return false;
            *to = X.plain;
            return true;
        }
        val[i] = bytes_value(data + off, f.a, f.b);
    }
    // The first rule of the run with the packet's key in any mask group.
    uint32_t best = ENG_INDEX_EMPTY;
    const uint32_t stride = k + 2;
    for (uint32_t g = 0; g < X.ngroups; g++) {
        uint32_t key[ENG_INDEX_FIELDS];
        for (uint32_t i = 0; i < k; i++)
            key[i] = val[i] & X.mask[g][i];
        for (uint32_t s = eng_index_hash(g, key, k) & X.slotmask;; s = (s + 1) & X.slotmask) {
            const uint32_t *slot = &X.slots[static_cast<size_t>(s) * stride];
            if (slot[0] == ENG_INDEX_EMPTY)
                break;
            if (slot[1] != g)
                continue;
            uint32_t i = 0;
            while (i < k && slot[2 + i] == key[i])
                i++;
            if (i == k) {
                best = std::min(best, slot[0]);
                break;
            }
        }
    }
    *to = best == ENG_INDEX_EMPTY ? X.miss : X.targets[best];
    return true;
}

// The one fetch of packet bytes: false when they are not all inside.
inline bool fetch(const uint8_t *data, uint64_t len, uint64_t off, uint64_t n, uint8_t flags, uint32_t *v)
{
    if (off + n > len)
        return false;
    *v = bytes_value(data + off, static_cast<uint32_t>(n), flags);
    return true;
}

inline EngKey key_of(const uint32_t *w, unsigned n)
{
    EngKey k;
    k.n = static_cast<uint8_t>(n);
    memcpy(k.w, w, n * sizeof w[0]);
    return k;
}

// A key looked up in t: in a static table whose rows are wider (the
// shorter rows of a table that mixes widths are padded with zero words
// when it is loaded), padded the same way.
inline EngKey lookup_key(const EngTable &t, const uint32_t *w, unsigned n)
{
    EngKey k = key_of(w, n);
    if (t.def.kind == FW_TAB_STATIC && n < t.def.width && t.def.width <= static_cast<uint32_t>(FW_MAXKEYS))
        k.n = static_cast<uint8_t>(t.def.width);
    return k;
}

void put_be(std::vector<uint8_t> &buf, uint32_t v)
{
    uint8_t b[4];
    log_put32(b, v);
    buf.insert(buf.end(), b, b + 4);
}

// Starts a record of the run; null when the packet has made its share.
EngRunRec *new_record(EngRun &R, uint8_t format, bool trap)
{
    if (R.recs.size() >= static_cast<size_t>(ENG_RUN_LOGS)) {
        R.recs_lost++;
        return nullptr;
    }
    R.recs.push_back(EngRunRec{format, trap, static_cast<uint32_t>(R.recbuf.size()), 0});
    return &R.recs.back();
}

// Whether address a (a value as the code sees it) belongs to domain bit;
// an address without an answer yet is asked for and is not a member.
bool in_domain(Engine &E, uint32_t a, unsigned bit, uint8_t fid)
{
    uint32_t key = htonl(a);
    auto it = E.domains.find(key);
    if (it != E.domains.end())
        return (it->second >> bit) & 1;
    uint32_t now = eng_now(E);
    auto asked = E.dom_asked.find(key);
    if (asked != E.dom_asked.end() && now - asked->second < ENG_DOM_ASK_AGAIN)
        return false;
    if (asked == E.dom_asked.end() && E.dom_asked.size() >= ENG_DOM_ASKED_MAX)
        return false;
    E.dom_asked[key] = now;
    eng_log(E, LOG_F_DOMAIN, LOG_IFACT_SELF | LOG_IF_DAEMON, 0, fid, &key, sizeof key);
    return false;
}

// The clock of a run, read once, when the code first needs it.
inline uint32_t eng_run_clock(Engine &E)
{
    return E.run.now ? E.run.now : (E.run.now = eng_now(E));
}

// The stack after a word taken out of the run loop, and the truth value of
// a word that tests.
struct WordEnd {
    uint32_t *sp;
    uint32_t r;
};

// Table words, out of the run loop's way (they cost far more than a
// call): the keys (and values) popped from sp, what they push pushed,
// except the truth value of the tests and setwto, which the loop ends.
[[gnu::noinline]] WordEnd table_word(Engine &E, const EngInsn *ip, uint32_t *sp)
{
    switch (ip->op) {
    case EO_IN:
    case EO_NIN: {
        sp -= ip->a;
        EngTable &t = E.tabs[ip->tab];
        bool found = t.loaded && eng_ent_find(E, t, lookup_key(t, sp, ip->a), eng_run_clock(E));
        E.counters.lookups++;
        return {sp, found != (ip->op == EO_NIN)};
    }
    case EO_SET:
    case EO_SETWTO: {
        sp -= ip->a;
        EngTable &t = E.tabs[ip->tab];
        unsigned nk = ip->op == EO_SETWTO ? ip->a - 1u : ip->a;
        EngEntry *e = t.loaded && t.def.kind == FW_TAB_DYNAMIC ? eng_ent_make(E, t, key_of(sp, nk), eng_run_clock(E))
                                                                : nullptr;
        if (e) {
            e->nvals = 0;
            eng_ent_arm(*e, ip->op == EO_SETWTO ? sp[nk] : t.expires, eng_run_clock(E));
        }
        E.counters.records++;
        return {sp, e != nullptr};
    }
    case EO_DEL: {
        sp -= ip->a;
        EngTable &t = E.tabs[ip->tab];
        bool gone =
            t.loaded && t.def.kind == FW_TAB_DYNAMIC && eng_ent_erase(E, t, key_of(sp, ip->a), eng_run_clock(E));
        E.counters.records++;
        return {sp, gone};
    }
    case EO_SETNEW: {
        sp -= ip->a;
        EngTable &t = E.tabs[ip->tab];
        EngEntry *e = t.loaded && t.def.kind == FW_TAB_DYNAMIC ? eng_ent_find(E, t, key_of(sp, ip->a), eng_run_clock(E))
                                                                : nullptr;
        if (e)
            eng_ent_arm(*e, e->timeout, eng_run_clock(E));
        E.counters.records++;
        return {sp, e != nullptr};
    }
    case EO_PUT:
    case EO_PUTWTO:
    case EO_MODIFY: {
        uint32_t *vals = sp - ip->n, *keys = vals - ip->a;
        sp = keys;
        EngTable &t = E.tabs[ip->tab];
        unsigned nk = ip->op == EO_PUTWTO ? ip->a - 1u : ip->a;
        EngEntry *e = nullptr;
        if (t.loaded && t.def.kind == FW_TAB_DYNAMIC) {
            EngKey k = key_of(keys, nk);
            e = ip->op == EO_MODIFY ? eng_ent_find(E, t, k, eng_run_clock(E)) : eng_ent_make(E, t, k, eng_run_clock(E));
        }
        if (e) {
            unsigned room = t.expires ? FW_MAXVALS - FW_EXPIRE_WORDS : FW_MAXVALS;
            e->nvals = static_cast<uint8_t>(ip->n < room ? ip->n : room);
            memset(e->vals, 0, sizeof e->vals);
            memcpy(e->vals, vals, e->nvals * sizeof vals[0]);
            uint32_t timeout = ip->op == EO_PUTWTO ? keys[nk] : ip->op == EO_MODIFY ? e->timeout : t.expires;
            eng_ent_arm(*e, timeout, eng_run_clock(E));
        }
        E.counters.records++;
        *sp++ = e != nullptr;
        return {sp, 0};
    }
    case EO_GET: {
        sp -= ip->a;
        EngTable &t = E.tabs[ip->tab];
        const EngEntry *e = t.loaded ? eng_ent_find(E, t, lookup_key(t, sp, ip->a), eng_run_clock(E)) : nullptr;
        E.counters.lookups++;
        if (e)
            E.counters.extracts++;
        for (unsigned k = 0; k < ip->n; k++)
            *sp++ = e && k < e->nvals ? e->vals[k] : 0;
        return {sp, 0};
    }
    case EO_GETSR: {
        sp -= ip->a;
        EngTable &t = E.tabs[ip->tab];
        const EngEntry *e = t.loaded ? eng_ent_find(E, t, lookup_key(t, sp, ip->a), eng_run_clock(E)) : nullptr;
        E.counters.lookups++;
        if (e) {
            E.counters.extracts++;
            for (unsigned k = 0; k < e->nvals && ip->b + k < static_cast<unsigned>(ENG_NSREG); k++)
                E.run.sregs[ip->b + k] = e->vals[k];
        }
        *sp++ = e != nullptr;
        return {sp, 0};
    }
    default:
        return {sp, 0};
    }
}

// A log record of the run (EO_LOG).
[[gnu::noinline]] uint32_t *log_word(EngRun &R, const EngInsn *ip, uint32_t *sp, const uint8_t *data, uint64_t len)
{
    uint32_t *vals = sp - ip->n;
    sp = vals;
    if (EngRunRec *rec = new_record(R, static_cast<uint8_t>(ip->tab), false)) {
        for (unsigned k = 0; k + 1 < ip->n; k++)
            put_be(R.recbuf, vals[k]);
        uint32_t nb = static_cast<uint32_t>(ip->imm < len ? ip->imm : len);
        R.recbuf.insert(R.recbuf.end(), data, data + nb);
        R.recbuf.resize(R.recbuf.size() + ((4 - nb % 4) % 4), 0);
        put_be(R.recbuf, vals[ip->n - 1]);
        rec->len = static_cast<uint32_t>(R.recbuf.size()) - rec->off;
    }
    *sp++ = 1;
    return sp;
}

// A call (EO_TRAP) made by the word at pc.
[[gnu::noinline]] uint32_t *trap_word(Engine &E, const EngInsn *ip, uint32_t *sp, uint32_t pc)
{
    EngRun &R = E.run;
    uint32_t *args = sp - ip->n;
    sp = args;
    if (ip->tab == ENG_CALL_TRAP) {
        if (EngRunRec *rec = new_record(R, 0, true)) {
            R.recbuf.insert(R.recbuf.end(), {'T', 'R', 'A', 'P'});
            for (unsigned k = 0; k < ip->n; k++)
                put_be(R.recbuf, args[k]);
            rec->len = static_cast<uint32_t>(R.recbuf.size()) - rec->off;
        }
    } else {
        std::string text;
        for (unsigned k = 0; k < ip->n; k++)
            text += (k ? " " : "") + std::to_string(args[k]);
        eng_debug(E, ENG_DBG_TRACE, "trace at word %u: %s\n", pc, text.c_str());
    }
    *sp++ = 1;
    return sp;
}

}  // namespace

// Day, date and tod of the local time t.
static void time_context(const Engine &E, time_t t, uint32_t *c)
{
    int64_t local = static_cast<int64_t>(t) + E.tzoff;
    int64_t day = local >= 0 ? local / 86400 : (local - 86399) / 86400;
    c[ECX_DAY] = c[ECX_DATE] = static_cast<uint32_t>(day);
    c[ECX_TOD] = static_cast<uint32_t>(local - day * 86400);
}

void eng_prog_run(Engine &E, const EngProg &P, const EngPkt &pkt, EngResult *res)
{
    EngRun &R = E.run;
    // A slot below the stack, so that a test's end may read the value
    // below its result whether or not there is one, and one above the
    // deepest point, so that it may store its result whether or not it
    // keeps it.
    if (R.stack.size() < static_cast<size_t>(P.maxdepth) + 2)
        R.stack.resize(static_cast<size_t>(P.maxdepth) + 2);
    // The segment registers and their save stack are all 0 between runs
    // (a run that may change them clears them when it ends).
    R.recs.clear();
    R.recbuf.clear();
    R.recs_lost = 0;
    R.now = 0;

    uint32_t *sp = R.stack.data() + 1;
    // The packet in locals: stores to the stack cannot change them.
    const uint8_t *const data = pkt.data;
    const uint64_t len = pkt.len;
    // The IP header's length, for the fused loads after it (which the
    // loader makes only when segment register 0 stays 0); so large when
    // the packet has no first byte that every load after it is short.
    const uint64_t hlen = len ? uint64_t{(data[0] & 15u) << 2} : uint64_t{1} << 40;
    uint32_t word = 0;
    const EngInsn *const code = P.insns.data();
    fw_counters &cnt = E.counters;
    uint32_t ops = 0, r = 0;
    unsigned verdict = V_DROP;
    EngReason reason = ER_VERDICT;
    // A load past the packet: the bytes it needed (its end offset).
    uint64_t need = 0;
#define SHORT_AT(end)                                                                                                  \
    {                                                                                                                  \
        need = (end);                                                                                                  \
        goto short_packet;                                                                                             \
    }
    uint32_t clock_ctx[ECX_TOD + 1];
    bool have_time = false;

    // Each operation goes straight on to the code of the next one through
    // this table (label addresses, which g++ and clang both offer): one
    // jump per operation, predicted by the operation before it.
    static const void *const dispatch[] = {
        &&L_EO_END,
        &&L_EO_LOAD0,
        &&L_EO_LOAD,
        &&L_EO_LOADA,
        &&L_EO_LOADBLKA,
        &&L_EO_LIT,
        &&L_EO_SETH,
        &&L_EO_CTX,
        &&L_EO_POP,
        &&L_EO_DUP,
        &&L_EO_OR,
        &&L_EO_AND,
        &&L_EO_XOR,
        &&L_EO_NOT,
        &&L_EO_TST,
        &&L_EO_TNOT,
        &&L_EO_TTST,
        &&L_EO_EQ,
        &&L_EO_LT,
        &&L_EO_GT,
        &&L_EO_GE,
        &&L_EO_LE,
        &&L_EO_NE,
        &&L_EO_ORB,
        &&L_EO_ANDB,
        &&L_EO_XORB,
        &&L_EO_NOTB,
        &&L_EO_ORBI,
        &&L_EO_ANDBI,
        &&L_EO_XORBI,
        &&L_EO_SHL,
        &&L_EO_SHR,
        &&L_EO_SHLI,
        &&L_EO_SHRI,
        &&L_EO_ADD,
        &&L_EO_SUB,
        &&L_EO_MUL,
        &&L_EO_DIV,
        &&L_EO_REM,
        &&L_EO_ADDI,
        &&L_EO_SUBI,
        &&L_EO_MULI,
        &&L_EO_DIVI,
        &&L_EO_REMI,
        &&L_EO_SGN,
        &&L_EO_NETOF,
        &&L_EO_BRANCH,
        &&L_EO_IN,
        &&L_EO_NIN,
        &&L_EO_SET,
        &&L_EO_DEL,
        &&L_EO_SETWTO,
        &&L_EO_SETNEW,
        &&L_EO_PUT,
        &&L_EO_PUTWTO,
        &&L_EO_MODIFY,
        &&L_EO_GET,
        &&L_EO_GETSR,
        &&L_EO_INDOM,
        &&L_EO_NINDOM,
        &&L_EO_LOG,
        &&L_EO_TRAP,
        &&L_EO_SETREG,
        &&L_EO_SETREGS,
        &&L_EO_GETREG,
        &&L_EO_POPREG,
        &&L_EO_PUSHREGS,
        &&L_EO_LDCMP,
        &&L_EO_CMPI,
        &&L_EO_HLEN,
        &&L_EO_LOADAI,
        &&L_EO_LOADH,
        &&L_EO_LDHCMP,
        &&L_EO_LDCMP1,
        &&L_EO_LDCMP2,
        &&L_EO_LDCMP4,
        &&L_EO_LDHCMP2,
        &&L_EO_VERDICT,
#define ENDS(name) &&L_EO_##name##_PF, &&L_EO_##name##_AF, &&L_EO_##name##_AJ, &&L_EO_##name##_J,
        ENDS(LDCMP) ENDS(CMPI) ENDS(LDHCMP) ENDS(LDCMP1) ENDS(LDCMP2) ENDS(LDCMP4) ENDS(LDHCMP2)
#undef ENDS
        &&L_EO_INDEX,
    };
    static_assert(sizeof dispatch / sizeof dispatch[0] == EO_NOPS, "one label per operation");
    const EngInsn *ip = code;
#define NEXT_OP()                        \
    do {                                 \
        ip += ip->skip;                  \
        ops++;                           \
        goto *dispatch[ip->op];          \
    } while (0)
#define JUMP_TO(t)                       \
    do {                                 \
        ip = code + (t);                 \
        ops++;                           \
        goto *dispatch[ip->op];          \
    } while (0)
    // The next operation, or the target when cond holds.
#define GO_ON_IF(cond)                                                 \
    do {                                                               \
        ip = (cond) ? code + ip->target : ip + ip->skip;               \
        ops++;                                                         \
        goto *dispatch[ip->op];                                        \
    } while (0)
    // The end of every test (EngInsn): the result r combined with the value
    // below (a fused and or or), stored on top and kept or not, then the
    // next operation or the target. Verdicts are operations of their own.
#define TEST_END()                                                     \
    do {                                                               \
        if (ip->tcomb) {                                               \
            sp--;                                                      \
            r = ip->tcomb == 1 ? (*sp && r) : (*sp || r);              \
        }                                                              \
        *sp = r;                                                       \
        sp += ip->tpush;                                               \
        GO_ON_IF(r ^ ip->tinv);                                        \
    } while (0)
    // The four frequent ends of the fused comparisons (EngOp), each the
    // general end with what its fields say taken as known.
#define END_PF() do { *sp++ = r; GO_ON_IF(!r); } while (0)
#define END_AF() do { r &= sp[-1] != 0; sp[-1] = r; GO_ON_IF(!r); } while (0)
#define END_AJ() do { r &= *--sp != 0; GO_ON_IF(r); } while (0)
#define END_J() GO_ON_IF(r)
    // A fused comparison (its body computes r) with each of its ends.
#define FUSED(name, body)                \
    L_EO_##name: { body } TEST_END();      \
    L_EO_##name##_PF: { body } END_PF();   \
    L_EO_##name##_AF: { body } END_AF();   \
    L_EO_##name##_AJ: { body } END_AJ();   \
    L_EO_##name##_J: { body } END_J();
    ops++;
    goto *dispatch[ip->op];
    {
        L_EO_END:
            reason = ER_END;
            goto done;
        L_EO_LOAD0:
            if (ip->target > len)
                SHORT_AT(ip->target);
            *sp++ = bytes_value(data + ip->imm, ip->a, ip->b);
            NEXT_OP();
        L_EO_LOAD:
            if (!fetch(data, len, uint64_t{R.sregs[ip->b & 15]} + ip->imm, ip->a, ip->b, sp))
                SHORT_AT(uint64_t{R.sregs[ip->b & 15]} + ip->imm + ip->a);
            sp++;
            NEXT_OP();
        L_EO_LOADA:
            if (!fetch(data, len, uint64_t{R.sregs[ip->b & 15]} + sp[-1], 4, ip->b, &sp[-1]))
                SHORT_AT(uint64_t{R.sregs[ip->b & 15]} + sp[-1] + 4);
            NEXT_OP();
        L_EO_LOADBLKA: {
            uint32_t nb = *--sp;
            if (!fetch(data, len, uint64_t{R.sregs[ip->b & 15]} + sp[-1], nb, ip->b, &sp[-1]))
                SHORT_AT(uint64_t{R.sregs[ip->b & 15]} + sp[-1] + nb);
            NEXT_OP();
        }
        L_EO_LIT:
            *sp++ = ip->imm;
            NEXT_OP();
        L_EO_SETH:
            sp[-1] = (sp[-1] & 0xffffffu) | ip->imm;
            NEXT_OP();
        L_EO_CTX:
            if (ip->imm <= ECX_TOD && !pkt.have_time) {
                if (!have_time)
                    time_context(E, E.wall_fixed ? E.wall_fixed : time(nullptr), clock_ctx);
                have_time = true;
                *sp++ = clock_ctx[ip->imm];
            } else {
                *sp++ = pkt.ctx[ip->imm];
            }
            NEXT_OP();
        L_EO_POP:
            sp -= ip->n;
            NEXT_OP();
        L_EO_DUP: {
            uint32_t v = sp[-1];
            for (unsigned k = 0; k < ip->n; k++)
                *sp++ = v;
            NEXT_OP();
        }

        // Tests: the result r ends as EngInsn says (TEST_END).
        L_EO_OR:
            sp -= 2;
            r = sp[0] || sp[1];
            TEST_END();
        L_EO_AND:
            sp -= 2;
            r = sp[0] && sp[1];
            TEST_END();
        L_EO_XOR:
            sp -= 2;
            r = (sp[0] != 0) != (sp[1] != 0);
            TEST_END();
        L_EO_NOT:
            r = *--sp == 0;
            TEST_END();
        L_EO_TST:
            r = *--sp != 0;
            TEST_END();
        L_EO_EQ: sp -= 2; r = sp[0] == sp[1]; TEST_END();
        L_EO_LT: sp -= 2; r = sp[0] < sp[1]; TEST_END();
        L_EO_GT: sp -= 2; r = sp[0] > sp[1]; TEST_END();
        L_EO_GE: sp -= 2; r = sp[0] >= sp[1]; TEST_END();
        L_EO_LE: sp -= 2; r = sp[0] <= sp[1]; TEST_END();
        L_EO_NE: sp -= 2; r = sp[0] != sp[1]; TEST_END();
        L_EO_TNOT:
        L_EO_TTST:
            JUMP_TO((sp[-1] != 0) ^ ip->tinv ? ip->target : ip - code + ip->skip);

        // Values.
        L_EO_ORB: sp--; sp[-1] |= sp[0]; NEXT_OP();
        L_EO_ANDB: sp--; sp[-1] &= sp[0]; NEXT_OP();
        L_EO_XORB: sp--; sp[-1] ^= sp[0]; NEXT_OP();
        L_EO_NOTB: sp[-1] = ~sp[-1]; NEXT_OP();
        L_EO_ORBI: sp[-1] |= ip->imm; NEXT_OP();
        L_EO_ANDBI: sp[-1] &= ip->imm; NEXT_OP();
        L_EO_XORBI: sp[-1] ^= ip->imm; NEXT_OP();
        L_EO_SHL: sp--; sp[-1] <<= sp[0] & 31; NEXT_OP();
        L_EO_SHR: sp--; sp[-1] >>= sp[0] & 31; NEXT_OP();
        L_EO_SHLI: sp[-1] <<= ip->imm & 31; NEXT_OP();
        L_EO_SHRI: sp[-1] >>= ip->imm & 31; NEXT_OP();
        L_EO_ADD: sp--; sp[-1] += sp[0]; NEXT_OP();
        L_EO_SUB: sp--; sp[-1] -= sp[0]; NEXT_OP();
        L_EO_MUL: sp--; sp[-1] *= sp[0]; NEXT_OP();
        L_EO_DIV: sp--; sp[-1] = sp[0] ? sp[-1] / sp[0] : 0; NEXT_OP();
        L_EO_REM: sp--; sp[-1] = sp[0] ? sp[-1] % sp[0] : sp[-1]; NEXT_OP();
        L_EO_ADDI: sp[-1] += ip->imm; NEXT_OP();
        L_EO_SUBI: sp[-1] -= ip->imm; NEXT_OP();
        L_EO_MULI: sp[-1] *= ip->imm; NEXT_OP();
        L_EO_DIVI: sp[-1] /= ip->imm; NEXT_OP();
        L_EO_REMI: sp[-1] %= ip->imm; NEXT_OP();
        L_EO_SGN: sp[-1] = 0u - sp[-1]; NEXT_OP();
        L_EO_NETOF: sp[-1] &= ~0xffu; NEXT_OP();

        L_EO_BRANCH:
            JUMP_TO(ip->target);
        L_EO_VERDICT:
            // A verdict record a test jumped to is not an operation of its own.
            ops -= ip->a;
            verdict = ip->imm;
            word = ip->imm2;
            goto done;

        // Tables.
        L_EO_IN:
        L_EO_NIN:
        L_EO_SET:
        L_EO_DEL:
        L_EO_SETNEW: {
            WordEnd w = table_word(E, ip, sp);
            sp = w.sp;
            r = w.r;
            TEST_END();
        }
        L_EO_SETWTO: {
            WordEnd w = table_word(E, ip, sp);
            sp = w.sp;
            *sp++ = w.r;
            JUMP_TO(ip->target);
        }
        L_EO_PUT:
        L_EO_PUTWTO:
        L_EO_MODIFY:
        L_EO_GET:
        L_EO_GETSR:
            sp = table_word(E, ip, sp).sp;
            NEXT_OP();
        L_EO_INDOM:
        L_EO_NINDOM:
            sp[-1] = in_domain(E, sp[-1], ip->tab, pkt.fid) != (ip->op == EO_NINDOM);
            cnt.lookups++;
            NEXT_OP();

        // Records for the log stream, calls, registers.
        L_EO_LOG:
            sp = log_word(R, ip, sp, data, len);
            NEXT_OP();
        L_EO_TRAP:
            sp = trap_word(E, ip, sp, static_cast<uint32_t>(ip - code));
            NEXT_OP();
        L_EO_SETREG:
            R.sregs[ip->b & 15] = ip->imm;
            *sp++ = 1;
            NEXT_OP();
        L_EO_SETREGS:
            R.sregs[ip->b & 15] = sp[-1];
            sp[-1] = 1;
            NEXT_OP();
        L_EO_GETREG:
            *sp++ = R.sregs[ip->b & 15];
            NEXT_OP();
        L_EO_POPREG:
            r = 1;
            for (unsigned k = ip->n; k-- > 0;) {
                if (R.nsaved > 0) {
                    R.sregs[(ip->b + k) & 15] = R.saved[--R.nsaved];
                } else {
                    R.sregs[(ip->b + k) & 15] = 0;
                    r = 0;
                }
            }
            *sp++ = r;
            NEXT_OP();
        L_EO_PUSHREGS:
            r = R.nsaved + ip->n <= static_cast<unsigned>(ENG_SAVED_MAX);
            if (r)
                for (unsigned k = 0; k < ip->n; k++)
                    R.saved[R.nsaved++] = R.sregs[(ip->b + k) & 15];
            *sp++ = r;
            NEXT_OP();

        // Fused runs of words.
        FUSED(LDCMP,
              if (ip->imm + ip->a > len) SHORT_AT(uint64_t{ip->imm} + ip->a);
              r = in_range(ip, bytes_value(data + ip->imm, ip->a, ip->b));)
        FUSED(LDCMP1,
              if (ip->imm >= len) SHORT_AT(uint64_t{ip->imm} + 1);
              r = in_range(ip, data[ip->imm]);)
        FUSED(LDCMP2,
              if (ip->imm + 2 > len) SHORT_AT(uint64_t{ip->imm} + 2);
              r = in_range(ip, bytes_value(data + ip->imm, 2, 0));)
        FUSED(LDCMP4,
              if (ip->imm + 4 > len) SHORT_AT(uint64_t{ip->imm} + 4);
              r = in_range(ip, bytes_value(data + ip->imm, 4, 0));)
        FUSED(LDHCMP2,
              uint64_t off = hlen + ip->imm;
              if (off + 2 > len) SHORT_AT(off + 2);
              r = in_range(ip, bytes_value(data + off, 2, 0));)
        FUSED(LDHCMP,
              uint32_t v;
              if (!fetch(data, len, hlen + ip->imm, ip->a, ip->b, &v)) SHORT_AT(hlen + ip->imm + ip->a);
              r = in_range(ip, v);)
        FUSED(CMPI, r = in_range(ip, *--sp);)
        L_EO_HLEN:
            if (!len)
                SHORT_AT(1);
            *sp++ = static_cast<uint32_t>(hlen);
            NEXT_OP();
        L_EO_LOADH:
            if (!fetch(data, len, hlen + ip->imm, ip->a, ip->b, sp))
                SHORT_AT(hlen + ip->imm + ip->a);
            sp++;
            NEXT_OP();
        L_EO_LOADAI:
            if (!fetch(data, len, uint64_t{R.sregs[ip->b & 15]} + sp[-1] + ip->imm, ip->a, ip->b, &sp[-1]))
                SHORT_AT(uint64_t{R.sregs[ip->b & 15]} + sp[-1] + ip->imm + ip->a);
            NEXT_OP();
        L_EO_INDEX: {
            uint32_t to;
            if (!index_find(P.indexes[ip->imm], data, len, hlen, &to))
                goto short_packet;
            JUMP_TO(to);
        }
    }

#undef NEXT_OP
#undef JUMP_TO
#undef TEST_END
#undef GO_ON_IF
#undef END_PF
#undef END_AF
#undef END_AJ
#undef END_J
#undef FUSED
#undef SHORT_AT

short_packet:
    reason = ER_SHORT;
done:
    if (P.uses_sregs) {
        memset(R.sregs, 0, sizeof R.sregs);
        R.nsaved = 0;
    }
    if (reason != ER_VERDICT)
        verdict = V_DROP;
    cnt.operations += ops;
    res->verdict = verdict;
    res->reason = reason;
    if (reason != ER_VERDICT)
        word = static_cast<uint32_t>(ip - code);
    res->word = word;
    res->rule = reason == ER_END || P.rules.empty() ? 0 : P.rule_of(word);
    res->ops = ops;
    res->need = reason == ER_SHORT ? static_cast<uint32_t>(std::min<uint64_t>(need, UINT32_MAX)) : 0;
}

uint32_t eng_ipv4_len(const uint8_t *data, size_t caplen)
{
    if (caplen < 20 || data[0] >> 4 != 4)
        return 0;
    uint32_t hlen = (data[0] & 15u) * 4, total = uint32_t{data[2]} << 8 | data[3];
    if (hlen < 20 || total < hlen || total > caplen)
        return 0;
    return total;
}

void eng_pkt_context(Engine &E, const EngIf *i, int dir, EngPkt *pkt)
{
    uint32_t *c = pkt->ctx;
    memset(pkt->ctx, 0, sizeof pkt->ctx);
    // The clock is read only when code asks for the time (or a replay set it).
    pkt->have_time = E.wall_fixed != 0;
    if (pkt->have_time)
        time_context(E, E.wall_fixed, c);
    c[ECX_HOST] = ntohl(E.hostaddr);
    c[ECX_INTERFACE] = i ? i->num : 0;
    c[ECX_DIRECTION] = static_cast<uint32_t>(dir);
    c[ECX_IFADDR] = i ? i->addr : 0;
    c[ECX_IFID] = i ? i->ifindex : 0;
    c[ECX_PACKETID] = ++E.packet_ids;
    pkt->ifnum = static_cast<uint8_t>(i ? i->num & 63 : 0);
    pkt->dir = static_cast<uint8_t>(dir);
}

void eng_run_on(Engine &E, EngIf &i, int dir, EngPkt &pkt, EngResult *res)
{
    const EngCode &code = i.code[dir];
    if (!code.installed || !code.prog) {
        *res = EngResult{};
        res->verdict = V_ACCEPT;
        res->reason = ER_NOCODE;
        E.run.recs.clear();
        E.run.recbuf.clear();
        return;
    }
    pkt.fid = code.id.fid;
    eng_prog_run(E, *code.prog, pkt, res);
}

void eng_account(Engine &E, EngIf &i, int dir, const EngPkt &pkt, const EngResult &res)
{
    EngCounts &c = i.counts[dir];
    E.counters.packets++;
    c.seen++;
    switch (res.verdict) {
    case V_ACCEPT: c.accepted++; break;
    case V_REJECT: c.rejected++; break;
    default: c.dropped++; break;
    }
    if (res.reason == ER_SHORT || res.reason == ER_BADPKT)
        E.counters.short_packets++;
    int action = eng_verdict_action(res.verdict);
    uint8_t ifact = static_cast<uint8_t>(action << 6 | pkt.ifnum);
    bool logged = false;
    for (const EngRunRec &rec : E.run.recs) {
        if (!rec.trap && res.verdict == V_VANISH)
            continue;
        eng_log(E, rec.format, ifact, pkt.dir, pkt.fid, E.run.recbuf.data() + rec.off, rec.len);
        logged |= !rec.trap;
    }
    if (logged)
        c.logged++;
    if (E.run.recs_lost)
        eng_debug(E, ENG_DBG_LOG, "packet %u: %u log records past the %d a packet may make were lost\n",
                  pkt.ctx[ECX_PACKETID], E.run.recs_lost, ENG_RUN_LOGS);
    E.run.recs.clear();
    E.run.recbuf.clear();
}

void eng_decide(Engine &E, EngIf &i, int dir, EngPkt &pkt, EngResult *res)
{
    eng_run_on(E, i, dir, pkt, res);
    eng_account(E, i, dir, pkt, *res);
}
