// The argument-list call protocol: the management commands between a fw
// client and the daemon are remote calls whose arguments and results are
// described by one 32-bit call code.
//
// Call code: bits 0-7 the command id (commands are looked up by this byte
// alone); bits 8-13, 14-19, 20-25, 26-31 the descriptors of arguments 1 to
// 4, in argument order; a descriptor of 0 ends the list early. Descriptor:
// bit 5 (AL_REPLY) set = reply argument (written by the daemon, read by the
// client), clear = request argument; bits 0-4 the type (al_type; 0, 7-15
// and 27-31 are no type and abort the conversation: "unknown argument type
// %d"). The values travel in descriptor order without tags.
//
// The four walkers take the descriptors in order and, for their own
// direction, consume one parameter each (al_param, below); descriptors of
// the other direction consume nothing:
//   al_call    client: the code, the daemon's answer, the handshake, then
//              the request arguments;
//   al_getout  client: the reply arguments;
//   al_getin   daemon: the request arguments;
//   al_putout  daemon: the reply arguments;
//   al_putin   the request arguments without the preamble.
// Every transfer inside them is of the aborting family (fwcomm.h): run them
// inside fw_conversation (or a try block catching fw_abort). They start the
// connection's phases: al_call the request and then the reply phase,
// al_getin the request phase, al_putout the reply phase (al_getout reads
// within the reply phase al_call started). The writers cork the connection
// for the call, so one call's values leave in one piece.
//
// Parameters are typed: each argument type takes one C++ kind of value
// (the table in alist.cpp, al_typerows), a reader a pointer to where the
// value goes and a writer the value (records by pointer, null = absent).
// A parameter of the wrong kind for its descriptor is a caller's error: it
// aborts with errno EINVAL ("al: argument %d of %x wants %s").
//
// Wire forms of the types (primitives of fwcomm.h):
//   1 strings list   int count, then count strings    vector<string>
//   2 buffer         buffer                           string
//   3 int            int                              int32_t
//   4 return code    int rc; when negative, a second int, the daemon code
//                    (-99 is a keep-alive, never final; see al_getout)
//   5 string         string                           optional<string>
//   6 integer array  integer array                    vector<uint32_t>
//  16 identity       buffer of the 48-byte fwid (0 bytes: absent); words
//                    8, 10, 11 are ints                fwid
//  17 load record    part 1 (code 0x40208600 from version 0x10300000,
//                    compared unsigned; below it 0x01008600, without the
//                    second buffer), part 2 (0x5544d200)        al_fwload
//  18 scope list     int n, n times: four ints (from, to, displacement,
//                    targets t; code 0x0c30c300), then t times three
//                    strings lists (0x00104100)       vector<fw_codescope>
//  19 table list     int n, n table status records     vector<al_tabstat>
//  20 domain list    int n, n strings                  vector<string>
//  21 interface list int n, n buffers of a 20-byte fwif, word 4 an int
//  22 status array   buffer of count 88-byte fw_status; words 4, 13, 15,
//                    16, 17-21 are ints               vector<fw_status>
//  23 fixed 20 bytes buffer of 20 bytes as they stand (0: absent) fw_escape
//  24 table status   buffer of the 168-byte fw_tabrec (words 8-9, 18-39,
//                    41 ints; word 40 as it stands, zeroed on receipt),
//                    then an integer array of 34 words per entry al_tabstat
//  25 load file set  int n (-1: absent), then n times a string (the file's
//                    suffix) and a buffer (its bytes)  al_fileset
//  26 database image two buffers: database, objects    fw_dbimage
//
// Bounds on what a reader takes (beyond those of fwcomm.h): a count is
// refused when negative or above its type's cap (al_typerows) or the
// caller's (al_max); fixed records are taken only at their exact length; a
// file set holds at most AL_MAXFILES files, each named by one of the seven
// state suffixes (nothing from the wire becomes a path); a table's entry
// count is the smaller of its header word and the entries that came.
#pragma once

#include "fwd/fwcomm.h"
#include "fwsys/fwdev.h"
#include "fwsys/fwread.h"

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

constexpr uint32_t AL_REPLY = 0x20;

enum al_type {
    AL_STRINGS = 1,
    AL_BUF = 2,
    AL_INT = 3,
    AL_RC = 4,
    AL_STRING = 5,
    AL_INTARRAY = 6,
    AL_FWID = 16,
    AL_FWLOAD = 17,
    AL_SCOPES = 18,
    AL_TABLES = 19,
    AL_DOMAINS = 20,
    AL_IFS = 21,
    AL_STATUS = 22,
    AL_FIXED20 = 23,
    AL_TABSTAT = 24,
    AL_FILESET = 25,
    AL_DBLOAD = 26,
};

