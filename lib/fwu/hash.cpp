/*
 * Implements a chained hash table with hash and compare functions supplied by the caller. An entry
 * stores the key and value pointers as given, without copying what they point to. Lookup,
 * replacement and deletion all rest on a walk that finds the link pointing at the matching entry.
 * The bucket count is fixed at creation. Iterators visit buckets in index order and each chain
 * from front to back.
 */
#include "fwu/hash.h"

#include "fwu/roundtwo.h"

#include <cstdint>
#include <cstdlib>

hash_table *hash_create(unsigned long size, hash_valuefn valuefn, hash_cmpfn cmpfn, void *arg)
{
    if (!valuefn || !cmpfn)
        return nullptr;
    // A size of 0 asks for the default of 1024 buckets.
    if (size == 0)
        size = 1024;
    unsigned n = roundtwo(size);
    auto *t = static_cast<hash_table *>(malloc(sizeof(hash_table)));
    if (!t)
        return nullptr;
    // calloc makes every chain start empty.
    t->buckets = static_cast<hash_entry **>(calloc(n, sizeof(hash_entry *)));
    if (!t->buckets) {
        free(t);
        return nullptr;
    }
    t->nbuckets = n;
    // A bucket is chosen by hash & (n - 1). Example: with n 1024, the hash 0x12345 picks bucket
    // 0x345.
    t->mask = n - 1;
    t->count = 0;
    t->valuefn = valuefn;
    t->cmpfn = cmpfn;
    t->arg = arg;
    return t;
}

static hash_entry **chain_of(hash_table *t, const void *key)
{
    return &t->buckets[t->valuefn(key, t->arg) & t->mask];
}

// The link that points at the key's entry, or null when the key is absent.
static hash_entry **find_link(hash_table *t, const void *key)
{
    for (hash_entry **pp = chain_of(t, key); *pp; pp = &(*pp)->next)
        if (t->cmpfn((*pp)->key, key, t->arg) == 0)
            return pp;
    return nullptr;
}

int hash_insert(hash_table *t, const void *key, void *value)
{
    if (!t)
        return 0;
    hash_entry **pp = chain_of(t, key);
    for (; *pp; pp = &(*pp)->next) {
        // An existing key keeps its first key pointer and takes the new value.
        if (t->cmpfn((*pp)->key, key, t->arg) == 0) {
            (*pp)->value = value;
            return 1;
        }
    }
    auto *e = static_cast<hash_entry *>(malloc(sizeof(hash_entry)));
    if (!e)
        return 0;
    e->key = key;
    e->value = value;
    e->next = nullptr;
    *pp = e;
    // Returns the new count, which is at least 1, so any non-zero result means success; a
    // replacement returns 1.
    return ++t->count;
}

void *hash_lookup(hash_table *t, const void *key)
{
    hash_entry **pp = t ? find_link(t, key) : nullptr;
    // A stored null value looks the same as a missing key here; hash_lookkey or hash_findaddr tell
    // the two apart.
    return pp ? (*pp)->value : nullptr;
}

const void *hash_lookkey(hash_table *t, const void *key)
{
    hash_entry **pp = t ? find_link(t, key) : nullptr;
    return pp ? (*pp)->key : nullptr;
}

void **hash_findaddr(hash_table *t, const void *key)
{
    hash_entry **pp = t ? find_link(t, key) : nullptr;
    // The address stays valid until the entry is deleted or the table destroyed.
    return pp ? &(*pp)->value : nullptr;
}

void *hash_delete(hash_table *t, const void *key)
{
    hash_entry **pp = t ? find_link(t, key) : nullptr;
    if (!pp)
        return nullptr;
    hash_entry *e = *pp;
    void *value = e->value;
    *pp = e->next;
    free(e);
    t->count--;
    return value;
}

int hash_nelements(const hash_table *t)
{
    return t ? t->count : 0;
}

static void destroy(hash_table *t, bool values)
{
    if (!t)
        return;
    for (unsigned i = 0; i < t->nbuckets; i++) {
        hash_entry *e = t->buckets[i];
        while (e) {
            hash_entry *next = e->next;
            // hash_destruct passes each value to free, so the values must have come from malloc.
            if (values)
                free(e->value);
            free(e);
            e = next;
        }
    }
    free(t->buckets);
    free(t);
}

void hash_destroy(hash_table *t)
{
    destroy(t, false);
}

void hash_destruct(hash_table *t)
{
    destroy(t, true);
}

hash_iterator *hash_iterator_create(hash_table *t)
{
    auto *it = static_cast<hash_iterator *>(malloc(sizeof(hash_iterator)));
    if (!it)
        return nullptr;
    it->t = t;
    it->bucket = 0;
    it->next = nullptr;
    return it;
}

static hash_entry *next_entry(hash_iterator *it)
{
    if (!it || !it->t)
        return nullptr;
    // Empty buckets are skipped. it->next holds the entry to return after the current one, so that
    // entry must stay in the table until it is reached.
    while (!it->next) {
        if (it->bucket >= it->t->nbuckets)
            return nullptr;
        it->next = it->t->buckets[it->bucket++];
    }
    hash_entry *e = it->next;
    it->next = e->next;
    return e;
}

void *hash_iterator_next(hash_iterator *it)
{
    hash_entry *e = next_entry(it);
    return e ? e->value : nullptr;
}

const void *hash_iterator_next_key(hash_iterator *it)
{
    hash_entry *e = next_entry(it);
    return e ? e->key : nullptr;
}

void hash_iterator_destroy(hash_iterator *it)
{
    free(it);
}

unsigned hash_intvalue(const void *key, void *)
{
    // The key pointer is the integer itself, truncated to unsigned.
    return static_cast<unsigned>(reinterpret_cast<uintptr_t>(key));
}

int hash_intcmp(const void *a, const void *b, void *)
{
    // The sign of a - b, without the overflow of a plain subtraction.
    auto x = static_cast<int32_t>(reinterpret_cast<uintptr_t>(a));
    auto y = static_cast<int32_t>(reinterpret_cast<uintptr_t>(b));
    // Only the low 32 bits of each key take part, compared as signed numbers.
    return (x > y) - (x < y);
}
