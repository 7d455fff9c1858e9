// Domain and RPC lookups: the domain table, the resolver and its cache,
// the portmapper client, the lookup child and the daemon's side of it.
#include "fwd/fwdom.h"

#include "fwd/event.h"
#include "fwlog/fwlog.h"
#include "fwsys/fwdev.h"
#include "fwsys/fwsys.h"
#include "fwu/error.h"

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <array>
#include <deque>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <strings.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <unordered_map>

int dom_fork = 1;
int dom_timeout = 600;

namespace {

// A cached reverse lookup for one address. An empty names list is stored too, so a host that did
// not resolve is not asked about again until its entry expires.
struct CacheEntry {
    std::vector<std::string> names;  // confirmed forward
    // The now_ms() time the lookup was made; cached_dns_gethostbyaddr treats the entry as fresh
    // for FW_DOM_TTL seconds after it.
    int64_t stored;
    // A value of D.tick, raised on each store and each hit; the entry with the smallest value is
    // the one evicted when the cache is full.
    uint64_t used;
};

// A host-name request waiting for the child's 260-byte answer; cb is called once, with the name or
// with "" when the request is given up.
struct Pending {
    uint32_t addr;
    fwdom_name_cb cb;
    void *arg;
};

// All state, in one instance. The forked child starts with a copy of it, so the table, cache and
// counters it uses are its own from then on.
struct Dom {
    std::vector<fwdom_entry> table;
    fwdom_resolver resolver{};
    bool custom = false;
    std::unordered_map<uint32_t, CacheEntry> cache;
    uint64_t tick = 0;
    fwdom_counters stats{};
    // The daemon's side.
    int sock = -1;
    // The lookup child's process id, or -1 when none runs; only the daemon sets it.
    pid_t child = -1;
    // Whole 8-byte requests not yet written to the socket pair, oldest first; at most FWDOM_QUEUE
    // of them.
    std::deque<std::array<unsigned char, FWDOM_REQ>> queue;
    // Whether the event loop is watching D.sock for writability; it is kept in step with a
    // non-empty queue by watch_out.
    bool out_watched = false;
    std::vector<Pending> pending;
    // Child failures since the last complete host-name reply; reaching FWDOM_FAILURES starts a
    // back-off.
    int failures = 0;
    int pmap_running = 0;  // in the child: portmapper askers running
    // Until this now_ms() time no child is started and host names are answered empty.
    int64_t retry_at = 0;
    // The next back-off length in ms: 1000, then doubled on each give-up up to 600000.
    int backoff = 1000;
    // One reply being assembled across reads; rlen counts the bytes held so far.
    unsigned char rbuf[FWDOM_NAMEREPLY];
    int rlen = 0;
    // The fixture resolver's records.
    std::vector<std::pair<uint32_t, std::vector<std::string>>> hosts, ptr;
};
// The single instance of this state for the process.
Dom D;

int64_t now_ms()
{
    return T_event_now();
}

// The environment value as a decimal integer from 0 to 999999999, or def when it is unset, empty,
// negative, too large or has trailing text; for example "5000ms" gives def.
int env_int(const char *name, int def)
{
    const char *v = getenv(name);
    if (!v || !*v)
        return def;
    char *end;
    long n = strtol(v, &end, 10);
    return *end == 0 && n >= 0 && n < 1000000000 ? static_cast<int>(n) : def;
}

// The system's resolver.
int sys_reverse(uint32_t addr, std::vector<std::string> *names)
{
    hostent h{}, *r = nullptr;
    char buf[8192];
    int err = 0;
    if (gethostbyaddr_r(&addr, 4, AF_INET, &h, buf, sizeof buf, &r, &err) != 0 || !r)
        return -1;
    names->push_back(r->h_name);
    for (char **a = r->h_aliases; a && *a; a++)
        names->push_back(*a);
    return 0;
}

int sys_forward(const char *name, std::vector<uint32_t> *addrs)
{
    addrinfo hints{}, *res = nullptr;
    hints.ai_family = AF_INET;
    // Limiting to one socket type keeps getaddrinfo from listing each address once per type.
    hints.ai_socktype = SOCK_STREAM;
    if (getaddrinfo(name, nullptr, &hints, &res) != 0)
        return -1;
    for (addrinfo *a = res; a; a = a->ai_next)
        addrs->push_back(reinterpret_cast<sockaddr_in *>(a->ai_addr)->sin_addr.s_addr);
    freeaddrinfo(res);
    return 0;
}

// The fixture resolver: hosts-format files.
void read_hosts(const char *path, std::vector<std::pair<uint32_t, std::vector<std::string>>> *out)
{
    out->clear();
    // A null path, as when FW_DOM_PTR is unset, leaves the list empty.
    FILE *f = path ? fopen(path, "re") : nullptr;
    if (!f)
        return;
    char line[1024];
    while (fgets(line, sizeof line, f)) {
        char *hash = strchr(line, '#');
        if (hash)
            *hash = 0;
        char *save = nullptr;
        char *a = strtok_r(line, " \t\r\n", &save);
        in_addr ia{};
        // Only lines that start with a valid IPv4 address and carry at least one name are kept;
        // any text after '#' is dropped first.
        if (!a || inet_pton(AF_INET, a, &ia) != 1)
            continue;
        std::vector<std::string> names;
        for (char *n = strtok_r(nullptr, " \t\r\n", &save); n; n = strtok_r(nullptr, " \t\r\n", &save))
            names.push_back(n);
        if (!names.empty())
            out->push_back({ia.s_addr, names});
    }
    fclose(f);
}

// The PTR file is searched before the hosts file, so its records win. Because lookup confirms each
// name forward through the hosts file, a PTR record that lies yields no name.
int fixture_reverse(uint32_t addr, std::vector<std::string> *names)
{
    for (const auto *set : {&D.ptr, &D.hosts})
        for (const auto &h : *set)
            if (h.first == addr) {
                *names = h.second;
                return 0;
            }
    return -1;
}

// Collects every hosts line that carries the name, ignoring case. A name listed for two addresses
// gives both.
int fixture_forward(const char *name, std::vector<uint32_t> *addrs)
{
    for (const auto &h : D.hosts)
        for (const std::string &n : h.second)
            if (strcasecmp(n.c_str(), name) == 0)
                addrs->push_back(h.first);
    return addrs->empty() ? -1 : 0;
}

// Reads the environment once, on the first lookup, unless fwdom_set_resolver has already chosen a
// resolver.
const fwdom_resolver &resolver()
{
    static const fwdom_resolver sys{sys_reverse, sys_forward};
    static bool env_read = false;
    if (!env_read) {
        env_read = true;
        if (!D.custom)
            fwdom_resolver_from_env();
    }
    return D.custom ? D.resolver : sys;
}

// The names of addr that resolve back to it.
std::vector<std::string> lookup(uint32_t addr)
{
    std::vector<std::string> names, ok;
    D.stats.resolver_calls++;
    if (resolver().reverse(addr, &names) < 0)
        return ok;
    for (const std::string &n : names) {
        std::vector<uint32_t> addrs;
        // Names longer than 255 bytes are skipped, so any kept name fits the reply's 256-byte
        // field with its NUL.
        if (n.empty() || n.size() > 255 || resolver().forward(n.c_str(), &addrs) < 0)
            continue;
        for (uint32_t a : addrs)
            if (a == addr) {
                ok.push_back(n);
                break;
            }
    }
    return ok;
}

// One TCP exchange with a deadline, every wait bounded by what is left.
int pmap_exchange(uint32_t addr, const unsigned char *call, size_t calllen, std::vector<unsigned char> *reply,
                  size_t cap)
{
    int port = env_int("FW_PMAP_PORT", 111);
    // One deadline covers connecting, sending and receiving together. With the default 5000 ms, a
    // slow connect leaves less time for the reply.
    int64_t deadline = now_ms() + env_int("FW_PMAP_TIMEOUT", 5000);
    int s = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (s < 0)
        return -1;
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = addr;
    sin.sin_port = htons(static_cast<uint16_t>(port));
    int rc = -1;
    size_t sent = 0;
    // Waits for ev for no longer than the time left. It returns false once the deadline has passed
    // or poll reports nothing.
    auto wait = [&](short ev) {
        int64_t left = deadline - now_ms();
        if (left <= 0)
            return false;
        pollfd p{s, ev, 0};
        int n = poll(&p, 1, static_cast<int>(left));
        return n > 0;
    };
    // The socket is non-blocking, so EINPROGRESS is expected; the first POLLOUT wait below covers
    // the completion of the connect.
    if (connect(s, reinterpret_cast<sockaddr *>(&sin), sizeof sin) < 0 && errno != EINPROGRESS)
        goto out;
    while (sent < calllen) {
        if (!wait(POLLOUT))
            goto out;
        ssize_t w = send(s, call + sent, calllen - sent, MSG_NOSIGNAL);
        if (w < 0 && errno != EAGAIN && errno != EINTR)
            goto out;
        if (w > 0)
            sent += static_cast<size_t>(w);
    }
    // Record fragments until the last one; the bytes kept are capped.
    for (;;) {
        unsigned char mark[4];
        size_t got = 0;
        while (got < 4) {
            if (!wait(POLLIN))
                goto out;
            ssize_t r = recv(s, mark + got, 4 - got, 0);
            if (r == 0 || (r < 0 && errno != EAGAIN && errno != EINTR))
                goto out;
            if (r > 0)
                got += static_cast<size_t>(r);
        }
        uint32_t m = log_get32(mark);
        // The low 31 bits of the record mark are the fragment length and the top bit marks the
        // last fragment. For example, 0x80000018 is a last fragment of 24 bytes.
        size_t len = m & 0x7fffffff;
        // len is the part of this fragment that still fits under cap. The rest is read and thrown
        // away, so the stream stays aligned on the next mark.
        if (reply->size() + len > cap)
            len = cap > reply->size() ? cap - reply->size() : 0;
        size_t want = m & 0x7fffffff, have = 0;
        unsigned char buf[4096];
        while (have < want) {
            if (!wait(POLLIN))
                goto out;
            ssize_t r = recv(s, buf, std::min(sizeof buf, want - have), 0);
            if (r == 0 || (r < 0 && errno != EAGAIN && errno != EINTR))
                goto out;
            if (r <= 0)
                continue;
            // Only bytes below len are appended; have counts every byte received.
            size_t keep = have < len ? std::min(static_cast<size_t>(r), len - have) : 0;
            reply->insert(reply->end(), buf, buf + keep);
            have += static_cast<size_t>(r);
            if (reply->size() >= cap) {
                rc = 0;  // enough: the list is cut at the cap
                goto out;
            }
        }
        if (m & 0x80000000) {
            rc = 0;
            goto out;
        }
    }
out:
    close(s);
    return rc;
}

// A failure is logged with msg and the caller goes on.
void set_table(const char *table, const uint32_t *w, int n, const char *msg)
{
    if (fw_dtab_set(table, w, n, n) < 0)
        error(0, -1, "%s", msg);
}

int child_serve(int fd);
// The most portmapper askers the child runs at once.
constexpr int FWDOM_PMAP_PARALLEL = 8;

void child_main(int fd)
{
    struct rlimit rl;
    // Descriptors from 3 up to the soft limit, capped at 65536, are closed, except the socket
    // pair. This keeps the daemon's sockets out of the child.
    int top = getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < 65536 ? static_cast<int>(rl.rlim_cur) : 65536;
    for (int i = 3; i < top; i++)
        if (i != fd)
            close(i);
    fwfd = -1;  // the daemon's engine connection is not ours: open our own
    // Default SIGCHLD handling lets the waitpid and wait calls below reap the portmapper askers.
    signal(SIGCHLD, SIG_DFL);
    signal(SIGPIPE, SIG_IGN);
    // _exit skips the atexit handlers and static destructors inherited from the daemon.
    _exit(child_serve(fd));
}

int child_serve(int fd)
{
    unsigned char req[FWDOM_REQ];
    size_t have = 0;
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        // dom_timeout is in seconds; the default 600 is a 600000 ms idle wait, after which the
        // child ends with 0.
        int n = poll(&p, 1, dom_timeout * 1000);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            error(0, -1, "fwdomserver: select failed");
            return 1;
        }
        if (n == 0)
            return 0;  // idle
        ssize_t r = read(fd, req + have, sizeof req - have);
        if (r < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        if (r < 0) {
            error(0, -1, "fwdomserver: read failed");
            return 1;
        }
        if (r == 0) {
            if (have)
                error(0, 0, "fwdomserver: Bad format %d bytes", static_cast<int>(have));
            return 0;
        }
        have += static_cast<size_t>(r);
        // Requests may arrive split across reads; one is handled only once all 8 bytes are in.
        if (have < sizeof req)
            continue;
        have = 0;
        // Finished askers are reaped without blocking, so pmap_running counts only the live ones.
        while (D.pmap_running > 0 && waitpid(-1, nullptr, WNOHANG) > 0)
            D.pmap_running--;
        uint32_t type;
        memcpy(&type, req, 4);
        if (type == FWDOM_PMAP) {
            // A portmapper may take its whole deadline: it is asked by a
            // process of its own (a few at once), so that domain and name
            // answers never wait behind it.
            while (D.pmap_running >= FWDOM_PMAP_PARALLEL && wait(nullptr) > 0)
                D.pmap_running--;
            pid_t pid = fork();
            if (pid == 0) {
                // The asker drops the inherited engine connection and the socket pair, so only the
                // lookup child holds its end of the pair.
                if (fwfd >= 0)
                    close(fwfd);
                fwfd = -1;
                close(fd);
                unsigned char unused[FWDOM_NAMEREPLY];
                fwdom_serve_one(req, unused);
                _exit(0);
            }
            if (pid > 0) {
                D.pmap_running++;
                continue;
            }
        }
        // A failed fork falls through to here, and the portmapper is then asked inline.
        unsigned char reply[FWDOM_NAMEREPLY];
        int t = fwdom_serve_one(req, reply);
        // Only host-name requests are answered over the socket pair; domain and portmapper results
        // go to the engine.
        if (t == FWDOM_HOSTNAME) {
            size_t off = 0;
            while (off < sizeof reply) {
                ssize_t w = write(fd, reply + off, sizeof reply - off);
                if (w < 0 && errno == EINTR)
                    continue;
                if (w <= 0) {
                    error(0, -1, "fw_do_gethostname: hostname writeback failed");
                    return 1;
                }
                off += static_cast<size_t>(w);
            }
        }
    }
}

