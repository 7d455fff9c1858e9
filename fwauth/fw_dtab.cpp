/*
 * Reads a dynamic-table entry through the fixed-array fw_dtab_get into a local buffer, then copies
 * its n values into the caller's array or a new FW_MAXVALS-word one.
 */
#include "fwauth/fw_dtab.h"

#include "fwsys/fwdev.h"

#include <cerrno>
#include <cstring>

int fw_dtab_get(const char *table, const uint32_t *keys, int nkeys, uint32_t **values, int *count)
{
    if (!values || !count) {
        errno = EINVAL;
        return -1;
    }
    *count = 0;
    uint32_t buf[FW_MAXVALS];
    int n = fw_dtab_get(table, keys, nkeys, buf, FW_MAXVALS);
    if (n < 0)
        return -1;
    if (!*values)
        *values = new uint32_t[FW_MAXVALS]();
    memcpy(*values, buf, static_cast<size_t>(n) * sizeof buf[0]);
    *count = n;
    return n;
}
