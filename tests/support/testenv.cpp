// Every test program starts with FW_SOURCE_DIR and FW_BINARY_DIR in its
// environment, so that tests and the programs they run can find the
// repository's fixtures and the build tree however CTest starts them, and
// with FWC_NORESOLVE, so that no compile they run resolves host names.
#include <cstdlib>

namespace {

struct TestEnv {
    TestEnv()
    {
        setenv("FW_SOURCE_DIR", FW_SOURCE_DIR, 0);
        setenv("FW_BINARY_DIR", FW_BINARY_DIR, 0);
        // Compiles in tests never look names up as host names: no query
        // leaves the machine.
        setenv("FWC_NORESOLVE", "1", 0);
    }
} test_env;

}  // namespace
