// Attributed-set records: a named node with an ordered list of attributes,
// each an (attribute name, value set) pair.
#pragma once

#include "fwset/FwAtom.h"
#include "fwset/fwcallback.h"
#include "fwset/fwlist.h"

class fwset;

// One attribute slot of a set. Holding the value counts as one reference.
class fwattribute {
public:
    // Holds value (one reference); with a parent, at once attaches to the
    // value a notifier that activates the parent.
    fwattribute(const FwAtom &name, fwset *value, fwset *parent = nullptr);
    // Detaches the slot's notifier from the value and releases the value.
    ~fwattribute();
    fwattribute(const fwattribute &) = delete;
    fwattribute &operator=(const fwattribute &) = delete;

    // Attaches a fws_notify(parent) notifier to the value unless the slot
    // already has one (or has no value).
    void update_notify(fwset *parent);
    // Removes the slot's notifier from its value, if any.
    void drop_notify();

    FwAtom name;
    int notify_id = -1;
    fwset *value;
};

class fwset {
public:
    // A set with the given name (the empty name for the second form). The n
    // slots of attrs are taken over in order; a set made notifying attaches
    // notifiers to their values.
    fwset(const FwAtom &name, fwattribute **attrs = nullptr, int n = 0, int notifying = 0);
    explicit fwset(fwattribute **attrs = nullptr, int n = 0, int notifying = 0);
    // Releases every value (each loses one reference and is destroyed when
    // none remain), frees the clients and drops the name. Sets that are held
    // by others are released with fwset_destroy, not deleted.
    ~fwset();
    fwset(const fwset &) = delete;
    fwset &operator=(const fwset &) = delete;

    const FwAtom &getname() const { return name_; }
    void setname(const FwAtom &name) { name_ = name; }

    fwset *get(const FwAtom &name) const;     // first attribute with that name
    fwset *get(int i) const;                  // i-th attribute from 0
    const FwAtom &getattrname(int i) const;   // null atom when out of range
    int getnattr() const { return attrs_ ? attrs_->count() : 0; }
    int getnclient() const { return clients_ ? clients_->count() : 0; }
    // Position of the first attribute with that name, or -1.
    int index(const FwAtom &name) const;

    // Replaces the value of the first attribute called name, or appends one.
    // Activates unless the name is internal ("_..."). 1, or -1 for a null value.
    int set(const FwAtom &name, fwset *value);
    // Adds an attribute at the end; activates unless the name is internal.
    // 0, or -1 for a null value.
    int append(const FwAtom &name, fwset *value);
    // Renames the first attribute called oldname: 1 when done, 0 when none.
    int rename(const FwAtom &oldname, const FwAtom &newname);
    // Removes the first attribute called name (activating unless internal):
    // 0, or -1 when there is none.
    int remove(const FwAtom &name);
    // Removes the i-th attribute and activates: 0, or -1 when out of range.
    int remove(int i);

    // Appends a watcher (taking ownership of it), turns notifying on and
    // returns the callback's id.
    int attach(fwcallback *cb);
    // Removes (and frees) the watcher with that id: 0, or -1 when none.
    int detach(int id);
    // Turns notifying on: every value gets a notifier towards this set,
    // recursively down the tree.
    void update_notify();
    // Runs every watcher that is not busy.
    void activate();

    // Puts obj under an attribute named attr (the empty name for null): the
    // first slot of that name whose value bears obj's name gets obj as its
    // new value as in set() (result 1); otherwise obj is appended (result 0).
    // -1 for a null obj.
    int setobj(fwset *obj, const char *attr);

    int references() const { return refs_; }
    int notifying() const { return notifying_; }

private:
    friend void fwset_save(fwset *);
    friend void fwset_destroy(fwset *);
    friend class fwset_iterator;

    fwattribute *slot(int i) const;
    int slot_index(const FwAtom &name) const;
    void take_slots(fwattribute **attrs, int n, int notifying);
    void replace_value(fwattribute *slot, fwset *value);

    FwAtom name_;
    fwlist *attrs_ = nullptr;     // of fwattribute*, made on first insertion
    fwlist *clients_ = nullptr;   // of fwcallback*, made on first attach
    int refs_ = 0;                // holders; 32 bits wide
    int notifying_ = 0;
    int activating_ = 0;          // depth of running activate() calls
    bool doomed_ = false;         // released to 0 while activating
};

// Reference counting. fwset_save adds one holder; fwset_destroy drops one
// and deletes the set when none remain. Both ignore null.
void fwset_save(fwset *set);
void fwset_destroy(fwset *set);

// One holder of a set for the length of a scope: taken when made (or by
// reset), dropped when it goes.
class fwset_held {
public:
    explicit fwset_held(fwset *s = nullptr) : s_(s) { fwset_save(s_); }
    ~fwset_held() { fwset_destroy(s_); }
    fwset_held(const fwset_held &) = delete;
    fwset_held &operator=(const fwset_held &) = delete;
    void reset(fwset *s)
    {
        fwset_save(s);
        fwset_destroy(s_);
        s_ = s;
    }
    fwset *get() const { return s_; }
    fwset *operator->() const { return s_; }
    explicit operator bool() const { return s_ != nullptr; }

private:
    fwset *s_;
};

// Element destructors of the attribute and client lists.
void destr_attribute(void *attr);

// Walks the attributes of one set, optionally only those called `name`
// and/or whose value has an attribute called `having` (the null atom stands
// for "any").
class fwset_iterator {
public:
    fwset_iterator() = default;
    explicit fwset_iterator(fwset &set) { this->set(set); }
    fwset_iterator(fwset &set, const FwAtom &name) { this->set(set, name); }
    fwset_iterator(fwset &set, const FwAtom &name, const FwAtom &having) { this->set(set, name, having); }

    void set(fwset &set, const FwAtom &name = FwAtom::Null(), const FwAtom &having = FwAtom::Null());
    fwset *next();            // next matching value, or null at the end
    fwset *cur() const;       // value at the cursor, or null
    const char *name() const; // attribute name at the cursor, or null
    const FwAtom &attrname() const;   // the same as an atom (null atom when none)
    fwset *delcur();          // deletes the current attribute, returns the next match

private:
    bool matches(const fwattribute *a) const;
    fwset *set_ = nullptr;
    int pos_ = -1;
    FwAtom name_, having_;
};

// Copies: a new set (named name, or like set when name is the null atom)
// whose attributes have set's names in order. With depth not 0 each value
// is copied with depth - 1, otherwise values are shared; a negative depth
// copies the whole tree. Attributes are copied without activating.
fwset *fwsetcopy(fwset &set, int depth, const FwAtom &name);
fwset *fwsetcopy(fwset &set, int depth);

// Deep comparison: equal names and, in order, equal attribute names with
// equal values. With skip_internal, attributes named "_..." are ignored on
// both sides. Null equals only null.
bool fwset_equal(const fwset *a, const fwset *b, bool skip_internal = false);
