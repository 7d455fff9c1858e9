// The help texts of every command: one table of rows (cmdhelp.h).
#include "fwu/cmdhelp.h"

#include "fwu/fwdir.h"
#include "fwu/fwfile.h"

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// The two options every command that takes targets reads (fw_args).
#define TARGET_OPTS                                                                                                  \
    {"-all", "take the targets from the system configuration file @SYSCONF@"},                                      \
        {"-conf file", "take the targets from file instead"}

// The first two rows, from TARGET_OPTS, carry "@SYSCONF@", which fw_help_print replaces with the
// configuration path. Like every table here, this one ends with a null row, because the print loop
// stops at the first null opt.
const fw_help_opt load_opts[] = {
    TARGET_OPTS,
    {"-e", "do not compile: install the files compiled earlier (in $FWTMP or $FWDIR/tmp)"},
    {"-n", "compile and check the policy, install nothing"},
    {"-f", "keep the compiled files after the installation"},
    {"-d", "debug traces"},
    {"-v", "verbose"},
    {"-s", "ends at once with status 0: the state is always saved"},
    {nullptr, nullptr},
};
// -n and -s are listed here so that the help shows them as accepted, although their text says they
// change nothing.
const fw_help_opt unload_opts[] = {
    TARGET_OPTS,
    {"-d", "debug traces"},
    {"-v", "verbose"},
    {"-n", "accepted, no effect"},
    {"-s", "accepted, no effect"},
    {nullptr, nullptr},
};
// These rows print in this order, after the two target rows. The stat row's closing text says that
// a first letter is enough, so the long words shown here are only the full spellings.
const fw_help_opt stat_opts[] = {
    TARGET_OPTS,
    {"-short", "one line per host, with the interfaces and directions"},
    {"-long", "the short layout with the counts of each interface and direction"},
    {"-inactive", "list interfaces without packets too"},
    {"-n", "every host counts as remote"},
    {"-d", "debug traces"},
    {nullptr, nullptr},
};
// The default of 16 appears only in the text. This table holds help text and no values, so it must
// be changed together with the code that reads -max.
const fw_help_opt tab_opts[] = {
    TARGET_OPTS,
    {"-short", "one line per table: host, name, id and number of values"},
    {"-max num", "show at most num entries of each table (default 16)"},
    {"-table name", "show only this table (may be repeated)"},
    {"-u", "no limit on the entries shown"},
    {"-d", "debug traces"},
    {nullptr, nullptr},
};
// The shortest target table: the target rows, one debug flag and the null row that ends it.
const fw_help_opt dbload_opts[] = {
    TARGET_OPTS,
    {"-d", "debug traces"},
    {nullptr, nullptr},
};
// There are no target rows here, because log reads a log file. The log row sets h_free to false,
// since "-h host" is one of its filters, so "-h" never asks for this help.
const fw_help_opt log_opts[] = {
    {"-f", "follow the log as it grows (across fw logswitch)"},
    {"-t", "with -f: only records that arrive from now on"},
    {"-n", "no address-to-name resolution"},
    {"-l", "full dates in every line"},
    {"-o", "follow the log and write each new record as an attributed set"},
    {"-A", "alert mode (alertd): run the alert commands of new records, print nothing"},
    {"-c action", "only records with this action (accept, drop, reject, ...); may be repeated"},
    {"-h host", "only records that host logged"},
    {"-k keyword", "only records whose action text is keyword"},
    {"-s time", "start time (also -start)"},
    {"-e time", "end time (also -end)"},
    {"-b start end", "start and end time"},
    {"-d", "debug output"},
    {nullptr, nullptr},
};
// These are ctl command words, not options. The ctl row gives the heading "Commands:", so they
// print under it instead of "Options:". Words longer than 20 characters, such as "kdebug [-i |
// [-f] -o]" (21) or "ip_forwarding value [-m image]", get a line of their own, with the text
// indented below.
const fw_help_opt ctl_cmds[] = {
    {"install", "tell the engine to take packets"},
    {"uninstall", "tell the engine to stop taking packets"},
    {"debug option|id ...", "set the engine's debug mask (without arguments: the known options)"},
    {"kdebug [-i | [-f] -o]", "print the engine's debug buffer (-i: read it from standard input, -o: copy it raw, "
                              "-f: follow)"},
    {"resetdom", "forget the engine's domain answers"},
    {"accept", "install code that accepts every packet on every interface"},
    {"ip_forwarding value [-m image]", "set forwarding: always, never, default or a number"},
    {"forwarding value [-m image]", "the same"},
    {"__forward", "turn forwarding on in the engine"},
    {"__unforward", "turn forwarding off in the engine"},
    {"pstat", "print the engine's counters"},
    {"iflist", "print the engine's interface list"},
    {"ctl command [args]", "the same commands again"},
    {nullptr, nullptr},
};
// -h is not among these options, so the putkey row sets h_free to true and "fw putkey -h" prints
// this help.
const fw_help_opt putkey_opts[] = {
    {"-s", "do not set the S/KEY secret this host answers the hosts with"},
    {"-c", "do not set the S/KEY chains the hosts answer this host along"},
    {"-k num", "length of the S/KEY chains (100)"},
    {"-n myname", "this host's authentication name"},
    {"-p pswd", "the secret (shows in process listings; without -p it is asked for, or read from standard input)"},
    {"-v", "verbose"},
    {"-d", "debug traces"},
    {nullptr, nullptr},
};
// "-SIGNAL" is shown literally, as a pattern for any signal option. It is help text and is not
// matched against any arguments.
const fw_help_opt kill_opts[] = {
    {"-t", "only test that the daemon runs (signal 0)"},
    {"-SIGNAL", "send this signal (a number, or a name such as HUP) instead of TERM"},
    {nullptr, nullptr},
};
// These options belong to the fetch row. Its closing text notes that the host name localhost
// stands for this host.
const fw_help_opt fetch_opts[] = {
    {"-d", "debug traces"},
    {"-n", "every host counts as remote"},
    {nullptr, nullptr},
};
// This is a single-option table. It still needs the null row, because fw_help_print walks it until
// the first null opt.
const fw_help_opt logswitch_opts[] = {
    {"-n", "rename the log without telling fwd"},
    {nullptr, nullptr},
};
// Like log, replay uses "-h host" as a real option, so its row sets h_free to false and only
// "--help" prints this text.
const fw_help_opt replay_opts[] = {
    {"-i interface", "the interface the packets arrive on or leave by (default all)"},
    {"-d in|out", "the direction (default in)"},
    {"-h host", "the host whose code runs (may be repeated)"},
    {"-x file", "compare each packet's verdict with the expectations in file"},
    {"-q", "print only the summary"},
    {"-s", "run the installed local state instead of a compiled policy"},
    {nullptr, nullptr},
};
// "-dN" and "-ON" print exactly as written. The comp row has the alias "fwc", so
// fw_help_find("fwc") also reaches this table.
const fw_help_opt comp_opts[] = {
    {"-v", "verbose: notes too"},
    {"-y", "parser trace"},
    {"-n", "do not resolve host names (also FWC_NORESOLVE=1)"},
    {"-dN", "debug level N (-d alone: 1)"},
    {"-ON", "optimization level N (-O alone: 4; -O0: none)"},
    {"-o file", "write the code of every source to file"},
    {"-t file", "write the tables of every source to file"},
    {"-l file", "write the log formats of every source to file"},
    {"-b order", "byte order of the compiling host"},
    {nullptr, nullptr},
};
// These options belong to the fwd row, whose alias is "d". The chain length default (100) is
// stated only in this text.
const fw_help_opt fwd_opts[] = {
    {"-w", "no management service"},
    {"-d", "debug traces; stay in the foreground"},
    {"-l", "no logging at all"},
    {"-n", "no local logging (the engine's log is not collected)"},
    {"-r", "do not retry a failed connection to the log servers"},
    {"-A", "do not start the alert daemon"},
    {"-i interface", "the interface towards the management station"},
    {"-k number", "chain length (default 100)"},
    {nullptr, nullptr},
};
// The queue options. The queue row's closing text explains the on, off and status words, which are
// not listed in this table.
const fw_help_opt queue_opts[] = {
    {"-n", "print the rules, change nothing"},
    {"-q num", "the engine's queue number (default 0)"},
    {"-b", "fail open: while no engine serves the queue the kernel lets the traffic pass (warns)"},
    {"-m nft|iptables", "the rules' form: iptables-nft (the default where it is installed) or nftables"},
    {nullptr, nullptr},
};
// These options belong to the fwengine row, a program of its own and not an fw subcommand. The -b
// and -6 texts depend on -q, and they say so only in words.
const fw_help_opt engine_opts[] = {
    {"-D", "detach; write log/fwengine.pid"},
    {"-d", "debug traces"},
    {"-E", "start empty: do not install the saved state first (tests)"},
    {"-q queue", "decide the live packets of netfilter queue number queue"},
    {"-b", "with -q: let packets pass when the queue is full"},
    {"-6", "with -q: let IPv6 packets pass undecided (warns; by default they are dropped)"},
    {nullptr, nullptr},
};

}  // namespace

