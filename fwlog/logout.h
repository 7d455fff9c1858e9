// Writing a log line piece by piece, as the log printers do for every
// record, without a checked append (and a library call) per piece.
//
// LogBuf is the viewer's output buffer: it grows without clearing the room
// it adds, and is written out in large blocks. LogOut writes into a LogBuf
// or a std::string: it makes room ahead (room(n)), the printers write into
// it through a plain pointer, and the destructor (or done()) sets the
// buffer's size to what was written.
//
// The converters at the end write numbers and addresses into room made
// beforehand: decimal, hexadecimal and dotted-quad text, as printf's %u,
// %d, %x and "%d.%d.%d.%d" would print them.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

class LogBuf {
public:
    char *data() { return buf_.get(); }
    const char *data() const { return buf_.get(); }
    size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    void clear() { size_ = 0; }
    // Drops what follows the first n bytes (n <= size()).
    void truncate(size_t n) { size_ = n; }
    void append(const char *t, size_t n)
    {
        if (cap_ - size_ < n)
            reserve(size_ + n);
        memcpy(buf_.get() + size_, t, n);
        size_ += n;
    }
    // Room for n bytes in all; what is held stays.
    void reserve(size_t n)
    {
        if (n <= cap_)
            return;
        size_t cap = cap_ ? cap_ : 4096;
        while (cap < n)
            cap *= 2;
        std::unique_ptr<char[]> nb(new char[cap]);
        if (size_)
            memcpy(nb.get(), buf_.get(), size_);
        buf_ = std::move(nb);
        cap_ = cap;
    }
    size_t capacity() const { return cap_; }
    // Sets the size after writing into the room past it.
    void set_size(size_t n) { size_ = n; }

private:
    std::unique_ptr<char[]> buf_;
    size_t size_ = 0, cap_ = 0;
};

class LogOut {
public:
    explicit LogOut(LogBuf &b) : b_(&b), start_(b.size())
    {
        base_ = b.data();
        p_ = base_ + start_;
        end_ = base_ + b.capacity();
    }
    explicit LogOut(std::string &s) : s_(&s), start_(s.size())
    {
        base_ = s.data();
        p_ = base_ + start_;
        end_ = p_;
    }
    ~LogOut() { done(); }
    LogOut(const LogOut &) = delete;
    LogOut &operator=(const LogOut &) = delete;

    // Makes room for n bytes and returns where they go; after writing,
    // advance(p) with the end of what was written.
    char *room(size_t n)
    {
        if (static_cast<size_t>(end_ - p_) < n)
            grow(n);
        return p_;
    }
    void advance(char *p) { p_ = p; }
    // The end of the room made so far.
    char *limit() const { return end_; }

    void put(const char *t, size_t n)
    {
        room(n);
        memcpy(p_, t, n);
        p_ += n;
    }
    void put(const char *t) { put(t, strlen(t)); }
    void put(const std::string &t) { put(t.data(), t.size()); }
    void put(char c)
    {
        room(1);
        *p_++ = c;
    }
    // t, then blanks up to width characters.
    void pad(const char *t, size_t width)
    {
        size_t n = strlen(t);
        char *p = room(n > width ? n : width);
        memcpy(p, t, n);
        for (; n < width; n++)
            p[n] = ' ';
        p_ += n;
    }
    void u32(uint32_t v);
    void i32(int32_t v);
    void hex(uint32_t v);
    void dotted(uint32_t v);

    // Bytes written since the LogOut was made.
    size_t size() const { return static_cast<size_t>(p_ - (base_ + start_)); }
    // Drops what was written after the first n bytes.
    void truncate(size_t n) { p_ = base_ + start_ + n; }
    char last() const { return p_ > base_ + start_ ? p_[-1] : '\0'; }
    void unput() { p_--; }

    [[gnu::always_inline]] void done()
    {
        if (!p_)
            return;
        size_t used = static_cast<size_t>(p_ - base_);
        if (b_)
            b_->set_size(used);
        else
            s_->resize(used);
        p_ = end_ = base_ = nullptr;
    }

private:
    [[gnu::noinline]] void grow(size_t n)
    {
        size_t used = static_cast<size_t>(p_ - base_);
        if (b_) {
            b_->set_size(used);
            b_->reserve(used + n + 4096);
            base_ = b_->data();
            end_ = base_ + b_->capacity();
        } else {
            // The string's room is made of its characters: grown ahead in
            // steps, trimmed by done().
            s_->resize(used + n + 256);
            base_ = s_->data();
            end_ = base_ + s_->size();
        }
        p_ = base_ + used;
    }

