// Attributed sets in the keyed record store: each record holds the text
// form of one set, stored under the set's name.
#pragma once

#include "fwauth/ndb.h"
#include "fwset/fwset.h"

// Stores the set's text form under (type, the set's name). 0, or -1 after
// a message.
int fwdb_store(NDB *db, int type, fwset *set);

// Reads the set stored under (type, name), with references to names that
// are not defined in the text dropped rather than refused. A new set (no
// reference taken; release it with fwset_destroy), or null when there is
// none or it does not read.
fwset *fwdb_fetch(NDB *db, int type, const char *name);

// Walks the sets of one type (all types for a negative one); see
// ndb_iter_create. fwdb_iter_next returns a new set, or null at the end.
// A record that does not read is reported and skipped.
NDB_ITER *fwdb_iter_create(NDB *db, int type);
fwset *fwdb_iter_next(NDB_ITER *it);
void fwdb_iter_destroy(NDB_ITER *it);
