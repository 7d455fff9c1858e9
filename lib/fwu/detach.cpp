// Detaching a daemon and waiting for its word.
#include "fwu/detach.h"

#include "fwu/fwfile.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>

int fw_detach()
{
    int ready[2];
    // The pipe carries one byte from child to parent. If the child dies without writing, the
    // parent reads end of file and exits with 1.
    if (pipe(ready) < 0)
        return -1;
    // Buffers are flushed before the fork, so unwritten output is not written a second time by the
    // child.
    fflush(nullptr);
    pid_t pid = fork();
    if (pid < 0) {
        int saved = errno;
        close(ready[0]);
        close(ready[1]);
        errno = saved;
        return -1;
    }
    if (pid > 0) {
        close(ready[1]);
        char c = 1;
        ssize_t r;
        do {
            r = read(ready[0], &c, 1);
        } while (r < 0 && errno == EINTR);
        // _exit skips the exit handlers and stdio flushing in the parent, which only relays the
        // child's word.
        _exit(r == 1 && c == 0 ? 0 : 1);
    }
    close(ready[0]);
    // A new session separates the child from the starting terminal.
    setsid();
    return ready[1];
}

void fw_detach_done(int fd, bool serves)
{
    // 0 means "serves", to match the parent's test for c == 0. Any other byte counts as failure.
    char c = serves ? 0 : 1;
    ssize_t w;
    do {
        w = write(fd, &c, 1);
    } while (w < 0 && errno == EINTR);
    close(fd);
}

void fw_detach_stdio(const char *logname)
{
    fflush(nullptr);
    int null = open("/dev/null", O_RDWR);
    if (null >= 0) {
        dup2(null, 0);
        dup2(null, 1);
        // The descriptor is closed only when it is not itself 0, 1 or 2, which would happen if
        // open reused one of them.
        if (null > 2)
            close(null);
    }
    char *p = fw_filename(nullptr, "log", logname, nullptr, nullptr, nullptr);
    int fd = p ? open(p, O_WRONLY | O_CREAT | O_APPEND, 0600) : -1;
    free(p);
    if (fd >= 0) {
        dup2(fd, 2);
        if (fd > 2)
            close(fd);
    }
}
