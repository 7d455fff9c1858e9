// Format text parsing and the printing of one record's values.
#include "fwlog/fwformat.h"

#include "fwlog/fwlog.h"
#include "fwlog/logout.h"
#include "fwset/fwset.h"
#include "fwu/error.h"
#include "fwu/getsym.h"
#include "fwu/names.h"

#include <arpa/inet.h>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <algorithm>
#include <unordered_map>

namespace {

// Each line of format text is cut to this many bytes before it is parsed.
constexpr size_t MAXLINE = 1023;
// Words a "string" field may print; longer ones are cut to one word less.
constexpr uint32_t MAXSTRWORDS = 1024;
// Width and precision of a '%' type: at most two digits.
constexpr int MAXDIGITS = 2;
// Names remembered for "ipaddr" values when names are looked up.
constexpr size_t MAXNAMES = 65536;

// Maps a field's type word to how its value prints; the empty name makes a field with no type
// print in hexadecimal.
struct TypeRow {
    const char *name;
    log_fieldkind kind;
};
// Looked up by exact name.
const TypeRow types[] = {
    {"int", LOGF_INT},     {"uint", LOGF_UINT},       {"hex", LOGF_HEX},
    {"ipaddr", LOGF_IPADDR}, {"port", LOGF_PORT},     {"service", LOGF_PORT},
    {"proto", LOGF_PROTO}, {"string", LOGF_STRING},   {"", LOGF_HEX},
};

// A name the value printers copy: when it has at most 16 bytes, as one
// 16-byte block from t16.
struct Name {
    std::string text;
    char t16[16] = {};
    Name() = default;
    // t16 holds the first 16 bytes of the text with zero padding, so a short name can be copied as
    // one fixed 16-byte block and the writer then moves on by text.size().
    explicit Name(const char *s) : text(s) { memcpy(t16, text.data(), std::min(text.size(), sizeof t16)); }
    bool fits() const { return text.size() <= sizeof t16; }
};

// The module's state: the set of fw_formatinit with its last match, and
// the names of addresses already looked up.
//
// Names are looked up once per value: protocol names by number, service
// names by protocol and port, host names by address (the last only while
// names are looked up at all). An empty text stands for "no name".
struct FormState {
    // Filled by fw_formatinit and searched by name in fw_format; lastmatch is the index of the
    // format found last, checked before a full scan.
    std::unique_ptr<log_formatset> tabset;
    int lastmatch = -1;
    std::string tabtext;
    // Host names by address, cleared all at once when MAXNAMES entries are reached; pointers from
    // log_ipaddr_text stay valid until then or until reset.
    std::unordered_map<uint32_t, std::string> names;
    // Text that log_ipaddr_text returns when names are not looked up; the next such call
    // overwrites it.
    std::string addrbuf;
    // Indexed by protocol byte; protoknown separates "looked up, no name" (empty text) from "not
    // looked up yet".
    bool protoknown[256] = {};
    Name protos[256];
    // Service names of tcp (0) and udp (1) ports: an index into svcnames,
    // NOT_LOOKED_UP or NO_NAME; made when a port is first printed.
    std::unique_ptr<int32_t[]> svc[2];
    std::vector<Name> svcnames;
};
// Both are negative, so any slot of 0 or more is an index into svcnames.
constexpr int32_t NOT_LOOKED_UP = -1, NO_NAME = -2;
FormState S;

// Whether type is one integer conversion with text around it; *sign tells
// whether the conversion is signed.
bool printf_ok(const std::string &type, bool *sign)
{
    // Walks every '%': "%%" is skipped, then flags, up to two width digits, an optional '.' with
    // up to two digits, and one of diouxX. "%5d" passes as signed; "%123d", "%ld", "%s" and "%d
    // %d" fail, the last because convs ends at 2.
    int convs = 0;
    for (size_t i = 0; i < type.size(); i++) {
        if (type[i] != '%')
            continue;
        i++;
        if (i < type.size() && type[i] == '%')
            continue;
        while (i < type.size() && strchr("-+ #0", type[i]))
            i++;
        int digits = 0;
        // The loop may take a third digit so that the check below can see the width is too long.
        while (i < type.size() && isdigit(static_cast<unsigned char>(type[i])) && digits <= MAXDIGITS)
            i++, digits++;
        if (digits > MAXDIGITS)
            return false;
        if (i < type.size() && type[i] == '.') {
            i++;
            digits = 0;
            while (i < type.size() && isdigit(static_cast<unsigned char>(type[i])) && digits <= MAXDIGITS)
                i++, digits++;
            if (digits > MAXDIGITS)
                return false;
        }
        if (i >= type.size() || !strchr("diouxX", type[i]))
            return false;
        *sign = type[i] == 'd' || type[i] == 'i';
        convs++;
    }
    return convs == 1;
}

void set_kind(log_field &f)
{
    // A type starting with '%' is judged as a printf format; any other type is looked up in the
    // table and is LOGF_OTHER when not found.
    if (!f.type.empty() && f.type[0] == '%') {
        f.kind = printf_ok(f.type, &f.sign) ? LOGF_PRINTF : LOGF_BADPRINTF;
        return;
    }
    f.kind = LOGF_OTHER;
    for (const auto &t : types)
        if (f.type == t.name) {
            f.kind = t.kind;
            return;
        }
}

// The next token of a line: a bare word or a double-quoted string. False
// when the line has none left.
bool token(const std::string &line, size_t *pos, std::string *out)
{
    size_t i = *pos;
    while (i < line.size() && isspace(static_cast<unsigned char>(line[i])))
        i++;
    if (i >= line.size())
        return false;
    out->clear();
    // A quoted token with no closing quote runs to the end of the line; "" gives an empty token
    // but still returns true.
    if (line[i] == '"') {
        size_t end = line.find('"', i + 1);
        if (end == std::string::npos)
            end = line.size();
        out->assign(line, i + 1, end - i - 1);
        *pos = end < line.size() ? end + 1 : end;
        return true;
    }
    size_t end = i;
    while (end < line.size() && !isspace(static_cast<unsigned char>(line[end])))
        end++;
    out->assign(line, i, end - i);
    *pos = end;
    return true;
}

// Always reads base 16, with or without "0x", after an optional sign: "ff" gives 255 and "-0x10"
// gives -16. The whole string must be digits, and magnitudes above 0x7fffffffffff are refused.
bool hexnum(const std::string &s, long long *v)
{
    if (s.empty())
        return false;
    const char *b = s.c_str();
    bool neg = *b == '-';
    if (neg || *b == '+')
        b++;
    if (b[0] == '0' && (b[1] == 'x' || b[1] == 'X'))
        b += 2;
    unsigned long long u = 0;
    auto r = std::from_chars(b, s.c_str() + s.size(), u, 16);
    if (r.ec != std::errc() || r.ptr != s.c_str() + s.size() || u > 0x7fffffffffffLL)
        return false;
    *v = neg ? -static_cast<long long>(u) : static_cast<long long>(u);
    return true;
}

void put_dotted(std::string *out, uint32_t v)
{
    LogOut o(*out);
    o.dotted(v);
}

void put_printf(LogOut &o, const log_field &f, uint32_t v)
{
    // With width and precision of at most 99 and one 32-bit value, the text fits; n is still
    // clipped to the buffer.
    char b[256];
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    // f.type was checked when it was parsed: one integer conversion, width
    // and precision of at most two digits.
    int n = f.sign ? snprintf(b, sizeof b, f.type.c_str(), static_cast<int>(v))
                   : snprintf(b, sizeof b, f.type.c_str(), v);
#pragma GCC diagnostic pop
    if (n > 0)
        o.put(b, std::min(static_cast<size_t>(n), sizeof b - 1));
}

// The characters of words [off, off + count) of v up to the first NUL.
void put_string(LogOut &o, const log_values &v, uint32_t word)
{
    // The value packs the first word in its high 16 bits and the word count in its low 16:
    // 0x00030002 prints words 3 and 4.
    uint32_t off = word >> 16, count = word & 0xffff;
    if (count >= MAXSTRWORDS) {
        error(0, 0, "fstring: log string length %d >= %d, truncated", static_cast<int>(count * 4),
              static_cast<int>(MAXSTRWORDS * 4));
        count = MAXSTRWORDS - 1;
    }
    // Only words the record holds.
    uint32_t n = static_cast<uint32_t>(v.n);
    if (off >= n)
        return;
    if (count > n - off)
        count = n - off;
    // Bytes are taken in memory order within each word; printing stops at the first zero byte.
    for (uint32_t i = off; i < off + count; i++) {
        unsigned char c[4];
        if (v.x) {
            memcpy(c, v.x + 4 * i, 4);
        } else {
            memcpy(c, &v.h[i], 4);
        }
        for (unsigned char ch : c) {
            if (!ch)
                return;
            o.put(static_cast<char>(ch));
        }
    }
}

// Looks up the service name of port for tcp (t 0) or udp (1) and keeps it:
// its index in S.svcnames, or NO_NAME.
[[gnu::noinline]] int32_t lookup_service(int t, uint32_t port)
{
    // The 65536-slot table for a protocol is made on its first lookup, all slots NOT_LOOKED_UP, so
    // each port is asked for at most once.
    if (!S.svc[t]) {
        S.svc[t].reset(new int32_t[0x10000]);
        std::fill(S.svc[t].get(), S.svc[t].get() + 0x10000, NOT_LOOKED_UP);
    }
    // A found name is appended to svcnames and its index stored; a failed lookup stores NO_NAME so
    // it is not repeated.
    const char *name = getname(port, t ? "udp" : "tcp", nullptr);
    int32_t slot = name ? static_cast<int32_t>(S.svcnames.size()) : NO_NAME;
    if (name)
        S.svcnames.emplace_back(name);
    S.svc[t][port] = slot;
    return slot;
}

// The service name of port for protocol proto (tcp or udp), or null.
inline const Name *service_name(uint32_t proto, uint32_t port)
{
    // Only tcp and udp have service names; any other protocol, or a port above 0xffff, gets none.
    int t = proto == IPPROTO_TCP ? 0 : proto == IPPROTO_UDP ? 1 : -1;
    if (t < 0 || port > 0xffff)
        return nullptr;
    const int32_t *tab = S.svc[t].get();
    int32_t slot = tab ? tab[port] : NOT_LOOKED_UP;
    if (slot == NOT_LOOKED_UP)
        slot = lookup_service(t, port);
    return slot >= 0 ? &S.svcnames[static_cast<size_t>(slot)] : nullptr;
}

[[gnu::noinline]] void lookup_proto(uint32_t p)
{
    // A missing name is stored as empty text, which proto_name reports as null.
    const char *name = getname(p, "proto", nullptr);
    S.protos[p] = Name(name ? name : "");
    S.protoknown[p] = true;
}

// The name of protocol p (0-255), or null.
inline const Name *proto_name(uint32_t p)
{
    if (!S.protoknown[p])
        lookup_proto(p);
    return S.protos[p].text.empty() ? nullptr : &S.protos[p];
}

// The value text of a field (not its name); false when the field is left
// out. proto is the record's protocol for port names (-1: none). A type not
// in the table prints the value in hexadecimal.
bool put_value(LogOut &o, const log_field &fld, const log_values &v, int proto, uint32_t val)
{
    // Returns false only for an ipaddr of 0 and for a string field that printed nothing; the
    // callers then drop the field's name as well.
    switch (fld.kind) {
    case LOGF_INT:
        o.i32(static_cast<int32_t>(val));
        return true;
    case LOGF_UINT:
        o.u32(val);
        return true;
    case LOGF_HEX:
    case LOGF_BADPRINTF:
    case LOGF_OTHER:
        o.hex(val);
        return true;
    case LOGF_IPADDR:
        if (val == 0)
            return false;
        if (fw_resolving)
            o.put(log_ipaddr_text(val));
        else
            o.dotted(val);
        return true;
    case LOGF_PORT:
        if (val == 0) {
            // Port 0 always prints "Unknown", whatever the protocol.
            o.put("Unknown", 7);
        } else if (const Name *name = proto >= 0 ? service_name(static_cast<uint32_t>(proto), val) : nullptr) {
            o.put(name->text);
        } else {
            o.i32(static_cast<int32_t>(val));
        }
        return true;
    case LOGF_PROTO:
        if (const Name *name = proto_name(val & 255))
            o.put(name->text);
        else
            o.i32(static_cast<int32_t>(val));
        return true;
    case LOGF_STRING: {
        size_t before = o.size();
        put_string(o, v, val);
        return o.size() > before;
    }
    case LOGF_PRINTF:
        put_printf(o, fld, val);
        return true;
    }
    return true;
}

// The protocol the port fields of format f name their services for: the
// low byte of its "proto" field's value, -1 when it has none among the n
// values.
int record_proto(const log_fmt *f, const log_values &v, int n)
{
    // The "proto" field must be among the n values printed: with proto at index 2 and n 2 the
    // result is -1 and ports print as numbers.
    return f->proto >= 0 && f->proto < n ? static_cast<int>(v.get(f->proto) & 255) : -1;
}

}  // namespace