// Descriptor i (0-3) of a code, and a code from an id and descriptors.
constexpr uint32_t al_desc(uint32_t code, int i) { return code >> (8 + 6 * i) & 0x3f; }
constexpr uint32_t al_code(uint32_t id, uint32_t d1 = 0, uint32_t d2 = 0, uint32_t d3 = 0, uint32_t d4 = 0)
{
    return (id & 0xff) | (d1 & 0x3f) << 8 | (d2 & 0x3f) << 14 | (d3 & 0x3f) << 20 | (d4 & 0x3f) << 26;
}
// The argument descriptors of a code up to the first 0.
std::vector<uint32_t> al_descs(uint32_t code);
// The name of an argument type ("strings list", ...), null when none.
const char *al_type_name(int type);

// ---- the command set ------------------------------------------------------

struct al_command {
    uint32_t code;
    const char *name;
    int child;  // runs in a child of the daemon
};
// The eleven commands, ended by an all-zero row.
extern const al_command al_commands[];
constexpr int AL_NCOMMANDS = 11;
enum : uint32_t {
    AL_STAT = 0xd8306402,
    AL_ESCAPE = 0x01706403,
    AL_TAB_STAT = 0xe2414304,
    AL_GET_TAB_NAME = 0x02106405,
    AL_GET_LOGDOM = 0x0008a407,
    AL_DB_DOWNLOAD = 0x02468509,
    AL_FETCH = 0x0399060b,
    AL_LOAD = 0x0190640a,
    AL_UNLOAD = 0x0010640c,
    AL_REFRESH = 0x0000240d,
    AL_GETKEY = 0x02590520,
};
// The command of a code's id byte (first match), or null.
const al_command *al_command_of(uint32_t code);

// ---- the daemon's codes ---------------------------------------------------

enum {
    FWD_OK = 0,
    FWD_EUNKNOWN = -1,
    FWD_ESCOPE = -2,
    FWD_ENOTLOADED = -3,
    FWD_ENOSTATE = -4,
    FWD_EUNAUTH = -5,
    FWD_ELOAD = -6,
    FWD_ENOAUTHD = -7,
    FWD_EBUSY = -8,
    FWD_KEEPALIVE = -99,
};
// The last daemon code, on both sides: 0..-8 the daemon's own, a positive
// value a system errno of the daemon.
extern int fwd_errno;
// The text of a daemon code: its own text for 0..-8 ("Command completed",
// ..., "daemon busy doing another load"), strerror for a positive one,
// "Unknown daemon error %d" otherwise (static buffer).
const char *fwd_strerror(int code);
// Prints "[prog: ]message: text" to standard error: errcode >= 1 a system
// errno; < 0 the text of fwd_errno; 0 the text of errno when it is set.
// Exits with status when it is non-zero.
void rerror(int status, int errcode, const char *fmt, ...) __attribute__((format(printf, 3, 4)));

// ---- records of the compound types ---------------------------------------

// Table status: the header and the entries (rec.count of them).
struct al_tabstat {
    fw_tabrec rec{};
    std::vector<fw_tabent> entries;
};

// Load file set: absent, or up to AL_MAXFILES files.
constexpr int AL_MAXFILES = 10;
struct al_fileset {
    bool present = false;
    fw_fileset files;
};

// Policy load record (type 17; no command of the set carries it).
struct al_fwload {
    std::vector<uint32_t> code;
    std::string buf1, buf2;
    fwid id{};
    std::vector<fw_codescope> scopes;
    std::vector<al_tabstat> tables;
    std::vector<std::string> domains;
    std::vector<fwif> ifs;
};

// ---- parameters -----------------------------------------------------------

enum al_kind {
    ALK_NONE,
    ALK_INT,        // 3, 4
    ALK_BYTES,      // 2
    ALK_STR,        // 5
    ALK_STRS,       // 1, 20
    ALK_U32S,       // 6
    ALK_FWID,       // 16
    ALK_FWLOAD,     // 17
    ALK_SCOPES,     // 18
    ALK_TABLES,     // 19
    ALK_IFS,        // 21
    ALK_STATUS,     // 22
    ALK_FIXED20,    // 23
    ALK_TABSTAT,    // 24
    ALK_FILESET,    // 25
    ALK_DBIMAGE,    // 26
};

// One parameter: for readers a pointer (out), for writers a pointer to the
// value (in; null = absent where the type has an absent form) or, for
// ints, the value.
struct al_param {
    al_kind kind = ALK_NONE;
    void *out = nullptr;
    const void *in = nullptr;
    int32_t v = 0;
    size_t max = 0;  // readers: the caller's cap on a count or length (0: the type's)

