#include "fwobj/fwsetaccess.h"

#include <cctype>
#include <string>
#include <unordered_set>

#include "fwobj/objdb.h"

namespace {

// Deeper searches than this give up, which bounds the recursion: sets read
// from text or from the wire nest at most 63 levels.
constexpr int MaxSearchDepth = 256;

// The value of set's attribute attr, made as an unnamed set when missing.
fwset *attr_value(fwset *set, const char *attr)
{
    FwAtom a(attr ? attr : "");
    fwset *v = set->get(a);
    if (v)
        return v;
    v = new fwset();
    if (set->append(a, v) < 0) {
        delete v;
        return nullptr;
    }
    return v;
}

// Position of the first member of v under mattr whose name is name, or -1.
int member_index(fwset *v, const FwAtom &mattr, const FwAtom &name)
{
    int n = v->getnattr();
    for (int i = 0; i < n; ++i) {
        fwset *m = v->get(i);
        if (v->getattrname(i) == mattr && m && m->getname() == name)
            return i;
    }
    return -1;
}

// One search for a set named `name`. A set may be shared by many parents
// (and may even hold itself), so the number of paths to a set can grow
// exponentially with the depth of a database; each set is entered at most
// once per search. Skipping a set already entered cannot change the result:
// the first search of it found nothing, or the search would have ended.
struct Search {
    FwAtom name;
    std::unordered_set<const fwset *> entered;

    fwset *find(fwset *set, const FwAtom &attr, bool groups_only, int depth)
    {
        if (!set || depth > MaxSearchDepth)
            return nullptr;
        int n = set->getnattr();
        for (int i = 0; i < n; ++i) {
            const FwAtom &an = set->getattrname(i);
            if (!attr.isnull() && an != attr)
                continue;
            fwset *v = set->get(i);
            if (!v)
                continue;
            if (v->getname() == name)
                return v;
            bool enter = groups_only ? is_group(v) : !an.isempty();
            if (!enter || depth + 1 > MaxSearchDepth || !entered.insert(v).second)
                continue;
            if (fwset *r = find(v, FwAtom::Null(), false, depth + 1))
                return r;
        }
        return nullptr;
    }
};

fwset *find(fwset *set, const char *name, const char *attr, bool groups_only)
{
    if (!name)
        return nullptr;
    Search s{FwAtom(name), {}};
    return s.find(set, FwAtom(attr), groups_only, 0);
}

} // namespace

const char *fwset_get(fwset *set, const char *attr, const char *member_attr)
{
    static std::string result;
    result.clear();
    if (!set || !attr)
        return "";
    fwset *v = set->get(FwAtom(attr));
    if (!v)
        return "";
    FwAtom mattr(member_attr);
    int n = v->getnattr();
    for (int i = 0; i < n; ++i) {
        if (member_attr && v->getattrname(i) != mattr)
            continue;
        fwset *m = v->get(i);
        if (!m)
            continue;
        if (!result.empty())
            result += ' ';
        result += m->getname().str();
    }
    return result.c_str();
}

int fwset_put(fwset *set, const char *attr, const char *member_attr, fwset *value)
{
    if (!set || !value)
        return -1;
    fwset *v = attr_value(set, attr);
    if (!v)
        return -1;
    FwAtom mattr(member_attr ? member_attr : "");
    if (member_index(v, mattr, value->getname()) >= 0)
        return 0;
    return v->append(mattr, value) < 0 ? -1 : 1;
}

int fwset_del(fwset *set, const char *attr, const char *member_attr, fwset *value)
{
    if (!value)
        return -1;
    if (!set)
        return 0;
    fwset *v = set->get(FwAtom(attr ? attr : ""));
    if (!v)
        return 0;
    int i = member_index(v, FwAtom(member_attr ? member_attr : ""), value->getname());
    if (i < 0)
        return 0;
    return v->remove(i) < 0 ? 0 : 1;
}

int fwset_set(fwset *set, const char *attr, const char *member_attr, const char *names)
{
    if (!set)
        return -1;
    fwset *v = attr_value(set, attr);
    if (!v)
        return -1;
    if (member_attr && *member_attr) {
        fwset *obj = rule_getname(names);
        if (!obj)
            return -1;
        if (v->set(FwAtom(member_attr), obj) < 0) {
            if (obj->references() <= 0)
                fwset_destroy(obj);
            return -1;
        }
        return 0;
    }
    const FwAtom &empty = FwAtom::Empty();
    for (int i = v->getnattr() - 1; i >= 0; --i)
        if (v->getattrname(i) == empty)
            v->remove(i);
    const char *p = names ? names : "";
    for (;;) {
        while (*p && isspace(static_cast<unsigned char>(*p)))
            ++p;
        if (!*p)
            break;
        const char *w = p;
        while (*p && !isspace(static_cast<unsigned char>(*p)))
            ++p;
        std::string word(w, static_cast<size_t>(p - w));
        fwset *obj = rule_getname(word.c_str());
        if (obj && v->append(empty, obj) < 0 && obj->references() <= 0)
            fwset_destroy(obj);
    }
    return 0;
}

fwset *set_findname(fwset *set, const char *name, const char *attr)
{
    return find(set, name, attr, false);
}

fwset *group_findname(fwset *set, const char *name, const char *attr)
{
    return find(set, name, attr, true);
}

fwset *rule_getname(const char *name)
{
    if (!name)
        return nullptr;
    fwset *obj = set_findname(fw_objects, name, nullptr);
    return obj ? obj : new fwset(FwAtom(name));
}

fwset *rule_new(void)
{
    return new fwset();
}

fwset *rule_copy(fwset *rule)
{
    if (!rule)
        return nullptr;
    fwset *copy = new fwset(rule->getname());
    int n = rule->getnattr();
    for (int i = 0; i < n; ++i) {
        fwset *v = rule->get(i);
        if (!v)
            continue;
        fwset *nv = new fwset(v->getname());
        int m = v->getnattr();
        for (int j = 0; j < m; ++j) {
            const FwAtom &an = v->getattrname(j);
            if (!an.internal() && v->get(j))
                nv->append(an, v->get(j));
        }
        copy->append(rule->getattrname(i), nv);
    }
    return copy;
}

fwset *rule_get_set(fwset *rule, const char *attr)
{
    if (!rule || !attr)
        return nullptr;
    return rule->get(FwAtom(attr));
}
