// The engine's connection entries across a new policy: kept from the table
// "connections" before the tables are reset, put into "old_connections"
// after the new tables are loaded.
#include "fwsys/fwload.h"
#include "fwsys/fwsys.h"

#include "fwu/error.h"

#include <cstring>

namespace {

constexpr int SAVE_MAX = 100000;

struct SavedConns {
    bool saved = false;
    fw_tabstat ts;
};
SavedConns saved;

// Whether the engine holds a table of that name, asked quietly: a policy
// without connection tables is no error.
bool loaded(const char *table)
{
    for (int i = 0; i < FW_MAXTABS; i++) {
        char got[32];
        if (fw_get_tab_name(i, got) < 0)
            return false;
        if (strcmp(got, table) == 0)
            return true;
    }
    return false;
}

}  // namespace

int fw_save_connections(const char *table)
{
    if (saved.saved) {
        error(0, 0, "Internal Error: fw_save_connections reentancy");
        saved = SavedConns{};
    }
    if (!loaded(table) || fw_stat_tab(table, &saved.ts, SAVE_MAX) < 0) {
        saved = SavedConns{};
        return -1;
    }
    saved.saved = true;
    return 0;
}

int fw_restore_connections(const char *table)
{
    if (!saved.saved)
        return -1;
    int rc = -1;
    int idx = loaded(table) ? fw_find_tab(table) : -1;
    if (idx >= 0) {
        std::vector<fw_tabent> &ents = saved.ts.ents;
        for (fw_tabent &e : ents) {
            e.vals[0] = e.nvals > 1 ? e.vals[1] : e.vals[0];
            e.nvals = 1;
        }
        fw_tabrec r{};
        snprintf(r.name, sizeof r.name, "%s", table);
        r.id = static_cast<uint32_t>(idx);
        r.count = static_cast<uint32_t>(ents.size());
        FwAddr a(ents.data(), ents.size() * sizeof(fw_tabent));
        r.buf = a;
        rc = ents.empty() ? 0 : (r.buf && fwioctl(FWTABRESTORE, &r) >= 0 ? 0 : -1);
    }
    saved = SavedConns{};
    return rc;
}

void fw_drop_connections()
{
    saved = SavedConns{};
}
