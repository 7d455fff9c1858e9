// Lookup answers from the cache through the lookup child while a
// portmapper stalls: a stub accepts the portmapper's connection and never
// answers, and a portmapper question to it is kept outstanding for the
// whole run. Host-name questions (the same child, socket pair and cache as
// the engine's domain questions, without the engine) go 16 at a time to
// 200 cached hosts. Goal: >= 10,000 answers/s, p99 under 10 ms.
#include "bench_util.h"

#include "fwd/event.h"
#include "fwd/fwdom.h"

#include <algorithm>
#include <arpa/inet.h>
#include <csignal>
#include <cstdio>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

int reverse(uint32_t a, std::vector<std::string> *names)
{
    names->push_back("h" + std::to_string(ntohl(a) & 0xffff) + ".example.test");
    return 0;
}
int forward(const char *name, std::vector<uint32_t> *addrs)
{
    unsigned n = 0;
    if (sscanf(name, "h%u.", &n) != 1)
        return -1;
    addrs->push_back(htonl(0x0a000000 + n));
    return 0;
}

struct Run {
    std::vector<double> sent_at;
    std::vector<double> lat;
    int outstanding = 0;
};
Run R;

void answered(uint32_t a, const char *, void *)
{
    uint32_t i = ntohl(a) & 0xffff;
    R.lat.push_back(bench_now() - R.sent_at[i]);
    R.outstanding--;
}

}  // namespace

int main()
{
    static const fwdom_resolver res{reverse, forward};
    fwdom_set_resolver(&res);
    // The stalled portmapper.
    int l = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(l, reinterpret_cast<sockaddr *>(&a), sizeof a);
    listen(l, 64);
    socklen_t al = sizeof a;
    getsockname(l, reinterpret_cast<sockaddr *>(&a), &al);
    setenv("FW_PMAP_PORT", std::to_string(ntohs(a.sin_port)).c_str(), 1);
    setenv("FW_PMAP_TIMEOUT", "60000", 1);
    fw_checkpmap(htonl(INADDR_LOOPBACK));

    constexpr int HOSTS = 200, WINDOW = 16;
    R.sent_at.assign(HOSTS, 0);
    // Warm the child's cache.
    for (int i = 0; i < HOSTS; i++) {
        R.outstanding++;
        fwd_hostname(htonl(0x0a000000 + static_cast<uint32_t>(i)), answered, nullptr);
    }
    while (R.outstanding > 0)
        T_event_once();
    R.lat.clear();
    double t0 = bench_now(), end = t0 + 3;
    int next = 0;
    long total = 0;
    while (bench_now() < end) {
        while (R.outstanding < WINDOW) {
            int i = next++ % HOSTS;
            // One question per host at a time, so each answer finds its time.
            R.sent_at[static_cast<size_t>(i)] = bench_now();
            R.outstanding++;
            fwd_hostname(htonl(0x0a000000 + static_cast<uint32_t>(i)), answered, nullptr);
            total++;
        }
        T_event_once();
    }
    while (R.outstanding > 0)
        T_event_once();
    double secs = bench_now() - t0;
    std::sort(R.lat.begin(), R.lat.end());
    double p99 = R.lat.empty() ? 0 : R.lat[R.lat.size() * 99 / 100] * 1000;
    printf("cached answers through the child with a portmapper stalled: %.0f/s (%zu in %.1f s), p99 %.2f ms "
           "(goal: >= 10000/s, p99 < 10 ms)\n",
           static_cast<double>(R.lat.size()) / secs, R.lat.size(), secs, p99);
    printf("child starts %llu, resolver calls in this process %llu\n",
           static_cast<unsigned long long>(fwdom_stats()->child_starts),
           static_cast<unsigned long long>(fwdom_stats()->resolver_calls));
    fwdom_stop();
    close(l);
    return 0;
}
