// Pid files in the directory "log" below the installation directory.
#pragma once

// Writes "%d\n" with the process id to the file; 0, or -1 when it cannot be
// written.
int fw_writepid(const char *name);

// The process id in the file: 0 when the file does not exist; -1 (with
// "Failed to open pid file '%s'") when it cannot be opened otherwise, and -1
// when its content is no number.
int fw_getpid(const char *name);