void log_field_plan(log_field &f)
{
    // An unknown type shows in the lead: name "x" with type "foo" gives "x [foo] "; a field with
    // no name has an empty lead.
    if (f.kind == LOGF_OTHER)
        f.lead = f.name + " [" + f.type + "] ";
    else if (!f.name.empty())
        f.lead = f.name + " ";
    else
        f.lead.clear();
    // lead16 gets the first 16 bytes of the lead with zero padding, for the fixed-size copy in
    // put_fields.
    memset(f.lead16, 0, sizeof f.lead16);
    memcpy(f.lead16, f.lead.data(), std::min(f.lead.size(), sizeof f.lead16));
}

uint32_t log_values::get(int i) const
{
    // An index outside the values gives 0; x holds big-endian record bytes, h host-order words.
    if (i < 0 || i >= n)
        return 0;
    return x ? log_get32(x + 4 * i) : h[i];
}

int log_parseformat(const char *text, log_formatset *set, int len)
{
    if (!text || !set || len <= 0)
        return 0;
    // The text ends at its first NUL byte or after len bytes, whichever comes first.
    const char *end = static_cast<const char *>(memchr(text, '\0', static_cast<size_t>(len)));
    if (!end)
        end = text + len;
    log_fmt *cur = nullptr;
    int lineno = 0;
    std::string line, word, num;
    for (const char *p = text; p < end;) {
        const char *nl = static_cast<const char *>(memchr(p, '\n', static_cast<size_t>(end - p)));
        const char *le = nl ? nl : end;
        line.assign(p, std::min(static_cast<size_t>(le - p), MAXLINE));
        p = nl ? nl + 1 : end;
        lineno++;
        if (line.empty() || line[0] == '#')
            continue;
        size_t pos = 0;
        // A '%' line defines a format or an action: its kind is the text from the third character
        // up to the colon, trimmed, followed by a name and a hexadecimal number.
        if (line[0] == '%') {
            size_t colon = line.find(':');
            if (colon == std::string::npos) {
                error(0, 0, "logformat: line %d: Badly formed format line: %s", lineno, line.c_str());
                continue;
            }
            size_t k = 2;
            while (k < colon && isspace(static_cast<unsigned char>(line[k])))
                k++;
            std::string kind = k < colon ? line.substr(k, colon - k) : "";
            while (!kind.empty() && isspace(static_cast<unsigned char>(kind.back())))
                kind.pop_back();
            pos = colon + 1;
            long long n = 0;
            if ((kind != "format" && kind != "action") || !token(line, &pos, &word) || !token(line, &pos, &num) ||
                !hexnum(num, &n)) {
                error(0, 0, "logformat: line %d: Badly formed format line: %s", lineno, line.c_str());
                continue;
            }
            if (kind == "action") {
                if (n < 0 || n > 0xffffffffLL) {
                    error(0, 0, "logformat: line %d: Badly formed format line: %s", lineno, line.c_str());
                    continue;
                }
                // A later action line with the same number replaces the earlier name.
                set->actions[static_cast<uint32_t>(n)] = word;
                continue;
            }
            // A format number outside 0-255 is reported and its format is stored as number 99.
            if (n < 0 || n > 255) {
                error(0, 0, "Bad format number %lld", n);
                n = 99;
            }
            // Defining a number again clears that slot, dropping the fields of its earlier
            // definition.
            cur = &set->fmts[n];
            *cur = log_fmt{};
            cur->defined = true;
            cur->name = word;
            continue;
        }
        std::string type;
        if (!token(line, &pos, &word))
            continue;  // blanks only
        // A field line before any format line fails the whole parse with EINVAL; formats and
        // actions read before it stay in the set.
        if (!cur) {
            error(0, 0, "logformat: line %d: Badly formed file", lineno);
            errno = EINVAL;
            return -1;
        }
        // A missing type leaves type empty, which set_kind makes hexadecimal.
        token(line, &pos, &type);
        log_field f;
        f.name = word;
        f.type = type;
        set_kind(f);
        log_field_plan(f);
        if (f.kind == LOGF_BADPRINTF)
            error(0, 0, "logformat: line %d: field %s: type '%s' is not one integer conversion, printed in hexadecimal",
                  lineno, f.name.c_str(), f.type.c_str());
        // Only the first field named "proto" sets the index that port fields use.
        if (cur->proto < 0 && f.name == "proto")
            cur->proto = static_cast<int>(cur->fields.size());
        cur->fields.push_back(std::move(f));
    }
    return 0;
}

