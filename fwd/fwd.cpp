// fwd start-up: options, signals, log collection, detaching, the alert
// daemon, the pid file, then the event loop.
#include "fwd/fwd.h"

#include "fwd/event.h"
#include "fwd/fwauth.h"
#include "fwlog/fwlogger.h"
#include "fwu/cmdhelp.h"
#include "fwu/detach.h"
#include "fwu/error.h"
#include "fwu/fwpid.h"
#include "fwu/hostaddr.h"

#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

const char *fw_if_to_master = nullptr;

namespace {

struct FwdState {
    std::string progname;
    char trace_prefix[320] = "";  // "[prog@host] ", for the signal handler's trace
};
FwdState F;

[[noreturn]] void usage()
{
    fw_help_usage("fwd");
}

// Terminating signals. The trace is written with write(2) and the process
// ends with _exit: nothing else is safe in a signal handler, and the log
// file holds no buffered records (each batch is flushed).
void fw_exit(int sig)
{
    if (fw_debug) {
        char buf[400];
        size_t n = strlen(F.trace_prefix);
        memcpy(buf, F.trace_prefix, n);
        const char *t = "going to die on sig ";
        memcpy(buf + n, t, strlen(t));
        n += strlen(t);
        char digits[12];
        int k = 0;
        for (int v = sig; k == 0 || v > 0; v /= 10)
            digits[k++] = static_cast<char>('0' + v % 10);
        while (k > 0)
            buf[n++] = digits[--k];
        buf[n++] = '\n';
        ssize_t w = write(2, buf, n);
        (void)w;
    }
    _exit(1);
}

// Child exits: reaps every child that has ended (the alert daemon).
void fw_fireman(int)
{
    int saved = errno;
    while (waitpid(-1, nullptr, WNOHANG) > 0) {
    }
    errno = saved;
}

void SetSignals()
{
    struct sigaction sa {};
    sigemptyset(&sa.sa_mask);
    sa.sa_handler = fw_exit;
    for (int sig : {SIGINT, SIGQUIT, SIGILL, SIGABRT, SIGFPE, SIGSYS, SIGTERM})
        sigaction(sig, &sa, nullptr);
    sa.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &sa, nullptr);
    sa.sa_handler = fw_fireman;
    sa.sa_flags = SA_RESTART | SA_NOCLDSTOP;
    sigaction(SIGCHLD, &sa, nullptr);
}

bool is_local(const char *name)
{
    if (strcmp(name, "localhost") == 0)
        return true;
    char host[256] = "";
    if (gethostname(host, sizeof host - 1) == 0 && hostcmp(name, host) == 0)
        return true;
    uint32_t a = hostaddr(name);
    // 127.0.0.0/8 (the address in network order)
    return a != 0 && ((reinterpret_cast<unsigned char *>(&a)[0] == 127) || a == getmyipaddr());
}

// Detaches: the parent ends once the child has taken the device lock over
// (a lock on the device belongs to one process and is not inherited), with
// status 0, or 1 when the child could not take it.
void detach(bool logging)
{
    if (logging)
        log_unlock();
    int ready = fw_detach();
    if (ready < 0)
        error(1, -1, "Cannot fork");
    bool locked = !logging || log_relock() == 0;
    fw_detach_done(ready, locked);
    if (!locked)
        exit(1);
}

// The alert daemon: the log viewer in alert mode, "alertd -A -l".
void fwd_alertd()
{
    fflush(nullptr);
    pid_t self = getpid();
    pid_t pid = fork();
    if (pid < 0)
        error(1, -1, "Failed to fork alertd");
    if (pid > 0)
        return;
    // The alert daemon ends with the daemon: told at once by a termination
    // signal (it also watches its parent, once a second).
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (getppid() != self)
        _exit(0);
    struct rlimit rl;
    int top = getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < 65536 ? static_cast<int>(rl.rlim_cur) : 65536;
    for (int fd = 3; fd < top; fd++)
        close(fd);
    signal(SIGCHLD, SIG_DFL);
    signal(SIGPIPE, SIG_DFL);
    char *argv[] = {const_cast<char *>("alertd"), const_cast<char *>("-A"), const_cast<char *>("-l"), nullptr};
    execvp("fw", argv);
    error(1, -1, "Failed to exec alertd");
}

}  // namespace

int fwd_isclient(char **servers, int n)
{
    for (int i = 0; i < n; i++)
        if (!is_local(servers[i]))
            return 1;
    return 0;
}

int fwd_cmain(int argc, char **argv)
{
    F.progname = argc > 0 && argv[0] ? argv[0] : "fwd";
    ProgName = F.progname.c_str();
    bool nomgmt = false, nolog = false, nolocal = false, noretry = false, noalertd = false;
    int i = 1;
    for (; i < argc && argv[i][0] == '-'; i++) {
        switch (argv[i][1]) {
        case 'i':
            if (i + 1 >= argc)
                usage();
            fw_if_to_master = argv[++i];
            break;
        case 'w':
            nomgmt = true;
            break;
        case 'd':
            fw_debug = 1;
            break;
        case 'l':
            nolog = true;
            break;
        case 'n':
            nolocal = true;
            break;
        case 'r':
            noretry = true;
            break;
        case 'A':
            noalertd = true;
            break;
        case 'k':
            if (i + 1 >= argc || !isdigit(static_cast<unsigned char>(argv[i + 1][0])))
                error(1, 0, "Bad argument");
            fwchainlen = atoi(argv[++i]);
            break;
        default:
            usage();
        }
    }
    char **servers = argv + i;
    int nservers = argc - i;
    char host[256] = "";
    gethostname(host, sizeof host - 1);
    snprintf(F.trace_prefix, sizeof F.trace_prefix, "[%s@%s] ", ProgName, host);

    SetSignals();
    bool client = false;
    bool logging = false;
    if (!nolog) {
        client = fwd_isclient(servers, nservers) != 0;
        if (client && nolocal)
            error(1, 0, "Client logger must do local logging, exiting");
        if (client)
            error(1, 0, "Forwarding the log to log servers is not built yet");
        if (log_init(!nolocal, client, !client, !noretry, servers) < 0)
            return 1;
        logging = !nolocal;
    }
    if (!nomgmt)
        error(0, 0, "The management service (port 256) is not built yet: collecting the log only");
    if (!fw_debug)
        detach(logging);
    if (!noalertd && !client)
        fwd_alertd();
    if (!(nomgmt && (nolog || nolocal)))
        if (fw_writepid("fwd.pid") < 0)
            error(0, -1, "Cannot write the pid file fwd.pid");
    herror("fwd: serving");
    return T_event_mainloop() < 0 ? 1 : 0;
}
