/*
 * Builds file names relative to the installation directory and opens them. fw_filename joins the
 * directory and the file and anchors any result that is not a path below fwdir, settling fwdir
 * first if it is still empty. fwopenfile builds a heap name, opens it with the adjusted mode,
 * reports a failure while keeping errno, and can hand the path back to the caller.
 */
#include "fwu/fwfile.h"

#include "fwu/error.h"
#include "fwu/fwdir.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

int is_path(const char *name)
{
    if (!name)
        return 0;
    // "." and ".." alone are not paths, because both lack the slash.
    return name[0] == '/' || strncmp(name, "./", 2) == 0 || strncmp(name, "../", 3) == 0;
}

char *fw_filename(char *dst, const char *dir, const char *file, const char *defdir,
                  const char *deffile, const char *envname)
{
    if (!file)
        file = deffile;
    if (!dir) {
        const char *env = envname ? getenv(envname) : nullptr;
        dir = env && *env ? env : defdir;
    }
    // An empty directory names none (it must not put the file below "/").
    if (dir && !*dir)
        dir = nullptr;
    std::string path;
    if (dir && file && !is_path(file)) {
        path = dir;
        if (path.empty() || path.back() != '/')
            path += '/';
        path += file;
    } else if (file) {
        path = file;
    } else if (dir) {
        path = dir;
    } else {
        errno = EINVAL;
        return nullptr;
    }
    // Example: dir "conf" with file "rules" gives "conf/rules", which becomes fwdir +
    // "/conf/rules".
    if (!is_path(path.c_str())) {
        if (fwdir.empty())
            fw_initdir(nullptr, nullptr);
        path = fwdir + "/" + path;
    }
    if (!dst)
        return strdup(path.c_str());
    // The limit includes the terminating null, so at most FW_PATHMAX-1 characters fit.
    if (path.size() >= FW_PATHMAX) {
        errno = ENAMETOOLONG;
        return nullptr;
    }
    memcpy(dst, path.c_str(), path.size() + 1);
    return dst;
}

FILE *fwopenfile(char *name, const char *dir, const char *deffile, const char *envname,
                 const char *mode, int quiet)
{
    // An empty buffer asks for the default file and for the built path to be copied back.
    bool fill = name && !*name;
    char *path = fw_filename(nullptr, dir, fill ? nullptr : name, nullptr, deffile, envname);
    if (!path) {
        if (!quiet)
            error(0, 0, "Failed to open file '%s'", name && *name ? name : deffile ? deffile : "");
        return nullptr;
    }
    std::string m = mode ? mode : "";
    // Examples: "rs" becomes "r", and "s" alone becomes "r" through the empty case.
    if (!m.empty() && m.back() == 's')
        m.pop_back();
    if (m.empty())
        m = "r";
    FILE *fp = fopen(path, m.c_str());
    if (!fp && !quiet) {
        // errno is kept across the report so the caller sees the reason fopen failed.
        int saved = errno;
        error(0, 0, "Failed to open file '%s'", path);
        errno = saved;
    }
    // The path is copied back even when fopen failed, truncated to FW_PATHMAX-1 characters.
    if (fill) {
        strncpy(name, path, FW_PATHMAX - 1);
        name[FW_PATHMAX - 1] = '\0';
    }
    free(path);
    return fp;
}

FILE *open_file(char *name, const char *dir, const char *deffile, const char *envname, const char *mode)
{
    return fwopenfile(name, dir, deffile, envname, mode, 0);
}
