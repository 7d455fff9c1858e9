/*
 * Routes all of the compiler's text through fwc_out and builds its three kinds of messages. An
 * installed sink receives each text with its stream number and argument. Without one, stream 1
 * goes to stdout and any other stream goes to stderr. derror, interr and userr each build a prefix
 * (program name or source position), add the formatted text and an optional system error text, and
 * hand the line to fwc_out. Ending the process goes through fwc_exit and its optional handler.
 * userr reads the recovery flag to choose between throwing FwcAbandon and counting an error, and
 * fwc_add_counters folds the per-file counters into the run totals.
 */
#include "fwc/derror.h"

#include "fwc/fwlex.h"
#include "fwu/error.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>

int fw_debug_level = 0;
int fw_verbose = 0;

int fw_nrules, fw_ndefs, fw_nerrs, fw_nlines, fw_ntabs, fw_nstabs, fw_ndtabs, fw_nmacros;
int fw_total_nrules, fw_total_ndefs, fw_total_nerrs, fw_total_nlines, fw_total_ntabs,
    fw_total_nstabs, fw_total_ndtabs, fw_total_nmacros;

void fwc_add_counters()
{
    fw_total_nrules += fw_nrules;
    fw_total_ndefs += fw_ndefs;
    fw_total_nerrs += fw_nerrs;
    fw_total_nlines += fw_nlines;
    fw_total_ntabs += fw_ntabs;
    fw_total_nstabs += fw_nstabs;
    fw_total_ndtabs += fw_ndtabs;
    fw_total_nmacros += fw_nmacros;
    fw_nrules = fw_ndefs = fw_nerrs = fw_nlines = 0;
    fw_ntabs = fw_nstabs = fw_ndtabs = fw_nmacros = 0;
}

void fwc_reset_counters()
{
    // Folding first also leaves the per-file counters at zero; the totals it has just grown are
    // then cleared as well.
    fwc_add_counters();
    fw_total_nrules = fw_total_ndefs = fw_total_nerrs = fw_total_nlines = 0;
    fw_total_ntabs = fw_total_nstabs = fw_total_ndtabs = fw_total_nmacros = 0;
}

// ---- output ---------------------------------------------------------------

static fwc_sink_t sink_fn = nullptr;
static void *sink_arg = nullptr;

void fwc_set_sink(fwc_sink_t fn, void *arg)
{
    sink_fn = fn;
    // The argument is dropped with the function, so a later sink gets only the argument given
    // along with it.
    sink_arg = fn ? arg : nullptr;
}

void fwc_out(int stream, const char *text)
{
    if (sink_fn) {
        sink_fn(stream, text, sink_arg);
        return;
    }
    if (stream == 1) {
        fputs(text, stdout);
    } else {
        // Flushing stdout first keeps text already buffered there ahead of the message when both
        // streams reach one terminal.
        fflush(stdout);
        fputs(text, stderr);
    }
}

void fwc_printf(int stream, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    std::string s = fw_vformat(fmt, ap);
    va_end(ap);
    fwc_out(stream, s.c_str());
}

// ---- ending the process -----------------------------------------------------

static fwc_exit_t exit_fn = nullptr;

void fwc_set_exit_handler(fwc_exit_t fn) { exit_fn = fn; }

void fwc_exit(int status)
{
    // A handler that throws, such as fwc_throw_exit, skips the flush and exit below; a handler
    // that returns falls through to them.
    if (exit_fn)
        exit_fn(status);
    fflush(stdout);
    exit(status);
}

void fwc_throw_exit(int status) { throw FwcExit{status}; }

// ---- recovery point ---------------------------------------------------------

static bool recovery = false;

void fwc_set_recovery(bool on) { recovery = on; }
bool fwc_recovery_set() { return recovery; }

// ---- the three message routines ------------------------------------------

// Finishes a message begun in msg: the formatted text, then, for a non-zero
// errflag, ": " and the text of errflag (of the saved errno when negative),
// and the newline; the line goes to the error stream.
static void put_message(std::string msg, int errflag, int saved, const char *fmt, va_list ap)
{
    msg += fw_vformat(fmt, ap);
    if (errflag) {
        msg += ": ";
        msg += strerror(errflag < 0 ? saved : errflag);
    }
    msg += '\n';
    fwc_out(2, msg.c_str());
}

void derror(int level, int status, int errflag, const char *fmt, ...)
{
    // Saved before any formatting or output can change errno; an errflag below zero reports this
    // value, and it is restored for the caller.
    int saved = errno;
    if (level <= fw_debug_level) {
        std::string msg;
        if (ProgName) {
            msg += ProgName;
            msg += ": ";
        }
        va_list ap;
        va_start(ap, fmt);
        put_message(std::move(msg), errflag, saved, fmt, ap);
        va_end(ap);
    }
    if (status)
        fwc_exit(status);
    errno = saved;
}

static std::string position()
{
    std::string s = fw_at_file();
    s += ", line ";
    s += std::to_string(fw_at_line());
    s += ": ";
    return s;
}

void interr(int status, int errflag, const char *func, const char *fmt, ...)
{
    int saved = errno;
    std::string msg = position();
    msg += "INTERNAL ERROR in ";
    msg += func ? func : "?";
    msg += ": ";
    va_list ap;
    va_start(ap, fmt);
    put_message(std::move(msg), errflag, saved, fmt, ap);
    va_end(ap);
    if (status)
        fwc_exit(status);
    // An error is counted only when the process goes on and a system error was reported.
    if (errflag)
        fw_nerrs++;
    errno = saved;
}

// Prints a user message; true when the statement must be abandoned.
static bool userr_report(int err, int warn, const char *fmt, va_list ap)
{
    // With err set and a recovery point, the message is printed and then the caller throws, so no
    // error is counted here.
    if (err || warn || fw_verbose)
        put_message(position(), 0, 0, fmt, ap);
    if (!err)
        return false;
    if (recovery)
        return true;
    // Without a recovery point the statement is not abandoned; userr returns normally with one
    // more error counted.
    fw_nerrs++;
    return false;
}

void userr(int err, int warn, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    bool abandon = userr_report(err, warn, fmt, ap);
    va_end(ap);
    if (abandon)
        throw FwcAbandon{};
}
