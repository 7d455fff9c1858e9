/*
 * Implements reference-counted attributed sets. Each slot holds a name and its own reference to a
 * value. Once a set is notifying, each slot attaches a fws_notify callback to its value, so a
 * change in the value activates the parent. Changing a non-internal attribute calls activate,
 * which runs the set's watchers. fwset_destroy defers deleting a set while activate is running on
 * it, and activate deletes it afterward unless it was saved again. Iterators filter slots by name
 * and by an attribute present in the value. Copying and equality walk the slots recursively.
 */
#include "fwset/fwset.h"

#include <vector>

// ---- attribute slots -------------------------------------------------------

fwattribute::fwattribute(const FwAtom &n, fwset *v, fwset *parent) : name(n), value(v)
{
    // The slot's reference is released in its destructor.
    fwset_save(value);
    // A null parent means the owner is not notifying yet; fwset::update_notify hooks the value
    // later.
    if (parent)
        update_notify(parent);
}

fwattribute::~fwattribute()
{
    // The notifier goes first, while value is still set, because drop_notify needs the value to
    // detach from.
    drop_notify();
    fwset *v = value;
    value = nullptr;
    fwset_destroy(v);
}

void fwattribute::update_notify(fwset *parent)
{
    // notify_id -1 means no notifier is attached. An existing one is kept, so repeated calls
    // attach at most one.
    if (notify_id != -1 || !value)
        return;
    notify_id = value->attach(new fwcallback(fws_notify, parent));
}

void fwattribute::drop_notify()
{
    if (notify_id != -1 && value)
        value->detach(notify_id);
    notify_id = -1;
}

void destr_attribute(void *attr) { delete static_cast<fwattribute *>(attr); }

// ---- reference counting ----------------------------------------------------

void fwset_save(fwset *set)
{
    if (set)
        ++set->refs_;
}

void fwset_destroy(fwset *set)
{
    if (!set)
        return;
    // Only the last release goes further; e.g. a set saved twice survives its first destroy with
    // refs_ at 1.
    if (--set->refs_ > 0)
        return;
    // A set whose watchers are running is freed when they are done.
    if (set->activating_ > 0)
        set->doomed_ = true;
    else
        delete set;
}

// ---- sets ------------------------------------------------------------------

fwset::fwset(const FwAtom &name, fwattribute **attrs, int n, int notifying) : name_(name)
{
    take_slots(attrs, n, notifying);
}

fwset::fwset(fwattribute **attrs, int n, int notifying) : name_(FwAtom::Empty())
{
    take_slots(attrs, n, notifying);
}

void fwset::take_slots(fwattribute **attrs, int n, int notifying)
{
    // Null entries are skipped. The slot list is created only when a slot is adopted, so a set
    // with none keeps attrs_ null.
    for (int i = 0; attrs && i < n; ++i) {
        fwattribute *a = attrs[i];
        if (!a)
            continue;
        // A notifier the slot attached for another parent would be left
        // pointing at that parent: take it off before adopting the slot.
        a->drop_notify();
        if (!attrs_)
            attrs_ = new fwlist(destr_attribute);
        attrs_->append(a);
    }
    // Adopted slots regain notifiers only here, because drop_notify above removed any they had.
    if (notifying)
        update_notify();
}

fwset::~fwset()
{
    delete attrs_;     // each slot detaches its notifier and releases its value
    attrs_ = nullptr;
    delete clients_;
    clients_ = nullptr;
}

fwattribute *fwset::slot(int i) const
{
    return attrs_ ? static_cast<fwattribute *>(attrs_->find(i)) : nullptr;
}

int fwset::slot_index(const FwAtom &name) const
{
    int n = getnattr();
    // The first slot with the name wins; later slots under the same name are reachable only by
    // position.
    for (int i = 0; i < n; ++i)
        if (static_cast<fwattribute *>(attrs_->find(i))->name == name)
            return i;
    return -1;
}

int fwset::index(const FwAtom &name) const { return slot_index(name); }

fwset *fwset::get(const FwAtom &name) const
{
    fwattribute *a = slot(slot_index(name));
    return a ? a->value : nullptr;
}

fwset *fwset::get(int i) const
{
    fwattribute *a = slot(i);
    return a ? a->value : nullptr;
}

const FwAtom &fwset::getattrname(int i) const
{
    fwattribute *a = slot(i);
    return a ? a->name : FwAtom::Null();
}

