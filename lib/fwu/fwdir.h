// The installation directory and the process environment.
#pragma once

#include <string>

// The installation directory; exported to children as FWDIR.
extern std::string fwdir;

// Settles fwdir and the environment (PATH, HELPPATH, umask, DISPLAY). May be
// called with two null arguments by code that needs fwdir before it is set;
// then no argument is consumed.
void fw_initdir(int *argc, char **argv);

// Handles the global option "-display VALUE" anywhere between argv[1] and
// argv[argc-2]: exports DISPLAY and removes both words from the vector.
void fw_init_display(int *argc, char **argv);

// Forgets the settled directory so that the next fw_initdir starts afresh
// (used by tests).
void fw_resetdir();
