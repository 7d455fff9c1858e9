// Feeds arbitrary bytes to the scanner and the parser. A leading 'Y' turns
// the parser trace on, so that its formatting is exercised too. Messages
// are discarded; an ended process (an over-long token) is caught; export
// side files are directed at a path that cannot be created.
#include "fwc/derror.h"
#include "fwc/fwlex.h"
#include "fwc/nfwc.hpp"
#include "fwc/pstate.h"

#include <cstddef>
#include <cstdint>

static void discard(int, const char *, void *) {}

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fwc_set_sink(discard, nullptr);
    fwc_set_exit_handler(fwc_throw_exit);
    fwc_set_now(86400 * 20000);
    fwc_set_tmpdir("/dev/null/fwc-fuzz");
    fw_verbose = 1;
    fw_debug_level = 1;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    yydebug = size > 0 && data[0] == 'Y';
    try {
        fwc_parse_string(reinterpret_cast<const char *>(data), size);
    } catch (const FwcExit &) {
    }
    fwc_reset_counters();
    return 0;
}
