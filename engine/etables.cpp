// The engine's tables: loading (request 10), listing (24), restoring saved
// entries (26), entry operations (38) and expiry on the engine's clock.
//
// Entries are hashed by their keys, so a lookup costs the same in a table
// of ten entries as in one of a million. An entry of a table whose
// "expires" attribute is set lives that many seconds after it was set or
// last refreshed; an expired entry counts as absent at once and is removed
// by the sweep, which visits a bounded number of buckets per call and keeps
// its place.
#include "engine/engine.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

// Only the first n words take part, so words past n never affect equality, matching the hash
// below.
bool EngKey::operator==(const EngKey &o) const
{
    return n == o.n && memcmp(w, o.w, n * sizeof w[0]) == 0;
}

// Orders keys word by word over their common length, then shorter first: {1,2} < {1,2,0} < {1,3}.
// eng_tab_stat uses this to sort its listing.
bool EngKey::operator<(const EngKey &o) const
{
    for (int i = 0; i < n && i < o.n; i++)
        if (w[i] != o.w[i])
            return w[i] < o.w[i];
    return n < o.n;
}

// The key's length is mixed into the seed, so {0} and {0,0} start from different values. Each of
// the first n words is folded in with an xor, a multiply and a shift.
size_t EngKeyHash::operator()(const EngKey &k) const
{
    uint64_t h = 0x9e3779b97f4a7c15ull ^ k.n;
    for (int i = 0; i < k.n; i++) {
        h ^= k.w[i];
        h *= 0xff51afd7ed558ccdull;
        h ^= h >> 33;
    }
    return static_cast<size_t>(h);
}

namespace {

// An expires of 0 means the entry never expires. An entry armed at 100 with a timeout of 5 has
// expires 105 and counts as absent from 105 on.
bool expired(const EngEntry &e, uint32_t now)
{
    return e.expires != 0 && e.expires <= now;
}

// True only when a NUL lies inside the fixed-size field, so later string calls on the name stay
// within it.
bool named(const char *s, size_t size)
{
    return memchr(s, '\0', size) != nullptr;
}

// Example: with a maximum of 1000, an engine holding 900 entries, 300 of them in this table, gives
// room 1000 - 900 + 300 = 400; a table limit of 250 then makes the cap 250. The min keeps the
// subtraction from wrapping if the count exceeds the maximum.
size_t cap_of(const Engine &E, const EngTable &t)
{
    size_t room = ENG_MAX_ENTRIES - std::min(E.nentries, ENG_MAX_ENTRIES) + t.ents.size();
    return t.limit ? std::min<size_t>(t.limit, room) : room;
}

// Bookkeeping words of an expiring table's entries.
uint32_t user_vals_max(const EngTable &t)
{
    // eng_tab_stat appends these words after the user's values, so an expiring table leaves its
    // users FW_EXPIRE_WORDS fewer value slots.
    return t.expires ? FW_MAXVALS - FW_EXPIRE_WORDS : FW_MAXVALS;
}

// Unloaded slots are skipped, and the first loaded table with the name wins.
EngTable *table_by_name(Engine &E, const char *name)
{
    for (auto &t : E.tabs)
        if (t.loaded && strcmp(t.def.name, name) == 0)
            return &t;
    return nullptr;
}

// The live entry of key k, or null (an expired one is removed).
EngEntry *lookup(Engine &E, EngTable &t, const EngKey &k, uint32_t now)
{
    // An expired entry is erased and the engine's count lowered here, so even a plain lookup can
    // change the table.
    auto it = t.ents.find(k);
    if (it == t.ents.end())
        return nullptr;
    if (expired(it->second, now)) {
        t.ents.erase(it);
        E.nentries--;
        return nullptr;
    }
    return &it->second;
}

// A timeout of 0 disarms the entry, which then never expires. With now 100 and timeout 30, expires
// becomes 130.
void arm(EngEntry &e, uint32_t timeout, uint32_t now)
{
    e.timeout = timeout;
    e.refreshed = now;
    e.expires = timeout ? now + timeout : 0;
}

}  // namespace

