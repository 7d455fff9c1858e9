// The object database file: loading objects.C and storing it back.
#pragma once

#include "fwset/fwset.h"

#include <string>

// The global properties object (the first member of the "props" group of
// the object database), or null when the database has none.
extern fwset *fw_props;

// Set when the object database was changed since it was loaded or stored.
extern int obj_modified;

// The object database file: "objects.C" (or the name in $FW_OBJECTS) in the
// "conf" directory below the installation directory ($FW_CONF overrides the
// directory). The path goes into dst (FW_PATHMAX bytes); null on failure.
char *objects_filename(char *dst, const char *name);

// Reads the object database into fw_objects (and fw_props). A missing file
// leaves an empty database and returns 0; an unreadable or malformed file
// reports the reason and returns -1 (fw_objects is then an empty database).
int load_objects(void);

// Makes set the object database again (a set kept from before a read that
// failed); it takes a reference of its own.
void restore_objects(fwset *set);

// Reads the object database from a file or a text (tests and tools). The
// previous database is released. 0, or -1 after reporting the reason.
int load_objects_file(const char *path);
int load_objects_text(const char *text);

// The messages of the last failed read of an object or rule file, joined
// into one text, each ending in a newline ("" when there are none).
std::string read_errors_text(void);

// Releases fw_objects and fw_props.
void free_objects(void);

// Stores the object database. With a name, fw_objects is written to that
// file; without one, to the object database file. The text goes to a new
// file beside the target that is synchronised to disk and then renamed over
// it, so the target is at every moment either the complete old file or the
// complete new one; a changed old file is kept with ".bak" appended. 0, or
// -1 after "Failed to open '%s'" or "store failed on '%s'". Storing with no
// database loaded, or without a name while obj_modified is clear, writes
// nothing and returns 0.
int save_objects(char *name);

// Whether two files have the same bytes (1), differ (0), or either cannot
// be opened (0, after "Failed to open %s").
int cmp_files(const char *a, const char *b);

// Hooks of the key-management and log layers; they do nothing here.
void update_keys_to_database(void);
void fwlog_refresh(void);