const char *log_ipaddr_text(uint32_t v)
{
    // The host lookup gets the address in network byte order; with no name, the cached text is the
    // dotted address.
    if (fw_resolving) {
        auto it = S.names.find(v);
        if (it != S.names.end())
            return it->second.c_str();
        if (S.names.size() >= MAXNAMES)
            S.names.clear();
        std::string text;
        if (const char *name = getname(htonl(v), "hosts", nullptr))
            text = name;
        else
            put_dotted(&text, v);
        return S.names.emplace(v, std::move(text)).first->second.c_str();
    }
    S.addrbuf.clear();
    put_dotted(&S.addrbuf, v);
    return S.addrbuf.c_str();
}

const char *log_action_text(const log_formatset *set, uint32_t num, char *buf)
{
    // No action gives empty text. An unlisted number is written into buf, which must hold 32
    // bytes: 7 gives "action7".
    if (num == LOG_NOACTION)
        return "";
    if (set) {
        auto it = set->actions.find(num);
        if (it != set->actions.end())
            return it->second.c_str();
    }
    snprintf(buf, 32, "action%d", static_cast<int>(num));
    return buf;
}

// The fields of a record's text (see log_format_values), values from
// record data (EXTERNAL) or host-order words.
template <bool EXTERNAL>
void put_fields(LogOut &o, const log_fmt *f, const log_values &v, int n, int proto)
{
    // EXTERNAL picks big-endian record bytes or host-order words at compile time, so the loop does
    // not test v.x for each value.
    const log_field *fields = f->fields.data();
    // The fields are written through p within [p, end), room made
    // for the longest lead, number, address or short name; longer
    // texts go through o.
    char *p = o.room(0);
    char *end = o.limit();
    for (int i = 0; i < n; i++) {
        const log_field &fld = fields[i];
        uint32_t val = EXTERNAL ? log_get32(v.x + 4 * i) : v.h[i];
        size_t lead = fld.lead.size();
        constexpr size_t VALUE_ROOM = 16;
        // The fixed-size lead copy writes 16 bytes even when the lead is shorter, so room is
        // counted from at least 16, plus the value and a blank: a 5-byte lead needs 33 bytes.
        size_t need = std::max(lead, sizeof fld.lead16) + VALUE_ROOM + 1;
        // Before o is asked for more room, p is given back through advance so no written bytes are
        // lost.
        if (static_cast<size_t>(end - p) < need) {
            o.advance(p);
            p = o.room(need);
            end = o.limit();
        }
        if (lead <= sizeof fld.lead16)
            memcpy(p, fld.lead16, sizeof fld.lead16);
        else
            memcpy(p, fld.lead.data(), lead);
        p += lead;
        const Name *name = nullptr;
        switch (fld.kind) {
        case LOGF_INT:
            p = logconv::i32(p, static_cast<int32_t>(val));
            break;
        case LOGF_UINT:
            p = logconv::u32(p, val);
            break;
        case LOGF_HEX:
        case LOGF_BADPRINTF:
        case LOGF_OTHER:
            p = logconv::hex(p, val);
            break;
        case LOGF_IPADDR:
            if (val == 0) {
                // An address of 0 leaves the field out: p moves back over its lead.
                p -= lead;
                continue;
            }
            if (fw_resolving)
                goto through_o;
            p = logconv::dotted(p, val);
            break;
        case LOGF_PORT:
            if (val == 0) {
                memcpy(p, "Unknown", 7);
                p += 7;
                break;
            }
            if (proto >= 0)
                name = service_name(static_cast<uint32_t>(proto), val);
            if (!name) {
                p = logconv::i32(p, static_cast<int32_t>(val));
                break;
            }
            // A name longer than 16 bytes cannot go through the fixed 16-byte copy, so it is
            // written through o instead.
            if (!name->fits())
                goto through_o;
            memcpy(p, name->t16, sizeof name->t16);
            p += name->text.size();
            break;
        case LOGF_PROTO:
            name = proto_name(val & 255);
            if (!name) {
                p = logconv::i32(p, static_cast<int32_t>(val));
                break;
            }
            if (!name->fits())
                goto through_o;
            memcpy(p, name->t16, sizeof name->t16);
            p += name->text.size();
            break;
        case LOGF_STRING:
        case LOGF_PRINTF:
        through_o: {
            o.advance(p);
            // mark is where this field's lead begins, so a value left out takes its lead with it.
            size_t mark = o.size() - lead;
            bool shown = put_value(o, fld, v, proto, val);
            if (!shown)
                o.truncate(mark);
            // After writing through o, p and end must be fetched again before any further write
            // through p.
            p = o.room(1);
            end = o.limit();
            if (!shown)
                continue;
            break;
        }
        }
        *p++ = ' ';
    }
    o.advance(p);
}