// In refresh tables each find re-arms the entry with its own timeout, so an entry that keeps being
// found keeps living.
EngEntry *eng_ent_find(Engine &E, EngTable &t, const EngKey &k, uint32_t now)
{
    EngEntry *e = lookup(E, t, k, now);
    if (e && t.refresh)
        arm(*e, e->timeout, now);
    return e;
}

// An existing live entry is returned without being re-armed. A new one gets its times but is not
// armed here, and null means the table is at its cap.
EngEntry *eng_ent_make(Engine &E, EngTable &t, const EngKey &k, uint32_t now)
{
    if (EngEntry *e = lookup(E, t, k, now))
        return e;
    if (t.ents.size() + 1 > cap_of(E, t))
        return nullptr;
    EngEntry &e = t.ents[k];
    e.created = e.refreshed = now;
    E.nentries++;
    return &e;
}

// An expired entry answers false, and lookup has already removed it and adjusted the count.
bool eng_ent_erase(Engine &E, EngTable &t, const EngKey &k, uint32_t now)
{
    if (!lookup(E, t, k, now))
        return false;
    t.ents.erase(k);
    E.nentries--;
    return true;
}

void eng_ent_arm(EngEntry &e, uint32_t timeout, uint32_t now)
{
    arm(e, timeout, now);
}

// Every table goes back to its default state, unloaded, and the sweep starts again from the first
// table.
void eng_tab_reset(Engine &E)
{
    for (auto &t : E.tabs)
        t = EngTable{};
    E.nentries = 0;
    E.sweep_tab = 0;
}

// All checks run before the existing table is touched, so a rejected load leaves the old table and
// its entries in place.
int eng_tab_load(Engine &E, const fw_tabrec &r, const uint8_t *rows, size_t len)
{
    if (r.id >= static_cast<uint32_t>(FW_MAXTABS) || (r.kind != FW_TAB_STATIC && r.kind != FW_TAB_DYNAMIC) ||
        !named(r.name, sizeof r.name) || !r.name[0] || !named(r.format, sizeof r.format) ||
        r.nattrs > static_cast<uint32_t>(FW_MAXATTRS))
        return -EINVAL;
    // Nonzero rows must fill len exactly, e.g. 3 rows of width 2 need 3 * 2 * 4 = 24 bytes. With a
    // count of 0, len is not checked.
    if (r.count && static_cast<size_t>(r.count) * r.width * 4 != len)
        return -EFAULT;
    EngTable t;
    t.loaded = true;
    t.def = r;
    // These fields describe the live table; they are zeroed in the stored definition, and the
    // listing fills them in at read time.
    t.def.nentries = t.def.count = t.def.buf = t.def.clock = 0;
    for (uint32_t a = 0; a < FW_MAXATTRS; a++) {
        if (a >= r.nattrs) {
            t.def.attrs[a] = fw_tabattr{};
            continue;
        }
        // Bits 8 to 15 hold the attribute kind and the low byte its value count, and any bit from
        // 16 up is rejected. E.g. (FW_ATTR_LIMIT << 8) | 1 sets the limit from vals[0].
        uint32_t kind = r.attrs[a].code >> 8, nv = r.attrs[a].code & 0xff;
        if (kind < FW_ATTR_EXPIRES || kind > FW_ATTR_KEEP || nv > 2 || (r.attrs[a].code >> 16))
            return -EINVAL;
        if (kind == FW_ATTR_EXPIRES && nv >= 1)
            t.expires = r.attrs[a].vals[0];
        else if (kind == FW_ATTR_LIMIT && nv >= 1)
            t.limit = r.attrs[a].vals[0];
        else if (kind == FW_ATTR_REFRESH)
            t.refresh = true;
    }
    // A reload replaces this table's entries, so only the other tables' entries count against the
    // engine-wide maximum.
    EngTable &old = E.tabs[r.id];
    size_t others = E.nentries - old.ents.size();
    if (others + r.count > ENG_MAX_ENTRIES)
        return -ENOSPC;
    uint32_t now = eng_now(E);
    // Each row is copied as one key of width words. emplace drops repeated rows, which is why the
    // count below uses the table's real size rather than r.count.
    t.ents.reserve(r.count);
    for (uint32_t i = 0; i < r.count; i++) {
        EngKey k;
        k.n = static_cast<uint8_t>(r.width);
        memcpy(k.w, rows + static_cast<size_t>(i) * r.width * 4, r.width * 4);
        EngEntry e;
        e.created = e.refreshed = now;
        t.ents.emplace(k, e);
    }
    E.nentries = others + t.ents.size();
    // The old table is replaced only here, after every check has passed.
    old = std::move(t);
    return 0;
}