// The daemon's side.
void child_gone();

int on_reply(int fd, void *)
{
    for (;;) {
        // D.sock is non-blocking, so reading continues until EAGAIN and may complete several
        // replies in one call.
        ssize_t r = read(fd, D.rbuf + D.rlen, sizeof D.rbuf - static_cast<size_t>(D.rlen));
        if (r < 0 && (errno == EAGAIN || errno == EINTR))
            return 0;
        // End of file or a read error means the child is gone. Leftover bytes of a partial reply
        // are reported first.
        if (r <= 0) {
            if (r < 0 || D.rlen)
                error(0, r < 0 ? -1 : 0, "fwd_hostname reply: read returned %d", static_cast<int>(r));
            child_gone();
            return 0;
        }
        D.rlen += static_cast<int>(r);
        if (D.rlen < FWDOM_NAMEREPLY)
            continue;
        D.rlen = 0;
        // Any complete reply proves the child works, so the failure count and the back-off start
        // over.
        D.failures = 0;
        D.backoff = 1000;
        uint32_t addr;
        memcpy(&addr, D.rbuf, 4);
        char name[256];
        memcpy(name, D.rbuf + 4, 256);
        // The final byte is forced to NUL whatever the child sent.
        name[255] = 0;
        // The oldest pending request for this address takes the reply; a reply matching none is
        // dropped.
        for (size_t i = 0; i < D.pending.size(); i++)
            if (D.pending[i].addr == addr) {
                Pending p = D.pending[i];
                D.pending.erase(D.pending.begin() + static_cast<std::ptrdiff_t>(i));
                // The entry is removed before cb runs, so cb may call fwd_hostname again without
                // disturbing this list.
                p.cb(addr, name, p.arg);
                break;
            }
    }
}

