// Targets of the commands that act on installed policies:
// "interface.direction@host" words turned into one entry per host.
#pragma once

struct fw_target {
    char *host;   // heap string
    char **ifs;   // null-terminated array of distinct "interface.direction" heap strings
};

// Room the master command gives fw_args.
constexpr int FW_MAX_TARGETS = 512;

// Scans the options and targets of the current subcommand (argv[0] is its
// name); replaces *argc/*argv with argv[0] and the options the subcommand
// handles itself; returns the number of target entries written.
int fw_args(int *argc, char ***argv, fw_target *targets, int max);

// Set by fw_args when "-e..." was given: do not compile (used by "load").
extern int fw_args_nocompile;

// For "load": the policy file named by the first argument after the
// options, and the function that compiles and reads it before the targets
// are expanded (so that the groups the policy defines are known).
extern const char *fw_args_policy;
extern int (*fw_args_policy_hook)(const char *file);

// Number of arguments following option letter `opt` of subcommand `cmd`
// that belong to it.
int fw_get_argskip(const char *cmd, int opt);

// Reads target words from a file (null: the system configuration file).
// With strip_hosts, a word with '@' becomes its host part and a word ending
// in '@' is skipped. Returns 0, or ends the process when the file cannot be
// opened.
int fw_take_from_file(const char *file, int *count, char ***words, int strip_hosts);

// Turns a null-terminated array of target words into target entries. Host
// and interface groups expand through fw_expand_hostname/fw_expand_ifname.
int fw_calc_scope(char **words, fw_target *targets, int max);

// Expands the interface side of a word; *out becomes a null-terminated heap
// array of "interface.direction" strings. Returns their number.
int fw_get_interfaces(const char *spec, char ***out);

// Frees the entries fw_args or fw_calc_scope wrote.
void fw_free_targets(fw_target *targets, int n);
