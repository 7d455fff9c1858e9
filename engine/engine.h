// The filter engine: the program behind the filter device. It keeps what
// the device's requests install and answers them (ereq.cpp), queues log
// messages for the device's readers, and serves its clients over the
// engine socket in one poll loop (eloop.cpp).
//
// All engine state is one record, Engine, emptied by eng_reset. The loop's
// descriptors are rows of one shape (EngSource), so more of them (a packet
// queue, a capture) can join later; a source that goes away is only marked
// and is unlinked between dispatches.
//
// Installed code is kept per interface and direction exactly as it came
// (EngCode::words) and, beside it, decoded once by the loader into the form
// the interpreter runs (EngCode::prog, efilter.h). Packets come from packet
// sources (esource.h) that join the loop as more descriptors.
#pragma once

#include "engine/efilter.h"
#include "engine/esource.h"
#include "fwsys/fwdev.h"
#include "fwsys/fwwire.h"

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <sys/types.h>
#include <unordered_map>
#include <vector>

// Code installed on one interface in one direction.
struct EngCode {
    bool installed = false;
    fwid id{};
    int32_t disp = -1;
    std::vector<uint32_t> words;
    EngProgP prog;  // the words decoded; shared by the interfaces of "all"
};

// Packet counts of one interface and direction, as request 19 reports them.
struct EngCounts {
    uint32_t seen = 0, accepted = 0, rejected = 0, dropped = 0, logged = 0;
};

struct EngIf {
    std::string name;
    uint32_t num = 0;      // the number log records and bindings use
    bool present = false;  // an interface of the engine's network namespace
    bool bound = false;    // named by a binding (request 15)
    uint32_t ifindex = 0;  // the system's index of the interface, 0 unknown
    uint32_t addr = 0;     // its first IPv4 address as a number, 0 none
    EngCode code[2];       // by direction
    EngCounts counts[2];
};

// Table entries: keys (1 to 16 words) to values, with the expiry
// bookkeeping on the engine's clock.
struct EngKey {
    uint8_t n = 0;
    uint32_t w[FW_MAXKEYS] = {};
    bool operator==(const EngKey &o) const;
    bool operator<(const EngKey &o) const;
};
struct EngKeyHash {
    size_t operator()(const EngKey &k) const;
};
struct EngEntry {
    uint8_t nvals = 0;
    uint32_t vals[FW_MAXVALS] = {};
    uint32_t created = 0;
    uint32_t refreshed = 0;
    uint32_t expires = 0;  // engine clock; 0: never
    uint32_t timeout = 0;
};
struct EngTable {
    bool loaded = false;
    fw_tabrec def{};      // name, kind, id, format, width and attributes as loaded
    uint32_t expires = 0; // value of "expires": default time-out, 0 none
    uint32_t limit = 0;   // value of "limit": most entries, 0 the engine's own cap
    bool refresh = false; // "refresh": a lookup renews the time-out
    std::unordered_map<EngKey, EngEntry, EngKeyHash> ents;
    size_t sweep = 0;     // next bucket the expiry sweep visits
};

struct Engine;
struct EngConn;

// One descriptor of the loop: ready() runs when poll reports events for it.
struct EngSource {
    int fd = -1;
    short events = 0;
    void (*ready)(Engine &E, EngSource &s, short revents) = nullptr;
    EngConn *conn = nullptr;
    bool dead = false;
};

// A client connection.
struct EngConn {
    int fd = -1;
    uid_t uid = 0;
    pid_t pid = 0;
    std::vector<uint8_t> in;   // bytes received, not yet handled
    size_t inpos = 0;
    std::vector<uint8_t> out;  // replies not yet sent
    size_t outpos = 0;
    bool parked = false;       // a read waits for a log message
    uint32_t parked_room = 0;
    std::vector<uint8_t> wbuf; // pieces of a write in progress
    uint32_t wpiece = 0;
    bool closed = false;
    bool install_failed = false; // its installation was discarded: the rest of it is refused
};

// An installation in progress: what one connection's requests install,
// kept aside until its log structure arrives and then switched in whole
// (engine/semantics.md, "Installing a policy"). Until then packets are
// decided by what was installed before.
struct EngStageCode {
    std::string ifname;  // an interface, or "all"
    uint32_t dir = 0;
    bool remove = false;
    EngCode code;
};
struct EngStage {
    EngConn *conn = nullptr;  // the installing connection; null when none installs
    uint32_t last = 0;        // engine clock of its last request
    bool tabs_set = false;    // tabs replace the live tables at the switch
    std::vector<EngTable> tabs;
    size_t nentries = 0;
    bool resetdom = false;
    std::vector<std::pair<std::string, uint32_t>> binds;
    std::vector<EngStageCode> code;
};

