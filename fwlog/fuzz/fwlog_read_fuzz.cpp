// Arbitrary bytes read as a log file: the reader must resynchronise or end,
// never crash, and never size anything by a length it read.
#include "fwlog/fwlogfile.h"
#include "fwu/error.h"

#include <cstdint>
#include <cstdio>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    fw_seterrorfunc([](const char *, void *) {}, nullptr);
    static std::vector<uint8_t> buf(LOG_MAXREAD);
    // Read once as a finished file and once as one being followed.
    for (int follow = 0; follow < 2; follow++) {
        log_set_follow(follow);
        FILE *fp = fmemopen(const_cast<uint8_t *>(data), size, "r");
        if (!fp)
            return 0;
        fwlogrec h;
        int records = 0;
        while (log_get_fp(&h, buf.data(), static_cast<int>(buf.size()), fp) >= 0 && records < 100000)
            records++;
        log_reader_reset();
        fclose(fp);
    }
    return 0;
}