int flush_queue(int, void *);

// Writability is watched only while requests wait; an idle socket is almost always writable and
// would wake the loop for nothing.
void watch_out(bool on)
{
    if (on == D.out_watched || D.sock < 0)
        return;
    if (on)
        T_event_set_out_socket(D.sock, flush_queue, nullptr);
    else
        T_event_del_out_socket(D.sock);
    D.out_watched = on;
}

void close_sock()
{
    if (D.sock < 0)
        return;
    watch_out(false);
    T_event_del_socket(D.sock);
    close(D.sock);
    D.sock = -1;
    // A partial reply from the closed socket is discarded, so it is never joined to the next
    // child's bytes.
    D.rlen = 0;
}

void child_gone()
{
    close_sock();
    if (D.child > 0) {
        kill(D.child, SIGTERM);
        // WNOHANG keeps the daemon from blocking on a child that has not exited yet.
        waitpid(D.child, nullptr, WNOHANG);
    }
    D.child = -1;
    D.stats.child_failures++;
    // On the eleventh failure in a row the back-off begins. Backoff runs 1000, 2000, 4000 and so
    // on, up to 600000, since 1024000 is capped. Queued requests are kept for the next child.
    if (++D.failures >= FWDOM_FAILURES) {
        // Given up for a while; then tried again, each time after longer.
        D.retry_at = now_ms() + D.backoff;
        D.backoff = std::min(D.backoff * 2, 600000);
        D.failures = 0;
        // Every waiting host-name request is answered with an empty name.
        for (const Pending &p : D.pending)
            p.cb(p.addr, "", p.arg);
        D.pending.clear();
    }
}

