// Status of the installed policy on every interface and direction.
#include "fwsys/fwsys.h"

#include "fwu/error.h"
#include "fwu/strlist.h"

#include <cstring>

// Writes one record per interface and direction, from FW_DIR_IN through FW_DIR_OUT, stopping at
// max. It returns their count, or -1 as soon as one query fails.
int fw_stat(fw_status *records, const char *host, int max)
{
    char **ifs = fw_getiflist();
    if (!ifs) {
        error(0, 0, "Cannot get interface list");
        return -1;
    }
    int n = 0;
    for (char **p = ifs; *p && n < max; p++) {
        for (uint32_t dir = FW_DIR_IN; dir <= FW_DIR_OUT && n < max; dir++) {
            fw_status &r = records[n];
            // The zeroing keeps ifname terminated, because strncpy copies at most size-1 bytes.
            memset(&r, 0, sizeof r);
            strncpy(r.ifname, *p, sizeof r.ifname - 1);
            r.dir = dir;
            if (fwioctl(FWSTAT, &r) < 0) {
                error(0, -1, "%s.%d: Failed to get Security Policy Status", *p, static_cast<int>(dir));
                // Freed here too, since this return skips the final free.
                strlist_free(ifs);
                return -1;
            }
            n++;
        }
    }
    strlist_free(ifs);
    return n;
}
