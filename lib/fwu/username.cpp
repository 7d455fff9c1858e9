/*
 * Builds the real user's login name, or its uid in decimal, optionally followed by "@host", in one
 * static string that each call overwrites.
 */
#include "fwu/username.h"

#include <pwd.h>
#include <string>
#include <unistd.h>

const char *getusername(int with_host)
{
    static std::string name;
    uid_t uid = getuid();
    passwd *pw = getpwuid(uid);
    name = pw && pw->pw_name ? pw->pw_name : std::to_string(uid);
    if (with_host) {
        char host[256] = "";
        if (gethostname(host, sizeof host - 1) != 0)
            host[0] = '\0';
        name += '@';
        name += host;
    }
    return name.c_str();
}
