// fwd start-up: options, signals, log collection, detaching, the alert
// daemon, the pid file, then the event loop.
#include "fwd/fwd.h"

#include "fwd/event.h"
#include "fwd/rdp.h"
#include "fwd/fwauth.h"
#include "fwd/fwauthd.h"
#include "fwd/fwdserve.h"
#include "fwobj/objfile.h"
#include "fwu/fwdir.h"
#include "fwd/logsrv.h"
#include "fwlog/fwlogger.h"
#include "fwu/cmdhelp.h"
#include "fwu/detach.h"
#include "fwu/error.h"
#include "fwu/fwfile.h"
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
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <algorithm>
#include <netinet/in.h>
#include <sys/socket.h>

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

// Signals only schedule work: the handlers write the signal's number into
// a pipe that the loop reads (fw_signal_event). Fault signals end the
// process at once: nothing of it can be trusted any more.
int sigpipe_fds[2] = {-1, -1};

void sig_to_pipe(int sig)
{
    int saved = errno;
    unsigned char b = static_cast<unsigned char>(sig);
    ssize_t w = write(sigpipe_fds[1], &b, 1);
    (void)w;
    errno = saved;
}

void fault(int) { _exit(1); }

struct Alertd {
    pid_t pid = 0;
    uint32_t backoff = 1000;  // ms before the next start
    int64_t started = 0;
    bool wanted = false;
} A;

void fwd_alertd_start(void * = nullptr);

void reap_children()
{
    int status;
    pid_t pid;
    while ((pid = waitpid(-1, &status, WNOHANG)) > 0) {
        if (fwd_serve_child_exit(pid, status))
            continue;
        if (pid == A.pid) {
            A.pid = 0;
            // A daemon that lived long is restarted soon, one that dies at
            // once ever later (up to a minute).
            if (T_event_now() - A.started > 60000)
                A.backoff = 1000;
            herror("alertd %d ended: restarting in %u ms", static_cast<int>(pid), A.backoff);
            T_event_sched(A.backoff, fwd_alertd_start, nullptr);
            A.backoff = std::min<uint32_t>(A.backoff * 2, 60000);
        }
    }
}

int fw_signal_event(int fd, void *)
{
    unsigned char b[64];
    ssize_t n = read(fd, b, sizeof b);
    for (ssize_t i = 0; i < n; i++) {
        int sig = b[i];
        if (sig == SIGCHLD) {
            reap_children();
        } else {
            herror("going to die on sig %d", sig);
            exit(1);
        }
    }
    return 0;
}

void SetSignals()
{
    if (pipe2(sigpipe_fds, O_CLOEXEC | O_NONBLOCK) < 0)
        error(1, -1, "Cannot make the signal pipe");
    struct sigaction sa {};
    sigemptyset(&sa.sa_mask);
    sa.sa_handler = sig_to_pipe;
    sa.sa_flags = SA_RESTART;
    // (A hang-up belongs to the log collector, which takes it over.)
    for (int sig : {SIGINT, SIGQUIT, SIGTERM})
        sigaction(sig, &sa, nullptr);
    sa.sa_flags = SA_RESTART | SA_NOCLDSTOP;
    sigaction(SIGCHLD, &sa, nullptr);
    sa.sa_handler = fault;
    sa.sa_flags = 0;
    for (int sig : {SIGILL, SIGABRT, SIGFPE, SIGSYS, SIGSEGV, SIGBUS})
        sigaction(sig, &sa, nullptr);
    sa.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &sa, nullptr);
    T_event_set_socket(sigpipe_fds[0], fw_signal_event, nullptr);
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

// Detaches: the parent waits for the child's word (given once the child
// serves: port bound, databases loaded) and ends with its status. The log
// device lock belongs to one process and is taken over by the child.
int detach(bool logging)
{
    if (logging)
        log_unlock();
    int ready = fw_detach();
    if (ready < 0)
        error(1, -1, "Cannot fork");
    if (logging && log_relock() != 0) {
        fw_detach_done(ready, false);
        exit(1);
    }
    return ready;
}

// The pid file goes with the daemon when it ends by itself (the engine
// stopped): a pid file names a running daemon.
void remove_pidfile()
{
    if (fw_getpid("fwd.pid") != getpid())
        return;
    if (char *p = fw_filename(nullptr, "log", "fwd.pid", nullptr, nullptr, nullptr)) {
        unlink(p);
        free(p);
    }
}

