// The management connection: one TCP connection per conversation between a
// fw client and the daemon (port 256), the log client and the log server
// (port 257), and the authenticating servers. This module opens and accepts
// connections, keeps one record per descriptor (peer, protocol version,
// channel cipher, deadline), moves bytes with bounded waits and encodes the
// primitive values. The typed argument lists built on them are alist.h.
//
// Wire primitives (integers 32-bit, two's complement, big-endian):
//   int            4 bytes
//   buffer         int length n, then n bytes; n = 0 is an empty buffer
//   string         a buffer whose bytes end with the NUL (length strlen + 1);
//                  length 0 is an absent string
//   integer array  a buffer of 4 x count bytes, each element an int
//   fwset          a buffer holding the encoded set (fwset/EncodeSet.h);
//                  length 0 is no set
//
// Value families. Each value has two readers and two writers that differ
// only in what a failure does:
//   - aborting (ReadInt, WriteBuf, ...): a failure (short read, time-out,
//     bad length, missing NUL, no memory) throws fw_abort after its trace.
//     Each conversation catches it at one boundary (fw_conversation), where
//     the conversation ends: the client traces its "aborting" line and
//     returns -1, the daemon closes the connection. Nothing is leaked: the
//     values are C++ objects that unwind.
//   - returning (readint, writebuf, ...): 0 on success, -1 with errno on
//     failure. Used by the handshake, the authentication exchanges and the
//     log transport.
//
// Bounds on what a peer can make us do:
//   - an announced length is checked before anything is allocated: negative
//     lengths are refused, strings above FWCOMM_MAXSTRING, buffers above
//     fwcomm_maxbuf() (64 MiB unless FWD_MAXBUF says otherwise); a large
//     buffer grows as its bytes arrive, never at once from the peer's number;
//   - every wait is at most the per-wait time (25 s) and never runs past the
//     connection's deadline, set per phase of the conversation (handshake,
//     request, reply), so a peer that trickles one byte per wait cannot hold
//     a conversation for longer than its phase;
//   - waits use poll (any descriptor number), connects are non-blocking and
//     bounded without signals.
//
// Channel cipher: after fwcomm_setcrypto everything read is deciphered and
// everything written enciphered with running QRX1 key streams, one per
// direction, so that a message written in one call may be read in several
// and the reverse.
//
// Single-threaded: the scratch buffers and the records are process-wide.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "fwu/error.h"

class fwset;

// Protocol versions: the current one (sent by every client, the most a
// server accepts); what a server's answer of 0 stands for; the first whose
// policy load record carries its second buffer.
constexpr int32_t FW_VERSION = 0x20000000;
constexpr int32_t FW_VERSION_ZERO = 0x12000000;
constexpr int32_t FW_VERSION_LOAD2 = 0x10300000;

// Ports of the management service and the log transport.
constexpr int FW_SERVICE_PORT = 256;
constexpr int FW_LOG_PORT = 257;

// Flag of fw_establish: set SO_REUSEADDR first.
constexpr int FW_REUSEADDR = 0x10;

// The longest string a reader takes (with its NUL).
constexpr size_t FWCOMM_MAXSTRING = 4096;

// ---- time constants -------------------------------------------------------
// Each has a default and an environment variable (milliseconds) that
// replaces it, read at every use, so that tests run in seconds.
enum fwcomm_time {
    FWT_WAIT,        // one wait for the peer, 25 s                FWD_WAIT_MS
    FWT_CLOSE_WAIT,  // waiting for the client to close, 4 s       FWD_CLOSE_WAIT_MS
    FWT_KEEPALIVE,   // between keep-alives of a long command, 5 s FWD_KEEPALIVE_MS
    FWT_CONNECT,     // a connect of a management call, 25 s       FWD_CONNECT_MS
    FWT_HANDSHAKE,   // versions, addresses, authentication, 60 s  FWD_HANDSHAKE_MS
    FWT_REQUEST,     // the request of one command, 600 s          FWD_REQUEST_MS
    FWT_REPLY,       // the reply, keep-alives included, 600 s     FWD_REPLY_MS
    FWT_COUNT
};
int fwcomm_time_ms(fwcomm_time t);
// The environment variable of a time constant.
const char *fwcomm_time_env(fwcomm_time t);

// The largest buffer (and file, and database image) a reader takes:
// FWD_MAXBUF (bytes) when set to a positive number, else 64 MiB.
size_t fwcomm_maxbuf();

// The clock of deadlines: milliseconds on the monotonic clock.
int64_t fwcomm_now();

// ---- the per-descriptor record --------------------------------------------

struct fwcomm_cipher;  // two running QRX1 key streams

enum fwcomm_phase { FWP_NONE = 0, FWP_HANDSHAKE, FWP_REQUEST, FWP_REPLY };

struct fwcomm_conn {
    fwcomm_cipher *cipher = nullptr;  // none: data passes in clear
    uint32_t peer = 0;        // the peer's IPv4 address (network order), 0 unknown
    uint32_t claimed = 0;     // the address the peer announced in the exchange
    int32_t version = 0;      // 0 = not set, read as FW_VERSION
    fwcomm_phase phase = FWP_NONE;
    int64_t deadline = 0;     // fwcomm_now() value ending the phase; 0 = none
    int corked = 0;           // writes are held back while positive (fwcomm_cork)
    std::string out;          // held-back bytes, already enciphered
};

