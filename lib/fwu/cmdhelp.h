// The help texts of every command of the system: one row per command (the
// subcommands of fw, the compiler, the daemon and the filter engine), each
// with its synopsis, a line saying what it does and one line per option.
// The master command's usage text, each command's --help and the manual
// pages are all made from these rows, so they cannot disagree.
#pragma once

#include <cstdio>

struct fw_help_opt {
    const char *opt;   // "-max num", "-q queue", or a ctl command word
    const char *text;  // one line
};

struct fw_help {
    const char *name;      // the command name ("load") or program ("fwengine")
    const char *alias;     // another name for the same command, or null
    const char *synopsis;  // without "Usage: "
    const char *what;      // one line: what it does
    bool h_free;           // "-h" asks for the text too (the command has no -h)
    const char *heading;   // heading of the option list (null: "Options:")
    const fw_help_opt *opts;  // closed by a row with a null opt; null: none
    const char *more;      // further lines after the options, or null
};

// The rows, closed by a row with a null name; the master command's usage
// text lists the first FW_HELP_MAIN rows as its main synopses and the rest
// after "Also available:".
extern const fw_help fw_helps[];
constexpr int FW_HELP_MAIN = 6;

// The row of a command or program name (or its alias); null when none.
const fw_help *fw_help_find(const char *name);

// Writes a row's text: "Usage: " and the synopsis, what it does, the
// option lines. The token "@SYSCONF@" in any text stands for the system
// configuration file, written as sysconf.
void fw_help_print(FILE *out, const fw_help *h, const char *sysconf);

// The path of the system configuration file of this installation
// ($FWDIR/conf/sys.conf), as the usage texts show it.
const char *fw_help_sysconf();

// True when the arguments ask for the help text of the row: argv[1] is
// "--help", or "-h" for a row whose command has no -h of its own.
bool fw_help_wanted(const fw_help *h, int argc, char **argv);

// When the arguments ask for it, prints the row's text on standard output
// and ends the process with status 0.
void fw_help_check(const char *name, int argc, char **argv);

// The usage line of a command ("Usage: " and the synopsis) on standard
// error, ending the process with status 1: the answer to a usage error.
[[noreturn]] void fw_help_usage(const char *name);
