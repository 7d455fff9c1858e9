// A fixed-size key/value cache with least-recently-used replacement.
#pragma once

#include <cstddef>
#include <cstdint>
#include <unordered_map>
#include <vector>

class Cache {
public:
    // Hash of a key and comparison of a stored key with a key (0 = equal);
    // both receive the `arg` given to the constructor, as the shared hash
    // table's functions do.
    using HashFn = unsigned (*)(const void *key, void *arg);
    using CmpFn = int (*)(const void *stored, const void *key, void *arg);
    using ReleaseFn = void (*)(void *);

    // capacity is clamped to 1..65535. The release functions (either may be
    // null) are called for keys and values that leave the cache.
    Cache(int capacity, HashFn hash, CmpFn cmp, ReleaseFn keyrelease = nullptr,
          ReleaseFn valrelease = nullptr, void *arg = nullptr);
    ~Cache();
    Cache(const Cache &) = delete;
    Cache &operator=(const Cache &) = delete;

    // Stores the pair as the most recent entry. A key already held keeps its
    // slot: its old key and value are released (unless they are the very
    // pointers passed in) and replaced. A new key takes a free slot, or the
    // least recent slot, whose key and value are released first.
    void Put(void *key, void *value);

    // The value held for key (that slot becomes the most recent), or null.
    void *Get(const void *key);

    int Count() const { return used_; }
    int Capacity() const { return capacity_; }

private:
    struct Slot {
        void *key = nullptr;
        void *value = nullptr;
        int prev = -1; // towards the most recent
        int next = -1; // towards the least recent
    };
    struct Hasher {
        const Cache *c;
        size_t operator()(const void *k) const { return c->hash_(k, c->arg_); }
    };
    struct Equal {
        const Cache *c;
        bool operator()(const void *a, const void *b) const { return c->cmp_(a, b, c->arg_) == 0; }
    };

    void unlink(int s);
    void push_front(int s);
    void release(void *key, void *value);

    int capacity_;
    HashFn hash_;
    CmpFn cmp_;
    ReleaseFn keyrelease_;
    ReleaseFn valrelease_;
    void *arg_;
    std::unordered_map<const void *, int, Hasher, Equal> table_;
    std::vector<Slot> slots_;
    int most_ = -1;
    int least_ = -1;
    int used_ = 0;
};
