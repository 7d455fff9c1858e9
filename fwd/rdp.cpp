// RDP: messages, agents, the receive path and the retransmission pass.
#include "fwd/rdp.h"

#include "fwd/event.h"
#include "fwlog/fwlog.h"
#include "fwset/fwset.h"
#include "fwset/fwsetio.h"
#include "fwu/error.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>
#include <unordered_map>
#include <unordered_set>
#include <vector>

// Tunables shared with other files. rdp_init rescales the three time-outs from FW_RDP_TIMEOUT on
// its first call. rdp_shutdown restores the retry count and the time-outs, but not the quota, the
// answer rate or the debug flag.
int rdp_max_retries = 5;
int rdp_basic_timeout = 3000;
int rdp_max_ttl = 60000;
int rdp_maxi_ttl = 180000;
int rdp_dodebug = 0;
int rdp_sock = -1;
int rdp_source_quota = 64;
int rdp_answer_rate = 1 << 20;

namespace {

// F_OUT marks a message we send; F_ISREPLY marks an incoming reply to one of ours; F_INNER marks a
// message that came through the inner path (rdp_handlepdu with inner set) rather than the socket.
enum : uint32_t { F_OUT = 1, F_ISREPLY = 2, F_INNER = 4 };

// One table entry, either outgoing (ours: it has a pdu and waits for an acknowledgement or a
// reply) or incoming (kept until replied to, closed or timed out, so that duplicates can be
// answered).
struct Msg {
    uint32_t flags = 0;
    uint32_t id = 0;
    uint32_t command = 0;
    sockaddr_in peer{};
    // The retransmission pass resends once now - last exceeds rdp_basic_timeout times a back-off
    // factor.
    int64_t last = 0;     // last sent (or received)
    int64_t created = 0;  // first send, or reception
    int sends = 0;
    // Outgoing: 0 until acknowledged, which is what allows retransmission. Incoming: starts as
    // RDP_RETRANS and takes a handler's positive result or RDP_CLOSED; duplicates are acknowledged
    // with it.
    int status = 0;
    // Duplicates are answered at most once per rdp_basic_timeout; -1 means never answered.
    int64_t answered = -1;  // last answer to a duplicate
    std::vector<unsigned char> pdu;  // outgoing only
    uint32_t replyto = 0;            // outgoing: the PDU's reply-to id
    rdp_handler cb = nullptr;
    void *cbarg = nullptr;
};

struct Agent {
    uint32_t command;
    // A nonzero value makes requests for this command ignored unless rdp_handlepdu was called with
    // authorised set.
    int needs_auth;
    rdp_handler handler;
    void *arg;
};

// Credit of bytes received from one source (address and port), in a fixed
// table hashed by source: bounded memory whatever the senders.
struct Credit {
    // The slot belongs to one source at a time. bytes is answer credit earned by received
    // datagrams. verified is set once the source answers one of ours from where ours went; it
    // exempts the source from both credit and the global bucket.
    uint32_t addr = 0;
    uint16_t port = 0;
    bool verified = false;
    int64_t bytes = 0;
};
// A different source hashing to the same slot wipes it, so the earlier source loses its credit and
// verified flag.
constexpr int NCREDIT = 4096;
constexpr int64_t CREDIT_CAP = 64 * 1024;

// pass is the retransmission period in ms, set by rdp_init. ids holds the ids of our open outgoing
// messages plus ids just reserved by new_id. bucket is a global answer budget in bytes, refilled
// at rdp_answer_rate per second.
struct Rdp {
    bool inited = false;
    int pass = 500;
    std::vector<Msg> msgs;
    std::vector<Agent> agents;
    std::unordered_set<uint32_t> ids;
    // Indexes that spare the common paths a walk of the table: (id or
    // reply-to id, peer) of incoming messages and our replies, and the
    // open incoming messages per source address.
    std::unordered_map<uint64_t, int> dupkeys;
    // Count of open incoming messages per source address, all ports together, checked against
    // rdp_source_quota.
    std::unordered_map<uint32_t, int> per_src;
    std::vector<Credit> credit = std::vector<Credit>(NCREDIT);
    double bucket = 0;
    int64_t bucket_time = 0;
    rdp_counters stats{};
};
Rdp R;

// Compares address and port only; the family is not looked at.
bool same_peer(const sockaddr_in &a, const sockaddr_in &b)
{
    return a.sin_addr.s_addr == b.sin_addr.s_addr && a.sin_port == b.sin_port;
}

// Gives "a.b.c.d:port", with the port in host order, for messages.
std::string addrtext(const sockaddr_in &a)
{
    char buf[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &a.sin_addr, buf, sizeof buf);
    return std::string(buf) + ":" + std::to_string(ntohs(a.sin_port));
}

// Hashes address and port to a slot. If the slot holds another source, it is reset to a zeroed
// entry for this one, so a newcomer starts with no credit.
Credit &credit_of(const sockaddr_in &a)
{
    uint32_t h = a.sin_addr.s_addr * 2654435761u ^ a.sin_port * 40503u;
    Credit &c = R.credit[h % NCREDIT];
    if (c.addr != a.sin_addr.s_addr || c.port != a.sin_port) {
        c = Credit{};
        c.addr = a.sin_addr.s_addr;
        c.port = a.sin_port;
    }
    return c;
}

// Whether n bytes may go to this source as an answer; takes them if so.
bool answer_allowed(const sockaddr_in &to, size_t n)
{
    Credit &c = credit_of(to);
    if (c.verified)
        return true;
    int64_t now = T_event_now();
    R.bucket += static_cast<double>(now - R.bucket_time) * rdp_answer_rate / 1000.0;
    if (R.bucket > rdp_answer_rate)
        R.bucket = rdp_answer_rate;
    R.bucket_time = now;
    if (c.bytes < static_cast<int64_t>(n) || R.bucket < static_cast<double>(n)) {
        R.stats.dropped_credit++;
        return false;
    }
    c.bytes -= static_cast<int64_t>(n);
    R.bucket -= static_cast<double>(n);
    return true;
}

// Only a whole datagram counts as sent; a short or failed sendto returns -1.
int raw_send(const unsigned char *p, size_t n, const sockaddr_in &to)
{
    ssize_t w = sendto(rdp_sock, p, n, MSG_NOSIGNAL, reinterpret_cast<const sockaddr *>(&to), sizeof to);
    if (w != static_cast<ssize_t>(n))
        return -1;
    R.stats.sent++;
    return 0;
}

// Collisions are possible, so the index only filters: the duplicate search still compares id and
// peer.
uint64_t dupkey(uint32_t id, const sockaddr_in &p)
{
    return (uint64_t{id} << 32) ^ (uint64_t{p.sin_addr.s_addr} * 0x9e3779b1u) ^ (uint64_t{p.sin_port} << 7);
}

// d is +1 on insert and -1 on removal. Outgoing messages are keyed by reply-to id, so only our
// replies are indexed. Incoming messages are keyed by their own id and also counted per source.
// The flags, ids and peer must not change while the message is in the table, or the counts drift.
void index_add(const Msg &m, int d)
{
    uint32_t k = (m.flags & F_OUT) ? m.replyto : m.id;
    if (k != 0) {
        int &n = R.dupkeys[dupkey(k, m.peer)];
        n += d;
        if (n <= 0)
            R.dupkeys.erase(dupkey(k, m.peer));
    }
    if (!(m.flags & F_OUT)) {
        int &n = R.per_src[m.peer.sin_addr.s_addr];
        n += d;
        if (n <= 0)
            R.per_src.erase(m.peer.sin_addr.s_addr);
    }
}

// push_back may reallocate, so any Msg reference or index held across a push or a handler call
// must be found again by id.
void push_msg(Msg m)
{
    index_add(m, 1);
    R.msgs.push_back(std::move(m));
}

// The id set gives a quick miss before the backward scan.
int find_out(uint32_t id)
{
    if (!R.ids.count(id))
        return -1;
    // Newest last: answers mostly come to recent messages.
    for (size_t i = R.msgs.size(); i-- > 0;)
        if ((R.msgs[i].flags & F_OUT) && R.msgs[i].id == id)
            return static_cast<int>(i);
    return -1;
}

// Erasing shifts every later entry down by one; callers walking the table must not advance past
// the gap.
void close_at(size_t i)
{
    index_add(R.msgs[i], -1);
    if (R.msgs[i].flags & F_OUT)
        R.ids.erase(R.msgs[i].id);
    R.msgs.erase(R.msgs.begin() + static_cast<std::ptrdiff_t>(i));
}

// Closes the message with this id and flags kind, if it is still there:
// handlers may have changed the table under us.
void close_msg(uint32_t id, bool out, const sockaddr_in &peer)
{
    for (size_t i = R.msgs.size(); i-- > 0;) {
        Msg &m = R.msgs[i];
        if (m.id == id && bool(m.flags & F_OUT) == out && same_peer(m.peer, peer)) {
            close_at(i);
            return;
        }
    }
}

// Draws a random nonzero id not in use and reserves it in ids at once. Zero is left out because id
// 0 marks an acknowledgement. Callers release the id if building the PDU fails. After 1000
// collisions it gives up with EAGAIN.
int new_id(uint32_t *out)
{
    for (int tries = 0; tries < 1000; tries++) {
        uint32_t v;
        if (getrandom(&v, sizeof v, 0) != sizeof v)
            return -1;
        if (v != 0 && !R.ids.count(v)) {
            R.ids.insert(v);
            *out = v;
            return 0;
        }
    }
    errno = EAGAIN;
    return -1;
}

// A resend answers a duplicate: the code word at offset 80 says RDP_RETRANS and sends is not
// increased. A normal send writes 0 there and counts toward rdp_max_retries. created is fixed at
// the first send.
int msg_send(Msg &m, bool resend)
{
    if (!(m.flags & F_OUT) || m.pdu.empty())
        return -1;
    int64_t now = T_event_now();
    m.last = now;
    if (m.sends == 0)
        m.created = now;
    if (!resend)
        m.sends++;
    log_put32(m.pdu.data() + 80, resend ? RDP_RETRANS : 0);
    herror("snd: (%u %u) to %s", m.id, m.command, addrtext(m.peer).c_str());
    return raw_send(m.pdu.data(), m.pdu.size(), m.peer);
}

// An acknowledgement of an incoming message with status.
void msg_send_err(uint32_t command, uint32_t id, int status, const sockaddr_in &to)
{
    unsigned char p[RDP_MINPDU] = {};
    log_put32(p, RDP_MAGIC);
    log_put32(p + 4, command | RDP_REPLY);
    log_put32(p + 76, id);
    log_put32(p + 80, static_cast<uint32_t>(status));
    if (answer_allowed(to, sizeof p))
        raw_send(p, sizeof p, to);
}

// Layout: magic at 0, command at 4, data from 8 (cut to RDP_DATA), id at 72, reply-to at 76, code
// at 80 (left 0 here), then the set's text and a NUL from RDP_HDR. Returns empty if the set cannot
// be written or the PDU would exceed RDP_MAXPDU (EMSGSIZE).
std::vector<unsigned char> make_pdu(uint32_t command, uint32_t id, uint32_t replyto, fwset *set, const void *data,
                                    int len)
{
    std::string text;
    if (set) {
        const char *t = sio_swrite(nullptr, 0, set);
        if (!t)
            return {};
        text = t;
    }
    if (RDP_HDR + text.size() + 1 > RDP_MAXPDU) {
        errno = EMSGSIZE;
        return {};
    }
    std::vector<unsigned char> p(RDP_HDR + text.size() + 1, 0);
    log_put32(p.data(), RDP_MAGIC);
    log_put32(p.data() + 4, command);
    if (data && len > 0)
        memcpy(p.data() + 8, data, static_cast<size_t>(len > RDP_DATA ? RDP_DATA : len));
    log_put32(p.data() + 72, id);
    log_put32(p.data() + 76, replyto);
    memcpy(p.data() + RDP_HDR, text.data(), text.size());
    return p;
}

int open_for(uint32_t addr)
{
    auto it = R.per_src.find(addr);
    return it == R.per_src.end() ? 0 : it->second;
}

void dump()
{
    for (const Msg &m : R.msgs)
        herror("rdp: %s id %u cmd %08x %s sends %d status %d", (m.flags & F_OUT) ? "out" : "in", m.id, m.command,
               addrtext(m.peer).c_str(), m.sends, m.status);
}

// Runs every R.pass ms. Incoming requests live rdp_maxi_ttl; outgoing messages and incoming
// replies live rdp_max_ttl. Any message also expires once sends exceeds rdp_max_retries.
void rdp_retrans(void *)
{
    int64_t now = T_event_now();
    for (size_t i = 0; i < R.msgs.size();) {
        Msg &m = R.msgs[i];
        bool in_req = !(m.flags & F_OUT) && !(m.flags & F_ISREPLY);
        int ttl = in_req ? rdp_maxi_ttl : rdp_max_ttl;
        if (now - m.created > ttl || m.sends > rdp_max_retries) {
            // Only outgoing messages tell their callback. The fields are copied and cb is cleared
            // first, because the callback may change the table and leave m dangling.
            rdp_handler cb = (m.flags & F_OUT) ? m.cb : nullptr;
            void *arg = m.cbarg;
            rdp_key key{m.id, m.command, m.peer};
            uint32_t id = m.id;
            bool out = m.flags & F_OUT;
            sockaddr_in peer = m.peer;
            m.cb = nullptr;
            if (cb)
                cb(RDP_TIMEDOUT, &key, nullptr, nullptr, 0, arg);
            // The callback may have closed it (or others): find it again.
            size_t before = R.msgs.size();
            close_msg(id, out, peer);
            // If close_msg removed nothing, the callback already changed the table, so the walk
            // restarts. Otherwise index i now holds the next message and is not advanced.
            if (R.msgs.size() == before)
                i = 0;  // the table changed under the callback: start over
            continue;
        }
        // Back-off: sends 1 to 3 wait rdp_basic_timeout; after that the wait grows by one basic
        // time-out per send. With the default 3000, a fourth send waits over 6000 ms and a fifth
        // over 9000 ms.
        int64_t factor = m.sends < 4 ? 1 : m.sends - 2;
        if ((m.flags & F_OUT) && m.status == 0 && now - m.last > rdp_basic_timeout * factor) {
            // A reply is an answer, paid from the asker's credit.
            if (m.replyto != 0 && !answer_allowed(m.peer, m.pdu.size())) {
                m.last = now;
                m.sends++;
            } else if (msg_send(m, false) == 0) {
                herror("retransmitted %u", m.id);
            }
        }
        i++;
    }
    if (rdp_dodebug)
        dump();
}

// MSG_TRUNC makes r the datagram's true length, so one byte of spare room is enough to spot
// oversized ones. A non-IPv4 sender is skipped. Up to 64 datagrams are read per readable event,
// and the loop stops on EAGAIN.
int rdp_agent_mux(int fd, void *)
{
    // One read per datagram, a bounded batch per readable event.
    for (int n = 0; n < 64; n++) {
        unsigned char buf[RDP_MAXPDU + 1];
        sockaddr_in from{};
        socklen_t fl = sizeof from;
        ssize_t r = recvfrom(fd, buf, sizeof buf, MSG_TRUNC | MSG_DONTWAIT, reinterpret_cast<sockaddr *>(&from), &fl);
        if (r < 0) {
            if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
                herror("Cannot receive");
            return 0;
        }
        R.stats.received++;
        if (r > RDP_MAXPDU) {
            R.stats.dropped_long++;
            continue;
        }
        if (fl < sizeof from || from.sin_family != AF_INET)
            continue;
        rdp_handlepdu(buf, static_cast<int>(r), &from, 0, 0);
    }
    return 0;
}

int bind_on(uint32_t addr, int port)
{
    // The socket is non-blocking and close-on-exec. On a bind failure it is closed and -1 is
    // returned.
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (s < 0) {
        error(0, -1, "Cannot create socket");
        return -1;
    }
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = addr;
    sin.sin_port = htons(static_cast<uint16_t>(port));
    if (bind(s, reinterpret_cast<sockaddr *>(&sin), sizeof sin) < 0) {
        close(s);
        return -1;
    }
    return s;
}

int take_socket(int s)
{
    rdp_sock = s;
    herror("opened rdp at port %d\n", rdp_port());
    // If the loop refuses the socket, it is closed and rdp_sock goes back to -1.
    if (T_event_set_socket(s, rdp_agent_mux, nullptr) < 0) {
        close(s);
        rdp_sock = -1;
        return -1;
    }
    return s;
}

// Accepts only a whole decimal string from 1 to 3599999; anything else gives def.
int env_ms(const char *name, int def)
{
    const char *v = getenv(name);
    if (!v || !*v)
        return def;
    char *end;
    long n = strtol(v, &end, 10);
    return *end == 0 && n > 0 && n < 3600000 ? static_cast<int>(n) : def;
}

// Reports the request and returns RDP_NOAGENT, which rdp_handlepdu sends back as the
// acknowledgement status when it is positive.
int key_agent(int, const rdp_key *key, fwset *, const unsigned char *, int, void *)
{
    herror("rdp: key agent %u: not available", key->command);
    return RDP_NOAGENT;
}

}  // namespace

