// Chained hash tables with caller-chosen key families.
//
// Keys and values are untyped words (pointers, or integers cast to
// pointers); the table never copies or frees keys. A lookup that finds
// nothing yields 0.
#pragma once

#include <cstddef>

using hash_valuefn = unsigned (*)(const void *key, void *arg);
using hash_cmpfn = int (*)(const void *stored, const void *key, void *arg);

struct hash_entry {
    const void *key;
    void *value;
    hash_entry *next;
};

struct hash_table {
    hash_entry **buckets;
    unsigned nbuckets;
    unsigned mask;      // nbuckets - 1
    int count;
    hash_valuefn valuefn;
    hash_cmpfn cmpfn;
    void *arg;          // handed to valuefn and cmpfn
};

struct hash_iterator {
    hash_table *t;
    unsigned bucket;    // index of the next bucket to start
    hash_entry *next;   // next entry to hand out, or null
};

// size 0 means 1024; the bucket count is roundtwo(size). Null when memory
// runs out.
hash_table *hash_create(unsigned long size, hash_valuefn valuefn, hash_cmpfn cmpfn, void *arg);

// Replaces the value of an existing key and returns 1; otherwise appends a
// new entry to its chain and returns the new count (0 when memory runs out).
int hash_insert(hash_table *t, const void *key, void *value);

void *hash_lookup(hash_table *t, const void *key);
const void *hash_lookkey(hash_table *t, const void *key);
void **hash_findaddr(hash_table *t, const void *key);
// Unlinks the key's entry and returns its value (0 when absent).
void *hash_delete(hash_table *t, const void *key);
int hash_nelements(const hash_table *t);

// Frees entries, buckets and the table; hash_destruct also free()s every
// non-null value. Both accept null.
void hash_destroy(hash_table *t);
void hash_destruct(hash_table *t);

// Walks the buckets in index order and each chain in order. The table must
// not change while an iterator is in use.
hash_iterator *hash_iterator_create(hash_table *t);
void *hash_iterator_next(hash_iterator *it);
const void *hash_iterator_next_key(hash_iterator *it);
void hash_iterator_destroy(hash_iterator *it);

// Integer keys: the key word itself is the hash; compare gives a - b by sign.
unsigned hash_intvalue(const void *key, void *arg = nullptr);
int hash_intcmp(const void *a, const void *b, void *arg = nullptr);
