// The stack of open sets used to resolve names while reading and writing.
#pragma once

#include <unordered_map>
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
    };
    struct Chain {
        FwAtom name;                 // keeps the key's record alive
        std::vector<Entry> entries;  // oldest first, newest last
    };
    bool visible(const Entry &e) const
    {
        return e.level <= level_ && e.stamp >= stamps_[e.level];
    }

    unsigned stamps_[MAXLEVELS] = {};
    fwset *sets_[MAXLEVELS] = {};
    int level_ = 0;
    std::unordered_map<const FwAtomRec *, Chain> names_;
    // Names added at each level since it was last pushed: their entries go
    // when the level is popped, as they can never be visible again.
    std::vector<const FwAtomRec *> added_[MAXLEVELS];
};
