/*
 * Holds the object database root and tests an object's type for group.
 */
#include "fwobj/objdb.h"

fwset *fw_objects = nullptr;

int is_group(fwset *obj)
{
    if (!obj)
        return 0;
    static const FwAtom type("type"), group("group");
    // Objects without a "type" attribute count as non-groups.
    fwset *t = obj->get(type);
    return t && t->getname() == group;
}
