// String keys for hash tables.
#pragma once

// h = ((h >> 3) ^ (h << 5)) + c over the characters (as signed chars) in
// 32-bit unsigned arithmetic; "" hashes to 0.
unsigned hash_strvalue(const void *s, void *arg = nullptr);
int hash_strcmp(const void *stored, const void *key, void *arg = nullptr);
