// Encodes and decodes a generated object database in the encoded set format
// at growing sizes, printing encode and decode throughput, the encoded size
// against the size of the same set in the text format, and peak memory.
// Usage: fwset_encode_bench [max-objects] (default 200000).

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fwset/EncodeSet.h"
#define BENCH_WITH_FWSET
#include "bench/bench_util.h"
#include "fwset/fwset.h"
#include "fwset/fwsetio.h"

int main(int argc, char **argv)
{
    int max = argc > 1 ? std::atoi(argv[1]) : 200000;
    printf("%9s %12s %12s %6s %10s %10s %10s %10s\n", "objects", "text-bytes", "enc-bytes", "ratio", "enc-MB/s",
           "dec-MB/s", "text-MB/s", "rss-MB");
    for (int n = 1000; n <= max; n *= 2) {
        fwset *db = bench_make_objdb(n);
        const char *text = sio_swritex(nullptr, 0, db, nullptr);
        if (!text) {
            fprintf(stderr, "text writer failed\n");
            return 1;
        }
        size_t textlen = strlen(text);

        int reps = n < 20000 ? 5 : 1;
        double t0 = bench_now();
        char *buf = nullptr;
        int len = 0;
        for (int r = 0; r < reps; ++r) {
            free(buf);
            buf = EncodeFwset(db, &len, 0, nullptr);
        }
        double tenc = (bench_now() - t0) / reps;
        if (!buf) {
            fprintf(stderr, "encode failed at %d objects\n", n);
            return 1;
        }
        double tdec = 0;
        for (int r = 0; r < reps; ++r) {
            t0 = bench_now();
            fwset *back = DecodeFwset(buf, len, nullptr);
            tdec += bench_now() - t0;
            if (!back || !fwset_equal(db, back, true)) {
                fprintf(stderr, "decode mismatch at %d objects\n", n);
                return 1;
            }
            fwset_destroy(back);
        }
        tdec /= reps;
        // The text writer's speed on the same set, for comparison.
        t0 = bench_now();
        sio_swritex(nullptr, 0, db, nullptr);
        double ttext = bench_now() - t0;

        // Throughput is counted in bytes of the set's text form, so that
        // encode, decode and the text writer compare directly.
        double mb = static_cast<double>(textlen) / 1e6;
        printf("%9d %12zu %12d %6.3f %10.1f %10.1f %10.1f %10.1f\n", n, textlen, len,
               static_cast<double>(len) / static_cast<double>(textlen), mb / tenc, mb / tdec, mb / ttext,
               static_cast<double>(bench_peak_rss_kb()) / 1024.0);
        fflush(stdout);
        free(buf);
        fwset_destroy(db);
    }
    return 0;
}
