// Packet sources: where packets come from and where their verdicts go. Each
// kind is one row of the same shape (open, descriptor, read a bounded
// batch, give the batch's verdicts, a tick for packets it keeps, close):
// "nfqueue", the kernel's netfilter queue that `fwengine -q` serves, and
// "pcap", a capture file that `fw replay` reads.
#pragma once

#include "engine/efilter.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

struct Engine;
struct EngSource;

// Packets the engine sends itself (reject answers) carry this mark.
constexpr uint32_t ENG_OWN_MARK = 0x46570000;
// Packets read at most per batch.
constexpr int ENG_SRC_BATCH = 64;
// Held packets: at most this many, for at most this many seconds.
constexpr size_t ENG_HOLD_MAX = 256;
constexpr double ENG_HOLD_TIME = 2.0;

// What a read packet is.
enum EngSrcStatus {
    ES_IPV4,   // an IPv4 packet to run (data is its header, len its total length)
    ES_OTHER,  // not IPv4: not run
    ES_SHORT,  // IPv4 but not all of it was read or captured, or a bad header
    ES_IPV6,   // IPv6: not run
    ES_CUT,    // IPv4 with a sound header, cut by the capture's snap length: data
               // holds the len bytes captured (a capture file only)
};

// Where a packet passes, for the code selection: hook of the netfilter
// queue (NF_INET_*), or none for captures.
enum EngHook { EK_NONE = -1, EK_PRE = 0, EK_IN = 1, EK_FWD = 2, EK_OUT = 3, EK_POST = 4 };

struct EngSrcPkt {
    uint32_t id = 0;              // queue packet id, or number in the capture (1 up)
    EngSrcStatus status = ES_OTHER;
    const uint8_t *data = nullptr;
    uint32_t len = 0;             // ES_IPV4: the total length; else the bytes read (or captured)
    std::string what;             // ES_OTHER, ES_SHORT: what it is
    int hook = EK_NONE;
    uint32_t indev = 0, outdev = 0, mark = 0;
    double time = 0;              // capture time, seconds
};

struct EngPktSrc;

struct EngSrcKind {
    const char *name;
    // Opens the source named by arg; 0, or -1 after a message.
    int (*open)(Engine &E, EngPktSrc &s, const char *arg);
    // The descriptor the loop waits on, -1 when there is none.
    int (*fd)(const EngPktSrc &s);
    // Reads at most max packets into s.batch (their bytes in s.arena); their
    // number, 0 when none is waiting or at the end, -1 after a message.
    int (*read)(Engine &E, EngPktSrc &s, int max);
    // Gives the verdicts of s.batch (results in the same order); a packet
    // whose verdict is hold may be kept. Null for sources that take none.
    void (*verdicts)(Engine &E, EngPktSrc &s, const std::vector<EngResult> &res);
    // Called from the loop: held packets run again when changed is set, and
    // the ones held too long are dropped. Null when nothing is kept.
    void (*tick)(Engine &E, EngPktSrc &s, bool changed);
    void (*close)(Engine &E, EngPktSrc &s);
};

extern const EngSrcKind *const eng_src_kinds[];
extern const int eng_nsrc_kinds;
const EngSrcKind *eng_src_kind(const char *name);

// One open source.
struct EngPktSrc {
    const EngSrcKind *kind = nullptr;
    std::vector<EngSrcPkt> batch;
    std::vector<uint8_t> arena;  // the bytes of the batch's packets
    void *impl = nullptr;        // the kind's own state
    // Capture sources: the link type's name and number.
    int linktype = -1;
    std::string linkname;
    // Settings given before open.
    bool fail_open = false;      // nfqueue: a full queue lets packets pass
};

// Opens a source of the named kind; null after a message.
std::unique_ptr<EngPktSrc> eng_src_open(Engine &E, const char *kind, const char *arg, bool fail_open = false);
void eng_src_close(Engine &E, std::unique_ptr<EngPktSrc> &s);

// The interfaces and directions a live packet is decided on, in order: one
// for the input, pre-routing, output and post-routing hooks, two (inbound
// on the input interface, then outbound on the output one) for forwarded
// packets. The number written into ifindex/dir.
int eng_src_places(const EngSrcPkt &p, uint32_t ifindex[2], int dir[2]);

// Decides one live packet: own packets and packets that are not IPv4 first,
// then the code of each place it passes until one does not let it through.
// Counts and logs it, except when it is held.
void eng_src_decide(Engine &E, const EngSrcPkt &p, EngResult *res);

// Makes the nfqueue source of queue num join E's loop (fwengine -q). 0, or
// -1 after a message.
int eng_src_listen(Engine &E, const char *queue, bool fail_open);

// Answers the sender of a rejected IPv4 packet (a TCP reset, or an ICMP
// destination unreachable) through fd, a raw socket; nothing for packets
// that must not be answered. 0 when sent or not to be answered, -1 when
// sending failed.
int eng_reject_answer(int fd, const uint8_t *pkt, uint32_t len);
