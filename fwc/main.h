// The compiler command ("fw comp"; its usage calls it fwc).
#pragma once

// Compiles the sources named on the command line into their object, table
// and log-format files. Ends the process through fwc_exit: status 0 when
// every source compiled, 1 otherwise.
[[noreturn]] int fwcomp_cmain(int argc, char **argv);

// Runs the compiler like fwcomp_cmain and returns the exit status (the exit
// handler is set to throw for the duration of the run).
int fwcomp_run(int argc, char **argv);
