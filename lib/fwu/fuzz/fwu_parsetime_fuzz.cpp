// Feeds arbitrary text to the date parser and the word-list splitters.
// The first byte chooses the function; the rest is the text.
#include "fwu/parsetime.h"
#include "fwu/stime.h"
#include "fwu/strlist.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <string>

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    setenv("TZ", "UTC", 1);
    tzset();
    fw_set_now(1710498030);   // a fixed clock
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    std::string text(reinterpret_cast<const char *>(data) + 1, size - 1);
    switch (data[0] % 3) {
    case 0: {
        tm t{};
        t.tm_sec = t.tm_min = t.tm_hour = t.tm_mday = t.tm_mon = t.tm_year = -1;
        t.tm_wday = t.tm_yday = t.tm_isdst = -1;
        int ok = partime(text.c_str(), &t);
        // The weekday only ever comes from a weekday name.
        if (ok && t.tm_wday > 6)
            abort();
        parsetime(text.c_str());
        break;
    }
    case 1: {
        char **list = nullptr;
        int n = str2strlist(text.c_str(), &list);
        for (int i = 0; i < n; i++)
            if (!list[i])
                abort();
        if (n >= 0 && list[n])
            abort();
        strlist_free(list);
        break;
    }
    default: {
        char ***arr = nullptr;
        size_t start = 0;
        // One indexed list per line.
        while (start <= text.size()) {
            size_t nl = text.find('\n', start);
            std::string line = text.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
            char ***before = arr;
            // Index 0 starts a new array and leaves the old one to the caller.
            if (str_lst_get(&arr, line.c_str()) == 0 && before)
                str_lst_free(before);
            if (nl == std::string::npos)
                break;
            start = nl + 1;
        }
        str_lst_free(arr);
        break;
    }
    }
    return 0;
}
