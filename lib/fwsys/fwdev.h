// The filter device: its control requests and the records they carry.
//
// A request code holds the direction in bits 31-29 (none, record to the
// engine, both ways), the record size in bits 23-16, the group 'z' in bits
// 15-8 and the request number in bits 7-0. Records keep exactly the sizes
// and layouts below: integers 32-bit in host order, addresses IPv4 in
// network order, names NUL-padded. Fields named "address" are 32 bits wide;
// they carry a handle from fw_addr (fwsys.h) for the caller's buffer, which
// the device layer sends beside the record.
#pragma once

#include "fwlog/fwlog.h"

#include <cstddef>
#include <cstdint>

constexpr uint32_t FW_IOC_VOID = 0x20000000;   // no record
constexpr uint32_t FW_IOC_IN = 0x80000000;     // record goes to the engine
constexpr uint32_t FW_IOC_INOUT = 0xc0000000;  // and comes back
constexpr uint32_t FW_IOC_DIRMASK = 0xe0000000;
constexpr uint32_t FW_IOC_GROUP = 'z';

constexpr uint32_t fw_ioc(uint32_t dir, uint32_t size, uint32_t num)
{
    return dir | (size & 0xff) << 16 | FW_IOC_GROUP << 8 | (num & 0xff);
}
constexpr uint32_t fw_ioc_dir(uint32_t code) { return code & FW_IOC_DIRMASK; }
constexpr uint32_t fw_ioc_size(uint32_t code) { return code >> 16 & 0xff; }
constexpr uint32_t fw_ioc_group(uint32_t code) { return code >> 8 & 0xff; }
constexpr uint32_t fw_ioc_num(uint32_t code) { return code & 0xff; }

// Limits the engine enforces.
constexpr int FW_MAXCODE = 32768;      // code words of one installation, by default (fw_code_limit)
constexpr int FW_MAXATTRS = 6;         // attributes of a table
constexpr int FW_MAXKEYS = 16;         // key words of a table entry
constexpr int FW_MAXVALS = 16;         // value words of a table entry
constexpr int FW_MAXTABS = 1024;       // table ids and indexes 0..1023
constexpr int FW_MAXROWS = 1 << 20;    // rows or entries carried by one request
constexpr int FW_LOGDOM_SIZE = 32768;  // the log-structure buffer
constexpr int FW_KDEBUG_MAX = 1 << 20; // the debug buffer a caller can read at once
constexpr int FW_KBUF_MAX = 1 << 20;   // one kernel buffer
constexpr int FW_IFLIST_CHUNK = 12;    // interface-list entries per request
constexpr int FW_EXPIRE_WORDS = 5;     // bookkeeping value words of an expiring entry

enum { FW_DIR_IN = 0, FW_DIR_OUT = 1 };

// Filter record, requests 4 and 7.
struct fw_filter {
    fwid id;
    char ifname[16];
    uint32_t flags;   // written as 0
    uint32_t dir;     // FW_DIR_IN or FW_DIR_OUT
    uint32_t len;     // code words (0 when removing)
    uint32_t code;    // address of the code words
    int32_t disp;     // largest displacement of the code, -1 when none
};
static_assert(sizeof(fw_filter) == 84);
static_assert(offsetof(fw_filter, len) == 72 && offsetof(fw_filter, code) == 76);

// Status record, request 19.
struct fw_status {
    char ifname[16];  // in
    uint32_t dir;     // in
    fwid id;          // out; empty name and time: nothing installed
    uint32_t seen;
    uint32_t accepted;
    uint32_t rejected;
    uint32_t dropped;
    uint32_t logged;
};
static_assert(sizeof(fw_status) == 88);
static_assert(offsetof(fw_status, id) == 20 && offsetof(fw_status, logged) == 84);

// Table attribute kinds; code = kind << 8 | number of values.
enum { FW_ATTR_EXPIRES = 1, FW_ATTR_REFRESH = 2, FW_ATTR_LIMIT = 3, FW_ATTR_NEVER = 4,
       FW_ATTR_EXPCALL = 5, FW_ATTR_KEEP = 6 };
struct fw_tabattr {
    uint32_t code;
    uint32_t vals[2];
};

enum { FW_TAB_STATIC = 1, FW_TAB_DYNAMIC = 2 };

// Table record, requests 10, 24 and 26.
struct fw_tabrec {
    char name[32];
    uint32_t kind;        // FW_TAB_STATIC or FW_TAB_DYNAMIC
    uint32_t id;          // table id (10) or index (24, 26)
    char format[32];      // format that prints the entries; empty: hexadecimal
    uint32_t width;       // words per row (10)
    uint32_t nattrs;
    fw_tabattr attrs[6];
    uint32_t nentries;    // entries in the engine's table (24, out)
    uint32_t count;       // rows (10); capacity in, entries out (24); entries (26)
    uint32_t buf;         // address of the row or entry buffer
    uint32_t clock;       // the engine's clock (24, out)
};
static_assert(sizeof(fw_tabrec) == 168);
static_assert(offsetof(fw_tabrec, width) == 72 && offsetof(fw_tabrec, nentries) == 152 &&
              offsetof(fw_tabrec, count) == 156 && offsetof(fw_tabrec, buf) == 160);

