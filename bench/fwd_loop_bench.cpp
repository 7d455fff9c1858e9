// Event-loop dispatch cost: 10,000 pending timers and a growing number of
// idle watched sockets beside 4 active ones. Each round makes the active
// sockets readable and times one pass (best of three batches); the cost per
// ready socket should stay flat as the idle sockets grow. For comparison,
// one poll(2) over the same descriptors, the cost a loop that hands every
// watched descriptor to the kernel on each pass pays on top. Also the cost
// of scheduling and removing a timer among 10,000.
#include "bench/bench_util.h"
#include "fwd/event.h"

#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <vector>

namespace {

constexpr int kTimers = 10000;
constexpr int kActive = 4;
constexpr int kRounds = 5000;  // per batch

long ready_calls = 0;

int drain(int fd, void *)
{
    char c;
    while (read(fd, &c, 1) > 0) {
    }
    ready_calls++;
    return 0;
}

void never(void *) {}

bool pair(int sv[2])
{
    return socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, sv) == 0;
}

} // namespace

int main()
{
    rlimit rl{};
    getrlimit(RLIMIT_NOFILE, &rl);
    rl.rlim_cur = rl.rlim_max;
    setrlimit(RLIMIT_NOFILE, &rl);

    // Timers due between 10 and 20 minutes from now: pending, never due.
    double t0 = bench_now();
    for (int i = 0; i < kTimers; i++)
        T_event_sched(600000 + static_cast<uint32_t>((i * 7919) % 600000), never,
                      reinterpret_cast<void *>(static_cast<uintptr_t>(i)));
    double sched_ns = (bench_now() - t0) * 1e9 / kTimers;
    // Remove and put back 1,000 of them (desched scans for the earliest match).
    t0 = bench_now();
    for (int i = 0; i < 1000; i++) {
        void *arg = reinterpret_cast<void *>(static_cast<uintptr_t>(i * 10));
        T_event_desched(never, arg);
        T_event_sched(600000, never, arg);
    }
    double resched_ns = (bench_now() - t0) * 1e9 / 1000;
    printf("%d timers: schedule %.0f ns each; desched + schedule again %.0f ns\n\n", kTimers, sched_ns, resched_ns);

    std::vector<int> active_peer, active_watched;
    for (int i = 0; i < kActive; i++) {
        int sv[2];
        if (!pair(sv)) {
            perror("socketpair");
            return 1;
        }
        T_event_set_socket(sv[0], drain, nullptr);
        active_peer.push_back(sv[1]);
        active_watched.push_back(sv[0]);
    }

    printf("%12s %10s %16s %12s %10s\n", "idle_socks", "pass_us", "ns/ready_sock", "poll(2)_us", "peak_kb");
    std::vector<int> idle;
    std::vector<pollfd> all;
    for (int fd : active_watched)
        all.push_back({fd, POLLIN, 0});
    for (int want : {0, 250, 500, 1000, 2000}) {
        while (static_cast<int>(idle.size()) / 2 < want) {
            int sv[2];
            if (!pair(sv)) {
                perror("socketpair (raise the descriptor limit)");
                return 1;
            }
            T_event_set_socket(sv[0], drain, nullptr);
            idle.push_back(sv[0]);
            idle.push_back(sv[1]);
            all.push_back({sv[0], POLLIN, 0});
        }
        double best = 1e9, best_poll = 1e9;
        bool missed = false;
        for (int batch = 0; batch < 3; batch++) {
            ready_calls = 0;
            double in_loop = 0;
            for (int r = 0; r < kRounds; r++) {
                for (int fd : active_peer)
                    if (write(fd, "x", 1) != 1)
                        return 1;
                double a = bench_now();
                T_event_once();
                in_loop += bench_now() - a;
            }
            missed |= ready_calls != static_cast<long>(kRounds) * kActive;
            best = std::min(best, in_loop / kRounds);
            double a = bench_now();
            for (int r = 0; r < 500; r++)
                poll(all.data(), all.size(), 0);
            best_poll = std::min(best_poll, (bench_now() - a) / 500);
        }
        printf("%12d %10.2f %16.0f %12.2f %10ld%s\n", want, best * 1e6, best * 1e9 / kActive, best_poll * 1e6,
               bench_peak_rss_kb(), missed ? "  MISSED READY SOCKETS" : "");
    }
    T_event_reset();
    for (int fd : idle)
        close(fd);
    for (size_t i = 0; i < active_peer.size(); i++) {
        close(active_peer[i]);
        close(active_watched[i]);
    }
    return 0;
}