int log_format_values(LogOut &o, const log_fmt *f, const char *action_text, const log_values &v, int nvalues)
{
    size_t begin = o.size();
    // An action "![NAME]..." prints only NAME (to the end when no ']' follows); any other action
    // prints whole.
    if (action_text && *action_text) {
        if (action_text[0] == '!' && action_text[1] == '[') {
            const char *name = action_text + 2;
            const char *close = strchr(name, ']');
            o.put(name, close ? static_cast<size_t>(close - name) : strlen(name));
        } else {
            o.put(action_text);
        }
        o.put(' ');
    }
    if (f) {
        // Only values that have both a field and a word in the record are printed.
        int n = std::min(nvalues, static_cast<int>(f->fields.size()));
        n = std::min(n, v.n);
        int proto = record_proto(f, v, n);
        if (v.x)
            put_fields<true>(o, f, v, n, proto);
        else
            put_fields<false>(o, f, v, n, proto);
    }
    // Each piece ends with a blank; the text does not.
    if (o.size() > begin && o.last() == ' ')
        o.unput();
    // The result is the number of bytes appended, not the length of out.
    return static_cast<int>(o.size() - begin);
}

int log_format_values(std::string *out, const log_fmt *f, const char *action_text, const log_values &v,
                      int nvalues)
{
    LogOut o(*out);
    return log_format_values(o, f, action_text, v, nvalues);
}