int start_child()
{
    // An open socket means a child is already running.
    if (D.sock >= 0)
        return 0;
    // During a back-off no child is started and errno is set to EAGAIN.
    if (now_ms() < D.retry_at) {
        errno = EAGAIN;
        return -1;
    }
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) < 0)
        return -1;
    pid_t pid = fork();
    if (pid < 0) {
        close(sv[0]);
        close(sv[1]);
        return -1;
    }
    if (pid == 0) {
        close(sv[0]);
        child_main(sv[1]);
    }
    close(sv[1]);
    // Only the daemon's end is non-blocking; the child's end blocks in child_serve.
    fcntl(sv[0], F_SETFL, O_NONBLOCK);
    D.sock = sv[0];
    D.child = pid;
    D.stats.child_starts++;
    // on_reply reads the host-name answers and notices when the child has gone.
    T_event_set_socket(D.sock, on_reply, nullptr);
    return 0;
}

int flush_queue(int, void *)
{
    // Called directly by send_req and as the writability callback. It stops when the socket is
    // full, which leaves the rest queued and the watch on.
    while (!D.queue.empty() && D.sock >= 0) {
        ssize_t w = send(D.sock, D.queue.front().data(), FWDOM_REQ, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (w == FWDOM_REQ) {
            D.queue.pop_front();
            continue;
        }
        if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            break;
        // A stream socket takes 8 bytes whole or not at all here (its
        // buffer holds multiples of them); anything else: the child is gone.
        error(0, -1, "fwdom: write to query server failed");
        child_gone();
        break;
    }
    watch_out(!D.queue.empty());
    return 0;
}

int send_req(uint32_t type, uint32_t addr)
{
    // With dom_fork 0 the request is served at once in the daemon; the reply is not used here.
    if (!dom_fork) {
        unsigned char req[FWDOM_REQ], reply[FWDOM_NAMEREPLY];
        memcpy(req, &type, 4);
        memcpy(req + 4, &addr, 4);
        fwdom_serve_one(req, reply);
        return 0;
    }
    // A failed start still lets the request through when a socket exists, as in the EAGAIN case.
    if (start_child() < 0 && D.sock < 0)
        return -1;
    // With 4096 requests waiting, the new one is dropped, counted and reported as ENOBUFS.
    if (D.queue.size() >= FWDOM_QUEUE) {
        D.stats.dropped++;
        error(0, 0, "fwdom: Too many requests queued");
        errno = ENOBUFS;
        return -1;
    }
    std::array<unsigned char, FWDOM_REQ> r{};
    memcpy(r.data(), &type, 4);
    memcpy(r.data() + 4, &addr, 4);
    D.queue.push_back(r);
    // The queued counter counts requests that found others already waiting.
    if (D.queue.size() > 1)
        D.stats.queued++;
    flush_queue(D.sock, nullptr);
    return 0;
}

}  // namespace

