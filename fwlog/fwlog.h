// Log records: the 16-byte header every record starts with, the filter
// identity, the log-info payload and the interface list, their external
// forms (the bytes stored in log files and sent between hosts, integers
// big-endian), and the names the printers use.
//
// Memory forms hold integers in host order; the external form of a record's
// data part is what the engine delivers and what log files store, so data
// parts are kept in external form everywhere and only the fixed structures
// below are converted.
#pragma once

#include <cstddef>
#include <cstdint>

// Record types (header field `type`).
enum { LOG_T_LOG = 1, LOG_T_IFLIST = 2, LOG_T_SYNC = 3 };

// Special formats (header field `format`); 0-251 belong to the policy.
enum { LOG_F_LOGSYS = 252, LOG_F_LOGINFO = 253, LOG_F_RESET = 254, LOG_F_DOMAIN = 255 };

// Kinds of a log-system record (format 252).
enum {
    LOGSYS_STARTED = 0,      // "started logging %s"
    LOGSYS_STOPPED = 1,      // "stopped logging %s"
    LOGSYS_SENDING = 3,      // "started sending log to %s"
    LOGSYS_INSTALLED = 4,    // "installed %s"
    LOGSYS_UNINSTALLED = 5,  // "security policy uninstalled"
};

// Interface number 63 stands for the daemon itself.
constexpr int LOG_IF_DAEMON = 63;
// `ifact` of records the logger makes itself: action bits both set, so the
// action comes from `dir`.
constexpr uint8_t LOG_IFACT_SELF = 192;

// Largest data part log_add stores, and largest one log_get hands back.
constexpr int LOG_MAXDATA = 8192;
constexpr int LOG_MAXREAD = 32768;

// The header. External form: these 16 bytes with every integer big-endian.
struct fwlogrec {
    uint16_t type;
    uint16_t len;      // data bytes that follow the header
    uint32_t orig;     // IPv4 address of the host the record comes from, network order
    uint32_t time;     // seconds since the epoch
    uint8_t format;
    uint8_t ifact;     // bits 7-6 action, bits 5-0 interface number
    uint8_t dir;       // bits 1-0 direction, bits 7-2 action when ifact >= 192
    uint8_t fid;       // identity byte of the filter that produced the record
};
static_assert(sizeof(fwlogrec) == 16, "log header is 16 bytes");
constexpr int FWLOGREC_SIZE = 16;

// Filter identity, 48 bytes.
struct fwid {
    char name[32];      // NUL-padded policy name
    uint32_t time;      // installation time
    uint8_t fid;
    uint8_t pad[3];     // zero
    uint32_t hostid;    // host id of the installing host
    uint32_t checksum;  // checksum of the compiled policy
};
static_assert(sizeof(fwid) == 48, "filter identity is 48 bytes");
constexpr int FWID_SIZE = 48;

// Log structure of an installed policy (the payload of a log-info record and
// what the installer writes to the device): this fixed part, then the
// format text (fmtlen bytes) and the domain text (domlen bytes).
struct fwlogdom {
    fwid id;
    uint32_t fmtlen;
    uint32_t domlen;
};
static_assert(sizeof(fwlogdom) == 56, "log structure header is 56 bytes");
constexpr int FWLOGDOM_SIZE = 56;
// A log-info record shorter than this carries no identity: the policy was
// uninstalled.
constexpr int FWLOGDOM_MINVALID = 60;

// Interface list record (type 2).
struct fwif {
    char name[16];
    uint32_t num;
};
constexpr int FWIF_MAX = 32;
constexpr int FWIF_OLDMAX = 12;
struct fwiflist {
    uint32_t count;
    fwif ifs[FWIF_MAX];
};
constexpr int FWIFLIST_SIZE = 644;     // 4 + 32 * 20
constexpr int FWIFLIST_OLDSIZE = 244;  // 4 + 12 * 20

// The synchronisation block: 8 pairs of "CNYS" and the number of block bytes
// after the count word (56, 48, ..., 0).
constexpr int LOG_SYNC_SIZE = 64;
extern const unsigned char log_sync_magic[4];  // the bytes "CNYS"

// Derived values of a header.
int log_action(const fwlogrec *h);   // ifact >> 6, or dir >> 2 when ifact >= 192
int log_ifnum(const fwlogrec *h);    // ifact & 63
char ifdirc(int dir);                // 0 '>', 1 '<', otherwise '='

// Name of an action code for a record of the given format: special formats
// (252-254) name their own action ("ctl", "reset"); "act%d" (static buffer)
// when no row matches.
const char *ifaction(int code, int format);
// The code of an action name (case-insensitive), -1 when unknown.
int ifactioncode(const char *name);

// "log", "iflist", "sync", or "type-%x" (static buffer).
const char *log_typename(int type);
// "log-system", "log-info", "filter-reset", "domain", or "form-%x" (static
// buffer) for the policy's formats and anything else.
const char *log_formatname(int format);

// External forms. Each returns the number of bytes produced or consumed, or
// -1 (errno EINVAL) when the room or the input does not suffice.
void fwlogrec2x(const fwlogrec *h, void *x);
void x2fwlogrec(const void *x, fwlogrec *h);
// Data parts are already external: a copy of len bytes, refused when len is
// negative or above max.
int logdata2x(const void *data, int len, void *x, int max);
// Copies the h->len data bytes of a record; refused when they exceed avail
// (the bytes at hand) or max (the room at out).
int x2logdata(const fwlogrec *h, const void *x, int avail, void *out, int max);
int fwid2x(const fwid *id, void *x, int size);
int x2fwid(const void *x, int size, fwid *id);
// A log structure in memory form (header in host order, then the texts) to
// external form and back; both need the whole structure (56 bytes plus the
// two texts) in the input and room for it in the output.
int fwlogdom2x(const void *mem, int memlen, void *x, int size);
int x2fwlogdom(const void *x, int xlen, void *mem, int size);
// Interface lists: fwif2x writes the 644-byte form; x2fwif accepts it and
// the older 244-byte one.
int fwif2x(const fwiflist *l, void *x, int size);
int x2fwif(const void *x, int xlen, fwiflist *l);

// The data part of a log-system record (format 252): kind, then the name and
// its NUL, padded with NULs to a multiple of 4. Returns its length, or -1
// (errno ENOSPC) when it does not fit in size bytes.
int log_sysdata(int kind, const char *name, void *buf, int size);

// Big-endian words, for building and reading data parts.
inline void log_put32(void *p, uint32_t v)
{
    auto *b = static_cast<unsigned char *>(p);
    b[0] = static_cast<unsigned char>(v >> 24);
    b[1] = static_cast<unsigned char>(v >> 16);
    b[2] = static_cast<unsigned char>(v >> 8);
    b[3] = static_cast<unsigned char>(v);
}
inline uint32_t log_get32(const void *p)
{
    auto *b = static_cast<const unsigned char *>(p);
    return static_cast<uint32_t>(b[0]) << 24 | static_cast<uint32_t>(b[1]) << 16 |
           static_cast<uint32_t>(b[2]) << 8 | b[3];
}
