// Record names, the action table and the external forms of the log
// structures.
#include "fwlog/fwlog.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <strings.h>

// Converts the viewer's log structures between their in-memory forms and an external byte form,
// and maps action codes, record types and formats to printable names and back. Header type and len
// are written high byte first, 32-bit fields go through log_put32 and log_get32, and the address
// orig is copied unchanged. The variable-length converters check each length against both the
// source size and the destination size, and on failure set errno (EINVAL) and return -1. Names for
// unknown values are formatted into static buffers, which the next call of the same function
// overwrites.
const unsigned char log_sync_magic[4] = {'C', 'N', 'Y', 'S'};

namespace {

// Searched in order. Negative values are the negated special formats whose
// records print that action whatever their action bits say.
struct ActionRow {
    const char *name;
    int value;
};
// Names repeat, and both lookups take the first match: ifaction(0, f) gives "drop", never
// "default", while ifactioncode("ctl") gives 253 and ifactioncode("default") gives 0, the same as
// "drop".
const ActionRow actions[] = {
    {"ctl", -253},     {"ctl", -252},      {"reset", -254},   {"drop", 0},
    {"reject", 1},     {"accept", 2},      {"encrypt", 3},    {"decrypt", 4},
    {"keyinst", 16},   {"authorize", 17},  {"deauthorize", 18}, {"default", 0},
};

int fail()
{
    errno = EINVAL;
    return -1;
}

}  // namespace

int log_action(const fwlogrec *h)
{
    // ifact holds the action in its top two bits and the interface in its low six. Values 192..255
    // mean the action is in dir's bits above the two direction bits. Example: ifact 0x85 gives
    // action 2 on interface 5, and ifact 0xC3 with dir 0x44 gives action 17.
    return h->ifact < 192 ? h->ifact >> 6 : h->dir >> 2;
}

int log_ifnum(const fwlogrec *h)
{
    return h->ifact & 63;
}

char ifdirc(int dir)
{
    // Only 0 and 1 are the two directions; any other value prints '='.
    return dir == 0 ? '>' : dir == 1 ? '<' : '=';
}

const char *ifaction(int code, int format)
{
    for (const auto &a : actions) {
        // Only the special rows match by format: format 0 is an ordinary
        // policy format and must not select the row of value 0 ("drop").
        if ((a.value < 0 && a.value == -format) || a.value == code)
            return a.name;
    }
    // An unmatched code such as 5 gives "act5", in a buffer that the next unmatched call
    // overwrites.
    static char buf[24];
    snprintf(buf, sizeof buf, "act%d", code);
    return buf;
}

int ifactioncode(const char *name)
{
    if (!name)
        return -1;
    for (const auto &a : actions)
        if (strcasecmp(a.name, name) == 0)
            return a.value < 0 ? -a.value : a.value;
    return -1;
}

const char *log_typename(int type)
{
    switch (type) {
    case LOG_T_LOG:
        return "log";
    case LOG_T_IFLIST:
        return "iflist";
    case LOG_T_SYNC:
        return "sync";
    }
    static char buf[24];
    // Example: type 10 gives "type-a".
    snprintf(buf, sizeof buf, "type-%x", static_cast<unsigned>(type));
    return buf;
}

const char *log_formatname(int format)
{
    switch (format) {
    case LOG_F_LOGSYS:
        return "log-system";
    case LOG_F_LOGINFO:
        return "log-info";
    case LOG_F_RESET:
        return "filter-reset";
    case LOG_F_DOMAIN:
        return "domain";
    }
    static char buf[24];
    snprintf(buf, sizeof buf, "form-%x", static_cast<unsigned>(format));
    return buf;
}

void fwlogrec2x(const fwlogrec *h, void *x)
{
    // The header is 16 bytes: type at 0, len at 2, orig at 4, time at 8, then format, ifact, dir
    // and fid at 12 to 15. Nothing is checked, so x must have room for all 16.
    auto *b = static_cast<unsigned char *>(x);
    b[0] = static_cast<unsigned char>(h->type >> 8);
    b[1] = static_cast<unsigned char>(h->type);
    b[2] = static_cast<unsigned char>(h->len >> 8);
    b[3] = static_cast<unsigned char>(h->len);
    memcpy(b + 4, &h->orig, 4);  // already in network order
    log_put32(b + 8, h->time);
    b[12] = h->format;
    b[13] = h->ifact;
    b[14] = h->dir;
    b[15] = h->fid;
}

void x2fwlogrec(const void *x, fwlogrec *h)
{
    auto *b = static_cast<const unsigned char *>(x);
    h->type = static_cast<uint16_t>(b[0] << 8 | b[1]);
    h->len = static_cast<uint16_t>(b[2] << 8 | b[3]);
    memcpy(&h->orig, b + 4, 4);
    h->time = log_get32(b + 8);
    h->format = b[12];
    h->ifact = b[13];
    h->dir = b[14];
    h->fid = b[15];
}

int logdata2x(const void *data, int len, void *x, int max)
{
    // A zero length succeeds with null pointers and copies nothing.
    if (len < 0 || len > max || (len > 0 && (!data || !x)))
        return fail();
    if (len)
        memcpy(x, data, static_cast<size_t>(len));
    return len;
}

int x2logdata(const fwlogrec *h, const void *x, int avail, void *out, int max)
{
    // The length comes from the header, not the caller, and must fit both the bytes available in x
    // and max.
    int len = h->len;
    if (len > avail || len > max || (len > 0 && (!x || !out)))
        return fail();
    if (len)
        memcpy(out, x, static_cast<size_t>(len));
    return len;
}

