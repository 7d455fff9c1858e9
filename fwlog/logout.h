// Appending many short pieces to a std::string, as the log printers do for
// every record: the string is grown ahead in steps and the pieces are
// copied by pointer, instead of one checked append (and one library call)
// per piece. While a LogOut lives the string holds unwritten room at its
// end; the destructor (or done()) trims it.
#pragma once

#include <charconv>
#include <cstdint>
#include <cstring>
#include <string>

class LogOut {
public:
    explicit LogOut(std::string &s) : s_(s), start_(s.size()) { grow(0); }
    ~LogOut() { done(); }
    LogOut(const LogOut &) = delete;
    LogOut &operator=(const LogOut &) = delete;

    void put(const char *t, size_t n)
    {
        need(n);
        memcpy(p_, t, n);
        p_ += n;
    }
    void put(const char *t) { put(t, strlen(t)); }
    void put(const std::string &t) { put(t.data(), t.size()); }
    void put(char c)
    {
        need(1);
        *p_++ = c;
    }
    // t, then blanks up to width characters.
    void pad(const char *t, size_t width)
    {
        size_t n = strlen(t);
        put(t, n);
        if (n < width) {
            need(width - n);
            for (; n < width; n++)
                *p_++ = ' ';
        }
    }
    void u32(uint32_t v)
    {
        need(10);
        p_ = std::to_chars(p_, p_ + 10, v).ptr;
    }
    void i32(int32_t v)
    {
        need(11);
        p_ = std::to_chars(p_, p_ + 11, v).ptr;
    }
    void hex(uint32_t v)
    {
        need(8);
        p_ = std::to_chars(p_, p_ + 8, v, 16).ptr;
    }
    // a.b.c.d of the host-order address v.
    void dotted(uint32_t v)
    {
        need(15);
        for (int k = 24; k >= 0; k -= 8) {
            p_ = std::to_chars(p_, p_ + 3, v >> k & 255).ptr;
            if (k)
                *p_++ = '.';
        }
    }

    // Bytes written since the LogOut was made.
    size_t size() const { return static_cast<size_t>(p_ - (s_.data() + start_)); }
    // Drops what was written after the first n bytes.
    void truncate(size_t n) { p_ = s_.data() + start_ + n; }
    char last() const { return p_ > s_.data() + start_ ? p_[-1] : '\0'; }
    void unput() { p_--; }

    void done()
    {
        if (p_)
            s_.resize(static_cast<size_t>(p_ - s_.data()));
        p_ = end_ = nullptr;
    }

private:
    void need(size_t n)
    {
        if (static_cast<size_t>(end_ - p_) < n)
            grow(n);
    }
    void grow(size_t n)
    {
        size_t used = p_ ? static_cast<size_t>(p_ - s_.data()) : s_.size();
        s_.resize(used + n + 256);
        p_ = s_.data() + used;
        end_ = s_.data() + s_.size();
    }

    std::string &s_;
    size_t start_;
    char *p_ = nullptr;
    char *end_ = nullptr;
};
