// Listing of instruction words.
#include "fwc/dissasm.h"

#include "fwc/ctree.h"
#include "fwc/derror.h"

#include <cerrno>
#include <algorithm>
#include <cctype>
#include <cstdarg>
#include <cstring>

namespace {

std::string fmt(const char *f, ...) __attribute__((format(printf, 1, 2)));

std::string fmt(const char *f, ...)
{
    char buf[256];
    va_list ap;
    va_start(ap, f);
    // vsnprintf returns the full length even when it truncates, so n decides whether the stack
    // buffer was big enough.
    int n = vsnprintf(buf, sizeof buf, f, ap);
    va_end(ap);
    if (n < 0)
        return {};
    if (static_cast<size_t>(n) < sizeof buf)
        return std::string(buf, static_cast<size_t>(n));
    // Second pass for long texts: ap was consumed, so it is restarted; one extra byte holds
    // vsnprintf's NUL, and the resize drops it.
    std::string s(static_cast<size_t>(n) + 1, '\0');
    va_start(ap, f);
    vsnprintf(s.data(), s.size(), f, ap);
    va_end(ap);
    s.resize(static_cast<size_t>(n));
    return s;
}

const char *const xform[4] = {"", "(b2h)", "(l2h)", "(u)"};
const char digits[] = "0123456789abcdef";

// A listing line being written into a fixed buffer (FWC_LISTING_MAX
// characters hold the longest).
struct Line {
    // Next character position; nothing checks it against the end of the buffer, so callers must
    // size the buffer.
    char *p;

    void str(const char *s)
    {
        while (*s)
            *p++ = *s++;
    }
    void ch(char c) { *p++ = c; }
    // "%x"
    void hex(unsigned v)
    {
        // Digits are produced least significant first into t and copied back reversed; for example
        // 0x1a0 gives "1a0", and 0 gives "0" because the loop runs once.
        char t[8];
        int n = 0;
        do {
            t[n++] = digits[v & 15];
            v >>= 4;
        } while (v);
        while (n)
            *p++ = t[--n];
    }
    // "%08x"
    void hex8(uint32_t v)
    {
        // Two digits per byte, from the top byte down, so the width is always eight; for example
        // 0x1f gives "0000001f".
        for (int s = 24; s >= 0; s -= 8) {
            unsigned b = (v >> s) & 0xff;
            *p++ = digits[b >> 4];
            *p++ = digits[b & 15];
        }
    }
    // "%u" of a small number
    void dec(unsigned v)
    {
        // Same reversal as hex, in base 10; t holds the ten digits of a 32-bit value.
        char t[10];
        int n = 0;
        do {
            t[n++] = static_cast<char>('0' + v % 10);
            v /= 10;
        } while (v);
        while (n)
            *p++ = t[--n];
    }
    // " %x"
    void arg(unsigned v)
    {
        ch(' ');
        hex(v);
    }
};

// " %x" for a distance, " %s" for a verdict, nothing for 0.
void disp_arg(Line &o, unsigned d)
{
    if (d == 0)
        return;
    if (is_verdict(d)) {
        o.ch(' ');
        o.str(fwc_verdict_name(d));
    } else {
        o.arg(d);
    }
}

// Whether the listing knows the group of an opcode (it then reports an
// unknown opcode by number, else the whole word).
bool group_listed(unsigned op)
{
    // Opcodes that agree above their low four bits form one group; for example 0x23 and 0x2f fall
    // in group 2.
    for (const FcInsn &r : fc_insns)
        if ((r.flags & FC_LISTED) && (r.op >> 4) == (op >> 4))
            return true;
    return false;
}

// Writes the mnemonic form; false for an unknown opcode (reported here).
bool form(Line &o, uint32_t w)
{
    unsigned op = op_of(w);
    const FcInsn *r = fc_insn(op);
    if (!r || !(r->flags & FC_LISTED) || r->form == FF_NONE) {
        if (group_listed(op))
            interr(0, 0, "DissAsm", "unknown opcode: %d", op);
        else
            interr(0, 0, "DissAsm", "unknown opcode <%08x>", w);
        return false;
    }
    unsigned sr = fc_get(w, FC_SR), x = fc_get(w, FC_XFORM);
    unsigned first = fc_get(w, r->operands[0]);
    // A branch whose displacement is a verdict is listed as "do <verdict>" with no mnemonic.
    if (r->form == FF_BRANCH && is_verdict(disp_of(w))) {
        o.str("do ");
        o.str(fwc_verdict_name(disp_of(w)));
        return true;
    }
    o.str(r->name);
    switch (r->form) {
    case FF_PLAIN:
        break;
    case FF_LOAD:
    case FF_LOADBLK:
    case FF_LOADA:
        o.str(" sr");
        o.dec(sr);
        // LOADA lists only its register; LOAD adds "[offset]" and LOADBLK "[offset:length]", all
        // in hex.
        if (r->form != FF_LOADA) {
            o.ch('[');
            o.hex(fc_get(w, FC_OFFSET));
            if (r->form == FF_LOADBLK) {
                o.ch(':');
                o.hex(fc_get(w, FC_LEN));
            }
            o.ch(']');
        }
        o.ch(' ');
        // With transform 0 the empty string leaves the line ending in a blank.
        o.str(xform[x]);
        break;
    case FF_OPERAND:
        o.arg(first);
        break;
    case FF_OPERAND_NZ:
        if (first)
            o.arg(first);
        break;
    case FF_DOMAIN:
        o.arg(fc_get(w, FC_DOMAIN));
        break;
    case FF_DISP:
        disp_arg(o, disp_of(w));
        break;
    case FF_BRANCH:
        o.arg(disp_of(w));
        break;
    case FF_LIST:
    case FF_LIST_TO:
    case FF_LIST_TO_N: {
        unsigned k = fc_get(w, FC_KEYS), d = first;
        if (r->form != FF_LIST)
            k = k > 0 ? k - 1 : 0;  // the timeout is not a key
        // For LIST_TO_N a numeric distance is listed one lower, e.g. 5 as 4; a zero or a verdict
        // is shown as it stands.
        if (r->form == FF_LIST_TO_N && d > 0 && !is_verdict(d))
            d--;
        o.arg(fc_get(w, FC_TAB));
        o.arg(k);
        disp_arg(o, d);
        break;
    }
    case FF_TWO:
        o.arg(first);
        o.arg(fc_get(w, r->operands[1]));
        break;
    case FF_LOG:
        o.arg(fc_get(w, FC_LOGFMT));
        o.arg(fc_get(w, FC_LOGVALS));
        // The byte count is shown only when it is non-zero.
        if (fc_get(w, FC_LOGBYTES))
            o.arg(fc_get(w, FC_LOGBYTES));
        break;
    case FF_SETREG:
        o.arg(sr);
        // The count is left out when it equals FC_SETREG_STACK; FF_SRN below leaves out a count of
        // 1 in the same way.
        if (fc_get(w, FC_N) != FC_SETREG_STACK)
            o.arg(fc_get(w, FC_N));
        break;
    case FF_SR:
        o.arg(sr);
        break;
    case FF_SRN:
        o.arg(sr);
        if (fc_get(w, FC_N) != 1)
            o.arg(fc_get(w, FC_N));
        break;
    case FF_NONE:
        break;
    }
    return true;
}

} // namespace