int log_format(std::string *out, const log_fmt *format, const char *action_text, const void *data, int nwords)
{
    log_values v;
    v.x = static_cast<const unsigned char *>(data);
    // Null data gives no values, so only the action is printed; a negative count counts as 0.
    v.n = data ? std::max(nwords, 0) : 0;
    return log_format_values(out, format, action_text, v, v.n);
}

fwset *fwobj_log_format(const log_fmt *f, const char *action_text, const void *data, int nwords)
{
    if (!f)
        return nullptr;
    log_values v;
    v.x = static_cast<const unsigned char *>(data);
    v.n = data ? std::max(nwords, 0) : 0;
    // The set has an "action" entry when there is action text, then one entry per printed field,
    // keyed by field name; fields that put_value leaves out get no entry.
    auto *set = new fwset();
    if (action_text && *action_text)
        set->append(FwAtom("action"), new fwset(FwAtom(action_text)));
    int n = std::min(v.n, static_cast<int>(f->fields.size()));
    int proto = record_proto(f, v, n);
    std::string text;
    for (int i = 0; i < n; i++) {
        const log_field &fld = f->fields[static_cast<size_t>(i)];
        uint32_t val = v.get(i);
        text.clear();
        {
            LogOut o(text);
            // An unknown type shows as "[type] " and the value in hexadecimal, as in the text
            // line's lead.
            if (fld.kind == LOGF_OTHER) {
                o.put('[');
                o.put(fld.type);
                o.put("] ", 2);
                o.hex(val);
            } else if (!put_value(o, fld, v, proto, val)) {
                continue;
            }
        }
        set->append(FwAtom(fld.name.c_str()), new fwset(FwAtom(text.c_str())));
    }
    return set;
}