    al_param() = default;
    // Ints by value (writers) and by pointer (readers).
    template <class T, std::enable_if_t<std::is_integral_v<T>, int> = 0>
    al_param(T x) : kind(ALK_INT), v(static_cast<int32_t>(x)) {}
    al_param(int32_t *p) : kind(ALK_INT), out(p) {}
#define AL_PARAM_KIND(T, K)                                                                                  \
    al_param(T *p) : kind(K), out(p) {}                                                                       \
    al_param(const T *p) : kind(K), in(p) {}
    AL_PARAM_KIND(std::string, ALK_BYTES)
    AL_PARAM_KIND(std::optional<std::string>, ALK_STR)
    AL_PARAM_KIND(std::vector<std::string>, ALK_STRS)
    AL_PARAM_KIND(std::vector<uint32_t>, ALK_U32S)
    AL_PARAM_KIND(fwid, ALK_FWID)
    AL_PARAM_KIND(al_fwload, ALK_FWLOAD)
    AL_PARAM_KIND(std::vector<fw_codescope>, ALK_SCOPES)
    AL_PARAM_KIND(std::vector<al_tabstat>, ALK_TABLES)
    AL_PARAM_KIND(std::vector<fwif>, ALK_IFS)
    AL_PARAM_KIND(std::vector<fw_status>, ALK_STATUS)
    AL_PARAM_KIND(fw_escape, ALK_FIXED20)
    AL_PARAM_KIND(al_tabstat, ALK_TABSTAT)
    AL_PARAM_KIND(al_fileset, ALK_FILESET)
    AL_PARAM_KIND(fw_dbimage, ALK_DBIMAGE)
#undef AL_PARAM_KIND
    // A string writer from text (null: absent).
    al_param(const char *s) : kind(ALK_STR), in(s), v(1) {}
};

// A reader's parameter with the caller's cap: at most max entries (lists,
// status records) or bytes (buffers).
template <class T> al_param al_max(T *p, size_t max)
{
    al_param a(p);
    a.max = max;
    return a;
}

// The walkers over parameter arrays; the variadic forms below build them.
// 0, or (al_call only) -1; failures of the transfer abort.
int al_callv(int fd, uint32_t code, const al_param *args, size_t n);
int al_getoutv(int fd, uint32_t code, const al_param *args, size_t n);
int al_getinv(int fd, uint32_t code, const al_param *args, size_t n);
int al_putoutv(int fd, uint32_t code, const al_param *args, size_t n);
int al_putinv(int fd, uint32_t code, const al_param *args, size_t n);

template <class... A> int al_call(int fd, uint32_t code, A &&...a)
{
    const al_param args[] = {al_param(), al_param(a)...};
    return al_callv(fd, code, args + 1, sizeof...(A));
}
template <class... A> int al_getout(int fd, uint32_t code, A &&...a)
{
    const al_param args[] = {al_param(), al_param(a)...};
    return al_getoutv(fd, code, args + 1, sizeof...(A));
}
template <class... A> int al_getin(int fd, uint32_t code, A &&...a)
{
    const al_param args[] = {al_param(), al_param(a)...};
    return al_getinv(fd, code, args + 1, sizeof...(A));
}
template <class... A> int al_putout(int fd, uint32_t code, A &&...a)
{
    const al_param args[] = {al_param(), al_param(a)...};
    return al_putoutv(fd, code, args + 1, sizeof...(A));
}
template <class... A> int al_putin(int fd, uint32_t code, A &&...a)
{
    const al_param args[] = {al_param(), al_param(a)...};
    return al_putinv(fd, code, args + 1, sizeof...(A));
}

// Writes rc and, when it is negative, fwd_errno after it.
void al_put_return_code(int fd, int32_t rc);
// Reads a return code: rc, and when negative the daemon code into
// fwd_errno; keep-alives (-1, -99) print "Please wait..." to standard error
// the first time in the process and "..." later, and are read again until
// a final code comes (bounded by the connection's deadline). A positive
// final daemon code also goes to errno; rc >= 0 clears fwd_errno.
int32_t al_get_return_code(int fd);

// The authentication of al_call's step 6: identify to the daemon with the
// method it announced for the service. 1 accepted, -1 refused. The default
// knows the method "none" (reads the daemon's verdict int: accepted when
// positive) and refuses every other; the peer-authentication module
// installs its own.
using al_identify_fn = int (*)(int fd, const char *service, const char *method);
extern al_identify_fn al_identify;
int al_identify_none(int fd, const char *service, const char *method);

// Caps of the lists and arrays a reader takes.
constexpr size_t AL_MAXLIST = 65536;   // strings lists, domains, scopes, tables, interfaces
constexpr size_t AL_MAXTARGETS = 4096; // targets of one scope
constexpr size_t AL_MAXSTATUS = 65536; // status records of one array
constexpr size_t AL_MAXTABENTS = FW_MAXROWS;  // entries of one table status
