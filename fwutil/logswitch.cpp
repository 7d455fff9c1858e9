// "fw logswitch": the current log file gets a new name, and the daemon
// (told by a hang-up signal) starts a fresh one under the old name.
#include "fwutil/fwctl.h"

#include "fwu/cmdhelp.h"
#include "fwu/error.h"
#include "fwu/fwfile.h"
#include "fwu/fwpid.h"
#include "fwu/stime.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <string>
#include <unistd.h>

namespace {

const char *const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// name in the log directory (FWLOGDIR, or "log" of the installation)
// unless it is a path.
std::string in_logdir(const char *name)
{
    const char *dir = getenv("FWLOGDIR");
    char *p = fw_filename(nullptr, dir && *dir ? dir : "log", name, nullptr, nullptr, nullptr);
    if (!p)
        error(1, -1, "Cannot name the log file %s", name);
    std::string s = p;
    free(p);
    return s;
}

// Renames from to to, refusing to replace a file already called to (an
// earlier log of the same name would be lost).
int rename_new(const char *from, const char *to)
{
    if (renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0)
        return 0;
    if (errno != EINVAL && errno != ENOSYS)
        return -1;
    // A file system without the flag: a link cannot replace a file either.
    if (link(from, to) < 0)
        return -1;
    return unlink(from);
}

void signal_fwd(pid_t pid, int sig, const char *msg)
{
    const char *why = nullptr;
    if (!fw_pid_is_ours(pid, &why))
        error(1, 0, "%s %d (%s)", msg, static_cast<int>(pid), why);
    if (kill(pid, sig) < 0)
        error(1, -1, "%s %d", msg, static_cast<int>(pid));
}

}  // namespace

int main_logswitch(int argc, char **argv)
{
    bool nosignal = false;
    int i = 1;
    if (i < argc && strcmp(argv[i], "-n") == 0) {
        nosignal = true;
        i++;
    }
    const char *given = i < argc ? argv[i++] : nullptr;
    if (i < argc)
        fw_help_usage("logswitch");

    pid_t pid = 0;
    if (!nosignal) {
        pid = fw_getpid("fwd.pid");
        if (pid < 0)
            error(1, 0, "Failed to get pid of fwd");
        if (pid > 0)
            signal_fwd(pid, SIGCONT, "Unable to signal fwd process");
    }

    char stamp[64];
    if (!given) {
        time_t now = fw_now();
        struct tm tm {};
        localtime_r(&now, &tm);
        snprintf(stamp, sizeof stamp, "%02d%s%02d-%02d:%02d:%02d", tm.tm_mday, months[tm.tm_mon % 12],
                 tm.tm_year % 100, tm.tm_hour, tm.tm_min, tm.tm_sec);
        given = stamp;
    }
    std::string to = in_logdir(given);
    const char *cur = getenv("FWLOGFILE");
    std::string from = in_logdir(cur && *cur ? cur : "fw.log");
    if (access(from.c_str(), F_OK) != 0)
        error(1, 0, "Logfile %s not accessbile", from.c_str());
    if (rename_new(from.c_str(), to.c_str()) < 0)
        error(1, -1, "Failed to move logfile '%s' to '%s'", from.c_str(), to.c_str());
    printf("Logfile moved to %s\n", to.c_str());
    fflush(stdout);
    if (pid > 0)
        signal_fwd(pid, SIGHUP, "Failed to notify fwd pid");
    return 0;
}
