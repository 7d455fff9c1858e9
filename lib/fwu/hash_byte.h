// Byte-string keys for hash tables: the table's user argument is the key
// length, passed as (void *)(uintptr_t)length.
#pragma once

#include <cstddef>
#include <cstdint>

unsigned hash_bytevalue(const void *p, void *len);
int hash_bytecmp(const void *a, const void *b, void *len);

// The same hash over an explicit length.
unsigned hash_bytes(const void *p, size_t n);

inline void *hash_bytelen(size_t n) { return reinterpret_cast<void *>(static_cast<uintptr_t>(n)); }