// The alert daemon: the log viewer of this installation in alert mode,
// "alertd -A -l", never a program found on the path.
void fwd_alertd_start(void *)
{
    fflush(nullptr);
    pid_t self = getpid();
    std::string prog = fwdir + "/bin/fw";
    pid_t pid = fork();
    if (pid < 0) {
        error(0, -1, "Failed to fork alertd");
        T_event_sched(A.backoff, fwd_alertd_start, nullptr);
        return;
    }
    if (pid > 0) {
        A.pid = pid;
        A.started = T_event_now();
        return;
    }
    // The alert daemon ends with the daemon.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (getppid() != self)
        _exit(0);
    close_range(3, ~0u, 0);
    // A detached daemon's alert daemon leaves the terminal too.
    if (!fw_debug)
        fw_detach_stdio("alertd.elg");
    struct sigaction sa {};
    sa.sa_handler = SIG_DFL;
    for (int sig : {SIGCHLD, SIGPIPE, SIGINT, SIGQUIT, SIGTERM, SIGHUP})
        sigaction(sig, &sa, nullptr);
    char *argv[] = {const_cast<char *>("alertd"), const_cast<char *>("-A"), const_cast<char *>("-l"), nullptr};
    execv(prog.c_str(), argv);
    fprintf(stderr, "Failed to exec alertd: %s\n", strerror(errno));
    _exit(1);
}

// RDP on its port (259; FWD_RDP_PORT moves it) with the key agents.
int fwd_rdp_start()
{
    int port = RDP_PORT;
    if (const char *p = getenv("FWD_RDP_PORT"))
        port = atoi(p);
    return rdp_daemon_init(port);
}

// One fwd per installation, whatever its options: an exclusive lock on
// "log/fwd.lock", held (through detaching, which keeps the descriptor) for
// the daemon's life. A second copy ends at once, naming the first.
void single_copy()
{
    char *path = fw_filename(nullptr, "log", "fwd.lock", nullptr, nullptr, nullptr);
    int fd = path ? open(path, O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600) : -1;
    if (fd < 0)
        error(1, -1, "Cannot open %s", path ? path : "log/fwd.lock");
    free(path);
    if (flock(fd, LOCK_EX | LOCK_NB) < 0) {
        if (errno != EWOULDBLOCK)
            error(1, -1, "Cannot lock log/fwd.lock");
        int other = fw_getpid("fwd.pid");
        if (other > 0)
            error(1, 0, "fwd is already running (process %d)", other);
        error(1, 0, "fwd is already running");
    }
    // Kept open on purpose: the lock lasts as long as the daemon.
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
        if (log_init(!nolocal, client, !client, !noretry, servers) < 0)
            return 1;
        if (client)
            logclient_start(servers, nservers, 0, !noretry);
        else if (logserver_start(0, 0) < 0)
            exit(1);
        logging = !nolocal;
    }
    // A second collector was refused above with the device lock; a copy
    // that collects nothing is refused here, before it serves anything.
    single_copy();
    if (!nomgmt) {
        if (fwusr_init() < 0)
            error(1, 0, "Cannot initialize user table");
        if (fwd_serve_init() < 0)
            error(1, -1, "cannot establish service");
        herror("Vantorel server running");
    }
    // The authentication services: none is configured in this release.
    herror("fwa_init: authentication services not configured");
    int ready = -1;
    if (!fw_debug)
        ready = detach(logging);
    if (!noalertd && !client) {
        A.wanted = true;
        fwd_alertd_start();
    }
    if (!(nomgmt && (nolog || nolocal))) {
        if (fw_writepid("fwd.pid") < 0)
            error(0, -1, "Cannot write the pid file fwd.pid");
        atexit(remove_pidfile);
    }
    fwauthd_start();
    if (fwd_rdp_start() < 0) {
        if (!nomgmt) {
            if (ready >= 0)
                fw_detach_done(ready, false);
            error(1, -1, "cannot bind to rdp protocol");
        }
        herror("rdp_bind: %s", strerror(errno));
    }
    if (!nomgmt && load_objects() < 0) {
        if (ready >= 0)
            fw_detach_done(ready, false);
        error(1, 0, " cannot load objects database\n");
    }
    if (ready >= 0) {
        fw_detach_done(ready, true);
        // Started: from here on the daemon writes to its own file, not to
        // the terminal that started it.
        fw_detach_stdio("fwd.elg");
    }
    herror("fwd: serving");
    return T_event_mainloop() < 0 ? 1 : 0;
}
