// The process-wide object database root and the group test used by the
// object lookups.
#pragma once

#include "fwset/fwset.h"

// The object database (objects.C): top-level attributes are the object
// groups ("netobj", "servobj", ...), each a list of unnamed members whose
// values are the objects, named by their object names. Null until loaded.
extern fwset *fw_objects;

// Whether obj is a group object: its "type" attribute is the set "group".
int is_group(fwset *obj);
