/*
 * Keeps the words in a vector that is resized, never shrunk, whenever an index lands past its end,
 * so any non-negative index stays valid.
 */
#include "fwset/ExtArray.h"

#include <stdexcept>

ExtArray::ExtArray(int size) : words_(size > 0 ? static_cast<size_t>(size) : 0, 0) {}

ExtArray::word &ExtArray::operator[](int i)
{
    if (i < 0)
        throw std::out_of_range("ExtArray: negative index");
    size_t idx = static_cast<size_t>(i);
    if (idx >= words_.size()) {
        size_t grown = 2 * idx;
        // Index 0 on an empty array doubles to 0, so it grows to idx + 1 = 1 instead.
        if (grown <= idx)
            grown = idx + 1;
        words_.resize(grown, 0);
    }
    return words_[idx];
}
