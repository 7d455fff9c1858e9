/*
 * Keeps the current rule base in fw_rules and moves it between files and the null-terminated rule
 * arrays that callers work on. keep_rules is the one place that swaps the held rule base: it takes
 * a reference on the new set before it drops the old one. Reading builds the rule base against
 * fw_objects, keeps it, and hands out each "rule" value with a reference of its own. Writing
 * rebuilds the "rule" attributes from the caller's array, stores the object database first and
 * then dumps the rule base. The front-end hooks and the weak save_objects are empty defaults.
 */
#include "fwobj/rule.h"

#include <cstdlib>
#include <string>
#include <vector>

#include "fwobj/fwsetaccess.h"
#include "fwobj/objdb.h"
#include "fwobj/objfile.h"
#include "fwset/fwsetio.h"
#include "fwu/error.h"

fwset *fw_rules = nullptr;
int rule_modified = 0;

void fwobj_initialize(const char *) {}
void fwview_show(const char *) {}
void fw_message(const char *, ...) {}

// Weak, so a save_objects from the object layer takes its place when one is linked in. Without
// one, fwset_write stores nothing and carries on.
__attribute__((weak)) int save_objects(char *) { return 0; }

// Makes set the current rule base, holding it.
static void keep_rules(fwset *set)
{
    // The save comes before the destroy so that passing the set that is already fw_rules never
    // drops its last reference.
    fwset_save(set);
    fwset_destroy(fw_rules);
    fw_rules = set;
}

void rule_init(void)
{
    keep_rules(new fwset());
    fwobj_initialize("netobj");
    fwobj_initialize("services");
    fwobj_initialize("users");
    fwview_show("view");
}

fwset **fwset_read(FILE *fp)
{
    // A failed parse can return null, and an empty set is kept in that case, so fw_rules is set
    // after every read. Failure is judged by sio_errno and not by read, so a set built with errors
    // still becomes the rule base but no array is returned.
    fwset *read = sio_build(fp, fw_objects);
    keep_rules(read ? read : new fwset());
    if (sio_errno() != 0) {
        error(0, 0, "Failed to read rule file:\n%s", read_errors_text().c_str());
        return nullptr;
    }
    std::vector<fwset *> rules;
    fwset_iterator it(*fw_rules, "rule");
    while (fwset *r = it.next())
        rules.push_back(r);
    // The one extra zeroed slot ends the array. A rule base with no rules gives an array that
    // holds only that terminator.
    auto **out = static_cast<fwset **>(std::calloc(rules.size() + 1, sizeof(fwset *)));
    if (!out) {
        error(0, -1, "Failed to read rule file");
        return nullptr;
    }
    for (size_t i = 0; i < rules.size(); ++i) {
        // Each returned rule holds its own reference, released by rule_free_array, so it stays
        // valid after fw_rules is replaced.
        fwset_save(rules[i]);
        out[i] = rules[i];
    }
    // For example, one rule gives "1 rule read" and three give "3 rules read".
    fw_message("%d rule%s read", static_cast<int>(rules.size()), rules.size() == 1 ? "" : "s");
    return out;
}

fwset **rule_read(const char *name, FILE *fp)
{
    sio_setfile(name);
    return fwset_read(fp);
}

int fwset_write(FILE *fp, fwset **rules)
{
    // A write made before any read starts from an empty rule base.
    if (!fw_rules)
        keep_rules(new fwset());
    // The given rules may be held only by the rule base that is about to
    // let go of them: hold them while the rule base is rebuilt.
    std::vector<fwset *> given;
    for (fwset **r = rules; r && *r; ++r) {
        fwset_save(*r);
        given.push_back(*r);
    }
    static const FwAtom rule("rule");
    fwset_iterator old(*fw_rules, rule);
    // delcur removes the current attribute and returns the next value, so the loop clears every
    // "rule" attribute and leaves the others in place.
    for (fwset *v = old.next(); v;)
        v = old.delcur();
    // The rules are appended in array order, after whatever other attributes the rule base keeps.
    for (fwset *r : given)
        fw_rules->append(rule, r);
    // These calls drop only the temporary references taken above. From here on the rule base holds
    // the rules.
    for (fwset *r : given)
        fwset_destroy(r);
    // The object database is stored before the rules that name its objects are written. Its result
    // is not checked.
    save_objects(nullptr);
    if (sio_dump(fp, fw_rules, fw_objects) < 0)
        return -1;
    // The flag is cleared only after the dump has succeeded.
    rule_modified = 0;
    return 0;
}

int rule_write(const char *name, FILE *fp, fwset **rules)
{
    sio_setfile(name);
    return fwset_write(fp, rules);
}

int fwset_dump(FILE *fp, fwset *set) { return sio_dump(fp, set, nullptr); }

void rule_free(fwset *rule) { fwset_destroy(rule); }

// A null array is accepted: the loop does nothing and only the free runs.
void rule_free_array(fwset **rules)
{
    for (fwset **r = rules; r && *r; ++r)
        fwset_destroy(*r);
    std::free(rules);
}

const char *rule_get(fwset *rule, const char *attr, const char *member_attr)
{
    return fwset_get(rule, attr, member_attr);
}

int rule_put(fwset *rule, const char *attr, const char *member_attr, fwset *value)
{
    return fwset_put(rule, attr, member_attr, value);
}

int rule_del(fwset *rule, const char *attr, const char *member_attr, fwset *value)
{
    return fwset_del(rule, attr, member_attr, value);
}

int rule_set(fwset *rule, const char *attr, const char *member_attr, const char *names)
{
    return fwset_set(rule, attr, member_attr, names);
}