// The record of fd, created empty on first reference. The record is
// emptied (cipher freed, peer, version, deadline forgotten) when a
// connection is accepted or made on that descriptor and when it is closed
// through fwcomm_close, so a reused descriptor number never inherits an
// earlier peer, version or cipher.
fwcomm_conn *fwcomm_get(int fd);
void fwcomm_reset(int fd);
// Sends what is held back (see fwcomm_cork), empties the record and
// closes fd; close's result.
int fwcomm_close(int fd);
// The daemon's end of a conversation: waits up to the close wait (4 s) for
// the client to close first; data that comes instead is not read
// ("discarding unexpected data on fd = %d"); then closes ("closing
// connection %d").
void WaitForClientAndClose(int fd);

void fwcomm_setpeer(int fd, uint32_t addr);
uint32_t fwcomm_peer(int fd);            // 0 when unknown
void fwcomm_setversion(int fd, int32_t version);
int32_t fwcomm_version(int fd);          // FW_VERSION when unset
// Starts a phase: the deadline becomes now + the phase's time. FWP_NONE
// clears the deadline (only the per-wait time bounds the waits).
void fwcomm_phase_start(int fd, fwcomm_phase phase);
// Sets an absolute deadline (fwcomm_now() scale; 0 = none).
void fwcomm_set_deadline(int fd, int64_t deadline);

// With a 16-byte key: builds the cipher pair of the connection for
// direction dir (0 or 1; the two ends use opposite directions). With a null
// key: frees and clears it. 0, or -1 with errno EINVAL (bad direction).
int fwcomm_setcrypto(int fd, const unsigned char *key, int dir);
// Whether fd has a cipher.
bool fwcomm_encrypted(int fd);

// The hooks that the transfer loops call: decipher len bytes received on
// fd in place; encipher len bytes to be sent into out (the scratch buffer)
// or in place. Without a cipher nothing happens (comm_encrypt_buf then
// copies).
void comm_decrypt_buf(int fd, void *buf, size_t len);
void comm_encrypt_buf(int fd, const void *in, void *out, size_t len);
void comm_encrypt_inplace(int fd, void *buf, size_t len);

// Holding writes back: while a connection is corked, what is written
// collects (enciphered, in order) and goes out as one piece when a read on
// it would have to wait, when the last cork is taken off, before the next
// write made uncorked, or at fwcomm_close; a piece
// of 64 KiB or more goes out at once. The walkers of alist.h cork for the
// length of one call, so that a request or reply leaves in one segment
// instead of one per value. Uncorking sends with the aborting family. A
// daemon may keep a connection corked for a whole conversation (each
// answer then leaves when it next waits for the client); a keep-alive must
// not be written into a corked connection.
void fwcomm_cork(int fd);
void fwcomm_uncork(int fd);
// Sends what is held back; 0, or failure as _writebuf.
int fwcomm_flush(int fd, int abort);
// Corks fd for the life of the object; done() uncorks (and sends). Left by
// an abort, it only takes its cork off: nothing more is sent.
class fwcomm_corked {
public:
    explicit fwcomm_corked(int fd) : fd_(fd) { fwcomm_cork(fd); }
    ~fwcomm_corked();
    void done();
    fwcomm_corked(const fwcomm_corked &) = delete;
    fwcomm_corked &operator=(const fwcomm_corked &) = delete;

private:
    int fd_;
};

// ---- connection set-up ----------------------------------------------------

// A TCP socket listening on port of all local addresses (addr 0) or of
// addr (network order), backlog 5; SO_REUSEADDR first when flags has
// FW_REUSEADDR (a failure is only reported: "SO_REUSEADDR: failed"). The
// descriptor, or -1 with errno.
int fw_establish(int port, int flags);
int fw_establish_addr(uint32_t addr, int port, int flags);
// The port a socket is bound to (host order), or -1.
int fw_local_port(int fd);

// Accepts one connection (retried while interrupted), non-blocking,
// record emptied, the peer taken from the socket. -1 after "fw_get_connection:
// accept failed on %d" or "fw_get_connection: nonblock ioctl on %d failed".
int fw_get_connection(int lfd);

// A TCP connection to addr:port (network-order address, host-order port),
// made without blocking and given up after the time (EAGAIN when it ran
// out). The descriptor is left non-blocking with its record emptied and the
// peer set; -1 with errno.
int fw_get_connected_tcp(uint32_t addr, int port, int secs);
int fw_get_connected_tcp_ms(uint32_t addr, int port, int ms);

// Client side of a call: resolves host (a leading digit means a dotted
// address, otherwise the shared host lookup; unknown: errno ENOENT),
// connects, writes the version FW_VERSION (held back to leave with what
// is written next: see fwcomm_cork) and records it. The descriptor,
// or -1 with errno. secs <= 0 uses fwcomm_time_ms(FWT_CONNECT). The
// handshake phase starts.
int fw_callsocket(const char *host, int port, int secs);
// The same with the address from the object database (fwhostaddrs: the
// host's first address), else as fw_callsocket.
int fw_callsocket_fwobj(const char *host, int port, int secs);