// The engine's clock and limits.
constexpr size_t ENG_LOGQ_MAX = 65536;         // queued log messages
constexpr size_t ENG_LOGQ_BYTES = 16u << 20;
constexpr size_t ENG_DBUF_MAX = 256u << 10;    // debug buffer
constexpr size_t ENG_MAX_ENTRIES = 4u << 20;   // table entries in all
constexpr size_t ENG_MAX_KBUFS = 256;
constexpr size_t ENG_KBUF_BYTES = 64u << 20;
constexpr size_t ENG_MAX_ESCAPES = 64;
constexpr size_t ENG_MAX_CONNS = 1024;
constexpr size_t ENG_OUT_HIGH = 8u << 20;      // stop reading a client whose replies pile up
constexpr size_t ENG_DOM_ASKED_MAX = 4096;     // addresses asked about and not answered yet
constexpr uint32_t ENG_DOM_ASK_AGAIN = 30;     // seconds before an unanswered address is asked again
constexpr uint32_t ENG_INSTALL_IDLE = 30;      // seconds an installation may wait for its next request

struct Engine {
    // The loop.
    std::string sockpath;
    int listenfd = -1;
    int lockfd = -1;
    int sigfd = -1;
    int notify_r = -1, notify_w = -1;  // readable while log messages wait
    bool notified = false;
    std::vector<EngSource> sources;
    std::vector<std::unique_ptr<EngConn>> conns;
    bool stop = false;
    uint32_t last_tick = 0;

    // Interfaces, and the code installed on "all" for interfaces that
    // appear later.
    std::vector<EngIf> ifs;
    EngCode all_code[2];

    // Tables by id.
    std::vector<EngTable> tabs = std::vector<EngTable>(FW_MAXTABS);
    size_t nentries = 0;
    size_t sweep_tab = 0;

    // The log: the last log structure written (memory form) and the
    // messages waiting for readers.
    std::vector<uint8_t> logdom;
    std::deque<std::vector<uint8_t>> logq;
    size_t logq_bytes = 0;
    uint32_t log_dropped = 0;

    // Debug mask and buffer (messages: opcode, subcode, u16 length, text).
    uint32_t debug_mask = 0;
    std::vector<uint8_t> dbuf;
    bool dbuf_lost = false;

    // Settings.
    bool installed = true;
    bool forwarding = false;
    // Live IPv6 packets (the code decides IPv4 only): dropped and counted
    // on their interface, or let through undecided (fwengine -6).
    bool pass_ipv6 = false;
    int32_t fwd_policy = 0;
    uint32_t hostaddr = 0;
    int32_t tzoff = 0;
    uint32_t crypt[2] = {0, 0};
    std::vector<fw_escape> escapes;
    std::unordered_map<uint32_t, uint32_t> domains;  // address to domain mask

    // Kernel buffers by handle.
    std::map<uint32_t, std::vector<uint8_t>> kbufs;
    size_t kbuf_bytes = 0;
    uint32_t next_kbuf = 1;

    // The installation in progress, and how long it may stay idle
    // (FWENGINE_INSTALL_IDLE seconds in the environment).
    EngStage stage;
    uint32_t install_idle = ENG_INSTALL_IDLE;
    // A process the loop waits for (the installer of the saved state at
    // start-up): readable when it ends, which ends eng_run.
    int child_pidfd = -1;
    bool child_done = false;

    // The device lock.
    EngConn *lock_holder = nullptr;
    pid_t lock_pid = 0;
    int lock_pidfd = -1;

    fw_counters counters{};

    // The interpreter: its scratch, the packet numbers of the packetid
    // register, and the domain questions not answered yet (address to the
    // time asked).
    EngRun run;
    uint32_t packet_ids = 0;
    std::unordered_map<uint32_t, uint32_t> dom_asked;
    // Tests and replays set the clocks: the engine's clock (0: the real
    // one) and the wall clock of the day, date and tod registers.
    uint32_t clock_fixed = 0;
    time_t wall_fixed = 0;

    // The packet source of the loop (fwengine -q), when there is one, and
    // whether a request changed what its held packets depend on (code,
    // tables, domain answers) since its last tick.
    std::unique_ptr<EngPktSrc> pktsrc;
    bool changed = false;
};

// Debug categories (the bits of the debug mask).
enum : uint32_t {
    ENG_DBG_ALL = 0x1,
    ENG_DBG_PACKET = 0x4,   // each packet's verdict
    ENG_DBG_TRACE = 0x8,    // the trace call of filter code
    ENG_DBG_IOCTL = 0x10,
    ENG_DBG_LOG = 0x100,
    ENG_DBG_INSTALL = 0x800,
    ENG_DBG_DRIVER = 0x1000,
    ENG_DBG_KBUF = 0x2000,
    ENG_DBG_DOMAIN = 0x10000,
};

