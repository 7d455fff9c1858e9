/*
 * Packs bits into a 32-bit accumulator and writes it out a byte at a time, lowest byte first, into
 * the caller's buffer. Bytes past the end of the buffer are counted but not stored.
 */
#include "fwset/BitStream.h"

void BitStreamWr::emit(unsigned char b)
{
    if (emitted_ < size_)
        buf_[emitted_] = b;
    else
        overflow_ = true;
    ++emitted_;
}

int BitStreamWr::WriteBits(uint32_t v, int n)
{
    if (n < 0 || n > 32)
        return -1;
    if (n == 0)
        return 0;
    if (n < 32)
        v &= (1u << n) - 1;
    int used = 32 - free_;
    if (n < free_) {
        acc_ |= v << used;
        free_ -= n;
        return 0;
    }
    // Fill the accumulator, emit it, and start the next with the rest of v.
    int fit = free_;
    if (used < 32)
        acc_ |= v << used;
    for (int i = 0; i < 4; ++i)
        emit(static_cast<unsigned char>(acc_ >> (8 * i)));
    acc_ = fit < 32 ? v >> fit : 0;
    free_ = 32 - (n - fit);
    return 0;
}

void BitStreamWr::Flush()
{
    int used = 32 - free_;
    for (int i = 0; 8 * i < used; ++i)
        emit(static_cast<unsigned char>(acc_ >> (8 * i)));
    acc_ = 0;
    free_ = 32;
}
