// Detaching a daemon. The starting process stays until the detached one
// says whether it serves, so that its exit status tells, and a command run
// right after it finds the daemon ready.
#pragma once

// Forks. The parent waits for the child's word and ends with status 0 when
// the child serves, 1 when it failed or died first; it never returns. The
// child returns, in a session of its own, the descriptor to give its word
// on with fw_detach_done; -1 with errno when the fork cannot be made.
int fw_detach();

// The detached process's word to the one that started it: whether it
// serves. Closes fd.
void fw_detach_done(int fd, bool serves);

// A detached daemon leaves the terminal that started it: standard input and
// output from and to /dev/null, standard error appended to its own file
// logname in the installation's "log" directory.
void fw_detach_stdio(const char *logname);
