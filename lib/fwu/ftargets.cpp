// Target words from a file: the system configuration file "conf/sys.conf"
// or a file the user names.
#include "fwu/targets.h"

#include "fwu/error.h"
#include "fwu/fwfile.h"
#include "fwu/sysconf.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

// Reads the whole file, splits it on spaces, newlines, tabs and commas, and skips settings. It
// returns a calloc array of strdup words, closed by a null entry, and the caller frees each word
// and the array. Every failure ends the process through error(1, ...), so the return value is
// always 0.
int fw_take_from_file(const char *file, int *count, char ***words, int strip_hosts)
{
    std::string path;
    if (file) {
        path = file;
    } else {
        char buf[FW_PATHMAX];
        // Without a file argument, the path comes from fw_filename in buf, so it must fit in
        // FW_PATHMAX bytes.
        if (!fw_filename(buf, "conf", "sys.conf", nullptr, nullptr, nullptr))
            error(1, -1, "Failed to open file '%s'", "conf/sys.conf");
        path = buf;
    }
    FILE *f = fopen(path.c_str(), "r");
    if (!f)
        error(1, 0, "Failed to open file '%s'", path.c_str());
    std::string text;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0)
        text.append(buf, n);
    fclose(f);

    // Every word is kept, however many the file holds; settings
    // (NAME=VALUE, sysconf.h) are no targets.
    std::vector<std::string> list;
    size_t i = 0;
    while (i < text.size()) {
        size_t j = text.find_first_of(" \n\t,", i);
        if (j == std::string::npos)
            j = text.size();
        // Separators next to each other leave empty words, which are skipped, so "a,,b" gives "a"
        // and "b".
        if (j > i) {
            std::string w = text.substr(i, j - i);
            auto at = w.find('@');
            if (fw_sysconf_is_setting(w.c_str())) {
                // a setting
            } else if (strip_hosts && at != std::string::npos) {
                // With strip_hosts, only the part after the first '@' is kept: "fw@gw1" gives
                // "gw1" and "fw@" gives nothing. Words without '@' are kept whole.
                if (at + 1 < w.size())
                    list.push_back(w.substr(at + 1));
            } else {
                list.push_back(w);
            }
        }
        // At the end of the text, j is text.size(), so i passes the end and the loop stops.
        i = j + 1;
    }
    // The one extra zeroed slot is the closing null, so an empty file gives a count of 0 and an
    // array holding only null.
    auto **arr = static_cast<char **>(calloc(list.size() + 1, sizeof(char *)));
    if (!arr)
        error(1, 0, "Internal error, cannot malloc");
    for (size_t k = 0; k < list.size(); k++) {
        arr[k] = strdup(list[k].c_str());
        if (!arr[k])
            error(1, 0, "Internal error, cannot malloc");
    }
    *count = static_cast<int>(list.size());
    *words = arr;
    return 0;
}
