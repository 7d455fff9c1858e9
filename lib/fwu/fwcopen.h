// The files of a compiled policy.
#pragma once

#include <cstdio>

// Opens the file of a compiled policy: basename(name) (without a known
// extension), '.' unless suffix starts with one, suffix. The directory is
// dir; the directory of name when dir is ""; else FWTMP from the
// environment (when not empty) or "tmp" below the installation directory. mode defaults to
// "r"; the mode "name" only builds the path. The path goes into pathbuf
// (FW_PATHMAX characters) when that is not null. Null on failure (and
// always for "name").
FILE *fwc_open(char *pathbuf, const char *name, const char *suffix, const char *mode, const char *dir);
