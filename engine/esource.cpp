// Packet sources: the table of kinds, opening and closing, and how a live
// packet is decided on the places it passes.
#include "engine/esource.h"

#include "engine/engine.h"
#include "fwu/error.h"

#include <cstring>
#include <net/if.h>
#include <poll.h>

// Kinds live in their own files.
extern const EngSrcKind eng_src_nfqueue;
extern const EngSrcKind eng_src_pcap;

// The order here is the order in which eng_src_kind searches, and the count follows from the
// array's size, so a new kind needs only its extern above and an entry in this list.
const EngSrcKind *const eng_src_kinds[] = {&eng_src_nfqueue, &eng_src_pcap};
const int eng_nsrc_kinds = sizeof eng_src_kinds / sizeof eng_src_kinds[0];

// Compares names exactly, in table order. It returns null when no kind matches, which eng_src_open
// reports as an error.
const EngSrcKind *eng_src_kind(const char *name)
{
    for (const EngSrcKind *k : eng_src_kinds)
        if (strcmp(k->name, name) == 0)
            return k;
    return nullptr;
}

// The kind and fail_open are stored on the new source before the kind's open runs, so open can
// read them. On failure the source is freed when the unique_ptr goes out of scope, and the caller
// gets null.
std::unique_ptr<EngPktSrc> eng_src_open(Engine &E, const char *kind, const char *arg, bool fail_open)
{
    const EngSrcKind *k = eng_src_kind(kind);
    if (!k) {
        error(0, 0, "no packet source of kind %s", kind);
        return nullptr;
    }
    auto s = std::make_unique<EngPktSrc>();
    s->kind = k;
    s->fail_open = fail_open;
    // close runs even after a failed open, so each kind's close must cope with a source that open
    // only partly set up.
    if (k->open(E, *s, arg) < 0) {
        k->close(E, *s);
        return nullptr;
    }
    return s;
}

// Takes the owner by reference so that the caller's pointer ends up empty. An empty pointer
// returns at once, so closing twice does nothing.
void eng_src_close(Engine &E, std::unique_ptr<EngPktSrc> &s)
{
    if (!s)
        return;
    s->kind->close(E, *s);
    s.reset();
}

// Example: a forwarded packet with indev 2 and outdev 5 writes ifindex {2, 5} and dir {FW_DIR_IN,
// FW_DIR_OUT}, and returns 2. EK_NONE, which captures carry, and any unknown hook return 0 and
// write nothing.
int eng_src_places(const EngSrcPkt &p, uint32_t ifindex[2], int dir[2])
{
    switch (p.hook) {
    case EK_PRE:
    case EK_IN:
        ifindex[0] = p.indev, dir[0] = FW_DIR_IN;
        return 1;
    case EK_OUT:
    case EK_POST:
        ifindex[0] = p.outdev, dir[0] = FW_DIR_OUT;
        return 1;
    case EK_FWD:
        ifindex[0] = p.indev, dir[0] = FW_DIR_IN;
        ifindex[1] = p.outdev, dir[1] = FW_DIR_OUT;
        return 2;
    default:
        return 0;
    }
}

// The engine's interface of a system index (the interface list is read
// again for one it has not seen).
static EngIf *if_by_index(Engine &E, uint32_t index)
{
    // An index of 0 skips the loop and gives null without a refresh. The interface list is re-read
    // at most once per call, between the two passes.
    for (int pass = 0; pass < 2 && index; pass++) {
        for (auto &i : E.ifs)
            if (i.present && i.ifindex == index)
                return &i;
        if (pass == 0)
            eng_if_refresh(E);
    }
    return nullptr;
}

