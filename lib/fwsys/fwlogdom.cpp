// The log structure of the installed policy, as the engine keeps it.
#include "fwsys/fwsys.h"

#include <cstdlib>

char *fw_get_logdom()
{
    auto *buf = static_cast<char *>(calloc(1, FW_LOGDOM_SIZE));
    if (!buf)
        return nullptr;
    FwAddr a(buf, FW_LOGDOM_SIZE);
    fw_bufdesc d{a, FW_LOGDOM_SIZE};
    if (!d.buf || fwioctl(FWGETLOGDOM, &d) < 0) {
        free(buf);
        return nullptr;
    }
    return buf;
}
