// Peer authentication over loopback: whole management handshakes (TCP
// connect, method name, the method's exchange, the result) per second for
// S/KEY (a one-time password checked and the account updated on disk, the
// chain renewed every 95 logins) and for vnta (nonces, HMAC proofs both
// ways, the channel key), beside a TLS 1.3 handshake with a pre-shared key
// (OpenSSL's library, psk_dhe_ke, AES-128-GCM) on the same connections in
// the same run. Server and client are two processes; goal: >= 2,000/s each
// on one core, i.e. per CPU second of the two together.
#include "bench/bench_util.h"
#include "fwd/fwauth.h"
#include "fwd/fwcomm.h"
#include "fwu/error.h"
#include "fwu/fwdir.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

namespace {

constexpr uint32_t LOOP = 0x0100007f;   // 127.0.0.1
const unsigned char PSK[32] = {7, 1, 4, 2, 8, 5, 7, 1, 4, 2, 8, 5, 7, 1, 4, 2,
                               8, 5, 7, 1, 4, 2, 8, 5, 7, 1, 4, 2, 8, 5, 7, 1};

// CPU seconds of this process and its waited-for children so far.
double cpu_now()
{
    rusage a{}, b{};
    getrusage(RUSAGE_SELF, &a);
    getrusage(RUSAGE_CHILDREN, &b);
    auto sec = [](const timeval &t) { return t.tv_sec + t.tv_usec / 1e6; };
    return sec(a.ru_utime) + sec(a.ru_stime) + sec(b.ru_utime) + sec(b.ru_stime);
}

// One measurement: handshakes per second of wall time, and per second of
// CPU time of both ends together (what one core would do, whatever else
// the machine runs).
struct Rate {
    double wall, cpu;
};

int connect_loop(int port)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = LOOP;
    sin.sin_port = htons(static_cast<uint16_t>(port));
    if (connect(fd, reinterpret_cast<sockaddr *>(&sin), sizeof sin) < 0) {
        perror("connect");
        exit(1);
    }
    return fd;
}

// ---- ours ------------------------------------------------------------------

Rate run_method(const char *method, int n)
{
    std::vector<fwusr_entry> t(2);
    t[0].client = true;
    t[0].segs.push_back({method, {"*"}});
    t[1].srcs.push_back({0, 0});
    t[1].segs.push_back({method, {"*"}});
    fwusr_set(t);
    int lfd = fw_establish_addr(LOOP, 0, 0);
    int port = fw_local_port(lfd);
    pid_t pid = fork();
    if (pid == 0) {
        for (int i = 0; i < n; i++) {
            int fd = fw_get_connection(lfd);
            if (fd < 0)
                _exit(1);
            if (fw_auth_verify(fd, "stat") != 1)
                _exit(2);
            fwcomm_close(fd);
        }
        _exit(0);
    }
    close(lfd);
    double c0 = cpu_now();
    double t0 = bench_now();
    for (int i = 0; i < n; i++) {
        int fd = connect_loop(port);
        fcntl(fd, F_SETFL, O_NONBLOCK);
        fwcomm_reset(fd);
        fwcomm_setpeer(fd, LOOP);
        std::optional<std::string> m;
        if (readstring(fd, &m, FW_AUTH_MAXNAME) < 0 || fw_auth_identify(fd, "stat", m ? m->c_str() : "") != 1) {
            fprintf(stderr, "%s handshake %d failed\n", method, i);
            exit(1);
        }
        fwcomm_close(fd);
    }
    double dt = bench_now() - t0;
    int st = 0;
    waitpid(pid, &st, 0);
    if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) {
        fprintf(stderr, "%s server failed (%d)\n", method, st);
        exit(1);
    }
    return {n / dt, n / (cpu_now() - c0)};
}

// ---- TLS 1.3 with a pre-shared key -----------------------------------------

SSL_SESSION *psk_session()
{
    SSL_SESSION *s = SSL_SESSION_new();
    SSL_SESSION_set1_master_key(s, PSK, sizeof PSK);
    SSL_SESSION_set_protocol_version(s, TLS1_3_VERSION);
    return s;
}

int find_psk(SSL *ssl, const unsigned char *id, size_t len, SSL_SESSION **sess)
{
    if (len != 4 || memcmp(id, "mgmt", 4) != 0) {
        *sess = nullptr;
        return 1;
    }
    SSL_SESSION *s = psk_session();
    const unsigned char cid[2] = {0x13, 0x01};
    SSL_SESSION_set_cipher(s, SSL_CIPHER_find(ssl, cid));
    *sess = s;
    return 1;
}

