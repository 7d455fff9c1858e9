/*
 * Tests for the chained hash table, its hash and compare functions for strings, integers and
 * fixed-length byte keys, and roundtwo, which sets bucket counts. Keys and values are stored as
 * pointers, and iv turns small numbers into such pointers so tests need no allocation. A table
 * takes a hash function, a compare function and an extra argument passed to both; hash_bytelen
 * supplies that argument as a key length.
 */
#include "fwu/hash.h"
#include "fwu/hash_byte.h"
#include "fwu/hash_str.h"
#include "fwu/roundtwo.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

void *iv(uintptr_t v)
{
    return reinterpret_cast<void *>(v);
}

} // namespace

TEST(RoundTwo, Table)
{
    struct {
        unsigned long n;
        unsigned want;
    } cases[] = {{0, 2},          {1, 2},           {2, 2},          {3, 4},
                 {1024, 1024},    {1025, 2048},     {1UL << 30, 1U << 30},
                 {(1UL << 30) + 1, 1U << 31},       {~0UL, 1U << 31}};
    // roundtwo gives the next power of two at or above n, at least 2: 1025 becomes 2048, and ~0UL
    // stops at 2^31.
    for (auto &c : cases)
        EXPECT_EQ(roundtwo(c.n), c.want) << c.n;
}

TEST(HashFunctions, StringValue)
{
    EXPECT_EQ(hash_strvalue(""), 0u);
    EXPECT_EQ(hash_strvalue("a"), 97u);
    // Two steps by hand: h = 97, then ((97 >> 3) ^ (97 << 5)) + 98.
    EXPECT_EQ(hash_strvalue("ab"), ((97u >> 3) ^ (97u << 5)) + 98u);
    // Characters above 127 count as negative (signed char).
    EXPECT_EQ(hash_strvalue("\xff"), 0xffffffffu);
    EXPECT_EQ(hash_strcmp("x", "x"), 0);
    EXPECT_NE(hash_strcmp("x", "y"), 0);
}

TEST(HashFunctions, ByteValueLanes)
{
    EXPECT_EQ(hash_bytes("", 0), 0u);
    // An odd length starts lane B with the first byte.
    EXPECT_EQ(hash_bytes("\x07", 1), 7u * 256);
    // For one pair both lanes start from the same table entry, so B - A is
    // y - x (mod 256) whatever the permutation.
    unsigned h = hash_bytes("\x10\x35", 2);
    EXPECT_EQ(((h >> 8) - (h & 0xff)) & 0xff, 0x25u);
    // Each lane is one byte, so any hash fits in 16 bits.
    EXPECT_LT(hash_bytes("some longer key!", 16), 65536u);
    unsigned char key[6] = {1, 2, 3, 4, 5, 6};
    EXPECT_EQ(hash_bytevalue(key, hash_bytelen(6)), hash_bytes(key, 6));
    unsigned char other[6] = {1, 2, 3, 4, 5, 7};
    EXPECT_EQ(hash_bytecmp(key, key, hash_bytelen(6)), 0);
    EXPECT_NE(hash_bytecmp(key, other, hash_bytelen(6)), 0);
    // With a length of 5, the differing sixth byte is never compared.
    EXPECT_EQ(hash_bytecmp(key, other, hash_bytelen(5)), 0);
}

TEST(Hash, InsertLookupReplaceDelete)
{
    hash_table *t = hash_create(0, hash_strvalue, hash_strcmp, nullptr);
    ASSERT_NE(t, nullptr);
    // Size 0 gives 1024 buckets, not roundtwo's 2.
    EXPECT_EQ(t->nbuckets, 1024u);
    const char *k1 = "alpha";
    std::string k1copy = "alpha";
    EXPECT_EQ(hash_insert(t, k1, iv(1)), 1);
    EXPECT_EQ(hash_insert(t, "beta", iv(2)), 2);
    EXPECT_EQ(hash_insert(t, "gamma", iv(3)), 3);
    // The same key again (an equal string elsewhere) replaces the value.
    EXPECT_EQ(hash_insert(t, k1copy.c_str(), iv(10)), 1);
    EXPECT_EQ(hash_nelements(t), 3);
    EXPECT_EQ(hash_lookup(t, "alpha"), iv(10));
    EXPECT_EQ(hash_lookkey(t, "alpha"), k1);   // the first stored key stays
    EXPECT_EQ(hash_lookup(t, "delta"), nullptr);
    EXPECT_EQ(hash_lookkey(t, "delta"), nullptr);
    void **slot = hash_findaddr(t, "beta");
    ASSERT_NE(slot, nullptr);
    *slot = iv(20);
    EXPECT_EQ(hash_lookup(t, "beta"), iv(20));
    EXPECT_EQ(hash_findaddr(t, "delta"), nullptr);
    EXPECT_EQ(hash_delete(t, "beta"), iv(20));
    EXPECT_EQ(hash_delete(t, "beta"), nullptr);
    EXPECT_EQ(hash_nelements(t), 2);
    EXPECT_EQ(hash_lookup(t, "gamma"), iv(3));
    hash_destroy(t);
}

