// Installs a policy of 10,000 rules (each drops one destination port) into
// the filter engine of a scratch copy of the example installation, as
// "fw load -e" (compiled before) and as a full "fw load" (compile, read,
// save, install), and applies the same 10,000 rules with "nft -f" and
// "iptables-restore" inside network namespaces of their own
// ("unshare -Urn"), in the same run. Every figure is the whole process, the
// best of five runs; the namespace set-up alone ("unshare -Urn true") is
// shown beside them. Goal: full "fw load" no slower than "nft -f". The
// engine's own time from the last request of the installation to the switch
// to the new policy is read from its debug buffer.
//
// The netlink layer of this sandbox refuses one nft transaction of more
// than about 1,000 rules ("Message too long"), so the nft rules go in ten
// files of 1,000 rules, applied by ten "nft -f" runs in one namespace.
//
// Usage: fwsys_load_bench [INSTALLATION]   (default: fwdir in the current
// directory, the example installation of the build)
#include "bench/bench_util.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

static constexpr int NRULES = 10000;

// Runs a command line through the shell (the benchmark's own fixed
// commands); its exit status.
static int sh(const std::string &cmd)
{
    int st = system(cmd.c_str());
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128;
}

static double best_of(int n, const std::string &cmd)
{
    double best = 1e9;
    for (int i = 0; i < n; i++) {
        double t0 = bench_now();
        if (sh(cmd) != 0) {
            fprintf(stderr, "failed: %s\n", cmd.c_str());
            exit(1);
        }
        best = std::min(best, bench_now() - t0);
    }
    return best;
}

int main(int argc, char **argv)
{
    std::string src = argc > 1 ? argv[1] : "fwdir";
    if (!fs::exists(src + "/bin/fw") || !fs::exists(src + "/bin/fwengine")) {
        fprintf(stderr, "usage: fwsys_load_bench [INSTALLATION]  (%s has no bin/fw or bin/fwengine)\n", src.c_str());
        return 1;
    }
    char templ[] = "/tmp/fwsys_load_bench.XXXXXX";
    if (!mkdtemp(templ))
        return 1;
    std::string dir = templ, fwd = dir + "/fw";
    fs::copy(fs::absolute(src), fwd, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    fs::remove_all(fwd + "/run");

    std::ofstream pf(fwd + "/bench.pf");
    constexpr int CHUNK = 500;
    std::ofstream nft, ipt;
    std::string nftrun, iptrun;
    for (int i = 0; i < NRULES; i++) {
        int port = 1 + i;
        if (i % CHUNK == 0) {
            std::string f = dir + "/bench" + std::to_string(i / CHUNK) + ".nft";
            nft.close();
            nft.open(f);
            if (i == 0)
                nft << "add table inet bench\nadd chain inet bench input { type filter hook input priority 0; }\n";
            nftrun += (nftrun.empty() ? "" : " && ") + std::string("nft -f ") + f;
            std::string g = dir + "/bench" + std::to_string(i / CHUNK) + ".ipt";
            if (ipt.is_open())
                ipt << "COMMIT\n";
            ipt.close();
            ipt.open(g);
            ipt << "*filter\n";
            iptrun += (iptrun.empty() ? "" : " && ") + std::string("iptables-restore --noflush ") + g;
        }
        pf << "drop [22:2] = " << port << ";\n";
        nft << "add rule inet bench input th dport " << port << " drop\n";
        ipt << "-A INPUT -p tcp --dport " << port << " -j DROP\n";
    }
    pf << "accept;\n";
    ipt << "COMMIT\n";
    pf.close();
    nft.close();
    ipt.close();

    std::string env = "cd " + fwd + " && FWDIR=" + fwd + " FWC_NORESOLVE=1 FWTMP= PATH=" + fwd + "/bin:$PATH ";
    if (sh(env + "fwengine -D") != 0) {
        fprintf(stderr, "cannot start the engine\n");
        return 1;
    }
    const int runs = 5;
    double full = best_of(runs, env + "fw load bench.pf > /dev/null 2>&1");
    sh(env + "fw load -f -n bench.pf > /dev/null 2>&1");
    double installed = best_of(runs, env + "fw load -e -f bench.pf > /dev/null 2>&1");
    // The engine's own time from the last request of an installation (its
    // log structure) to the switch, from its debug buffer.
    std::string dbg = dir + "/kdebug.txt";
    sh(env + "fw ctl debug install > /dev/null");
    sh(env + "fw load -e -f bench.pf > /dev/null 2>&1");
    sh(env + "fw ctl kdebug > " + dbg + " 2>&1");
    sh(env + "fw ctl debug 0 > /dev/null");
    long switch_us = -1;
    {
        std::ifstream k(dbg);
        for (std::string line; std::getline(k, line);)
            if (auto at = line.find("switched in "); at != std::string::npos)
                switch_us = atol(line.c_str() + at + 12);
    }
    double ns = best_of(runs, "unshare -Urn true");
    double nftt = best_of(runs, "unshare -Urn sh -c '" + nftrun + "'");
    double iptt = best_of(runs, "unshare -Urn sh -c '" + iptrun + "'");
    sh(env + "kill $(cat log/fwengine.pid)");

    printf("%d rules, whole processes, best of %d:\n", NRULES, runs);
    printf("  fw load (compile, read, save, install)  %8.3f s\n", full);
    printf("  fw load -e (read, save, install)        %8.3f s\n", installed);
    printf("  unshare -Urn nft -f (20 x 500 rules)    %8.3f s\n", nftt);
    printf("  unshare -Urn iptables-restore (20 x)    %8.3f s\n", iptt);
    printf("  unshare -Urn true (namespace alone)     %8.3f s\n", ns);
    if (switch_us >= 0)
        printf("  engine: last request to switch          %8.3f ms\n", switch_us / 1000.0);
    else
        printf("  engine: last request to switch          (not reported by this engine)\n");
    printf("full fw load / nft -f: %.2f (goal: at most 1)\n", full / nftt);
    printf("fw load -e / nft -f: %.2f; full fw load / iptables-restore: %.2f\n", installed / nftt, full / iptt);
    fs::remove_all(dir);
    return 0;
}