// Clearing the result first means no field of an earlier decision survives into this one.
void eng_src_decide(Engine &E, const EngSrcPkt &p, EngResult *res)
{
    *res = EngResult{};
    // Only the upper 16 bits are compared, so the low half of the mark may carry anything, e.g.
    // ENG_OWN_MARK | 3 still counts as the engine's own packet.
    if ((p.mark & 0xffff0000u) == ENG_OWN_MARK) {
        res->verdict = V_ACCEPT;
        res->reason = ER_OWN;
        return;
    }
    // When pass_ipv6 is not set, an IPv6 packet falls through to the drop below, because its
    // status is not ES_IPV4.
    if (p.status == ES_IPV6 && E.pass_ipv6) {
        res->verdict = V_ACCEPT;
        res->reason = ER_OWN;
        return;
    }
    uint32_t index[2] = {0, 0};
    int dir[2] = {0, 0};
    int n = eng_src_places(p, index, dir);
    // Only the first place is resolved before the status check, so that a packet that cannot be
    // run is still counted on the interface it arrived on. When n is 0, first stays null and the
    // packet counts as a short packet.
    EngIf *first = n > 0 ? if_by_index(E, index[0]) : nullptr;
    if (p.status != ES_IPV4 || !first) {
        // Nothing the code can be run on: dropped, counted where it came.
        res->verdict = V_DROP;
        res->reason = ER_BADPKT;
        if (first) {
            EngPkt k;
            eng_pkt_context(E, first, dir[0], &k);
            // No code ran for this packet, so the run's records are cleared before it is
            // accounted.
            E.run.recs.clear();
            eng_account(E, *first, dir[0], k, *res);
        } else {
            E.counters.short_packets++;
        }
        // "no interface" appears only when the packet was IPv4 but its first interface was not
        // found; otherwise the source's own description in p.what is logged.
        eng_debug(E, ENG_DBG_PACKET, "packet %u: %s, dropped\n", p.id, p.status == ES_IPV4 ? "no interface" : p.what.c_str());
        return;
    }
    // A forwarded packet runs inbound on its input interface first and reaches the outbound run
    // only if that run accepts it.
    for (int k = 0; k < n; k++) {
        // The second interface is looked up only when the packet gets this far. If it is missing,
        // the packet is dropped and counted as short, without per-interface accounting.
        EngIf *i = k == 0 ? first : if_by_index(E, index[k]);
        if (!i) {
            res->verdict = V_DROP;
            res->reason = ER_BADPKT;
            E.counters.short_packets++;
            return;
        }
        EngPkt pkt;
        // Each place gets a fresh EngPkt over the same bytes, so nothing that eng_pkt_context sets
        // for one place carries over to the next.
        pkt.data = p.data;
        pkt.len = p.len;
        eng_pkt_context(E, i, dir[k], &pkt);
        eng_run_on(E, *i, dir[k], pkt, res);
        if (res->verdict == V_HOLD)
            return;  // counted and logged when it is decided
        eng_account(E, *i, dir[k], pkt, *res);
        eng_debug(E, ENG_DBG_PACKET, "packet %u on %s.%s: %s (%s, word %u)\n", p.id, i->name.c_str(),
                  dir[k] ? "out" : "in", eng_verdict_name(res->verdict), eng_reason_names[res->reason], res->word);
        // Any verdict other than accept ends the walk, and res keeps the result of the place that
        // decided.
        if (res->verdict != V_ACCEPT)
            return;
    }
}

namespace {

// Runs when the queue's descriptor is readable and relies on eng_src_listen having set E.pktsrc. A
// read of 0 or -1 decides nothing. Results are indexed like s.batch, as the kind's verdicts
// expects.
void src_ready(Engine &E, EngSource &, short)
{
    EngPktSrc &s = *E.pktsrc;
    if (s.kind->read(E, s, ENG_SRC_BATCH) <= 0)
        return;
    std::vector<EngResult> res(s.batch.size());
    for (size_t k = 0; k < s.batch.size(); k++)
        eng_src_decide(E, s.batch[k], &res[k]);
    // Kinds without a verdicts function leave it null, and the results are then simply dropped.
    if (s.kind->verdicts)
        s.kind->verdicts(E, s, res);
}

}  // namespace

// Opens the nfqueue kind only. On failure E.pktsrc stays null and nothing is added to the loop. On
// success src_ready finds the source through E.pktsrc.
int eng_src_listen(Engine &E, const char *queue, bool fail_open)
{
    E.pktsrc = eng_src_open(E, "nfqueue", queue, fail_open);
    if (!E.pktsrc)
        return -1;
    E.sources.push_back(EngSource{E.pktsrc->kind->fd(*E.pktsrc), POLLIN, src_ready, nullptr, false});
    return 0;
}