bool dom_match(const char *hostname, const char *domain)
{
    size_t hl = strlen(hostname), dl = strlen(domain);
    if (hl && hostname[hl - 1] == '.')
        hl--;
    if (dl && domain[dl - 1] == '.')
        dl--;
    if (dl == 0)
        return false;
    // Only a leading-dot domain can be one byte longer than the name; for example, ".example.com"
    // matches "example.com" here.
    if (dl == hl + 1)
        return domain[0] == '.' && strncasecmp(domain + 1, hostname, hl) == 0;
    if (dl > hl)
        return false;
    return strncasecmp(hostname + hl - dl, domain, dl) == 0;
}

// The string is cut at length, and each line at its first NUL byte.
int parse_domtables(const char *text, int length)
{
    std::vector<fwdom_entry> table;
    std::string all(text, length > 0 ? static_cast<size_t>(length) : 0);
    size_t at = 0;
    while (at < all.size()) {
        size_t nl = all.find('\n', at);
        std::string line = all.substr(at, nl == std::string::npos ? std::string::npos : nl - at);
        at = nl == std::string::npos ? all.size() : nl + 1;
        size_t nul = line.find('\0');
        if (nul != std::string::npos)
            line.resize(nul);
        // Blank lines are skipped without a message.
        if (line.find_first_not_of(" \t\r") == std::string::npos)
            continue;
        size_t colon = line.find(':');
        // Any text up to the first ':' is ignored; without a colon the number starts the line.
        const char *p = line.c_str() + (colon == std::string::npos ? 0 : colon + 1);
        while (*p == ' ' || *p == '\t')
            p++;
        char *end;
        errno = 0;
        // The number is hexadecimal. For example, "dom: 1f corp.example" gives entry 31 with one
        // name.
        unsigned long n = strtoul(p, &end, 16);
        // The answer mask has a bit for domains 0 to 31 only.
        if (end == p || errno || n > FWDOM_MAXDOMAIN) {
            error(0, 0, "Badly formed domain line '%s'", line.c_str());
            continue;
        }
        fwdom_entry e{static_cast<uint32_t>(n), {}};
        char *save = nullptr;
        std::string rest(end);
        for (char *w = strtok_r(rest.data(), " \t\r", &save); w; w = strtok_r(nullptr, " \t\r", &save))
            e.names.push_back(w);
        // Each entry goes to the front, so the table holds the lines in reverse order.
        table.insert(table.begin(), std::move(e));
    }
    D.table = std::move(table);
    // The running child holds a copy of the old table, so it is stopped, and the next request
    // starts one with the new table.
    fwdom_stop();
    return static_cast<int>(D.table.size());
}

