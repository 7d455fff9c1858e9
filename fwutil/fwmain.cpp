// The master command: the command table, selection of the subcommand by
// program name or first argument, the usage text, the version banner and the
// option and target scan shared by the commands that act on installed
// policies.
#include "fwutil/fwmain.h"

#include "fwutil/fwcmds.h"

#include "fwauth/atelnetd.h"
#include "fwc/main.h"
#include "fwd/fwd.h"
#include "fwlog/fwplog.h"
#include "fwobj/fwobj.h"
#include "fwobj/objfile.h"
#include "fwsys/fwread.h"
#include "fwu/cmdhelp.h"
#include "fwu/error.h"
#include "fwu/strlist.h"
#include "fwutil/fwctl.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <sys/stat.h>
#include <vector>

const char fw_version[] = "1.0";

// Entries of commands that are not part of this build print the usage text,
// which ends the process with exit status 1.
static int not_built(int, char **)
{
    Usage();
}

static int fwisenc_main(int, char **)
{
    return 0;
}

// Searched linearly; the first matching row wins.
const fw_command fw_commands[] = {
    {"ctl", main_fwctl, nullptr, FWCMD_OBJECTS},
    {"log", plog_main, nullptr, FWCMD_OBJECTS},
    {"alertd", plog_main, nullptr, FWCMD_OBJECTS},
    {"kill", main_fwkill, nullptr, FWCMD_OBJECTS},
    {"fetch", main_fwfetchx, nullptr, FWCMD_OBJECTS},
    {"logswitch", main_logswitch, nullptr, FWCMD_OBJECTS},
    {"putkey", main_fwputkey, nullptr, FWCMD_OBJECTS},
    {"load", loadx_top, nullptr, FWCMD_OBJECTS},
    {"dbload", nullptr, dbload_main, FWCMD_TARGETS | FWCMD_OBJECTS},
    {"unload", nullptr, unloadx_main, FWCMD_TARGETS | FWCMD_OBJECTS},
    {"stat", nullptr, stat_main, FWCMD_TARGETS | FWCMD_OBJECTS},
    {"tab", nullptr, tab_main, FWCMD_TARGETS | FWCMD_OBJECTS},
    {"replay", replay_main, nullptr, FWCMD_OBJECTS},
    {"queue", queue_main, nullptr, 0},
    {"gen", main_fwgen, nullptr, FWCMD_OBJECTS},
    {"comp", fwcomp_cmain, nullptr, FWCMD_OBJECTS},
    {"d", fwd_cmain, nullptr, FWCMD_OBJECTS},
    {"fwd", fwd_cmain, nullptr, FWCMD_OBJECTS},
    {"ell", not_built, nullptr, FWCMD_OBJECTS},
    {"fwell", not_built, nullptr, FWCMD_OBJECTS},
    {"snmpd", not_built, nullptr, FWCMD_OBJECTS},
    {"xlconf", not_built, nullptr, FWCMD_OBJECTS},
    {"isenc", fwisenc_main, nullptr, 0},
    {"confmerge", not_built, nullptr, 0},
    {"in.aftpd", not_built, nullptr, 0},
    {"ftp", not_built, nullptr, 0},
    {"in.atelnetd", telnet_cmain, nullptr, 0},
    {"telnet", telnet_cmain, nullptr, 0},
    {"in.aclientd", not_built, nullptr, 0},
    {"client", not_built, nullptr, 0},
    {"in.ahttpd", not_built, nullptr, 0},
    {"http", not_built, nullptr, 0},
    {"ver", print_ver, nullptr, 0},
    {"genkey", not_built, nullptr, FWCMD_OBJECTS},
    {"getkey", not_built, nullptr, FWCMD_OBJECTS},
    {"rand", not_built, nullptr, FWCMD_OBJECTS},
    {nullptr, nullptr, nullptr, 0},
};

const fw_command *fw_find_command(const char *name)
{
    if (!name || !*name)
        return nullptr;
    for (const fw_command *c = fw_commands; c->name; c++)
        if (strcmp(c->name, name) == 0)
            return c;
    return nullptr;
}

const fw_command *fw_select_command(int argc, char **argv, bool *shifted)
{
    *shifted = false;
    if (argc > 0 && argv[0]) {
        const char *prog = strrchr(argv[0], '/');
        prog = prog ? prog + 1 : argv[0];
        if (strncmp(prog, "fw", 2) == 0)
            prog += 2;
        if (const fw_command *c = fw_find_command(prog))
            return c;
    }
    if (argc > 1) {
        if (const fw_command *c = fw_find_command(argv[1])) {
            *shifted = true;
            return c;
        }
    }
    return nullptr;
}

// Rows that ask for it get the object database (conf/objects.C or
// $FW_OBJECTS) loaded first; an installation without one gets an empty
// database.
static void load_objects_for(const fw_command *) { load_objects(); }

static void usage_text(FILE *out);

int cmain(int argc, char **argv)
{
    bool shifted;
    const fw_command *c = fw_select_command(argc, argv, &shifted);
    if (!c && argc == 2 && (strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "-h") == 0)) {
        usage_text(stdout);
        exit(fflush(stdout) == 0 ? 0 : 1);
    }
    if (!c) {
        if (argc >= 2)
            error(0, 0, "Unknown command \"%s\"", argv[1]);
        Usage();
    }
    if (shifted) {
        argc--;
        argv++;
    }
    // "--help" (and "-h" where the command has no -h) before anything else
    // is read or checked.
    fw_help_check(c->name, argc, argv);
    // Every command but the version works in an installation: one that is
    // not there is named, before any command looks for its files.
    if (c->entry != print_ver) {
        const char *dir = getenv("FWDIR");
        struct stat st;
        if (dir && stat(dir, &st) != 0)
            error(1, 0, "The installation directory %s does not exist (FWDIR)", dir);
        if (dir && !S_ISDIR(st.st_mode))
            error(1, 0, "The installation directory %s is not a directory (FWDIR)", dir);
    }
    if (c->flags & FWCMD_OBJECTS)
        load_objects_for(c);
    if (!(c->flags & FWCMD_TARGETS))
        return c->entry(argc, argv);

    static fw_target targets[FW_MAX_TARGETS];
    int n = fw_args(&argc, &argv, targets, FW_MAX_TARGETS);
    return c->tentry(argc, argv, n, targets);
}

