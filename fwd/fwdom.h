// Domain and RPC lookups for the filter engine, done by a lookup child so
// that a slow resolver or portmapper never holds the daemon.
//
// The engine asks with a domain message (an address whose domains it must
// know); the collector hands it to fw_checkdom. The daemon writes 8-byte
// requests (u32 type in host order, u32 address in network order) to the
// child over a socket pair: 1 domain lookup, 2 portmapper lookup, 3 host
// name. The child answers the engine itself, on its own engine connection:
//  1  resolves the address (reverse, each name confirmed forward: its
//     addresses must include the asker), sets bit n of the mask for each
//     domain-table entry n whose names match a name of the host, and
//     gives the verdict with request 11 (flag 1 and an empty mask when
//     nothing is known);
//  2  asks the host's portmapper for its list (our own DUMP call over TCP,
//     5 s deadline, at most FWDOM_PMAP_MAX entries) and writes the
//     dynamic tables "rpc_serv" (host, protocol, port, program) and
//     "rpc_serv_hosts" (host), or "pmap_not_responding" (host);
//  3  answers the daemon with 260 bytes: the address and a 256-byte
//     NUL-terminated name (empty when unknown).
// Answers are cached in the child: 300 hosts, each for FW_DOM_TTL seconds
// (600). The child exits after dom_timeout seconds without requests.
//
// A full socket to the child puts requests in a bounded queue (drops
// counted). Eleven failures of the child in a row give host names up for
// a back-off that doubles from 1 s to 10 minutes, after which it is tried
// again.
//
// Resolution goes through a replaceable resolver: the system's by default;
// FW_DOM_HOSTS names a hosts-format file used instead (and FW_DOM_PTR a
// file of "address name" reverse records that may lie): tests and
// demonstrations never ask the machine's resolver.
//
// FW_PMAP_PORT replaces the portmapper port (111) and FW_PMAP_TIMEOUT its
// deadline in ms (5000), for tests with a stub on an ephemeral port.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

constexpr int FWDOM_REQ = 8;
constexpr int FWDOM_NAMEREPLY = 260;
constexpr int FWDOM_CACHE = 300;
constexpr int FWDOM_FAILURES = 11;
constexpr int FWDOM_QUEUE = 4096;
constexpr int FWDOM_PMAP_MAX = 4096;
constexpr int FWDOM_MAXDOMAIN = 31;

enum { FWDOM_DOMAIN = 1, FWDOM_PMAP = 2, FWDOM_HOSTNAME = 3 };

extern int dom_fork;     // 1: lookups in the child; 0: in the daemon
extern int dom_timeout;  // seconds the child waits idle (600)

// One entry of the domain table: its number (0-31) and names.
struct fwdom_entry {
    uint32_t number;
    std::vector<std::string> names;
};

// Replaces the domain table from its text: per line an optional prefix up
// to ':', a hexadecimal number, names separated by blanks. A line without a
// number, or with a number above 31 (the answer mask has 32 bits), is
// reported ("Badly formed domain line '%s'") and left out. The
// number of entries kept. A running child is stopped (the next request
// starts one with the new table).
int parse_domtables(const char *text, int length);
const std::vector<fwdom_entry> &fwdom_table();

// True when hostname lies in domain (trailing dots ignored; a domain with
// a leading dot also matches the name without it; case ignored).
bool dom_match(const char *hostname, const char *domain);

// The resolver.
struct fwdom_resolver {
    // The host's names, official first; 0, or -1 when unknown.
    int (*reverse)(uint32_t addr, std::vector<std::string> *names);
    // The name's IPv4 addresses (network order); 0, or -1.
    int (*forward)(const char *name, std::vector<uint32_t> *addrs);
};
void fwdom_set_resolver(const fwdom_resolver *r);  // null: the default
// Reads FW_DOM_HOSTS and FW_DOM_PTR when set (the fixture resolver).
void fwdom_resolver_from_env();

// Reverse lookup through the cache: the names confirmed forward (official
// first), or empty. Cache counters for tests.
std::vector<std::string> cached_dns_gethostbyaddr(uint32_t addr);
struct fwdom_counters {
    uint64_t cache_hits, cache_misses, resolver_calls, queued, dropped, child_starts, child_failures,
        verdicts, pmap_entries, pmap_failures;
};
const fwdom_counters *fwdom_stats();
void fwdom_cache_clear();

// The mask of the domain table's entries that addr belongs to. 0 with the
// mask (0 when unknown).
int fwdom_mask(uint32_t addr, uint32_t *mask);

// The portmapper's list of host (port in FW_PMAP_PORT or 111), within the
// deadline: (program, version, protocol, port) rows. 0, or -1.
struct fwdom_pmap_row {
    uint32_t prog, vers, prot, port;
};
int fwdom_pmap_dump(uint32_t addr, std::vector<fwdom_pmap_row> *rows);
// The reply reader on its own (also the fuzzer's): the bytes after the
// record marks. 0 with rows (at most FWDOM_PMAP_MAX), -1 when malformed.
int fwdom_pmap_parse(const unsigned char *p, size_t n, uint32_t xid, std::vector<fwdom_pmap_row> *rows);

// The daemon's side.
int fw_checkdom(uint32_t addr);
int fw_checkpmap(uint32_t addr);
using fwdom_name_cb = void (*)(uint32_t addr, const char *name, void *arg);
int fwd_hostname(uint32_t addr, fwdom_name_cb cb, void *arg);
// The lookup child's process id, -1 when none runs; requests waiting in
// the daemon's queue.
int fwdom_child_pid();
int fwdom_queued();
// Stops the child and forgets the queue (for tests and policy changes).
void fwdom_stop();

// The child's work on one request (also used with dom_fork = 0). reply
// receives the 260-byte answer of a host-name request.
int fwdom_serve_one(const unsigned char req[FWDOM_REQ], unsigned char reply[FWDOM_NAMEREPLY]);