int use_psk(SSL *ssl, const EVP_MD *, const unsigned char **id, size_t *len, SSL_SESSION **sess)
{
    SSL_SESSION *s = psk_session();
    const unsigned char cid[2] = {0x13, 0x01};
    SSL_SESSION_set_cipher(s, SSL_CIPHER_find(ssl, cid));
    *id = reinterpret_cast<const unsigned char *>("mgmt");
    *len = 4;
    *sess = s;
    return 1;
}

Rate run_tls(int n)
{
    int lfd = fw_establish_addr(LOOP, 0, 0);
    int port = fw_local_port(lfd);
    pid_t pid = fork();
    if (pid == 0) {
        SSL_CTX *ctx = SSL_CTX_new(TLS_server_method());
        SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION);
        SSL_CTX_set_ciphersuites(ctx, "TLS_AES_128_GCM_SHA256");
        SSL_CTX_set_psk_find_session_callback(ctx, find_psk);
        SSL_CTX_set_num_tickets(ctx, 0);
        for (int i = 0; i < n; i++) {
            int fd = accept(lfd, nullptr, nullptr);
            SSL *ssl = SSL_new(ctx);
            SSL_set_fd(ssl, fd);
            if (SSL_accept(ssl) != 1)
                _exit(2);
            char b;
            SSL_read(ssl, &b, 1);   // one byte: the handshake is done on both sides
            SSL_free(ssl);
            close(fd);
        }
        _exit(0);
    }
    close(lfd);
    SSL_CTX *ctx = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION);
    SSL_CTX_set_ciphersuites(ctx, "TLS_AES_128_GCM_SHA256");
    SSL_CTX_set_psk_use_session_callback(ctx, use_psk);
    double c0 = cpu_now();
    double t0 = bench_now();
    for (int i = 0; i < n; i++) {
        int fd = connect_loop(port);
        SSL *ssl = SSL_new(ctx);
        SSL_set_fd(ssl, fd);
        if (SSL_connect(ssl) != 1) {
            fprintf(stderr, "TLS handshake %d failed\n", i);
            exit(1);
        }
        SSL_write(ssl, "x", 1);
        SSL_free(ssl);
        close(fd);
    }
    double dt = bench_now() - t0;
    int st = 0;
    waitpid(pid, &st, 0);
    SSL_CTX_free(ctx);
    if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) {
        fprintf(stderr, "TLS server failed (%d)\n", st);
        exit(1);
    }
    return {n / dt, n / (cpu_now() - c0)};
}

}  // namespace

int main(int argc, char **argv)
{
    int n = argc > 1 ? atoi(argv[1]) : 3000;
    signal(SIGPIPE, SIG_IGN);
    // The key files on a memory file system: each S/KEY login writes the
    // account (and the client its position) synchronously, which on a disk
    // costs a sync per login whatever the code does. FWAUTH_BENCH_DIR=/tmp
    // measures that instead.
    const char *base = getenv("FWAUTH_BENCH_DIR");
    if (!base)
        base = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
    std::string dir = std::string(base) + "/fwauth-bench-XXXXXX";
    char *tmpl = dir.data();
    if (!mkdtemp(tmpl))
        return 1;
    fwdir = tmpl;
    mkdir((fwdir + "/conf").c_str(), 0700);
    fwkey_chain c;
    c.last = c.len = fwchainlen;
    if (fwkey_put("bench-secret", "127.0.0.1", 1) < 0 || fwkey_putchain("127.0.0.1", c) < 0 ||
        skeymakey("127.0.0.1", "bench-secret", "127.0.0.1", fwchainlen) < 0 ||
        vnta_set_password("bench-secret", "127.0.0.1") < 0)
        return 1;

    Rate tls = run_tls(n);
    Rate skey = run_method("skey", n);
    Rate vnta = run_method("vnta", n);
    Rate none = run_method("none", n);
    printf("handshakes over loopback, %d each (two processes), key files in %s\n", n, base);
    printf("per second of wall time and per CPU second of both ends (one core), goal >= 2000:\n");
    printf("                                     wall        cpu   cpu vs TLS\n");
    printf("  none (connect + exchange only) %8.0f /s %8.0f /s\n", none.wall, none.cpu);
    printf("  skey                           %8.0f /s %8.0f /s   %.2fx\n", skey.wall, skey.cpu, skey.cpu / tls.cpu);
    printf("  vnta                           %8.0f /s %8.0f /s   %.2fx\n", vnta.wall, vnta.cpu, vnta.cpu / tls.cpu);
    printf("  TLS 1.3 PSK (OpenSSL library)  %8.0f /s %8.0f /s\n", tls.wall, tls.cpu);
    std::string cmd = std::string("rm -rf ") + tmpl;
    return system(cmd.c_str()) == 0 ? 0 : 1;
}
