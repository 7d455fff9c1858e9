/*
 * Builds text in a heap buffer that doubles when it is full, keeping a NUL right after the last
 * character so GetString is always a C string. pos_ is the text length and size_ is the
 * allocation.
 */
#include "fwset/FwStream.h"

#include <cstring>

void FwStream::init()
{
    buf_ = std::make_unique<char[]>(InitialSize);
    size_ = InitialSize;
    pos_ = 0;
    buf_[0] = '\0';
}

void FwStream::extend()
{
    size_t nsize = size_ * 2;
    auto nbuf = std::make_unique<char[]>(nsize);
    // pos_ + 1 bytes are copied so the terminator comes along.
    memcpy(nbuf.get(), buf_.get(), pos_ + 1);
    buf_ = std::move(nbuf);
    size_ = nsize;
}

// Makes room for `extra` more characters and the terminator.
void FwStream::reserve(size_t extra)
{
    // For example, with size 512 and pos 500, adding 20 characters needs 21 bytes but only 12 are
    // free, so the buffer grows to 1024.
    while (size_ - pos_ < extra + 1)
        extend();
}

void FwStream::Putc(char c)
{
    // When only the terminator's byte is left, the buffer doubles before the character is written.
    if (pos_ + 1 >= size_)
        extend();
    buf_[pos_++] = c;
    buf_[pos_] = '\0';
}

void FwStream::Puts(const char *s)
{
    if (!s)
        return;
    size_t n = strlen(s);
    reserve(n);
    memcpy(buf_.get() + pos_, s, n);
    pos_ += n;
    buf_[pos_] = '\0';
}

int FwStream::Pword(const char *word, const char *suffix)
{
    if (!word)
        return 0;
    Puts(word);
    Puts(suffix);
    return 1;
}

int FwStream::Pwordl(const char *word, const char *suffix)
{
    for (const char *p = word ? word : ""; *p; ++p) {
        char c = *p;
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
        else if (c == ' ')
            c = '_';
        Putc(c);
    }
    Puts(suffix);
    return 1;
}

void FwStream::Chop(int n)
{
    // A negative n counts as 0, and Chop never lengthens the text.
    size_t keep = n > 0 ? static_cast<size_t>(n) : 0;
    if (pos_ > keep) {
        pos_ = keep;
        buf_[pos_] = '\0';
    }
}

void FwStream::Reset()
{
    pos_ = 0;
    buf_[0] = '\0';
}