const char *rdp_error(int code)
{
    static const char *const texts[] = {"No error",       "Timedout, giving up",    "Cannot send",
                                        "No such agent",  "Session closed by peer", "Retrans ack message",
                                        "Not authorized"};
    // Maps codes 0 to 6 to their text; any other code gives "Unknown error".
    return code >= 0 && code <= 6 ? texts[code] : "Unknown error";
}

// Returns -2 if a socket is already bound. Port 0 tries 20000 to 20999 in turn and stops early on
// any error other than EADDRINUSE.
int rdp_bind(int port)
{
    if (rdp_sock >= 0)
        return -2;
    if (port != 0) {
        int s = bind_on(INADDR_ANY, port);
        if (s < 0) {
            error(0, -1, "Cannot bind");
            return -1;
        }
        return take_socket(s);
    }
    for (int p = 20000; p <= 20999; p++) {
        int s = bind_on(INADDR_ANY, p);
        if (s >= 0)
            return take_socket(s);
        if (errno != EADDRINUSE)
            break;
    }
    error(0, -1, "Cannot bind");
    return -1;
}

int rdp_bind_addr(uint32_t addr, int port)
{
    if (rdp_sock >= 0)
        return -2;
    int s = bind_on(addr, port);
    if (s < 0) {
        error(0, -1, "Cannot bind");
        return -1;
    }
    return take_socket(s);
}

