// The control and maintenance commands that steer the filter engine and
// the daemons directly: "fw ctl", "fw kill", "fw logswitch".
#pragma once

#include <cstddef>
#include <cstdio>
#include <sys/types.h>

// "fw ctl COMMAND [ARGS]": a row of the control table (install, uninstall,
// debug, kdebug, resetdom, accept, forwarding, __forward, __unforward,
// pstat, iflist, ctl), matched with or without its "fw" prefix.
int main_fwctl(int argc, char **argv);

// Reads the engine's debug buffer (request 44) into buf; the number of
// bytes, or -1.
int fw_debugbuf(unsigned char *buf, size_t size);
// Prints the messages of a debug buffer: each is u8 opcode, u8 subcode, a
// big-endian u16 length and that many bytes; the data words of the filter
// code messages (opcode 3) are big-endian too.
void fwkdebug_report(FILE *out, const unsigned char *buf, size_t len);

// "fw kill [-t | -N] procname ...": signals the daemons whose pid files
// ("procname.pid" in the log directory) name them.
int main_fwkill(int argc, char **argv);
// "fw putkey": the secrets shared with peer hosts (fwputkey.cpp).
int main_fwputkey(int argc, char **argv);

// "fw logswitch [-n] [name]": renames the log file and makes fwd open a
// new one.
int main_logswitch(int argc, char **argv);

// Whether pid is a process that may be signalled as one of this system's
// daemons: above 1 and running a program of this installation (this very
// executable, or one in the installation's "bin"). Sets *why when not.
bool fw_pid_is_ours(pid_t pid, const char **why);