const char *fwc_verdict_name(unsigned d)
{
    // Null from fc_verdict_name becomes "?", so callers can always append the result.
    const char *name = fc_verdict_name(d);
    return name ? name : "?";
}

size_t fwc_listing_line(char *buf, uint32_t word, int index, int level)
{
    Line o{buf};
    o.hex8(word);
    o.ch('\t');
    if (!form(o, word))
        o.str("???");
    // Below level 2 the index is unused, so the line depends on the word alone.
    if (level >= 2) {
        // Pads only shorter lines; a line already 35 characters or longer gets no blanks.
        while (o.p - buf < 35)
            o.ch(' ');
        o.str("\t@");
        o.hex8(static_cast<unsigned>(index));
        if (is_jump(word)) {
            o.str("\t->");
            // Target = index + displacement in unsigned arithmetic; for example index 3 with
            // displacement 5 lists "->00000008".
            o.hex8(static_cast<unsigned>(index) + disp_of(word));
        }
    }
    return static_cast<size_t>(o.p - buf);
}

std::string DissAsm(uint32_t word, int index, int level)
{
    char buf[FWC_LISTING_MAX];
    // The buffer has no NUL, so the string is built from the returned length.
    return std::string(buf, fwc_listing_line(buf, word, index, level));
}

namespace {

// Below debug level 2 a line depends on its word alone, and rules repeat
// their words: the lines of recent words are kept (of known opcodes only,
// so that an unknown one is reported each time).
struct CachedLine {
    uint32_t word;
    // The cache array is static and starts zeroed, so every slot starts empty.
    uint8_t len;  // 0: empty
    char text[59];
};
CachedLine line_cache[1024];

} // namespace

