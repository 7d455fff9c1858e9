// The classifier: runs of rules indexed by the values of the fields their
// first tests compare, so that a packet goes straight to the first rule of
// a run that can match it instead of through every rule before it.
//
// A rule of a run (a segment of the code from p to T) begins with a head:
// one to ENG_INDEX_FIELDS fused tests, each an equality (or inequality) of
// a packet field (or a test any value passes: an equality under mask 0), read at a constant offset from the IP header's start or
// end and masked, with a value, each going to T when the field's value is
// not the rule's one. T is the next rule of the run. The rules of a run
// have the same fields in their heads (offset, length and byte order);
// their masks make a rule's group (up to ENG_INDEX_GROUPS in a run), its
// group and values its key, and a packet's key is looked up in each group.
//
// Why a jump to the first rule whose key is the packet's decides alike:
// - every rule before it differs from the packet in some field of its
//   head, so the plain run goes through its head to T and no further; a
//   head only reads packet bytes and moves values on the stack, so nothing
//   else of the packet's run changes on the way;
// - from the chosen rule on, the indexed run does what the plain run does,
//   word for word: the rule runs all its own words, its head included;
// - the stack differs only by the values the skipped heads left, and a run
//   is indexed only where no path from a rule's start (or from past the
//   run) reads a value it did not push (eng_stack_demand);
// - a packet too short for the first field ends at the run's first word,
//   as the plain run does; one too short for another field runs the plain
//   words of the run's first rule (a copy after the code), so it ends where
//   the plain run ends.
// Only the operations counter differs (semantics.md).
#include "engine/efilter.h"

#include <algorithm>
#include <array>

