// The stack of open sets used to resolve names while reading and writing.
#pragma once

#include <cstddef>
#include <vector>

#include "fwset/FwAtom.h"

class fwset;

#define MAXLEVELS 64

// Level 0 holds the namespace set given at construction; Push opens up to
// 63 nested levels above it. A name added at a level is visible at that
// level and above until the set of that level is popped; a later push to
// the same level starts a new generation, so the old name stays hidden.
// The newest visible definition of a name wins.
class FwScope {
public:
    explicit FwScope(fwset *ns);
    ~FwScope();
    FwScope(const FwScope &) = delete;
    FwScope &operator=(const FwScope &) = delete;

    int Push(fwset *set);        // the new level, or -1 when full
    int Pop();                   // the new level, or -1 at level 0
    fwset *GetTop() const { return sets_[level_]; }
    int GetLevel() const { return level_; }
    int Add(const FwAtom &name, fwset *set);   // level of the definition
    fwset *Get(const FwAtom &name);            // visible set, or null

private:
    struct Entry {
        int level;
        unsigned stamp;
        fwset *set;
        int next;   // the next older entry of the same name, or -1
    };
    struct Slot {
        FwAtom name;    // keeps the key's record alive; null atom when free
        int head = -1;  // newest entry, or -1 when the slot is free
    };
    bool visible(const Entry &e) const
    {
        return e.level <= level_ && e.stamp >= stamps_[e.level];
    }
    static size_t hash(const FwAtomRec *key);
    Slot *find(const FwAtomRec *key);
    Slot *insert(const FwAtom &name);
    void erase(Slot *slot);
    void grow();
    int new_entry(const Entry &e);
    void free_entry(int i);

    unsigned stamps_[MAXLEVELS] = {};
    fwset *sets_[MAXLEVELS] = {};
    int level_ = 0;
    // Open-addressing table from name to its chain of entries.
    std::vector<Slot> slots_;
    size_t mask_ = 0;
    size_t count_ = 0;
    std::vector<Entry> pool_;
    int free_ = -1;
    // Names added at each level since it was last pushed: their entries go
    // when the level is popped, as they can never be visible again.
    std::vector<const FwAtomRec *> added_[MAXLEVELS];
};
