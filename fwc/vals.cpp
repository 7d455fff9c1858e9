// Symbols, name tables, table and format definitions, scope lines.
#include "fwc/vals.h"

#include "fwc/derror.h"
#include "fwc/dissasm.h"
#include "fwc/pstate.h"

#include <cerrno>

// The output files. fwc_emit writes nothing to a null one, so leaving a file null turns that
// output off.
FILE *fwc_objf = nullptr;
FILE *fwc_tabf = nullptr;
FILE *fwc_logf = nullptr;
bool fwc_failed_before = false;

// Writes text when f is set. A failed write is reported through interr.
void fwc_emit(FILE *f, const std::string &text)
{
    if (f && fwc_write_text(f, text) < 0)
        interr(1, -1, "fwc_emit", "cannot write output file");
}

// ---- symbols ----------------------------------------------------------------

namespace {

// list owns every symbol in definition order. byname points into list for lookup. next_id numbers
// symbols as they are first touched.
struct SymbolTable {
    std::vector<std::unique_ptr<FwSymbol>> list;  // definition order
    std::unordered_map<std::string, FwSymbol *> byname;
    int next_id = 0;
};
SymbolTable syms;

int table_ids = 0;
int format_ids = 0;

FwcNames names;

} // namespace

const char *fwc_symkind_name(int kind)
{
    switch (kind) {
    case SYM_IFNAME: return "ifname";
    case SYM_HOSTNAME: return "hostname";
    case SYM_DOMAIN: return "domain";
    default: return "action";
    }
}

FwSymbol *AddSymbol(const char *name, int kind, const std::vector<std::string> *members)
{
    // A name already present returns its symbol as it is; the kind and members given here are then
    // ignored.
    if (FwSymbol *s = FindSymbol(name))
        return s;
    if (syms.list.size() >= FWC_MAX_SYMBOLS)
        interr(1, 0, "AddSymbol", "too many (%d) symbols", static_cast<int>(syms.list.size()) + 1);
    // A new symbol; members, when given, make it a group.
    auto s = std::make_unique<FwSymbol>();
    s->name = name;
    s->kind = kind;
    if (members) {
        s->members = *members;
        s->group = true;
    }
    FwSymbol *p = s.get();
    syms.list.push_back(std::move(s));
    // Keyed by the stored name, so the key does not depend on the caller's string.
    syms.byname.emplace(p->name, p);
    return p;
}

FwSymbol *FindSymbol(const char *name)
{
    auto it = syms.byname.find(name);
    return it == syms.byname.end() ? nullptr : it->second;
}

// Ids are given in the order of first touch, not definition. A symbol whose id is still negative
// is left out of both texts below.
int TouchSymbol(FwSymbol *s)
{
    if (s->id < 0)
        s->id = syms.next_id++;
    return s->id;
}

void fwc_reset_symbols()
{
    syms.byname.clear();
    syms.list.clear();
    syms.next_id = 0;
}

std::string fwc_symbols_text()
{
    std::vector<FwcSymbolLine> lines;
    for (const auto &s : syms.list) {
        // Actions and untouched symbols are skipped.
        if (s->id < 0 || s->kind == SYM_ACTION)
            continue;
        // Interface and host groups are not listed, but domain groups are.
        if (s->group && (s->kind == SYM_IFNAME || s->kind == SYM_HOSTNAME))
            continue;
        lines.push_back({fwc_symkind_name(s->kind), s->id, s->name, s->group, s->members});
    }
    return fwc_symbol_lines(std::move(lines));
}

std::string fwc_actions_text()
{
    std::string text;
    for (const auto &s : syms.list)
        if (s->kind == SYM_ACTION && s->id >= 0)
            text += fwc_action_line(s->name.c_str(), s->id);
    return text;
}

// ---- name tables -------------------------------------------------------------------

FwcNames &fwc_names() { return names; }

// Clears the names of one run's tables, macros and formats. The id counters are reset separately
// by fwc_reset_ids.
void fwc_new_names()
{
    names.tabs.clear();
    names.macros.clear();
    names.formats.clear();
}

