#include "fwc/pstate.h"

#include "fwc/derror.h"
#include "fwc/fwlex.h"
#include "fwc/nfwc.hpp"
#include "fwu/fwdir.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <set>

extern int yychar;

void fwc_trace_reset();

namespace {

FwcHooks default_hooks;

struct ParseState {
    FwcHooks *hooks = &default_hooks;
    std::string source = "stdin";
    std::string tmpdir;        // empty: from the environment
    std::vector<FwcScope> scopes;
    size_t stat_scopes = 0;    // scope depth at the start of the statement
    int first_line = 0;
    bool in_macro = false;
    std::set<void *> stacks;   // parser stacks grown on the heap
};

ParseState P;

} // namespace

void fwc_set_hooks(FwcHooks *hooks) { P.hooks = hooks ? hooks : &default_hooks; }
FwcHooks *fwc_hooks() { return P.hooks; }
void fwc_set_source(const char *base) { P.source = base && *base ? base : "stdin"; }
void fwc_set_tmpdir(const char *dir) { P.tmpdir = dir ? dir : ""; }

const std::vector<FwcScope> &fwc_scopes() { return P.scopes; }
int fwc_first_line() { return P.first_line; }
bool fwc_in_macro() { return P.in_macro; }

uint32_t fwc_packet_count(uint32_t n)
{
    if (n > 4095) {
        userr(0, 1, "WARNING: cannot log this much (%d)", static_cast<int>(n));
        n = 4095;
    }
    return n;
}

// ---- parser stacks ------------------------------------------------------

void *fwc_stack_malloc(size_t n)
{
    void *p = malloc(n);
    if (p)
        P.stacks.insert(p);
    return p;
}

void fwc_stack_free(void *p)
{
    if (p) {
        P.stacks.erase(p);
        free(p);
    }
}

// ---- running a parse ------------------------------------------------------

namespace {

// Everything a parse holds, given back however the parse ends.
struct ParseGuard {
    ParseGuard()
    {
        pt_reset();
        fwc_trace_reset();
    }
    ~ParseGuard()
    {
        fwc_set_recovery(false);
        for (void *p : P.stacks)
            free(p);
        P.stacks.clear();
        P.scopes.clear();
        P.in_macro = false;
        pt_reset();
    }
};

} // namespace

int fwc_parse_file(FILE *fp)
{
    ParseGuard guard;
    fwc_lex_file(fp);
    return yyparse() ? 1 : 0;
}

int fwc_parse_string(const char *buf, size_t len)
{
    ParseGuard guard;
    fwc_lex_string(buf, len);
    return yyparse() ? 1 : 0;
}

// ---- statement actions ----------------------------------------------------

// Runs a hook at a point where no statement is left to abandon (between
// statements, at the start and end of the program): an error it reports is
// counted and parsing goes on.
template <class F>
static void guarded(F f)
{
    try {
        f();
    } catch (const FwcAbandon &) {
        fw_nerrs++;
    }
}

static bool has_string_value(int tok)
{
    switch (tok) {
    case IDENT: case DOMAIN_NAME: case EXPIRES: case REFRESH: case LIMIT:
    case EXPCALL: case KEEP: case NEXPIRES: case DUMP:
        return true;
    default:
        return false;
    }
}

// Empties the parse arena between statements. The first token of the next
// statement may already be read; its text is carried over.
static void reclaim()
{
    if (yychar != YYEMPTY && has_string_value(yychar) && yylval.str) {
        std::string keep = yylval.str;
        pt_reset();
        yylval.str = pt_strndup(keep.data(), keep.size());
    } else {
        pt_reset();
    }
}

void fwc_program_begin()
{
    P.scopes.clear();
    P.scopes.emplace_back();  // the empty scope: everything
    P.in_macro = false;
    fw_stat_start();
    fwc_set_recovery(true);
    P.first_line = fw_at_line();
    guarded([] { P.hooks->begin_program(); });
}

void fwc_program_end()
{
    guarded([] { P.hooks->end_program(); });
    fwc_set_recovery(false);
}

