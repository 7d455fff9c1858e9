// "fw kill": signals this system's daemons by the pid in their pid files,
// and the check that a pid read from a file names one of them.
#include "fwutil/fwctl.h"

#include "fwu/cmdhelp.h"
#include "fwu/error.h"
#include "fwu/fwfile.h"
#include "fwu/fwpid.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

struct SignalName {
    const char *name;
    int sig;
};
const SignalName signal_names[] = {
    {"HUP", SIGHUP},   {"INT", SIGINT},   {"QUIT", SIGQUIT}, {"KILL", SIGKILL}, {"USR1", SIGUSR1},
    {"USR2", SIGUSR2}, {"ALRM", SIGALRM}, {"TERM", SIGTERM}, {"CONT", SIGCONT}, {"STOP", SIGSTOP},
};

[[noreturn]] void kill_usage()
{
    fw_help_usage("kill");
}

// The signal of an option word after its '-': digits are a number, a name
// (with or without "SIG") is looked up; -1 when neither.
int signal_of(const char *w)
{
    if (isdigit(static_cast<unsigned char>(*w))) {
        char *end;
        long n = strtol(w, &end, 10);
        return *end || n < 0 || n >= NSIG ? -1 : static_cast<int>(n);
    }
    if (strncasecmp(w, "SIG", 3) == 0)
        w += 3;
    for (const auto &s : signal_names)
        if (strcasecmp(s.name, w) == 0)
            return s.sig;
    return -1;
}

}  // namespace

bool fw_pid_is_ours(pid_t pid, const char **why)
{
    if (pid < 2) {
        *why = "not a daemon's process id";
        return false;
    }
    std::string exe = "/proc/" + std::to_string(pid) + "/exe";
    struct stat target, self;
    if (stat(exe.c_str(), &target) != 0) {
        *why = errno == ENOENT ? "no such process" : "cannot tell which program it runs";
        return false;
    }
    if (stat("/proc/self/exe", &self) == 0 && self.st_dev == target.st_dev && self.st_ino == target.st_ino)
        return true;
    // A program of the installation's "bin".
    char path[PATH_MAX];
    ssize_t n = readlink(exe.c_str(), path, sizeof path - 1);
    char *bin = fw_filename(nullptr, "bin", nullptr, nullptr, nullptr, nullptr);
    char *realbin = bin ? realpath(bin, nullptr) : nullptr;
    free(bin);
    bool ok = false;
    if (n > 0 && realbin) {
        path[n] = '\0';
        const char *slash = strrchr(path, '/');
        ok = slash && static_cast<size_t>(slash - path) == strlen(realbin) &&
             strncmp(path, realbin, static_cast<size_t>(slash - path)) == 0;
    }
    free(realbin);
    if (!ok)
        *why = "not running a program of this firewall";
    return ok;
}

int main_fwkill(int argc, char **argv)
{
    int sig = SIGTERM;
    int i = 1;
    for (; i < argc && argv[i][0] == '-'; i++) {
        const char *w = argv[i] + 1;
        if (strcmp(w, "t") == 0) {
            sig = 0;
            continue;
        }
        int s = signal_of(w);
        if (s < 0)
            kill_usage();
        sig = s;
    }
    if (i >= argc)
        kill_usage();
    int failed = 0;
    for (; i < argc; i++) {
        const char *name = argv[i];
        std::string file = std::string(name) + ".pid";
        int pid = fw_getpid(file.c_str());
        if (pid == 0) {
            // No pid file: the daemon does not run. A test (-t) says so.
            if (sig == 0) {
                error(0, 0, "%s is not running", name);
                failed = 1;
            }
            continue;
        }
        if (pid < 0)
            error(1, 0, "Cannot get pid of %s", name);
        const char *why = nullptr;
        if (!fw_pid_is_ours(pid, &why)) {
            error(0, 0, "Cannot kill %s pid %d (%s)", name, pid, why);
            failed = 1;
            continue;
        }
        if (kill(pid, sig) < 0) {
            error(0, -1, "Cannot kill %s pid %d", name, pid);
            failed = 1;
        }
    }
    return failed;
}
