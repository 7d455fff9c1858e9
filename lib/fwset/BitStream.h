// Bit packing for the encoded set format: codes are written and read least
// significant bit first, so that a code's bits come out in the order they
// went in.
#pragma once

#include <cstddef>
#include <cstdint>

// Writes bits into a caller's buffer of fixed size. Bytes that would fall
// beyond the buffer are counted but not stored, and Overflowed() tells.
class BitStreamWr {
public:
    BitStreamWr(unsigned char *buffer, size_t size) : buf_(buffer), size_(size) {}

    // Writes the n low bits of v (n from 0 to 32; higher bits of v must be
    // clear) at the lowest free positions. Returns 0, or -1 for a bad n.
    int WriteBits(uint32_t v, int n);
    // Emits the bytes of the accumulator that hold written bits.
    void Flush();

    uint64_t GetLenInBits() const { return 8 * emitted_ + (32 - free_); }
    uint64_t GetLenInBytes() const { return (GetLenInBits() + 7) / 8; }
    bool Overflowed() const { return overflow_; }

private:
    void emit(unsigned char b);

    unsigned char *buf_;
    size_t size_;
    uint64_t emitted_ = 0;
    uint32_t acc_ = 0;
    int free_ = 32;
    bool overflow_ = false;
};

// Reads bits from a buffer of known length; never reads past its end.
class BitStreamRd {
public:
    BitStreamRd(const unsigned char *buffer, size_t length)
        : buf_(buffer), nbits_(static_cast<uint64_t>(length) * 8) {}

    // The next n bits (n from 1 to 8), the first in bit 0; -1 when fewer
    // than n bits are left (nothing is consumed then) or n is out of range.
    int ReadBits(int n)
    {
        if (n < 1 || n > 8 || pos_ + static_cast<uint64_t>(n) > nbits_)
            return -1;
        size_t byte = static_cast<size_t>(pos_ >> 3);
        unsigned off = static_cast<unsigned>(pos_ & 7);
        unsigned v = buf_[byte];
        if (off + static_cast<unsigned>(n) > 8)
            v |= static_cast<unsigned>(buf_[byte + 1]) << 8;
        pos_ += static_cast<uint64_t>(n);
        return static_cast<int>((v >> off) & ((1u << n) - 1));
    }

    // Gives back the last n bits read (n from 0 to 8, and never more than
    // have been read).
    void UnRead(int n)
    {
        if (n > 0 && static_cast<uint64_t>(n) <= pos_ && n <= 8)
            pos_ -= static_cast<uint64_t>(n);
    }

    uint64_t Position() const { return pos_; }
    uint64_t Remaining() const { return nbits_ - pos_; }

private:
    const unsigned char *buf_;
    uint64_t nbits_;
    uint64_t pos_ = 0;
};
