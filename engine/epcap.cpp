// A capture file as a packet source (pcap or pcapng, read by libpcap).
// Each frame is taken apart by its link type down to the IPv4 header:
// Ethernet (with up to two VLAN tags), raw IP, IPv4, Linux cooked (both
// versions), BSD loopback. A frame that carries no IPv4 packet, or only
// a bad header, is reported as such and never run; one cut by a short snap
// length is handed on with the bytes captured.
#include "engine/esource.h"

#include "engine/elib.h"
#include "engine/engine.h"
#include "fwu/error.h"

#include <cstdio>
#include <cstring>
#include <pcap/pcap.h>

namespace {

// The functions of libpcap this source calls.
#define PCAP_FUNCTIONS(X)                                                                                             \
    X(pcap_open_offline) X(pcap_datalink) X(pcap_datalink_val_to_name) X(pcap_next_ex) X(pcap_geterr) X(pcap_close)

ENG_LIBRARY(PcapLib, PCAP_FUNCTIONS, "libpcap.so.0.8", "reading captures")

uint16_t be16(const uint8_t *p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

struct Pcap {
    pcap_t *p = nullptr;
    uint32_t count = 0;
    std::vector<size_t> offs;
};

// Link types and where their network packet starts. proto_at: the offset
// of a 16-bit protocol number (0x0800 for IPv4), or -1 when there is none.
struct Link {
    int dlt;
    const char *name;
};
const Link links[] = {
    {DLT_EN10MB, "Ethernet"}, {DLT_RAW, "raw IP"},   {DLT_IPV4, "IPv4"}, {DLT_LINUX_SLL, "Linux cooked"},
    {DLT_LINUX_SLL2, "Linux cooked v2"}, {DLT_NULL, "BSD loopback"}, {DLT_LOOP, "OpenBSD loopback"},
};

// The offset of the IPv4 packet in a frame, or -1 with *what saying what
// the frame carries instead.
long ip_offset(int dlt, const uint8_t *f, uint32_t n, std::string *what)
{
    char buf[64];
    auto proto = [&](long off, uint16_t type) -> long {
        if (type == 0x0800)
            return off;
        const char *name = type == 0x86dd ? "IPv6" : type == 0x0806 ? "ARP" : type == 0x888e ? "EAPOL" : nullptr;
        if (name)
            snprintf(buf, sizeof buf, "%s", name);
        else
            snprintf(buf, sizeof buf, "protocol %04x", type);
        *what = buf;
        return -1;
    };
    switch (dlt) {
    case DLT_EN10MB: {
        long off = 12;
        for (int tags = 0;; tags++) {
            if (n < static_cast<uint32_t>(off) + 2) {
                *what = "a cut Ethernet header";
                return -1;
            }
            uint16_t type = be16(f + off);
            if ((type == 0x8100 || type == 0x88a8) && tags < 2) {
                off += 4;
                continue;
            }
            return proto(off + 2, type);
        }
    }
    case DLT_RAW:
    case DLT_IPV4:
        if (n < 1) {
            *what = "an empty frame";
            return -1;
        }
        if (f[0] >> 4 == 4)
            return 0;
        snprintf(buf, sizeof buf, f[0] >> 4 == 6 ? "IPv6" : "IP version %d", f[0] >> 4);
        *what = buf;
        return -1;
    case DLT_LINUX_SLL:
        if (n < 16) {
            *what = "a cut cooked header";
            return -1;
        }
        return proto(16, be16(f + 14));
    case DLT_LINUX_SLL2:
        if (n < 20) {
            *what = "a cut cooked header";
            return -1;
        }
        return proto(20, be16(f));
    case DLT_NULL:
    case DLT_LOOP: {
        if (n < 4) {
            *what = "a cut loopback header";
            return -1;
        }
        uint32_t fam;
        memcpy(&fam, f, 4);
        if (dlt == DLT_LOOP)
            fam = be16(f + 2) | uint32_t{be16(f)} << 16;
        if (fam == 2 || fam == 0x02000000)
            return 4;
        snprintf(buf, sizeof buf, "address family %u", fam);
        *what = buf;
        return -1;
    }
    }
    return -1;
}

int pcap_open_src(Engine &, EngPktSrc &s, const char *arg)
{
    if (!PcapLib_load())
        return -1;
    char err[PCAP_ERRBUF_SIZE] = "";
    auto *c = new Pcap;
    s.impl = c;
    c->p = L->pcap_open_offline(arg, err);
    if (!c->p) {
        error(0, 0, "Cannot read the capture %s: %s", arg, err);
        return -1;
    }
    s.linktype = L->pcap_datalink(c->p);
    const char *name = L->pcap_datalink_val_to_name(s.linktype);
    s.linkname = name ? name : std::to_string(s.linktype);
    for (const Link &l : links)
        if (l.dlt == s.linktype) {
            s.linkname = l.name;
            return 0;
        }
    error(0, 0, "The capture %s has link type %s, which is none fw replay reads", arg, s.linkname.c_str());
    return -1;
}

int pcap_fd_of(const EngPktSrc &)
{
    return -1;
}

int pcap_read(Engine &, EngPktSrc &s, int max)
{
    Pcap &c = *static_cast<Pcap *>(s.impl);
    s.batch.clear();
    s.arena.clear();
    c.offs.clear();
    while (s.batch.size() < static_cast<size_t>(max)) {
        pcap_pkthdr *h = nullptr;
        const u_char *f = nullptr;
        int rc = L->pcap_next_ex(c.p, &h, &f);
        if (rc == PCAP_ERROR_BREAK)
            break;
        if (rc != 1) {
            error(0, 0, "Reading the capture failed after packet %u: %s", c.count, L->pcap_geterr(c.p));
            return -1;
        }
        EngSrcPkt p;
        p.id = ++c.count;
        p.time = static_cast<double>(h->ts.tv_sec) + static_cast<double>(h->ts.tv_usec) / 1e6;
        long off = ip_offset(s.linktype, f, h->caplen, &p.what);
        const uint8_t *ip = f + (off < 0 ? 0 : off);
        uint32_t have = off < 0 ? 0 : h->caplen - static_cast<uint32_t>(off);
        p.status = ES_OTHER;
        p.len = have;
        if (off >= 0) {
            uint32_t total = eng_ipv4_len(ip, have);
            if (total) {
                p.status = ES_IPV4;
                p.len = total;
            } else {
                p.status = ES_SHORT;
                uint32_t wire = h->len > static_cast<uint32_t>(off) ? h->len - static_cast<uint32_t>(off) : 0;
                uint32_t said = have >= 4 ? be16(ip + 2) : 0;
                uint32_t hlen = have >= 1 ? (ip[0] & 15u) * 4 : 0;
                char buf[96];
                if (have >= 20 && ip[0] >> 4 == 4 && said > have && said <= wire && hlen >= 20 && hlen <= have) {
                    // Decided on the bytes captured, as far as the code reads
                    // only those.
                    p.status = ES_CUT;
                    snprintf(buf, sizeof buf, "IPv4 cut by the capture: %u of %u bytes", have, said);
                } else {
                    snprintf(buf, sizeof buf, "a bad IPv4 header");
                }
                p.what = buf;
            }
        }
        c.offs.push_back(s.arena.size());
        s.arena.insert(s.arena.end(), ip, ip + (p.status == ES_IPV4 ? p.len : have));
        s.batch.push_back(std::move(p));
    }
    for (size_t k = 0; k < s.batch.size(); k++)
        s.batch[k].data = s.arena.data() + c.offs[k];
    return static_cast<int>(s.batch.size());
}

void pcap_close_src(Engine &, EngPktSrc &s)
{
    auto *c = static_cast<Pcap *>(s.impl);
    if (!c)
        return;
    if (c->p)
        L->pcap_close(c->p);
    delete c;
    s.impl = nullptr;
}

}  // namespace

extern const EngSrcKind eng_src_pcap = {"pcap", pcap_open_src, pcap_fd_of, pcap_read, nullptr, nullptr, pcap_close_src};
