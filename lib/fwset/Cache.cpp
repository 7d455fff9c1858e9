/*
 * A least-recently-used cache over pointers owned by the caller. table_ maps each key to a slot
 * index through the caller's hash and compare functions. slots_ forms a doubly linked list of
 * indices running from most_ (most recent) to least_ (least recent). Slots are handed out in order
 * until capacity_ is reached; after that the least recent slot is reused.
 */
#include "fwset/Cache.h"

#include <algorithm>

Cache::Cache(int capacity, HashFn hash, CmpFn cmp, ReleaseFn keyrelease, ReleaseFn valrelease,
             void *arg)
    : capacity_(std::clamp(capacity, 1, 65535)), hash_(hash), cmp_(cmp), keyrelease_(keyrelease),
      valrelease_(valrelease), arg_(arg),
      table_(static_cast<size_t>(capacity_), Hasher{this}, Equal{this}),
      slots_(static_cast<size_t>(capacity_))
{
}

Cache::~Cache()
{
    for (int s = 0; s < used_; ++s)
        release(slots_[s].key, slots_[s].value);
}

void Cache::release(void *key, void *value)
{
    if (keyrelease_ && key)
        keyrelease_(key);
    if (valrelease_ && value)
        valrelease_(value);
}

void Cache::unlink(int s)
{
    Slot &sl = slots_[s];
    if (sl.prev >= 0)
        slots_[sl.prev].next = sl.next;
    else
        most_ = sl.next;
    if (sl.next >= 0)
        slots_[sl.next].prev = sl.prev;
    else
        least_ = sl.prev;
    sl.prev = sl.next = -1;
}

void Cache::push_front(int s)
{
    Slot &sl = slots_[s];
    sl.prev = -1;
    sl.next = most_;
    if (most_ >= 0)
        slots_[most_].prev = s;
    most_ = s;
    if (least_ < 0)
        least_ = s;
}

void Cache::Put(void *key, void *value)
{
    auto it = table_.find(key);
    int s;
    if (it != table_.end()) {
        s = it->second;
        Slot &sl = slots_[s];
        // The entry is erased while the stored key is still alive, since the table may hash or
        // compare it; only then is the key released.
        table_.erase(it);
        release(sl.key == key ? nullptr : sl.key, sl.value == value ? nullptr : sl.value);
        unlink(s);
    } else if (used_ < capacity_) {
        s = used_++;
    } else {
        s = least_;
        Slot &sl = slots_[s];
        // The evicted key is erased from the table before it is released, for the same reason.
        table_.erase(sl.key);
        release(sl.key, sl.value);
        unlink(s);
    }
    slots_[s].key = key;
    slots_[s].value = value;
    table_.emplace(key, s);
    push_front(s);
}

void *Cache::Get(const void *key)
{
    auto it = table_.find(key);
    if (it == table_.end())
        return nullptr;
    int s = it->second;
    // The most recent slot is already at the front, so relinking it would change nothing.
    if (s != most_) {
        unlink(s);
        push_front(s);
    }
    return slots_[s].value;
}
