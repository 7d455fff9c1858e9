// The parser's statement bookkeeping and the back end's hooks.
//
// The grammar (nfwc.y) builds a parse tree per statement (ptree.h) and
// hands every finished piece to an FwcHooks object: the code generator
// implements it; the default one drops what it is given. A hook reports a
// user error with userr(1, ...); the statement is then abandoned and
// parsing resumes with the next statement.
#pragma once

#include "fwc/ptree.h"

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

// Scope directions.
enum { FWC_DIR_IN = 1, FWC_DIR_OUT = 2, FWC_DIR_BOTH = 3 };

// One "interfaces @ hosts" item of a scope.
struct FwcScopeEnt {
    std::vector<std::string> ifaces;
    std::vector<std::string> hosts;
};

// A scope record: direction and its entries; no entries means everything.
struct FwcScope {
    int direction = FWC_DIR_BOTH;
    std::vector<FwcScopeEnt> ents;
};

constexpr int FWC_MAX_SCOPES = 128;

class FwcHooks {
public:
    virtual ~FwcHooks() = default;
    // Start of a source file, before its first statement (create the name
    // tables, define the built-in formats, ...). The empty scope is already
    // on the scope stack.
    virtual void begin_program() {}
    // End of the source file, after its last statement (write the final
    // "do drop" and the symbol lines).
    virtual void end_program() {}
    // A rule statement, after its ';' (rule is null for an empty rule).
    // echo is the statement's echo text, first_line its first line.
    virtual void rule(const PNode *rule, const char *echo, int first_line) {}
    // A definition (P_TABDEF or P_MACRODEF), before its ';'.
    virtual void definition(const PNode *def) {}
    // "define name [(params)]": the body that follows is a macro body.
    virtual void macro_begin(const char *name, const PNode *params) {}
    // "name = format ... {": the entries that follow belong to a format.
    virtual void format_begin(const char *name) {}
    // "T[": the keys of a lookup in table T follow.
    virtual void table_ref(const char *name) {}
    // A scope was pushed (the record is on top of fwc_scopes()); the rules
    // that follow are in it. Raising an error here refuses the scope.
    virtual void scope_push(const FwcScope &scope) {}
    // The top scope was popped; top is the one now in force.
    virtual void scope_pop(const FwcScope &top) {}
    // The statement being parsed was abandoned after an error (leave macro
    // definition mode, drop partial state).
    virtual void statement_abandoned() {}
};

// ---- setting up a parse ---------------------------------------------------

// The back end (null: the default one, which drops every statement).
void fwc_set_hooks(FwcHooks *hooks);
FwcHooks *fwc_hooks();
// Base name of the source (export side files are named after it).
void fwc_set_source(const char *base);
// Directory of the export side files; null: $FWTMP, else FWDIR's "tmp".
void fwc_set_tmpdir(const char *dir);

// Parse one source (yyparse over it) and clean up everything the parse
// held, also when an FwcExit or another exception passes through.
// Returns 0 when the input was accepted (after any error recovery), 1 when
// the parse was abandoned (a syntax error left unrecovered at the end of
// the input, or "yacc stack overflow"; yyparse itself returns 2 for the
// latter).
int fwc_parse_file(FILE *fp);
int fwc_parse_string(const char *buf, size_t len);

// ---- state read by the back end --------------------------------------------

const std::vector<FwcScope> &fwc_scopes();
int fwc_first_line();      // first line of the statement being parsed
bool fwc_in_macro();       // inside a "define" body

// "packet <n>": n above 4095 gives "WARNING: cannot log this much (%d)" and
// 4095 is used.
uint32_t fwc_packet_count(uint32_t n);

// ---- used by the grammar --------------------------------------------------

void fwc_program_begin();
void fwc_program_end();
void fwc_statement_begin();
void fwc_rule_done(const PNode *rule);
void fwc_definition(PNode *def);
void fwc_definition_done();
void fwc_error_stat();
void fwc_rule_failed();
void fwc_macro_begin(const char *name, const PNode *params);
void fwc_scope_push(const PNode *scope);
void fwc_scope_pop();
void fwc_dump(const char *text, const char *suffix);

// Parser stack storage (tracked, see fwc_parse_file) and the trace state.
void *fwc_stack_malloc(size_t n);
void fwc_stack_free(void *p);
void fwc_trace_reset();
