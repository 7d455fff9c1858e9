// One installation at a time on this host (fw_install_lock, fwload.h).
#include "fwsys/fwload.h"
#include "fwsys/fwstate.h"

#include "fwu/error.h"
#include "fwu/fwfile.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

// Once taken, the lock stays held for the rest of the process; later calls return at once.
int lock_fd = -1;

int wait_seconds()
{
    const char *env = getenv("FW_INSTALL_WAIT");
    if (env && *env) {
        char *end;
        long n = strtol(env, &end, 10);
        // Whole decimal seconds from 0 to 86399; trailing text, negatives or larger values fall
        // back to 60, so "30" gives 30 and "30s" gives 60.
        if (!*end && n >= 0 && n < 86400)
            return static_cast<int>(n);
    }
    return 60;
}

}  // namespace

int fw_install_lock()
{
    if (lock_fd >= 0)
        return 0;
    char *path = fw_filename(nullptr, "log", "fwinstall.lock", nullptr, nullptr, nullptr);
    if (!path) {
        error(0, 0, "Cannot name the installation lock");
        return -1;
    }
    int fd = open(path, O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0 && errno == ENOENT) {
        // An installation without its "log" directory yet.
        std::string dir = path;
        // Drops the last path component to get the directory; only that one level is created.
        dir.erase(dir.rfind('/'));
        if (mkdir(dir.c_str(), 0755) == 0 || errno == EEXIST)
            fd = open(path, O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    }
    if (fd < 0) {
        error(0, -1, "Cannot open the installation lock %s", path);
        free(path);
        return -1;
    }
    free(path);
    int limit = wait_seconds();
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(limit);
    bool said = false;
    // Non-blocking tries every 50 ms until the deadline, EINTR included; a limit of 0 allows a
    // single try.
    while (flock(fd, LOCK_EX | LOCK_NB) < 0) {
        if (errno != EWOULDBLOCK && errno != EINTR) {
            error(0, -1, "Cannot take the installation lock");
            close(fd);
            return -1;
        }
        if (std::chrono::steady_clock::now() >= until) {
            error(0, 0, "Another installation on this host did not end within %d seconds: nothing was changed",
                  limit);
            close(fd);
            return -1;
        }
        if (!said) {
            // Flushes stdout first so the waiting notice appears after earlier output.
            fflush(stdout);
            fprintf(stderr, "Waiting for another installation on this host to end...\n");
            said = true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    lock_fd = fd;
    fwid running{};
    // With the lock held, recovery gets the engine's installed identity, or null when it cannot be
    // read.
    fwstate_recover(fw_engine_identity(&running) == 0 ? &running : nullptr);
    return 0;
}

void fw_install_settle()
{
    // A holder of the lock skips this; other processes recover only when the lock is free right
    // now, without creating the file, and closing the descriptor releases the lock again.
    if (lock_fd >= 0)
        return;
    char *path = fw_filename(nullptr, "log", "fwinstall.lock", nullptr, nullptr, nullptr);
    int fd = path ? open(path, O_RDWR | O_CLOEXEC | O_NOFOLLOW) : -1;
    free(path);
    if (fd < 0)
        return;
    if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
        fwid running{};
        if (fw_engine_identity(&running) == 0)
            fwstate_recover(&running);
    }
    close(fd);
}
