// Interned, reference-counted name strings compared by identity.
#pragma once

#include <cstddef>
#include <cstdint>

// One interned string: its count of holders followed by the characters,
// NUL-terminated. Allocated with the string's length plus 5 bytes.
struct FwAtomRec {
    uint32_t refcount;
    char *chars() { return reinterpret_cast<char *>(this) + sizeof(uint32_t); }
    const char *chars() const { return reinterpret_cast<const char *>(this) + sizeof(uint32_t); }
};

// A one-word handle on an atom record. Two atoms are equal when they share
// the record, so comparing names is one pointer compare. Copying a handle
// adds a holder; the last holder's release frees the record.
//
// Two records are static and never counted: the null atom (made from a null
// pointer; stands for a missing name and acts as "any" in iterator filters)
// and the empty atom (made from ""; the name of unnamed sets and of list
// members). They are different atoms.
class FwAtom {
public:
    FwAtom() noexcept;                      // the null atom
    FwAtom(const char *s);                  // NOLINT: interns s (null -> null atom)
    FwAtom(const char *s, size_t len);      // interns s[0..len) (stops at a NUL byte)
    FwAtom(const FwAtom &a) noexcept;
    FwAtom(FwAtom &&a) noexcept;
    FwAtom &operator=(const FwAtom &a) noexcept;
    FwAtom &operator=(FwAtom &&a) noexcept;
    ~FwAtom();

    // The characters; "" for the null atom (test with isnull()).
    const char *str() const { return rec_->chars(); }
    const char *c_str() const { return rec_->chars(); }
    size_t length() const;
    bool isnull() const { return rec_ == &ZeroAddress; }
    // No characters: the null atom or the empty atom.
    bool isempty() const { return rec_->chars()[0] == '\0'; }
    // Names beginning with "_" are internal marks, never written out.
    bool internal() const { return rec_->chars()[0] == '_'; }
    // Identity of the record (for hashing by identity).
    const FwAtomRec *id() const { return rec_; }
    uint32_t refcount() const { return rec_->refcount; }

    bool operator==(const FwAtom &o) const { return rec_ == o.rec_; }
    bool operator!=(const FwAtom &o) const { return rec_ != o.rec_; }

    static const FwAtom &Null();    // handle on the null atom
    static const FwAtom &Empty();   // handle on the empty atom

    // Number of atoms in the process-wide table.
    static int GetTotal();
    // Prints every atom of the table to standard output.
    static void DebugAtoms();

    struct StaticRec {
        uint32_t refcount;
        char chars[4];
    };
    static StaticRec ZeroAddressRec, NullAddressRec;
    static FwAtomRec &ZeroAddress;   // the null atom's record
    static FwAtomRec &NullAddress;   // the empty atom's record

private:
    void retain() noexcept;
    void release() noexcept;
    static void final_destruct(FwAtomRec *rec);
    FwAtomRec *rec_;
};

struct FwAtomHash {
    size_t operator()(const FwAtom &a) const noexcept
    {
        return reinterpret_cast<uintptr_t>(a.id()) >> 3;
    }
};

extern "C" int FwAtom_GetTotal(void);
