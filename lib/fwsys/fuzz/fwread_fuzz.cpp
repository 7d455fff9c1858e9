// Arbitrary text read as a code file and as a table file: every input ends
// in a result or a refusal with messages, never a crash, and no length or
// slot number read from the input sizes anything beyond the readers' limits.
// Nested table files are looked for in an empty installation directory.
#include "fwsys/fwread.h"
#include "fwu/error.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool once = [] {
        setenv("FWDIR", "/nonexistent-fwread-fuzz", 1);
        fw_seterrorfunc([](const char *, void *) {}, nullptr);
        return true;
    }();
    (void)once;
    if (size == 0)
        return 0;
    FILE *fp = fmemopen(const_cast<uint8_t *>(data), size, "r");
    if (!fp)
        return 0;
    fw_namerec_clear();
    fw_loadst ld;
    fw_read_code_fp(fp, "fuzz.fc", &ld, FW_MAXCODE);
    fclose(fp);

    fp = fmemopen(const_cast<uint8_t *>(data), size, "r");
    if (!fp)
        return 0;
    std::vector<fw_table> tables;
    fw_read_tabfile_fp(fp, "fuzz.ft", &tables);
    fclose(fp);
    return 0;
}
