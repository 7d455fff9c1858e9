// The lookup child's readers of outside input on arbitrary bytes: the
// portmapper's DUMP reply (after its record marks) and a policy's domain
// table text. The first byte picks which.
#include "fwd/fwdom.h"
#include "fwu/error.h"

#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool quiet = false;
    if (!quiet) {
        fw_seterrorfunc([](const char *, void *) {}, nullptr);
        quiet = true;
    }
    if (size < 1)
        return 0;
    if (data[0] & 1) {
        std::vector<fwdom_pmap_row> rows;
        if (fwdom_pmap_parse(data + 1, size - 1, 0x01020304, &rows) == 0 && rows.size() > FWDOM_PMAP_MAX)
            __builtin_trap();
    } else {
        parse_domtables(reinterpret_cast<const char *>(data + 1), static_cast<int>(size - 1));
        for (const fwdom_entry &e : fwdom_table())
            if (e.number > FWDOM_MAXDOMAIN)
                __builtin_trap();
    }
    return 0;
}