// Each row fills the fields in order: name, alias, synopsis, what, h_free, heading, opts, more.
// The first six rows (load, unload, stat, tab, log, putkey) are the main synopses, because
// FW_HELP_MAIN is 6, so inserting or moving a row above dbload changes that list. Every "what"
// begins with "# ", which fw_help_print strips. The all-null last row ends the search in
// fw_help_find.
const fw_help fw_helps[] = {
    // The master command's main synopses.
    {"load", nullptr, "fw load [opts] [-e] [-n] [-f] [-d] [-v] [kestrel-file | rule-base] targets",
     "# install targets", true, nullptr, load_opts,
     "A rule base (file.W) is turned into a policy script first; a script (file.pf) is compiled with fwc.\n"
     "Without targets the policy goes on every interface of this host."},
    {"unload", nullptr, "fw unload [opts] [-d] [-v] targets", "# uninstall targets", true, nullptr, unload_opts,
     nullptr},
    {"stat", nullptr, "fw stat [opts] [-long] [-short] [-inactive] [-n] [-d] targets", "# display status", true,
     nullptr, stat_opts, "For all options, only the first character is required (e.g., -l, -s)."},
    {"tab", nullptr, "fw tab [opts] [-short] [-max num] [-table name] [-u] [-d] targets", "# table content", true,
     nullptr, tab_opts, "For all options, only the first character is required (e.g., -m, -t)."},
    {"log", "alertd",
     "fw log [-f[t]] [-n] [-l] [-o] [-A] [-d] [-c action] [-h host] [-k keyword] [-start time] [-end time] "
     "[-b start end] [log]",
     "# display log", false, nullptr, log_opts,
     "Without a log file, the log of this installation (log/fw.log). Option letters may be combined (-ft)."},
    {"putkey", nullptr, "fw putkey [-serve] [-client] [-d | -p pswd] hosts", "# client server keys", true, nullptr,
     putkey_opts,
     "Run it on both hosts with the same secret (at least 4 characters). A host is a numeric address or a host\n"
     "of the objects database; \"any\" sets the vnta password for every host."},
    // Also available.
    {"dbload", nullptr, "fw dbload [opts] [-d] targets", "# install the databases only", true, nullptr, dbload_opts,
     nullptr},
    {"logswitch", nullptr, "fw logswitch [-n] [oldlog]", "# start a new log file", true, nullptr, logswitch_opts,
     "The current log is renamed oldlog (default: the date and time) and fwd starts a new one."},
    {"kill", nullptr, "fw kill [-t | -SIGNAL] procname ...", "# signal a daemon (fwd, fwengine)", true, nullptr,
     kill_opts, "The process id is read from log/procname.pid."},
    {"gen", nullptr, "fw gen rule-base ...", "# policy script of a rule base", true, nullptr, nullptr,
     "The script goes to standard output."},
    {"fetch", nullptr, "fw fetch [-d] [-n] master-host1 [m-h2 m-h3 ..]", "# install a saved policy", true, nullptr,
     fetch_opts, "localhost installs the policy saved on this host."},
    {"ctl", nullptr, "fw ctl command [args]", "# control the filter engine", true, "Commands:", ctl_cmds, nullptr},
    {"replay", nullptr, "fw replay [-i interface] [-d in|out] [-h host]... [-x expectations] [-q] {policy | -s} capture",
     "# decide the packets of a capture", false, nullptr, replay_opts,
     "policy names compiled files (policy.fc, .ft, .lg in $FWTMP or $FWDIR/tmp); capture is a pcap or pcapng file."},
    {"queue", nullptr, "fw queue on|off|status [-n] [-q num] [-b] [-m nft|iptables]",
     "# hand the traffic to the engine", true, nullptr, queue_opts,
     "on: queue the INPUT, FORWARD and OUTPUT traffic (IPv4 and IPv6) of every interface but lo to the engine.\n"
     "The queue fails closed: without a running engine (fwengine -q num) the kernel drops that traffic.\n"
     "off: remove those rules (the kernel decides alone again). status: show whether they are in place."},
    {"comp", "fwc", "fwc [-v] [-y] [-n] [-dN] [-ON] [-o file] [-t file] [-l file] [-b order] [sourcefiles]",
     "# compile policy scripts", true, nullptr, comp_opts,
     "fwc runs the C preprocessor (definitions from $FWDIR/lib) and then fw comp, which takes the same options.\n"
     "The compiled files go to $FWTMP or $FWDIR/tmp: source.fc (code), source.ft (tables), source.lg (log "
     "formats).\n"
     "Without sources the script is read from standard input (not from a terminal)."},
    {"fwd", "d", "fwd [-i interface] [-w] [-d] [-l] [-n] [-r] [-A] [-k number] [logserver ...]",
     "# the firewall daemon", true, nullptr, fwd_opts,
     "Collects the engine's log into log/fw.log, starts the alert daemon, writes log/fwd.pid."},
    {"ver", nullptr, "fw ver", "# version", true, nullptr, nullptr, nullptr},
    {"isenc", nullptr, "fw isenc", "# exit status 0", true, nullptr, nullptr, nullptr},
    // Programs of their own.
    {"fwengine", nullptr, "fwengine [-D] [-d] [-E] [-q queue [-b] [-6]]", "# the filter engine", true, nullptr,
     engine_opts,
     "Serves the filter device on $FWDIR/run/fw0. IPv4 only: with -q, IPv6 packets are dropped (counted) unless -6. "
     "At start it installs the committed local state (bin/fw fetch localhost) before it takes packets."},
    {nullptr, nullptr, nullptr, nullptr, false, nullptr, nullptr, nullptr},
};

