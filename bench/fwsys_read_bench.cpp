// Reads back the compiled files of generated policies of 10,000 and
// 100,000 rules (address, port, table, scope, record and log rules) and
// compares, in the same run, the time to read the 10,000-rule policy with
// the time to compile it (goal: reading at least 5 times faster), and the
// read time per code word of the two sizes (goal: linear, the ratio near 1).
//
// The readers are the ones fw_read calls (tables, code, log formats,
// included rules, identity); the code is read without the engine's limit of
// 32768 words per installation, which these sizes exceed. The compiler runs
// in this process on a script that needs no preprocessor, with the files
// in a temporary directory named by FWTMP; no host name is resolved.
#include "bench/bench_util.h"
#include "fwc/main.h"
#include "fwsys/fwread.h"
#include "fwu/error.h"
#include "fwu/names.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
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
    s += "lans = static { 10.1.0.0, 10.2.0.0, 10.3.0.0 };\n";
    char buf[256];
    for (int i = 0; i < nrules; i++) {
        switch (i % 5) {
        case 0:
            snprintf(buf, sizeof buf, "accept [12] = 10.%d.%d.%d and [22:2] in ports;\n", (i >> 16) & 255,
                     (i >> 8) & 255, i & 255);
            break;
        case 1:
            snprintf(buf, sizeof buf, "=> le%d @ all { record <[12], [16]; %d> in conns; drop; }\n", i % 64, i);
            break;
        case 2:
            snprintf(buf, sizeof buf, "log <a%d> packet <64> short, reject;\n", i % 100);
            break;
        case 3:
            snprintf(buf, sizeof buf, "<= qe%d @ all accept [22:2] = %d and [12] in lans;\n", i % 8, i % 65536);
            break;
        default:
            snprintf(buf, sizeof buf, "drop [16] = 172.16.%d.%d;\n", (i >> 8) & 255, i & 255);
            break;
        }
        s += buf;
    }
    return s;
}

struct Result {
    int words = 0;
    double compile = 0, read = 0;
};

static Result run(const std::string &dir, int nrules)
{
    Result r;
    std::string name = "bench" + std::to_string(nrules);
    std::string src = dir + "/" + name + ".pf";
    std::ofstream(src) << script(nrules);

    std::vector<std::string> args = {"comp", src};
    std::vector<char *> argv;
    for (auto &a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    double t0 = bench_now();
    int st = fwcomp_run(static_cast<int>(args.size()), argv.data());
    r.compile = bench_now() - t0;
    if (st != 0) {
        fprintf(stderr, "compiling %s failed (%d)\n", src.c_str(), st);
        exit(1);
    }

    r.read = 1e9;
    for (int rep = 0; rep < 3; rep++) {
        t0 = bench_now();
        fw_namerec_clear();
        fw_loadst ld;
        if (fw_read_tabfile(name.c_str(), dir.c_str(), &ld.tables) < 0 ||
            fw_read_code(name.c_str(), &ld, INT_MAX, dir.c_str()) < 0 ||
            fw_read_log(name.c_str(), &ld.logfmt, dir.c_str()) < 0 ||
            fw_read_set(name.c_str(), &ld.rules, dir.c_str()) < 0) {
            fprintf(stderr, "reading %s failed\n", name.c_str());
            exit(1);
        }
        ld.id = fw_makeid(dir.c_str(), name.c_str(), -1);
        double t = bench_now() - t0;
        r.read = std::min(r.read, t);
        r.words = ld.ncode();
    }
    return r;
}

int main()
{
    char templ[] = "/tmp/fwsys_read_bench.XXXXXX";
    if (!mkdtemp(templ)) {
        perror("mkdtemp");
        return 1;
    }
    std::string dir = templ;
    setenv("FWTMP", dir.c_str(), 1);
    fw_set_resolver(&no_resolver);

    printf("%8s %10s %12s %10s %10s %12s\n", "rules", "words", "compile s", "read s", "ratio", "read ns/word");
    Result small = run(dir, 10000), big = run(dir, 100000);
    for (auto [n, r] : {std::pair{10000, small}, std::pair{100000, big}})
        printf("%8d %10d %12.3f %10.4f %9.1fx %12.1f\n", n, r.words, r.compile, r.read, r.compile / r.read,
               r.read * 1e9 / r.words);
    double linear = (big.read / big.words) / (small.read / small.words);
    printf("\nreading 10,000 rules: %.1fx faster than compiling them (goal: at least 5x)\n", small.compile / small.read);
    printf("read cost per word, 100,000 rules against 10,000: %.2f (goal: linear, near 1)\n", linear);
    printf("peak memory: %ld KiB\n", bench_peak_rss_kb());
    std::filesystem::remove_all(dir);
    return 0;
}
