// Settings of the system configuration file (sysconf.h).
#include "fwu/sysconf.h"

#include "fwu/error.h"
#include "fwu/fwfile.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

bool fw_sysconf_is_setting(const char *word)
{
    return word && strchr(word, '=') != nullptr;
}

std::string fw_sysconf_value(const std::string &text, const char *name)
{
    std::string value;
    size_t namelen = strlen(name), i = 0;
    while (i < text.size()) {
        // Words end at a space, newline, tab or comma, so a value cannot contain any of these.
        size_t j = text.find_first_of(" \n\t,", i);
        if (j == std::string::npos)
            j = text.size();
        // Requiring j > i + namelen and a following '=' keeps "codelimitx=5" from matching, while
        // "codelimit=" gives an empty value. Later matches overwrite earlier ones, so the last
        // setting wins.
        if (j > i + namelen && text.compare(i, namelen, name) == 0 && text[i + namelen] == '=')
            value = text.substr(i + namelen + 1, j - i - namelen - 1);
        i = j + 1;
    }
    return value;
}

long fw_code_limit_of(const std::string &text, bool *bad)
{
    if (bad)
        *bad = false;
    std::string v = fw_sysconf_value(text, FW_CODE_LIMIT_NAME);
    if (v.empty())
        return FW_CODE_LIMIT_DEFAULT;
    char *end = nullptr;
    errno = 0;
    long n = strtol(v.c_str(), &end, 10);
    // The whole value must be the number: "12k" leaves end on 'k' and fails, as do 0 and anything
    // above FW_CODE_LIMIT_MAX.
    if (errno || *end || end == v.c_str() || n < 1 || n > FW_CODE_LIMIT_MAX) {
        if (bad)
            *bad = true;
        return FW_CODE_LIMIT_DEFAULT;
    }
    return n;
}

long fw_code_limit()
{
    char path[FW_PATHMAX];
    // If the file cannot be named or opened, the default is used without any message.
    if (!fw_filename(path, "conf", "sys.conf", nullptr, nullptr, nullptr))
        return FW_CODE_LIMIT_DEFAULT;
    FILE *f = fopen(path, "r");
    if (!f)
        return FW_CODE_LIMIT_DEFAULT;
    std::string text;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0)
        text.append(buf, n);
    fclose(f);
    bool bad;
    long limit = fw_code_limit_of(text, &bad);
    // static, so a bad value is reported once per process even though every call reads the file
    // again.
    static bool told;
    if (bad && !told) {
        told = true;
        error(0, 0, "%s: %s=%s is no number from 1 to %ld; the code limit stays %ld", path, FW_CODE_LIMIT_NAME,
              fw_sysconf_value(text, FW_CODE_LIMIT_NAME).c_str(), FW_CODE_LIMIT_MAX, FW_CODE_LIMIT_DEFAULT);
    }
    return limit;
}