const std::vector<fwdom_entry> &fwdom_table()
{
    return D.table;
}

void fwdom_set_resolver(const fwdom_resolver *r)
{
    // Either choice empties the cache, so names found by the previous resolver are not reused.
    D.custom = r != nullptr;
    if (r)
        D.resolver = *r;
    fwdom_cache_clear();
}

void fwdom_resolver_from_env()
{
    const char *hosts = getenv("FW_DOM_HOSTS");
    if (!hosts || !*hosts)
        return;
    read_hosts(hosts, &D.hosts);
    read_hosts(getenv("FW_DOM_PTR"), &D.ptr);
    static const fwdom_resolver fixture{fixture_reverse, fixture_forward};
    fwdom_set_resolver(&fixture);
}

std::vector<std::string> cached_dns_gethostbyaddr(uint32_t addr)
{
    int64_t now = now_ms();
    // FW_DOM_TTL is read on each call, in seconds; the default 600 gives 600000 ms.
    int64_t ttl = int64_t{env_int("FW_DOM_TTL", 600)} * 1000;
    auto it = D.cache.find(addr);
    if (it != D.cache.end() && now - it->second.stored < ttl) {
        D.stats.cache_hits++;
        it->second.used = ++D.tick;
        return it->second.names;
    }
    D.stats.cache_misses++;
    std::vector<std::string> names = lookup(addr);
    // Eviction happens only when a new address is added to a full cache; a refreshed entry
    // replaces itself. The victim is found by a scan for the smallest used value.
    if (it == D.cache.end() && D.cache.size() >= FWDOM_CACHE) {
        auto old = D.cache.begin();
        for (auto i = D.cache.begin(); i != D.cache.end(); ++i)
            if (i->second.used < old->second.used)
                old = i;
        D.cache.erase(old);
    }
    D.cache[addr] = CacheEntry{names, now, ++D.tick};
    return names;
}

