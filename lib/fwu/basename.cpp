/*
 * Splits a path into its directory and its last component, and removes the extension only when it
 * is in a process-wide list. That list starts with a fixed set and grows through addextension.
 * basename and dirname both hand their text to one helper, which writes into the caller's buffer
 * or returns a new strdup string.
 */
#include "fwu/basename.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

static std::vector<std::string> &extensions()
{
    // The empty entry makes a trailing dot count as an extension, so "rules." gives "rules".
    static std::vector<std::string> ext = {"pf", "W", "C", "ifs", "lg", "ft", "fc",
                                           "al", "wl", "cpp", "set", "objects", "db", ""};
    return ext;
}

int isextension(const char *ext)
{
    if (!ext)
        return 0;
    for (const auto &e : extensions())
        if (e == ext)
            return 1;
    return 0;
}

int addextension(const char *ext)
{
    if (!ext)
        return -1;
    if (!isextension(ext))
        extensions().emplace_back(ext);
    return 0;
}

static char *put(char *buf, const std::string &s)
{
    if (!buf)
        return strdup(s.c_str());
    memcpy(buf, s.c_str(), s.size() + 1);
    return buf;
}

char *basename(char *buf, const char *path)
{
    if (!path)
        return nullptr;
    const char *slash = strrchr(path, '/');
    std::string last = slash ? slash + 1 : path;
    auto dot = last.rfind('.');
    // Only the last dot of the last component counts: "a.b/x.tar.pf" gives "x.tar", and "v1.2"
    // keeps ".2" because "2" is not in the list.
    if (dot != std::string::npos && isextension(last.c_str() + dot + 1))
        last.resize(dot);
    return put(buf, last);
}

char *dirname(char *buf, const char *path)
{
    if (!path)
        return nullptr;
    const char *slash = strrchr(path, '/');
    // The trailing slash is kept: "/a/b" gives "/a/" and "/x" gives "/". A path with no slash
    // gives ".".
    return put(buf, slash ? std::string(path, static_cast<size_t>(slash - path + 1)) : ".");
}
