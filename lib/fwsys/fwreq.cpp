// The table of device requests and the buffers their records point to.
#include "fwsys/fwdev.h"

#include "fwu/sysconf.h"

#include <cerrno>
#include <cstring>

// Each entry pairs a request with its description and the kind of buffer its record points to.
// fw_req_bycode finds an entry by its code, and fw_req_buffer uses the buffer kind to locate and
// size that buffer.
const fw_reqdef fw_reqtab[] = {
    {1, FWINSTALL, "install", FW_BUF_NONE},
    {3, FWUNINSTALL, "uninstall", FW_BUF_NONE},
    {4, FWLOADFILTER, "load filter", FW_BUF_CODE},
    {5, FWDEBUG, "debug mask", FW_BUF_NONE},
    {7, FWUNLOADFILTER, "unload filter", FW_BUF_NONE},
    {10, FWLOADTAB, "load table", FW_BUF_ROWS},
    {11, FWSETDOM, "domain answer", FW_BUF_NONE},
    {12, FWRESETDOM, "reset domains", FW_BUF_NONE},
    {14, FWRESETTABS, "reset tables", FW_BUF_NONE},
    {15, FWBINDIF, "bind interface", FW_BUF_NONE},
    {16, FWHOSTADDR, "host address", FW_BUF_NONE},
    {17, FWTZOFF, "time offset", FW_BUF_NONE},
    {19, FWSTAT, "status", FW_BUF_NONE},
    {20, FWESCAPE, "escape port", FW_BUF_NONE},
    {22, FWIFLIST, "interface list", FW_BUF_NONE},
    {23, FWNEWLOG, "new log", FW_BUF_NONE},
    {24, FWTABSTAT, "table status", FW_BUF_ENTRIES_OUT},
    {25, FWTABNAME, "table name", FW_BUF_NONE},
    {26, FWTABRESTORE, "restore entries", FW_BUF_ENTRIES_IN},
    {28, FWGETLOGDOM, "log structure", FW_BUF_LOGDOM},
    {30, FWFORWARD, "forwarding on", FW_BUF_NONE},
    {31, FWUNFORWARD, "forwarding off", FW_BUF_NONE},
    {37, FWPSTAT, "counters", FW_BUF_NONE},
    {38, FWDTAB, "dynamic table", FW_BUF_NONE},
    {42, FWKBUF, "kernel buffer", FW_BUF_KBUF},
    {44, FWKDEBUGGET, "debug buffer", FW_BUF_DEBUG},
    {45, FWCRYPT1, "crypt parameter 1", FW_BUF_NONE},
    {46, FWCRYPT2, "crypt parameter 2", FW_BUF_NONE},
    {47, FWIPFORWARDING, "forwarding policy", FW_BUF_NONE},
};
// Taken from the array size, so adding an entry to fw_reqtab needs no other change.
const int fw_nreqs = sizeof fw_reqtab / sizeof fw_reqtab[0];

// Pairs the field's name, as a string, with its byte offset in fw_counters. For example,
// COUNTER(packets) gives {"packets", offsetof(fw_counters, packets)}, so a counter can be read by
// its name.
#define COUNTER(field) {#field, offsetof(fw_counters, field)}
const fw_counter_name fw_counter_names[] = {
    COUNTER(operations),    COUNTER(packets),       COUNTER(lookups),       COUNTER(records),
    COUNTER(extracts),      COUNTER(mem_bytes),     COUNTER(mem_avail),     COUNTER(mem_allocs),
    COUNTER(mem_frees),     COUNTER(rejected),      COUNTER(cookies_total), COUNTER(cookies_alloc),
    COUNTER(cookies_freed), COUNTER(cookies_dup),   COUNTER(cookies_get),   COUNTER(cookies_put),
    COUNTER(cookies_len),   COUNTER(encryptions),   COUNTER(decryptions),   COUNTER(crypt_failures),
    COUNTER(short_packets), COUNTER(xl_forw_a),     COUNTER(xl_forw_b),     COUNTER(xl_bckw_a),
    COUNTER(xl_bckw_b),     COUNTER(xl_tcpudp),     COUNTER(xl_icmp),       COUNTER(alloc_low),
    COUNTER(alloc_high),    COUNTER(fragments),     COUNTER(frag_expired),  COUNTER(frag_packets),
};
#undef COUNTER
const int fw_ncounter_names = sizeof fw_counter_names / sizeof fw_counter_names[0];

