// RDP: the small request/reply protocol over UDP between firewalled hosts
// and their daemons. Every message carries an attributed set in text form;
// requests are sent again until answered, acknowledged or given up;
// duplicates are known by (message id, sender address, sender port); each
// command number is served by one bound agent.
//
// PDU (one datagram, integers big-endian):
//    0  magic 0xf001cccc
//    4  command (bit 31 set in replies and acknowledgements)
//    8  64 bytes of data, passed to the receiving agent as they stand
//   72  message id (random, never 0; 0 marks an acknowledgement)
//   76  reply-to id (0 in a new request)
//   80  code (0 first send and timer resend, 5 reply resent for a
//       duplicate request; an acknowledgement's status)
//   84  the set's text and its NUL
// An acknowledgement is 88 bytes with an empty text. Datagrams shorter
// than 88 or longer than 8000 bytes are dropped; the text is read from the
// received bytes only (a missing NUL ends it at the datagram's end).
//
// Messages live in one dense table (at most 8192; closing one moves the
// later ones down); agents in another (at most 256). A request is sent at
// 0 and about 3, 6, 9, 15 and 24 s (the basic time-out 3 s; each within
// the 500 ms pass), and after the sixth send its callback gets code 1
// ("Timedout, giving up"). FW_RDP_TIMEOUT (ms) replaces the basic
// time-out; the pass period and the message lifetimes scale with it, so
// tests run the whole schedule in a fraction of a second.
//
// Protection against unverified senders (anyone can put any source
// address on a datagram):
//  - acknowledgements and replies are taken only from the address and
//    port the message went to, and must name its id;
//  - a request for an unbound command, or an unauthorised one, leaves no
//    state (an unbound command is answered with status 3, nothing else);
//  - a duplicate is answered at most once per basic time-out;
//  - each source address may hold at most rdp_source_quota open incoming
//    messages;
//  - every answer (acknowledgement, reply, reply sent again) to a source
//    that has not proved it receives our datagrams is paid from a credit
//    of the bytes received from it, and from a bucket of bytes per second
//    for all such sources together: RDP never sends such a source more
//    than it received. A source is proved when it answers one of our own
//    requests (it had to read our random id).
//
// Single-threaded, on the event loop (fwd/event.h): the socket is one
// handler and the retransmission pass a periodic timer. Handlers and
// callbacks may call rdp_reply, rdp_sendto and rdp_close.
//
// The daemon's entry point: rdp_daemon_init(port) binds the port (259)
// and the agents of the key component (rdp_bind_key_agents).
#pragma once

#include <cstddef>
#include <cstdint>
#include <netinet/in.h>

class fwset;

constexpr uint32_t RDP_MAGIC = 0xf001cccc;
constexpr uint32_t RDP_REPLY = 0x80000000;
constexpr int RDP_HDR = 84;
constexpr int RDP_DATA = 64;
constexpr int RDP_MINPDU = 88;
constexpr int RDP_MAXPDU = 8000;
constexpr int RDP_MAXMSGS = 8192;
constexpr int RDP_MAXAGENTS = 256;
constexpr int RDP_PORT = 259;

// Status codes (acknowledgements, agent results, callback codes).
enum {
    RDP_OK = 0,
    RDP_TIMEDOUT = 1,
    RDP_CANTSEND = 2,
    RDP_NOAGENT = 3,
    RDP_CLOSED = 4,
    RDP_RETRANS = 5,
    RDP_NOTAUTH = 6,  // as a handler result: keep open / let go (below)
};

// Names an incoming message (for agents: id, command, peer) or, for a
// callback, the outgoing message answered (command 0 for an
// acknowledgement).
struct rdp_key {
    uint32_t id;
    uint32_t command;
    sockaddr_in peer;
};

// handler(code, key, set, data, 64, arg). Agents are called with code 0;
// callbacks with 0 and the reply's set, an acknowledgement's status, or 1
// and no set when the message expires. Result: 0 done (an agent: the
// incoming message stays open for rdp_reply); 6 keep the outgoing message
// open for more answers (and let go of the incoming one); another positive
// value: a status to acknowledge to the sender.
using rdp_handler = int (*)(int code, const rdp_key *key, fwset *set, const unsigned char *data, int len,
                            void *arg);

// Tunables (ms unless said).
extern int rdp_max_retries;    // 5
extern int rdp_basic_timeout;  // 3000
extern int rdp_max_ttl;        // 60000
extern int rdp_maxi_ttl;       // 180000
extern int rdp_dodebug;        // dump the table after each pass
extern int rdp_sock;           // -1 until bound
extern int rdp_source_quota;   // open incoming messages per source address (64)
extern int rdp_answer_rate;    // bytes/s to unverified sources together (1 MB)

// Binds the socket on every address at port, or for port 0 the first free
// port of 20000-20999; watches it on the loop. The socket, -1 ("Cannot
// create socket", "Cannot bind"), or -2 when already bound.
int rdp_bind(int port);
// The same on one address (network order); port 0 here is any free port
// the system gives. For tests and hosts that bind one interface.
int rdp_bind_addr(uint32_t addr, int port);
// The bound port, or 0.
int rdp_port();
// Binds port 0 when nothing is bound, reads FW_RDP_TIMEOUT, starts the
// pass timer. Once per process (later calls return 0).
int rdp_init();
// The daemon's start: rdp_bind(port), rdp_init(), then the key agents.
// 0 or -1.
int rdp_daemon_init(int port);
// Agents 100, 101 and 200 (key exchange; not built): bound
// authorised-only, each answers "not available".
int rdp_bind_key_agents();

int rdp_agent_bind(uint32_t command, rdp_handler handler, void *arg, int needs_authorisation);
int rdp_ubind(uint32_t command);

// A new request to addr (port in sin_port); set must not be null; data is
// clipped to 64 bytes. The new id, or -1.
int64_t rdp_sendto(const sockaddr_in *addr, uint32_t command, fwset *set, const void *data, int len,
                   rdp_handler callback, void *arg);
int rdp_reply(const rdp_key *key, fwset *set, const void *data, int len, rdp_handler callback, void *arg);
int rdp_close(const rdp_key *key);
// One received PDU (len bytes) from sender. inner: handed in by an
// encapsulating agent, which vouches for it (authorised).
int rdp_handlepdu(const unsigned char *pdu, int len, const sockaddr_in *sender, int inner, int authorised);
// Expunges every message (callbacks get code 1), last first.
void rdp_reset();
// Closes the socket and forgets everything: the process as before
// rdp_init (for tests).
void rdp_shutdown();
const char *rdp_error(int code);

// Counters, for tests and traces.
struct rdp_counters {
    uint64_t received, sent, dropped_short, dropped_long, dropped_magic, dropped_unmatched,
        dropped_quota, dropped_full, dropped_credit, dup_answered, dup_quiet;
};
const rdp_counters *rdp_stats();
int rdp_nmessages();
int rdp_nagents();

// The PDU reader on its own (also the fuzzer's target): 0 and the fields,
// or -1 (too short, too long, bad magic). text points into a copy bounded
// by the datagram, NUL-terminated.
struct rdp_pdu_view {
    uint32_t command, id, replyto, code;
    const unsigned char *data;  // 64 bytes
    const char *text;
    size_t textlen;
};
int rdp_parse(const unsigned char *pdu, int len, rdp_pdu_view *out, char *textbuf, size_t textroom);
