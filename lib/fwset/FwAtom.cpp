#include "fwset/FwAtom.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string_view>
#include <unordered_map>

FwAtom::StaticRec FwAtom::ZeroAddressRec = {0, {0, 0, 0, 0}};
FwAtom::StaticRec FwAtom::NullAddressRec = {0, {0, 0, 0, 0}};
FwAtomRec &FwAtom::ZeroAddress = *reinterpret_cast<FwAtomRec *>(&FwAtom::ZeroAddressRec);
FwAtomRec &FwAtom::NullAddress = *reinterpret_cast<FwAtomRec *>(&FwAtom::NullAddressRec);

namespace {

using AtomTable = std::unordered_map<std::string_view, FwAtomRec *>;

// The table lives for the whole process (atoms held by objects with static
// lifetime may be released after main returns), so it is never destroyed.
AtomTable &table()
{
    static AtomTable *t = [] {
        auto *tab = new AtomTable;
        tab->reserve(10000);
        return tab;
    }();
    return *t;
}

bool is_static(const FwAtomRec *r)
{
    return r == &FwAtom::ZeroAddress || r == &FwAtom::NullAddress;
}

FwAtomRec *intern(const char *s, size_t len)
{
    if (len == 0)
        return &FwAtom::NullAddress;
    AtomTable &tab = table();
    auto it = tab.find(std::string_view(s, len));
    if (it != tab.end()) {
        ++it->second->refcount;
        return it->second;
    }
    void *mem = std::malloc(len + 5);
    if (!mem)
        throw std::bad_alloc();
    auto *rec = static_cast<FwAtomRec *>(mem);
    rec->refcount = 1;
    std::memcpy(rec->chars(), s, len);
    rec->chars()[len] = '\0';
    tab.emplace(std::string_view(rec->chars(), len), rec);
    return rec;
}

} // namespace

FwAtom::FwAtom() noexcept : rec_(&ZeroAddress) {}

FwAtom::FwAtom(const char *s) : rec_(s ? intern(s, std::strlen(s)) : &ZeroAddress) {}

FwAtom::FwAtom(const char *s, size_t len) : rec_(s ? intern(s, strnlen(s, len)) : &ZeroAddress) {}

FwAtom::FwAtom(const FwAtom &a) noexcept : rec_(a.rec_) { retain(); }

FwAtom::FwAtom(FwAtom &&a) noexcept : rec_(a.rec_) { a.rec_ = &ZeroAddress; }

FwAtom &FwAtom::operator=(const FwAtom &a) noexcept
{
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
        release();
        rec_ = a.rec_;
        a.rec_ = &ZeroAddress;
    }
    return *this;
}

FwAtom::~FwAtom() { release(); }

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
    rec_ = &ZeroAddress;
}

void FwAtom::final_destruct(FwAtomRec *rec)
{
    AtomTable &tab = table();
    auto it = tab.find(std::string_view(rec->chars()));
    if (it != tab.end() && it->second == rec) {
        tab.erase(it);
    } else {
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

int FwAtom::GetTotal() { return static_cast<int>(table().size()); }

void FwAtom::DebugAtoms()
{
    for (const auto &kv : table())
        std::printf("found atom :%s: at %x with refcount %d\n", kv.second->chars(),
                    static_cast<unsigned>(reinterpret_cast<uintptr_t>(kv.second)),
                    static_cast<int>(kv.second->refcount));
}

extern "C" int FwAtom_GetTotal(void) { return FwAtom::GetTotal(); }
