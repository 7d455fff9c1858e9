// Escape ports of the engine.
#include "fwsys/fwsys.h"

#include "fwu/error.h"

int fw_esc(fw_escape *record)
{
    if (fwioctl(FWESCAPE, record) < 0) {
        error(0, -1, "Setting FW escape port failed");
        return -1;
    }
    return 0;
}