long fwc_words_written = 0;

void fwc_append_words(std::string &out, const uint32_t *words, size_t n, int level)
{
    // Counts every word passed in, whether its line comes from the cache or is formatted anew.
    fwc_words_written += static_cast<long>(n);
    char buf[FWC_LISTING_MAX];
    for (size_t i = 0; i < n; i++) {
        uint32_t w = words[i];
        if (level < 2) {
            // The 32-bit product shifted right by 22 keeps its top 10 bits, an index from 0 to
            // 1023; a different word hashing to the same slot replaces the older one.
            CachedLine &c = line_cache[(w * 2654435761u) >> 22];
            if (c.len && c.word == w) {
                out.append(c.text, c.len);
                continue;
            }
            size_t len = fwc_listing_line(buf, w, static_cast<int>(i), level);
            buf[len++] = '\n';
            const FcInsn *r = fc_insn(op_of(w));
            // Only words whose opcode has a listed entry are stored, and only lines (newline
            // included) that fit the 59-byte text.
            if (r && (r->flags & FC_LISTED) && len <= sizeof c.text) {
                c.word = w;
                c.len = static_cast<uint8_t>(len);
                memcpy(c.text, buf, len);
            }
            out.append(buf, len);
            continue;
        }
        size_t len = fwc_listing_line(buf, w, static_cast<int>(i), level);
        buf[len++] = '\n';
        out.append(buf, len);
    }
}

int fwc_write_text(FILE *f, const std::string &text)
{
    if (!f) {
        errno = EINVAL;
        return -1;
    }
    if (fwrite(text.data(), 1, text.size(), f) != text.size()) {
        // A failed write always leaves errno non-zero: EIO is used when fwrite set nothing.
        if (!errno)
            errno = EIO;
        return -1;
    }
    return 0;
}

int fwc_write_word(FILE *f, uint32_t word, int index, int level)
{
    // Counted even when the write then fails or f is null.
    fwc_words_written++;
    char buf[FWC_LISTING_MAX];
    size_t len = fwc_listing_line(buf, word, index, level);
    buf[len++] = '\n';
    if (!f) {
        errno = EINVAL;
        return -1;
    }
    if (fwrite(buf, 1, len, f) != len) {
        if (!errno)
            errno = EIO;
        return -1;
    }
    return 0;
}

std::string fwc_header_line(const char *source, const char *prog, const char *when)
{
    // A null argument is printed as an empty field.
    return fmt("# %s compiled by %s at %s\n", source ? source : "", prog ? prog : "",
               when ? when : "");
}

void fwc_append_rule_lines(std::string &out, const char *file, int line, const char *echo,
                           int maxdisp)
{
    char num[16];
    Line o{num};
    out += "\n# ";
    out += file ? file : "";
    out += ", line ";
    if (line < 0) {
        o.ch('-');
        // Negating in unsigned arithmetic gives the magnitude even for the most negative int; for
        // example -7 is written as "-7".
        o.dec(0u - static_cast<unsigned>(line));
    } else {
        o.dec(static_cast<unsigned>(line));
    }
    out.append(num, static_cast<size_t>(o.p - num));
    out += ':';
    out += echo ? echo : "";
    out += "\n% maxdisp: ";
    o.p = num;
    // maxdisp is in hex with no padding; for example 26 becomes "1a".
    o.hex(static_cast<unsigned>(maxdisp));
    out.append(num, static_cast<size_t>(o.p - num));
    out += '\n';
}

std::string fwc_rule_lines(const char *file, int line, const char *echo, int maxdisp)
{
    std::string out;
    fwc_append_rule_lines(out, file, line, echo, maxdisp);
    return out;
}

// ---- the other lines of the output files ------------------------------------------

std::string fwc_scope_lines(int direction, const std::vector<FwcScopeEntry> &entries)
{
    // The empty scope lists host, interface and direction in that order, each as entry 0 with
    // "all".
    if (entries.empty())
        return fmt("%% %s: 0 all\n", "host") + fmt("%% %s: 0 all\n", "interface") +
               fmt("%% %s: 0 all\n", "direction");
    // Any direction other than 1 or 2 is listed as "all".
    const char *dir = direction == 1 ? "in" : direction == 2 ? "out" : "all";
    std::string out;
    unsigned i = 0;
    for (const FwcScopeEntry &e : entries) {
        // The entry's number in decimal: the loader reads it as a C integer
        // (decimal, 0x hexadecimal or 0 octal), and below 10 the two agree.
        out += fmt("%% %s: %u %s\n", "direction", i, dir);
        out += fmt("%% %s: %u ", "interface", i);
        // Each name is followed by a blank, so a non-empty list ends in one.
        for (const std::string &n : e.interfaces)
            out += n + " ";
        out += "\n";
        out += fmt("%% %s: %u ", "host", i);
        for (const std::string &n : e.hosts)
            out += n + " ";
        out += "\n";
        i++;
    }
    return out;
}

