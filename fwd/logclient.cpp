// The client logger: the collector's records forwarded to a log server.
//
// Nothing is lost: a record is forwarded only while a server connection is
// up and the bounded queue has room; otherwise log_add writes it to the
// local log file. Records are enciphered in a copy as they leave the queue
// (the file never sees cipher text). Records written to the socket in the
// last FWD_LOG_RETAIN_MS (2 s) are kept, and when the server goes down
// they go to the local file as well, with everything still queued: what
// the server had not read when it died is kept here (a record may then be
// in both files, never in neither).
#include "fwd/logsrv.h"

#include "fwd/event.h"
#include "fwd/fwauth.h"
#include "fwd/fwcomm.h"
#include "fwd/fwdserve.h"
#include "fwlog/fwlogfile.h"
#include "fwlog/fwlogger.h"
#include "fwu/error.h"
#include "fwu/hostaddr.h"

#include <arpa/inet.h>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

enum class St { IDLE, CONNECTING, HANDSHAKE, UP };

struct Rec {
    std::vector<unsigned char> bytes;  // header and data, external form, clear
    int64_t sent_at = 0;
};

struct Client {
    std::vector<std::string> servers;
    int port = FW_LOG_PORT;
    bool retry = true;
    size_t next = 0;            // the server to try next
    St st = St::IDLE;
    int fd = -1;
    std::string server;
    std::deque<Rec> queue;      // not yet written
    std::deque<Rec> sent;       // written, kept for the retain time
    std::vector<unsigned char> out;  // enciphered bytes in flight
    size_t out_off = 0;
    size_t out_recs = 0;        // queue records covered by out
    bool writing = false;       // watched for writability
    bool bypass = false;        // write to the file (draining)
    int64_t last_new = -1;
    logclient_stats stats;
};
Client C;

constexpr size_t QUEUE_MAX = 16384;

void try_next();
void retry_timer(void *);

void write_local(const Rec &r)
{
    fwlogrec h;
    x2fwlogrec(r.bytes.data(), &h);
    C.bypass = true;
    log_add(&h, r.bytes.data() + FWLOGREC_SIZE, int(r.bytes.size()) - FWLOGREC_SIZE);
    C.bypass = false;
    C.stats.local++;
}

void down(const char *why)
{
    if (C.st != St::UP)
        return;
    error(0, 0, "Log Server %s went down", C.server.c_str());
    if (why)
        herror("log_send: %s", why);
    C.stats.downs++;
    T_event_del_socket(C.fd);
    if (C.writing)
        T_event_del_out_socket(C.fd);
    C.writing = false;
    fwcomm_setcrypto(C.fd, nullptr, 0);
    fwcomm_close(C.fd);
    C.fd = -1;
    C.st = St::IDLE;
    // Oldest first: what may not have reached the server, then the queue.
    for (const Rec &r : C.sent)
        write_local(r);
    for (const Rec &r : C.queue)
        write_local(r);
    C.sent.clear();
    C.queue.clear();
    C.out.clear();
    C.out_off = C.out_recs = 0;
    log_flush();
    C.next = 0;
    if (C.retry)
        T_event_sched(uint32_t(logsrv_env("FWD_LOG_RETRY_MS", int64_t(log_connect_retry_time) * 1000)), retry_timer, nullptr);
}

void prune_sent(int64_t now)
{
    int64_t keep = logsrv_env("FWD_LOG_RETAIN_MS", 2000);
    while (!C.sent.empty() && now - C.sent.front().sent_at > keep)
        C.sent.pop_front();
}

