// A list of data pointers with an optional element destructor.
#pragma once

#include <cstddef>
#include <vector>

// Elements are kept in insertion order. With a destructor the list owns its
// elements: removing or clearing one passes it to the destructor. Without a
// destructor the list does not own them and removal only unlinks them.
class fwlist {
public:
    using destructor_t = void (*)(void *data);
    using match_t = int (*)(void *data, void *key);

    explicit fwlist(destructor_t destr = nullptr) : destr_(destr) {}
    ~fwlist() { clear(); }
    fwlist(const fwlist &) = delete;
    fwlist &operator=(const fwlist &) = delete;

    int append(void *data);            // 0
    // pos 0 inserts at the head; pos k (1..count) inserts after the k-th
    // element; otherwise -1.
    int insert(void *data, int pos);
    void *find(int i) const;           // i-th element from 0, or null
    // First element for which match(data, key) is true (or, without match,
    // which equals key); null when none.
    void *find(void *key, match_t match) const;
    int index(void *key, match_t match) const;   // its position, or -1
    int memb(int i) const { return find(i) != nullptr; }
    int memb(void *key, match_t match) const { return index(key, match) >= 0; }
    int remove(int i);                 // 0, or -1 when out of range
    int remove(void *key, match_t match);
    // Unlinks the i-th element without destroying it; null when out of range.
    void *take(int i);
    // Replaces the i-th element without destroying the old one; -1 when out of range.
    int replace(int i, void *data);
    void clear();                      // destroys every element
    int count() const { return static_cast<int>(items_.size()); }
    destructor_t destructor() const { return destr_; }

private:
    friend class fwlist_iterator;
    std::vector<void *> items_;
    destructor_t destr_;
};

// Walks a list; delcur() removes the current element, and the following
// next() returns the element after it.
class fwlist_iterator {
public:
    explicit fwlist_iterator(fwlist &l) : list_(&l) {}
    void *next();
    void *cur() const;
    int delcur();          // 0, or -1 without a current element
    void reset() { pos_ = -1; }

private:
    fwlist *list_;
    int pos_ = -1;
};
