// Feeds arbitrary bytes to the scanner, the parser and the code generator.
// A leading 'Y' turns the parser trace on, so that its formatting is
// exercised too; the input's length picks the debug level (listing lines
// of every form) and the optimization level. Messages are discarded; an
// ended process (an over-long token, an internal error) is caught; export
// side files are directed at a path that cannot be created, the compiled
// files at /dev/null. Host names never resolve and the symbol databases
// are read from a directory that does not exist, so no lookup leaves the
// process.
#include "fwc/derror.h"
#include "fwc/fwlex.h"
#include "fwc/nfwc.hpp"
#include "fwc/optimize.h"
#include "fwc/parse.h"
#include "fwc/pstate.h"
#include "fwc/vals.h"
#include "fwu/getsym.h"
#include "fwu/names.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>

static void discard(int, const char *, void *) {}

static int no_host(const char *, uint32_t *) { return -1; }
static int no_addr(uint32_t, std::string *) { return -1; }
static const fw_resolver no_resolver = {no_host, no_addr};

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fwc_set_sink(discard, nullptr);
    fwc_set_exit_handler(fwc_throw_exit);
    fwc_set_now(86400 * 20000);
    fwc_set_tmpdir("/dev/null/fwc-fuzz");
    fw_set_resolver(&no_resolver);
    fw_symdb_dir("/nonexistent/fwc-fuzz-symdb");
    fw_verbose = 1;
    FILE *null = fopen("/dev/null", "w");
    fwc_objf = fwc_tabf = fwc_logf = null;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    yydebug = size > 0 && data[0] == 'Y';
    fw_debug_level = static_cast<int>(size % 4);
    fw_optimize_level = static_cast<int>((size / 4) % 5);
    fwc_new_run();
    fwc_set_hooks(fwc_backend());
    try {
        fwc_parse_string(reinterpret_cast<const char *>(data), size);
    } catch (const FwcExit &) {
    }
    fwc_set_hooks(nullptr);
    fwc_reset_counters();
    return 0;
}
