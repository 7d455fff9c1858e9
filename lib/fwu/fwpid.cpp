/*
 * Writes and reads pid files, whose paths fw_filename builds from the directory "log", so they
 * resolve to fwdir + "/log/" + name.
 */
#include "fwu/fwpid.h"

#include "fwu/error.h"
#include "fwu/fwfile.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <unistd.h>

int fw_writepid(const char *name)
{
    char *path = fw_filename(nullptr, "log", name, nullptr, nullptr, nullptr);
    if (!path)
        return -1;
    FILE *fp = fopen(path, "w");
    free(path);
    if (!fp)
        return -1;
    fprintf(fp, "%d\n", static_cast<int>(getpid()));
    // A failed close, for example when buffered output cannot be written, also counts as failure.
    return fclose(fp) == 0 ? 0 : -1;
}

int fw_getpid(const char *name)
{
    char *path = fw_filename(nullptr, "log", name, nullptr, nullptr, nullptr);
    if (!path)
        return -1;
    FILE *fp = fopen(path, "r");
    if (!fp) {
        int saved = errno;
        if (saved != ENOENT)
            error(0, 0, "Failed to open pid file '%s'", path);
        free(path);
        errno = saved;
        // A missing file means that no process is recorded: 0 with no message, and errno stays
        // ENOENT.
        return saved == ENOENT ? 0 : -1;
    }
    free(path);
    int pid = 0;
    int n = fscanf(fp, "%d", &pid);
    fclose(fp);
    return n == 1 ? pid : -1;
}