namespace {

constexpr uint32_t DEMAND_CAP = 1u << 30;

// A fused comparison of a packet field: its field, when op is one.
bool field_of(const EngInsn &I, EngIndexField *f)
{
    uint8_t base = I.op;
    if (base >= EO_LDCMP_PF && base < EO_INDEX)
        base = eng_fused_tests[(base - EO_LDCMP_PF) / EE_NENDS];
    switch (base) {
    case EO_LDCMP:
    case EO_LDCMP1:
    case EO_LDCMP2:
    case EO_LDCMP4:
        f->hdr = 0;
        break;
    case EO_LDHCMP:
    case EO_LDHCMP2:
        f->hdr = 1;
        break;
    default:
        return false;
    }
    f->a = I.a;
    f->b = I.b & ENG_LITTLE;
    f->off = I.imm;
    f->mask = I.imm3;
    return true;
}

struct Head {
    uint32_t next = 0;  // T: where every failing test of the head goes
    uint32_t k = 0;     // tests
    EngIndexField f[ENG_INDEX_FIELDS];
    uint32_t v[ENG_INDEX_FIELDS];
};

// The head of the rule at p, when it has one.
bool head_at(const EngProg &P, size_t n, size_t p, Head *h)
{
    h->k = 0;
    bool top_one = false;  // the value on top is 1 (what a passed test pushed)
    size_t q = p;
    while (h->k < static_cast<uint32_t>(ENG_INDEX_FIELDS) && q < n) {
        const EngInsn &I = P.insns[q];
        EngIndexField f;
        if (!field_of(I, &f))
            break;
        // A test every value passes (generated rules test ip_p >= 0) is an
        // equality of the field under mask 0 with 0: its load still counts.
        bool all = I.hi == 0xffffffffu, eq = I.hi == 0 || all, ne = I.hi == 0xfffffffeu;
        if (!eq && !ne)
            break;
        if (all)
            f.mask = 0;
        // Combined with the value below: only with the 1 of a passed test
        // (the and of 1 and r is r).
        if (I.tcomb == 2 || (I.tcomb == 1 && !top_one))
            break;
        // The result when the field has the value: eq 1, ne 0; the test
        // jumps when result ^ tinv is 1.
        bool jump_on_match = (eq ? 1u : 0u) ^ I.tinv;
        size_t next = q + I.skip;
        size_t fail = jump_on_match ? next : I.target;
        if (fail <= p || fail > n || (h->k > 0 && fail != h->next))
            break;
        h->next = static_cast<uint32_t>(fail);
        h->f[h->k] = f;
        h->v[h->k] = all ? 0 : eq ? I.imm2 : I.imm2 - 1;
        h->k++;
        if (I.tpush)
            top_one = eq;
        else if (I.tcomb)
            top_one = false;
        if (jump_on_match)
            break;  // passing jumps: the head ends there
        q = next;
    }
    return h->k > 0;
}

// Whether two fields are read alike (their masks may differ).
bool same_place(const EngIndexField &x, const EngIndexField &y)
{
    return x.hdr == y.hdr && x.a == y.a && x.b == y.b && x.off == y.off;
}

// Common leading fields of two heads.
uint32_t common(const Head &a, const Head &b)
{
    uint32_t k = 0;
    while (k < a.k && k < b.k && same_place(a.f[k], b.f[k]))
        k++;
    return k;
}

// The mask group of a head's first k fields among groups (added when new
// and there is room); -1 when there is none.
int group_of(const Head &h, uint32_t k, std::vector<std::array<uint32_t, ENG_INDEX_FIELDS>> &groups)
{
    std::array<uint32_t, ENG_INDEX_FIELDS> m{};
    for (uint32_t i = 0; i < k; i++)
        m[i] = h.f[i].mask;
    for (size_t g = 0; g < groups.size(); g++)
        if (groups[g] == m)
            return static_cast<int>(g);
    if (groups.size() >= static_cast<size_t>(ENG_INDEX_GROUPS))
        return -1;
    groups.push_back(m);
    return static_cast<int>(groups.size() - 1);
}

// The index of the rules starting at the words of starts (their keys in
// heads), the run ending at end.
void build(EngProg &P, const std::vector<uint32_t> &starts, const std::vector<Head> &heads, uint32_t k, uint32_t end)
{
    EngIndex X;
    X.nfields = k;
    std::copy(heads[0].f, heads[0].f + k, X.field);
    X.miss = end;
    X.rules = static_cast<uint32_t>(starts.size());
    X.first = starts[0];
    std::vector<std::array<uint32_t, ENG_INDEX_FIELDS>> groups;
    std::vector<int> group(starts.size());
    for (size_t r = 0; r < starts.size(); r++)
        group[r] = group_of(heads[r], k, groups);  // never -1: the run was cut to fit
    X.ngroups = static_cast<uint32_t>(groups.size());
    for (size_t g = 0; g < groups.size(); g++)
        std::copy(groups[g].begin(), groups[g].begin() + k, X.mask[g]);
    uint32_t nslots = 4;
    while (nslots < 2 * starts.size())
        nslots <<= 1;
    X.slotmask = nslots - 1;
    const uint32_t stride = k + 2;
    X.slots.assign(static_cast<size_t>(nslots) * stride, 0);
    for (uint32_t s = 0; s < nslots; s++)
        X.slots[static_cast<size_t>(s) * stride] = ENG_INDEX_EMPTY;

    // The first rule runs its first test from a copy after the code (the
    // index takes its place), followed by a branch to the rest of it.
    const uint32_t p0 = starts[0];
    EngInsn copy = P.insns[p0];
    EngInsn on{};
    on.op = EO_BRANCH;
    on.skip = 1;
    on.target = p0 + copy.skip;
    copy.skip = 1;
    X.plain = static_cast<uint32_t>(P.insns.size());
    P.insns.push_back(copy);
    P.insns.push_back(on);
    X.targets = starts;
    X.targets[0] = X.plain;

    for (size_t r = 0; r < starts.size(); r++) {
        const uint32_t *key = heads[r].v;
        uint32_t g = static_cast<uint32_t>(group[r]);
        uint32_t s = eng_index_hash(g, key, k) & X.slotmask;
        for (;; s = (s + 1) & X.slotmask) {
            uint32_t *slot = &X.slots[static_cast<size_t>(s) * stride];
            if (slot[0] == ENG_INDEX_EMPTY) {
                slot[0] = static_cast<uint32_t>(r);
                slot[1] = g;
                std::copy(key, key + k, slot + 2);
                break;
            }
            if (slot[1] == g && std::equal(key, key + k, slot + 2))
                break;  // an earlier rule has this key: it comes first
        }
    }
    EngInsn I{};
    I.op = EO_INDEX;
    I.skip = P.insns[p0].skip;
    I.imm = static_cast<uint32_t>(P.indexes.size());
    P.insns[p0] = I;
    P.indexes.push_back(std::move(X));
}

}  // namespace