int fw_formatinit(const void *logdom, int len)
{
    // The previous set is replaced before the checks, so after a failure fw_format finds no format
    // by any name.
    S.tabset.reset(new log_formatset);
    S.lastmatch = -1;
    if (!logdom || len < FWLOGDOM_SIZE) {
        errno = EINVAL;
        return -1;
    }
    fwlogdom d;
    memcpy(&d, logdom, sizeof d);
    // The sum is taken in 64 bits so that large fmtlen and domlen values cannot wrap past len; the
    // format text starts right after the header.
    if (static_cast<uint64_t>(FWLOGDOM_SIZE) + d.fmtlen + d.domlen > static_cast<uint64_t>(len)) {
        errno = EINVAL;
        return -1;
    }
    log_parseformat(static_cast<const char *>(logdom) + FWLOGDOM_SIZE, S.tabset.get(), static_cast<int>(d.fmtlen));
    return 0;
}

const char *fw_format(const char *name, const uint32_t *data, int n)
{
    S.tabtext.clear();
    // Returns S.tabtext, whose text the next call overwrites; "" when there is no set, no name or
    // no format of that name.
    if (!S.tabset || !name)
        return "";
    const log_fmt *f = nullptr;
    if (S.lastmatch >= 0 && S.tabset->fmts[S.lastmatch].defined && S.tabset->fmts[S.lastmatch].name == name) {
        f = &S.tabset->fmts[S.lastmatch];
    } else {
        // When names repeat, the lowest-numbered defined format wins and becomes lastmatch.
        for (int i = 0; i < 256 && !f; i++)
            if (S.tabset->fmts[i].defined && S.tabset->fmts[i].name == name) {
                f = &S.tabset->fmts[i];
                S.lastmatch = i;
            }
    }
    if (!f)
        return "";
    log_values v;
    v.h = data;
    // Values here are host-order words, so the host branch of put_fields prints them.
    v.n = data ? std::max(n, 0) : 0;
    log_format_values(&S.tabtext, f, nullptr, v, v.n);
    return S.tabtext.c_str();
}

void log_format_reset()
{
    S.tabset.reset();
    S.lastmatch = -1;
    S.names.clear();
    S.tabtext.clear();
    // Clearing the flags makes the next protocol value be looked up again.
    for (int i = 0; i < 256; i++) {
        S.protoknown[i] = false;
        S.protos[i] = Name();
    }
    S.svc[0].reset();
    S.svc[1].reset();
    S.svcnames.clear();
}
