// The master command: subcommand selection by program name or first argument.
#pragma once

#include "fwu/targets.h"

using fw_entry_t = int (*)(int argc, char **argv);
using fw_tentry_t = int (*)(int argc, char **argv, int ntargets, fw_target *targets);

enum {
    FWCMD_TARGETS = 1,  // fw_args scans options and targets before the call
    FWCMD_OBJECTS = 2,  // the object database is loaded before the call
};

struct fw_command {
    const char *name;
    fw_entry_t entry;    // rows without FWCMD_TARGETS
    fw_tentry_t tentry;  // rows with FWCMD_TARGETS
    int flags;
};

// The command table, closed by a row with a null name.
extern const fw_command fw_commands[];

// The row for a name, or null.
const fw_command *fw_find_command(const char *name);

// The row cmain would call for this argument vector, and whether the
// arguments are shifted (argv[1] named the command). Null when none matches.
const fw_command *fw_select_command(int argc, char **argv, bool *shifted);

int cmain(int argc, char **argv);
[[noreturn]] void Usage();
int print_ver(int argc, char **argv);

// The version string shown by print_ver.
extern const char fw_version[];
