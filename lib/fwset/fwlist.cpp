/*
 * Keeps the pointer list in a vector with bounds-checked positions from 0. Removal goes through
 * take, so an element is unlinked before the destructor, if any, sees it. The iterator keeps a
 * position that starts before the first element.
 */
#include "fwset/fwlist.h"

int fwlist::append(void *data)
{
    items_.push_back(data);
    return 0;
}

int fwlist::insert(void *data, int pos)
{
    // pos equal to count appends; e.g. with 3 elements, pos 3 inserts after the third.
    if (pos < 0 || pos > count())
        return -1;
    items_.insert(items_.begin() + pos, data);
    return 0;
}

void *fwlist::find(int i) const
{
    if (i < 0 || i >= count())
        return nullptr;
    return items_[static_cast<std::size_t>(i)];
}

int fwlist::index(void *key, match_t match) const
{
    for (std::size_t i = 0; i < items_.size(); ++i) {
        void *d = items_[i];
        // Identity is tried before match, so a key that is itself an element is found even if
        // match would reject it.
        if (d == key || (match && match(d, key)))
            return static_cast<int>(i);
    }
    return -1;
}

void *fwlist::find(void *key, match_t match) const
{
    int i = index(key, match);
    return i < 0 ? nullptr : items_[static_cast<std::size_t>(i)];
}

void *fwlist::take(int i)
{
    if (i < 0 || i >= count())
        return nullptr;
    void *d = items_[static_cast<std::size_t>(i)];
    items_.erase(items_.begin() + i);
    return d;
}

int fwlist::replace(int i, void *data)
{
    if (i < 0 || i >= count())
        return -1;
    items_[static_cast<std::size_t>(i)] = data;
    return 0;
}

int fwlist::remove(int i)
{
    if (i < 0 || i >= count())
        return -1;
    void *d = take(i);
    if (destr_)
        destr_(d);
    return 0;
}

int fwlist::remove(void *key, match_t match)
{
    // An unmatched key gives index -1, which remove(int) refuses with -1.
    return remove(index(key, match));
}

void fwlist::clear()
{
    // Elements are unlinked before they are destroyed, so a destructor that
    // looks at the list sees a consistent one.
    std::vector<void *> old;
    old.swap(items_);
    if (destr_)
        for (void *d : old)
            destr_(d);
}

void *fwlist_iterator::next()
{
    // At the end, pos_ is pinned at count, so repeated next() calls keep returning null.
    if (pos_ + 1 >= list_->count()) {
        pos_ = list_->count();
        return nullptr;
    }
    return list_->find(++pos_);
}

void *fwlist_iterator::cur() const { return list_->find(pos_); }

int fwlist_iterator::delcur()
{
    if (list_->remove(pos_) < 0)
        return -1;
    // Stepping back makes the following next() land on the element that moved into the removed
    // position.
    --pos_;
    return 0;
}
