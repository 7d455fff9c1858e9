// The engine socket's place and address.
#include "fwsys/fwwire.h"

#include "fwu/fwfile.h"

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

std::string fw_engine_socket()
{
    // A set, non-empty FW_DEVICE wins. Otherwise the path is run/fw0 of the installation, or the
    // relative "run/fw0" when fw_filename gives nothing; its allocated string is freed here.
    const char *env = getenv("FW_DEVICE");
    if (env && *env)
        return env;
    char *p = fw_filename(nullptr, "run", "fw0", nullptr, nullptr, nullptr);
    if (!p)
        return "run/fw0";
    std::string s = p;
    free(p);
    return s;
}

int fw_unix_addr(const std::string &path, sockaddr_un *sa, socklen_t *len, int *dirfd)
{
    *dirfd = -1;
    memset(sa, 0, sizeof *sa);
    sa->sun_family = AF_UNIX;
    std::string name = path;
    // sun_path must also hold the NUL, so a path of exactly its size takes the long way too.
    // "/a/b" splits into "/a" and "b", "sock" into "." and "sock", and "/sock" into "/" and
    // "sock".
    if (path.size() >= sizeof sa->sun_path) {
        auto slash = path.rfind('/');
        std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
        std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
        int fd = open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0)
            return -1;
        name = "/proc/self/fd/" + std::to_string(fd) + "/" + base;
        // A long base name can still overflow the short form, and the directory descriptor is
        // closed before failing.
        if (name.size() >= sizeof sa->sun_path) {
            close(fd);
            errno = ENAMETOOLONG;
            return -1;
        }
        *dirfd = fd;
    }
    memcpy(sa->sun_path, name.c_str(), name.size() + 1);
    *len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size() + 1);
    return 0;
}
