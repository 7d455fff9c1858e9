/*
 * Stores a 1-based binary min-heap in parallel key and pointer vectors of capacity + 1 slots.
 * Insert moves parents down into a hole rising from the new last slot. Remove takes the root, then
 * moves the former last entry down from the root.
 */
#include "fwset/FwHeap.h"

FwHeap::FwHeap(int capacity)
    : capacity_(capacity > 0 ? capacity : 0),
      keys_(static_cast<size_t>(capacity_) + 1, 0),
      data_(static_cast<size_t>(capacity_) + 1, nullptr)
{
}

int FwHeap::Insert(int key, void *data)
{
    if (count_ >= capacity_)
        return -1;
    int i = ++count_;
    // Strict less-than means an entry never rises above an equal key.
    while (i > 1 && key < keys_[i / 2]) {
        keys_[i] = keys_[i / 2];
        data_[i] = data_[i / 2];
        i /= 2;
    }
    keys_[i] = key;
    data_[i] = data;
    return 1;
}

int FwHeap::Remove(int *key, void **data)
{
    if (count_ <= 0)
        return -1;
    if (key)
        *key = keys_[1];
    if (data)
        *data = data_[1];
    // For keys 1,3,2, removing 1 leaves count 2; the last key 2 is not above child key 3, so 2
    // becomes the root.
    int lastkey = keys_[count_];
    void *lastdata = data_[count_];
    --count_;
    int i = 1;
    for (;;) {
        int child = 2 * i;
        if (child > count_)
            break;
        // The smaller child moves up; the left one when both are equal.
        if (child + 1 <= count_ && keys_[child + 1] < keys_[child])
            ++child;
        if (lastkey <= keys_[child])
            break;
        keys_[i] = keys_[child];
        data_[i] = data_[child];
        i = child;
    }
    // Nothing is written when the heap has become empty.
    if (count_ > 0) {
        keys_[i] = lastkey;
        data_[i] = lastdata;
    }
    return 1;
}
