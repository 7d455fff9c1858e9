// The back end of the policy compiler: turns the parse tree of each
// statement into code blocks (rules), table, format and macro definitions
// and scope lines, and writes them to the output files (vals.h).
#pragma once

#include "fwc/ctree.h"
#include "fwc/pstate.h"

#include <cstdint>
#include <string>

// Deepest nesting of an expression (macro bodies included) that a rule may
// have; deeper ones are refused so that no recursion over the trees can
// run out of stack. A left-deep chain (a or b or c ...) counts as one
// level, however long.
constexpr int FWC_MAX_DEPTH = 2000;
// Most constructs one statement may expand to (macro uses included):
// FWC_MAX_WORK, or FWC_WORK_PER_NODE per node of the statement's parse
// tree and of the file's macro bodies when that is more.
constexpr long FWC_MAX_WORK = 200000;
constexpr long FWC_WORK_PER_NODE = 64;

// The back end's hooks; install with fwc_set_hooks(fwc_backend()).
FwcHooks *fwc_backend();

// Settings read at rule output.
extern int fw_optimize_level;

// Host-name resolution, on by default. Off (option -n, or FWC_NORESOLVE
// set to anything but "" or "0" in the environment), names are looked up
// in the local databases only (protocols, services, RPC programs,
// networks), never as host names, so a compile sends no query; a name
// nothing else knows is then the error "cannot find <name> anywhere".
extern int fwc_resolve_hosts;
// Whether the environment turns host-name resolution off.
bool fwc_noresolve_env();

// A host name as a dotted address: through a macro whose body is a
// constant, else through getsym ("hosts"). Empty when neither knows it.
std::string ident2ipaddr(const char *name);

// The path of the source being compiled: positions name it (in double
// quotes, as line markers do) until a line marker names a file.
void fwc_set_source_path(const char *path);

// Starts a new run: forgets symbols, id counters and the failure mark.
void fwc_new_run();
