// The answer to a rejected packet: a TCP reset for TCP, an ICMP destination
// unreachable otherwise (port unreachable for UDP, communication
// administratively prohibited for the rest). Never for a reset, an ICMP
// error message, a fragment after the first, or a broadcast, multicast or
// unspecified address, so that answers cannot multiply.
#include "engine/esource.h"

#include <arpa/inet.h>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>

namespace {

uint16_t be16(const uint8_t *p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
uint32_t be32(const uint8_t *p) { return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3]; }
void put16(uint8_t *p, uint32_t v) { p[0] = static_cast<uint8_t>(v >> 8), p[1] = static_cast<uint8_t>(v); }
void put32(uint8_t *p, uint32_t v)
{
    put16(p, v >> 16);
    put16(p + 2, v);
}

uint32_t sum16(const uint8_t *p, size_t n, uint32_t s = 0)
{
    for (size_t k = 0; k + 1 < n; k += 2)
        s += be16(p + k);
    if (n & 1)
        s += uint32_t{p[n - 1]} << 8;
    return s;
}
uint16_t fold(uint32_t s)
{
    while (s >> 16)
        s = (s & 0xffff) + (s >> 16);
    return static_cast<uint16_t>(~s);
}

bool unanswerable(uint32_t a)
{
    return a == 0 || a == 0xffffffffu || (a >> 28) == 0xe;
}

// The IP header of an answer to p, from p's destination to its source.
void ip_header(uint8_t *h, const uint8_t *p, uint32_t total, uint8_t proto)
{
    memset(h, 0, 20);
    h[0] = 0x45;
    put16(h + 2, total);
    put16(h + 6, 0x4000);
    h[8] = 64;
    h[9] = proto;
    memcpy(h + 12, p + 16, 4);
    memcpy(h + 16, p + 12, 4);
    put16(h + 10, fold(sum16(h, 20)));
}

}  // namespace

int eng_reject_answer(int fd, const uint8_t *p, uint32_t len)
{
    if (len < 20)
        return 0;
    uint32_t hl = (p[0] & 15u) * 4, src = be32(p + 12), dst = be32(p + 16);
    if (hl < 20 || hl > len || (be16(p + 6) & 0x1fff) || unanswerable(src) || unanswerable(dst))
        return 0;
    uint8_t out[20 + 8 + 60 + 8];
    uint32_t n;
    if (p[9] == IPPROTO_TCP) {
        if (len < hl + 20)
            return 0;
        const uint8_t *t = p + hl;
        uint8_t flags = t[13];
        if (flags & 0x04)  // a reset
            return 0;
        uint32_t doff = (t[12] >> 4) * 4u, data = len > hl + doff ? len - hl - doff : 0;
        n = 40;
        ip_header(out, p, n, IPPROTO_TCP);
        uint8_t *r = out + 20;
        memset(r, 0, 20);
        memcpy(r, t + 2, 2);
        memcpy(r + 2, t, 2);
        if (flags & 0x10) {
            memcpy(r + 4, t + 8, 4);  // seq = their ack
            r[13] = 0x04;
        } else {
            put32(r + 8, be32(t + 4) + data + (flags & 0x02 ? 1 : 0) + (flags & 0x01 ? 1 : 0));
            r[13] = 0x14;
        }
        r[12] = 5 << 4;
        uint32_t pseudo = sum16(out + 12, 8) + IPPROTO_TCP + 20;
        put16(r + 16, fold(sum16(r, 20, pseudo)));
    } else {
        uint8_t code = 13;
        if (p[9] == IPPROTO_ICMP) {
            if (len < hl + 1)
                return 0;
            uint8_t type = p[hl];
            if (type == 3 || type == 4 || type == 5 || type == 11 || type == 12)
                return 0;
        } else if (p[9] == IPPROTO_UDP) {
            code = 3;
        }
        uint32_t quoted = len < hl + 8 ? len : hl + 8;
        n = 20 + 8 + quoted;
        ip_header(out, p, n, IPPROTO_ICMP);
        uint8_t *r = out + 20;
        memset(r, 0, 8);
        r[0] = 3;
        r[1] = code;
        memcpy(r + 8, p, quoted);
        put16(r + 2, fold(sum16(r, 8 + quoted)));
    }
    sockaddr_in to{};
    to.sin_family = AF_INET;
    memcpy(&to.sin_addr, p + 12, 4);
    ssize_t w = sendto(fd, out, n, MSG_DONTWAIT, reinterpret_cast<sockaddr *>(&to), sizeof to);
    return w == static_cast<ssize_t>(n) ? 0 : -1;
}
