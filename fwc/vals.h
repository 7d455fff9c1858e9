// Names of the policy compiler: the name tables of one source file
// (tables, macros, formats), the symbols of the whole run (interfaces,
// hosts, domains, actions) with their id counter, and the output files of
// the source being compiled.
#pragma once

#include "fwc/ctree.h"
#include "fwc/ptree.h"

#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

// ---- limits that the instruction fields set -----------------------------------

constexpr int FWC_MAX_SYMBOLS = 8192;
constexpr int FWC_MAX_TABLE_ID = static_cast<int>(fc_field_max(FC_TAB));
constexpr int FWC_MAX_FORMAT_ID = static_cast<int>(fc_field_max(FC_LOGFMT));
constexpr int FWC_MAX_LOGVALS = static_cast<int>(fc_field_max(FC_LOGVALS));
constexpr int FWC_MAX_PARAMS = 127;
constexpr int FWC_MAX_SOURCES = 256;

// ---- output files of the source being compiled ------------------------------

extern FILE *fwc_objf;  // object file ("fc")
extern FILE *fwc_tabf;  // table file ("ft")
extern FILE *fwc_logf;  // log-format file ("lg")
// Set once a source file of the run has ended with errors: no rule code is
// written for the later ones.
extern bool fwc_failed_before;
// Writes text to one of the output files (null: nothing). A write error
// is an internal error.
void fwc_emit(FILE *f, const std::string &text);

// ---- symbols ------------------------------------------------------------------

enum FwSymKind { SYM_IFNAME, SYM_HOSTNAME, SYM_DOMAIN, SYM_ACTION };
const char *fwc_symkind_name(int kind);

struct FwSymbol {
    std::string name;
    int kind = SYM_IFNAME;
    int id = -1;                       // -1 until first used
    std::vector<std::string> members;  // groups
    bool group = false;
};

// The existing symbol of that name (whatever its kind), or a new one.
// More than 8192 symbols is the internal error "too many (%d) symbols".
FwSymbol *AddSymbol(const char *name, int kind, const std::vector<std::string> *members = nullptr);
FwSymbol *FindSymbol(const char *name);
// Gives the symbol its id on first use; returns the id.
int TouchSymbol(FwSymbol *s);
// Forgets every symbol and the id counter (a new run).
void fwc_reset_symbols();
// The symbol lines at the end of the object file.
std::string fwc_symbols_text();
// The action lines at the end of the log-format file.
std::string fwc_actions_text();

// ---- name tables of one source file ------------------------------------------------

enum { TAB_STATIC = 4, TAB_DYNAMIC = 6 };

struct FwTable {
    int kind = TAB_STATIC;
    int id = 0;
    std::string format;  // empty: none
};

struct FwFormat {
    int id = 0;
    int nentries = 0;
    int action = -1;     // symbol id, N << 12, or -1
    BlockPtr exprs;      // the entries' value expressions (may be null)
};

struct FwMacro;
using FwMacroPtr = std::shared_ptr<FwMacro>;

// A macro: its parameters and a private copy of its body's parse tree.
// Names of other macros and of tables in the body are bound to the
// definitions in force when the macro was defined.
struct FwMacro {
    std::string name;
    std::vector<std::string> params;
    bool has_params = false;
    const PNode *body = nullptr;  // null: a macro without a body
    std::vector<std::unique_ptr<PNode>> nodes;       // storage of the copy
    std::vector<std::unique_ptr<std::string>> strs;
    std::unordered_map<const PNode *, FwMacroPtr> bound;  // macro uses in the body
    std::unordered_map<const PNode *, FwTable> tables;    // table names in the body
};

struct FwcNames {
    std::unordered_map<std::string, FwTable> tabs;
    std::unordered_map<std::string, FwMacroPtr> macros;
    std::unordered_map<std::string, FwFormat> formats;
};
// The name tables of the file being compiled.
FwcNames &fwc_names();
// New empty name tables (start of a source file).
void fwc_new_names();

// Run-wide counters of table and format ids; reset for a new run.
int fwc_next_table_id();
int fwc_next_format_id();
void fwc_reset_ids();

// ---- tables ----------------------------------------------------------------------

// One row of a table body: a single value or a compound row; each is one
// line of the table file.
struct FwRow {
    std::vector<uint32_t> vals;
    bool compound = false;
};
// Checks and enters a static/dynamic table (kind TAB_STATIC/TAB_DYNAMIC)
// after writing its definition to the table file. path: a table read from
// a file. attrs: (name, values) of a dynamic table.
struct FwAttr {
    std::string name;
    std::vector<uint32_t> vals;
};
void fwc_make_table(const char *name, int kind, const std::vector<FwRow> &rows, const char *path,
                    const std::vector<FwAttr> &attrs, const char *format, const char *what);

// ---- formats ----------------------------------------------------------------------

struct FwFormEnt {
    std::string field, type;
};
// Defines a format; action: a symbol id, N << 12, or -1. Writes its lines
// to the log-format file.
void fwc_make_format(const char *name, const std::vector<FwFormEnt> &ents, CodeBlock *exprs,
                     int action);
// The three formats every file starts with.
void fwc_builtin_formats();

// ---- scopes -----------------------------------------------------------------------

struct FwcScope;
void fwc_print_scope(const FwcScope &scope);
