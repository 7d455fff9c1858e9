/*
 * Keeps the symbol records behind getsym and getname. Each record lies on two singly linked
 * chains, one of the records with its name and one of the records with its value, while by_name
 * and by_value map a name or value to the chain's first record. A lookup walks a chain first. It
 * then goes through tables in order, either loading a whole table and searching again, or asking
 * the table for one item and recording the answer. Chains keep the order of addition, and
 * sym_forget rebuilds them in seq order, so the earliest added matching record is the one found.
 */
#include "fwu/getsym.h"

#include "fwu/error.h"
#include "fwu/getnetmask.h"
#include "fwu/hash.h"
#include "fwu/hash_str.h"
#include "fwu/names.h"

#include <algorithm>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

void (*fw_sym_services_hook)() = nullptr;

namespace {

// A record owns copies of its name and table texts, so callers' strings need not outlive sym_add.
struct sym_rec {
    std::string name;
    std::string table;
    uint32_t value;
    sym_rec *next_name;   // next record with the same name
    sym_rec *next_value;  // next record with the same value
    uint64_t seq;         // order of addition
};

struct sym_table {
    const char *name;
    bool loaded;
    void (*loadall)(const char *table);
    // byname and byvalue return 0 when they found the item.
    int (*byname)(const char *name, uint32_t *value);
    int (*byvalue)(uint32_t value, std::string *name);
};

// The array order is the search order. For a table with a load-all, getsym and getname never call
// its byname or byvalue.
sym_table tables[] = {
    {"proto", false, load_protocols, getproto, addrproto},
    {"services", false, load_services, getservice, addrservice},
    {"rpc", false, load_rpcs, getrpc, addrrpc},
    {"hosts", false, nullptr, gethost, addrhost},
    {"networks", false, nullptr, getnetwork, addrnetwork},
    {"netmasks", false, init_netmasks, nullptr, nullptr},
    {"tcp", false, load_tcp_services, nullptr, nullptr},
    {"udp", false, load_udp_services, nullptr, nullptr},
};

hash_table *by_name = nullptr;
hash_table *by_value = nullptr;
int loadcount = 0;
// Feeds seq and is not reset by sym_reset; only the relative order of seq values matters.
uint64_t added = 0;   // records added so far
// -1 means that FW_GETSYM_DEBUG has not been read yet.
int debug = -1;

bool tracing()
{
    if (debug < 0)
        debug = getenv("FW_GETSYM_DEBUG") ? 1 : 0;
    return debug > 0;
}

void trace(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void trace(const char *fmt, ...)
{
    if (!tracing())
        return;
    va_list ap;
    va_start(ap, fmt);
    vfprintf(stderr, fmt, ap);
    va_end(ap);
    fputc('\n', stderr);
}

void *valkey(uint32_t v)
{
    // The value itself is the key, packed into a pointer, so no storage is needed for it.
    return reinterpret_cast<void *>(static_cast<uintptr_t>(v));
}

void create_tables()
{
    if (by_name)
        return;
    // by_name is keyed by C strings and by_value by the values packed through valkey.
    by_name = hash_create(0, hash_strvalue, hash_strcmp, nullptr);
    by_value = hash_create(0, hash_intvalue, hash_intcmp, nullptr);
    if (!by_name || !by_value)
        error(1, 0, "gesym: Failed to create symbol hash table");
}

// Whether table is named in the comma-separated list tabs (null: any).
bool in_tabs(const char *table, const char *tabs)
{
    if (!tabs)
        return true;
    // Lengths are compared as well, so "tc" does not match "tcp". Example: "tcp" is found in
    // "udp,tcp" on the second item.
    size_t n = strlen(table);
    for (const char *p = tabs;;) {
        const char *comma = strchr(p, ',');
        size_t len = comma ? static_cast<size_t>(comma - p) : strlen(p);
        if (len == n && strncmp(p, table, n) == 0)
            return true;
        if (!comma)
            return false;
        p = comma + 1;
    }
}

sym_rec *first_by_name(const char *name)
{
    return by_name ? static_cast<sym_rec *>(hash_lookup(by_name, name)) : nullptr;
}

sym_rec *first_by_value(uint32_t value)
{
    return by_value ? static_cast<sym_rec *>(hash_lookup(by_value, valkey(value))) : nullptr;
}

bool table_has_name(const char *table, const char *name)
{
    for (sym_rec *r = first_by_name(name); r; r = r->next_name)
        if (r->table == table)
            return true;
    return false;
}

bool table_has_value(const char *table, uint32_t value)
{
    for (sym_rec *r = first_by_value(value); r; r = r->next_value)
        if (r->table == table)
            return true;
    return false;
}

// The table is marked loaded before loadall runs, so a lookup made from inside the load does not
// start it again.
void load(sym_table &t)
{
    trace("getsym: loading table %s", t.name);
    t.loaded = true;
    loadcount++;
    t.loadall(t.name);
}

// Records are addressed through the first record of each chain; the chain's
// key is the first record's own name text.
[[noreturn]] void out_of_memory()
{
    // abort keeps the function noreturn even if error returns.
    error(1, 0, "gesym: Failed to create symbol hash table");
    abort();
}

// Appends a record to the chains of its name and of its value.
void link(sym_rec *rec)
{
    // Appending at the chain's end keeps the order of addition. The map key is the first record's
    // own name text, which stays valid while that record lives.
    if (sym_rec *first = first_by_name(rec->name.c_str())) {
        sym_rec *r = first;
        while (r->next_name)
            r = r->next_name;
        r->next_name = rec;
    } else if (!hash_insert(by_name, rec->name.c_str(), rec)) {
        out_of_memory();
    }
    if (sym_rec *vfirst = first_by_value(rec->value)) {
        sym_rec *r = vfirst;
        while (r->next_value)
            r = r->next_value;
        r->next_value = rec;
    } else if (!hash_insert(by_value, valkey(rec->value), rec)) {
        out_of_memory();
    }
}

} // namespace

void sym_add(const char *table, const char *name, uint32_t value)
{
    // A null table or name is ignored without a message.
    if (!table || !name)
        return;
    create_tables();
    sym_rec *first = first_by_name(name);
    // Only the same name, value and table together count as a duplicate; the same name with a
    // different value in one table becomes a second record.
    for (sym_rec *r = first; r; r = r->next_name)
        if (r->table == table && r->value == value)
            return;
    sym_rec *rec = new (std::nothrow) sym_rec{name, table, value, nullptr, nullptr, added++};
    if (!rec)
        out_of_memory();
    link(rec);
}

void sym_reset()
{
    if (by_name) {
        // Every record is reachable from exactly one by-name chain.
        hash_iterator *it = hash_iterator_create(by_name);
        sym_rec *heads = nullptr;
        // Collect first so that freeing does not disturb the walk.
        while (void *v = hash_iterator_next(it)) {
            auto *r = static_cast<sym_rec *>(v);
            // next_value is reused as the link of the list of chain heads.
            r->next_value = heads;   // value chains are no longer needed
            heads = r;
        }
        hash_iterator_destroy(it);
        while (heads) {
            sym_rec *h = heads;
            heads = h->next_value;
            for (sym_rec *r = h; r;) {
                sym_rec *next = r->next_name;
                delete r;
                r = next;
            }
        }
    }
    // hash_destroy does nothing with a null table, so reset also works before any record exists.
    hash_destroy(by_name);
    hash_destroy(by_value);
    by_name = by_value = nullptr;
    for (auto &t : tables)
        t.loaded = false;
    loadcount = 0;
    debug = -1;   // FW_GETSYM_DEBUG is read again at the next lookup
}

void sym_forget(const char *table)
{
    if (!table)
        return;
    for (auto &t : tables)
        if (strcmp(t.name, table) == 0)
            t.loaded = false;
    if (!by_name)
        return;
    // Unlink every record, then put back those of the other tables in
    // their old order.
    std::vector<sym_rec *> keep, drop;
    hash_iterator *it = hash_iterator_create(by_name);
    while (void *v = hash_iterator_next(it))
        for (auto *r = static_cast<sym_rec *>(v); r; r = r->next_name)
            (r->table == table ? drop : keep).push_back(r);
    hash_iterator_destroy(it);
    // The maps' keys point into records that may be deleted, so both maps are rebuilt rather than
    // edited.
    hash_destroy(by_name);
    hash_destroy(by_value);
    by_name = by_value = nullptr;
    create_tables();
    for (sym_rec *r : drop)
        delete r;
    // Sorting by seq gives every rebuilt chain its old order. Example: records with seq 3 and 7
    // for one name are linked 3 first, so the lookup answer stays the same.
    std::sort(keep.begin(), keep.end(), [](const sym_rec *a, const sym_rec *b) { return a->seq < b->seq; });
    for (sym_rec *r : keep) {
        // Old links still point at dropped or reordered records and must be cleared before
        // relinking.
        r->next_name = r->next_value = nullptr;
        link(r);
    }
}

int sym_loadcount()
{
    return loadcount;
}

const char *getsym(const char *name, const char *tabs, uint32_t *value)
{
    if (!name)
        return nullptr;
    trace("getsym: name=%s, tabs=%s", name, tabs ? tabs : "(all)");
    for (;;) {
        // The earliest added record whose table is listed in tabs wins.
        for (sym_rec *r = first_by_name(name); r; r = r->next_name) {
            if (in_tabs(r->table.c_str(), tabs)) {
                trace("getsym: found %s in table %s", name, r->table.c_str());
                trace("getsym: result=%d (%08x)", static_cast<int>(r->value), r->value);
                if (value)
                    *value = r->value;
                return r->table.c_str();
            }
        }
        bool again = false;
        for (auto &t : tables) {
            if (t.loaded || !in_tabs(t.name, tabs) || table_has_name(t.name, name))
                continue;
            trace("getsym: checking table %s", t.name);
            if (t.loadall) {
                load(t);
                again = true;
                // After a load, both the chains and the tables are searched again from the start.
                // A table that is loaded but lacks the name is skipped on the next pass, so the
                // loop ends.
                break;
            }
            uint32_t v = 0;
            // The answer is recorded so that the next lookup of this name is served from the
            // chain.
            if (t.byname && t.byname(name, &v) == 0) {
                sym_add(t.name, name, v);
                trace("getsym: result=%d (%08x)", static_cast<int>(v), v);
                if (value)
                    *value = v;
                return t.name;
            }
        }
        if (!again)
            break;
    }
    trace("getsym: return NULL");
    return nullptr;
}

const char *getname(uint32_t value, const char *tabs, const char **table)
{
    trace("getname: value=%d (%08x), tabs=%s", static_cast<int>(value), value, tabs ? tabs : "(all)");
    for (;;) {
        for (sym_rec *r = first_by_value(value); r; r = r->next_value) {
            if (in_tabs(r->table.c_str(), tabs)) {
                trace("getname: result=%s in table %s", r->name.c_str(), r->table.c_str());
                if (table)
                    *table = r->table.c_str();
                // The returned text belongs to the record; sym_reset, or sym_forget of its table,
                // frees it.
                return r->name.c_str();
            }
        }
        bool again = false;
        for (auto &t : tables) {
            if (t.loaded || !in_tabs(t.name, tabs) || table_has_value(t.name, value))
                continue;
            trace("getname: checking table %s", t.name);
            if (t.loadall) {
                load(t);
                again = true;
                break;
            }
            std::string n;
            if (t.byvalue && t.byvalue(value, &n) == 0) {
                // sym_add may drop the pair as a duplicate, so the record is looked up again
                // rather than a new one assumed.
                sym_add(t.name, n.c_str(), value);
                // Hand out the recorded copy, which lives until sym_reset.
                for (sym_rec *r = first_by_value(value); r; r = r->next_value) {
                    if (r->table == t.name && r->name == n) {
                        trace("getname: result=%s", r->name.c_str());
                        if (table)
                            *table = t.name;
                        return r->name.c_str();
                    }
                }
            }
        }
        if (!again)
            break;
    }
    trace("getname: return NULL");
    return nullptr;
}
