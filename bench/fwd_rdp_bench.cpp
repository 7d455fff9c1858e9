// RDP request/reply round trips over loopback beside a bare UDP echo of the
// same datagram sizes, in the same run: a server process answers each
// request with its own set; the client sends one request at a time and
// waits in the event loop for the reply. Goal: RDP within 2x of the bare
// echo. The round trips are kept below the message table's 8192 entries
// (each exchange stays in the tables for duplicate detection).
#include "bench_util.h"

#include "fwd/event.h"
#include "fwd/rdp.h"
#include "fwset/fwset.h"
#include "fwset/fwsetio.h"

#include <arpa/inet.h>
#include <csignal>
#include <cstdio>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

constexpr int N = 3000;

int echo(int, const rdp_key *key, fwset *set, const unsigned char *, int, void *)
{
    rdp_reply(key, set, nullptr, 0, nullptr, nullptr);
    return 0;
}

int done_cb(int code, const rdp_key *, fwset *, const unsigned char *, int, void *arg)
{
    *static_cast<int *>(arg) = code == 0 ? 1 : -1;
    return 0;
}

sockaddr_in lo(int port)
{
    sockaddr_in s{};
    s.sin_family = AF_INET;
    s.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    s.sin_port = htons(static_cast<uint16_t>(port));
    return s;
}

// The server: RDP with an echo agent, or a bare UDP echo; its port on the pipe.
pid_t server(bool rdp, int *port)
{
    int p[2];
    if (pipe(p) < 0)
        return -1;
    pid_t pid = fork();
    if (pid == 0) {
        close(p[0]);
        int pt = 0;
        if (rdp) {
            rdp_bind_addr(htonl(INADDR_LOOPBACK), 0);
            rdp_agent_bind(7, echo, nullptr, 0);
            pt = rdp_port();
            if (write(p[1], &pt, sizeof pt) != sizeof pt)
                _exit(1);
            T_event_mainloop();
            _exit(0);
        }
        int s = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a = lo(0);
        bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a);
        socklen_t l = sizeof a;
        getsockname(s, reinterpret_cast<sockaddr *>(&a), &l);
        pt = ntohs(a.sin_port);
        if (write(p[1], &pt, sizeof pt) != sizeof pt)
            _exit(1);
        unsigned char buf[9000];
        for (;;) {
            sockaddr_in from{};
            socklen_t fl = sizeof from;
            ssize_t r = recvfrom(s, buf, sizeof buf, 0, reinterpret_cast<sockaddr *>(&from), &fl);
            if (r > 0)
                sendto(s, buf, static_cast<size_t>(r), 0, reinterpret_cast<sockaddr *>(&from), fl);
        }
    }
    close(p[1]);
    if (read(p[0], port, sizeof *port) != sizeof *port)
        return -1;
    close(p[0]);
    return pid;
}

}  // namespace

int main()
{
    std::string text = "(req :payload (" + std::string(100, 'x') + "))";
    fwset_held set(sio_sread(text.c_str()));
    int size = RDP_HDR + static_cast<int>(text.size()) + 1;

    double best_rdp = 0, best_udp = 0;
    for (int round = 0; round < 3; round++) {
        int port = 0;
        pid_t s = server(true, &port);
        T_event_reset();
        rdp_bind_addr(htonl(INADDR_LOOPBACK), 0);
        rdp_init();
        sockaddr_in to = lo(port);
        double t0 = bench_now();
        int ok = 0;
        for (int i = 0; i < N; i++) {
            int done = 0;
            if (rdp_sendto(&to, 7, set.get(), nullptr, 0, done_cb, &done) < 0)
                break;
            while (!done)
                T_event_once();
            ok += done == 1;
        }
        double rdp_rate = ok / (bench_now() - t0);
        rdp_shutdown();
        kill(s, SIGKILL);
        waitpid(s, nullptr, 0);

        s = server(false, &port);
        int c = socket(AF_INET, SOCK_DGRAM, 0);
        to = lo(port);
        connect(c, reinterpret_cast<sockaddr *>(&to), sizeof to);
        std::vector<unsigned char> d(static_cast<size_t>(size), 'x'), back(9000);
        t0 = bench_now();
        for (int i = 0; i < N; i++) {
            send(c, d.data(), d.size(), 0);
            recv(c, back.data(), back.size(), 0);
        }
        double udp_rate = N / (bench_now() - t0);
        close(c);
        kill(s, SIGKILL);
        waitpid(s, nullptr, 0);
        best_rdp = std::max(best_rdp, rdp_rate);
        best_udp = std::max(best_udp, udp_rate);
        printf("round %d: rdp %.0f round trips/s (%d answered), udp echo %.0f/s\n", round + 1, rdp_rate, ok,
               udp_rate);
    }
    printf("RDP request/reply: %.0f/s; bare UDP echo of %d bytes: %.0f/s; ratio %.2fx (goal: within 2x)\n",
           best_rdp, size, best_udp, best_udp / best_rdp);
    return 0;
}