// Server side: reads the client's version (returning family) and records
// the smaller of it and FW_VERSION (signed: a value with the top bit set is
// recorded as it stands). On failure closes fd; 0 or -1.
int fw_get_version(int fd);

// Address exchange. At version FW_VERSION and above: writes this end's
// address (the socket's local IPv4 address), reads the peer's and keeps it
// as the claimed address. The peer used for every decision stays the
// socket's peer address (a peer cannot name itself into another's
// permissions); a claim that differs is traced. Below that version only
// the socket's address is taken. On a failed transfer closes fd; 0 or -1.
int fw_exchange_ips(int fd);
// Its two halves, for a daemon that announces its authentication method
// (chosen by the socket's peer) before it reads the peer's claim, saving
// the client a round trip: the bytes each side sends stay the same.
int fw_send_ip(int fd);
int fw_recv_ip(int fd);

// The waits of the transfers. A daemon that runs its conversations as
// coroutines on the event loop installs a hook: it is called in place of
// poll with the descriptor, the poll events and the time (ms), and returns
// as poll would (1 ready, 0 time-out, -1 error), or -2 when the caller is
// not one of its conversations (the transfer then polls itself).
using fwcomm_wait_fn = int (*)(int fd, short events, int ms);
extern fwcomm_wait_fn fwcomm_wait_hook;

// ---- raw transfer ---------------------------------------------------------

// Thrown by the aborting family; caught at the conversation boundary.
struct fw_abort : std::exception {
    const char *what() const noexcept override { return "conversation aborted"; }
};

// Runs one conversation: f's result, or -1 when it aborted (errno as the
// failure left it; ENOMEM for an allocation failure).
template <class F> int fw_conversation(F &&f)
{
    try {
        return f();
    } catch (const fw_abort &) {
        return -1;
    } catch (const std::bad_alloc &) {
        errno = ENOMEM;
        return -1;
    }
}

// Reads exactly len bytes (deciphered) / writes len bytes (enciphered,
// the caller's bytes never changed). 0 on success; on failure, with abort
// set, throws fw_abort, else returns -1 with errno. A peer that closes
// fails at once ("_readbuf: cannot read buf from %d"); a silent one after
// the wait or the deadline ("_readbuf: giving up on %d", EAGAIN).
int _readbuf(int fd, void *buf, size_t len, int abort);
int _writebuf(int fd, const void *buf, size_t len, int abort);

// Waits for fd: dir 1 readable, 2 writable, at most ms. For reading: the
// bytes ready (FIONREAD), 0 on time-out or when the peer closed, -1 on
// error; for writing: poll's result.
int WaitOnFd(int fd, int dir, int ms);
int BytesToRead(int fd);

// ---- aborting family ------------------------------------------------------

int32_t ReadInt(int fd);
void WriteInt(int fd, int32_t v);
// A buffer: refused when the announced length is negative or above max.
std::string ReadBuf(int fd, size_t max = fwcomm_maxbuf());
// Into the caller's room: an announced length above room is refused
// before its bytes are read ("ReadBuf: given buffer too short: %d < %d").
// The length.
size_t ReadBuf(int fd, void *buf, size_t room);
void WriteBuf(int fd, const void *buf, size_t len);
void WriteBuf(int fd, const std::string &buf);
// A string: absent (length 0) reads as nullopt; a string whose last byte is
// not NUL is refused ("ReadString: NULL character not found"), as is one
// longer than max bytes with its NUL. The value has no NUL.
std::optional<std::string> ReadString(int fd, size_t max = FWCOMM_MAXSTRING);
void WriteString(int fd, const char *s);  // null: absent
void WriteString(int fd, const std::string &s);
// An integer array: a length that is not a multiple of 4 is refused.
std::vector<uint32_t> ReadIntArray(int fd, size_t maxbytes = fwcomm_maxbuf());
void WriteIntArray(int fd, const uint32_t *v, size_t n);
// A set, decoded against ns: null when the buffer was empty or did not
// decode ("ReadFwset: failed"). WriteFwset encodes set (null: an empty
// buffer) and returns 1 when a non-empty encoding went out, else 0.
fwset *ReadFwset(int fd, fwset *ns);
int WriteFwset(int fd, fwset *set, fwset *ns);

// ---- returning family -----------------------------------------------------

int readint(int fd, int32_t *v);
int writeint(int fd, int32_t v);
int readbuf(int fd, std::string *out, size_t max = fwcomm_maxbuf());
int writebuf(int fd, const void *buf, size_t len);
int readstring(int fd, std::optional<std::string> *out, size_t max = FWCOMM_MAXSTRING);
int writestring(int fd, const char *s);
// *out is the set or null (empty buffer, or a buffer that did not decode:
// "readfwset: failed").
int readfwset(int fd, fwset **out, fwset *ns);
// 1 when a non-empty encoding was sent, 0 for an empty one, -1 on failure.
int writefwset(int fd, fwset *set, fwset *ns);
