// Compiles generated KESTREL scripts of 1k, 10k and 100k rules (mixes of
// address, port, table and macro conditions, scopes, records and logs)
// through code generation and output, and prints rules/s and the peak
// memory, so that linear scaling can be checked. The object, table and
// log-format files go to /dev/null; no host name is ever resolved.
#include "fwc/derror.h"
#include "fwc/optimize.h"
#include "fwc/parse.h"
#include "fwc/pstate.h"
#include "fwc/vals.h"
#include "fwu/names.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <sys/resource.h>

static int no_host(const char *, uint32_t *) { return -1; }
static int no_addr(uint32_t, std::string *) { return -1; }
static const fw_resolver no_resolver = {no_host, no_addr};

static std::string script(int nrules)
{
    std::string s = "# 1 \"bench.pf\"\n";
    s += "ports = { 21, 23, 25, 80, <53, 17> };\n";
    s += "conns = dynamic expires 60 refresh;\n";
    s += "short = format <alert> { <src, ipaddr, [12]>, <dport, port, [22:2]> };\n";
    for (int t = 0; t < 10; t++)
        s += "t" + std::to_string(t) + " = { <" + std::to_string(t) + ", 1>, <2, 3> };\n";
    s += "define tcp { [9:1] = 6 };\n";
    s += "define port(p) { [22:2] = p };\n";
    s += "define src_in(n) { [12] in n };\n";
    char buf[512];
    for (int i = 0; i < nrules; i++) {
        switch (i % 5) {
        case 0:
            snprintf(buf, sizeof buf, "accept [12] = 10.%d.%d.%d and tcp and [22:2] in ports;\n",
                     (i >> 16) & 255, (i >> 8) & 255, i & 255);
            break;
        case 1:
            snprintf(buf, sizeof buf,
                     "=> le%d @ all { record <[12], [16]; %d> in conns; drop; }\n", i % 64, i);
            break;
        case 2:
            snprintf(buf, sizeof buf,
                     "(tod > 8:00:00, tod < 18:00:00) or log <a%d> packet <64> short, reject;\n",
                     i % 100);
            break;
        case 3:
            snprintf(buf, sizeof buf,
                     "accept tcp and port(%d) and src_in(172.16.%d.0) and not [20] = 0x%x;\n",
                     i % 65536, i & 255, i);
            break;
        default:
            snprintf(buf, sizeof buf, "hold <[12], [16]> in t%d or [12] in conns;\n", i % 10);
            break;
        }
        s += buf;
    }
    return s;
}

static long peak_kb()
{
    struct rusage ru;
    getrusage(RUSAGE_SELF, &ru);
    return ru.ru_maxrss;
}

static void quiet(int stream, const char *text, void *)
{
    static int shown = 0;
    if (stream == 2 && shown < 5 && strstr(text, "ERROR")) {
        shown++;
        fputs(text, stderr);
    }
}

int main()
{
    fw_set_resolver(&no_resolver);
    fw_symdb_dir("/nonexistent/fwc-bench-symdb");
    fwc_set_sink(quiet, nullptr);
    FILE *null = fopen("/dev/null", "w");
    printf("%10s %12s %14s %14s\n", "rules", "seconds", "rules/s", "peak RSS KiB");
    for (int n : {1000, 10000, 100000}) {
        std::string s = script(n);
        fwc_new_run();
        fwc_reset_counters();
        fwc_objf = fwc_tabf = fwc_logf = null;
        fwc_set_hooks(fwc_backend());
        auto t0 = std::chrono::steady_clock::now();
        int rc = fwc_parse_string(s.data(), s.size());
        double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        if (rc != 0 || fw_total_nerrs != 0) {
            fprintf(stderr, "compile failed (%d, %d errors)\n", rc, fw_total_nerrs);
            return 1;
        }
        long rules = fw_total_nrules;
        s.clear();
        s.shrink_to_fit();
        printf("%10ld %12.3f %14.0f %14ld\n", rules, secs, rules / secs, peak_kb());
    }
    return 0;
}
