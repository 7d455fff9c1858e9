// fwcparse [-y] [-v] [-p] [file...]: parses KESTREL scripts (standard input
// when no file is named), prints their messages and, with -p, the tree of
// every rule and definition. Exit status 1 if any script had errors.
#include "fwc/derror.h"
#include "fwc/fwlex.h"
#include "fwc/nfwc.hpp"
#include "fwc/pstate.h"

#include <cstdio>
#include <cstring>

namespace {

// Counts the rules and definitions of the current file for the summary line. When print is set, it
// also writes trees and scopes to standard output.
class Printer : public FwcHooks {
public:
    bool print = false;
    int rules = 0, defs = 0;
    void rule(const PNode *r, const char *, int line) override
    {
        rules++;
        if (print)
            printf("line %d: rule %s\n", line, pt_print(r).c_str());
    }
    void definition(const PNode *d) override
    {
        defs++;
        // The hook has no line argument, so the line comes from fw_at_line().
        if (print)
            printf("line %d: %s\n", fw_at_line(), pt_print(d).c_str());
    }
    void scope_push(const FwcScope &s) override
    {
        if (!print)
            return;
        // Direction 1 prints "in", 2 prints "out" and any other value "all".
        printf("scope %s", s.direction == 1 ? "in" : s.direction == 2 ? "out" : "all");
        for (const FwcScopeEnt &e : s.ents) {
            printf(" {");
            for (const std::string &i : e.ifaces)
                printf(" %s", i.c_str());
            printf(" @");
            for (const std::string &h : e.hosts)
                printf(" %s", h.c_str());
            printf(" }");
        }
        printf("\n");
    }
    void scope_pop(const FwcScope &) override
    {
        if (print)
            printf("end of scope\n");
    }
};

} // namespace

int main(int argc, char **argv)
{
    Printer hooks;
    fwc_set_hooks(&hooks);
    int status = 0, nfiles = 0;
    // The first pass reads only options. Options apply to every file wherever they stand, and an
    // unknown one exits with status 2 before any file is read.
    for (int i = 1; i < argc; i++) {
        if (strcmp(argv[i], "-y") == 0) {
            yydebug = 1;
        } else if (strcmp(argv[i], "-v") == 0) {
            fw_verbose = 1;
        } else if (strcmp(argv[i], "-p") == 0) {
            hooks.print = true;
        } else if (argv[i][0] == '-') {
            fprintf(stderr, "Usage: fwcparse [-y] [-v] [-p] [file...]\n");
            return 2;
        }
    }
    // The loop runs up to argc inclusive. The extra turn parses standard input, but only when no
    // file was named.
    for (int i = 1; i <= argc; i++) {
        FILE *fp = nullptr;
        if (i == argc) {
            if (nfiles)
                break;
            fp = stdin;
        } else if (argv[i][0] == '-') {
            continue;
        } else {
            nfiles++;
            fp = fopen(argv[i], "r");
            // A file that cannot be opened sets status 1, and the remaining files are still
            // parsed.
            if (!fp) {
                perror(argv[i]);
                status = 1;
                continue;
            }
        }
        // fw_total_nerrs keeps counting across files, so this file's errors are the rise from the
        // count taken here.
        int errs = fw_total_nerrs;
        int rc = fwc_parse_file(fp);
        if (fp != stdin)
            fclose(fp);
        bool failed = rc != 0 || fw_total_nerrs != errs;
        fprintf(stderr, "%s: %d rules, %d definitions, %s\n", i == argc ? "stdin" : argv[i],
                hooks.rules, hooks.defs, failed ? "errors" : "ok");
        // The counts are kept per file.
        hooks.rules = hooks.defs = 0;
        if (failed)
            status = 1;
    }
    return status;
}
