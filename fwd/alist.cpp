// The argument-list call protocol (see alist.h).
#include "fwd/alist.h"

#include "fwsys/fwstate.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <strings.h>

#include <algorithm>

// Error code of the daemon's last refusal, set by al_get_return_code and al_callv. It is 0 after a
// successful return code and is sent after every negative code by al_put_return_code.
int fwd_errno = 0;

// Known commands, ended by the entry with a null name that al_command_of stops at.
const al_command al_commands[] = {
    {AL_STAT, "stat", 0},
    {AL_ESCAPE, "escape", 0},
    {AL_TAB_STAT, "tab_stat", 0},
    {AL_GET_TAB_NAME, "get_tab_name", 0},
    {AL_GET_LOGDOM, "get_logdom", 0},
    {AL_DB_DOWNLOAD, "db_download", 1},
    {AL_FETCH, "fetch", 0},
    {AL_LOAD, "load", 1},
    {AL_UNLOAD, "unload", 0},
    {AL_REFRESH, "refresh", 0},
    {AL_GETKEY, "getkey", 0},
    {0, nullptr, 0},
};

// Only the low byte of code is compared, so any higher bits in a call's code do not affect which
// command is found.
const al_command *al_command_of(uint32_t code)
{
    for (const al_command *c = al_commands; c->name; c++)
        if ((c->code & 0xff) == (code & 0xff))
            return c;
    return nullptr;
}

