// Reading and changing the attributes of a set by attribute name, object
// lookup by name, and the small rule helpers of the rule-base editor.
//
// "member" below means one attribute of an attribute's own value set: for
// (r :src (: a : b)), the members of "src" are a and b under the empty
// member attribute name.
#pragma once

#include "fwset/fwset.h"

// The names of the members of set's attribute attr (only those under
// member attributes called member_attr; all when member_attr is null),
// joined by single spaces. The text lives in a module-owned buffer that the
// next call overwrites; "" when set or attr is missing. Never null.
const char *fwset_get(fwset *set, const char *attr, const char *member_attr);

// Makes attr's value (an unnamed set) when missing, then appends value
// under member_attr (null = the empty name) unless a member there already
// bears value's name. 1 when appended, 0 when already present, -1 for a
// null set or value (or when attr's value cannot be made).
int fwset_put(fwset *set, const char *attr, const char *member_attr, fwset *value);

// Removes the first member under member_attr (null = the empty name) whose
// name is value's name. 1 when removed, 0 when there is none (or set or
// attr is missing), -1 for a null value.
int fwset_del(fwset *set, const char *attr, const char *member_attr, fwset *value);

// Makes attr's value when missing. With a non-empty member_attr, sets that
// member attribute to the object named names (rule_getname); otherwise
// removes every unnamed member and appends, in order, the objects named by
// the white-space separated words of names. 0, or -1 for a null set or a
// missing object name.
int fwset_set(fwset *set, const char *attr, const char *member_attr, const char *names);

// Walks the values of set's attributes called attr (all when null) in
// order and returns the first whose name is name; below an attribute with a
// non-empty name the value is searched the same way (over all of its
// attributes) before going on, while unnamed list members are compared but
// not entered. Null when none. So set_findname(fw_objects, "telnet",
// "servobj") finds the object telnet of the "servobj" group.
fwset *set_findname(fwset *set, const char *name, const char *attr);

// The same walk, entering only group objects (is_group), whose members are
// searched with set_findname.
fwset *group_findname(fwset *set, const char *name, const char *attr);

// The object of the object database with that name; when there is none, a
// new set bearing only that name (not put into the database). Null for a
// null name.
fwset *rule_getname(const char *name);

// A new empty unnamed set.
fwset *rule_new(void);

// A new set with rule's name whose attributes have rule's attribute names
// in order; each value is a new set with the old value's name holding the
// old value's attributes (shared, not copied) except internal ones ("_...").
fwset *rule_copy(fwset *rule);

// The value of rule's attribute attr, or null.
fwset *rule_get_set(fwset *rule, const char *attr);
