// Rule bases: reading and writing a rule-base file, whose rules refer by
// name to the objects of the object database.
//
// A rule-base file is one unnamed set holding a sequence of attributes
// called "rule" (and any other attributes it already had).
#pragma once

#include <cstdio>

#include "fwset/fwset.h"

// The rule base last read or made by rule_init (an unnamed set, held by
// this module), and whether it was changed since it was last written.
extern fwset *fw_rules;
extern int rule_modified;

// Starts a new, empty rule base and lets the front end set up its views.
void rule_init(void);

// Reads a rule-base file (name is used in messages) against the object
// database fw_objects and keeps it as fw_rules. Returns a new
// null-terminated array (free with rule_free_array) of the "rule" values in
// file order, each with one reference taken; null when the file did not
// read, after "Failed to read rule file:" and the reader's messages went to
// the error reporter.
fwset **rule_read(const char *name, FILE *fp);
fwset **fwset_read(FILE *fp);

// Replaces the "rule" attributes of fw_rules by rules (null-terminated, in
// order), saves the object database and writes fw_rules to fp. 0, or -1
// when writing failed; rule_modified is cleared on success.
int rule_write(const char *name, FILE *fp, fwset **rules);
int fwset_write(FILE *fp, fwset **rules);

// Writes a set without namespace.
int fwset_dump(FILE *fp, fwset *set);

// Releases one rule / every rule of an array from rule_read and the array.
void rule_free(fwset *rule);
void rule_free_array(fwset **rules);

// Attribute access under the names used for rules (see fwobj/fwsetaccess.h).
const char *rule_get(fwset *rule, const char *attr, const char *member_attr);
int rule_put(fwset *rule, const char *attr, const char *member_attr, fwset *value);
int rule_del(fwset *rule, const char *attr, const char *member_attr, fwset *value);
int rule_set(fwset *rule, const char *attr, const char *member_attr, const char *names);

// Hooks for a graphical front end; they do nothing here.
void fwobj_initialize(const char *group);
void fwview_show(const char *view);
void fw_message(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

// Stores the object database (name null: the default objects file). The
// object layer provides it; the default here, used when no object layer is
// linked in, stores nothing and returns 0.
int save_objects(char *name);
