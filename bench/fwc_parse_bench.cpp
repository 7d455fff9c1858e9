// Parses generated KESTREL scripts of 1k, 10k and 100k rules and prints the
// throughput and the peak memory, so that linear scaling can be checked.
#include "bench/bench_util.h"
#include "fwc/derror.h"
#include "fwc/pstate.h"

#include <chrono>
#include <cstdio>
#include <string>

// Rule i takes one of four shapes by i % 4. For example, i = 70000 is case 0 and gives address
// 10.1.17.112.
static std::string script(int nrules)
{
    std::string s = "# 1 \"bench.pf\"\n";
    s += "ports = { 21, 23, 25, 80, <53, 17> } ipformat;\n";
    s += "conns = dynamic expires 60 refresh;\n";
    char buf[512];
    for (int i = 0; i < nrules; i++) {
        switch (i % 4) {
        case 0:
            snprintf(buf, sizeof buf,
                     "accept [12:4, b] = 10.%d.%d.%d and [9:1] = 6 and [22:2] in ports;\n",
                     (i >> 16) & 255, (i >> 8) & 255, i & 255);
            break;
        case 1:
            snprintf(buf, sizeof buf,
                     "=> le0 @ gw%d { record <[12], [16]; %d> in conns; drop; }\n", i, i);
            break;
        case 2:
            snprintf(buf, sizeof buf,
                     "// rule %d\n(tod > 8:00:00, tod < 18:00:00) or log <a%d> short "
                     "packet <64> reject;\n",
                     i, i);
            break;
        default:
            snprintf(buf, sizeof buf, "x%d(1, %d + 2 * 3 << 1) and not [20] = 0x%x, hold;\n",
                     i, i, i);
            break;
        }
        s += buf;
    }
    return s;
}

namespace {
// Counts the rules the parser hands over; no other hook is overridden.
class Counter : public FwcHooks {
public:
    long rules = 0;
    void rule(const PNode *, const char *, int) override { rules++; }
};
} // namespace

int main()
{
    Counter hooks;
    // The hooks are installed once; only the count is reset for each size.
    fwc_set_hooks(&hooks);
    printf("%10s %10s %12s %14s %14s\n", "rules", "lines", "seconds", "lines/s", "peak RSS KiB");
    for (int n : {1000, 10000, 100000}) {
        std::string s = script(n);
        long lines = 0;
        for (char c : s)
            lines += c == '\n';
        hooks.rules = 0;
        auto t0 = std::chrono::steady_clock::now();
        int rc = fwc_parse_string(s.data(), s.size());
        double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        // A run fails on a nonzero return or on any counted error, even when the return is 0.
        if (rc != 0 || fw_total_nerrs != 0) {
            fprintf(stderr, "parse failed (%d, %d errors)\n", rc, fw_total_nerrs);
            return 1;
        }
        // Frees the script text before the next, larger one is built.
        s.clear();
        s.shrink_to_fit();
        // The delivered count is printed next to n so that lost or extra rules show up.
        printf("%10d %10ld %12.3f %14.0f %14ld   (%ld rules delivered)\n", n, lines, secs,
               lines / secs, bench_peak_rss_kb(), hooks.rules);
    }
    return 0;
}