void fwset::replace_value(fwattribute *a, fwset *value)
{
    // Same value: nothing changes, and no notifier is dropped or reattached.
    if (a->value == value)
        return;
    // The new value is held before the old one is released: the new value
    // may live only inside the old one.
    fwset_save(value);
    a->drop_notify();
    fwset *old = a->value;
    a->value = value;
    fwset_destroy(old);
    // When not notifying, the value is left unhooked until update_notify() runs.
    if (notifying_)
        a->update_notify(this);
}

// set() and remove() may be handed a name that lives in the slot or value
// they release (s->remove(s->getattrname(0)), s->set(s->get(0)->getname(),
// v)): everything they need from the name is read before anything goes.
int fwset::set(const FwAtom &name, fwset *value)
{
    // A null value is refused with -1. A missing name appends a new slot, and both successful
    // paths return 1.
    if (!value)
        return -1;
    fwattribute *a = slot(slot_index(name));
    if (!a) {
        append(name, value);
        return 1;
    }
    bool internal = name.internal();
    replace_value(a, value);
    // Internal names change silently: no watcher runs.
    if (!internal)
        activate();
    return 1;
}

int fwset::append(const FwAtom &name, fwset *value)
{
    if (!value)
        return -1;
    if (!attrs_)
        attrs_ = new fwlist(destr_attribute);
    bool internal = name.internal();
    // The slot gets a notifier at once only when this set already notifies.
    int r = attrs_->append(new fwattribute(name, value, notifying_ ? this : nullptr));
    if (!internal)
        activate();
    return r;
}

int fwset::rename(const FwAtom &oldname, const FwAtom &newname)
{
    fwattribute *a = slot(slot_index(oldname));
    if (!a)
        return 0;
    // Renaming runs no watchers.
    a->name = newname;
    return 1;
}

int fwset::remove(const FwAtom &name)
{
    int i = slot_index(name);
    if (i < 0)
        return -1;
    bool internal = name.internal();
    attrs_->remove(i);
    if (!internal)
        activate();
    return 0;
}

int fwset::remove(int i)
{
    // Unlike remove(name), this calls activate even when the slot's name is internal.
    if (!attrs_ || attrs_->remove(i) < 0)
        return -1;
    activate();
    return 0;
}

int fwset::setobj(fwset *obj, const char *attr)
{
    if (!obj)
        return -1;
    FwAtom aname(attr ? attr : "");
    int n = getnattr();
    for (int i = 0; i < n; ++i) {
        fwattribute *a = slot(i);
        // Both the attribute name and the value's name must agree, so one attribute name can hold
        // several differently named objects.
        if (a->name == aname && a->value && a->value->getname() == obj->getname()) {
            replace_value(a, obj);
            if (!aname.internal())
                activate();
            return 1;
        }
    }
    // Returns 0 when a slot was appended and 1 when one was replaced.
    append(aname, obj);
    return 0;
}

// ---- watchers --------------------------------------------------------------

int fwset::attach(fwcallback *cb)
{
    if (!cb)
        return -1;
    if (!clients_)
        clients_ = new fwlist(destr_callback);
    clients_->append(cb);
    // The first watcher turns notifying on, which hooks every slot's value so that changes below
    // reach this set.
    if (!notifying_)
        update_notify();
    return cb->id;
}

int fwset::detach(int id)
{
    int n = getnclient();
    for (int i = 0; i < n; ++i) {
        auto *cb = static_cast<fwcallback *>(clients_->find(i));
        if (cb->id != id)
            continue;
        // take unlinks without calling destr_callback, so the callback is freed here or marked for
        // its running activate().
        clients_->take(i);
        if (cb->busy)
            cb->orphan = 1;   // freed by the activate() that runs it
        else
            delete cb;
        return 0;
    }
    return -1;
}

void fwset::update_notify()
{
    // Notifying is never turned off. Once on, append and replace_value hook new values themselves.
    if (notifying_)
        return;
    notifying_ = 1;
    int n = getnattr();
    for (int i = 0; i < n; ++i)
        slot(i)->update_notify(this);
}