void fwc_statement_begin()
{
    reclaim();
    P.first_line = fw_at_line();
    P.stat_scopes = P.scopes.size();
}

void fwc_rule_done(const PNode *rule)
{
    const char *echo = fw_stat_end();
    P.hooks->rule(rule, echo, P.first_line);
    fw_stat_start();
    P.first_line = fw_at_line();
}

void fwc_rule_failed()
{
    // The rule's ';' was read when its error came: the next statement
    // starts right here.
    fw_nerrs++;
    guarded([] { P.hooks->statement_abandoned(); });
    fw_stat_start();
    P.first_line = fw_at_line();
}

void fwc_definition(PNode *def)
{
    P.hooks->definition(def);
    if (def->kind == P_MACRODEF)
        P.in_macro = false;
}

void fwc_definition_done() { fw_stat_start(); }

void fwc_macro_begin(const char *name, const PNode *params)
{
    P.in_macro = true;
    P.hooks->macro_begin(name, params);
}

void fwc_error_stat()
{
    fw_nerrs++;
    P.in_macro = false;
    // Scopes pushed by the abandoned statement are not followed by their
    // pop: undo them here.
    while (P.scopes.size() > P.stat_scopes && P.scopes.size() > 1) {
        P.scopes.pop_back();
        guarded([] { P.hooks->scope_pop(P.scopes.back()); });
    }
    guarded([] { P.hooks->statement_abandoned(); });
    fw_stat_start();
}

static std::vector<std::string> names(const PNode *list)
{
    std::vector<std::string> v;
    for (const PNode *n = list ? list->first : nullptr; n; n = n->next)
        v.emplace_back(n->str);
    return v;
}

void fwc_scope_push(const PNode *scope)
{
    if (P.scopes.size() >= FWC_MAX_SCOPES)
        interr(1, 0, "push_scope", "too many scopes");
    FwcScope s;
    s.direction = static_cast<int>(scope->num);
    for (const PNode *e = scope->first; e; e = e->next)
        s.ents.push_back({names(e->kid[0]), names(e->kid[1])});
    P.scopes.push_back(std::move(s));
    try {
        P.hooks->scope_push(P.scopes.back());
    } catch (...) {
        P.scopes.pop_back();
        throw;
    }
}

void fwc_scope_pop()
{
    if (P.scopes.size() <= 1)
        interr(1, 0, "pop_scope", "scope stack empty. bad pop");
    P.scopes.pop_back();
    guarded([] { P.hooks->scope_pop(P.scopes.back()); });
}

// ---- export side files ------------------------------------------------------

static std::string tmpdir()
{
    if (!P.tmpdir.empty())
        return P.tmpdir;
    if (const char *e = getenv("FWTMP"); e && *e)
        return e;
    return fwdir.empty() ? std::string("tmp") : fwdir + "/tmp";
}

// The suffix names a file in the temporary directory: it may not climb out
// of it or name a directory.
static bool safe_suffix(const char *s)
{
    if (!*s || strcmp(s, ".") == 0 || strstr(s, "..") || strchr(s, '/'))
        return false;
    for (const char *p = s; *p; p++)
        if (!(isalnum(static_cast<unsigned char>(*p)) || *p == '_' || *p == '-' || *p == '.'))
            return false;
    return true;
}

void fwc_dump(const char *text, const char *suffix)
{
    if (!safe_suffix(suffix))
        userr(1, 0, "ERROR: bad export suffix <%s>", suffix);
    std::string path = tmpdir() + "/" + P.source;
    if (suffix[0] != '.')
        path += '.';
    path += suffix;
    FILE *fp = fopen(path.c_str(), "w");
    if (!fp) {
        derror(0, 0, -1, "Cannot open '%s'", path.c_str());
        userr(1, 0, "ERROR: cannot dump string to '%s'", path.c_str());
    }
    size_t n = strlen(text);
    bool ok = fwrite(text, 1, n, fp) == n;
    ok = (fclose(fp) == 0) && ok;
    if (!ok)
        userr(1, 0, "ERROR: cannot dump string to '%s'", path.c_str());
}
