// Device round trips: requests per second through the device layer to a
// running engine, beside a bare round trip of the same bytes over a Unix
// socket to an echo process, measured in the same run. Goal: the device
// within 2x of the bare socket.
//
// Usage: fwsys_device_bench [FWENGINE]  (default: the engine of this build)
#include "bench/bench_util.h"
#include "fwsys/fwsys.h"
#include "fwsys/fwwire.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

std::string default_engine()
{
    char buf[4096];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    std::string self(buf, n > 0 ? static_cast<size_t>(n) : 0);
    // <build>/lib/fwsys/fwsys_device_bench -> <build>/engine/fwengine
    auto cut = self.rfind("/lib/fwsys/");
    return cut == std::string::npos ? "fwengine" : self.substr(0, cut) + "/engine/fwengine";
}

bool serves(const std::string &path)
{
    int s = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un sa;
    socklen_t len;
    int dirfd = -1;
    bool ok = fw_unix_addr(path, &sa, &len, &dirfd) == 0 && connect(s, reinterpret_cast<sockaddr *>(&sa), len) == 0;
    if (dirfd >= 0)
        close(dirfd);
    close(s);
    return ok;
}

// Round trips per second of request 25 (a 36-byte record both ways).
double device_rate(int n)
{
    fw_tabname r{};
    for (int i = 0; i < 1000; i++)
        fwioctl(FWTABNAME, &r);
    double t0 = bench_now();
    for (int i = 0; i < n; i++) {
        r.index = static_cast<uint32_t>(i & 1023);
        if (fwioctl(FWTABNAME, &r) < 0) {
            perror("fwioctl");
            exit(1);
        }
    }
    return n / (bench_now() - t0);
}

// The same bytes (header and record each way) echoed by another process.
double bare_rate(int n)
{
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) < 0)
        exit(1);
    const size_t size = sizeof(fww_hdr) + sizeof(fw_tabname);
    pid_t echo = fork();
    if (echo == 0) {
        close(sv[0]);
        char buf[256];
        for (;;) {
            ssize_t r = recv(sv[1], buf, size, MSG_WAITALL);
            if (r <= 0 || send(sv[1], buf, static_cast<size_t>(r), 0) != r)
                _exit(0);
        }
    }
    close(sv[1]);
    char buf[256] = {};
    double t0 = 0;
    for (int i = -1000; i < n; i++) {
        if (i == 0)
            t0 = bench_now();
        if (send(sv[0], buf, size, 0) != static_cast<ssize_t>(size) ||
            recv(sv[0], buf, size, MSG_WAITALL) != static_cast<ssize_t>(size))
            exit(1);
    }
    double rate = n / (bench_now() - t0);
    close(sv[0]);
    waitpid(echo, nullptr, 0);
    return rate;
}

}  // namespace

int main(int argc, char **argv)
{
    std::string engine = argc > 1 ? argv[1] : default_engine();
    char templ[] = "/tmp/fwbench.XXXXXX";
    if (!mkdtemp(templ)) {
        perror("mkdtemp");
        return 1;
    }
    std::string dir = templ;
    mkdir((dir + "/log").c_str(), 0755);
    std::string sock = dir + "/run/fw0";
    pid_t pid = fork();
    if (pid == 0) {
        setenv("FWDIR", dir.c_str(), 1);
        unsetenv("FW_DEVICE");
        execl(engine.c_str(), "fwengine", static_cast<char *>(nullptr));
        perror(engine.c_str());
        _exit(127);
    }
    for (int i = 0; i < 500 && !serves(sock); i++)
        usleep(10000);
    setenv("FW_DEVICE", sock.c_str(), 1);
    if (fwopen(0) < 0)
        return 1;

    const int n = 200000;
    printf("%-34s %14s\n", "round trip", "per second");
    double best_dev = 0, best_bare = 0;
    for (int round = 0; round < 3; round++) {
        best_dev = std::max(best_dev, device_rate(n));
        best_bare = std::max(best_bare, bare_rate(n));
    }
    printf("%-34s %14.0f\n", "device request 25 (engine)", best_dev);
    printf("%-34s %14.0f\n", "bare Unix socket echo", best_bare);
    printf("ratio bare/device: %.2fx (goal: within 2x), best of 3 runs of %d\n", best_bare / best_dev, n);

    fwclose();
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
    std::string rm = "rm -rf '" + dir + "'";
    return system(rm.c_str()) == 0 ? 0 : 1;
}
