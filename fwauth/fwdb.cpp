/*
 * Stores sets in the keyed record store as their text form: fwdb_store writes the set with
 * sio_swrite and keeps it under its type and the set's name, and fwdb_fetch and the iterator read
 * records back through read_record. read_record switches scope resolution off around sio_sread, so
 * a record that refers to names not defined in its own text still reads, with those references
 * dropped.
 */
#include "fwauth/fwdb.h"

#include "fwset/fwsetio.h"
#include "fwu/error.h"

#include <cerrno>
#include <cstring>

namespace {

// The set written in a record, read with unresolved references dropped.
fwset *read_record(const char *text)
{
    sio_noscope_set(1);
    fwset *s = sio_sread(text);
    // Set back to 0 straight after the read, so only record reads drop unresolved references.
    sio_noscope_set(0);
    return s;
}

} // namespace

int fwdb_store(NDB *db, int type, fwset *set)
{
    if (!set) {
        errno = EINVAL;
        return -1;
    }
    const char *text = sio_swrite(nullptr, 0, set);
    if (!text) {
        error(0, 0, "fwdb_store: sio write error !!");
        errno = EINVAL;
        return -1;
    }
    size_t n = strlen(text);
    // Text of exactly NDB_MAXLEN bytes is still accepted; ndb_store refuses anything longer in the
    // same way.
    if (n > static_cast<size_t>(NDB_MAXLEN)) {
        errno = EFBIG;
        error(0, -1, "fwdb_store: sio write error !!");
        return -1;
    }
    // ndb_store returns 1 on success and 0 on failure, which this maps to 0 and -1.
    return ndb_store(db, type, set->getname().c_str(), text, static_cast<int>(n)) == 1 ? 0 : -1;
}

fwset *fwdb_fetch(NDB *db, int type, const char *name)
{
    char *text = ndb_fetch(db, type, name, nullptr);
    if (!text)
        return nullptr;
    fwset *s = read_record(text);
    if (!s)
        errno = EINVAL;
    return s;
}

NDB_ITER *fwdb_iter_create(NDB *db, int type)
{
    return ndb_iter_create(db, type);
}

fwset *fwdb_iter_next(NDB_ITER *it)
{
    char *text;
    // ndb_iter_next returns null once every bucket has been walked, which ends the loop.
    while (ndb_iter_next(it, &text, nullptr)) {
        if (fwset *s = read_record(text))
            return s;
        error(0, 0, "fwdb_iter: sio read error !!");
    }
    return nullptr;
}

void fwdb_iter_destroy(NDB_ITER *it)
{
    ndb_iter_destroy(it);
}