// This is a linear search that stops at the null-name row. A name matches either the row's name or
// its alias, so "fwc" and "comp" both give the comp row, and the first matching row wins.
const fw_help *fw_help_find(const char *name)
{
    if (!name)
        return nullptr;
    for (const fw_help *h = fw_helps; h->name; h++)
        if (strcmp(h->name, name) == 0 || (h->alias && strcmp(h->alias, name) == 0))
            return h;
    return nullptr;
}

// Replaces every "@SYSCONF@" in text with sysconf and then writes the result. Neither text nor
// sysconf may be null, because both become std::string contents. sizeof token - 1 is 9, the
// token's length without its terminator.
static void put(FILE *out, const char *text, const char *sysconf)
{
    static const char token[] = "@SYSCONF@";
    std::string s = text;
    for (size_t p; (p = s.find(token)) != std::string::npos;)
        s.replace(p, sizeof token - 1, sysconf);
    fputs(s.c_str(), out);
}

// h must not be null. The usage line and the what line are always written, and the option block
// and the more text only when the row has them.
void fw_help_print(FILE *out, const fw_help *h, const char *sysconf)
{
    fprintf(out, "Usage: %s\n", h->synopsis);
    // A what text that starts with '#' loses its first two characters, so "# display log" prints
    // as "display log".
    fprintf(out, "%s\n", h->what[0] == '#' ? h->what + 2 : h->what);
    // The option block appears only when the list has at least one row before its terminator. Rows
    // with null opts, such as gen, ver and isenc, print no heading.
    if (h->opts && h->opts->opt) {
        fprintf(out, "\n%s\n", h->heading ? h->heading : "Options:");
        for (const fw_help_opt *o = h->opts; o->opt; o++) {
            // A long option word gets a line of its own.
            if (strlen(o->opt) > 20)
                fprintf(out, "  %s\n  %-20s ", o->opt, "");
            else
                fprintf(out, "  %-20s ", o->opt);
            // This goes through put, so target texts show the real configuration path instead of
            // the token.
            put(out, o->text, sysconf);
            fputc('\n', out);
        }
    }
    // The more text may hold several lines, joined with '\n' in the table. It is preceded by a
    // blank line and gets a closing newline here.
    if (h->more) {
        fputc('\n', out);
        put(out, h->more, sysconf);
        fputc('\n', out);
    }
}