const fwdom_counters *fwdom_stats()
{
    return &D.stats;
}

void fwdom_cache_clear()
{
    D.cache.clear();
}

int fwdom_mask(uint32_t addr, uint32_t *mask)
{
    *mask = 0;
    // With no entries, no mask bit can be set.
    if (D.table.empty())
        return 0;  // nothing to match: no need to ask anyone
    // Every confirmed name is checked against every name of every entry. For example, the name
    // gw.corp.example and entry 3 with corp.example give mask 0x8.
    for (const std::string &n : cached_dns_gethostbyaddr(addr))
        for (const fwdom_entry &e : D.table)
            for (const std::string &d : e.names)
                if (dom_match(n.c_str(), d.c_str()))
                    *mask |= 1u << e.number;
    return 0;
}

// Reads the ONC RPC reply: the xid matching the call, message type 1 (reply), status 0 (accepted),
// a verifier of at most 400 bytes padded to 4, accept status 0, and then the list.
int fwdom_pmap_parse(const unsigned char *p, size_t n, uint32_t xid, std::vector<fwdom_pmap_row> *rows)
{
    size_t at = 0;
    auto word = [&](uint32_t *v) {
        if (n - at < 4)
            return false;
        *v = log_get32(p + at);
        at += 4;
        return true;
    };
    uint32_t x, mtype, stat, flavor, vlen, accept;
    if (!word(&x) || x != xid || !word(&mtype) || mtype != 1 || !word(&stat) || stat != 0 || !word(&flavor) ||
        !word(&vlen) || vlen > 400 || n - at < ((vlen + 3) & ~3u))
        return -1;
    // The verifier body is padded to a multiple of 4; for example, a length of 5 skips 8 bytes.
    at += (vlen + 3) & ~3u;
    if (!word(&accept) || accept != 0)
        return -1;
    for (;;) {
        uint32_t more;
        // Each list row is preceded by a word: 1 means a row follows and 0 ends the list. A list
        // cut short still returns the rows that came.
        if (!word(&more))
            return rows->empty() ? -1 : 0;  // cut at the cap: keep what came
        if (more == 0)
            return 0;
        if (more != 1)
            return -1;
        fwdom_pmap_row r{};
        if (!word(&r.prog) || !word(&r.vers) || !word(&r.prot) || !word(&r.port))
            return rows->empty() ? -1 : 0;
        // Rows beyond FWDOM_PMAP_MAX are ignored and the reply counts as good.
        if (rows->size() >= FWDOM_PMAP_MAX)
            return 0;
        rows->push_back(r);
    }
}

int fwdom_pmap_dump(uint32_t addr, std::vector<fwdom_pmap_row> *rows)
{
    uint32_t xid = static_cast<uint32_t>(now_ms()) ^ 0x5a17c0de;
    unsigned char call[44];
    // A last-fragment mark for 40 bytes, the xid, CALL 0, RPC version 2, portmapper program 100000
    // version 2 procedure 4 (DUMP), then empty credentials and verifier: 11 words, 44 bytes.
    const uint32_t words[] = {0x80000000u | 40, xid, 0, 2, 100000, 2, 4, 0, 0, 0, 0};
    for (int i = 0; i < 11; i++)
        log_put32(call + 4 * i, words[i]);
    std::vector<unsigned char> reply;
    // The cap is 24 header bytes, plus 400 of verifier, plus 20 bytes for each of 4096 rows, plus
    // the final 0 word: 82348 bytes.
    if (pmap_exchange(addr, call, sizeof call, &reply, 24 + 400 + 20u * FWDOM_PMAP_MAX + 4) < 0)
        return -1;
    return fwdom_pmap_parse(reply.data(), reply.size(), xid, rows);
}