    LogBuf *b_ = nullptr;
    std::string *s_ = nullptr;
    size_t start_;
    char *base_ = nullptr;
    char *p_ = nullptr;
    char *end_ = nullptr;
};

namespace logconv {

// Room each converter needs (it may write scratch bytes past its text,
// within this room).
constexpr size_t U32_ROOM = 10, I32_ROOM = 11, HEX_ROOM = 8, DOTTED_ROOM = 16;

struct Pairs {
    char d[200];
};
constexpr Pairs make_pairs()
{
    Pairs t{};
    for (int i = 0; i < 100; i++) {
        t.d[2 * i] = static_cast<char>('0' + i / 10);
        t.d[2 * i + 1] = static_cast<char>('0' + i % 10);
    }
    return t;
}
inline constexpr Pairs pairs = make_pairs();

// The text of each byte value (up to 3 digits) and its length in the
// fourth byte, so that an octet is copied as one 4-byte word.
struct Octets {
    char t[256][4];
};
constexpr Octets make_octets()
{
    Octets o{};
    for (int v = 0; v < 256; v++) {
        int n = v >= 100 ? 3 : v >= 10 ? 2 : 1;
        for (int k = n - 1, x = v; k >= 0; k--, x /= 10)
            o.t[v][k] = static_cast<char>('0' + x % 10);
        o.t[v][3] = static_cast<char>(n);
    }
    return o;
}
inline constexpr Octets octets = make_octets();

inline int digits10(uint32_t v)
{
    // Decimal digits from the binary ones: 1233 / 4096 is a little over
    // log10(2).
    static constexpr uint32_t pow10[] = {1, 10, 100, 1000, 10000, 100000, 1000000, 10000000, 100000000, 1000000000};
    // v | 1 has as many digits as v, and 0 has one.
    uint32_t w = v | 1;
    int t = ((32 - __builtin_clz(w)) * 1233) >> 12;
    return t + (w >= pow10[t]);
}

inline char *u32(char *p, uint32_t v)
{
    char *e = p + digits10(v);
    char *q = e;
    while (v >= 100) {
        uint32_t r = v % 100;
        v /= 100;
        q -= 2;
        memcpy(q, pairs.d + 2 * r, 2);
    }
    if (v >= 10)
        memcpy(q - 2, pairs.d + 2 * v, 2);
    else
        q[-1] = static_cast<char>('0' + v);
    return e;
}

inline char *i32(char *p, int32_t v)
{
    uint32_t u = static_cast<uint32_t>(v);
    if (v < 0) {
        *p++ = '-';
        u = 0u - u;
    }
    return u32(p, u);
}

// Lower-case hexadecimal without leading zeros.
inline char *hex(char *p, uint32_t v)
{
    int n = v ? (32 - __builtin_clz(v) + 3) / 4 : 1;
    char *e = p + n;
    for (char *q = e; q > p; v >>= 4)
        *--q = "0123456789abcdef"[v & 15];
    return e;
}

// a.b.c.d of the host-order address v (a is its top byte).
inline char *dotted(char *p, uint32_t v)
{
    const char *a = octets.t[v >> 24], *b = octets.t[v >> 16 & 255], *c = octets.t[v >> 8 & 255],
               *d = octets.t[v & 255];
    memcpy(p, a, 4);
    p += a[3];
    *p++ = '.';
    memcpy(p, b, 4);
    p += b[3];
    *p++ = '.';
    memcpy(p, c, 4);
    p += c[3];
    *p++ = '.';
    memcpy(p, d, 4);
    return p + d[3];
}

}  // namespace logconv

inline void LogOut::u32(uint32_t v)
{
    p_ = logconv::u32(room(logconv::U32_ROOM), v);
}
inline void LogOut::i32(int32_t v)
{
    p_ = logconv::i32(room(logconv::I32_ROOM), v);
}
inline void LogOut::hex(uint32_t v)
{
    p_ = logconv::hex(room(logconv::HEX_ROOM), v);
}
inline void LogOut::dotted(uint32_t v)
{
    p_ = logconv::dotted(room(logconv::DOTTED_ROOM), v);
}