int fwid2x(const fwid *id, void *x, int size)
{
    if (size < FWID_SIZE)
        return fail();
    auto *b = static_cast<unsigned char *>(x);
    // Layout: name from offset 0, time at 32, fid at 36, three zero bytes, hostid at 40 and
    // checksum at 44.
    memcpy(b, id->name, sizeof id->name);
    log_put32(b + 32, id->time);
    b[36] = id->fid;
    b[37] = b[38] = b[39] = 0;
    log_put32(b + 40, id->hostid);
    log_put32(b + 44, id->checksum);
    return FWID_SIZE;
}

int x2fwid(const void *x, int size, fwid *id)
{
    if (size < FWID_SIZE)
        return fail();
    auto *b = static_cast<const unsigned char *>(x);
    memcpy(id->name, b, sizeof id->name);
    id->time = log_get32(b + 32);
    id->fid = b[36];
    // pad is cleared, not read from x.
    id->pad[0] = id->pad[1] = id->pad[2] = 0;
    id->hostid = log_get32(b + 40);
    id->checksum = log_get32(b + 44);
    return FWID_SIZE;
}

// Whole size of a log structure whose text lengths are fmtlen and domlen,
// or -1 when it cannot be one.
static long logdom_size(uint32_t fmtlen, uint32_t domlen)
{
    long total = FWLOGDOM_SIZE + static_cast<long>(fmtlen) + static_cast<long>(domlen);
    // Totals above 0x7fffffff, which could not be returned as an int, count as impossible.
    return total > 0x7fffffffL ? -1 : total;
}

int fwlogdom2x(const void *mem, int memlen, void *x, int size)
{
    if (memlen < FWLOGDOM_SIZE)
        return fail();
    fwlogdom d;
    memcpy(&d, mem, sizeof d);
    // The text lengths in the fixed head decide how many bytes follow it, so the total must fit
    // both the source and the destination.
    long total = logdom_size(d.fmtlen, d.domlen);
    if (total < 0 || total > memlen || total > size)
        return fail();
    auto *b = static_cast<unsigned char *>(x);
    fwid2x(&d.id, b, size);
    log_put32(b + 48, d.fmtlen);
    log_put32(b + 52, d.domlen);
    // The two texts after the fixed part are copied as they are.
    memcpy(b + FWLOGDOM_SIZE, static_cast<const unsigned char *>(mem) + FWLOGDOM_SIZE,
           static_cast<size_t>(total - FWLOGDOM_SIZE));
    return static_cast<int>(total);
}

int x2fwlogdom(const void *x, int xlen, void *mem, int size)
{
    if (xlen < FWLOGDOM_SIZE)
        return fail();
    auto *b = static_cast<const unsigned char *>(x);
    fwlogdom d;
    x2fwid(b, xlen, &d.id);
    d.fmtlen = log_get32(b + 48);
    d.domlen = log_get32(b + 52);
    long total = logdom_size(d.fmtlen, d.domlen);
    if (total < 0 || total > xlen || total > size)
        return fail();
    memcpy(mem, &d, sizeof d);
    memcpy(static_cast<unsigned char *>(mem) + FWLOGDOM_SIZE, b + FWLOGDOM_SIZE,
           static_cast<size_t>(total - FWLOGDOM_SIZE));
    return static_cast<int>(total);
}

int fwif2x(const fwiflist *l, void *x, int size)
{
    // Every one of the FWIF_MAX entries is written, 20 bytes each after the 4-byte count, whatever
    // count says.
    if (size < FWIFLIST_SIZE || l->count > FWIF_MAX)
        return fail();
    auto *b = static_cast<unsigned char *>(x);
    log_put32(b, l->count);
    for (int i = 0; i < FWIF_MAX; i++) {
        unsigned char *e = b + 4 + 20 * i;
        memcpy(e, l->ifs[i].name, 16);
        log_put32(e + 16, l->ifs[i].num);
    }
    return FWIFLIST_SIZE;
}

int x2fwif(const void *x, int xlen, fwiflist *l)
{
    int n;
    // Only two lengths are accepted: the current list of FWIF_MAX entries and the old one of
    // FWIF_OLDMAX.
    if (xlen == FWIFLIST_SIZE)
        n = FWIF_MAX;
    else if (xlen == FWIFLIST_OLDSIZE)
        n = FWIF_OLDMAX;
    else
        return fail();
    auto *b = static_cast<const unsigned char *>(x);
    uint32_t count = log_get32(b);
    if (count > static_cast<uint32_t>(n))
        return fail();
    // Entries past n stay zero.
    memset(l, 0, sizeof *l);
    l->count = count;
    for (int i = 0; i < n; i++) {
        const unsigned char *e = b + 4 + 20 * i;
        memcpy(l->ifs[i].name, e, 16);
        // The last name byte is forced to NUL, so a name that fills all 16 bytes still ends.
        l->ifs[i].name[15] = '\0';
        l->ifs[i].num = log_get32(e + 16);
    }
    return xlen;
}

int log_sysdata(int kind, const char *name, void *buf, int size)
{
    if (!name)
        name = "";
    size_t n = strlen(name) + 1;
    // The body is kind, then the name with its terminator, zero-padded to a multiple of four.
    // Example: "eth0" has n = 5, rounded up to 8, so len is 12.
    size_t len = 4 + ((n + 3) & ~static_cast<size_t>(3));
    if (len > static_cast<size_t>(size)) {
        errno = ENOSPC;
        return -1;
    }
    auto *b = static_cast<unsigned char *>(buf);
    memset(b, 0, len);
    log_put32(b, static_cast<uint32_t>(kind));
    memcpy(b + 4, name, n);
    return static_cast<int>(len);
}