// Table entry in the buffers of requests 24 and 26.
struct fw_tabent {
    uint32_t nkeys;
    uint32_t keys[16];
    uint32_t nvals;
    uint32_t vals[16];
};
static_assert(sizeof(fw_tabent) == 136);

// Table-name record, request 25.
struct fw_tabname {
    uint32_t index;  // in, 0..1023
    char name[32];   // out; empty when no table has that index
};
static_assert(sizeof(fw_tabname) == 36);

// Interface-list record, request 22.
struct fw_iflistrec {
    uint32_t count;  // in: entries fetched so far; out: entries returned
    fwif ifs[FW_IFLIST_CHUNK];
};
static_assert(sizeof(fw_iflistrec) == 244);

// Dynamic-table operations, request 38.
enum { FW_DTAB_SET = 0, FW_DTAB_DEL = 1, FW_DTAB_TEST = 2, FW_DTAB_GET = 3, FW_DTAB_SETTIMEOUT = 5 };
struct fw_dtabrec {
    char name[32];
    uint32_t op;
    uint32_t counts;     // set: values << 16 | keys; get: keys in, values << 16 out; else keys
    uint32_t words[32];  // keys, then values (set, get) or the time-out (set time-out)
};
static_assert(sizeof(fw_dtabrec) == 168);

// Kernel buffers, request 42.
enum { FW_KBUF_ALLOC = 0, FW_KBUF_PUT = 1, FW_KBUF_GET = 2, FW_KBUF_FREE = 3, FW_KBUF_LENGTH = 4 };
struct fw_kbufrec {
    uint32_t op;
    uint32_t data;    // address of the caller's data (put, get)
    uint32_t len;     // size (alloc), bytes (put, get; get: bytes returned out), length out (length)
    uint32_t handle;  // out for alloc, in for the others
};
static_assert(sizeof(fw_kbufrec) == 16);

// Interface binding, request 15.
struct fw_ifbind {
    char ifname[16];
    uint32_t num;
};
static_assert(sizeof(fw_ifbind) == 20);

// Domain answer, request 11.
struct fw_domans {
    uint32_t addr;
    uint32_t valid;  // 1
    uint32_t mask;   // the domains the address belongs to
};
static_assert(sizeof(fw_domans) == 12);

// Escape port, request 20.
struct fw_escape {
    char name[16];
    uint32_t port;
};
static_assert(sizeof(fw_escape) == 20);

// Log-structure buffer (request 28) and debug buffer (request 44).
struct fw_bufdesc {
    uint32_t buf;   // address of the caller's buffer
    uint32_t size;  // its size in; the debug buffer returns the bytes filled
};
static_assert(sizeof(fw_bufdesc) == 8);

// Engine counters, request 37: the words the control commands show, at
// their fixed offsets; the unnamed words stay zero.
struct fw_counters {
    uint32_t operations;      // 0
    uint32_t packets;         // 4
    uint32_t lookups;         // 8
    uint32_t records;         // 12
    uint32_t extracts;        // 16
    uint32_t mem_bytes;       // 20
    uint32_t mem_avail;       // 24
    uint32_t mem_allocs;      // 28
    uint32_t mem_frees;       // 32
    uint32_t rejected;        // 36 requests refused
    uint32_t cookies_total;   // 40
    uint32_t cookies_alloc;   // 44
    uint32_t cookies_freed;   // 48
    uint32_t cookies_dup;     // 52
    uint32_t cookies_get;     // 56
    uint32_t cookies_put;     // 60
    uint32_t cookies_len;     // 64
    uint32_t spare68[5];
    uint32_t encryptions;     // 88
    uint32_t decryptions;     // 92
    uint32_t crypt_failures;  // 96
    uint32_t short_packets;   // 100
    uint32_t spare104[3];
    uint32_t xl_forw_a;       // 116
    uint32_t xl_forw_b;       // 120
    uint32_t xl_bckw_a;       // 124
    uint32_t xl_bckw_b;       // 128
    uint32_t xl_tcpudp;       // 132
    uint32_t xl_icmp;         // 136
    uint32_t spare140[2];
    uint32_t alloc_low;       // 148
    uint32_t alloc_high;      // 152
    uint32_t spare156[3];
    uint32_t fragments;       // 168
    uint32_t frag_expired;    // 172
    uint32_t frag_packets;    // 176
    uint32_t spare180[13];
};
static_assert(sizeof(fw_counters) == 232);
static_assert(offsetof(fw_counters, rejected) == 36 && offsetof(fw_counters, encryptions) == 88 &&
              offsetof(fw_counters, xl_forw_a) == 116 && offsetof(fw_counters, alloc_low) == 148 &&
              offsetof(fw_counters, fragments) == 168);
// Names of the counted words, by offset, for traces and reports.
struct fw_counter_name {
    const char *name;
    size_t offset;
};
extern const fw_counter_name fw_counter_names[];
extern const int fw_ncounter_names;

