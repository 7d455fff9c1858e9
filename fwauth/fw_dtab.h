// The authenticating servers' view of the engine's dynamic tables: the
// entry calls of the filter device (fwsys/fwsys.h: fw_dtab_set, fw_dtab_del,
// fw_dtab_in, fw_dtab_set_timeout, and fw_dtab_get into the caller's
// array), and a fw_dtab_get that makes the value array itself.
#pragma once

#include "fwsys/fwsys.h"

#include <cstdint>

// Reads the values of the entry with these keys: their number (also in
// *count), or -1 when the entry cannot be read. When *values is null it
// gets a new array (release it with delete[]), else it must hold
// FW_MAXVALS words.
int fw_dtab_get(const char *table, const uint32_t *keys, int nkeys, uint32_t **values, int *count);
