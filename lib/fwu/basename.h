// File-name parts and the known extensions of the system's files.
//
// The C library already owns the names basename and dirname: <string.h>
// declares GNU basename(const char *) (as C++ overloads taking one
// argument) and <libgen.h> declares dirname(char *) and replaces basename
// by a macro. The functions here keep their names and take two arguments
// (char *buf, const char *path), so they are distinct overloads that never
// collide with the one-argument library forms, and every file may include
// <cstring> freely. They cannot live with <libgen.h>'s basename macro,
// which is refused below; use these instead of <libgen.h>.
#pragma once

#ifdef basename
#error "fwu/basename.h cannot be used together with <libgen.h>"
#endif

// The last component of path, without its extension when that is a known
// one. Into buf (which must hold strlen(path) + 1 characters) or, when buf
// is null, a new heap string (free()). Null when path is null or memory
// runs out.
char *basename(char *buf, const char *path);

// Everything up to and including the last '/', or "." when there is none;
// into buf or a new heap string, as basename.
char *dirname(char *buf, const char *path);

// Whether ext (without the dot) is a known extension: "pf", "W", "C",
// "ifs", "lg", "ft", "fc", "al", "wl", "cpp", "set", "objects", "db", and
// the empty extension of a name that ends in '.'.
int isextension(const char *ext);

// Adds one more known extension (once). 0, or -1 for a null one.
int addextension(const char *ext);