int rdp_port()
{
    sockaddr_in sin{};
    socklen_t l = sizeof sin;
    if (rdp_sock < 0 || getsockname(rdp_sock, reinterpret_cast<sockaddr *>(&sin), &l) < 0)
        return 0;
    return ntohs(sin.sin_port);
}

// Only the first call has any effect. With FW_RDP_TIMEOUT=1000, the basic time-out becomes 1000
// ms, the outgoing life 20 s and the incoming-request life 60 s. The pass is a sixth of the basic
// time-out (500 ms at the default 3000). A free port is bound if none is.
int rdp_init()
{
    if (R.inited)
        return 0;
    R.inited = true;
    int t = env_ms("FW_RDP_TIMEOUT", 0);
    if (t > 0) {
        // Everything keeps its proportion to the basic time-out.
        rdp_max_ttl = t * 20;
        rdp_maxi_ttl = t * 60;
        rdp_basic_timeout = t;
    }
    R.pass = rdp_basic_timeout / 6 > 0 ? rdp_basic_timeout / 6 : 1;
    R.bucket = rdp_answer_rate;
    R.bucket_time = T_event_now();
    if (rdp_sock < 0 && rdp_bind(0) < 0)
        return -1;
    return T_event_periodic_sched(static_cast<uint32_t>(R.pass), rdp_retrans, nullptr);
}