// The width is the longest row, at least 1, and shorter rows are padded with zeros: rows {1} and
// {2,3} give width 2 and words {1,0,2,3}. The caller's width and count are overwritten.
int eng_tab_load_rows(Engine &E, const fw_tabrec &rec, const std::vector<std::vector<uint32_t>> &rows)
{
    fw_tabrec r = rec;
    uint32_t width = 1;
    for (const auto &row : rows)
        width = std::max<uint32_t>(width, static_cast<uint32_t>(row.size()));
    if (width > static_cast<uint32_t>(FW_MAXKEYS) || rows.size() > static_cast<size_t>(FW_MAXROWS))
        return -EINVAL;
    std::vector<uint32_t> words(rows.size() * width, 0);
    for (size_t i = 0; i < rows.size(); i++)
        std::copy(rows[i].begin(), rows[i].end(), words.begin() + static_cast<long>(i * width));
    r.width = width;
    r.count = static_cast<uint32_t>(rows.size());
    return eng_tab_load(E, r, reinterpret_cast<const uint8_t *>(words.data()), words.size() * 4);
}

// On entry r.count is how many entries the caller wants, and r.buf passes through unchanged. r
// then becomes the table's definition. nentries counts every live entry even when fewer are
// written, so the caller can tell the listing was cut short.
int eng_tab_stat(Engine &E, fw_tabrec &r, std::vector<uint8_t> *out, uint32_t room)
{
    uint32_t idx = r.id;
    if (idx >= static_cast<uint32_t>(FW_MAXTABS))
        return -EINVAL;
    EngTable &t = E.tabs[idx];
    if (!t.loaded)
        return -ENOENT;
    uint32_t now = eng_now(E);
    std::vector<std::pair<const EngKey *, const EngEntry *>> live;
    live.reserve(t.ents.size());
    // Expired entries are left out but not removed; removal belongs to the sweep and to lookups.
    for (const auto &[k, e] : t.ents)
        if (!expired(e, now))
            live.emplace_back(&k, &e);
    // Sorting by key makes the listing independent of hash order.
    std::sort(live.begin(), live.end(), [](const auto &a, const auto &b) { return *a.first < *b.first; });

    uint32_t cap = r.count, buf = r.buf;
    r = t.def;
    r.id = idx;
    r.buf = buf;
    r.clock = now;
    r.nentries = static_cast<uint32_t>(live.size());
    size_t n = std::min<size_t>({cap, live.size(), room / sizeof(fw_tabent)});
    r.count = static_cast<uint32_t>(n);
    out->assign(n * sizeof(fw_tabent), 0);
    for (size_t i = 0; i < n; i++) {
        const EngKey &k = *live[i].first;
        const EngEntry &e = *live[i].second;
        fw_tabent x{};
        x.nkeys = k.n;
        memcpy(x.keys, k.w, sizeof x.keys);
        x.nvals = e.nvals;
        memcpy(x.vals, e.vals, e.nvals * 4u);
        // The words created, refreshed, a zero, expires and timeout follow the entry's own values;
        // user_vals_max keeps room for them.
        if (t.expires) {
            uint32_t book[FW_EXPIRE_WORDS] = {e.created, e.refreshed, 0, e.expires, e.timeout};
            memcpy(x.vals + e.nvals, book, sizeof book);
            x.nvals += FW_EXPIRE_WORDS;
        }
        memcpy(out->data() + i * sizeof x, &x, sizeof x);
    }
    return 0;
}

