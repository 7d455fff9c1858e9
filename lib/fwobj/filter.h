// Policy script generation: a rule base and the object database turned
// into a script of the policy language.
#pragma once

#include "fwset/FwStream.h"
#include "fwset/fwset.h"

// The script of a rule base (null-terminated rule array), as a new string
// the caller frees with free(); null when verification or generation failed
// (the reasons went to vpopup or the error reporter). info[0], when given,
// is the rule-base file name shown in the header.
char *dump_rulebase(fwset **rules, char **info);
char *gen_rulebase(fwset **rules, char **info);

// Code of one rule (number n, from 1) into out. 0, or -1 on failure.
int gen_rule(FwStream *out, fwset *rule, int n);

// The three header lines, each starting with prefix.
void gen_filter_label(FwStream *out, const char *prefix, const char *rulebase);

// The lists of known TCP and UDP service ports.
void gen_services_lists(FwStream *out);

// Registers the alerts of a track object; they get their tables in the
// script.
void gen_alerts(fwset *track);

// Parties of a rule (encryption peers); nothing to do without encryption.
int make_party(fwset *rule);

// The exported copy of the rule base: an unnamed set holding a copy of
// each rule accepted by filter (all when null), named "rule-%d".
fwset *gen_dumprulebase(fwset **rules, int (*filter)(fwset *));

// Shows a titled report through the error reporter, or copies it into the
// buffer installed with vpopup_setbuf.
void vpopup(const char *title, const char *text);
void vpopup_setbuf(char *buf, int len);