// A linear search that returns the first entry with that code, or null for an unknown code;
// fw_req_buffer treats null as a request without a buffer.
const fw_reqdef *fw_req_bycode(uint32_t code)
{
    for (int i = 0; i < fw_nreqs; i++)
        if (fw_reqtab[i].code == code)
            return &fw_reqtab[i];
    return nullptr;
}

// Copies the 32-bit word at byte offset off of the record, so the record needs no uint32_t
// alignment.
static uint32_t field(const void *rec, size_t off)
{
    uint32_t v;
    memcpy(&v, static_cast<const char *>(rec) + off, sizeof v);
    return v;
}

static int too_big()
{
    errno = EINVAL;
    return -1;
}

// Fills *ref with the offset of the buffer pointer in the record, then the byte count the record
// passes in, then the room for bytes passed back. It returns -1 with EINVAL when a length read
// from the record exceeds its limit, leaving *ref zeroed.
int fw_req_buffer(const fw_reqdef *r, const void *rec, fw_bufref *ref)
{
    *ref = {0, 0, 0};
    // An unknown request keeps the zeroed reference and succeeds.
    if (!r)
        return 0;
    switch (r->buf) {
    case FW_BUF_NONE:
        return 0;
    // len counts code words and is checked before it is turned into bytes. For example, len 100
    // gives 400 bytes; the product is taken in 64 bits.
    case FW_BUF_CODE: {
        uint32_t len = field(rec, offsetof(fw_filter, len));
        if (len > static_cast<uint64_t>(fw_code_limit()))
            return too_big();
        *ref = {offsetof(fw_filter, code), uint64_t{len} * 4, 0};
        return 0;
    }
    // width is checked only when there are rows. For example, width 3 and count 10 give 3*10*4 =
    // 120 bytes.
    case FW_BUF_ROWS: {
        uint32_t width = field(rec, offsetof(fw_tabrec, width));
        uint32_t count = field(rec, offsetof(fw_tabrec, count));
        if (count > static_cast<uint32_t>(FW_MAXROWS) ||
            (count > 0 && (width < 1 || width > static_cast<uint32_t>(FW_MAXKEYS))))
            return too_big();
        *ref = {offsetof(fw_tabrec, buf), uint64_t{width} * count * 4, 0};
        return 0;
    }
    // The engine fills up to count entries; count sets the room and is not limited here.
    case FW_BUF_ENTRIES_OUT: {
        uint32_t cap = field(rec, offsetof(fw_tabrec, count));
        *ref = {offsetof(fw_tabrec, buf), 0, uint64_t{cap} * sizeof(fw_tabent)};
        return 0;
    }
    // count entries of fw_tabent go in, at most FW_MAXROWS of them.
    case FW_BUF_ENTRIES_IN: {
        uint32_t count = field(rec, offsetof(fw_tabrec, count));
        if (count > static_cast<uint32_t>(FW_MAXROWS))
            return too_big();
        *ref = {offsetof(fw_tabrec, buf), uint64_t{count} * sizeof(fw_tabent), 0};
        return 0;
    }
    // Both kinds share the fw_bufdesc layout; size is the room in bytes, capped at FW_KDEBUG_MAX.
    case FW_BUF_LOGDOM:
    case FW_BUF_DEBUG: {
        uint32_t size = field(rec, offsetof(fw_bufdesc, size));
        if (size > static_cast<uint32_t>(FW_KDEBUG_MAX))
            return too_big();
        *ref = {offsetof(fw_bufdesc, buf), 0, size};
        return 0;
    }
    // Only PUT sends len bytes and only GET receives them; any other op gets a zeroed reference
    // even with a large len.
    case FW_BUF_KBUF: {
        uint32_t op = field(rec, offsetof(fw_kbufrec, op));
        uint32_t len = field(rec, offsetof(fw_kbufrec, len));
        if (op == FW_KBUF_PUT || op == FW_KBUF_GET) {
            if (len > static_cast<uint32_t>(FW_KBUF_MAX))
                return too_big();
            *ref = {offsetof(fw_kbufrec, data), op == FW_KBUF_PUT ? len : 0u, op == FW_KBUF_GET ? len : 0u};
        }
        return 0;
    }
    }
    return 0;
}
