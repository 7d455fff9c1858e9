// Reads and writes a generated object database in the set text format at
// growing sizes, printing throughput and peak memory so that scaling can be
// compared. Usage: fwset_text_bench [max-objects] (default 100000).
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#define BENCH_WITH_FWSET
#include "bench/bench_util.h"
#include "fwset/fwset.h"
#include "fwset/fwsetio.h"

int main(int argc, char **argv)
{
    int max = argc > 1 ? std::atoi(argv[1]) : 100000;
    char path[] = "/tmp/fwset_text_benchXXXXXX";
    int fd = mkstemp(path);
    if (fd < 0) {
        perror("mkstemp");
        return 1;
    }
    close(fd);
    std::printf("%9s %10s %12s %12s %12s %12s %12s\n", "objects", "bytes", "write MB/s", "read MB/s",
                "sread MB/s", "swrite MB/s", "peak RSS MB");
    for (int n = 1000; n <= max; n *= 10) {
        // At most one tree and two copies of its text are alive at a time,
        // so the peak memory shows what one database costs.
        fwset *db = bench_make_objdb(n);
        FILE *fp = std::fopen(path, "w");
        double t0 = bench_now();
        if (!fp || sio_dump(fp, db, nullptr) < 0) {
            std::fprintf(stderr, "write failed\n");
            return 1;
        }
        std::fclose(fp);
        double t_write = bench_now() - t0;

        t0 = bench_now();
        char *text = sio_swrite(nullptr, 0, db);
        double t_swrite = bench_now() - t0;
        std::string copy = text ? text : "";
        double mb = static_cast<double>(copy.size()) / 1e6;
        fwset_destroy(db);

        fp = std::fopen(path, "r");
        t0 = bench_now();
        fwset *back = fp ? sio_read(fp) : nullptr;
        double t_read = bench_now() - t0;
        if (fp)
            std::fclose(fp);
        if (!back) {
            std::fprintf(stderr, "read failed\n");
            return 1;
        }
        fwset_save(back);
        fwset_destroy(back);

        t0 = bench_now();
        fwset *sback = sio_sread(copy.c_str());
        double t_sread = bench_now() - t0;
        fwset_save(sback);
        text = sio_swrite(nullptr, 0, sback);
        if (!text || copy != text) {
            std::fprintf(stderr, "round trip differs\n");
            return 1;
        }
        fwset_destroy(sback);

        std::printf("%9d %10zu %12.1f %12.1f %12.1f %12.1f %12.1f\n", n, copy.size(), mb / t_write, mb / t_read,
                    mb / t_sread, mb / t_swrite, static_cast<double>(bench_peak_rss_kb()) / 1024.0);
        std::fflush(stdout);
    }
    unlink(path);
    return 0;
}