namespace {

// One row per argument type: its name, the parameter kind it takes and
// the cap on its count (lists) where it has one.
struct TypeRow {
    // Argument type number as found in the low five bits of a descriptor.
    int type;
    const char *name;
    // The al_param kind a caller must supply for this type; walk refuses any other.
    al_kind kind;
    // Cap on the count of list elements for this type; 0 means none, and get_arg then uses
    // fwcomm_maxbuf() instead.
    size_t maxcount;
};
const TypeRow type_rows[] = {
    {AL_STRINGS, "strings list", ALK_STRS, AL_MAXLIST},
    {AL_BUF, "buffer", ALK_BYTES, 0},
    {AL_INT, "int", ALK_INT, 0},
    {AL_RC, "return code", ALK_INT, 0},
    {AL_STRING, "string", ALK_STR, 0},
    {AL_INTARRAY, "integer array", ALK_U32S, 0},
    {AL_FWID, "policy identity", ALK_FWID, 0},
    {AL_FWLOAD, "policy load record", ALK_FWLOAD, 0},
    {AL_SCOPES, "scope list", ALK_SCOPES, AL_MAXLIST},
    {AL_TABLES, "table list", ALK_TABLES, AL_MAXLIST},
    {AL_DOMAINS, "domain list", ALK_STRS, AL_MAXLIST},
    {AL_IFS, "interface list", ALK_IFS, AL_MAXLIST},
    {AL_STATUS, "status array", ALK_STATUS, AL_MAXSTATUS},
    {AL_FIXED20, "fixed 20 bytes", ALK_FIXED20, 0},
    {AL_TABSTAT, "table status", ALK_TABSTAT, AL_MAXTABENTS},
    {AL_FILESET, "load file set", ALK_FILESET, AL_MAXFILES},
    {AL_DBLOAD, "database download record", ALK_DBIMAGE, 0},
};

// Linear search of type_rows; nullptr for a type not listed, which walk turns into an EPROTO
// refusal.
const TypeRow *type_row(int type)
{
    for (const TypeRow &r : type_rows)
        if (r.type == type)
            return &r;
    return nullptr;
}

// Never returns: every caller may rely on control not coming back after a refusal.
[[noreturn]] void refuse(int err, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void refuse(int err, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    std::string msg = fw_vformat(fmt, ap);
    va_end(ap);
    // errno is set only after herror has run, so whatever herror does to errno cannot replace err.
    herror("%s", msg.c_str());
    errno = err;
    throw fw_abort();
}

// A count read from the wire: refused when negative or above cap.
size_t read_count(int fd, size_t cap, const char *who)
{
    // The count is signed on the wire, so negative values are checked before the unsigned
    // comparison with cap.
    int32_t n = ReadInt(fd);
    if (n < 0 || static_cast<size_t>(n) > cap)
        refuse(EMSGSIZE, "%s: bad count %d (at most %zu)", who, n, cap);
    return static_cast<size_t>(n);
}

size_t cap_of(const al_param &a, size_t type_cap)
{
    // A parameter's own max can only lower the type's cap. Example: max 10 with a cap of 100 gives
    // 10; max 0 gives 100.
    return a.max ? std::min(a.max, type_cap) : type_cap;
}

// Converts the listed 32-bit words of a record between host and network
// order (the same swap both ways).
void swap_words(void *rec, std::initializer_list<std::pair<int, int>> ranges)
{
    // Word indices are inclusive and count 32-bit words from the start of the record. htonl is its
    // own inverse, so the same call serves both writing and reading.
    uint32_t *w = static_cast<uint32_t *>(rec);
    for (auto [lo, hi] : ranges)
        for (int i = lo; i <= hi; i++)
            w[i] = htonl(w[i]);
}

// Only the listed words are numeric; the rest of each record is sent as it lies in memory.
void swap_fwid(void *rec) { swap_words(rec, {{8, 8}, {10, 11}}); }
void swap_fwif(void *rec) { swap_words(rec, {{4, 4}}); }
void swap_status(void *rec) { swap_words(rec, {{4, 4}, {13, 13}, {15, 21}}); }
void swap_tabrec(void *rec) { swap_words(rec, {{8, 9}, {18, 39}, {41, 41}}); }

// A fixed record: a buffer of exactly its size, or 0 (absent: *rec as it
// was). Whether one came.
bool read_fixed(int fd, void *rec, size_t size, const char *who)
{
    // A length of 0 marks an absent record and leaves *rec unchanged. Any other length that is not
    // exactly the record size is refused before a byte of it is read.
    int32_t n = ReadInt(fd);
    if (n == 0)
        return false;
    if (n != static_cast<int32_t>(size))
        refuse(EPROTO, "%s: record of %d bytes, not %zu", who, n, size);
    _readbuf(fd, rec, size, 1);
    return true;
}

// ---- writers --------------------------------------------------------------

template <class T> const T *src(const al_param &a)
{
    // Writers accept the value through either pointer, preferring in, so an output parameter can
    // be sent back as it is.
    return static_cast<const T *>(a.in ? a.in : a.out);
}

void put_strings(int fd, const std::vector<std::string> *v)
{
    // A null list goes out as a count of 0, which the reader cannot tell from an empty list.
    WriteInt(fd, v ? static_cast<int32_t>(v->size()) : 0);
    if (v)
        for (const std::string &s : *v)
            WriteString(fd, s);
}

void put_fwid(int fd, const fwid *id)
{
    if (!id) {
        WriteInt(fd, 0);
        return;
    }
    // Swapping a local copy keeps the caller's record in host order.
    fwid w = *id;
    swap_fwid(&w);
    WriteBuf(fd, &w, sizeof w);
}

void put_tabstat(int fd, const al_tabstat *t)
{
    // A null table is sent as a default-constructed one, so the reader always finds a header.
    al_tabstat empty;
    if (!t)
        t = &empty;
    fw_tabrec h = t->rec;
    swap_tabrec(&h);
    WriteBuf(fd, &h, sizeof h);
    static_assert(sizeof(fw_tabent) == 34 * 4);
    // The entries go out as a flat array of 34 words per entry, which get_tabstat splits back into
    // entries.
    WriteIntArray(fd, reinterpret_cast<const uint32_t *>(t->entries.data()), t->entries.size() * 34);
}

void put_scopes(int fd, const std::vector<fw_codescope> *v)
{
    WriteInt(fd, v ? static_cast<int32_t>(v->size()) : 0);
    if (!v)
        return;
    static const std::vector<std::string> none;
    for (const fw_codescope &s : *v) {
        size_t t = s.hosts.size();
        WriteInt(fd, s.start);
        WriteInt(fd, s.end);
        WriteInt(fd, s.disp);
        // The number of targets comes from hosts alone. When ifs or dirs are shorter, the missing
        // entries are sent as empty lists, so the reader can size all three alike.
        WriteInt(fd, static_cast<int32_t>(t));
        for (size_t i = 0; i < t; i++) {
            put_strings(fd, &s.hosts[i]);
            put_strings(fd, i < s.ifs.size() ? &s.ifs[i] : &none);
            put_strings(fd, i < s.dirs.size() ? &s.dirs[i] : &none);
        }
    }
}

void put_tables(int fd, const std::vector<al_tabstat> *v)
{
    WriteInt(fd, v ? static_cast<int32_t>(v->size()) : 0);
    if (v)
        for (const al_tabstat &t : *v)
            put_tabstat(fd, &t);
}

void put_ifs(int fd, const std::vector<fwif> *v)
{
    WriteInt(fd, v ? static_cast<int32_t>(v->size()) : 0);
    if (v)
        for (fwif f : *v) {
            swap_fwif(&f);
            WriteBuf(fd, &f, sizeof f);
        }
}

void put_fwload(int fd, const al_fwload *l)
{
    al_fwload empty;
    if (!l)
        l = &empty;
    // Part 1: the layout of the connection's version (compared unsigned).
    WriteIntArray(fd, l->code.data(), l->code.size());
    WriteBuf(fd, l->buf1);
    // buf2 exists only from FW_VERSION_LOAD2 on, and get_fwload makes the same test. Both sides
    // must agree on the field order here.
    if (static_cast<uint32_t>(fwcomm_version(fd)) >= static_cast<uint32_t>(FW_VERSION_LOAD2))
        WriteBuf(fd, l->buf2);
    put_fwid(fd, &l->id);
    // Part 2.
    put_scopes(fd, &l->scopes);
    put_tables(fd, &l->tables);
    put_strings(fd, &l->domains);
    put_ifs(fd, &l->ifs);
}

void put_status(int fd, const std::vector<fw_status> *v)
{
    size_t n = v ? v->size() : 0;
    // The records are swapped in a copy, then sent as a single buffer of n records that get_status
    // reads back as a byte count and raw records.
    std::vector<fw_status> w(v ? *v : std::vector<fw_status>{});
    for (fw_status &s : w)
        swap_status(&s);
    WriteBuf(fd, w.data(), n * sizeof(fw_status));
}

void put_fileset(int fd, const al_fileset *s)
{
    // -1 marks an absent set, distinct from a present set of 0 files.
    if (!s || !s->present) {
        WriteInt(fd, -1);
        return;
    }
    // Too many files are refused before anything is written, so the stream holds no partial set.
    if (s->files.size() > AL_MAXFILES)
        refuse(EINVAL, "al_put_fwloadx_t: %zu files, at most %d", s->files.size(), AL_MAXFILES);
    WriteInt(fd, static_cast<int32_t>(s->files.size()));
    for (const fw_fileent &f : s->files) {
        WriteString(fd, f.suffix);
        WriteBuf(fd, f.data);
    }
}

void put_arg(int fd, int type, const al_param &a)
{
    switch (type) {
    case AL_STRINGS:
    case AL_DOMAINS: put_strings(fd, src<std::vector<std::string>>(a)); break;
    case AL_BUF: {
        const std::string *b = src<std::string>(a);
        WriteBuf(fd, b ? *b : std::string());
        break;
    }
    // An output pointer takes precedence over the literal value in a.v.
    case AL_INT: WriteInt(fd, a.out ? *static_cast<const int32_t *>(a.out) : a.v); break;
    case AL_RC: al_put_return_code(fd, a.out ? *static_cast<const int32_t *>(a.out) : a.v); break;
    case AL_STRING:
        // With v set to 1, in is a plain C string. Otherwise an optional string is expected, and a
        // missing one is sent as a length of 0.
        if (a.v == 1)
            WriteString(fd, static_cast<const char *>(a.in));
        else if (const std::optional<std::string> *s = src<std::optional<std::string>>(a); s && *s)
            WriteString(fd, **s);
        else
            WriteInt(fd, 0);
        break;
    case AL_INTARRAY: {
        const std::vector<uint32_t> *v = src<std::vector<uint32_t>>(a);
        WriteIntArray(fd, v ? v->data() : nullptr, v ? v->size() : 0);
        break;
    }
    case AL_FWID: put_fwid(fd, src<fwid>(a)); break;
    case AL_FWLOAD: put_fwload(fd, src<al_fwload>(a)); break;
    case AL_SCOPES: put_scopes(fd, src<std::vector<fw_codescope>>(a)); break;
    case AL_TABLES: put_tables(fd, src<std::vector<al_tabstat>>(a)); break;
    case AL_IFS: put_ifs(fd, src<std::vector<fwif>>(a)); break;
    case AL_STATUS: put_status(fd, src<std::vector<fw_status>>(a)); break;
    case AL_FIXED20: {
        // An absent record is sent as a length of 0, which read_fixed on the other side treats as
        // absent.
        const fw_escape *e = src<fw_escape>(a);
        if (e)
            WriteBuf(fd, e, sizeof *e);
        else
            WriteInt(fd, 0);
        break;
    }
    case AL_TABSTAT: put_tabstat(fd, src<al_tabstat>(a)); break;
    case AL_FILESET: put_fileset(fd, src<al_fileset>(a)); break;
    case AL_DBLOAD: {
        const fw_dbimage *d = src<fw_dbimage>(a);
        // A null image still sends both buffers, empty, so the reader always finds two.
        WriteBuf(fd, d ? d->db : std::string());
        WriteBuf(fd, d ? d->objects : std::string());
        break;
    }
    }
}

// ---- readers --------------------------------------------------------------

void get_strings(int fd, std::vector<std::string> *v, size_t cap, const char *who)
{
    // The count is checked before v is cleared, so a refused count leaves the caller's list as it
    // was.
    size_t n = read_count(fd, cap, who);
    v->clear();
    for (size_t i = 0; i < n; i++) {
        std::optional<std::string> s = ReadString(fd);
        // A null string on the wire becomes an empty string in the list.
        v->push_back(s ? std::move(*s) : std::string());
    }
}

void get_tabstat(int fd, al_tabstat *t, size_t cap)
{
    fw_tabrec h;
    if (!read_fixed(fd, &h, sizeof h, "al_get_fwtab_t"))
        refuse(EPROTO, "al_get_fwtab_t: no table header");
    swap_tabrec(&h);
    // Nothing read from the wire is kept in buf.
    h.buf = 0;
    // At most cap entries' worth of bytes are accepted, and never more than the connection's
    // buffer limit.
    size_t maxbytes = std::min<size_t>(fwcomm_maxbuf(), cap * sizeof(fw_tabent));
    std::vector<uint32_t> vals = ReadIntArray(fd, maxbytes);
    if (vals.size() % 34)
        refuse(EPROTO, "al_get_fwtab_t: %zu table values, not whole entries", vals.size());
    // The header count is clipped to the entries that actually came. Example: a count of 5 with
    // 102 values gives 3 entries and a count of 3; values beyond the header's count are dropped.
    size_t n = std::min<size_t>(h.count, vals.size() / 34);
    h.count = static_cast<uint32_t>(n);
    t->rec = h;
    t->entries.resize(n);
    if (n)
        memcpy(t->entries.data(), vals.data(), n * sizeof(fw_tabent));
}

void get_scopes(int fd, std::vector<fw_codescope> *v, size_t cap)
{
    size_t n = read_count(fd, cap, "GetScope");
    v->clear();
    for (size_t i = 0; i < n; i++) {
        fw_codescope s;
        s.start = ReadInt(fd);
        s.end = ReadInt(fd);
        s.disp = ReadInt(fd);
        // Each scope has at most AL_MAXTARGETS targets, whatever cap the caller gave for the scope
        // list.
        size_t t = read_count(fd, AL_MAXTARGETS, "GetScope");
        // hosts, ifs and dirs always have the same length, one entry per target.
        s.hosts.resize(t);
        s.ifs.resize(t);
        s.dirs.resize(t);
        for (size_t k = 0; k < t; k++) {
            get_strings(fd, &s.hosts[k], AL_MAXLIST, "GetScope");
            get_strings(fd, &s.ifs[k], AL_MAXLIST, "GetScope");
            get_strings(fd, &s.dirs[k], AL_MAXLIST, "GetScope");
        }
        v->push_back(std::move(s));
    }
}

void get_tables(int fd, std::vector<al_tabstat> *v, size_t cap)
{
    size_t n = read_count(fd, cap, "al_get_fwlist");
    v->clear();
    for (size_t i = 0; i < n; i++) {
        al_tabstat t;
        // Each table's entries are capped by AL_MAXTABENTS regardless of the cap on the list
        // itself.
        get_tabstat(fd, &t, AL_MAXTABENTS);
        v->push_back(std::move(t));
    }
}

void get_ifs(int fd, std::vector<fwif> *v, size_t cap)
{
    size_t n = read_count(fd, cap, "al_get_fwlist");
    v->clear();
    for (size_t i = 0; i < n; i++) {
        fwif f{};
        // Inside a list, an interface record may not be absent.
        if (!read_fixed(fd, &f, sizeof f, "al_get_fwlist"))
            refuse(EPROTO, "al_get_fwlist: empty interface record");
        swap_fwif(&f);
        v->push_back(f);
    }
}

void get_fwid(int fd, fwid *id)
{
    fwid w;
    // An absent identity leaves *id as the caller had it.
    if (read_fixed(fd, &w, sizeof w, "al_get_fwid_t")) {
        swap_fwid(&w);
        *id = w;
    }
}

void get_fwload(int fd, al_fwload *l)
{
    // Fields are read in exactly the order put_fwload writes them. The nested lists use the fixed
    // AL_MAXLIST caps, not the parameter's max.
    l->code = ReadIntArray(fd);
    l->buf1 = ReadBuf(fd);
    if (static_cast<uint32_t>(fwcomm_version(fd)) >= static_cast<uint32_t>(FW_VERSION_LOAD2))
        l->buf2 = ReadBuf(fd);
    else
        l->buf2.clear();
    get_fwid(fd, &l->id);
    get_scopes(fd, &l->scopes, AL_MAXLIST);
    get_tables(fd, &l->tables, AL_MAXLIST);
    get_strings(fd, &l->domains, AL_MAXLIST, "al_get_fwlist");
    get_ifs(fd, &l->ifs, AL_MAXLIST);
}

void get_status(int fd, std::vector<fw_status> *v, size_t cap)
{
    int32_t n = ReadInt(fd);
    // The length must be a whole number of records. Example: three records' bytes give count 3,
    // while one byte more is refused.
    if (n < 0 || n % sizeof(fw_status))
        refuse(EPROTO, "al_get_fwinfo_t: %d bytes are no status records", n);
    size_t count = n / sizeof(fw_status);
    if (count > cap)
        refuse(EMSGSIZE, "al_get_fwinfo_t: %zu status records, room for %zu", count, cap);
    v->clear();
    // Grown as the records arrive.
    for (size_t i = 0; i < count; i++) {
        fw_status s;
        _readbuf(fd, &s, sizeof s, 1);
        swap_status(&s);
        v->push_back(s);
    }
}

void get_fileset(int fd, al_fileset *s)
{
    int32_t n = ReadInt(fd);
    s->files.clear();
    // -1 is an absent set; any other negative value or a count over AL_MAXFILES is refused.
    if (n == -1) {
        s->present = false;
        return;
    }
    if (n < 0 || n > AL_MAXFILES)
        refuse(EMSGSIZE, "al_get_fwloadx_t: bad file count %d (at most %d)", n, AL_MAXFILES);
    s->present = true;
    for (int i = 0; i < n; i++) {
        // A name that is absent or rejected by fw_state_suffix_ok aborts the whole set.
        std::optional<std::string> name = ReadString(fd, 16);
        if (!name || !fw_state_suffix_ok(name->c_str()))
            refuse(EPROTO, "al_get_fwloadx_t: file name \"%s\" refused", name ? name->c_str() : "");
        fw_fileent f;
        f.suffix = std::move(*name);
        f.data = ReadBuf(fd);
        s->files.push_back(std::move(f));
    }
}

void get_arg(int fd, int type, const al_param &a, size_t typecap)
{
    // A type with no cap of its own falls back to fwcomm_maxbuf(), and the parameter's max may
    // lower it further.
    size_t cap = cap_of(a, typecap ? typecap : fwcomm_maxbuf());
    switch (type) {
    case AL_STRINGS:
        get_strings(fd, static_cast<std::vector<std::string> *>(a.out), cap, "al_get_strings_list");
        break;
    case AL_DOMAINS:
        get_strings(fd, static_cast<std::vector<std::string> *>(a.out), cap, "al_get_fwlist");
        break;
    case AL_BUF: *static_cast<std::string *>(a.out) = ReadBuf(fd, cap); break;
    case AL_INT: *static_cast<int32_t *>(a.out) = ReadInt(fd); break;
    case AL_RC: *static_cast<int32_t *>(a.out) = al_get_return_code(fd); break;
    case AL_STRING:
        *static_cast<std::optional<std::string> *>(a.out) = ReadString(fd, cap_of(a, FWCOMM_MAXSTRING));
        break;
    case AL_INTARRAY: *static_cast<std::vector<uint32_t> *>(a.out) = ReadIntArray(fd, cap); break;
    case AL_FWID: get_fwid(fd, static_cast<fwid *>(a.out)); break;
    case AL_FWLOAD: get_fwload(fd, static_cast<al_fwload *>(a.out)); break;
    case AL_SCOPES: get_scopes(fd, static_cast<std::vector<fw_codescope> *>(a.out), cap); break;
    case AL_TABLES: get_tables(fd, static_cast<std::vector<al_tabstat> *>(a.out), cap); break;
    case AL_IFS: get_ifs(fd, static_cast<std::vector<fwif> *>(a.out), cap); break;
    case AL_STATUS: get_status(fd, static_cast<std::vector<fw_status> *>(a.out), cap); break;
    // Read straight into the caller's record; an absent one leaves it unchanged.
    case AL_FIXED20: read_fixed(fd, a.out, sizeof(fw_escape), "al_get_fixed20"); break;
    case AL_TABSTAT: get_tabstat(fd, static_cast<al_tabstat *>(a.out), cap); break;
    case AL_FILESET: get_fileset(fd, static_cast<al_fileset *>(a.out)); break;
    case AL_DBLOAD: {
        fw_dbimage *d = static_cast<fw_dbimage *>(a.out);
        d->db = ReadBuf(fd);
        d->objects = ReadBuf(fd);
        break;
    }
    }
}

// The walker: the arguments of one direction of code, in descriptor order.
// Every descriptor and parameter is checked before the first byte moves.
void walk(int fd, uint32_t code, const al_param *args, size_t n, bool reply, bool writing)
{
    // A code carries at most four descriptors, so four slots are enough.
    int types[4];
    size_t ntypes = 0;
    for (int i = 0; i < 4; i++) {
        uint32_t d = al_desc(code, i);
        if (!d)
            break;
        int type = d & 0x1f;
        const TypeRow *row = type_row(type);
        // Unknown types are refused even in descriptors of the other direction, which are
        // otherwise skipped.
        if (!row)
            refuse(EPROTO, "unknown argument type %d", type);
        if (((d & AL_REPLY) != 0) != reply)
            continue;
        // Parameters are matched to the descriptors of this direction, one for one, in order.
        if (ntypes >= n)
            refuse(EINVAL, "al: code %x has more arguments than the %zu given", code, n);
        const al_param &a = args[ntypes];
        // Readers also need an out pointer to store into; writers can use in or out.
        if (a.kind != row->kind || (!writing && !a.out))
            refuse(EINVAL, "al: argument %zu of %x wants %s", ntypes + 1, code, row->name);
        types[ntypes++] = type;
    }
    // Reading starts only after every parameter has been checked, so a refusal consumes nothing
    // from the stream.
    if (!writing) {
        for (size_t k = 0; k < ntypes; k++)
            get_arg(fd, types[k], args[k], type_row(types[k])->maxcount);
        return;
    }
    // One call's values leave together.
    fwcomm_corked cork(fd);
    for (size_t k = 0; k < ntypes; k++)
        put_arg(fd, types[k], args[k]);
    // Sends the corked bytes once all arguments have been written.
    cork.done();
}

} // namespace

std::vector<uint32_t> al_descs(uint32_t code)
{
    std::vector<uint32_t> v;
    // Collects descriptors until the first zero one, at most four.
    for (int i = 0; i < 4 && al_desc(code, i); i++)
        v.push_back(al_desc(code, i));
    return v;
}

const char *al_type_name(int type)
{
    const TypeRow *r = type_row(type);
    return r ? r->name : nullptr;
}

void al_put_return_code(int fd, int32_t rc)
{
    WriteInt(fd, rc);
    // Only a negative code carries the error word, which al_get_return_code reads only in that
    // case.
    if (rc < 0)
        WriteInt(fd, fwd_errno);
}

int32_t al_get_return_code(int fd)
{
    // Process-wide, so the wait message is printed in full only once and later waits add dots.
    static bool waited = false;
    for (;;) {
        int32_t rc = ReadInt(fd);
        if (rc >= 0) {
            // A successful code clears any error left from an earlier call.
            fwd_errno = 0;
            return rc;
        }
        fwd_errno = ReadInt(fd);
        if (fwd_errno != FWD_KEEPALIVE) {
            // Positive daemon codes are system errno values; non-positive ones stay only in
            // fwd_errno, for fwd_strerror.
            if (fwd_errno > 0)
                errno = fwd_errno;
            return rc;
        }
        fputs(waited ? "..." : "Please wait...", stderr);
        fflush(stderr);
        waited = true;
        // Keep-alives only within the conversation's deadline.
        int64_t dl = fwcomm_get(fd)->deadline;
        // A deadline of 0 means none, and the keep-alives may go on indefinitely.
        if (dl && fwcomm_now() >= dl)
            refuse(EAGAIN, "al_get_return_code: still waiting on %d at the deadline", fd);
    }
}

int al_identify_none(int fd, const char *service, const char *method)
{
    // Accepts only the method "none", in any case, and then reads a single verdict word: positive
    // means accepted (1), anything else -1.
    if (!method || strcasecmp(method, "none") != 0)
        return -1;
    int32_t verdict;
    if (readint(fd, &verdict) < 0)
        return -1;
    return verdict > 0 ? 1 : -1;
}

// The authentication hook al_callv calls; it may be replaced by another function of the same type.
al_identify_fn al_identify = al_identify_none;

int al_callv(int fd, uint32_t code, const al_param *args, size_t n)
{
    // The code waits for the daemon's answer (the next read sends it), the
    // request goes out in one piece with the walker's cork.
    fwcomm_corked cork(fd);
    WriteInt(fd, static_cast<int32_t>(code));
    // Code 0 sends only the word and then returns, without waiting for any answer.
    if (code == 0) {
        cork.done();
        return 0;
    }
    const al_command *cmd = al_command_of(code);
    if (!cmd) {
        herror("al_call: cmnd %x not found\n", code);
        errno = EINVAL;
        return -1;
    }
    int32_t answer = ReadInt(fd);
    // -1 is the daemon's refusal; any other answer is its protocol version.
    if (answer == -1) {
        // The refusal's code follows; without it the reason stays unknown.
        int32_t why;
        fwd_errno = readint(fd, &why) == 0 ? why : FWD_EUNKNOWN;
        if (fwd_errno > 0)
            errno = fwd_errno;
        fwcomm_close(fd);
        return -1;
    }
    // The connection drops to the peer's lower version, and an answer of 0 maps to
    // FW_VERSION_ZERO.
    if (answer < fwcomm_version(fd))
        fwcomm_setversion(fd, answer ? answer : FW_VERSION_ZERO);
    if (fw_exchange_ips(fd) < 0)
        return -1;
    std::optional<std::string> method;
    // The peer names its authentication method next, in a string of at most 30 bytes.
    if (readstring(fd, &method, 30) < 0) {
        herror("al_call: peer failed to specify authentication type");
        return -1;
    }
    if (al_identify(fd, cmd->name, method ? method->c_str() : "") < 0) {
        error(0, 0, "Authentication for command %s failed", cmd->name);
        fwd_errno = FWD_EUNAUTH;
        fwcomm_close(fd);
        return -1;
    }
    fwcomm_phase_start(fd, FWP_REQUEST);
    // The request arguments follow authentication. The reply phase starts here, and the caller
    // reads the reply with al_getoutv.
    walk(fd, code, args, n, false, true);
    cork.done();
    fwcomm_phase_start(fd, FWP_REPLY);
    return 0;
}

int al_getoutv(int fd, uint32_t code, const al_param *args, size_t n)
{
    // No phase starts here, because al_callv has already entered the reply phase.
    walk(fd, code, args, n, true, false);
    return 0;
}

int al_getinv(int fd, uint32_t code, const al_param *args, size_t n)
{
    // The daemon's side of the request: it enters the request phase, then reads the caller's
    // arguments.
    fwcomm_phase_start(fd, FWP_REQUEST);
    walk(fd, code, args, n, false, false);
    return 0;
}

int al_putoutv(int fd, uint32_t code, const al_param *args, size_t n)
{
    // The daemon's side of the reply: it enters the reply phase, then writes the output arguments.
    fwcomm_phase_start(fd, FWP_REPLY);
    walk(fd, code, args, n, true, true);
    return 0;
}

int al_putinv(int fd, uint32_t code, const al_param *args, size_t n)
{
    // Writes the request arguments alone, with no handshake and no phase change.
    walk(fd, code, args, n, false, true);
    return 0;
}

const char *fwd_strerror(int code)
{
    static const char *const texts[] = {
        "Command completed",      "Unknown command",         "Bad scope for command",
        "Table is not loaded",    "No state saved",          "Unauthorized action",
        "Filter loading failed",  "No auth daemon installed", "daemon busy doing another load",
    };
    // Codes 0 to -8 index the table. Example: -5 gives "Unauthorized action".
    if (code <= 0 && code >= -8)
        return texts[-code];
    if (code > 0)
        return strerror(code);
    // Other negative codes are formatted into a static buffer that each such call overwrites.
    static char buf[48];
    snprintf(buf, sizeof buf, "Unknown daemon error %d", code);
    return buf;
}

void rerror(int status, int errcode, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    std::string msg = fw_vformat(fmt, ap);
    va_end(ap);
    // errno is taken before error() runs, so the text describes the failure that was being
    // reported.
    int saved = errno;
    const char *text = nullptr;
    // A positive errcode names a system error and a negative one asks for the daemon's text from
    // fwd_errno. With 0, the saved errno is used, or no text when it is 0.
    if (errcode >= 1)
        text = strerror(errcode);
    else if (errcode < 0)
        text = fwd_strerror(fwd_errno);
    else if (saved)
        text = strerror(saved);
    if (text)
        error(status, 0, "%s: %s", msg.c_str(), text);
    else
        error(status, 0, "%s", msg.c_str());
}
