// The netfilter queue as a packet source: the kernel hands packets that
// queue rules send to queue N over a netlink socket and waits for a verdict
// on each. The socket gets a large receive buffer; a burst the buffer
// could not take (ENOBUFS: the kernel dropped those packets) is counted
// and reading goes on. Runs of equal verdicts go back as one batch verdict
// while no packet is held (a batch verdict covers every earlier packet).
//
// Held packets are copied and kept, at most ENG_HOLD_MAX for ENG_HOLD_TIME
// seconds; they run again when a request changed code, tables or domain
// answers, and are dropped when their time is up.
#include "engine/esource.h"

#include "engine/elib.h"
#include "engine/engine.h"
#include "fwu/error.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <linux/netfilter.h>
#include <unistd.h>

extern "C" {
#include <libnetfilter_queue/libnetfilter_queue.h>
}

namespace {

// The functions of the netfilter queue library this source calls (the
// netlink one comes with it).
#define NFQ_FUNCTIONS(X)                                                                                              \
    X(nfq_open) X(nfq_close) X(nfq_unbind_pf) X(nfq_bind_pf) X(nfq_create_queue) X(nfq_destroy_queue)               \
    X(nfq_set_mode) X(nfq_set_queue_maxlen) X(nfq_set_queue_flags) X(nfq_fd) X(nfq_nfnlh) X(nfnl_rcvbufsiz)         \
    X(nfq_handle_packet) X(nfq_get_msg_packet_hdr) X(nfq_get_payload) X(nfq_get_indev) X(nfq_get_outdev)           \
    X(nfq_get_nfmark) X(nfq_set_verdict) X(nfq_set_verdict_batch)

ENG_LIBRARY(NfqLib, NFQ_FUNCTIONS, "libnetfilter_queue.so.1", "the netfilter queue")

// Bytes of a packet the kernel copies to us; IPv4 packets are never larger.
constexpr uint32_t COPY_RANGE = 0xffff;
constexpr int RCVBUF = 8 << 20;
constexpr uint32_t QUEUE_MAXLEN = 4096;

double now_s()
{
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

struct Held {
    EngSrcPkt pkt;
    std::vector<uint8_t> bytes;
    double since;
};

struct Nfq {
    nfq_handle *h = nullptr;
    nfq_q_handle *qh = nullptr;
    int fd = -1;
    int raw = -1;  // for reject answers
    std::vector<char> buf = std::vector<char>(COPY_RANGE + 4096);
    std::vector<size_t> offs;  // packet offsets in the arena while reading
    std::vector<Held> held;
    EngPktSrc *src = nullptr;
    uint64_t lost = 0;       // packets the kernel could not queue to us
    uint64_t unanswered = 0; // reject answers that could not be sent
};

int on_packet(nfq_q_handle *, nfgenmsg *, nfq_data *d, void *arg)
{
    Nfq &q = *static_cast<Nfq *>(arg);
    EngPktSrc &s = *q.src;
    nfqnl_msg_packet_hdr *ph = L->nfq_get_msg_packet_hdr(d);
    if (!ph)
        return 0;
    unsigned char *payload = nullptr;
    int len = L->nfq_get_payload(d, &payload);
    EngSrcPkt p;
    p.id = ntohl(ph->packet_id);
    p.hook = ph->hook;
    p.indev = L->nfq_get_indev(d);
    p.outdev = L->nfq_get_outdev(d);
    p.mark = L->nfq_get_nfmark(d);
    uint32_t n = len > 0 ? static_cast<uint32_t>(len) : 0;
    uint32_t total = n ? eng_ipv4_len(payload, n) : 0;
    if (total) {
        p.status = ES_IPV4;
        p.len = total;
    } else {
        p.status = !n ? ES_OTHER : payload[0] >> 4 == 4 ? ES_SHORT : payload[0] >> 4 == 6 ? ES_IPV6 : ES_OTHER;
        p.what = p.status == ES_SHORT ? "bad IPv4 header" : p.status == ES_IPV6 ? "IPv6" : "not IPv4";
        p.len = n;
    }
    q.offs.push_back(s.arena.size());
    if (n)
        s.arena.insert(s.arena.end(), payload, payload + n);
    s.batch.push_back(std::move(p));
    return 0;
}

int nfq_open_src(Engine &E, EngPktSrc &s, const char *arg)
{
    char *end = nullptr;
    unsigned long num = strtoul(arg, &end, 10);
    if (!*arg || *end || num > 65535) {
        error(0, 0, "bad queue number %s", arg);
        return -1;
    }
    if (!NfqLib_load())
        return -1;
    auto *q = new Nfq;
    q->src = &s;
    s.impl = q;
    q->h = L->nfq_open();
    if (!q->h) {
        error(0, -1, "Cannot open the netfilter queue");
        return -1;
    }
    // Binding is needed on older kernels and harmless on newer ones.
    // IPv6 is queued too (fw queue on), so that it is decided here rather
    // than passing the firewall untouched.
    for (int pf : {AF_INET, AF_INET6}) {
        L->nfq_unbind_pf(q->h, pf);
        L->nfq_bind_pf(q->h, pf);
    }
    q->qh = L->nfq_create_queue(q->h, static_cast<uint16_t>(num), on_packet, q);
    if (!q->qh) {
        error(0, -1, "Cannot take netfilter queue %lu (is another program serving it?)", num);
        return -1;
    }
    if (L->nfq_set_mode(q->qh, NFQNL_COPY_PACKET, COPY_RANGE) < 0) {
        error(0, -1, "Cannot ask for whole packets on queue %lu", num);
        return -1;
    }
    L->nfq_set_queue_maxlen(q->qh, QUEUE_MAXLEN);
    if (s.fail_open && L->nfq_set_queue_flags(q->qh, NFQA_CFG_F_FAIL_OPEN, NFQA_CFG_F_FAIL_OPEN) < 0)
        error(0, -1, "Cannot make queue %lu let packets pass when it is full", num);
    q->fd = L->nfq_fd(q->h);
    int size = RCVBUF;
    if (setsockopt(q->fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) < 0)
        L->nfnl_rcvbufsiz(L->nfq_nfnlh(q->h), RCVBUF);
    q->raw = socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_RAW);
    if (q->raw >= 0) {
        uint32_t mark = ENG_OWN_MARK;
        if (setsockopt(q->raw, SOL_SOCKET, SO_MARK, &mark, sizeof mark) < 0)
            eng_debug(E, ENG_DBG_DRIVER, "reject answers go out unmarked: %s\n", strerror(errno));
    } else {
        eng_debug(E, ENG_DBG_DRIVER, "no raw socket, rejected packets are dropped unanswered: %s\n", strerror(errno));
    }
    return 0;
}

int nfq_fd_of(const EngPktSrc &s)
{
    return static_cast<const Nfq *>(s.impl)->fd;
}

int nfq_read(Engine &E, EngPktSrc &s, int max)
{
    Nfq &q = *static_cast<Nfq *>(s.impl);
    s.batch.clear();
    s.arena.clear();
    q.offs.clear();
    while (s.batch.size() < static_cast<size_t>(max)) {
        ssize_t r = recv(q.fd, q.buf.data(), q.buf.size(), MSG_DONTWAIT);
        if (r < 0) {
            if (errno == EINTR)
                continue;
            if (errno == ENOBUFS) {
                q.lost++;
                eng_debug(E, ENG_DBG_DRIVER, "the queue's socket overflowed; packets were dropped (%llu times)\n",
                          static_cast<unsigned long long>(q.lost));
                continue;
            }
            if (errno == EAGAIN || errno == EWOULDBLOCK)
                break;
            error(0, -1, "Reading the netfilter queue failed");
            return -1;
        }
        L->nfq_handle_packet(q.h, q.buf.data(), static_cast<int>(r));
    }
    for (size_t k = 0; k < s.batch.size(); k++)
        s.batch[k].data = s.arena.data() + q.offs[k];
    return static_cast<int>(s.batch.size());
}

unsigned nf_verdict(Nfq &q, const EngSrcPkt &p, const EngResult &r)
{
    if (r.verdict == V_ACCEPT)
        return NF_ACCEPT;
    if (r.verdict == V_REJECT && p.status == ES_IPV4 && q.raw >= 0 && eng_reject_answer(q.raw, p.data, p.len) < 0)
        q.unanswered++;
    return NF_DROP;
}

// Keeps a held packet; false when there is no room.
bool hold(Nfq &q, const EngSrcPkt &p)
{
    if (q.held.size() >= ENG_HOLD_MAX)
        return false;
    q.held.push_back(Held{p, std::vector<uint8_t>(p.data, p.data + p.len), now_s()});
    q.held.back().pkt.data = q.held.back().bytes.data();
    return true;
}

// A held packet that is dropped after all, counted where it was held.
void drop_held(Engine &E, const EngSrcPkt &p)
{
    uint32_t index[2] = {0, 0};
    int dir[2] = {0, 0};
    if (eng_src_places(p, index, dir) > 0)
        for (auto &i : E.ifs)
            if (i.present && i.ifindex == index[0]) {
                EngPkt k;
                k.data = p.data;
                k.len = p.len;
                eng_pkt_context(E, &i, dir[0], &k);
                EngResult r;
                r.verdict = V_DROP;
                r.reason = ER_HOLDTIME;
                E.run.recs.clear();
                E.run.recbuf.clear();
                eng_account(E, i, dir[0], k, r);
                break;
            }
    eng_debug(E, ENG_DBG_PACKET, "packet %u: held too long or no room to hold it, dropped\n", p.id);
}

constexpr unsigned KEPT = ~0u;

void nfq_verdicts(Engine &E, EngPktSrc &s, const std::vector<EngResult> &res)
{
    Nfq &q = *static_cast<Nfq *>(s.impl);
    std::vector<unsigned> v(res.size());
    for (size_t k = 0; k < res.size(); k++) {
        const EngSrcPkt &p = s.batch[k];
        if (res[k].verdict != V_HOLD) {
            v[k] = nf_verdict(q, p, res[k]);
        } else if (hold(q, p)) {
            v[k] = KEPT;
        } else {
            drop_held(E, p);
            v[k] = NF_DROP;
        }
    }
    // A batch verdict also covers every earlier packet, held ones too.
    bool single = !q.held.empty();
    for (size_t k = 0; k < res.size(); k++) {
        if (v[k] == KEPT)
            continue;
        if (single)
            L->nfq_set_verdict(q.qh, s.batch[k].id, v[k], 0, nullptr);
        else if (k + 1 == res.size() || v[k + 1] != v[k])
            L->nfq_set_verdict_batch(q.qh, s.batch[k].id, v[k]);
    }
}

void nfq_tick(Engine &E, EngPktSrc &s, bool changed)
{
    Nfq &q = *static_cast<Nfq *>(s.impl);
    if (q.held.empty())
        return;
    double t = now_s();
    std::vector<Held> keep;
    for (Held &h : q.held) {
        h.pkt.data = h.bytes.data();
        if (changed) {
            EngResult r;
            eng_src_decide(E, h.pkt, &r);
            if (r.verdict != V_HOLD) {
                L->nfq_set_verdict(q.qh, h.pkt.id, nf_verdict(q, h.pkt, r), 0, nullptr);
                continue;
            }
        }
        if (t - h.since >= ENG_HOLD_TIME) {
            drop_held(E, h.pkt);
            L->nfq_set_verdict(q.qh, h.pkt.id, NF_DROP, 0, nullptr);
            continue;
        }
        keep.push_back(std::move(h));
    }
    q.held = std::move(keep);
    for (Held &h : q.held)
        h.pkt.data = h.bytes.data();
}

void nfq_close_src(Engine &E, EngPktSrc &s)
{
    auto *q = static_cast<Nfq *>(s.impl);
    if (!q)
        return;
    for (Held &h : q->held)
        L->nfq_set_verdict(q->qh, h.pkt.id, NF_DROP, 0, nullptr);
    if (q->qh)
        L->nfq_destroy_queue(q->qh);
    if (q->h)
        L->nfq_close(q->h);
    if (q->raw >= 0)
        close(q->raw);
    if (q->lost || q->unanswered)
        eng_debug(E, ENG_DBG_DRIVER, "queue closed: %llu overflows, %llu reject answers not sent\n",
                  static_cast<unsigned long long>(q->lost), static_cast<unsigned long long>(q->unanswered));
    delete q;
    s.impl = nullptr;
}

}  // namespace

extern const EngSrcKind eng_src_nfqueue = {"nfqueue", nfq_open_src, nfq_fd_of, nfq_read, nfq_verdicts, nfq_tick, nfq_close_src};