int rdp_daemon_init(int port)
{
    // Binding first keeps rdp_init from picking a free port.
    if (rdp_bind(port) < 0)
        return -1;
    if (rdp_init() < 0)
        return -1;
    return rdp_bind_key_agents();
}

int rdp_bind_key_agents()
{
    // Each of these commands goes to key_agent and requires authorisation.
    for (uint32_t c : {100u, 101u, 200u})
        if (rdp_agent_bind(c, key_agent, nullptr, 1) < 0)
            return -1;
    return 0;
}

// Any earlier binding of the command is removed first, so rebinding replaces the handler and never
// counts against RDP_MAXAGENTS.
int rdp_agent_bind(uint32_t command, rdp_handler handler, void *arg, int needs_authorisation)
{
    if (rdp_init() < 0)
        return -1;
    rdp_ubind(command);
    if (R.agents.size() >= RDP_MAXAGENTS) {
        error(0, 0, "Too many agents");
        errno = ENOSPC;
        return -1;
    }
    R.agents.push_back(Agent{command, needs_authorisation, handler, arg});
    return 0;
}

// Removes the first binding of the command, if any; it always returns 0.
int rdp_ubind(uint32_t command)
{
    rdp_init();
    for (size_t i = 0; i < R.agents.size(); i++)
        if (R.agents[i].command == command) {
            R.agents.erase(R.agents.begin() + static_cast<std::ptrdiff_t>(i));
            break;
        }
    return 0;
}

