// Listing of instruction words.
#include "fwc/dissasm.h"

#include "fwc/ctree.h"
#include "fwc/derror.h"

#include <cerrno>
#include <algorithm>
#include <cctype>
#include <cstdarg>

namespace {

std::string fmt(const char *f, ...) __attribute__((format(printf, 1, 2)));

std::string fmt(const char *f, ...)
{
    char buf[256];
    va_list ap;
    va_start(ap, f);
    int n = vsnprintf(buf, sizeof buf, f, ap);
    va_end(ap);
    if (n < 0)
        return {};
    if (static_cast<size_t>(n) < sizeof buf)
        return std::string(buf, static_cast<size_t>(n));
    std::string s(static_cast<size_t>(n) + 1, '\0');
    va_start(ap, f);
    vsnprintf(s.data(), s.size(), f, ap);
    va_end(ap);
    s.resize(static_cast<size_t>(n));
    return s;
}

const char *const xform[4] = {"", "(b2h)", "(l2h)", "(u)"};

// "name", "name %x" or "name %s" after a displacement field.
std::string with_d(const char *name, unsigned d)
{
    if (d == 0)
        return name;
    if (is_verdict(d))
        return fmt("%s %s", name, fwc_verdict_name(d));
    return fmt("%s %x", name, d);
}

// Whether the listing knows the group of an opcode (it then reports an
// unknown opcode by number, else the whole word).
bool group_listed(unsigned op)
{
    for (const FcInsn &r : fc_insns)
        if ((r.flags & FC_LISTED) && (r.op >> 4) == (op >> 4))
            return true;
    return false;
}

// The mnemonic form; empty for an unknown opcode (reported here).
std::string form(uint32_t w)
{
    unsigned op = op_of(w);
    const FcInsn *r = fc_insn(op);
    if (!r || !(r->flags & FC_LISTED)) {
        if (group_listed(op))
            interr(0, 0, "DissAsm", "unknown opcode: %d", op);
        else
            interr(0, 0, "DissAsm", "unknown opcode <%08x>", w);
        return {};
    }
    const char *name = r->name;
    unsigned sr = fc_get(w, FC_SR), x = fc_get(w, FC_XFORM);
    unsigned first = fc_get(w, r->operands[0]);
    switch (r->form) {
    case FF_PLAIN:
        return name;
    case FF_LOAD:
        return fmt("%s sr%u[%x] %s", name, sr, fc_get(w, FC_OFFSET), xform[x]);
    case FF_LOADBLK:
        return fmt("%s sr%u[%x:%x] %s", name, sr, fc_get(w, FC_OFFSET), fc_get(w, FC_LEN),
                   xform[x]);
    case FF_LOADA:
        return fmt("%s sr%u %s", name, sr, xform[x]);
    case FF_OPERAND:
        return fmt("%s %x", name, first);
    case FF_OPERAND_NZ:
        return first ? fmt("%s %x", name, first) : std::string(name);
    case FF_DOMAIN:
        return fmt("%s %x", name, fc_get(w, FC_DOMAIN));
    case FF_DISP:
        return with_d(name, disp_of(w));
    case FF_BRANCH:
        if (is_verdict(disp_of(w)))
            return fmt("do %s", fwc_verdict_name(disp_of(w)));
        return fmt("%s %x", name, disp_of(w));
    case FF_LIST:
    case FF_LIST_TO:
    case FF_LIST_TO_N: {
        unsigned k = fc_get(w, FC_KEYS), tab = fc_get(w, FC_TAB), d = first;
        if (r->form != FF_LIST)
            k = k > 0 ? k - 1 : 0;  // the timeout is not a key
        if (r->form == FF_LIST_TO_N && d > 0 && !is_verdict(d))
            d--;
        if (d == 0)
            return fmt("%s %x %x", name, tab, k);
        if (is_verdict(d))
            return fmt("%s %x %x %s", name, tab, k, fwc_verdict_name(d));
        return fmt("%s %x %x %x", name, tab, k, d);
    }
    case FF_TWO:
        return fmt("%s %x %x", name, first, fc_get(w, r->operands[1]));
    case FF_LOG: {
        unsigned bytes = fc_get(w, FC_LOGBYTES), count = fc_get(w, FC_LOGVALS),
                 format = fc_get(w, FC_LOGFMT);
        if (bytes)
            return fmt("%s %x %x %x", name, format, count, bytes);
        return fmt("%s %x %x", name, format, count);
    }
    case FF_SETREG:
        if (fc_get(w, FC_N) == FC_SETREG_STACK)
            return fmt("%s %x", name, sr);
        return fmt("%s %x %x", name, sr, fc_get(w, FC_N));
    case FF_SR:
        return fmt("%s %x", name, sr);
    case FF_SRN:
        if (fc_get(w, FC_N) == 1)
            return fmt("%s %x", name, sr);
        return fmt("%s %x %x", name, sr, fc_get(w, FC_N));
    case FF_NONE:
        break;
    }
    interr(0, 0, "DissAsm", "unknown opcode: %d", op);
    return {};
}

} // namespace

