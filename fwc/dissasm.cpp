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

const char *name_in(const char *const *names, size_t n, unsigned idx)
{
    return idx < n ? names[idx] : nullptr;
}

const char *const push_names[16] = {nullptr,    "pushl",   "pushs",    "pushb",
                                    "pushlit",  "pushlith", "pushblk", "pop",
                                    "dup",      "pushblka", "pushla",  "pushsa",
                                    "pushba",   "pushseth", "pushreg", "pushsym"};
const char *const logic_names[] = {"or", "and", "not", "tst", "xor", "tnot", "ttst"};
const char *const bit_names[] = {"orb",  "andb",  "xorb",  "notb",   "orbl",  "andbl",
                                 "xorbl", "orbh", "andbh", "xorbh", "shiftl", "shiftr"};
const char *const comp_names[] = {"eq", "lt", "gt", "ge", "le", "ne"};
const char *const list_names[] = {"in", "set", "del", "nin", "setwto", "setnew"};
const char *const arith_names[] = {"add", "sub", "mul", "div", "rem", "sgn"};
const char *const seg_names[] = {"setreg", "getreg", "popreg", "pushreg"};
const char *const tab_names[] = {"put", "get", "getsr", "putwto", "modify"};

#define NAME(tab, idx) name_in(tab, sizeof(tab) / sizeof((tab)[0]), idx)

// "name", "name %x" or "name %s" after the displacement field.
std::string with_d(const char *name, unsigned d)
{
    if (d == 0)
        return name;
    if (is_verdict(d))
        return fmt("%s %s", name, fwc_verdict_name(d));
    return fmt("%s %x", name, d);
}

// The mnemonic form; empty for an unknown opcode (reported here).
std::string form(uint32_t w)
{
    unsigned op = op_of(w), low = op & 0xf, d = w & 0xfff, imm = w & 0xffffff;
    unsigned sr = (w >> 12) & 0xf, x = (w >> 22) & 3;
    const char *name = nullptr;
    switch (group_of(w)) {
    case F_PUSH:
        name = push_names[low];
        switch (op) {
        case OP_PUSHL:
        case OP_PUSHS:
        case OP_PUSHB:
            return fmt("%s sr%u[%x] %s", name, sr, d, xform[x]);
        case OP_PUSHBLK:
            return fmt("%s sr%u[%x:%x] %s", name, sr, d, (w >> 16) & 0x3f, xform[x]);
        case OP_PUSHBLKA:
        case OP_PUSHLA:
        case OP_PUSHSA:
        case OP_PUSHBA:
            return fmt("%s sr%u %s", name, sr, xform[x]);
        case OP_POP:
        case OP_DUP:
            return fmt("%s %x", name, (w >> 12) & 0xfff);
        case OP_PUSHLIT:
        case OP_PUSHLITH:
        case OP_PUSHSETH:
        case OP_PUSHREG:
        case OP_PUSHSYM:
            return fmt("%s %x", name, imm);
        default:
            break;
        }
        break;
    case F_LOGIC:
        if ((name = NAME(logic_names, low)))
            return with_d(name, d);
        break;
    case F_COMP:
        if ((name = NAME(comp_names, low)))
            return with_d(name, d);
        break;
    case F_BIT:
        if (!(name = NAME(bit_names, low)))
            break;
        if (op <= OP_NOTB)
            return name;
        if ((op == OP_SHIFTL || op == OP_SHIFTR) && imm == 0)
            return name;
        return fmt("%s %x", name, imm);
    case F_LIST:
    case F_TAB: {
        name = group_of(w) == F_LIST ? NAME(list_names, low) : NAME(tab_names, low);
        if (!name)
            break;
        int k = static_cast<int>((w >> 12) & 0xf);
        unsigned tab = (w >> 16) & 0xff;
        if (op == OP_SETWTO || op == OP_PUTWTO)
            k = k > 0 ? k - 1 : 0;  // the timeout is not a key
        if (op == OP_SETWTO && d > 0 && !is_verdict(d))
            d--;
        if (d == 0)
            return fmt("%s %x %x", name, tab, static_cast<unsigned>(k));
        if (is_verdict(d))
            return fmt("%s %x %x %s", name, tab, static_cast<unsigned>(k), fwc_verdict_name(d));
        return fmt("%s %x %x %x", name, tab, static_cast<unsigned>(k), d);
    }
    case F_BRANCH:
        if (op != OP_BRANCH)
            break;
        if (is_verdict(d))
            return fmt("do %s", fwc_verdict_name(d));
        return fmt("branch %x", d);
    case F_ARITH:
        if (!(name = NAME(arith_names, low)))
            break;
        if (op == OP_SGN || imm == 0)
            return name;
        return fmt("%s %x", name, imm);
    case F_NET:
        if (op == OP_NETOF)
            return "netof";
        if (op == OP_INDOM || op == OP_NINDOM)
            return fmt("%s %x", op == OP_INDOM ? "indom" : "nindom", (w >> 12) & 0xfff);
        break;
    case F_CALL:
        if (op == OP_LOG) {
            unsigned bytes = w & 0x3ff, count = (w >> 10) & 0x7f, format = (w >> 17) & 0x7f;
            if (bytes)
                return fmt("log %x %x %x", format, count, bytes);
            return fmt("log %x %x", format, count);
        }
        if (op == OP_TRAP)
            return fmt("trap %x %x", d, (w >> 12) & 0xfff);
        break;
    case F_SEG:
        if (!(name = NAME(seg_names, low)))
            break;
        switch (op) {
        case OP_SETREG:
            if (d == 0xfff)
                return fmt("%s %x", name, sr);
            return fmt("%s %x %x", name, sr, d);
        case OP_GETREG:
            return fmt("%s %x", name, sr);
        default:
            if (d == 1)
                return fmt("%s %x", name, sr);
            return fmt("%s %x %x", name, sr, d);
        }
    default:
        interr(0, 0, "DissAsm", "unknown opcode <%08x>", w);
        return {};
    }
    interr(0, 0, "DissAsm", "unknown opcode: %d", op);
    return {};
}

} // namespace

const char *fwc_verdict_name(unsigned d)
{
    switch (d) {
    case V_DROP:
        return "drop";
    case V_REJECT:
        return "reject";
    case V_ACCEPT:
        return "accept";
    case V_HOLD:
        return "hold";
    case V_VANISH:
        return "vanish";
    default:
        return "?";
    }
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