int fwc_next_table_id()
{
    // Table ids run from 0 to FWC_MAX_TABLE_ID. The check comes before the increment, so the next
    // id after that range is refused.
    if (table_ids > FWC_MAX_TABLE_ID)
        userr(1, 0, "ERROR: too many tables: a run holds at most %d", FWC_MAX_TABLE_ID + 1);
    return table_ids++;
}

// Pre-increment: format ids start at 1, while table ids start at 0.
int fwc_next_format_id() { return ++format_ids; }

void fwc_reset_ids()
{
    table_ids = 0;
    format_ids = 0;
}

// ---- tables -------------------------------------------------------------------------

void fwc_make_table(const char *name, int kind, const std::vector<FwRow> &rows, const char *path,
                    const std::vector<FwAttr> &attrs, const char *format, const char *what)
{
    // The id is taken and the table's text written before the name checks below, so a refused
    // table still has its lines emitted.
    int id = fwc_next_table_id();
    std::string text = fwc_table_head(name, kind == TAB_DYNAMIC, id, format);
    if (path) {
        text += fwc_table_path(path);
    } else {
        // The loader reads each line as one row: a plain value is a row of
        // its own, a compound entry <a, b> one row of several words.
        for (const FwRow &r : rows)
            text += fwc_table_values(r.vals);
    }
    for (const FwAttr &a : attrs)
        text += fwc_table_attr(a.name.c_str(), a.vals);
    fwc_emit(fwc_tabf, text);

    // A table name may not repeat a table or a macro, and a named format must already be defined.
    if (names.tabs.count(name))
        userr(1, 0, "ERROR: %s identifier <%s> renamed", what, name);
    if (names.macros.count(name))
        userr(1, 0, "ERROR: %s identifier <%s> is also a macro identifier", what, name);
    if (format && !names.formats.count(format))
        userr(1, 0, "ERROR: unknown format <%s>", format);
    FwTable t;
    t.kind = kind;
    t.id = id;
    if (format)
        t.format = format;
    // emplace leaves an existing entry of the same name in place.
    names.tabs.emplace(name, std::move(t));
    fw_ntabs++;
    fw_ndefs++;
    if (kind == TAB_DYNAMIC)
        fw_ndtabs++;
    else
        fw_nstabs++;
}

// ---- formats -------------------------------------------------------------------------

void fwc_make_format(const char *name, const std::vector<FwFormEnt> &ents, CodeBlock *exprs,
                     int action)
{
    // Takes ownership of exprs at once, so the block is released whichever way the function
    // leaves.
    BlockPtr own(exprs);
    if (names.formats.count(name))
        userr(1, 0, "ERROR: format identifier <%s> renamed", name);
    FwFormat f;
    f.id = fwc_next_format_id();
    f.nentries = static_cast<int>(ents.size());
    f.action = action;
    f.exprs = std::move(own);
    std::string text = fwc_format_head(name, f.id);
    for (const FwFormEnt &e : ents)
        text += fwc_format_entry(e.field.c_str(), e.type.c_str());
    // The format's lines go to the log-format file before it is entered in the name table.
    fwc_emit(fwc_logf, text);
    names.formats.emplace(name, std::move(f));
}

// Three formats of one unnamed field each, with action -1 and no expressions.
void fwc_builtin_formats()
{
    fwc_make_format("__fw_if_format__", {{"", "int"}}, nullptr, -1);
    fwc_make_format("__fw_host_format__", {{"", "ipaddr"}}, nullptr, -1);
    fwc_make_format("__fw_net_format__", {{"", "ipaddr"}}, nullptr, -1);
}

// ---- scopes ----------------------------------------------------------------------------

void fwc_print_scope(const FwcScope &scope)
{
    std::vector<FwcScopeEntry> ents;
    for (const FwcScopeEnt &e : scope.ents)
        ents.push_back({e.ifaces, e.hosts});
    // The scope's entries are copied into the writer's entry type and emitted to the object file.
    fwc_emit(fwc_objf, fwc_scope_lines(scope.direction, ents));
}
