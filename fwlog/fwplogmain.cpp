// "fw log" and "alertd": options, the first pass over the log file, and
// follow mode.
#include "fwlog/fwplogrun.h"

#include "fwlog/fwlogfile.h"
#include "fwu/cmdhelp.h"
#include "fwu/error.h"
#include "fwu/hostaddr.h"
#include "fwu/names.h"
#include "fwu/parsetime.h"
#include "fwu/stime.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

volatile sig_atomic_t leave_follow = 0;

void on_leave(int)
{
    leave_follow = 1;
}

[[noreturn]] void usage()
{
    fw_help_usage("log");
}

time_t time_arg(const char *text)
{
    struct tm tm {};
    tm.tm_sec = tm.tm_min = tm.tm_hour = tm.tm_mday = tm.tm_mon = tm.tm_year = -1;
    tm.tm_wday = tm.tm_yday = tm.tm_isdst = -1;
    time_t t = partime(text, &tm) ? parsetime(text) : static_cast<time_t>(-1);
    if (t == static_cast<time_t>(-1))
        error(1, 0, "Illegal time format '%s'", text);
    return t;
}

struct Options {
    bool follow = false, after = false, alert = false, setout = false;
    const char *file = nullptr;
};

// Options are words starting with '-' that may combine letters; the
// arguments of the letters that take one follow the word, in order.
void parse(int argc, char **argv, Options *o)
{
    int i = 1;
    while (i < argc) {
        const char *w = argv[i++];
        if (w[0] != '-') {
            if (o->file)
                usage();
            o->file = w;
            continue;
        }
        // The long spellings of the master command's usage text.
        if (strcmp(w, "-start") == 0)
            w = "-s";
        else if (strcmp(w, "-end") == 0)
            w = "-e";
        if (!w[1])
            usage();
        for (const char *c = w + 1; *c; c++) {
            auto arg = [&]() -> const char * {
                if (i >= argc)
                    usage();
                return argv[i++];
            };
            switch (*c) {
            case 'A':
                o->alert = true;
                break;
            case 'b':
                P.start = time_arg(arg());
                P.end = time_arg(arg());
                P.has_start = P.has_end = true;
                break;
            case 'c': {
                const char *name = arg();
                int code = ifactioncode(name);
                if (code < 0)
                    error(1, 0, "Unknown action '%s'", name);
                P.actfilter.push_back(code);
                break;
            }
            case 'd':
                P.debug = true;
                break;
            case 'e':
                P.end = time_arg(arg());
                P.has_end = true;
                break;
            case 'f':
                o->follow = true;
                break;
            case 'h': {
                const char *name = arg();
                P.host = hostaddr(name);
                if (P.host == 0)
                    error(1, 0, "%s: Unknown host", name);
                P.has_host = true;
                break;
            }
            case 'k':
                P.keyword = arg();
                P.haskey = true;
                break;
            case 'l':
                P.fulldates = true;
                break;
            case 'n':
                fw_resolving = 0;
                break;
            case 'o':
                o->setout = true;
                break;
            case 's':
                P.start = time_arg(arg());
                P.has_start = true;
                break;
            case 't':
                o->after = true;
                break;
            default:
                usage();
            }
        }
    }
}

}  // namespace

int plog_main(int argc, char **argv)
{
    // Follow mode lasts while the process that started the viewer lives.
    pid_t parent = getppid();
    plog_reset();
    Options o;
    parse(argc, argv, &o);
    ltime_fulldates(P.fulldates);
    if (P.debug) {
        if (P.has_start)
            printf("From %s\n", sltime(P.start));
        if (P.has_end)
            printf("To %s\n", sltime(P.end));
    }
    bool follow = o.follow || o.alert || o.setout;
    log_set_follow(follow);
    if (log_open(o.file, "r") < 0) {
        if (errno == EISDIR)
            error(1, 0, "Failed to open logfile: %s is a directory", o.file ? o.file : "fw.log");
        error(1, 0, "Failed to open logfile");
    }

    // The first pass: silent when only new records are wanted.
    bool silent = o.alert || o.setout || (o.follow && o.after);
    P.printing = !silent;
    P.actions = false;
    // Into a pipe, lines go out in pieces of PLOG_OUTBUF; a pipe that holds
    // several of them saves the reader and the viewer a switch per piece.
    struct stat st;
    if (fstat(1, &st) == 0 && S_ISFIFO(st.st_mode))
        fcntl(1, F_SETPIPE_SZ, 1 << 20);
    log_readfile();
    plog_out_flush();

    if (follow) {
        P.printing = !o.alert;
        P.actions = o.alert;
        P.setmode = o.setout;
        struct sigaction sa {};
        sa.sa_handler = on_leave;
        sigemptyset(&sa.sa_mask);
        for (int sig : {SIGINT, SIGTERM, SIGHUP})
            sigaction(sig, &sa, nullptr);
        while (!leave_follow && getppid() == parent) {
            plog_out_flush();
            // A second at most between looks; at once when the log changes.
            log_wait_change(1000);
            if (leave_follow)
                break;
            // A switched file is read from its start.
            log_again();
            log_readfile();
        }
    }
    plog_flush_queue();
    plog_out_flush();
    if (P.debug)
        printf("%d messages dequeued\n", P.dequeued);
    fflush(stdout);
    log_action_wait();
    log_close();
    return 0;
}