// Works on loaded dynamic tables only, and returns the number of entries restored. Each entry is
// checked and the total capacity tested before anything changes, so a failure leaves the table as
// it was.
int eng_tab_restore(Engine &E, const fw_tabrec &r, const uint8_t *ents, size_t len)
{
    if (r.id >= static_cast<uint32_t>(FW_MAXTABS))
        return -EINVAL;
    EngTable &t = E.tabs[r.id];
    if (!t.loaded)
        return -ENOENT;
    if (t.def.kind != FW_TAB_DYNAMIC)
        return -EPERM;
    if (len != static_cast<size_t>(r.count) * sizeof(fw_tabent))
        return -EFAULT;
    uint32_t now = eng_now(E);
    // Every entry is checked before any goes in.
    std::vector<fw_tabent> xs(r.count);
    size_t fresh = 0;
    for (uint32_t i = 0; i < r.count; i++) {
        fw_tabent &x = xs[i];
        memcpy(&x, ents + i * sizeof x, sizeof x);
        if (x.nkeys < 1 || x.nkeys > static_cast<uint32_t>(FW_MAXKEYS) || x.nvals > user_vals_max(t))
            return -EINVAL;
        EngKey k;
        k.n = static_cast<uint8_t>(x.nkeys);
        memcpy(k.w, x.keys, x.nkeys * 4);
        // Counts keys that are not already live, to see how many new entries are needed; a key
        // repeated in the input counts once per repetition. lookup also removes expired entries
        // along the way.
        if (!lookup(E, t, k, now))
            fresh++;
    }
    if (t.ents.size() + fresh > cap_of(E, t))
        return -ENOSPC;
    for (const auto &x : xs) {
        EngKey k;
        k.n = static_cast<uint8_t>(x.nkeys);
        memcpy(k.w, x.keys, x.nkeys * 4);
        // Existing entries keep their creation time. Their values are replaced in full, with zeros
        // past nvals, and they are re-armed with the table's expires, so expiry restarts at now.
        auto [it, added] = t.ents.try_emplace(k);
        EngEntry &e = it->second;
        if (added) {
            e.created = now;
            E.nentries++;
        }
        e.nvals = static_cast<uint8_t>(x.nvals);
        memset(e.vals, 0, sizeof e.vals);
        memcpy(e.vals, x.vals, x.nvals * 4);
        arm(e, t.expires, now);
    }
    return static_cast<int>(r.count);
}

