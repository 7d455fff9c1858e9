/*
 * Builds the path of a file derived from a source name. The directory comes from dir, $FWTMP or
 * $FWDIR/tmp. The base name has any known extension removed, and the suffix follows a dot. The
 * path is copied to pathbuf and then opened, or, with the mode "name", only built.
 */
#include "fwu/fwcopen.h"

#include "fwu/basename.h"
#include "fwu/fwdir.h"
#include "fwu/fwfile.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

FILE *fwc_open(char *pathbuf, const char *name, const char *suffix, const char *mode, const char *dir)
{
    if (!name) {
        errno = EINVAL;
        return nullptr;
    }
    if (!suffix)
        suffix = "";
    std::string d;
    // A non-empty dir is used as given. An empty dir means the source's own directory. A null dir
    // means $FWTMP or $FWDIR/tmp.
    if (dir && *dir) {
        d = dir;
    } else if (dir) {
        char *dn = dirname(nullptr, name);
        if (!dn) {
            errno = ENOMEM;
            return nullptr;
        }
        d = dn;
        free(dn);
    } else if (const char *tmp = getenv("FWTMP"); tmp && *tmp) {
        d = tmp;
    } else {
        if (fwdir.empty())
            fw_initdir(nullptr, nullptr);
        d = fwdir + "/tmp";
    }
    char *base = basename(nullptr, name);
    if (!base) {
        errno = ENOMEM;
        return nullptr;
    }
    std::string path = d;
    if (path.empty() || path.back() != '/')
        path += '/';
    path += base;
    free(base);
    // A dot is added unless the suffix has one: "rules.pf" with "fc" or ".fc" both give
    // "rules.fc". An empty suffix leaves a trailing dot.
    if (*suffix != '.')
        path += '.';
    path += suffix;
    // The length is checked before the copy, so pathbuf needs FW_PATHMAX bytes. If the path is too
    // long, pathbuf is left untouched.
    if (path.size() >= FW_PATHMAX) {
        errno = ENAMETOOLONG;
        return nullptr;
    }
    if (pathbuf)
        memcpy(pathbuf, path.c_str(), path.size() + 1);
    if (!mode || !*mode)
        mode = "r";
    // The mode "name" returns null after filling pathbuf, and errno is not set.
    if (strcmp(mode, "name") == 0)
        return nullptr;
    return fopen(path.c_str(), mode);
}
