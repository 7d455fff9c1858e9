// The call protocol's costs, each beside its yardstick in the same run:
//   1. marshalling a 10-file, 8 MiB load file set (written by one process
//      with al_putout, read by another with al_getout over a local stream
//      loopback connection), in clear and enciphered, against the raw QRX1 key stream over
//      the same bytes (goals: >= 100 MB/s in clear; enciphered within 2x of
//      the raw cipher);
//   2. a whole "stat" call (connect, version, addresses, method "none",
//      request, reply, end marker, close) over loopback against a bare TCP
//      connection carrying the same bytes as one request and one response
//      (goal: within 1.5x).
// Loopback only, ephemeral ports.
#include "bench/bench_util.h"
#include "fwcrypto/qrx1.h"
#include "fwd/alist.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <sys/resource.h>
#include <cstring>

namespace {

const unsigned char KEY[16] = {7, 1, 7, 2, 7, 3, 7, 4, 7, 5, 7, 6, 7, 7, 7, 8};

double cpu_seconds(int who)
{
    rusage ru{};
    getrusage(who, &ru);
    return ru.ru_utime.tv_sec + ru.ru_stime.tv_sec + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

al_fileset make_fileset()
{
    static const char *sfx[] = {"fc", "ft", "lg", "ifs", "set", "objects", "db", "fc", "ft", "lg"};
    al_fileset s;
    s.present = true;
    size_t total = 8u << 20;
    for (int i = 0; i < 10; i++) {
        size_t n = i == 0 ? total / 2 : total / 2 / 9 + (i == 9 ? total / 2 % 9 : 0);
        std::string d(n, '\0');
        for (size_t k = 0; k < n; k++)
            d[k] = static_cast<char>(k * 131 + i);
        s.files.push_back({sfx[i], std::move(d)});
    }
    return s;
}

size_t fileset_bytes(const al_fileset &s)
{
    size_t n = 0;
    for (const fw_fileent &f : s.files)
        n += f.data.size();
    return n;
}

int listen_loopback(int *port)
{
    int l = fw_establish_addr(htonl(INADDR_LOOPBACK), 0, FW_REUSEADDR);
    *port = fw_local_port(l);
    return l;
}

// The processor time each side used in the last marshal_rate, as MB/s:
// what the wall-clock rate would be if each side had a processor of its
// own (the machine may be busy with other work).
double writer_cpu_rate, reader_cpu_rate;

// MB/s of reps transfers of the set from a child to this process over a
// loopback management connection.
double marshal_rate(const al_fileset &set, bool cipher, int reps)
{
    double child0 = cpu_seconds(RUSAGE_CHILDREN), self0 = cpu_seconds(RUSAGE_SELF);
    int port;
    int l = listen_loopback(&port);
    pid_t pid = fork();
    if (pid == 0) {
        int s = fw_get_connection(l);
        if (s < 0)
            _exit(1);
        if (cipher)
            fwcomm_setcrypto(s, KEY, 0);
        int r = fw_conversation([&] {
            for (int i = 0; i < reps; i++)
                al_putout(s, AL_FETCH, 0, &set);
            return 0;
        });
        fwcomm_close(s);
        _exit(r == 0 ? 0 : 1);
    }
    close(l);
    int c = fw_get_connected_tcp_ms(htonl(INADDR_LOOPBACK), port, 5000);
    if (cipher)
        fwcomm_setcrypto(c, KEY, 1);
    double t0 = bench_now();
    int ok = fw_conversation([&] {
        for (int i = 0; i < reps; i++) {
            int32_t rc;
            al_fileset got;
            al_getout(c, AL_FETCH, &rc, &got);
            if (got.files.size() != 10)
                return -1;
        }
        return 0;
    });
    double t = bench_now() - t0;
    double self = cpu_seconds(RUSAGE_SELF) - self0;
    int status;
    waitpid(pid, &status, 0);
    double child = cpu_seconds(RUSAGE_CHILDREN) - child0;
    double mb = static_cast<double>(fileset_bytes(set)) * reps / 1e6;
    writer_cpu_rate = mb / child;
    reader_cpu_rate = mb / self;
    fwcomm_close(c);
    if (ok < 0 || status != 0) {
        fprintf(stderr, "marshalling failed\n");
        exit(1);
    }
    return static_cast<double>(fileset_bytes(set)) * reps / t / 1e6;
}

double raw_cpu_rate;

double qrx1_rate(const al_fileset &set, int reps)
{
    std::vector<std::string> copy;
    for (const fw_fileent &f : set.files)
        copy.push_back(f.data);
    qrx1_stream st;
    qrx1_stream_init(&st, KEY);
    double c0 = cpu_seconds(RUSAGE_SELF);
    double t0 = bench_now();
    for (int i = 0; i < reps; i++)
        for (std::string &d : copy)
            qrx1_stream_xor(&st, reinterpret_cast<unsigned char *>(d.data()), d.size());
    double t = bench_now() - t0;
    raw_cpu_rate = static_cast<double>(fileset_bytes(set)) * reps / 1e6 / (cpu_seconds(RUSAGE_SELF) - c0);
    return static_cast<double>(fileset_bytes(set)) * reps / t / 1e6;
}

fw_status status_rec()
{
    fw_status s{};
    strcpy(s.ifname, "le0");
    strcpy(s.id.name, "Standard");
    s.seen = 10;
    return s;
}

// The daemon's side of one "stat" conversation with method "none".
int serve_stat(int s)
{
    // Corked for the whole conversation: each answer leaves in one piece
    // when the daemon next reads.
    fwcomm_corked cork(s);
    return fw_conversation([&] {
        if (fw_get_version(s) < 0)
            return -1;
        uint32_t code = ReadInt(s);
        WriteInt(s, FW_VERSION);
        // The method (chosen by the socket's peer) goes out with the
        // version and address, before the peer's claim is read.
        if (fw_send_ip(s) < 0)
            return -1;
        WriteString(s, "none");
        WriteInt(s, 1);
        if (fw_recv_ip(s) < 0)
            return -1;
        std::vector<std::string> t;
        int32_t max;
        al_getin(s, code, &t, &max);
        std::vector<fw_status> r{status_rec()};
        al_putout(s, code, 1, &r);
        ReadInt(s);
        return 0;
    });
}

// Calls per second of the whole "stat" call.
double stat_rate(int n)
{
    int port;
    int l = listen_loopback(&port);
    pid_t pid = fork();
    if (pid == 0) {
        for (int i = 0; i < n; i++) {
            int s = fw_get_connection(l);
            if (s < 0)
                _exit(1);
            serve_stat(s);
            fwcomm_close(s);
        }
        _exit(0);
    }
    close(l);
    std::vector<std::string> targets{"localhost"};
    double t0 = bench_now();
    for (int i = 0; i < n; i++) {
        int c = fw_callsocket("127.0.0.1", port, 5);
        int32_t rc = -1;
        std::vector<fw_status> recs;
        fw_conversation([&] {
            al_call(c, AL_STAT, &targets, 64);
            al_getout(c, AL_STAT, &rc, al_max(&recs, 64));
            al_call(c, 0);
            return 0;
        });
        fwcomm_close(c);
        if (rc != 1) {
            fprintf(stderr, "stat call failed\n");
            exit(1);
        }
    }
    double t = bench_now() - t0;
    waitpid(pid, nullptr, 0);
    return n / t;
}

// Blocking exact read or write on a plain socket.
void full(int fd, char *p, size_t n, bool rd)
{
    while (n) {
        ssize_t k = rd ? read(fd, p, n) : write(fd, p, n);
        if (k <= 0)
            exit(1);
        p += k;
        n -= k;
    }
}

// Calls per second of a bare TCP connection moving the same bytes: the
// client's bytes as one request, the daemon's as one response.
double bare_rate(int n, size_t reqlen, size_t replen)
{
    int port;
    int l = listen_loopback(&port);
    pid_t pid = fork();
    if (pid == 0) {
        std::string req(reqlen, '\0'), rep(replen, 'r');
        for (int i = 0; i < n; i++) {
            int s = accept(l, nullptr, nullptr);
            int on = 1;
            setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
            full(s, req.data(), reqlen, true);
            full(s, rep.data(), replen, false);
            close(s);
        }
        _exit(0);
    }
    close(l);
    std::string req(reqlen, 'q'), rep(replen, '\0');
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(static_cast<uint16_t>(port));
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    double t0 = bench_now();
    for (int i = 0; i < n; i++) {
        int c = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int on = 1;
        setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        if (connect(c, reinterpret_cast<sockaddr *>(&sin), sizeof sin) < 0)
            exit(1);
        full(c, req.data(), reqlen, false);
        full(c, rep.data(), replen, true);
        close(c);
    }
    double t = bench_now() - t0;
    waitpid(pid, nullptr, 0);
    return n / t;
}

} // namespace

int main()
{
    signal(SIGPIPE, SIG_IGN);
    al_fileset set = make_fileset();
    const int reps = 6;
    double raw = qrx1_rate(set, reps);
    double clear = marshal_rate(set, false, reps);
    double cw = writer_cpu_rate, cr = reader_cpu_rate;
    double enc = marshal_rate(set, true, reps);
    double ew = writer_cpu_rate, er = reader_cpu_rate;
    printf("load file set of 10 files, %.1f MiB, encode + decode (%d times):\n",
           fileset_bytes(set) / 1048576.0, reps);
    printf("  marshalling in clear:      %8.1f MB/s   (goal >= 100; per side's processor time: writer %.0f, "
           "reader %.0f MB/s)\n",
           clear, cw, cr);
    printf("  marshalling enciphered:    %8.1f MB/s   (per side's processor time: writer %.0f, reader %.0f MB/s)\n",
           enc, ew, er);
    printf("  raw QRX1 key stream:       %8.1f MB/s   (processor time: %.0f MB/s)\n", raw, raw_cpu_rate);
    printf("  enciphered vs raw QRX1:    %8.2fx slower (wall clock), %.2fx (slower side's processor time "
           "against the cipher's); goal <= 2\n",
           raw / enc, raw_cpu_rate / std::min(ew, er));

    // The stat conversation's bytes: client 4+4+4 + (4+4+10) + 4 + 4 = 38,
    // daemon 4+4+(4+5)+4 + 4+(4+88) = 117. Rounds alternate between the
    // two; the best round of each counts (the machine may be busy).
    const int calls = 400, rounds = 6;
    stat_rate(50);  // warm up
    bare_rate(50, 38, 117);
    double stat = 0, bare = 0;
    for (int r = 0; r < rounds; r++) {
        stat = std::max(stat, stat_rate(calls));
        bare = std::max(bare, bare_rate(calls, 38, 117));
    }
    printf("stat call round trip over loopback (best of %d rounds of %d calls):\n", rounds, calls);
    printf("  stat call:                 %8.0f calls/s  (%.1f us each)\n", stat, 1e6 / stat);
    printf("  bare TCP request/response: %8.0f calls/s  (%.1f us each)\n", bare, 1e6 / bare);
    printf("  ratio:                     %8.2fx          (goal <= 1.5)\n", bare / stat);
    return 0;
}