// Returns the new id (nonzero, fitting in 32 bits) or -1. A null set or address gives EINVAL and a
// full table gives ENOSPC. If the first send fails, the message is removed and its id freed.
int64_t rdp_sendto(const sockaddr_in *addr, uint32_t command, fwset *set, const void *data, int len,
                   rdp_handler callback, void *arg)
{
    if (rdp_init() < 0 || !set || !addr) {
        if (!set || !addr)
            errno = EINVAL;
        return -1;
    }
    if (R.msgs.size() >= RDP_MAXMSGS) {
        R.stats.dropped_full++;
        errno = ENOSPC;
        return -1;
    }
    uint32_t id;
    if (new_id(&id) < 0)
        return -1;
    Msg m;
    m.pdu = make_pdu(command, id, 0, set, data, len);
    if (m.pdu.empty()) {
        R.ids.erase(id);
        return -1;
    }
    m.flags = F_OUT;
    m.id = id;
    m.command = command;
    m.peer = *addr;
    m.peer.sin_family = AF_INET;
    m.cb = callback;
    m.cbarg = arg;
    push_msg(std::move(m));
    if (msg_send(R.msgs.back(), false) < 0) {
        close_at(R.msgs.size() - 1);
        return -1;
    }
    return id;
}

// The newest open incoming message with this id from this peer is replaced by the reply. The reply
// keeps F_INNER and is indexed under the request's id, so a repeated request finds the reply and
// gets it resent.
int rdp_reply(const rdp_key *key, fwset *set, const void *data, int len, rdp_handler callback, void *arg)
{
    if (rdp_init() < 0)
        return -1;
    int at = -1;
    for (size_t i = R.msgs.size(); i-- > 0;) {
        const Msg &m = R.msgs[i];
        if (!(m.flags & F_OUT) && m.id == key->id && same_peer(m.peer, key->peer)) {
            at = static_cast<int>(i);
            break;
        }
    }
    if (at < 0) {
        herror("Reply find failed addr %s", addrtext(key->peer).c_str());
        return -1;
    }
    uint32_t inner = R.msgs[static_cast<size_t>(at)].flags & F_INNER;
    uint32_t command = key->command | RDP_REPLY;
    close_at(static_cast<size_t>(at));
    uint32_t id;
    if (new_id(&id) < 0)
        return -1;
    Msg m;
    m.pdu = make_pdu(command, id, key->id, set, data, len);
    if (m.pdu.empty()) {
        R.ids.erase(id);
        return -1;
    }
    m.flags = F_OUT | inner;
    m.id = id;
    m.command = command;
    m.peer = key->peer;
    m.replyto = key->id;
    m.cb = callback;
    m.cbarg = arg;
    // A reply is an answer: paid from the asker's credit. Without credit
    // it is kept and goes out when the asker asks again.
    bool may = answer_allowed(m.peer, m.pdu.size());
    push_msg(std::move(m));
    Msg &b = R.msgs.back();
    // With no credit now, it counts as sent once. The retransmission pass tries again after the
    // basic time-out, subject to credit.
    if (!may) {
        b.last = b.created = T_event_now();
        b.sends = 1;
        return 0;
    }
    if (msg_send(b, false) < 0) {
        herror("Msg send failed !!\n");
        return -1;
    }
    return 0;
}