// Returns the request type that was served, or -1 for an unknown type.
int fwdom_serve_one(const unsigned char req[FWDOM_REQ], unsigned char reply[FWDOM_NAMEREPLY])
{
    uint32_t type, addr;
    memcpy(&type, req, 4);
    memcpy(&addr, req + 4, 4);
    switch (type) {
    case FWDOM_DOMAIN: {
        // Flag 1 with the mask filled in below; an address with no confirmed names sends an empty
        // mask.
        fw_domans a{addr, 1, 0};
        fwdom_mask(addr, &a.mask);
        D.stats.verdicts++;
        if (fwioctl(FWSETDOM, &a) < 0)
            error(0, -1, "fw_setdom failed");
        return FWDOM_DOMAIN;
    }
    case FWDOM_PMAP: {
        std::vector<fwdom_pmap_row> rows;
        if (fwdom_pmap_dump(addr, &rows) < 0) {
            D.stats.pmap_failures++;
            uint32_t w[1] = {addr};
            // A failed or malformed dump marks the host as not responding, and no rpc_serv rows
            // are written.
            set_table("pmap_not_responding", w, 1, "fwdom: set pmap not responding failed");
            return FWDOM_PMAP;
        }
        for (const fwdom_pmap_row &r : rows) {
            uint32_t w[4] = {addr, r.prot, r.port, r.prog};
            set_table("rpc_serv", w, 4, "fwdom: setpmap entry failed");
            D.stats.pmap_entries++;
        }
        uint32_t w[1] = {addr};
        // The host is listed only after all its rows have been written.
        set_table("rpc_serv_hosts", w, 1, "fwdom: set pmap host failed");
        return FWDOM_PMAP;
    }
    case FWDOM_HOSTNAME: {
        memset(reply, 0, FWDOM_NAMEREPLY);
        memcpy(reply, &addr, 4);
        auto names = cached_dns_gethostbyaddr(addr);
        if (!names.empty())
            snprintf(reinterpret_cast<char *>(reply + 4), 256, "%s", names[0].c_str());
        return FWDOM_HOSTNAME;
    }
    default:
        error(0, 0, "fwdomserver: unknown request type");
        return -1;
    }
}

int fw_checkdom(uint32_t addr)
{
    return send_req(FWDOM_DOMAIN, addr);
}

int fw_checkpmap(uint32_t addr)
{
    return send_req(FWDOM_PMAP, addr);
}

int fwd_hostname(uint32_t addr, fwdom_name_cb cb, void *arg)
{
    if (!dom_fork) {
        auto names = cached_dns_gethostbyaddr(addr);
        cb(addr, names.empty() ? "" : names[0].c_str(), arg);
        return 0;
    }
    // During a back-off the callback gets an empty name at once.
    if (now_ms() < D.retry_at) {
        cb(addr, "", arg);
        return 0;
    }
    // The entry is added before sending, so a child failure during the send answers this request
    // too. On -1 it is removed and cb is not called.
    D.pending.push_back(Pending{addr, cb, arg});
    if (send_req(FWDOM_HOSTNAME, addr) < 0) {
        D.pending.pop_back();
        return -1;
    }
    return 0;
}

int fwdom_child_pid()
{
    return D.child;
}

int fwdom_queued()
{
    return static_cast<int>(D.queue.size());
}

// Pending host-name requests and the failure count are left as they are.
void fwdom_stop()
{
    close_sock();
    if (D.child > 0) {
        kill(D.child, SIGTERM);
        waitpid(D.child, nullptr, WNOHANG);
    }
    D.child = -1;
    D.queue.clear();
}
