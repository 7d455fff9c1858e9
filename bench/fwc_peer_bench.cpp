// Whole-process compile times of large policies, side by side with the
// tools an administrator would compare the compiler with. The same rules,
// "source address, TCP, destination port, accept", are written in each
// tool's language, 10,000 and 100,000 of them:
//
//   fw comp -n P.pf                       (optimized, all three files written)
//   iptables-legacy-restore --test P.rules  (parse only)
//   nft -c -f P.nft                       (check only)
//
// Each command runs several times as its own process; the median wall
// time, CPU time and peak memory are printed, with the ratios of fw comp to
// each peer, by wall and by CPU time (a peer that is not installed is left
// out). Also printed: the
// cost that every run of fw comp carries (an empty policy), what fwc (the
// preprocessing command of the installation) adds on top, and a rule that
// is a 50,000-term `or` chain. Everything stays in a scratch directory;
// no name is ever resolved.
#include "bench/bench_util.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

extern char **environ;

namespace {

std::string scratch;

struct Run {
    double wall = 0, cpu = 0;  // seconds
    long rss_kb = 0;
    int status = -1;
};

// Runs argv[0] (searched in PATH when it has no '/') with `env` added to the
// environment, standard output and error to /dev/null.
Run run(const std::vector<std::string> &argv, const std::vector<std::string> &env)
{
    std::vector<std::string> envs(env);
    for (char **e = environ; *e; e++) {
        std::string kv = *e;
        std::string key = kv.substr(0, kv.find('='));
        bool replaced = false;
        for (const std::string &x : env)
            replaced = replaced || x.compare(0, key.size() + 1, key + "=") == 0;
        if (!replaced)
            envs.push_back(kv);
    }
    std::vector<char *> av, ev;
    for (const std::string &a : argv)
        av.push_back(const_cast<char *>(a.c_str()));
    av.push_back(nullptr);
    for (std::string &e : envs)
        ev.push_back(e.data());
    ev.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    Run r;
    double t0 = bench_now();
    pid_t pid;
    if (posix_spawnp(&pid, av[0], &fa, nullptr, av.data(), ev.data()) != 0) {
        posix_spawn_file_actions_destroy(&fa);
        return r;
    }
    int st = 0;
    rusage ru{};
    wait4(pid, &st, 0, &ru);
    r.wall = bench_now() - t0;
    posix_spawn_file_actions_destroy(&fa);
    r.cpu = static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
            static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
    r.rss_kb = ru.ru_maxrss;
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return r;
}

// The median of `times` runs (one more first, not counted).
Run median(const std::vector<std::string> &argv, const std::vector<std::string> &env, int times)
{
    run(argv, env);
    std::vector<Run> rs;
    for (int i = 0; i < times; i++)
        rs.push_back(run(argv, env));
    std::sort(rs.begin(), rs.end(), [](const Run &a, const Run &b) { return a.wall < b.wall; });
    Run m = rs[rs.size() / 2];
    for (const Run &r : rs)
        if (r.status != 0)
            m.status = r.status;
    return m;
}

std::string in_path(const char *name)
{
    const char *path = getenv("PATH");
    std::string dirs = std::string(path ? path : "") + ":/usr/sbin:/sbin";
    size_t at = 0;
    while (at <= dirs.size()) {
        size_t end = dirs.find(':', at);
        if (end == std::string::npos)
            end = dirs.size();
        std::string p = dirs.substr(at, end - at) + "/" + name;
        if (end > at && access(p.c_str(), X_OK) == 0)
            return p;
        at = end + 1;
    }
    return {};
}

std::string addr(int i)
{
    return "10." + std::to_string((i >> 16) & 255) + "." + std::to_string((i >> 8) & 255) + "." +
           std::to_string(i & 255);
}

int port(int i) { return 1 + i % 65000; }

// The policies are written line by line: the benchmark itself stays small,
// since a child's peak memory counts the memory of the process it was
// started from.
template <class Line>
std::string write(const std::string &name, int n, const char *head, Line line, const char *tail)
{
    std::string path = scratch + "/" + name;
    std::ofstream out(path, std::ios::binary);
    out << head;
    for (int i = 0; i < n; i++)
        out << line(i);
    out << tail;
    return path;
}

std::string kestrel(int n)
{
    return write("p" + std::to_string(n) + ".pf", n, "", [](int i) {
        return "accept [12] = " + addr(i) + " and [9:1] = 6 and [22:2] = " +
               std::to_string(port(i)) + ";\n";
    }, "");
}

std::string iptables(int n)
{
    return write("p" + std::to_string(n) + ".rules", n,
                 "*filter\n:INPUT ACCEPT [0:0]\n:FORWARD ACCEPT [0:0]\n:OUTPUT ACCEPT [0:0]\n",
                 [](int i) {
                     return "-A INPUT -s " + addr(i) + "/32 -p tcp -m tcp --dport " +
                            std::to_string(port(i)) + " -j ACCEPT\n";
                 },
                 "COMMIT\n");
}

std::string nft(int n)
{
    return write("p" + std::to_string(n) + ".nft", n,
                 "table ip filter {\n chain input {\n  type filter hook input priority 0; policy accept;\n",
                 [](int i) {
                     return "  ip saddr " + addr(i) + " tcp dport " + std::to_string(port(i)) +
                            " accept\n";
                 },
                 " }\n}\n");
}

void row(const char *what, int rules, const Run &r)
{
    printf("%-34s %8d %10.1f %10.1f %10ld%s\n", what, rules, 1e3 * r.wall, 1e3 * r.cpu, r.rss_kb,
           r.status ? "   (failed)" : "");
}

} // namespace