// The message stays open with RDP_CLOSED, so duplicates of it are acknowledged with RDP_CLOSED
// again until it expires.
int rdp_close(const rdp_key *key)
{
    for (size_t i = 0; i < R.msgs.size(); i++) {
        Msg &m = R.msgs[i];
        if (!(m.flags & F_OUT) && m.id == key->id && same_peer(m.peer, key->peer)) {
            m.status = RDP_CLOSED;
            msg_send_err(m.command, m.id, RDP_CLOSED, m.peer);
            return 0;
        }
    }
    return -1;
}

// The text is copied up to its first NUL or the PDU's end, cut to textroom-1 bytes, and always
// NUL-terminated. data points into pdu itself.
int rdp_parse(const unsigned char *pdu, int len, rdp_pdu_view *out, char *textbuf, size_t textroom)
{
    if (len < RDP_MINPDU || len > RDP_MAXPDU || log_get32(pdu) != RDP_MAGIC || textroom == 0)
        return -1;
    out->command = log_get32(pdu + 4);
    out->data = pdu + 8;
    out->id = log_get32(pdu + 72);
    out->replyto = log_get32(pdu + 76);
    out->code = log_get32(pdu + 80);
    size_t avail = static_cast<size_t>(len - RDP_HDR);
    const void *nul = memchr(pdu + RDP_HDR, 0, avail);
    size_t n = nul ? static_cast<size_t>(static_cast<const unsigned char *>(nul) - (pdu + RDP_HDR)) : avail;
    if (n >= textroom)
        n = textroom - 1;
    memcpy(textbuf, pdu + RDP_HDR, n);
    textbuf[n] = 0;
    out->text = textbuf;
    out->textlen = n;
    return 0;
}