void fwset::activate()
{
    int n = getnclient();
    if (n == 0)
        return;
    // Watchers may attach, detach or release sets (this one included) while
    // they run: work from a copy of the ids and look each up again.
    std::vector<int> ids;
    ids.reserve(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i)
        ids.push_back(static_cast<fwcallback *>(clients_->find(i))->id);
    // activating_ counts nested runs, so fwset_destroy defers deletion until the outermost run
    // ends.
    ++activating_;
    for (int id : ids) {
        fwcallback *cb = nullptr;
        int m = getnclient();
        for (int i = 0; i < m; ++i) {
            auto *c = static_cast<fwcallback *>(clients_->find(i));
            if (c->id == id) {
                cb = c;
                break;
            }
        }
        // A watcher detached by an earlier one is no longer found. A busy one is already running
        // further up the stack, so skipping it breaks cycles.
        if (!cb || cb->busy || !cb->function)
            continue;
        cb->busy = 1;
        cb->function(cb->argument);
        cb->busy = 0;
        // An orphan was detached during its own run and is out of the list, so only this run can
        // free it.
        if (cb->orphan)
            delete cb;
    }
    // Only the outermost run settles a deferred destroy: the set is deleted if no reference came
    // back meanwhile, otherwise the doom is cancelled.
    if (--activating_ == 0 && doomed_) {
        if (refs_ <= 0)
            delete this;
        else
            doomed_ = false;
    }
}

// ---- iteration -------------------------------------------------------------

void fwset_iterator::set(fwset &s, const FwAtom &name, const FwAtom &having)
{
    set_ = &s;
    pos_ = -1;
    name_ = name;
    having_ = having;
}

bool fwset_iterator::matches(const fwattribute *a) const
{
    // A null filter matches anything. having requires the value to have an attribute of that name.
    if (!name_.isnull() && a->name != name_)
        return false;
    if (!having_.isnull() && (!a->value || !a->value->get(having_)))
        return false;
    return true;
}

fwset *fwset_iterator::next()
{
    if (!set_)
        return nullptr;
    int n = set_->getnattr();
    // Non-matching slots are skipped. At the end, pos_ is held at count so further calls stay
    // null.
    while (++pos_ < n) {
        fwattribute *a = set_->slot(pos_);
        if (matches(a))
            return a->value;
    }
    pos_ = n;
    return nullptr;
}

fwset *fwset_iterator::cur() const
{
    fwattribute *a = set_ ? set_->slot(pos_) : nullptr;
    return a ? a->value : nullptr;
}

const char *fwset_iterator::name() const
{
    fwattribute *a = set_ ? set_->slot(pos_) : nullptr;
    return a ? a->name.str() : nullptr;
}

const FwAtom &fwset_iterator::attrname() const
{
    fwattribute *a = set_ ? set_->slot(pos_) : nullptr;
    return a ? a->name : FwAtom::Null();
}

fwset *fwset_iterator::delcur()
{
    if (!set_ || set_->remove(pos_) < 0)
        return nullptr;
    // The slot that followed now sits at pos_, so stepping back lets next() return it.
    --pos_;
    return next();
}

// ---- copying and comparing -------------------------------------------------

fwset *fwsetcopy(fwset &set, int depth, const FwAtom &name)
{
    // A null name keeps the source's name.
    auto *copy = new fwset(name.isnull() ? set.getname() : name);
    int n = set.getnattr();
    for (int i = 0; i < n; ++i) {
        fwset *v = set.get(i);
        // Depth 0 shares values with the source (append saves them), and each level down
        // decrements the depth; e.g. depth 1 copies the direct values but shares theirs. A
        // negative depth never reaches 0, so the whole tree is copied.
        if (depth != 0 && v)
            v = fwsetcopy(*v, depth - 1, FwAtom::Null());
        copy->append(set.getattrname(i), v);
    }
    return copy;
}

fwset *fwsetcopy(fwset &set, int depth) { return fwsetcopy(set, depth, FwAtom::Null()); }

bool fwset_equal(const fwset *a, const fwset *b, bool skip_internal)
{
    if (a == b)
        return true;
    if (!a || !b || a->getname() != b->getname())
        return false;
    int na = a->getnattr(), nb = b->getnattr();
    int i = 0, j = 0;
    for (;;) {
        // Internal slots are skipped on each side independently, so sets that differ only in
        // internal slots compare equal.
        if (skip_internal) {
            while (i < na && a->getattrname(i).internal())
                ++i;
            while (j < nb && b->getattrname(j).internal())
                ++j;
        }
        // Equal only if both run out together; slot order matters.
        if (i >= na || j >= nb)
            return i >= na && j >= nb;
        if (a->getattrname(i) != b->getattrname(j) || !fwset_equal(a->get(i), b->get(j), skip_internal))
            return false;
        ++i;
        ++j;
    }
}
