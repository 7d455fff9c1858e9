// File names below the installation directory.
#pragma once

#include <cstdio>

// Room a caller gives fw_filename and fwopenfile for a built path.
constexpr size_t FW_PATHMAX = 4096;

// A path: a name beginning with "/", "./" or "../".
int is_path(const char *name);

// Builds a file name. file defaults to deffile; a null dir is the value of
// the environment variable envname (when given and set, not empty), else
// defdir; an empty dir counts as none. When
// both dir and file are given and file is not a path, the result is dir "/"
// file (no second '/' when dir ends in one); otherwise file alone (dir alone
// when there is no file). A result that is not a path is put below the
// installation directory. The result goes into dst (which must hold
// FW_PATHMAX characters; a longer result fails with ENAMETOOLONG), or into a
// new heap string when dst is null. Null (errno EINVAL) when there is
// neither a file nor a directory.
char *fw_filename(char *dst, const char *dir, const char *file, const char *defdir,
                  const char *deffile, const char *envname);

// Opens fw_filename(NULL, dir, name or deffile, NULL, deffile, envname) with
// mode (default "r"; a trailing 's' is dropped). A failure is reported as
// "Failed to open file '%s'" unless quiet. When name is given empty, the
// built path is copied into it (it must hold FW_PATHMAX characters).
FILE *fwopenfile(char *name, const char *dir, const char *deffile, const char *envname,
                 const char *mode, int quiet);
FILE *open_file(char *name, const char *dir, const char *deffile, const char *envname,
                const char *mode);
