// "fw log" printing 1,000,000 records, beside cat of the same file, both
// writing into a pipe that this program drains and discards, in the same
// run. Whole-process wall times (start to exit, output drained), best of
// three. Goal: fw log within 5x of cat.
//
// The records are a policy's connection records as the collector stores
// them: source and destination address, protocol, two ports, a length and
// an action text, from two hosts, one second apart.
#include "bench/bench_util.h"
#include "fwlog/fwlog.h"
#include "fwlog/fwlogfile.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

const char *const POLICY = "% format: conn 1\n"
                           "\"src\" \"ipaddr\"\n\"dst\" \"ipaddr\"\n\"proto\" \"proto\"\n"
                           "\"sport\" \"port\"\n\"port\" \"port\"\n\"len\" \"int\"\n"
                           "% action: watch 0\n";

struct Run {
    double secs = 0;
    size_t bytes = 0;
    long maxrss_kb = 0;
    int status = -1;
};

// Runs argv with standard output into a pipe drained here.
Run run(const std::vector<std::string> &argv)
{
    Run r;
    int p[2];
    if (pipe(p) < 0)
        return r;
    double t0 = bench_now();
    pid_t pid = fork();
    if (pid == 0) {
        dup2(p[1], 1);
        close(p[0]);
        close(p[1]);
        std::vector<char *> av;
        for (const auto &a : argv)
            av.push_back(const_cast<char *>(a.c_str()));
        av.push_back(nullptr);
        execv(av[0], av.data());
        _exit(127);
    }
    close(p[1]);
    static char buf[1 << 16];
    for (;;) {
        ssize_t n = read(p[0], buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        r.bytes += static_cast<size_t>(n);
    }
    close(p[0]);
    int st = 0;
    rusage ru{};
    while (wait4(pid, &st, 0, &ru) < 0 && errno == EINTR) {
    }
    r.secs = bench_now() - t0;
    r.maxrss_kb = ru.ru_maxrss;
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return r;
}

Run best(const std::vector<std::string> &argv)
{
    Run b;
    for (int i = 0; i < 3; i++) {
        Run r = run(argv);
        if (i == 0 || r.secs < b.secs)
            b = r;
    }
    return b;
}

}  // namespace

// With an argument, the log file is left there (for profiling).
int main(int argc, char **argv)
{
    const int n = 1000000;
    char dir[] = "/tmp/fwlogprint.XXXXXX";
    if (!mkdtemp(dir))
        return 1;
    std::string path = std::string(dir) + "/fw.log";

    // The log-info record of the policy, then the records.
    log_set_myaddr(inet_addr("10.0.0.1"));
    if (log_open(path.c_str(), "w") < 0)
        return 1;
    std::string fmt = POLICY;
    std::vector<unsigned char> info(FWLOGDOM_SIZE + ((fmt.size() + 3) & ~size_t{3}), 0);
    fwid id{};
    snprintf(id.name, sizeof id.name, "bench");
    id.fid = 5;
    fwid2x(&id, info.data(), FWID_SIZE);
    log_put32(info.data() + 48, static_cast<uint32_t>(fmt.size()));
    memcpy(info.data() + FWLOGDOM_SIZE, fmt.data(), fmt.size());
    fwlogrec h{};
    h.type = LOG_T_LOG;
    h.orig = inet_addr("10.0.0.1");
    h.time = 826624800;
    h.format = LOG_F_LOGINFO;
    h.ifact = LOG_IFACT_SELF | LOG_IF_DAEMON;
    h.fid = 5;
    for (const char *orig : {"10.0.0.1", "10.0.0.2"}) {
        h.orig = inet_addr(orig);
        log_add(&h, info.data(), static_cast<int>(info.size()));
    }
    log_close();
    FILE *fp = fopen(path.c_str(), "a");
    if (!fp)
        return 1;
    std::vector<unsigned char> rec(FWLOGREC_SIZE + 28);
    h.format = 1;
    h.len = 28;
    for (int i = 0; i < n; i++) {
        h.orig = inet_addr(i % 2 ? "10.0.0.2" : "10.0.0.1");
        h.time = 826624800u + static_cast<uint32_t>(i / 2);
        h.ifact = static_cast<uint8_t>((i % 3) << 6 | (i % 4));
        h.dir = static_cast<uint8_t>(i & 1);
        fwlogrec2x(&h, rec.data());
        unsigned char *d = rec.data() + FWLOGREC_SIZE;
        log_put32(d, 0xc0a80000u | static_cast<uint32_t>(i & 0xffff));
        log_put32(d + 4, 0x0a000000u | static_cast<uint32_t>(i % 250 + 1));
        log_put32(d + 8, i % 5 ? 6 : 17);
        log_put32(d + 12, 1024u + static_cast<uint32_t>(i % 30000));
        log_put32(d + 16, i % 5 ? 23 : 53);
        log_put32(d + 20, 40u + static_cast<uint32_t>(i % 1400));
        log_put32(d + 24, i % 7 ? 0xffffff : 0);
        fwrite(rec.data(), 1, rec.size(), fp);
    }
    fclose(fp);

    std::string fw = FW_BINARY;
    setenv("FWDIR", dir, 1);
    setenv("TZ", "UTC", 1);
    Run cat = best({"/bin/cat", path});
    Run log = best({fw, "log", "-n", path});
    if (log.status != 0 || cat.status != 0) {
        fprintf(stderr, "fw log exited with %d, cat with %d\n", log.status, cat.status);
        return 1;
    }
    printf("records   %d (%zu bytes of log)\n", n, cat.bytes);
    printf("%-8s %10s %12s %14s %10s\n", "", "seconds", "out_bytes", "records/s", "maxrss_kb");
    printf("%-8s %10.3f %12zu %14.0f %10ld\n", "fw log", log.secs, log.bytes, n / log.secs, log.maxrss_kb);
    printf("%-8s %10.3f %12zu %14.0f %10ld\n", "cat", cat.secs, cat.bytes, n / cat.secs, cat.maxrss_kb);
    printf("fw log / cat time: %.2fx (goal: within 5x)\n", log.secs / cat.secs);
    if (argc > 1 && rename(path.c_str(), argv[1]) != 0)
        perror(argv[1]);
    unlink(path.c_str());
    rmdir(dir);
    return 0;
}