// Every key lands in one bucket: chains keep insertion order, and deleting
// from the middle, the head and the tail keeps the others reachable.
TEST(Hash, CollidingKeysAndIterationOrder)
{
    auto same = [](const void *, void *) -> unsigned { return 5; };
    hash_table *t = hash_create(3, same, hash_intcmp, nullptr);
    ASSERT_NE(t, nullptr);
    // A size of 3 is rounded up to 4 buckets.
    EXPECT_EQ(t->nbuckets, 4u);
    for (uintptr_t k = 1; k <= 5; k++)
        ASSERT_EQ(hash_insert(t, iv(k), iv(k * 100)), static_cast<int>(k));
    EXPECT_EQ(hash_delete(t, iv(3)), iv(300));
    EXPECT_EQ(hash_delete(t, iv(1)), iv(100));
    EXPECT_EQ(hash_delete(t, iv(5)), iv(500));
    // After three deletions two keys remain, so inserting 6 returns 3.
    EXPECT_EQ(hash_insert(t, iv(6), iv(600)), 3);
    hash_iterator *it = hash_iterator_create(t);
    std::vector<uintptr_t> keys;
    while (const void *k = hash_iterator_next_key(it))
        keys.push_back(reinterpret_cast<uintptr_t>(k));
    EXPECT_EQ(keys, (std::vector<uintptr_t>{2, 4, 6}));
    EXPECT_EQ(hash_iterator_next_key(it), nullptr);
    hash_iterator_destroy(it);
    hash_destroy(t);
}

TEST(Hash, IteratorWalksBucketsInIndexOrder)
{
    hash_table *t = hash_create(8, hash_intvalue, hash_intcmp, nullptr);
    for (uintptr_t k : {7, 2, 10, 0, 5})   // buckets 7, 2, 2, 0, 5
        hash_insert(t, iv(k), iv(k + 1));
    hash_iterator *it = hash_iterator_create(t);
    std::vector<uintptr_t> values;
    while (void *v = hash_iterator_next(it))
        values.push_back(reinterpret_cast<uintptr_t>(v));
    // Buckets are walked in the order 0, 2, 5, 7, and bucket 2 holds 2 then 10 in insertion order;
    // that gives the values 1, 3, 11, 6, 8.
    EXPECT_EQ(values, (std::vector<uintptr_t>{1, 3, 11, 6, 8}));
    hash_iterator_destroy(it);
    hash_destroy(t);

    hash_table *empty = hash_create(2, hash_intvalue, hash_intcmp, nullptr);
    it = hash_iterator_create(empty);
    EXPECT_EQ(hash_iterator_next(it), nullptr);
    hash_iterator_destroy(it);
    hash_destroy(empty);
}

TEST(Hash, IntegerKeysCompareBySignWithoutOverflow)
{
    EXPECT_EQ(hash_intvalue(iv(12345)), 12345u);
    EXPECT_EQ(hash_intcmp(iv(4), iv(4)), 0);
    // Subtracting these two as int would overflow, yet the comparison must still put INT_MIN below
    // INT_MAX.
    EXPECT_LT(hash_intcmp(iv(0x80000000u), iv(0x7fffffffu)), 0);   // INT_MIN < INT_MAX
    EXPECT_GT(hash_intcmp(iv(0x7fffffffu), iv(0x80000000u)), 0);
}

TEST(Hash, DestructFreesValuesAndByteKeys)
{
    hash_table *t = hash_create(16, hash_bytevalue, hash_bytecmp, hash_bytelen(4));
    static const unsigned char a[4] = {1, 2, 3, 4}, b[4] = {1, 2, 3, 5};
    EXPECT_EQ(hash_insert(t, a, strdup("A")), 1);
    EXPECT_EQ(hash_insert(t, b, nullptr), 2);   // a null value is skipped
    // probe is a separate array with equal bytes, so keys are compared by content.
    unsigned char probe[4] = {1, 2, 3, 4};
    EXPECT_STREQ(static_cast<char *>(hash_lookup(t, probe)), "A");
    hash_destruct(t);   // the sanitizer build finds a leak or double free
    hash_destruct(nullptr);
    hash_destroy(nullptr);
}

TEST(Hash, NullTableIsHarmless)
{
    // Without a hash function no table is made.
    EXPECT_EQ(hash_create(4, nullptr, hash_intcmp, nullptr), nullptr);
    EXPECT_EQ(hash_insert(nullptr, iv(1), iv(1)), 0);
    EXPECT_EQ(hash_lookup(nullptr, iv(1)), nullptr);
    EXPECT_EQ(hash_delete(nullptr, iv(1)), nullptr);
    EXPECT_EQ(hash_nelements(nullptr), 0);
}
