// The engine's tables: names by index, finding one by name, and reading a
// table's attributes and entries.
#include "fwsys/fwsys.h"

#include "fwu/error.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

// Copies the engine's answer to FWTABNAME into name and writes a NUL into its last byte, so a name
// that fills all 32 bytes still ends; 0, or -1 when the ioctl fails.
int fw_get_tab_name(int index, char name[32])
{
    fw_tabname r{};
    r.index = static_cast<uint32_t>(index);
    if (fwioctl(FWTABNAME, &r) < 0)
        return -1;
    memcpy(name, r.name, sizeof r.name);
    name[31] = '\0';
    return 0;
}

int fw_find_tab(const char *name)
{
    // A failed lookup at any index ends the scan at once with the ioctl's errno. Only a scan
    // through all FW_MAXTABS indexes without a match reports the table as not loaded and sets
    // ENOENT.
    for (int i = 0; i < FW_MAXTABS; i++) {
        char got[32];
        if (fw_get_tab_name(i, got) < 0)
            return -1;
        if (strcmp(got, name) == 0)
            return i;
    }
    error(0, 0, "Table %s is not loaded", name);
    errno = ENOENT;
    return -1;
}

int fw_do_stat_tab(int index, fw_tabstat *ts)
{
    char label[40];
    if (ts->rec.name[0])
        snprintf(label, sizeof label, "%.31s", ts->rec.name);
    else
        snprintf(label, sizeof label, "#%d", index);
    // The caller's limit comes in rec.count and is saved here, before rec is overwritten at the
    // end.
    uint32_t asked = ts->rec.count;
    fw_tabrec r{};
    r.id = static_cast<uint32_t>(index);
    if (fwioctl(FWTABSTAT, &r) < 0) {
        error(0, -1, "Failed to get table status for %s", label);
        return -1;
    }
    // The second call gets room for the first call's count plus 100, capped by the caller's limit
    // and summed in 64 bits so it cannot wrap. For example, 10 entries with a limit of 500 give
    // 110, and with a limit of 50 give 50.
    uint32_t want = static_cast<uint32_t>(std::min<uint64_t>(uint64_t{r.nentries} + 100, asked));
    ts->ents.assign(want, fw_tabent{});
    FwAddr a(ts->ents.data(), want * sizeof(fw_tabent));
    r.id = static_cast<uint32_t>(index);
    r.count = want;
    r.buf = a;
    if (!r.buf || fwioctl(FWTABSTAT, &r) < 0) {
        error(0, -1, "Failed to get table status for %s", label);
        ts->ents.clear();
        return -1;
    }
    // The engine may report more entries than the buffer holds, so at most want are kept.
    ts->ents.resize(std::min(r.count, want));
    r.buf = 0;
    ts->rec = r;
    return 0;
}

// Clears ts and hands the name and limit to fw_do_stat_tab through ts->rec; a negative max asks
// for no entries, and any failure leaves rec.id all ones.
int fw_stat_tab(const char *name, fw_tabstat *ts, int max)
{
    memset(&ts->rec, 0, sizeof ts->rec);
    ts->ents.clear();
    int idx = fw_find_tab(name);
    if (idx < 0) {
        ts->rec.id = static_cast<uint32_t>(-1);
        return -1;
    }
    snprintf(ts->rec.name, sizeof ts->rec.name, "%s", name);
    ts->rec.count = max < 0 ? 0 : static_cast<uint32_t>(max);
    if (fw_do_stat_tab(idx, ts) < 0) {
        ts->rec.id = static_cast<uint32_t>(-1);
        return -1;
    }
    return 0;
}
