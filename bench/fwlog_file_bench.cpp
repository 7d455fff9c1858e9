// Log records written and read per second: 1,000,000 records appended with
// log_add and read back with log_get_fp, beside a plain buffered loop that
// reads the same file (header, then the data its length gives) in the same
// run. Goal: log_get_fp within 3x of the plain loop.
#include "bench/bench_util.h"
#include "fwlog/fwlogfile.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>
#include <vector>

int main()
{
    const int n = 1000000;
    char templ[] = "/tmp/fwlogbench.XXXXXX";
    int fd = mkstemp(templ);
    if (fd < 0)
        return 1;
    close(fd);
    log_set_myaddr(0x0100007f);

    // Records of six data words, as a policy's log record with addresses,
    // ports and an action text.
    if (log_open(templ, "w") < 0)
        return 1;
    fwlogrec h{};
    h.type = LOG_T_LOG;
    h.orig = 0x0a000001;
    h.format = 3;
    h.ifact = 0x41;
    std::vector<uint8_t> data(24);
    double t0 = bench_now();
    for (int i = 0; i < n; i++) {
        h.time = 800000000u + static_cast<uint32_t>(i);
        log_put32(data.data(), static_cast<uint32_t>(i));
        if (log_add(&h, data.data(), static_cast<int>(data.size())) < 0)
            return 1;
    }
    log_close();
    double write_s = bench_now() - t0;

    std::vector<uint8_t> buf(LOG_MAXREAD);
    double best_get = 1e9, best_plain = 1e9;
    long got = 0, plain = 0;
    for (int round = 0; round < 3; round++) {
        FILE *fp = fopen(templ, "r");
        t0 = bench_now();
        got = 0;
        while (log_get_fp(&h, buf.data(), static_cast<int>(buf.size()), fp) >= 0)
            got++;
        best_get = std::min(best_get, bench_now() - t0);
        log_reader_reset();
        fclose(fp);

        fp = fopen(templ, "r");
        t0 = bench_now();
        plain = 0;
        unsigned char hx[16];
        while (fread(hx, 1, 16, fp) == 16) {
            size_t len = (static_cast<size_t>(hx[2]) << 8 | hx[3]);
            len = (len + 3) & ~static_cast<size_t>(3);
            if (fread(buf.data(), 1, len, fp) != len)
                break;
            plain++;
        }
        best_plain = std::min(best_plain, bench_now() - t0);
        fclose(fp);
    }
    unlink(templ);

    printf("%-32s %12s %14s\n", "1,000,000 records", "seconds", "records/s");
    printf("%-32s %12.3f %14.0f\n", "log_add (write)", write_s, n / write_s);
    printf("%-32s %12.3f %14.0f%s\n", "log_get_fp (read)", best_get, got / best_get, got == n + 1 ? "" : "  WRONG COUNT");
    printf("%-32s %12.3f %14.0f\n", "plain buffered loop (read)", best_plain, plain / best_plain);
    printf("ratio log_get_fp/plain: %.2fx (goal: within 3x), best of 3 reads\n", best_get / best_plain);
    return 0;
}
