// A word array that grows on demand when indexed past its end.
#pragma once

#include <cstdint>
#include <vector>

class ExtArray {
public:
    using word = intptr_t;

    // A zero-filled array of `size` words (a negative size counts as 0).
    explicit ExtArray(int size);

    // Word i. Indexing at or beyond the current size first grows the array
    // to 2 * i words (at least i + 1), keeping the words already held; the
    // new words are zero. A negative index throws std::out_of_range.
    word &operator[](int i);

    int size() const { return static_cast<int>(words_.size()); }

private:
    std::vector<word> words_;
};
