// Compiles generated KESTREL scripts of 1k, 10k and 100k rules (mixes of
// address, port, table and macro conditions, scopes, records and logs)
// through code generation and output, and prints rules/s and the peak
// memory, so that linear scaling can be checked; each size is compiled at
// -O0 and at -O4, and the time spent in the optimizer is shown apart.
// A second table compiles single rules that are long and/or chains (made
// longer by macros) of growing length: the optimizer's time per word must
// stay flat; a third gives OptimizeObj word arrays of such chains of up to
// 640k words directly. The object, table and log-format files go to /dev/null; no
// host name is ever resolved. Whole-process times against peer tools are
// fwc_peer_bench's.
#include "bench/bench_util.h"
#include "fwc/derror.h"
#include "fwc/optimize.h"
#include "fwc/parse.h"
#include "fwc/pstate.h"
#include "fwc/vals.h"
#include "fwu/names.h"

#include "fwc/cgen.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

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

// One rule that is a long chain: a macro holding `terms` tests joined by
// `op`, used `uses` times joined by `op` (short terms keep every jump short).
static std::string chain(const char *op, const char *term, int terms, int uses)
{
    std::string s = "# 1 \"chain.pf\"\ndefine c { ";
    for (int i = 0; i < terms; i++) {
        char buf[128];
        snprintf(buf, sizeof buf, term, i % 4096);
        s += (i ? std::string(" ") + op + " " : std::string()) + buf;
    }
    s += " };\naccept ";
    for (int i = 0; i < uses; i++)
        s += (i ? std::string(" ") + op + " " : std::string()) + "c";
    s += ";\n";
    return s;
}

using Clock = std::chrono::steady_clock;
static double opt_secs;
static long opt_words;

static int timed_optimizer(uint32_t *code, int len, int level, int rule)
{
    auto t0 = Clock::now();
    int n = OptimizeObj(code, len, level, rule);
    opt_secs += std::chrono::duration<double>(Clock::now() - t0).count();
    opt_words += len;
    return n;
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
    fwc_resolve_hosts = 0;
    fw_symdb_dir("/nonexistent/fwc-bench-symdb");
    fwc_set_sink(quiet, nullptr);
    FILE *null = fopen("/dev/null", "w");
    fwc_optimizer = timed_optimizer;
    // Compiles one script at one level: seconds, or a negative number.
    auto compile = [&](const std::string &s, int level) {
        fw_optimize_level = level;
        fwc_new_run();
        fwc_reset_counters();
        fwc_objf = fwc_tabf = fwc_logf = null;
        fwc_set_hooks(fwc_backend());
        opt_secs = 0;
        opt_words = 0;
        auto t0 = Clock::now();
        int rc = fwc_parse_string(s.data(), s.size());
        double secs = std::chrono::duration<double>(Clock::now() - t0).count();
        if (rc != 0 || fw_total_nerrs != 0) {
            fprintf(stderr, "compile failed (%d, %d errors)\n", rc, fw_total_nerrs);
            return -1.0;
        }
        return secs;
    };
    printf("%10s %4s %12s %14s %12s %8s %14s\n", "rules", "-O", "seconds", "rules/s",
           "optimizer s", "share", "peak RSS KiB");
    for (int n : {1000, 10000, 100000}) {
        std::string s = script(n);
        for (int level : {0, 4}) {
            double secs = compile(s, level);
            if (secs < 0)
                return 1;
            long rules = fw_total_nrules;
            printf("%10ld %4d %12.3f %14.0f %12.3f %7.1f%% %14ld\n", rules, level, secs,
                   rules / secs, opt_secs, 100 * opt_secs / secs, bench_peak_rss_kb());
        }
    }

    printf("\none rule, long chains at -O4\n%-28s %8s %12s %8s %10s %14s\n", "shape", "words",
           "optimizer s", "passes", "ns/word", "ns/(word*pass)");
    struct Shape {
        const char *name, *op, *term;
    } shapes[] = {
        {"a and b and ...", "and", "[%d] = 1"},
        {"a or b or ...", "or", "[%d] = 1"},
        {"not a and not b ...", "and", "not ([%d] = 1)"},
        {"(a or b) and (c or d) ...", "and", "([%d] = 1 or [8] = 2)"},
        {"accept a, accept b, ...", ",", "accept [%d] = 1"},
        {"1 and a or 0 ...", "or", "(x%d > 0 and [8] = 1)"},
    };
    for (auto &sh : shapes) {
        for (int uses : {200, 800, 1900}) {
            std::string s = chain(sh.op, sh.term, 8, uses);
            if (sh.term[0] == '(' && sh.term[1] == 'x') {
                // Terms named by macros whose bodies are constants.
                std::string defs;
                for (int i = 0; i < 8; i++)
                    defs += "define x" + std::to_string(i) + " { " + std::to_string(i & 1) + " };\n";
                s = "# 1 \"chain.pf\"\n" + defs + s.substr(s.find('\n') + 1);
            }
            // Best of three runs: the machine may be busy.
            double best = 1e9;
            long passes = 0;
            for (int run = 0; run < 3; run++) {
                long passes0 = fw_optimize_passes;
                if (compile(s, 4) < 0)
                    return 1;
                passes = fw_optimize_passes - passes0;
                best = std::min(best, opt_secs);
            }
            opt_secs = best;
            double words = static_cast<double>(opt_words ? opt_words : 1);
            printf("%-28s %8ld %12.4f %8ld %10.1f %14.1f\n", sh.name, opt_words, opt_secs, passes,
                   1e9 * opt_secs / words, 1e9 * opt_secs / words / static_cast<double>(passes));
        }
    }

    // Longer rules: word arrays of the same shapes given to OptimizeObj.
    printf("\nword arrays given to OptimizeObj at -O4\n%-28s %8s %12s %8s %10s %14s\n", "shape",
           "words", "optimizer s", "passes", "ns/word", "ns/(word*pass)");
    struct Arr {
        const char *name;
        std::vector<uint32_t> unit;  // repeated after a first test
    } arrs[] = {
        // [x] = 1 and ...: tnot 5, [x] pushlit 1 eq, and
        {"a and b and ...", {0x15000005, 0x0e000001, 0x04000001, 0x40000000, 0x11000000}},
        {"a or b or ...", {0x16000005, 0x0e000001, 0x04000001, 0x40000000, 0x10000000}},
        // and not ([x] = 1): the not merges into the comparison
        {"not a and not b ...",
         {0x15000006, 0x0e000001, 0x04000001, 0x40000000, 0x12000000, 0x11000000}},
    };
    for (auto &a : arrs) {
        for (int n : {10000, 40000, 160000, 640000}) {
            std::vector<uint32_t> code{0x0e000001, 0x04000001, 0x40000000};
            while (static_cast<int>(code.size()) < n)
                code.insert(code.end(), a.unit.begin(), a.unit.end());
            code.push_back(0x13000ff2);
            code.push_back(0x04000001);
            int len = static_cast<int>(code.size());
            double best = 1e9;
            long passes = 0;
            for (int run = 0; run < 3; run++) {
                std::vector<uint32_t> c = code;
                c.push_back(0);
                long passes0 = fw_optimize_passes;
                auto t0 = Clock::now();
                OptimizeObj(c.data(), len, 4, 1);
                best = std::min(best, std::chrono::duration<double>(Clock::now() - t0).count());
                passes = fw_optimize_passes - passes0;
            }
            printf("%-28s %8d %12.4f %8ld %10.1f %14.1f\n", a.name, len, best, passes,
                   1e9 * best / len, 1e9 * best / len / static_cast<double>(passes));
        }
    }
    return 0;
}
