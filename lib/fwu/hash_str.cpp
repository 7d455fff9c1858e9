/*
 * Hash and compare functions for NUL-terminated string keys; the extra argument is never used.
 */
#include "fwu/hash_str.h"

#include <cstdint>
#include <cstring>

unsigned hash_strvalue(const void *s, void *)
{
    uint32_t h = 0;
    if (!s)
        return 0;
    for (const char *p = static_cast<const char *>(s); *p; p++) {
        auto c = static_cast<int32_t>(static_cast<signed char>(*p));
        h = ((h >> 3) ^ (h << 5)) + static_cast<uint32_t>(c);
    }
    return h;
}

int hash_strcmp(const void *stored, const void *key, void *)
{
    // Two nulls compare equal (0), and a null against a string gives 1 (unequal).
    if (!stored || !key)
        return stored != key;
    return strcmp(static_cast<const char *>(stored), static_cast<const char *>(key));
}