std::string fwc_group_line(const char *kind, const char *name, int id,
                           const std::vector<std::string> &members)
{
    // The id is printed in hex with no padding, e.g. 26 as "1a".
    std::string out = fmt("%% %s %s: %x", kind ? kind : "", name ? name : "",
                          static_cast<unsigned>(id));
    for (const std::string &m : members)
        out += " " + m;
    return out + "\n";
}

std::string fwc_symbol_lines(std::vector<FwcSymbolLine> symbols)
{
    // The vector is taken by value, so sorting leaves the caller's copy alone and pointers into it
    // stay valid through the loop below; names compare as strings.
    std::stable_sort(symbols.begin(), symbols.end(), [](const FwcSymbolLine &a, const FwcSymbolLine &b) {
        if (a.kind != b.kind)
            return a.kind < b.kind;
        if (a.id != b.id)
            return a.id < b.id;
        return a.name < b.name;
    });
    std::string out;
    const FwcSymbolLine *open = nullptr;  // the single-name line being filled
    for (const FwcSymbolLine &s : symbols) {
        // A group line first closes any open single-name line and ends it, so a following single
        // name starts a new line even for the same kind and id.
        if (s.group) {
            if (open)
                out += "\n";
            open = nullptr;
            out += fmt("%% %s %s: %x", s.kind.c_str(), s.name.c_str(), static_cast<unsigned>(s.id));
            for (const std::string &m : s.members)
                out += " " + m;
            out += "\n";
            continue;
        }
        // Consecutive single names of one kind and id share a line; for example kind "port", id 1
        // with names a and b gives "% port: 1 a b".
        if (!open || open->kind != s.kind || open->id != s.id) {
            if (open)
                out += "\n";
            out += fmt("%% %s: %x", s.kind.c_str(), static_cast<unsigned>(s.id));
            open = &s;
        }
        out += " " + s.name;
    }
    // Closes the last single-name line, if one is still open.
    if (open)
        out += "\n";
    return out;
}

std::string fwc_table_head(const char *name, bool dynamic, int id, const char *format)
{
    std::string out = fmt("%% name: %s\n", name ? name : "");
    out += dynamic ? "% dynamic\n" : "% static\n";
    out += fmt("%% id: %x\n", static_cast<unsigned>(id));
    // A null or empty format writes no form line.
    if (format && *format)
        out += fmt("%% form: %s\n", format);
    return out;
}

std::string fwc_table_values(const std::vector<uint32_t> &values)
{
    std::string out;
    // Eight hex digits and a blank per value; an empty row is just the newline.
    for (uint32_t v : values)
        out += fmt("%08x ", v);
    return out + "\n";
}

std::string fwc_table_path(const char *path) { return fmt("< %s\n", path ? path : ""); }

std::string fwc_table_attr(const char *name, const std::vector<uint32_t> &values)
{
    // The name is followed by a blank and each value is preceded by one, so the first value comes
    // after two blanks.
    std::string out = fmt("%% %s ", name ? name : "");
    for (uint32_t v : values)
        out += fmt(" %08x", v);
    return out + "\n";
}

std::string fwc_format_head(const char *name, int id)
{
    std::string n = name ? name : "";
    // Blanks and tabs become underscores, so the name contains neither.
    for (char &c : n)
        if (c == ' ' || c == '\t')
            c = '_';
    return fmt("%% format: %s %x\n", n.c_str(), static_cast<unsigned>(id));
}

std::string fwc_format_entry(const char *field, const char *type)
{
    return fmt("\"%s\" \"%s\" \n", field ? field : "", type ? type : "");
}

std::string fwc_action_line(const char *name, int id)
{
    std::string n = name ? name : "";
    bool plain = !n.empty();
    // The cast to unsigned char keeps isalnum's argument in range for bytes above 127; an empty
    // name is never plain, so it is written as two quotes.
    for (unsigned char c : n)
        if (!isalnum(c))
            plain = false;
    if (!plain)
        n = "\"" + n + "\"";
    return fmt("%% %s: %s %x\n", "action", n.c_str(), static_cast<unsigned>(id));
}
