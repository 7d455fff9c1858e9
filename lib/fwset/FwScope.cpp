/*
 * Maps each name, by atom identity, to a chain of pool entries, newest first, kept in an
 * open-addressing table. Each entry records its level and that level's stamp when it was added.
 * Push bumps a level's stamp so older entries of that level stop being visible, and Pop frees the
 * entries added at the popped level. Get and Add drop hidden entries lazily from the head of a
 * chain and erase slots left empty. Freed pool entries are reused through a free list threaded
 * through their next fields.
 */
#include "fwset/FwScope.h"

#include <cstdint>
#include <utility>

// Level 0 holds ns and is never pushed, so its stamp stays 0 and its entries never become hidden.
FwScope::FwScope(fwset *ns) : slots_(1024), mask_(slots_.size() - 1)
{
    sets_[0] = ns;
}

FwScope::~FwScope() = default;

size_t FwScope::hash(const FwAtomRec *key)
{
    // Aligned addresses share their low bits, so they are mixed before being masked to a slot
    // index.
    uint64_t h = reinterpret_cast<uintptr_t>(key);
    h ^= h >> 33;
    h *= 0xff51afd7ed558ccdULL;
    h ^= h >> 33;
    return static_cast<size_t>(h);
}

FwScope::Slot *FwScope::find(const FwAtomRec *key)
{
    for (size_t i = hash(key) & mask_;; i = (i + 1) & mask_) {
        Slot &s = slots_[i];
        if (s.head < 0)
            return nullptr;
        if (s.name.id() == key)
            return &s;
    }
}

FwScope::Slot *FwScope::insert(const FwAtom &name)
{
    // Keeping the table at most half full guarantees that probes end at a free slot.
    if ((count_ + 1) * 2 > slots_.size())
        grow();
    size_t i = hash(name.id()) & mask_;
    while (slots_[i].head >= 0)
        i = (i + 1) & mask_;
    // The slot is left with head -1; the caller must set head before any other lookup, or the slot
    // still reads as free.
    slots_[i].name = name;
    ++count_;
    return &slots_[i];
}

void FwScope::grow()
{
    std::vector<Slot> old(slots_.size() * 2);
    old.swap(slots_);
    mask_ = slots_.size() - 1;
    for (Slot &s : old) {
        if (s.head < 0)
            continue;
        size_t i = hash(s.name.id()) & mask_;
        while (slots_[i].head >= 0)
            i = (i + 1) & mask_;
        slots_[i] = std::move(s);
    }
}

// Frees a slot, shifting back the entries after it that probed past it.
void FwScope::erase(Slot *slot)
{
    size_t hole = static_cast<size_t>(slot - slots_.data());
    for (size_t j = (hole + 1) & mask_; slots_[j].head >= 0; j = (j + 1) & mask_) {
        size_t home = hash(slots_[j].name.id()) & mask_;
        // This is the same cyclic test used by the atom table: the entry moves back unless its
        // home lies within (hole, j].
        bool movable = hole <= j ? (home <= hole || home > j) : (home <= hole && home > j);
        if (movable) {
            slots_[hole] = std::move(slots_[j]);
            hole = j;
        }
    }
    // Resetting the name drops the slot's hold on the atom record.
    slots_[hole].name = FwAtom();
    slots_[hole].head = -1;
    --count_;
}

int FwScope::new_entry(const Entry &e)
{
    if (free_ >= 0) {
        int i = free_;
        free_ = pool_[static_cast<size_t>(i)].next;
        pool_[static_cast<size_t>(i)] = e;
        return i;
    }
    pool_.push_back(e);
    return static_cast<int>(pool_.size() - 1);
}

void FwScope::free_entry(int i)
{
    pool_[static_cast<size_t>(i)].next = free_;
    pool_[static_cast<size_t>(i)].set = nullptr;
    free_ = i;
}

int FwScope::Push(fwset *set)
{
    // Levels run from 0 to 63; a push from level 63 is refused.
    if (level_ + 1 >= MAXLEVELS)
        return -1;
    ++level_;
    // For example, a name added at level 2 under stamp 5 is hidden once level 2 is pushed again
    // with stamp 6.
    ++stamps_[level_];
    sets_[level_] = set;
    return level_;
}

int FwScope::Pop()
{
    if (level_ == 0)
        return -1;
    // A name may be listed twice, or its slot may already be gone after Get erased it, so a
    // missing slot is skipped.
    for (const FwAtomRec *key : added_[level_]) {
        Slot *s = find(key);
        if (!s)
            continue;
        // This level's entries sit at the head of the chain, since anything newer was added at a
        // higher level and removed when that level was popped.
        while (s->head >= 0 && pool_[static_cast<size_t>(s->head)].level == level_) {
            int old = s->head;
            s->head = pool_[static_cast<size_t>(old)].next;
            free_entry(old);
        }
        if (s->head < 0) {
            s->head = 0;   // still occupied while the slot is erased
            erase(s);
        }
    }
    added_[level_].clear();
    sets_[level_] = nullptr;
    return --level_;
}

int FwScope::Add(const FwAtom &name, fwset *set)
{
    Slot *s = find(name.id());
    int head = -1;
    if (s) {
        // A definition that is hidden stays hidden (its level can only be
        // reopened by a push, which starts a new generation), so hidden
        // ones at the head of the chain are dropped here as well as in Get.
        head = s->head;
        while (head >= 0 && !visible(pool_[static_cast<size_t>(head)])) {
            int old = head;
            head = pool_[static_cast<size_t>(old)].next;
            free_entry(old);
        }
    }
    int e = new_entry(Entry{level_, stamps_[level_], set, head});
    if (!s)
        s = insert(name);
    s->head = e;
    // Level 0 is never popped, so its entries are not tracked.
    if (level_ > 0)
        added_[level_].push_back(name.id());
    return level_;
}

fwset *FwScope::Get(const FwAtom &name)
{
    Slot *s = find(name.id());
    if (!s)
        return nullptr;
    // Hidden heads are freed as they are met; the first visible entry is the newest definition.
    while (s->head >= 0) {
        const Entry &e = pool_[static_cast<size_t>(s->head)];
        if (visible(e))
            return e.set;
        int old = s->head;
        s->head = e.next;
        free_entry(old);
    }
    s->head = 0;   // still occupied while the slot is erased
    erase(s);
    return nullptr;
}