// The path is computed on the first call only and then kept in a static string. The returned
// pointer therefore stays valid, and it is the same on every later call.
const char *fw_help_sysconf()
{
    static std::string path;
    if (path.empty()) {
        // If no installation directory is known yet, it is found first, because fw_filename and
        // the fallback both depend on fwdir.
        if (fwdir.empty())
            fw_initdir(nullptr, nullptr);
        char *p = fw_filename(nullptr, "conf", "sys.conf", nullptr, nullptr, nullptr);
        // If fw_filename gives nothing, the path is built directly from fwdir.
        path = p ? p : fwdir + "/conf/sys.conf";
        free(p);
        // An installation found through the program's own path is
        // ".../bin/.."; the text shows the directory plainly.
        std::string conf = path.substr(0, path.rfind('/'));
        // Only the directory is resolved, so the file itself need not exist. For example,
        // "/opt/fw/bin/../conf" becomes "/opt/fw/conf" followed by "/sys.conf". If realpath fails,
        // the unresolved path is kept.
        if (char *real = realpath(conf.c_str(), nullptr)) {
            path = std::string(real) + "/sys.conf";
            free(real);
        }
    }
    return path.c_str();
}

// Only argv[1] is looked at, so a "--help" in a later position is ignored. A null row means no
// help. "-h" counts only for rows with h_free.
bool fw_help_wanted(const fw_help *h, int argc, char **argv)
{
    if (!h || argc < 2 || !argv[1])
        return false;
    return strcmp(argv[1], "--help") == 0 || (h->h_free && strcmp(argv[1], "-h") == 0);
}

// Returns having done nothing unless help is wanted. An unknown name finds no row, and
// fw_help_wanted refuses a null row, so such a command never gets a help text here.
void fw_help_check(const char *name, int argc, char **argv)
{
    const fw_help *h = fw_help_find(name);
    if (!fw_help_wanted(h, argc, argv))
        return;
    // Standard output is flushed first, so earlier output comes out before the help and not mixed
    // into it.
    fflush(stdout);
    fw_help_print(stdout, h, fw_help_sysconf());
    // The exit status is 1 if the final flush fails, so a closed or full standard output shows in
    // the status.
    exit(fflush(stdout) == 0 ? 0 : 1);
}

// For a name with no row, the name itself is printed as the usage line. Buffered standard output
// is flushed first, so it does not come out after the message.
void fw_help_usage(const char *name)
{
    fflush(stdout);
    const fw_help *h = fw_help_find(name);
    fprintf(stderr, "Usage: %s\n", h ? h->synopsis : name);
    exit(1);
}