int rdp_handlepdu(const unsigned char *pdu, int len, const sockaddr_in *sender, int inner, int authorised)
{
    if (len < RDP_MINPDU) {
        herror("Packet too short !!");
        R.stats.dropped_short++;
        return -1;
    }
    if (len > RDP_MAXPDU) {
        R.stats.dropped_long++;
        return -1;
    }
    if (log_get32(pdu) != RDP_MAGIC) {
        herror("rdp_handlepdu : illegal magic number: %08x != %08x", log_get32(pdu), RDP_MAGIC);
        R.stats.dropped_magic++;
        return -1;
    }
    // The text is at most len - RDP_HDR bytes, so RDP_MAXPDU bytes always hold it.
    char text[RDP_MAXPDU];
    rdp_pdu_view v{};
    rdp_parse(pdu, len, &v, text, sizeof text);
    sockaddr_in from = *sender;
    from.sin_family = AF_INET;
    rdp_key key{v.id, v.command, from};
    int64_t now = T_event_now();
    // Each datagram from the socket earns its length as answer credit, capped at 64 KiB. A
    // 200-byte request allows 200 bytes of answer to an unverified source.
    if (!inner) {
        Credit &c = credit_of(from);
        c.bytes += len;
        if (c.bytes > CREDIT_CAP)
            c.bytes = CREDIT_CAP;
    }

    if (v.id == 0) {
        // An acknowledgement: of one of ours, from where it went.
        if (v.code != RDP_NOAGENT && v.code != RDP_CLOSED && v.code != RDP_RETRANS) {
            herror("rdp_handlepdu: illegal error code %u", v.code);
            return -1;
        }
        herror("rcv ack: %u (from %s)", v.replyto, addrtext(from).c_str());
        int at = find_out(v.replyto);
        if (at < 0 || !same_peer(R.msgs[static_cast<size_t>(at)].peer, from)) {
            R.stats.dropped_unmatched++;
            return 0;
        }
        if (!inner)
            credit_of(from).verified = true;
        Msg &m = R.msgs[static_cast<size_t>(at)];
        uint32_t id = m.id;
        rdp_handler cb = m.cb;
        if (cb) {
            rdp_key k{id, 0, from};
            // An RDP_NOTAUTH result leaves the message untouched.
            if (cb(static_cast<int>(v.code), &k, nullptr, v.data, RDP_DATA, m.cbarg) == RDP_NOTAUTH)
                return 0;
        }
        // The callback may have changed the table, so the message is found again by id.
        at = find_out(id);
        if (at < 0)
            return 0;
        // A nonzero status stops retransmission. RDP_RETRANS with a callback keeps the message
        // open for the real reply; any other acknowledgement closes it.
        R.msgs[static_cast<size_t>(at)].status = RDP_RETRANS;
        if (!(cb && v.code == RDP_RETRANS))
            close_at(static_cast<size_t>(at));
        return 0;
    }

    // A duplicate: our reply to it, or the incoming message still open.
    for (size_t i = 0; R.dupkeys.count(dupkey(v.id, from)) && i < R.msgs.size(); i++) {
        Msg &m = R.msgs[i];
        bool ours = (m.flags & F_OUT) && m.replyto == v.id && m.replyto != 0;
        bool theirs = !(m.flags & F_OUT) && m.id == v.id;
        if (!(ours || theirs) || !same_peer(m.peer, from))
            continue;
        if (inner)
            return 0;
        if (m.flags & F_INNER) {
            m.flags &= ~F_INNER;
            return 0;
        }
        herror("rcv retrans err %d from %s", m.status, addrtext(from).c_str());
        if (v.code == RDP_RETRANS)
            return 0;
        if (m.answered >= 0 && now - m.answered < rdp_basic_timeout) {
            R.stats.dup_quiet++;
            return 0;
        }
        m.answered = now;
        R.stats.dup_answered++;
        // An open incoming message is acknowledged with its stored status: RDP_RETRANS while the
        // handler has not finished, which stops the sender's retransmission. Our reply is resent
        // marked as a repeat if credit allows.
        if (theirs) {
            msg_send_err(m.command, m.id, m.status, m.peer);
        } else if (answer_allowed(m.peer, m.pdu.size())) {
            msg_send(m, true);
        }
        return 0;
    }

    herror("rcv new from %s ", addrtext(from).c_str());
    // A reply counts only if it matches an outgoing message of ours from the peer that message
    // went to. Text that is present but will not parse drops it.
    if (v.replyto != 0) {
        // A reply: to one of ours, from where ours went.
        int at = find_out(v.replyto);
        if (at < 0 || !same_peer(R.msgs[static_cast<size_t>(at)].peer, from)) {
            herror("No Outgoing msg %u", v.replyto);
            R.stats.dropped_unmatched++;
            return -1;
        }
        if (!inner)
            credit_of(from).verified = true;
        if (R.msgs.size() >= RDP_MAXMSGS) {
            R.stats.dropped_full++;
            return -1;
        }
        fwset *set = sio_sread(v.text);
        if (!set && *v.text) {
            R.stats.dropped_unmatched++;
            return -1;
        }
        fwset_held hold(set);
        Msg in;
        in.flags = F_ISREPLY | (inner ? uint32_t{F_INNER} : 0u);
        in.id = v.id;
        in.command = v.command;
        in.peer = from;
        in.last = in.created = now;
        in.status = RDP_RETRANS;
        // The reply is recorded as incoming so that its duplicates are acknowledged rather than
        // handed on again.
        push_msg(in);
        Msg &o = R.msgs[static_cast<size_t>(at)];
        uint32_t oid = o.id;
        int rc;
        // If the callback was already cleared, rc becomes RDP_CLOSED without a call.
        if (!o.cb) {
            herror("Outgoing msg %u has been closed", oid);
            rc = RDP_CLOSED;
        } else {
            rdp_handler cb = o.cb;
            void *arg = o.cbarg;
            rc = cb(RDP_OK, &key, set, v.data, RDP_DATA, arg);
        }
        if (rc == RDP_NOTAUTH) {
            close_msg(v.id, false, from);
            return 0;
        }
        herror("message rc is %d", rc);
        at = find_out(oid);
        if (at >= 0)
            close_at(static_cast<size_t>(at));
        // A positive result becomes the recorded reply's status and is sent back as an
        // acknowledgement.
        if (rc > 0) {
            for (auto it = R.msgs.rbegin(); it != R.msgs.rend(); ++it)
                if (Msg &m = *it; !(m.flags & F_OUT) && m.id == v.id && same_peer(m.peer, from)) {
                    m.status = rc;
                    msg_send_err(m.command, m.id, rc, from);
                    break;
                }
        }
        return 0;
    }

    // A request: only a bound, permitted agent makes state.
    const Agent *ag = nullptr;
    for (const Agent &a : R.agents)
        if (a.command == v.command) {
            ag = &a;
            break;
        }
    // An unknown command gets an RDP_NOAGENT acknowledgement from the socket path and leaves no
    // state.
    if (!ag) {
        if (!inner)
            msg_send_err(v.command, v.id, RDP_NOAGENT, from);
        return 0;
    }
    if (ag->needs_auth && !authorised)
        return 0;
    if (R.msgs.size() >= RDP_MAXMSGS) {
        R.stats.dropped_full++;
        return -1;
    }
    // The quota counts every port of the source address together; the inner path is exempt.
    if (!inner && open_for(from.sin_addr.s_addr) >= rdp_source_quota) {
        R.stats.dropped_quota++;
        return -1;
    }
    fwset *set = sio_sread(v.text);
    if (!set && *v.text)
        return -1;
    fwset_held hold(set);
    Msg in;
    in.flags = inner ? uint32_t{F_INNER} : 0u;
    in.id = v.id;
    in.command = v.command;
    in.peer = from;
    in.last = in.created = now;
    in.status = RDP_RETRANS;
    push_msg(in);
    // The handler and its argument are taken before the call, because the handler may rebind
    // agents. A synchronous rdp_reply replaces the recorded request, and then the search for a
    // positive rc finds nothing.
    rdp_handler h = ag->handler;
    int rc = h(RDP_OK, &key, set, v.data, RDP_DATA, ag->arg);
    if (rc == RDP_NOTAUTH) {
        close_msg(v.id, false, from);
        return 0;
    }
    if (rc > 0) {
        for (auto it = R.msgs.rbegin(); it != R.msgs.rend(); ++it)
            if (Msg &m = *it; !(m.flags & F_OUT) && m.id == v.id && same_peer(m.peer, from)) {
                m.status = rc;
                msg_send_err(m.command, m.id, rc, from);
                break;
            }
    }
    return 0;
}