int on_writable(int, void *)
{
    if (C.st != St::UP)
        return 0;
    int64_t now = T_event_now();
    for (;;) {
        if (C.out_off == C.out.size()) {
            // The last piece went out whole: its records are sent.
            for (size_t i = 0; i < C.out_recs; i++) {
                C.queue.front().sent_at = now;
                C.sent.push_back(std::move(C.queue.front()));
                C.queue.pop_front();
                C.stats.sent++;
            }
            C.out.clear();
            C.out_off = C.out_recs = 0;
            if (C.queue.empty())
                break;
            for (size_t i = 0; i < C.queue.size() && C.out.size() < 65536; i++) {
                const auto &b = C.queue[i].bytes;
                size_t at = C.out.size();
                C.out.resize(at + b.size());
                comm_encrypt_buf(C.fd, b.data(), C.out.data() + at, b.size());
                C.out_recs++;
            }
        }
        ssize_t w = write(C.fd, C.out.data() + C.out_off, C.out.size() - C.out_off);
        if (w < 0 && errno == EINTR)
            continue;
        if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            break;
        if (w <= 0) {
            char m[80];
            snprintf(m, sizeof m, "sent %zu bytes of %zu", C.out_off, C.out.size());
            down(m);
            return 0;
        }
        C.out_off += size_t(w);
    }
    prune_sent(now);
    bool want = !C.queue.empty();
    if (want && !C.writing && T_event_set_out_socket(C.fd, on_writable, nullptr) == 0)
        C.writing = true;
    else if (!want && C.writing) {
        T_event_del_out_socket(C.fd);
        C.writing = false;
    }
    return 0;
}

// The sender installed in log_add: 0 when the record is queued for the
// server, -1 to have it written to the local file.
int sender(const void *hdr, int hlen, const void *data, int dlen)
{
    if (C.bypass || C.st != St::UP || dlen > LOG_MAXDATA || C.queue.size() >= QUEUE_MAX)
        return -1;
    Rec r;
    r.bytes.resize(size_t(hlen + dlen));
    memcpy(r.bytes.data(), hdr, size_t(hlen));
    if (dlen)
        memcpy(r.bytes.data() + hlen, data, size_t(dlen));
    C.queue.push_back(std::move(r));
    if (!C.writing && T_event_set_out_socket(C.fd, on_writable, nullptr) == 0)
        C.writing = true;
    return 0;
}

// Input from the server: requests to resend the formats. What came is
// drained; end of file or an error is the server going down.
int on_input(int fd, void *)
{
    unsigned char buf[512];
    bool asked = false;
    for (;;) {
        ssize_t r = read(fd, buf, sizeof buf);
        if (r < 0 && errno == EINTR)
            continue;
        if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            break;
        if (r <= 0) {
            down(r == 0 ? "the server closed" : strerror(errno));
            return 0;
        }
        comm_decrypt_buf(fd, buf, size_t(r));
        asked = true;
    }
    int64_t now = T_event_now();
    if (asked && (C.last_new < 0 || now - C.last_new >= logsrv_env("FWD_LOG_RESEND_MS", 5000))) {
        C.last_new = now;
        log_new();
    }
    return 0;
}

// The handshake, once the connect completed; its waits are bounded by the
// handshake deadline. 0, or -1 (fd closed).
int handshake(int fd)
{
    fwcomm_phase_start(fd, FWP_HANDSHAKE);
    if (writeint(fd, FW_VERSION) < 0) {
        fwcomm_close(fd);
        return -1;
    }
    std::optional<std::string> s;
    if (readstring(fd, &s, 100) < 0 || !s) {
        error(0, 0, "log_connect: peer failed to specify version");
        fwcomm_close(fd);
        return -1;
    }
    bool hex = s->size() == 8;
    for (char ch : *s)
        hex = hex && isxdigit(static_cast<unsigned char>(ch));
    unsigned long v = hex ? strtoul(s->c_str(), nullptr, 16) : 0;
    std::string method;
    if (v) {
        herror("log_connect: servers version is %lx", v);
        fwcomm_setversion(fd, v >= unsigned(FW_VERSION) ? FW_VERSION : int32_t(v));
        if (fw_exchange_ips(fd) < 0)
            return -1;
        std::optional<std::string> t;
        if (readstring(fd, &t, 100) < 0) {
            error(0, 0, "log_connect: peer failed to specify auth type");
            fwcomm_close(fd);
            return -1;
        }
        method = t ? *t : "";
    } else {
        fwcomm_setversion(fd, FW_VERSION_ZERO);
        if (fw_exchange_ips(fd) < 0)
            return -1;
        method = *s;
    }
    if (fw_auth_identify(fd, "log", method.c_str()) != 1) {
        error(0, 0, "Authentication for Log failed");
        fwcomm_close(fd);
        return -1;
    }
    fwcomm_phase_start(fd, FWP_NONE);
    return 0;
}