// engine.cpp: state, interfaces, the log queue and the debug buffer.
void eng_reset(Engine &E);
uint32_t eng_clock();
// The engine's clock: eng_clock(), or the clock a test set.
inline uint32_t eng_now(const Engine &E)
{
    return E.clock_fixed ? E.clock_fixed : eng_clock();
}
void eng_if_refresh(Engine &E);
EngIf *eng_if_find(Engine &E, const char *name);
EngIf *eng_if_add(Engine &E, const char *name);
int eng_if_bind(Engine &E, const char *name, uint32_t num);
// Queues one log message: data (external form, padded to a multiple of 4
// here) and the trailer.
void eng_log(Engine &E, uint8_t format, uint8_t ifact, uint8_t dir, uint8_t fid, const void *data, size_t len);
// Takes the oldest message, or returns false.
bool eng_log_take(Engine &E, std::vector<uint8_t> *msg);
void eng_debug(Engine &E, uint32_t category, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
void eng_debug_start(Engine &E);

// ereq.cpp: requests, writes and reads of one connection.
using EngReply = std::vector<uint8_t>;
struct EngCall {
    Engine &E;
    EngConn &C;
    uint8_t *rec;          // the record, changed in place for the reply
    const uint8_t *in;     // the buffer sent with it
    size_t inlen;
    std::vector<uint8_t> out;  // the buffer sent back
    uint32_t room;             // at most this much
    bool staged = false;       // part of the installation in progress: kept aside
};
using EngHandler = int (*)(EngCall &c);  // result >= 0, or -errno
struct EngReq {
    int num;
    uint32_t code;
    uint32_t size;
    uint32_t dir;
    EngHandler fn;
};
extern const EngReq eng_reqs[];
extern const int eng_nreqs;
// Handles whole frames from C.in, appending replies to C.out. -1 when the
// stream is garbage and the connection must end.
int eng_input(Engine &E, EngConn &C);
// Answers a read parked on C with msg.
void eng_reply_read(EngConn &C, const std::vector<uint8_t> &msg, uint32_t room);
void eng_lock_release(Engine &E);
// Drops the installation in progress (its connection closed, failed or
// went idle); the installed policy stays as it was.
void eng_stage_discard(Engine &E, const char *why);
// Discards an installation idle for longer than E.install_idle.
void eng_stage_tick(Engine &E);
// The log structure of a write is complete: keep it and announce it.
int eng_put_logdom(Engine &E, const uint8_t *data, size_t len);

// etables.cpp: tables.
int eng_tab_load(Engine &E, const fw_tabrec &r, const uint8_t *rows, size_t len);
// Loads a table of a compiled policy as the installer does: the record
// with the rows, the shorter rows padded with zero words to the widest.
// 0 or -errno.
int eng_tab_load_rows(Engine &E, const fw_tabrec &rec, const std::vector<std::vector<uint32_t>> &rows);
int eng_tab_stat(Engine &E, fw_tabrec &r, std::vector<uint8_t> *out, uint32_t room);
int eng_tab_restore(Engine &E, const fw_tabrec &r, const uint8_t *ents, size_t len);
int eng_dtab(Engine &E, fw_dtabrec &r);
void eng_tab_reset(Engine &E);
// Expires entries, visiting a bounded number of buckets per call.
void eng_tab_sweep(Engine &E, size_t budget);
// Entry operations of the interpreter. The live entry of k (an expired one
// is removed; a lookup in a "refresh" table renews it), or null.
EngEntry *eng_ent_find(Engine &E, EngTable &t, const EngKey &k, uint32_t now);
// The entry of k, made when there is none; null when the table is full.
EngEntry *eng_ent_make(Engine &E, EngTable &t, const EngKey &k, uint32_t now);
// Removes the entry of k; false when there was none.
bool eng_ent_erase(Engine &E, EngTable &t, const EngKey &k, uint32_t now);
// Starts an entry's time-out again (0: it never expires).
void eng_ent_arm(EngEntry &e, uint32_t timeout, uint32_t now);

// erun.cpp, besides efilter.h: the two halves of eng_decide, for sources
// that hold a packet back and decide it later. eng_run_on runs the code
// installed on i (or accepts when there is none) leaving the records in
// E.run; eng_account counts the packet and queues its records.
void eng_run_on(Engine &E, EngIf &i, int dir, EngPkt &pkt, EngResult *res);
void eng_account(Engine &E, EngIf &i, int dir, const EngPkt &pkt, const EngResult &res);

// eloop.cpp: the socket and the loop.
// Takes the socket at path (refused when another engine has it); 0 or -1
// after a message.
int eng_listen(Engine &E, const std::string &path, void (*before_listen)() = nullptr);
int eng_run(Engine &E);
void eng_close(Engine &E);
