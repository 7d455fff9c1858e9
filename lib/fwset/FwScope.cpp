#include "fwset/FwScope.h"

FwScope::FwScope(fwset *ns)
{
    sets_[0] = ns;
    names_.reserve(1000);
}

FwScope::~FwScope() = default;

int FwScope::Push(fwset *set)
{
    if (level_ + 1 >= MAXLEVELS)
        return -1;
    ++level_;
    ++stamps_[level_];
    sets_[level_] = set;
    return level_;
}

int FwScope::Pop()
{
    if (level_ == 0)
        return -1;
    for (const FwAtomRec *id : added_[level_]) {
        auto it = names_.find(id);
        if (it == names_.end())
            continue;
        auto &ents = it->second.entries;
        while (!ents.empty() && ents.back().level == level_)
            ents.pop_back();
        if (ents.empty())
            names_.erase(it);
    }
    added_[level_].clear();
    sets_[level_] = nullptr;
    return --level_;
}

int FwScope::Add(const FwAtom &name, fwset *set)
{
    auto it = names_.find(name.id());
    if (it == names_.end())
        it = names_.emplace(name.id(), Chain{name, {}}).first;
    auto &ents = it->second.entries;
    // A definition that is hidden stays hidden (its level can only be
    // reopened by a push, which starts a new generation), so hidden ones at
    // the head of the chain are dropped here as well as in Get.
    while (!ents.empty() && !visible(ents.back()))
        ents.pop_back();
    ents.push_back(Entry{level_, stamps_[level_], set});
    if (level_ > 0)
        added_[level_].push_back(name.id());
    return level_;
}

fwset *FwScope::Get(const FwAtom &name)
{
    auto it = names_.find(name.id());
    if (it == names_.end())
        return nullptr;
    auto &ents = it->second.entries;
    while (!ents.empty()) {
        if (visible(ents.back()))
            return ents.back().set;
        ents.pop_back();
    }
    names_.erase(it);
    return nullptr;
}
