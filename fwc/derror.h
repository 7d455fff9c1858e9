// Messages of the policy compiler: debug and driver messages (derror),
// internal errors (interr) and user messages (userr), the per-file and
// per-run counters, and the recovery point through which an "ERROR:"
// abandons the statement being parsed.
#pragma once

#include <cstdarg>
#include <stdexcept>

// Settings read by the message routines (set by the compiler's options).
extern int fw_debug_level;   // -d / -dN
extern int fw_verbose;       // -v: notes are printed too

// Per-file counters; yywrap adds them to the run totals and clears them.
extern int fw_nrules, fw_ndefs, fw_nerrs, fw_nlines, fw_ntabs, fw_nstabs, fw_ndtabs, fw_nmacros;
extern int fw_total_nrules, fw_total_ndefs, fw_total_nerrs, fw_total_nlines, fw_total_ntabs,
    fw_total_nstabs, fw_total_ndtabs, fw_total_nmacros;

// Adds the per-file counters to the totals and clears them.
void fwc_add_counters();
// Clears per-file counters and totals (a new run).
void fwc_reset_counters();

// Where the compiler's text goes: stream 1 is standard output (parser
// trace, scanner output), stream 2 standard error (every message). The
// default sink writes to stdout/stderr; tests and the fuzzer install their
// own. A null function restores the default.
using fwc_sink_t = void (*)(int stream, const char *text, void *arg);
void fwc_set_sink(fwc_sink_t fn, void *arg);
void fwc_out(int stream, const char *text);
void fwc_printf(int stream, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

// Every place where the compiler ends the process goes through fwc_exit.
// The default handler calls exit(); an embedding (tests, the fuzzer) may
// install one that throws FwcExit instead. The handler must not return.
struct FwcExit {
    int status;
};
using fwc_exit_t = void (*)(int status);
void fwc_set_exit_handler(fwc_exit_t fn);
[[noreturn]] void fwc_exit(int status);
// An exit handler that throws FwcExit{status}.
[[noreturn]] void fwc_throw_exit(int status);

// Thrown by userr for an "ERROR:" while a recovery point is set; the parser
// catches it, abandons the statement and resumes after the next ';'.
struct FwcAbandon {};

// The recovery point: set by the grammar at the start of each source file,
// cleared when the parse ends.
void fwc_set_recovery(bool on);
bool fwc_recovery_set();

// derror(level, status, errflag, fmt, ...): printed when level is not above
// fw_debug_level, as "[prog: ]message[: syserr]\n"; errflag < 0 means the
// current errno, > 0 that error number. A non-zero status ends the process.
void derror(int level, int status, int errflag, const char *fmt, ...)
    __attribute__((format(printf, 4, 5)));

// interr(status, errflag, function, fmt, ...): internal error, always
// printed as "file, line N: INTERNAL ERROR in function: message[: syserr]\n".
// A non-zero status ends the process; otherwise a reported system error
// counts one error.
void interr(int status, int errflag, const char *func, const char *fmt, ...)
    __attribute__((format(printf, 4, 5)));

// userr(error, warning, fmt, ...): "file, line N: message\n", printed when
// either flag is set or in verbose mode. With the error flag, the current
// statement is abandoned (FwcAbandon is thrown while a recovery point is
// set; otherwise one error is counted here).
void userr(int err, int warn, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
