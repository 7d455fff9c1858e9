/*
 * Interns strings in one process-wide open-addressing table, so equal text always maps to the same
 * malloc'ed record. Each handle counts as one holder of its record, and the release that takes the
 * count to zero erases the record from the table and frees it. The null and empty atoms use two
 * static records that are never counted, stored in the table or freed. Lookup hashes the
 * characters, but removal finds the record by pointer after rehashing its own characters.
 */
#include "fwset/FwAtom.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string_view>
#include <vector>

// Both static records are laid out like FwAtomRec, a count followed by zeroed characters, so
// chars() reads them as an empty string.
FwAtom::StaticRec FwAtom::ZeroAddressRec = {0, {0, 0, 0, 0}};
FwAtom::StaticRec FwAtom::NullAddressRec = {0, {0, 0, 0, 0}};
FwAtomRec &FwAtom::ZeroAddress = *reinterpret_cast<FwAtomRec *>(&FwAtom::ZeroAddressRec);
FwAtomRec &FwAtom::NullAddress = *reinterpret_cast<FwAtomRec *>(&FwAtom::NullAddressRec);

namespace {

// Open-addressing table of atom records keyed by their characters, with
// each slot caching the string's hash; linear probing, deletion by
// shifting later entries back (no tombstones).
class AtomTable {
public:
    // 16384 is a power of two, so `h & mask_` picks the home slot, and grow keeps the size a power
    // of two by doubling.
    AtomTable() : slots_(16384), mask_(slots_.size() - 1) {}

    static size_t hash(std::string_view s) { return std::hash<std::string_view>{}(s); }

    FwAtomRec *find(std::string_view s, size_t h) const
    {
        // The probe always meets a free slot, because insert grows the table before it is more
        // than half full.
        for (size_t i = h & mask_;; i = (i + 1) & mask_) {
            const Slot &sl = slots_[i];
            if (!sl.rec)
                return nullptr;
            // s need not be NUL-terminated, so the stored terminator is checked too: for key "ab"
            // the stored "abc" passes strncmp over 2 bytes but fails because chars()[2] is 'c'.
            if (sl.hash == h && std::strncmp(sl.rec->chars(), s.data(), s.size()) == 0 &&
                sl.rec->chars()[s.size()] == '\0')
                return sl.rec;
        }
    }

    void insert(FwAtomRec *rec, size_t h)
    {
        // With 16384 slots the 8193rd insert doubles the table first.
        if ((count_ + 1) * 2 > slots_.size())
            grow();
        place(rec, h);
        ++count_;
    }

    // Removes rec; false when the table holds another record (or none) for
    // its characters.
    bool erase(FwAtomRec *rec)
    {
        // Recomputes the same hash that insert cached, from the stored characters.
        size_t h = hash(rec->chars());
        size_t i = h & mask_;
        for (;; i = (i + 1) & mask_) {
            if (!slots_[i].rec)
                return false;
            if (slots_[i].rec == rec)
                break;
        }
        // Shift back every following entry whose home lies at or before the hole.
        size_t hole = i;
        for (size_t j = (hole + 1) & mask_; slots_[j].rec; j = (j + 1) & mask_) {
            size_t home = slots_[j].hash & mask_;
            // The entry at j may fill the hole only when its home lies outside the cyclic range
            // (hole, j]; with mask 15, hole 14 and j 1, home 13 moves but home 15 stays.
            bool movable = hole <= j ? (home <= hole || home > j) : (home <= hole && home > j);
            if (movable) {
                slots_[hole] = slots_[j];
                hole = j;
            }
        }
        slots_[hole] = Slot{};
        --count_;
        return true;
    }

    size_t size() const { return count_; }

    template <class F> void each(F f) const
    {
        for (const Slot &sl : slots_)
            if (sl.rec)
                f(sl.rec);
    }

private:
    struct Slot {
        size_t hash = 0;
        FwAtomRec *rec = nullptr;
    };

    void place(FwAtomRec *rec, size_t h)
    {
        size_t i = h & mask_;
        while (slots_[i].rec)
            i = (i + 1) & mask_;
        slots_[i] = Slot{h, rec};
    }

    void grow()
    {
        // Rehoming uses the cached hashes, so no string is hashed again; count_ is unchanged.
        std::vector<Slot> old(slots_.size() * 2);
        old.swap(slots_);
        mask_ = slots_.size() - 1;
        for (const Slot &sl : old)
            if (sl.rec)
                place(sl.rec, sl.hash);
    }