std::vector<uint32_t> eng_stack_demand(const EngProg &P, const uint32_t *words, size_t n)
{
    std::vector<uint32_t> d(n + 1, 0);
    for (size_t p = n; p-- > 0;) {
        unsigned pops = 0, pushes = 0;
        fc_stack(words[p], pops, pushes);
        const EngInsn &I = P.insns[p];
        // The ways on from p, as the loader's stack walk takes them.
        bool falls = true, jumps = I.how == EH_JUMP;
        if (I.op == EO_BRANCH || I.op == EO_SETWTO)
            falls = I.how == EH_PUSH;
        if (I.op == EO_SETWTO && I.how == EH_JUMP && I.target == p + 1)
            falls = true, jumps = false;
        uint64_t after = 0;
        if (falls)
            after = std::max<uint64_t>(after, d[p + 1]);
        if (jumps && I.target <= n)
            after = std::max<uint64_t>(after, d[I.target]);
        uint64_t need = pops + (after > pushes ? after - pushes : 0);
        d[p] = static_cast<uint32_t>(std::min<uint64_t>(need, DEMAND_CAP));
    }
    return d;
}

void eng_index_build(EngProg &P, size_t n, const std::vector<uint32_t> &demand)
{
    Head h0, h;
    std::vector<uint32_t> starts;
    std::vector<Head> heads;
    size_t p = 0;
    while (p < n) {
        size_t next = p + P.insns[p].skip;
        if (!head_at(P, n, p, &h0)) {
            p = next;
            continue;
        }
        starts.assign(1, static_cast<uint32_t>(p));
        heads.assign(1, h0);
        uint32_t k = h0.k, at = h0.next;
        // The run goes on while the next rule reads the same fields (masked
        // in no more than ENG_INDEX_GROUPS ways) and reads nothing it did
        // not push.
        std::vector<std::array<uint32_t, ENG_INDEX_FIELDS>> groups;
        while (at < n && demand[at] == 0 && head_at(P, n, at, &h)) {
            uint32_t c = common(heads[0], h);
            if (c == 0 || (starts.size() > 1 && c < k))
                break;
            uint32_t nk = std::min(k, c);
            if (groups.empty() || nk < k) {
                // The key is settled with the second rule.
                groups.clear();
                group_of(heads[0], nk, groups);
            }
            if (group_of(h, nk, groups) < 0)
                break;
            k = nk;
            starts.push_back(at);
            heads.push_back(h);
            at = h.next;
        }
        // Past the run, too, nothing may read what the heads left.
        while (!starts.empty() && demand[at] != 0) {
            at = starts.back();
            starts.pop_back();
            heads.pop_back();
        }
        if (starts.size() >= ENG_INDEX_MIN_RULES) {
            build(P, starts, heads, k, at);
            next = at;  // on past the run
        }
        p = next;
    }
}

size_t eng_prog_bytes(const EngProg &P)
{
    size_t b = sizeof P + P.insns.capacity() * sizeof(EngInsn) + P.rules.capacity() * sizeof(uint32_t) +
               P.indexes.capacity() * sizeof(EngIndex);
    for (const EngIndex &X : P.indexes)
        b += X.slots.capacity() * sizeof(uint32_t);
    return b;
}
