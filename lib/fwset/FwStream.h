// A growable text buffer, always NUL-terminated at its write position.
#pragma once

#include <cstddef>
#include <memory>

class FwStream {
public:
    static constexpr size_t InitialSize = 512;

    FwStream() { init(); }

    // Allocates a fresh buffer of 512 bytes holding the empty text.
    void init();

    // Appends one character, extending first when only the terminator's byte
    // is left.
    void Putc(char c);
    // Appends a string (null counts as ""), extending until it fits with its
    // terminator.
    void Puts(const char *s);
    // Appends word then suffix (suffix may be null); 0 without writing when
    // word is null, else 1.
    int Pword(const char *word, const char *suffix);
    // Appends word with upper-case letters lowered and spaces turned into
    // "_", then suffix verbatim; a null word counts as ""; returns 1.
    int Pwordl(const char *word, const char *suffix);
    // Cuts the text to its first n characters when it is longer.
    void Chop(int n);
    // Empties the text, keeping the buffer.
    void Reset();
    // Doubles the allocation, keeping the text.
    void extend();

    const char *GetString() const { return buf_.get(); }
    size_t GetLength() const { return pos_; }
    size_t GetSize() const { return size_; }

private:
    void reserve(size_t extra);

    std::unique_ptr<char[]> buf_;
    size_t size_ = 0;
    size_t pos_ = 0;
};
