// Alert commands. An action text "![NAME] ..." names the property NAMEcmd
// of the object database's properties object; its value is a shell
// command that gets the record's line on its standard input. The line
// never becomes part of the command: it comes from the log (that is, from
// the network), the command from the administrator.
#include "fwlog/fwplog.h"

#include "fwobj/objfile.h"
#include "fwset/fwset.h"
#include "fwu/error.h"
#include "fwu/fwfile.h"

#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#ifndef CLOSE_RANGE_CLOEXEC
#define CLOSE_RANGE_CLOEXEC (1U << 2)
#endif

namespace {

// Commands that may run at once, whatever act_maxproc says.
constexpr int MAXKIDS = 64;

struct ActionState {
    bool statted = false;   // the database file's size and time below are known
    off_t size = 0;
    struct timespec mtime {};
    bool handler = false;   // the child-exit handler is installed
    // Running commands; written by the main flow with the child-exit
    // signal blocked, cleared by the handler when it reaps one.
    volatile sig_atomic_t kids[MAXKIDS] = {};
};
ActionState A;

void reap_kids(int)
{
    int saved = errno;
    for (auto &k : A.kids) {
        pid_t pid = k;
        if (pid > 0 && waitpid(pid, nullptr, WNOHANG) == pid)
            k = 0;
    }
    errno = saved;
}

int running()
{
    int n = 0;
    for (auto &k : A.kids)
        n += k > 0;
    return n;
}

void install_handler()
{
    if (A.handler)
        return;
    struct sigaction sa {};
    sa.sa_handler = reap_kids;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART | SA_NOCLDSTOP;
    sigaction(SIGCHLD, &sa, nullptr);
    A.handler = true;
}

// Reads the object database again when its file changed.
void refresh_config()
{
    char path[FW_PATHMAX];
    if (!objects_filename(path, nullptr))
        return;
    struct stat st;
    if (stat(path, &st) != 0) {
        error(0, 0, "log_action: cannot stat '%s' (thus no configuration update)", path);
        return;
    }
    if (A.statted && st.st_size == A.size && st.st_mtim.tv_sec == A.mtime.tv_sec &&
        st.st_mtim.tv_nsec == A.mtime.tv_nsec)
        return;
    A.statted = true;
    A.size = st.st_size;
    A.mtime = st.st_mtim;
    if (load_objects_file(path) < 0) {
        free_objects();
        error(0, 0, "cannot read '%s' (thus no alerts will be executed)", path);
    }
}

int maxproc()
{
    fwset *v = fw_props ? fw_props->get(FwAtom("act_maxproc")) : nullptr;
    int n = v ? atoi(v->getname().c_str()) : 1;
    return n < 1 ? 1 : n > MAXKIDS ? MAXKIDS : n;
}

// Waits, with the child-exit signal blocked on entry, until fewer than max
// commands run.
void wait_below(int max, const sigset_t &unblocked)
{
    while (running() >= max) {
        reap_kids(0);
        if (running() >= max)
            sigsuspend(&unblocked);
    }
}

// Writes the line to the command; a command that does not read it must
// not end the viewer with a broken-pipe signal.
void feed(int fd, const std::string &line)
{
    sigset_t pipeset, old;
    sigemptyset(&pipeset);
    sigaddset(&pipeset, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipeset, &old);
    size_t done = 0;
    bool broken = false;
    while (done < line.size()) {
        ssize_t w = write(fd, line.data() + done, line.size() - done);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0) {
            broken = errno == EPIPE;
            break;
        }
        done += static_cast<size_t>(w);
    }
    if (broken && !sigismember(&old, SIGPIPE)) {
        struct timespec zero {};
        sigtimedwait(&pipeset, nullptr, &zero);
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

}  // namespace

int log_action(const char *action_text, const std::string &line)
{
    refresh_config();
    if (!fw_props) {
        error(0, 0, "alertd: properties object NULL");
        return -1;
    }
    const char *lb = strchr(action_text, '[');
    if (!lb) {
        error(0, 0, "alertd: Action hasn't got a name (no '[')");
        return -1;
    }
    const char *rb = strchr(lb + 1, ']');
    if (!rb) {
        error(0, 0, "alertd: Action name malformed (no ']')");
        return -1;
    }
    std::string name(lb + 1, rb);
    while (!name.empty() && isspace(static_cast<unsigned char>(name.back())))
        name.pop_back();
    size_t lead = 0;
    while (lead < name.size() && isspace(static_cast<unsigned char>(name[lead])))
        lead++;
    name.erase(0, lead);
    if (name.empty()) {
        error(0, 0, "alertd: Action hasn't got a name");
        return -1;
    }
    fwset *v = fw_props->get(FwAtom((name + "cmd").c_str()));
    if (!v || v->getname().isempty()) {
        error(0, 0, "alertd: action '%s' not found", name.c_str());
        return -1;
    }
    std::string cmd = v->getname().c_str();

    install_handler();
    sigset_t chld, old;
    sigemptyset(&chld);
    sigaddset(&chld, SIGCHLD);
    pthread_sigmask(SIG_BLOCK, &chld, &old);
    sigset_t unblocked = old;
    sigdelset(&unblocked, SIGCHLD);
    wait_below(maxproc(), unblocked);

    int fds[2];
    if (pipe2(fds, O_CLOEXEC) < 0) {
        error(0, 0, "Failed to execute '%s'(%s)", cmd.c_str(), strerror(errno));
        pthread_sigmask(SIG_SETMASK, &old, nullptr);
        return -1;
    }
    fflush(nullptr);
    pid_t pid = fork();
    if (pid < 0) {
        int e = errno;
        close(fds[0]);
        close(fds[1]);
        pthread_sigmask(SIG_SETMASK, &old, nullptr);
        error(0, 0, "Failed to execute '%s'(%s)", cmd.c_str(), strerror(e));
        return -1;
    }
    if (pid == 0) {
        if (fds[0] != 0) {
            dup2(fds[0], 0);
            close(fds[0]);
        }
        close(fds[1]);
        // The viewer's own descriptors (the log file, the device) stay
        // behind.
        long done = -1;
#ifdef SYS_close_range
        done = syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC);
#endif
        if (done != 0)
            for (int fd = 3; fd < 1024; fd++)
                fcntl(fd, F_SETFD, FD_CLOEXEC);
        signal(SIGPIPE, SIG_DFL);
        signal(SIGCHLD, SIG_DFL);
        pthread_sigmask(SIG_SETMASK, &old, nullptr);
        execl("/bin/sh", "sh", "-c", cmd.c_str(), static_cast<char *>(nullptr));
        int e = errno;
        dprintf(2, "Failed to execute '%s'(%s)\n", cmd.c_str(), strerror(e));
        _exit(127);
    }
    close(fds[0]);
    for (auto &k : A.kids)
        if (k == 0) {
            k = pid;
            break;
        }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    feed(fds[1], line);
    close(fds[1]);
    return 0;
}

void log_action_wait()
{
    sigset_t chld, old;
    sigemptyset(&chld);
    sigaddset(&chld, SIGCHLD);
    pthread_sigmask(SIG_BLOCK, &chld, &old);
    for (auto &k : A.kids) {
        pid_t pid = k;
        if (pid > 0) {
            while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
            }
            k = 0;
        }
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

void log_action_reset()
{
    log_action_wait();
    if (A.handler)
        signal(SIGCHLD, SIG_DFL);
    A.handler = false;
    A.statted = false;
}
