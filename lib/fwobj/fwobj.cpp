/*
 * Turns rule-base files into Security Policy Scripts. load_gen writes one script to a file whose
 * name is derived from the input, and main_fwgen prints the scripts of several files. Both follow
 * the same steps: rule_init, rule_read on an opened file, then dump_rulebase with a
 * null-terminated info array that holds the file name. The rule array is freed before the script
 * is looked at. load_gen reports each failure through error with status 1. main_fwgen reports with
 * status 0, skips the failing file, goes on, and returns 1 if any file failed.
 */
#include "fwobj/fwobj.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fwobj/filter.h"
#include "fwobj/rule.h"
#include "fwu/error.h"

char *load_gen(const char *file)
{
    FILE *fp = fopen(file, "r");
    if (!fp)
        error(1, 0, "Failed to open rule-base '%s'", file);
    rule_init();
    fwset **rules = rule_read(file, fp);
    fclose(fp);
    if (!rules)
        error(1, 0, "Failed to read rule-base '%s'", file);
    std::string out = file;
    // When there is no dot, or the last dot lies in a directory part, ".pf" is appended. Otherwise
    // the text after the last dot is replaced: "rules/base.W" becomes "rules/base.pf", and
    // "a.d/base" becomes "a.d/base.pf".
    size_t dot = out.rfind('.');
    size_t slash = out.rfind('/');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash))
        out += ".pf";
    else
        out = out.substr(0, dot + 1) + "pf";
    // dump_rulebase gets a null-terminated array whose only entry is the rule-base name.
    char *info[2] = {const_cast<char *>(file), nullptr};
    char *script = dump_rulebase(rules, info);
    // The rules are freed right after generation, whether or not a script came back.
    rule_free_array(rules);
    if (!script)
        error(1, 0, "Failed to generate Security Policy Script for rulebase '%s'", file);
    size_t len = strlen(script);
    if (len == 0) {
        free(script);
        error(1, 0, "%s '%s'. Operation aborted.", "Zero length Security Policy Script generated for rulebase", file);
    }
    // The script is written beside its final name and renamed into place,
    // so that a failed write never leaves a truncated script behind.
    std::string tmp = out + ".tmp";
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0660);
    if (fd < 0) {
        free(script);
        error(1, -1, "Failed to create '%s'", out.c_str());
    }
    size_t done = 0;
    // write may take only part of the buffer, so the loop resumes at done. A zero or negative
    // return stops with done below len, which makes ok false.
    while (done < len) {
        ssize_t n = write(fd, script + done, len - done);
        if (n <= 0)
            break;
        done += static_cast<size_t>(n);
    }
    // The data is synced before the rename, so the final name only ever points at a complete
    // script.
    bool ok = done == len && fsync(fd) == 0;
    // close runs even when writing or syncing failed, so the descriptor is always released.
    ok = close(fd) == 0 && ok;
    free(script);
    if (!ok || rename(tmp.c_str(), out.c_str()) != 0) {
        unlink(tmp.c_str());
        error(1, -1, "Failed to write %d bytes of Security Policy Script to %s", static_cast<int>(len), out.c_str());
    }
    printf("%s: Security Policy Script generated into %s\n", file, out.c_str());
    // Returns a newly allocated copy of the output name; the caller frees it.
    return strdup(out.c_str());
}

int main_fwgen(int argc, char **argv)
{
    // "-cisco" is refused before the usage check, so it fails even when it is the only argument.
    if (argc > 1 && !strcmp(argv[1], "-cisco")) {
        error(0, 0, "Router access lists are not available in this installation");
        return 1;
    }
    if (argc < 2) {
        error(0, 0, "Usage: fw gen rule-base ...");
        return 1;
    }
    int status = 0;
    // Each argument is its own rule base, and rule_init runs again before each read. A failing
    // file sets status 1 but does not stop the rest.
    for (int i = 1; i < argc; ++i) {
        FILE *fp = fopen(argv[i], "r");
        if (!fp) {
            error(0, -1, "Failed to open '%s'", argv[i]);
            status = 1;
            continue;
        }
        rule_init();
        fwset **rules = rule_read(argv[i], fp);
        fclose(fp);
        if (!rules) {
            error(0, 0, "Failed to read rulebase");
            status = 1;
            continue;
        }
        char *info[2] = {argv[i], nullptr};
        char *script = dump_rulebase(rules, info);
        rule_free_array(rules);
        if (!script) {
            error(0, 0, "Failed to generate Security Policy Script for Rulebase '%s'", argv[i]);
            status = 1;
            continue;
        }
        fputs(script, stdout);
        free(script);
    }
    fflush(stdout);
    return status;
}