const char *fwc_verdict_name(unsigned d)
{
    const char *name = fc_verdict_name(d);
    return name ? name : "?";
}

std::string DissAsm(uint32_t word, int index, int level)
{
    std::string f = form(word);
    std::string line = fmt("%08x\t", word) + (f.empty() ? "???" : f);
    if (level >= 2) {
        if (line.size() < 35)
            line.append(35 - line.size(), ' ');
        line += fmt("\t@%08x", static_cast<unsigned>(index));
        if (is_jump(word))
            line += fmt("\t->%08x", static_cast<unsigned>(index) + disp_of(word));
    }
    return line;
}

int fwc_write_text(FILE *f, const std::string &text)
{
    if (!f) {
        errno = EINVAL;
        return -1;
    }
    if (fwrite(text.data(), 1, text.size(), f) != text.size()) {
        if (!errno)
            errno = EIO;
        return -1;
    }
    return 0;
}

int fwc_write_word(FILE *f, uint32_t word, int index, int level)
{
    return fwc_write_text(f, DissAsm(word, index, level) + "\n");
}

std::string fwc_header_line(const char *source, const char *prog, const char *when)
{
    return fmt("# %s compiled by %s at %s\n", source ? source : "", prog ? prog : "",
               when ? when : "");
}

std::string fwc_rule_lines(const char *file, int line, const char *echo, int maxdisp)
{
    return fmt("\n# %s, line %d:", file ? file : "", line) + fmt("%s\n", echo ? echo : "") +
           fmt("%% %s: %x\n", "maxdisp", static_cast<unsigned>(maxdisp));
}

// ---- the other lines of the output files ------------------------------------------

std::string fwc_scope_lines(int direction, const std::vector<FwcScopeEntry> &entries)
{
    if (entries.empty())
        return fmt("%% %s: 0 all\n", "host") + fmt("%% %s: 0 all\n", "interface") +
               fmt("%% %s: 0 all\n", "direction");
    const char *dir = direction == 1 ? "in" : direction == 2 ? "out" : "all";
    std::string out;
    unsigned i = 0;
    for (const FwcScopeEntry &e : entries) {
        out += fmt("%% %s: %x %s\n", "direction", i, dir);
        out += fmt("%% %s: %x ", "interface", i);
        for (const std::string &n : e.interfaces)
            out += n + " ";
        out += "\n";
        out += fmt("%% %s: %x ", "host", i);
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
    std::string out = fmt("%% %s %s: %x", kind ? kind : "", name ? name : "",
                          static_cast<unsigned>(id));
    for (const std::string &m : members)
        out += " " + m;
    return out + "\n";
}

std::string fwc_symbol_lines(std::vector<FwcSymbolLine> symbols)
{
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
        if (!open || open->kind != s.kind || open->id != s.id) {
            if (open)
                out += "\n";
            out += fmt("%% %s: %x", s.kind.c_str(), static_cast<unsigned>(s.id));
            open = &s;
        }
        out += " " + s.name;
    }
    if (open)
        out += "\n";
    return out;
}

std::string fwc_table_head(const char *name, bool dynamic, int id, const char *format)
{
    std::string out = fmt("%% name: %s\n", name ? name : "");
    out += dynamic ? "% dynamic\n" : "% static\n";
    out += fmt("%% id: %x\n", static_cast<unsigned>(id));
    if (format && *format)
        out += fmt("%% form: %s\n", format);
    return out;
}

std::string fwc_table_values(const std::vector<uint32_t> &values)
{
    std::string out;
    for (uint32_t v : values)
        out += fmt("%08x ", v);
    return out + "\n";
}

std::string fwc_table_path(const char *path) { return fmt("< %s\n", path ? path : ""); }

std::string fwc_table_attr(const char *name, const std::vector<uint32_t> &values)
{
    std::string out = fmt("%% %s ", name ? name : "");
    for (uint32_t v : values)
        out += fmt(" %08x", v);
    return out + "\n";
}

std::string fwc_format_head(const char *name, int id)
{
    std::string n = name ? name : "";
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
    for (unsigned char c : n)
        if (!isalnum(c))
            plain = false;
    if (!plain)
        n = "\"" + n + "\"";
    return fmt("%% %s: %s %x\n", "action", n.c_str(), static_cast<unsigned>(id));
}