// The usage text: the main synopses, the targets and the options that
// choose them, then every other command; all from the help rows.
static void usage_text(FILE *out)
{
    int k = 0;
    for (const fw_help *h = fw_helps; h->name && k < FW_HELP_MAIN; h++, k++)
        fprintf(out, "%s%-56s %s\n", k == 0 ? "Usage:  " : "        ", h->synopsis, h->what);
    fprintf(out,
            "\n"
            "[targets] a list of 'interface.direction@host' items. Each item is\n"
            "          the object of the operation. Omitting the 'host' performs\n"
            "          operation locally. Omitting the 'interface.direction' assumes 'all'.\n"
            "          Examples:  le0.in@host1   all@host2   host3   all.out   all.all\n"
            "[opts] specify a file containing [targets]\n"
            "          -all       - use default system configuration file %s\n"
            "          -conf file - use 'file' instead of the default system configuration file\n"
            "          If targets are required, specify one of [opts] and/or [targets].\n"
            "          For all options, only the first character is required (e.g., -a, -l)\n"
            "\n"
            "Also available:\n",
            fw_help_sysconf());
    for (const fw_help *h = fw_helps + FW_HELP_MAIN; h->name; h++)
        fprintf(out, "        %-56s %s\n", h->synopsis, h->what);
    fprintf(out, "\n'fw COMMAND --help' (or -h where the command has no -h of its own) explains each option.\n");
}

void Usage()
{
    fflush(stdout);
    usage_text(stderr);
    exit(1);
}

int print_ver(int, char **)
{
    printf("Selvane Vantorel Firewall Version %s\n", fw_version);
    return 0;
}

// Option scan of the commands that act on installed policies.

int fw_args_nocompile = 0;
const char *fw_args_policy = nullptr;
int (*fw_args_policy_hook)(const char *file) = nullptr;

namespace {

struct ArgSkip {
    const char *cmd;
    int letter;
    int count;
};

const ArgSkip argskip[] = {
    {"tab", 'm', 1},
    {"tab", 't', 1},
    {"log", 's', 1},
    {"log", 'e', 1},
    {"log", 'b', 2},
};

}  // namespace

// The subcommand a program name stands for, as cmain selects it ("fwtab"
// and "/x/fwtab" are "tab"); the name itself when it selects none.
static const char *subcommand_of(const char *argv0)
{
    char *av[] = {const_cast<char *>(argv0), nullptr};
    bool shifted;
    if (const fw_command *c = fw_select_command(1, av, &shifted))
        return c->name;
    return argv0;
}

int fw_get_argskip(const char *cmd, int opt)
{
    const char *name = subcommand_of(cmd);
    for (const auto &s : argskip)
        if (s.letter == opt && strcmp(s.cmd, name) == 0)
            return s.count;
    return 0;
}

int fw_args(int *argc, char ***argv, fw_target *targets, int max)
{
    int ac = *argc;
    char **av = *argv;
    if (ac < 1 || !av || !av[0])
        return 0;
    // The rebuilt vectors live as long as the process, like the original
    // one, and stay reachable from here (a vector keeps its buffer when
    // the list around it grows).
    static std::vector<std::vector<char *>> vectors;
    try {
        vectors.emplace_back(static_cast<size_t>(ac) + 1, nullptr);
    } catch (const std::bad_alloc &) {
        error(1, 0, "Internal error, cannot malloc");
        return 0;
    }
    char **nv = vectors.back().data();
    int nc = 0;
    nv[nc++] = av[0];

    bool have_file = false;
    const char *file = nullptr;  // null with have_file: the system configuration file
    int i = 1;
    while (i < ac && av[i][0] == '-') {
        switch (av[i][1]) {
        case 'a':
            if (have_file)
                fprintf(stderr, "Warning: overiding target file\n");
            have_file = true;
            file = nullptr;
            break;
        case 'c':
            if (i + 1 >= ac)
                Usage();
            if (have_file)
                fprintf(stderr, "Warning: overiding target file\n");
            have_file = true;
            file = av[++i];
            break;
        case 'e':
            fw_args_nocompile = 1;
            break;
        default: {
            int skip = fw_get_argskip(av[0], av[i][1]);
            if (i + skip >= ac)
                Usage();
            for (int k = 0; k <= skip; k++)
                nv[nc++] = av[i + k];
            i += skip;
            break;
        }
        }
        i++;
    }
    if (strcmp(subcommand_of(av[0]), "load") == 0 && i < ac) {
        fw_args_policy = av[i++];
        if (fw_args_policy_hook)
            fw_args_policy_hook(fw_args_policy);
    }

    int n = 0;
    if (have_file) {
        int count = 0;
        char **words = nullptr;
        fw_take_from_file(file, &count, &words, 0);
        n = fw_calc_scope(words, targets, max);
        strlist_free(words);
    }
    if (i < ac) {
        std::vector<char *> rest(av + i, av + ac);
        rest.push_back(nullptr);
        n += fw_calc_scope(rest.data(), targets + n, max - n);
    }
    *argc = nc;
    *argv = nv;
    return n;
}