void rdp_reset()
{
    // Works from the back. Outgoing callbacks hear RDP_TIMEDOUT and are cleared first, so none is
    // called twice.
    while (!R.msgs.empty()) {
        Msg &m = R.msgs.back();
        rdp_handler cb = (m.flags & F_OUT) ? m.cb : nullptr;
        rdp_key k{m.id, m.command, m.peer};
        void *arg = m.cbarg;
        bool out = m.flags & F_OUT;
        m.cb = nullptr;
        if (cb)
            cb(RDP_TIMEDOUT, &k, nullptr, nullptr, 0, arg);
        close_msg(k.id, out, k.peer);
    }
}

void rdp_shutdown()
{
    rdp_reset();
    R.agents.clear();
    R.ids.clear();
    R.dupkeys.clear();
    R.per_src.clear();
    if (R.inited)
        T_event_desched(rdp_retrans, nullptr);
    if (rdp_sock >= 0) {
        T_event_del_socket(rdp_sock);
        close(rdp_sock);
    }
    rdp_sock = -1;
    R.inited = false;
    R.credit.assign(NCREDIT, Credit{});
    R.stats = {};
    // Restoring the defaults lets the next rdp_init apply FW_RDP_TIMEOUT afresh.
    rdp_max_retries = 5;
    rdp_basic_timeout = 3000;
    rdp_max_ttl = 60000;
    rdp_maxi_ttl = 180000;
}

const rdp_counters *rdp_stats()
{
    // Points at the live counters, which rdp_shutdown zeroes.
    return &R.stats;
}

int rdp_nmessages()
{
    return static_cast<int>(R.msgs.size());
}

int rdp_nagents()
{
    return static_cast<int>(R.agents.size());
}
