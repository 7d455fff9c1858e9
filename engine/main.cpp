// fwengine: the filter engine of an installation. Runs in the foreground,
// or detached with -D; either way it writes its pid to "fwengine.pid" in
// the installation's "log" directory and ends cleanly on SIGTERM.
//
// With -q N it also decides live packets: those that netfilter queue rules
// send to queue N (iptables ... -j NFQUEUE --queue-num N) run through the
// code installed for their interface and direction. While it is not
// running, the kernel drops what the rules queue (unless a rule has
// --queue-bypass); -b lets packets pass when the queue is full.
#include "engine/engine.h"

#include "fwu/cmdhelp.h"
#include "fwu/detach.h"
#include "fwu/error.h"
#include "fwu/fwdir.h"
#include "fwu/fwfile.h"
#include "fwu/fwpid.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <csignal>
#include <fcntl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

[[noreturn]] void usage()
{
    fw_help_usage("fwengine");
}

// Written once the engine holds its socket, before it takes connections,
// so that a client that reaches the engine also finds its pid.
void write_pidfile()
{
    if (fw_writepid("fwengine.pid") < 0)
        error(0, -1, "Cannot write the pid file fwengine.pid");
}

// Removes the pid file when it still names this process.
void remove_pidfile()
{
    if (fw_getpid("fwengine.pid") != getpid())
        return;
    if (char *p = fw_filename(nullptr, "log", "fwengine.pid", nullptr, nullptr, nullptr)) {
        unlink(p);
        free(p);
    }
}

// Standard input and output go to /dev/null, standard error to the
// engine's own log file.
void detach_stdio()
{
    int null = open("/dev/null", O_RDWR);
    if (null >= 0) {
        dup2(null, 0);
        dup2(null, 1);
        if (null > 2)
            close(null);
    }
    char *p = fw_filename(nullptr, "log", "fwengine.elg", nullptr, nullptr, nullptr);
    int fd = p ? open(p, O_WRONLY | O_CREAT | O_APPEND, 0600) : -1;
    free(p);
    if (fd >= 0) {
        dup2(fd, 2);
        if (fd > 2)
            close(fd);
    }
}

// The committed local state, when there is one, is installed before the
// engine takes packets: "fw fetch localhost" (FWENGINE_INSTALLER names
// another program) runs against this engine while the loop serves it.
// 0 when there was nothing to install or it went in; -1 otherwise.
int install_saved_state(Engine &E)
{
    char *st = fw_filename(nullptr, "state", "local.ifs", nullptr, nullptr, nullptr);
    bool have = st && access(st, F_OK) == 0;
    free(st);
    if (!have)
        return 0;
    std::string prog;
    if (const char *env = getenv("FWENGINE_INSTALLER"); env && *env) {
        prog = env;
    } else if (char *p = fw_filename(nullptr, "bin", "fw", nullptr, nullptr, nullptr)) {
        prog = p;
        free(p);
    }
    if (prog.empty() || access(prog.c_str(), X_OK) < 0) {
        error(0, 0, "Cannot install the saved Security Policy: no installer %s", prog.c_str());
        return -1;
    }
    setenv("FW_DEVICE", E.sockpath.c_str(), 1);
    pid_t pid = fork();
    if (pid < 0) {
        error(0, -1, "Cannot install the saved Security Policy");
        return -1;
    }
    if (pid == 0) {
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        int null = open("/dev/null", O_RDWR);
        if (null >= 0)
            dup2(null, 0);
        dup2(2, 1);
        execl(prog.c_str(), "fw", "fetch", "localhost", static_cast<char *>(nullptr));
        _exit(127);
    }
    long fd = syscall(SYS_pidfd_open, pid, 0);
    E.child_pidfd = fd >= 0 ? static_cast<int>(fd) : -1;
    E.child_done = false;
    if (E.child_pidfd >= 0)
        eng_run(E);
    bool stopped = !E.child_done && E.child_pidfd >= 0;
    if (E.child_pidfd >= 0)
        close(E.child_pidfd);
    E.child_pidfd = -1;
    E.stop = false;
    if (stopped)
        kill(pid, SIGTERM);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (stopped) {
        E.stop = true;
        return -1;
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        error(0, 0, "Failed to install the saved Security Policy: the engine does not take packets");
        return -1;
    }
    herror("saved Security Policy installed");
    return 0;
}

}  // namespace

int main(int argc, char **argv)
{
    fw_initdir(&argc, argv);
    ProgName = "fwengine";
    fw_help_check("fwengine", argc, argv);
    bool detach = false, fail_open = false, pass_ipv6 = false, empty = false;
    const char *queue = nullptr;
    int opt;
    while ((opt = getopt(argc, argv, "DdEq:b6")) != -1) {
        switch (opt) {
        case 'D':
            detach = true;
            break;
        case 'q':
            queue = optarg;
            break;
        case 'b':
            fail_open = true;
            break;
        case 'E':
            empty = true;  // tests: no saved state is installed at start
            break;
        case 'd':
            fw_debug = 1;
            break;
        case '6':
            pass_ipv6 = true;
            break;
        default:
            usage();
        }
    }
    if (optind != argc || ((fail_open || pass_ipv6) && !queue))
        usage();
    if (pass_ipv6)
        error(0, 0, "Warning: IPv6 packets pass undecided: the policy does not filter them");

    // Detached, the starting process waits until the engine serves (or has
    // failed), so that its exit status tells and a command run after it
    // finds the engine.
    int ready = -1;
    if (detach && (ready = fw_detach()) < 0)
        error(1, -1, "Cannot detach");

    Engine E;
    eng_reset(E);
    E.pass_ipv6 = pass_ipv6;
    if (const char *idle = getenv("FWENGINE_INSTALL_IDLE"); idle && atoi(idle) > 0)
        E.install_idle = static_cast<uint32_t>(atoi(idle));
    if (eng_listen(E, fw_engine_socket(), write_pidfile) < 0 || (!empty && install_saved_state(E) < 0) ||
        (queue && eng_src_listen(E, queue, fail_open) < 0)) {
        eng_close(E);
        remove_pidfile();
        return 1;
    }
    if (detach) {
        detach_stdio();
        fw_detach_done(ready, true);
    }
    int rc = eng_run(E);
    eng_close(E);
    remove_pidfile();
    return rc < 0 ? 1 : 0;
}