int main()
{
    char tmpl[] = "/tmp/fwc_peer_bench.XXXXXX";
    if (!mkdtemp(tmpl)) {
        perror("mkdtemp");
        return 1;
    }
    scratch = tmpl;
    const std::string fwdir = std::string(FW_BINARY_DIR) + "/fwdir";
    const std::string fw = fwdir + "/bin/fw", fwc = fwdir + "/bin/fwc";
    const std::vector<std::string> env = {"FWDIR=" + fwdir, "FWTMP=" + scratch, "FWC_NORESOLVE=1"};
    const std::string ipt = in_path("iptables-legacy-restore"), nf = in_path("nft");
    if (ipt.empty())
        printf("iptables-legacy-restore is not installed: left out\n");
    if (nf.empty())
        printf("nft is not installed: left out\n");

    printf("%-34s %8s %10s %10s %10s\n", "median of each command", "rules", "wall ms", "cpu ms",
           "peak KiB");
    double fw10k = 0, fw100k = 0;
    for (int n : {10000, 100000}) {
        int times = n > 10000 ? 3 : 9;
        Run f = median({fw, "comp", "-n", kestrel(n)}, env, times);
        row("fw comp -n", n, f);
        (n == 10000 ? fw10k : fw100k) = f.wall;
        if (!ipt.empty()) {
            Run r = median({ipt, "--test", iptables(n)}, env, times);
            row("iptables-legacy-restore --test", n, r);
            printf("%-34s %8d %10.2f %10.2f\n", "  ratio fw comp / iptables", n, f.wall / r.wall,
                   f.cpu / r.cpu);
        }
        if (!nf.empty()) {
            Run r = median({nf, "-c", "-f", nft(n)}, env, n > 10000 ? 1 : 5);
            row("nft -c -f", n, r);
            printf("%-34s %8d %10.2f %10.2f\n", "  ratio fw comp / nft", n, f.wall / r.wall,
                   f.cpu / r.cpu);
        }
    }
    printf("%-34s %8s %10.2f   (linear: 10)\n", "fw comp 100,000 / 10,000", "", fw100k / fw10k);

    printf("\n");
    std::string empty = write("empty.pf", 0, "", [](int) { return std::string(); }, "");
    row("fw comp -n, empty policy", 0, median({fw, "comp", "-n", empty}, env, 9));
    row("fwc -n, empty policy", 0, median({fwc, "-n", empty}, env, 9));
    row("fwc -n", 10000, median({fwc, "-n", scratch + "/p10000.pf"}, env, 9));
    std::string c = write("chain.pf", 50000, "accept [12] = 10.0.0.0",
                          [](int i) { return i ? " or [12] = " + addr(i) : std::string(); }, ";\n");
    row("fw comp -n, a 50,000-term or chain", 1, median({fw, "comp", "-n", c}, env, 3));

    std::string rm = "rm -rf '" + scratch + "'";
    if (system(rm.c_str()) != 0)
        fprintf(stderr, "cannot remove %s\n", scratch.c_str());
    return 0;
}
