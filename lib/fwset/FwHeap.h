// A bounded binary min-heap of (int key, pointer) entries.
#pragma once

#include <cstddef>
#include <vector>

class FwHeap {
public:
    // Room for `capacity` entries (a negative capacity counts as 0).
    explicit FwHeap(int capacity);

    // Adds an entry: 1, or -1 when the heap is full. The new entry rises
    // while its key is strictly smaller than its parent's.
    int Insert(int key, void *data);

    // Takes the entry with the smallest key: 1, or -1 when the heap is
    // empty (key and data are then left untouched). Either pointer may be
    // null when the caller does not want that part.
    int Remove(int *key, void **data);

    int Count() const { return count_; }
    int Capacity() const { return capacity_; }

private:
    int capacity_;
    int count_ = 0;
    // 1-based: slot 0 is unused.
    std::vector<int> keys_;
    std::vector<void *> data_;
};
