// The log server: client loggers connect on port 257, authenticate for the
// service "log" and send their records, which go to this host's log file.
//
// Every log file stays readable on its own: a client's formats (log-info
// records) and interface list are cached with the generation of the file
// they were written to, and written again before the first record that
// needs them in a newer file. The cache is kept per (peer, origin, filter
// identity), so one client cannot change how another's records print, and
// a record's origin must be its connection's peer: one naming another host
// is counted, reported and filed under the peer.
#include "fwd/logsrv.h"

#include "fwd/fwdserve.h"

#include "fwd/event.h"
#include "fwd/fwauth.h"
#include "fwd/fwcomm.h"
#include "fwd/fwdserve.h"
#include "fwlog/fwlogfile.h"
#include "fwlog/fwlogger.h"
#include "fwu/error.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <tuple>
#include <sys/socket.h>
#include <unistd.h>

namespace {

struct Cached {
    std::vector<unsigned char> data;
    fwlogrec h{};
    unsigned gen = 0;
};
using Key = std::tuple<uint32_t, uint32_t, uint8_t>;  // peer, origin, fid

struct Server {
    int lfd = -1;
    std::map<int, std::unique_ptr<logsrv_conn>> conns;
    std::map<Key, Cached> cache;
};
Server S;

constexpr int64_t RESEND_MS_DEFAULT = 5000;

std::string dotted(uint32_t a)
{
    char b[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &a, b, sizeof b);
    return b;
}

void put(fwlogrec h, const unsigned char *data, int len)
{
    if (log_add(&h, data, len) < 0)
        error(0, 0, "log server: a record could not be stored");
}

// The client is asked for its formats again (one enciphered zero word),
// at most once per resend interval per connection.
void ask_resend(logsrv_conn *c)
{
    if (c->fd < 0)
        return;
    int64_t now = T_event_now();
    if (c->last_resend >= 0 && now - c->last_resend < logsrv_env("FWD_LOG_RESEND_MS", RESEND_MS_DEFAULT))
        return;
    c->last_resend = now;
    unsigned char z[4] = {0, 0, 0, 0};
    unsigned char x[4];
    comm_encrypt_buf(c->fd, z, x, 4);
    // A full socket buffer drops the request; the next record asks again.
    ssize_t w = send(c->fd, x, 4, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (w != 4)
        herror("log server: resend request to %s not sent", c->name.c_str());
}

}  // namespace

void logsrv_reset_cache()
{
    S.cache.clear();
}

void logsrv_handle(logsrv_conn *c, fwlogrec *h, const unsigned char *data)
{
    c->records++;
    if (h->orig != c->peer) {
        if (c->forged++ % 1000 == 0)
            error(0, 0, "Log record from %s names origin %s (%lu so far): filed under %s", c->name.c_str(),
                  dotted(h->orig).c_str(), c->forged, c->name.c_str());
        h->orig = c->peer;
    }
    int len = h->len;
    if (h->type == LOG_T_IFLIST) {
        if (len != FWIFLIST_SIZE) {
            error(0, 0, "Expected interface list size %d got %d from %s", FWIFLIST_SIZE, len, c->name.c_str());
            return;
        }
        c->iflist.assign(data, data + len);
        c->iflist_gen = log_gen;
        put(*h, data, len);
        return;
    }
    if (h->type != LOG_T_LOG) {
        herror("log server: record of type %d from %s dropped", h->type, c->name.c_str());
        return;
    }
    Key k{c->peer, h->orig, h->fid};
    switch (h->format) {
    case LOG_F_LOGSYS: {
        uint32_t kind = len >= 4 ? log_get32(data) : 0xffffffff;
        if (kind == LOGSYS_INSTALLED || kind == LOGSYS_UNINSTALLED)
            put(*h, data, len);
        return;
    }
    case LOG_F_LOGINFO: {
        auto it = S.cache.find(k);
        if (len >= FWLOGDOM_MINVALID && it != S.cache.end() && it->second.data.size() == size_t(len) &&
            memcmp(it->second.data.data(), data, len) == 0 && it->second.gen == log_gen)
            return;
        if (len >= FWLOGDOM_MINVALID) {
            Cached &e = S.cache[k];
            e.data.assign(data, data + len);
            e.h = *h;
            e.gen = log_gen;
        }
        // A short one says the policy was uninstalled: kept as it came.
        put(*h, data, len);
        return;
    }
    case LOG_F_RESET:
        put(*h, data, len);
        return;
    default:
        break;
    }
    auto it = S.cache.find(k);
    if (it == S.cache.end()) {
        ask_resend(c);
    } else if (it->second.gen != log_gen) {
        put(it->second.h, it->second.data.data(), int(it->second.data.size()));
        it->second.gen = log_gen;
    }
    if (!c->iflist.empty() && c->iflist_gen != log_gen) {
        fwlogrec ih{};
        ih.type = LOG_T_IFLIST;
        ih.orig = c->peer;
        ih.time = h->time;
        ih.ifact = 0xff;
        put(ih, c->iflist.data(), int(c->iflist.size()));
        c->iflist_gen = log_gen;
    }
    put(*h, data, len);
}

int logsrv_feed(logsrv_conn *c, const unsigned char *p, size_t n)
{
    c->in.insert(c->in.end(), p, p + n);
    size_t at = 0;
    int rc = 0;
    while (c->in.size() - at >= size_t(FWLOGREC_SIZE)) {
        fwlogrec h;
        x2fwlogrec(c->in.data() + at, &h);
        if (h.len > LOG_MAXDATA) {
            // A cipher stream cannot find the next record: the connection ends.
            error(0, 0, "log_do_read: Log record size %d wrong from %s", int(h.len), c->name.c_str());
            rc = -1;
            break;
        }
        if (c->in.size() - at < size_t(FWLOGREC_SIZE) + h.len)
            break;
        logsrv_handle(c, &h, c->in.data() + at + FWLOGREC_SIZE);
        at += FWLOGREC_SIZE + h.len;
    }
    c->in.erase(c->in.begin(), c->in.begin() + long(at));
    log_flush();
    return rc;
}

namespace {

void end_conn(int fd, bool announce)
{
    auto it = S.conns.find(fd);
    if (it == S.conns.end())
        return;
    logsrv_conn *c = it->second.get();
    T_event_del_socket(fd);
    if (announce) {
        if (!c->in.empty())
            error(0, 0, "log_do_read: Got %zu bytes of a record from %s at its end", c->in.size(), c->name.c_str());
        if (c->forged)
            error(0, 0, "Log connection from %s: %lu records named another origin", c->name.c_str(), c->forged);
        log_add_sys(LOGSYS_STOPPED, c->name.c_str());
        herror("End connection from %s", c->name.c_str());
        log_flush();
    }
    fwcomm_setcrypto(fd, nullptr, 0);
    fwcomm_close(fd);
    S.conns.erase(it);
}

int on_data(int fd, void *)
{
    auto it = S.conns.find(fd);
    if (it == S.conns.end())
        return -1;
    logsrv_conn *c = it->second.get();
    unsigned char buf[65536];
    for (int round = 0; round < 16; round++) {
        ssize_t r = read(fd, buf, sizeof buf);
        if (r < 0 && errno == EINTR)
            continue;
        if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return 0;
        if (r <= 0) {
            end_conn(fd, true);
            return 0;
        }
        comm_decrypt_buf(fd, buf, size_t(r));
        if (logsrv_feed(c, buf, size_t(r)) < 0) {
            end_conn(fd, true);
            return 0;
        }
    }
    return 0;
}

// The handshake: the client's version, ours back (to current clients),
// the addresses, and the authentication for "log". It runs as a
// conversation of its own on the loop (fwd_spawn): its waits park it, so a
// peer that trickles its handshake holds nothing but itself, until the
// handshake deadline.
void handshake(int fd, uint32_t peer)
{
    std::string name = dotted(peer);
    fwcomm_phase_start(fd, FWP_HANDSHAKE);
    if (fw_get_version(fd) < 0) {
        error(0, 0, "Log connection from %s: no version", name.c_str());
        return;
    }
    if (fwcomm_version(fd) >= FW_VERSION) {
        char v[16];
        snprintf(v, sizeof v, "%08x", unsigned(FW_VERSION));
        if (writestring(fd, v) < 0) {
            fwcomm_close(fd);
            return;
        }
    }
    if (fw_exchange_ips(fd) < 0) {
        error(0, 0, "Log connection from %s: address exchange failed", name.c_str());
        return;
    }
    int r = fw_auth_verify(fd, "log");
    if (r != 1) {
        error(0, 0, "Log connection from %s: authentication %s", name.c_str(), r == 0 ? "refused" : "failed");
        fwcomm_close(fd);
        return;
    }
    fwcomm_phase_start(fd, FWP_NONE);
    auto c = std::make_unique<logsrv_conn>();
    c->fd = fd;
    c->peer = peer;
    c->name = name;
    S.conns[fd] = std::move(c);
    if (T_event_set_socket(fd, on_data, nullptr) < 0) {
        end_conn(fd, false);
        return;
    }
    log_add_sys(LOGSYS_STARTED, name.c_str());
    log_flush();
    herror("Got Log Connection from %s", name.c_str());
}

int on_accept(int lfd, void *)
{
    int fd = fw_get_connection(lfd);
    if (fd < 0)
        return 0;
    uint32_t peer = fwcomm_peer(fd);
    fwd_spawn(fd, peer, [peer](int cfd) { handshake(cfd, peer); });
    return 0;
}

}  // namespace

int64_t logsrv_env(const char *name, int64_t def)
{
    const char *v = getenv(name);
    if (v && *v) {
        char *end;
        long long n = strtoll(v, &end, 10);
        if (*end == 0 && n >= 0)
            return n;
    }
    return def;
}

int logserver_start(uint32_t addr, int port)
{
    int64_t p = logsrv_env("FWD_LOG_PORT", port > 0 ? port : port < 0 ? 0 : FW_LOG_PORT);
    S.lfd = fw_establish_addr(addr, int(p), FW_REUSEADDR);
    if (S.lfd < 0) {
        error(0, -1, "Cannot bind server on port %d", int(p));
        return -1;
    }
    if (T_event_set_socket(S.lfd, on_accept, nullptr) < 0)
        return -1;
    return fw_local_port(S.lfd);
}