void connect_timeout(void *)
{
    if (C.st != St::CONNECTING)
        return;
    herror("log_connect: %s did not answer in time", C.server.c_str());
    T_event_del_out_socket(C.fd);
    close(C.fd);
    C.fd = -1;
    C.st = St::IDLE;
    try_next();
}

// The end of a handshake: up, or on to the next server.
void handshake_done(int fd, int rc)
{
    if (C.st != St::HANDSHAKE) {
        if (rc == 0)
            fwcomm_close(fd);
        return;
    }
    if (rc < 0) {
        C.st = St::IDLE;
        try_next();
        return;
    }
    log_add_sys(LOGSYS_SENDING, C.server.c_str());
    log_flush();
    C.fd = fd;
    C.st = St::UP;
    T_event_set_socket(fd, on_input, nullptr);
    error(0, 0, "Connected to Log Server %s", C.server.c_str());
    // The server learns the formats and interface names from the start.
    C.last_new = T_event_now();
    log_new();
}

int on_connected(int fd, void *)
{
    if (C.st != St::CONNECTING)
        return 0;
    T_event_desched(connect_timeout, nullptr);
    T_event_del_out_socket(fd);
    int err = 0;
    socklen_t l = sizeof err;
    getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &l);
    C.st = St::IDLE;
    C.fd = -1;
    if (err) {
        herror("log_connect: %s: %s", C.server.c_str(), strerror(err));
        close(fd);
        try_next();
        return 0;
    }
    // The handshake runs as a conversation of its own on the loop: a
    // server that answers slowly (or trickles) parks it, never the
    // daemon's collection and service.
    C.st = St::HANDSHAKE;
    if (fwd_spawn(fd, fwcomm_peer(fd), [](int cfd) { handshake_done(cfd, handshake(cfd)); }) < 0 &&
        C.st == St::HANDSHAKE) {
        C.st = St::IDLE;
        try_next();
    }
    return 0;
}

// Starts the connect to the next server in the list; when none is left,
// schedules the next round.
void try_next()
{
    while (C.next < C.servers.size()) {
        C.server = C.servers[C.next++];
        uint32_t a = 0;
        if (inet_pton(AF_INET, C.server.c_str(), &a) != 1)
            a = hostaddr(C.server.c_str());
        if (a == 0) {
            error(0, 0, "log_connect: unknown host %s", C.server.c_str());
            continue;
        }
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd < 0)
            continue;
        fwcomm_reset(fd);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = a;
        sa.sin_port = htons(uint16_t(C.port));
        if (connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) < 0 && errno != EINPROGRESS) {
            herror("log_connect: %s: %s", C.server.c_str(), strerror(errno));
            close(fd);
            continue;
        }
        fwcomm_setpeer(fd, a);
        C.fd = fd;
        C.st = St::CONNECTING;
        T_event_set_out_socket(fd, on_connected, nullptr);
        T_event_sched(uint32_t(fwcomm_time_ms(FWT_CONNECT)), connect_timeout, nullptr);
        return;
    }
    error(0, 0, "Connection to log servers failed");
    C.next = 0;
    if (C.retry) {
        herror("Retrying...");
        T_event_sched(uint32_t(logsrv_env("FWD_LOG_RETRY_MS", int64_t(log_connect_retry_time) * 1000)), retry_timer, nullptr);
    }
}

void retry_timer(void *)
{
    if (C.st == St::IDLE)
        try_next();
}

}  // namespace

int logclient_start(char **servers, int n, int port, int retry)
{
    C.servers.assign(servers, servers + n);
    C.port = int(logsrv_env("FWD_LOG_PORT", port > 0 ? port : FW_LOG_PORT));
    C.retry = retry != 0;
    log_set_sender(sender);
    try_next();
    return 0;
}

bool logclient_up()
{
    return C.st == St::UP;
}

logclient_stats logclient_get_stats()
{
    return C.stats;
}

void logclient_stop()
{
    if (C.st == St::HANDSHAKE)
        C.st = St::IDLE;  // the handshake's end then closes its connection
    if (C.st == St::UP) {
        // Whatever the socket takes now goes; the rest is kept here.
        on_writable(C.fd, nullptr);
        C.retry = false;
        down(nullptr);
    }
    log_set_sender(nullptr);
}