    std::vector<Slot> slots_;
    size_t mask_;
    size_t count_ = 0;
};

// The table lives for the whole process (atoms held by objects with static
// lifetime may be released after main returns), so it is never destroyed.
AtomTable &table()
{
    static AtomTable *t = new AtomTable;
    return *t;
}

bool is_static(const FwAtomRec *r)
{
    // Static records are recognised by address, since their counts are never touched.
    return r == &FwAtom::ZeroAddress || r == &FwAtom::NullAddress;
}

FwAtomRec *intern(const char *s, size_t len)
{
    // An empty key, including a len-limited string that begins with a NUL, gives the empty atom
    // without touching the table.
    if (len == 0)
        return &FwAtom::NullAddress;
    AtomTable &tab = table();
    std::string_view key(s, len);
    size_t h = AtomTable::hash(key);
    if (FwAtomRec *found = tab.find(key, h)) {
        // An existing record gains a holder instead of being copied.
        ++found->refcount;
        return found;
    }
    // The 4-byte count, the characters and the terminating NUL.
    void *mem = std::malloc(len + 5);
    if (!mem)
        throw std::bad_alloc();
    auto *rec = static_cast<FwAtomRec *>(mem);
    rec->refcount = 1;
    std::memcpy(rec->chars(), s, len);
    rec->chars()[len] = '\0';
    tab.insert(rec, h);
    return rec;
}

} // namespace

FwAtom::FwAtom() noexcept : rec_(&ZeroAddress) {}

FwAtom::FwAtom(const char *s) : rec_(s ? intern(s, std::strlen(s)) : &ZeroAddress) {}

// strnlen stops at the first NUL inside len, so ("ab\0cd", 5) interns "ab".
FwAtom::FwAtom(const char *s, size_t len) : rec_(s ? intern(s, strnlen(s, len)) : &ZeroAddress) {}

FwAtom::FwAtom(const FwAtom &a) noexcept : rec_(a.rec_) { retain(); }

// The source is left on the null atom, so the count moves without changing.
FwAtom::FwAtom(FwAtom &&a) noexcept : rec_(a.rec_) { a.rec_ = &ZeroAddress; }

FwAtom &FwAtom::operator=(const FwAtom &a) noexcept
{
    // The same record needs nothing; otherwise the new record is retained before the old one is
    // released, and the old one may be freed by that release.
    if (rec_ != a.rec_) {
        FwAtomRec *old = rec_;
        rec_ = a.rec_;
        retain();
        if (!is_static(old) && --old->refcount == 0)
            final_destruct(old);
    }
    return *this;
}

FwAtom &FwAtom::operator=(FwAtom &&a) noexcept
{
    if (this != &a) {
        // release leaves rec_ on the null atom, and it is then overwritten with the source's
        // record.
        release();
        rec_ = a.rec_;
        a.rec_ = &ZeroAddress;
    }
    return *this;
}

FwAtom::~FwAtom() { release(); }

// Counted on each call; the null and empty atoms give 0.
size_t FwAtom::length() const { return std::strlen(rec_->chars()); }

void FwAtom::retain() noexcept
{
    if (!is_static(rec_))
        ++rec_->refcount;
}

void FwAtom::release() noexcept
{
    if (!is_static(rec_) && --rec_->refcount == 0)
        final_destruct(rec_);
    // A released handle becomes the null atom, so a later release or destruction does nothing.
    rec_ = &ZeroAddress;
}

void FwAtom::final_destruct(FwAtomRec *rec)
{
    // When the record is not found in the table, the message is printed and the record is freed
    // anyway.
    if (!table().erase(rec)) {
        std::fprintf(stderr, "FwAtom: Hash atom corruption for %s at %x\n", rec->chars(),
                     static_cast<unsigned>(reinterpret_cast<uintptr_t>(rec)));
    }
    std::free(rec);
}

const FwAtom &FwAtom::Null()
{
    static const FwAtom a;
    return a;
}

const FwAtom &FwAtom::Empty()
{
    static const FwAtom a("");
    return a;
}

// Only interned records are counted, never the two static ones.
int FwAtom::GetTotal() { return static_cast<int>(table().size()); }

void FwAtom::DebugAtoms()
{
    table().each([](const FwAtomRec *rec) {
        std::printf("found atom :%s: at %x with refcount %d\n", rec->chars(),
                    static_cast<unsigned>(reinterpret_cast<uintptr_t>(rec)), static_cast<int>(rec->refcount));
    });
}

extern "C" int FwAtom_GetTotal(void) { return FwAtom::GetTotal(); }
