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

#include <arpa/inet.h>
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

// The one fetch of packet bytes: false when they are not all inside.
inline bool fetch(const EngPkt &pkt, uint64_t off, uint64_t n, uint8_t flags, uint32_t *v)
{
    if (off + n > pkt.len)
        return false;
    *v = bytes_value(pkt.data + off, static_cast<uint32_t>(n), flags);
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

}  // namespace

void eng_prog_run(Engine &E, const EngProg &P, const EngPkt &pkt, EngResult *res)
{
    EngRun &R = E.run;
    if (R.stack.size() < static_cast<size_t>(P.maxdepth) + 1)
        R.stack.resize(static_cast<size_t>(P.maxdepth) + 1);
    memset(R.sregs, 0, sizeof R.sregs);
    R.nsaved = 0;
    R.recs.clear();
    R.recbuf.clear();
    R.recs_lost = 0;

    uint32_t *const base = R.stack.data();
    uint32_t *sp = base;
    const EngInsn *const code = P.insns.data();
    fw_counters &cnt = E.counters;
    uint32_t pc = 0, ops = 0, r = 0, now = 0;
    unsigned verdict = V_DROP;
    EngReason reason = ER_VERDICT;
    auto clock = [&] { return now ? now : (now = eng_now(E)); };

    for (;;) {
        const EngInsn &I = code[pc];
        ops++;
        switch (I.op) {
        case EO_END:
            reason = ER_END;
            goto done;
        case EO_LOAD0:
            if (I.target > pkt.len)
                goto short_packet;
            *sp++ = bytes_value(pkt.data + I.imm, I.a, I.b);
            break;
        case EO_LOAD:
            if (!fetch(pkt, uint64_t{R.sregs[I.b & 15]} + I.imm, I.a, I.b, sp))
                goto short_packet;
            sp++;
            break;
        case EO_LOADA:
            if (!fetch(pkt, uint64_t{R.sregs[I.b & 15]} + sp[-1], 4, I.b, &sp[-1]))
                goto short_packet;
            break;
        case EO_LOADBLKA: {
            uint32_t len = *--sp;
            if (!fetch(pkt, uint64_t{R.sregs[I.b & 15]} + sp[-1], len, I.b, &sp[-1]))
                goto short_packet;
            break;
        }
        case EO_LIT:
            *sp++ = I.imm;
            break;
        case EO_SETH:
            sp[-1] = (sp[-1] & 0xffffffu) | I.imm;
            break;
        case EO_CTX:
            *sp++ = pkt.ctx[I.imm];
            break;
        case EO_POP:
            sp -= I.n;
            break;
        case EO_DUP: {
            uint32_t v = sp[-1];
            for (unsigned k = 0; k < I.n; k++)
                *sp++ = v;
            break;
        }

        // Tests: the result goes by I.how.
        case EO_OR:
            sp -= 2;
            r = sp[0] || sp[1];
            goto test;
        case EO_AND:
            sp -= 2;
            r = sp[0] && sp[1];
            goto test;
        case EO_XOR:
            sp -= 2;
            r = (sp[0] != 0) != (sp[1] != 0);
            goto test;
        case EO_NOT:
            r = *--sp == 0;
            goto test;
        case EO_TST:
            r = *--sp != 0;
            goto test;
        case EO_EQ: sp -= 2; r = sp[0] == sp[1]; goto test;
        case EO_LT: sp -= 2; r = sp[0] < sp[1]; goto test;
        case EO_GT: sp -= 2; r = sp[0] > sp[1]; goto test;
        case EO_GE: sp -= 2; r = sp[0] >= sp[1]; goto test;
        case EO_LE: sp -= 2; r = sp[0] <= sp[1]; goto test;
        case EO_NE: sp -= 2; r = sp[0] != sp[1]; goto test;
        case EO_TNOT:
        case EO_TTST:
            if (I.how != EH_PUSH && (sp[-1] != 0) == (I.op == EO_TTST)) {
                if (I.how == EH_VERDICT) {
                    verdict = I.target;
                    goto done;
                }
                pc = I.target;
                continue;
            }
            break;

        // Values.
        case EO_ORB: sp--; sp[-1] |= sp[0]; break;
        case EO_ANDB: sp--; sp[-1] &= sp[0]; break;
        case EO_XORB: sp--; sp[-1] ^= sp[0]; break;
        case EO_NOTB: sp[-1] = ~sp[-1]; break;
        case EO_ORBI: sp[-1] |= I.imm; break;
        case EO_ANDBI: sp[-1] &= I.imm; break;
        case EO_XORBI: sp[-1] ^= I.imm; break;
        case EO_SHL: sp--; sp[-1] <<= sp[0] & 31; break;
        case EO_SHR: sp--; sp[-1] >>= sp[0] & 31; break;
        case EO_SHLI: sp[-1] <<= I.imm & 31; break;
        case EO_SHRI: sp[-1] >>= I.imm & 31; break;
        case EO_ADD: sp--; sp[-1] += sp[0]; break;
        case EO_SUB: sp--; sp[-1] -= sp[0]; break;
        case EO_MUL: sp--; sp[-1] *= sp[0]; break;
        case EO_DIV: sp--; sp[-1] = sp[0] ? sp[-1] / sp[0] : 0; break;
        case EO_REM: sp--; sp[-1] = sp[0] ? sp[-1] % sp[0] : sp[-1]; break;
        case EO_ADDI: sp[-1] += I.imm; break;
        case EO_SUBI: sp[-1] -= I.imm; break;
        case EO_MULI: sp[-1] *= I.imm; break;
        case EO_DIVI: sp[-1] /= I.imm; break;
        case EO_REMI: sp[-1] %= I.imm; break;
        case EO_SGN: sp[-1] = 0u - sp[-1]; break;
        case EO_NETOF: sp[-1] &= ~0xffu; break;

        case EO_BRANCH:
            if (I.how == EH_VERDICT) {
                verdict = I.target;
                goto done;
            }
            if (I.how == EH_JUMP) {
                pc = I.target;
                continue;
            }
            break;

        // Tables.
        case EO_IN:
        case EO_NIN: {
            sp -= I.a;
            EngTable &t = E.tabs[I.tab];
            bool found = t.loaded && eng_ent_find(E, t, lookup_key(t, sp, I.a), clock());
            cnt.lookups++;
            r = found != (I.op == EO_NIN);
            goto test;
        }
        case EO_SET:
        case EO_SETWTO: {
            sp -= I.a;
            EngTable &t = E.tabs[I.tab];
            unsigned nk = I.op == EO_SETWTO ? I.a - 1u : I.a;
            EngEntry *e = t.loaded && t.def.kind == FW_TAB_DYNAMIC ? eng_ent_make(E, t, key_of(sp, nk), clock()) : nullptr;
            if (e) {
                e->nvals = 0;
                eng_ent_arm(*e, I.op == EO_SETWTO ? sp[nk] : t.expires, clock());
            }
            cnt.records++;
            r = e != nullptr;
            if (I.op == EO_SET)
                goto test;
            *sp++ = r;
            if (I.how == EH_VERDICT) {
                verdict = I.target;
                goto done;
            }
            if (I.how == EH_JUMP) {
                pc = I.target;
                continue;
            }
            break;
        }
        case EO_DEL: {
            sp -= I.a;
            EngTable &t = E.tabs[I.tab];
            r = t.loaded && t.def.kind == FW_TAB_DYNAMIC && eng_ent_erase(E, t, key_of(sp, I.a), clock());
            cnt.records++;
            goto test;
        }
        case EO_SETNEW: {
            sp -= I.a;
            EngTable &t = E.tabs[I.tab];
            EngEntry *e = t.loaded && t.def.kind == FW_TAB_DYNAMIC ? eng_ent_find(E, t, key_of(sp, I.a), clock()) : nullptr;
            if (e)
                eng_ent_arm(*e, e->timeout, clock());
            cnt.records++;
            r = e != nullptr;
            goto test;
        }
        case EO_PUT:
        case EO_PUTWTO:
        case EO_MODIFY: {
            uint32_t *vals = sp - I.n, *keys = vals - I.a;
            sp = keys;
            EngTable &t = E.tabs[I.tab];
            unsigned nk = I.op == EO_PUTWTO ? I.a - 1u : I.a;
            EngEntry *e = nullptr;
            if (t.loaded && t.def.kind == FW_TAB_DYNAMIC) {
                EngKey k = key_of(keys, nk);
                e = I.op == EO_MODIFY ? eng_ent_find(E, t, k, clock()) : eng_ent_make(E, t, k, clock());
            }
            if (e) {
                unsigned room = t.expires ? FW_MAXVALS - FW_EXPIRE_WORDS : FW_MAXVALS;
                e->nvals = static_cast<uint8_t>(I.n < room ? I.n : room);
                memset(e->vals, 0, sizeof e->vals);
                memcpy(e->vals, vals, e->nvals * sizeof vals[0]);
                eng_ent_arm(*e, I.op == EO_PUTWTO ? keys[nk] : I.op == EO_MODIFY ? e->timeout : t.expires, clock());
            }
            cnt.records++;
            *sp++ = e != nullptr;
            break;
        }
        case EO_GET: {
            sp -= I.a;
            EngTable &t = E.tabs[I.tab];
            const EngEntry *e = t.loaded ? eng_ent_find(E, t, lookup_key(t, sp, I.a), clock()) : nullptr;
            cnt.lookups++;
            if (e)
                cnt.extracts++;
            for (unsigned k = 0; k < I.n; k++)
                *sp++ = e && k < e->nvals ? e->vals[k] : 0;
            break;
        }
        case EO_GETSR: {
            sp -= I.a;
            EngTable &t = E.tabs[I.tab];
            const EngEntry *e = t.loaded ? eng_ent_find(E, t, lookup_key(t, sp, I.a), clock()) : nullptr;
            cnt.lookups++;
            if (e) {
                cnt.extracts++;
                for (unsigned k = 0; k < e->nvals && I.b + k < static_cast<unsigned>(ENG_NSREG); k++)
                    R.sregs[I.b + k] = e->vals[k];
            }
            *sp++ = e != nullptr;
            break;
        }
        case EO_INDOM:
        case EO_NINDOM:
            sp[-1] = in_domain(E, sp[-1], I.tab, pkt.fid) != (I.op == EO_NINDOM);
            cnt.lookups++;
            break;

        // Records for the log stream, calls, registers.
        case EO_LOG: {
            uint32_t *vals = sp - I.n;
            sp = vals;
            if (EngRunRec *rec = new_record(R, static_cast<uint8_t>(I.tab), false)) {
                for (unsigned k = 0; k + 1 < I.n; k++)
                    put_be(R.recbuf, vals[k]);
                uint32_t nb = I.imm < pkt.len ? I.imm : pkt.len;
                R.recbuf.insert(R.recbuf.end(), pkt.data, pkt.data + nb);
                R.recbuf.resize(R.recbuf.size() + ((4 - nb % 4) % 4), 0);
                put_be(R.recbuf, vals[I.n - 1]);
                rec->len = static_cast<uint32_t>(R.recbuf.size()) - rec->off;
            }
            *sp++ = 1;
            break;
        }
        case EO_TRAP: {
            uint32_t *args = sp - I.n;
            sp = args;
            if (I.tab == ENG_CALL_TRAP) {
                if (EngRunRec *rec = new_record(R, 0, true)) {
                    R.recbuf.insert(R.recbuf.end(), {'T', 'R', 'A', 'P'});
                    for (unsigned k = 0; k < I.n; k++)
                        put_be(R.recbuf, args[k]);
                    rec->len = static_cast<uint32_t>(R.recbuf.size()) - rec->off;
                }
            } else {
                std::string text;
                for (unsigned k = 0; k < I.n; k++)
                    text += (k ? " " : "") + std::to_string(args[k]);
                eng_debug(E, ENG_DBG_TRACE, "trace at word %u: %s\n", pc, text.c_str());
            }
            *sp++ = 1;
            break;
        }
        case EO_SETREG:
            R.sregs[I.b & 15] = I.imm;
            *sp++ = 1;
            break;
        case EO_SETREGS:
            R.sregs[I.b & 15] = sp[-1];
            sp[-1] = 1;
            break;
        case EO_GETREG:
            *sp++ = R.sregs[I.b & 15];
            break;
        case EO_POPREG:
            r = 1;
            for (unsigned k = I.n; k-- > 0;) {
                if (R.nsaved > 0) {
                    R.sregs[(I.b + k) & 15] = R.saved[--R.nsaved];
                } else {
                    R.sregs[(I.b + k) & 15] = 0;
                    r = 0;
                }
            }
            *sp++ = r;
            break;
        case EO_PUSHREGS:
            r = R.nsaved + I.n <= static_cast<unsigned>(ENG_SAVED_MAX);
            if (r)
                for (unsigned k = 0; k < I.n; k++)
                    R.saved[R.nsaved++] = R.sregs[(I.b + k) & 15];
            *sp++ = r;
            break;
        default:
            reason = ER_BADCODE;
            goto done;
        }
        pc++;
        continue;

    test:
        if (I.how == EH_PUSH) {
            *sp++ = r;
        } else if (r) {
            if (I.how == EH_VERDICT) {
                verdict = I.target;
                goto done;
            }
            pc = I.target;
            continue;
        }
        pc++;
    }

short_packet:
    reason = ER_SHORT;
done:
    if (reason != ER_VERDICT)
        verdict = V_DROP;
    cnt.operations += ops;
    res->verdict = verdict;
    res->reason = reason;
    res->word = pc;
    res->rule = reason == ER_END ? 0 : P.rule_of(pc);
    res->ops = ops;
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
    int64_t local = static_cast<int64_t>(E.wall_fixed ? E.wall_fixed : time(nullptr)) + E.tzoff;
    int64_t day = local >= 0 ? local / 86400 : (local - 86399) / 86400;
    uint32_t *c = pkt->ctx;
    memset(pkt->ctx, 0, sizeof pkt->ctx);
    c[ECX_DAY] = c[ECX_DATE] = static_cast<uint32_t>(day);
    c[ECX_TOD] = static_cast<uint32_t>(local - day * 86400);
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