// The requests.
constexpr uint32_t FWINSTALL = fw_ioc(FW_IOC_VOID, 0, 1);
constexpr uint32_t FWUNINSTALL = fw_ioc(FW_IOC_VOID, 0, 3);
constexpr uint32_t FWLOADFILTER = fw_ioc(FW_IOC_IN, sizeof(fw_filter), 4);
constexpr uint32_t FWDEBUG = fw_ioc(FW_IOC_IN, 4, 5);
constexpr uint32_t FWUNLOADFILTER = fw_ioc(FW_IOC_IN, sizeof(fw_filter), 7);
constexpr uint32_t FWLOADTAB = fw_ioc(FW_IOC_IN, sizeof(fw_tabrec), 10);
constexpr uint32_t FWSETDOM = fw_ioc(FW_IOC_IN, sizeof(fw_domans), 11);
constexpr uint32_t FWRESETDOM = fw_ioc(FW_IOC_VOID, 0, 12);
constexpr uint32_t FWRESETTABS = fw_ioc(FW_IOC_VOID, 0, 14);
constexpr uint32_t FWBINDIF = fw_ioc(FW_IOC_IN, sizeof(fw_ifbind), 15);
constexpr uint32_t FWHOSTADDR = fw_ioc(FW_IOC_IN, 4, 16);
constexpr uint32_t FWTZOFF = fw_ioc(FW_IOC_IN, 4, 17);
constexpr uint32_t FWSTAT = fw_ioc(FW_IOC_INOUT, sizeof(fw_status), 19);
constexpr uint32_t FWESCAPE = fw_ioc(FW_IOC_IN, sizeof(fw_escape), 20);
constexpr uint32_t FWIFLIST = fw_ioc(FW_IOC_INOUT, sizeof(fw_iflistrec), 22);
constexpr uint32_t FWNEWLOG = fw_ioc(FW_IOC_VOID, 0, 23);
constexpr uint32_t FWTABSTAT = fw_ioc(FW_IOC_INOUT, sizeof(fw_tabrec), 24);
constexpr uint32_t FWTABNAME = fw_ioc(FW_IOC_INOUT, sizeof(fw_tabname), 25);
constexpr uint32_t FWTABRESTORE = fw_ioc(FW_IOC_IN, sizeof(fw_tabrec), 26);
constexpr uint32_t FWGETLOGDOM = fw_ioc(FW_IOC_INOUT, sizeof(fw_bufdesc), 28);
constexpr uint32_t FWFORWARD = fw_ioc(FW_IOC_VOID, 0, 30);
constexpr uint32_t FWUNFORWARD = fw_ioc(FW_IOC_VOID, 0, 31);
constexpr uint32_t FWPSTAT = fw_ioc(FW_IOC_INOUT, sizeof(fw_counters), 37);
constexpr uint32_t FWDTAB = fw_ioc(FW_IOC_INOUT, sizeof(fw_dtabrec), 38);
constexpr uint32_t FWKBUF = fw_ioc(FW_IOC_INOUT, sizeof(fw_kbufrec), 42);
constexpr uint32_t FWKDEBUGGET = fw_ioc(FW_IOC_INOUT, sizeof(fw_bufdesc), 44);
constexpr uint32_t FWCRYPT1 = fw_ioc(FW_IOC_IN, 4, 45);
constexpr uint32_t FWCRYPT2 = fw_ioc(FW_IOC_IN, 4, 46);
constexpr uint32_t FWIPFORWARDING = fw_ioc(FW_IOC_IN, 4, 47);

// What a record points to, for the device layer (which sends the buffer
// beside the record and copies back what the engine returns) and for the
// engine (which checks the buffer against the record).
enum fw_bufkind {
    FW_BUF_NONE,
    FW_BUF_CODE,         // request 4: len words of code
    FW_BUF_ROWS,         // request 10: count rows of width words
    FW_BUF_ENTRIES_OUT,  // request 24: room for count entries
    FW_BUF_ENTRIES_IN,   // request 26: count entries
    FW_BUF_LOGDOM,       // request 28: room for size bytes
    FW_BUF_KBUF,         // request 42: len bytes in (put) or out (get)
    FW_BUF_DEBUG,        // request 44: room for size bytes
};

struct fw_reqdef {
    int num;
    uint32_t code;
    const char *name;
    fw_bufkind buf;
};
// Every request, by number.
extern const fw_reqdef fw_reqtab[];
extern const int fw_nreqs;
// The row of a code (exact match), or null.
const fw_reqdef *fw_req_bycode(uint32_t code);

// The buffer of one request: where its address sits in the record, how many
// bytes go to the engine, and how many the engine may write back.
struct fw_bufref {
    uint32_t addr_off;
    uint64_t send;
    uint64_t room;
};
// Fills *ref for a record of row r; a request without buffer gets zeros.
// -1 with errno EINVAL when the record's counts are past the limits.
int fw_req_buffer(const fw_reqdef *r, const void *rec, fw_bufref *ref);
