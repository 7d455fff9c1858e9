// Entries of the subcommands that install, remove and examine policies on
// this host: "load", "unload", "fetch", "dbload", "stat" and "tab".
#pragma once

#include "fwu/targets.h"

int loadx_top(int argc, char **argv);
int loadx_main(int argc, char **argv, int ntargets, fw_target *targets);
int unloadx_main(int argc, char **argv, int ntargets, fw_target *targets);
int main_fwfetchx(int argc, char **argv);
int dbload_main(int argc, char **argv, int ntargets, fw_target *targets);
int stat_main(int argc, char **argv, int ntargets, fw_target *targets);
int tab_main(int argc, char **argv, int ntargets, fw_target *targets);
// "fw replay": a compiled policy decides the packets of a capture file.
int replay_main(int argc, char **argv);
// "fw queue on|off|status": the kernel rules that hand this host's traffic
// to the filter engine's queue.
int queue_main(int argc, char **argv);

// Loads the policy (compiled files named by policy, in FWTMP or "tmp") on
// every target; the number of targets that failed.
int fw_do_loadx(int ntargets, fw_target *targets, const char *policy, int keep);
// Removes the installed code from every target; the number that failed.
int fw_do_unloadx(int ntargets, fw_target *targets);
// Installs the database images on every target; the number that failed, or
// -1 when the databases cannot be read.
int fw_do_dbload(int ntargets, fw_target *targets);

// Runs the policy compiler "fwc" (found through PATH) on file, with the
// options split into words, without a command interpreter: the file name is
// one argument whatever it holds. The compiler's exit status (128 + the
// signal when it was killed); status 127 (it could not be run) ends the
// process with "Failed to run compiler command '%s'".
int fw_compile(const char *file, const char *options);

// An exit status for a count of failures (256 failures must not read as
// success).
inline int fw_failure_status(int failures)
{
    return failures > 255 ? 255 : failures;
}
