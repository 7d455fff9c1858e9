// Hash table and symbol-record throughput for growing sizes: inserts and
// lookups per second of string keys in a table sized for the count, and
// the peak resident memory, so that linear scaling can be seen.
#include "bench/bench_util.h"
#include "fwu/hash.h"
#include "fwu/hash_str.h"

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

int main()
{
    using clk = std::chrono::steady_clock;
    printf("%10s %14s %14s %12s\n", "entries", "inserts/s", "lookups/s", "peak_kb");
    for (unsigned long n = 1000; n <= 2000000; n *= 4) {
        std::vector<std::string> keys;
        keys.reserve(n);
        for (unsigned long i = 0; i < n; i++)
            keys.push_back("host-" + std::to_string(i * 2654435761UL));
        hash_table *t = hash_create(n, hash_strvalue, hash_strcmp, nullptr);
        auto t0 = clk::now();
        for (unsigned long i = 0; i < n; i++)
            hash_insert(t, keys[i].c_str(), reinterpret_cast<void *>(i + 1));
        auto t1 = clk::now();
        unsigned long found = 0;
        for (unsigned long i = 0; i < n; i++)
            found += hash_lookup(t, keys[i].c_str()) != nullptr;
        auto t2 = clk::now();
        double ins = std::chrono::duration<double>(t1 - t0).count();
        double look = std::chrono::duration<double>(t2 - t1).count();
        printf("%10lu %14.0f %14.0f %12ld%s\n", n, n / ins, n / look, bench_peak_rss_kb(), found == n ? "" : "  LOST ENTRIES");
        hash_destroy(t);
    }
    return 0;
}