// The low 16 bits of counts give the number of keys; for a set, the high 16 give the number of
// values, which follow the keys in r.words. Example: counts 0x00020003 means 3 keys, then 2 values
// in words[3] and words[4]. Static tables allow only test and get.
int eng_dtab(Engine &E, fw_dtabrec &r)
{
    if (!named(r.name, sizeof r.name))
        return -EINVAL;
    EngTable *t = table_by_name(E, r.name);
    if (!t)
        return -ENOENT;
    uint32_t nkeys = r.counts & 0xffff;
    uint32_t nvals = r.op == FW_DTAB_SET ? r.counts >> 16 : 0;
    if (nkeys < 1 || nkeys > static_cast<uint32_t>(FW_MAXKEYS) || nvals > user_vals_max(*t) ||
        (r.op != FW_DTAB_SET && r.counts >> 16))
        return -EINVAL;
    bool changes = r.op == FW_DTAB_SET || r.op == FW_DTAB_DEL || r.op == FW_DTAB_SETTIMEOUT;
    if (changes && t->def.kind != FW_TAB_DYNAMIC)
        return -EPERM;
    EngKey k;
    k.n = static_cast<uint8_t>(nkeys);
    memcpy(k.w, r.words, nkeys * 4);
    uint32_t now = eng_now(E);
    // A single lookup serves every operation, and an expired entry counts as missing.
    EngEntry *e = lookup(E, *t, k, now);
    switch (r.op) {
    case FW_DTAB_SET:
        if (!e) {
            if (t->ents.size() + 1 > cap_of(E, *t))
                return -ENOSPC;
            e = &t->ents[k];
            e->created = now;
            E.nentries++;
        }
        e->nvals = static_cast<uint8_t>(nvals);
        memset(e->vals, 0, sizeof e->vals);
        memcpy(e->vals, r.words + nkeys, nvals * 4);
        // Every set re-arms the entry with the table's expires, so setting also renews its
        // lifetime.
        arm(*e, t->expires, now);
        return 0;
    case FW_DTAB_DEL:
        if (!e)
            return -ESRCH;
        t->ents.erase(k);
        E.nentries--;
        return 0;
    case FW_DTAB_TEST:
        if (e && t->refresh)
            arm(*e, e->timeout, now);
        return e ? 1 : 0;
    case FW_DTAB_GET:
        if (!e)
            return -ESRCH;
        if (t->refresh)
            arm(*e, e->timeout, now);
        // Values are written after the keys in the same array, capped so that keys and values fit
        // in 32 words. The return value and counts report the entry's full nvals even when fewer
        // words were copied.
        memcpy(r.words + nkeys, e->vals, std::min<uint32_t>(e->nvals, 32 - nkeys) * 4);
        r.counts = static_cast<uint32_t>(e->nvals) << 16 | nkeys;
        return e->nvals;
    case FW_DTAB_SETTIMEOUT:
        if (!e)
            return -ESRCH;
        // The new timeout is the word after the keys; 0 makes the entry permanent until a later
        // set re-arms it.
        arm(*e, r.words[nkeys], now);
        return 0;
    }
    return -EINVAL;
}

// budget counts hash buckets. The place is kept per table in t.sweep and across tables in
// E.sweep_tab. Example: with a budget of 100 and a table of 64 buckets, the table is finished and
// the next one gets the remaining 36.
void eng_tab_sweep(Engine &E, size_t budget)
{
    uint32_t now = eng_now(E);
    // At most FW_MAXTABS + 1 tables are visited per call, so a call ends even when no table has
    // entries.
    for (size_t visited = 0; budget > 0 && visited <= static_cast<size_t>(FW_MAXTABS); visited++) {
        EngTable &t = E.tabs[E.sweep_tab];
        if (t.loaded && !t.ents.empty()) {
            size_t nb = t.ents.bucket_count();
            // Expired keys are collected first and erased after the bucket walk, so the bucket
            // iterators stay valid while they are in use.
            std::vector<EngKey> dead;
            while (t.sweep < nb && budget > 0) {
                for (auto it = t.ents.begin(t.sweep); it != t.ents.end(t.sweep); ++it)
                    if (expired(it->second, now))
                        dead.push_back(it->first);
                t.sweep++;
                budget--;
            }
            for (const auto &k : dead)
                t.ents.erase(k);
            E.nentries -= dead.size();
            // Erasing does not rehash, so nb still holds. When the budget runs out mid-table, the
            // call returns with t.sweep kept for the next one.
            if (t.sweep < nb)
                return;  // go on here next time
        }
        // A finished, empty or unloaded table restarts at bucket 0 next time, and the sweep moves
        // on to the next table, wrapping after the last.
        t.sweep = 0;
        E.sweep_tab = (E.sweep_tab + 1) % FW_MAXTABS;
    }
}
