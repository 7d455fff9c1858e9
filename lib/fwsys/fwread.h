// Reading a compiled policy back: the code file (P.fc) with its scopes, name
// records, interface bindings and domain lines, the table file (P.ft), the
// log formats (P.lg) and the included rules (P.set), gathered into one load
// structure with a new filter identity. The same readers serve "fw load",
// the reinstallation of a saved state and the daemon.
//
// Name records: host and interface groups and single names, as the policy's
// "%ifname" and "%hostname" directives declare them. They belong to the
// policy read last (fw_read clears them), and the target scan expands
// groups through them.
//
// Every length taken from a file is checked against the limits below
// before it sizes anything; every message names the file and line.
#pragma once

#include "fwsys/fwdev.h"

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

enum fw_nametable { FW_IFNAMES = 0, FW_HOSTNAMES = 1 };
enum fw_namekind { FW_NAME_GROUP = 1, FW_NAME_SINGLE = 2 };

// Records each table holds.
constexpr int FW_MAX_NAMERECS = 511;

struct fw_namerec {
    int kind;            // FW_NAME_GROUP or FW_NAME_SINGLE
    char name[64];
    char *members;       // member text of a group (heap), null for a single name
};

// Forgets every record of both tables.
void fw_namerec_clear();

// Adds a record; -1 with errno ENOSPC when the table is full, EINVAL for a
// bad table, kind or name.
int fw_namerec_add(int table, int kind, const char *name, const char *members);

// The group or single-name record of that name, or null.
const fw_namerec *fw_namerec_find(int table, const char *name);

// The members of a group: from the environment variable of that name when it
// is set, else from the group record of the policy read last (kind "host"
// uses the host-name records, any other kind the interface-name records).
// A word list (free with strlist_free), or null when the name is no group.
char **fw_expand_name(const char *kind, const char *name);
char **fw_expand_hostname(const char *name);
char **fw_expand_ifname(const char *name);

// Set by the -v option of the installing commands: the readers and the
// installation trace what they do on standard output.
extern int fw_load_verbose;

// Limits of the compiled files.
constexpr int FW_CODE_LINEMAX = 10240;   // characters of a code-file line
constexpr int FW_TAB_LINEMAX = 1023;     // characters of a table-file line
constexpr int FW_TAB_NESTMAX = 16;       // depth of nested "<" table files
constexpr long FW_FILE_MAX = 64L << 20;  // bytes of a file read whole
constexpr int FW_SCOPE_NAMEMAX = 65536;  // names of one expanded scope list
constexpr int FW_SCOPE_PASSMAX = 64;     // expansion passes (depth of nested groups)

// Indexed name lists of a scope directive: slot i of a scope's host,
// interface and direction lists belong together.
using fw_namelists = std::vector<std::vector<std::string>>;

// A range of code words and where it applies. A scope without direction
// lists applies everywhere.
struct fw_codescope {
    int start = 0;  // first word
    int end = 0;    // one past the last word
    fw_namelists hosts, ifs, dirs;
    int disp = -1;  // largest displacement declared in it, -1 when none
};

// A table of the policy: the record the engine takes (name, kind, id,
// format, attributes; width and count are set when it is loaded) and its
// rows, without duplicates, in ascending order compared word by word as
// unsigned numbers (a row that is a prefix of another comes first).
struct fw_table {
    fw_tabrec rec{};
    std::vector<std::vector<uint32_t>> rows;
};

// The load structure of one compiled policy.
struct fw_loadst {
    std::vector<uint32_t> code;          // at most FW_MAXCODE words
    std::vector<fw_codescope> scopes;    // in file order
    std::vector<fw_table> tables;        // in file order
    std::vector<std::string> domains;    // whole "domain" lines with their newline, newest first
    std::vector<fw_ifbind> ifbinds;      // interface bindings, newest first
    std::string logfmt;                  // the P.lg text, NUL-padded (fw_read_string)
    std::string rules;                   // the P.set text, NUL-padded; empty when there is none
    fwid id{};
    int ncode() const { return static_cast<int>(code.size()); }
};
using fw_loadp = std::unique_ptr<fw_loadst>;

// Reads the compiled files of a policy (file names it; the files are found
// by fwc_open in dir, null meaning FWTMP or "tmp") into a new load
// structure with a new identity (fw_makeid(dir, basename of file, -1)).
// Clears the name records first. With a null file the structure holds only
// a new identity, named "" (used for removal). Null after the messages when
// the code or table file does not read or the log-format file is missing.
fw_loadp fw_read(const char *file, const char *dir);

// The code file: words, scopes, name records, bindings and domain lines
// into *ld. At most max words. The number of words, or -1 after the
// messages. A null file reads standard input (named "<stdin>").
int fw_read_code(const char *file, fw_loadst *ld, int max, const char *dir);
// The same on an open stream; name is used in messages.
int fw_read_code_fp(FILE *fp, const char *name, fw_loadst *ld, int max);

// The table file: the tables in file order into *out. Their number, or -1
// after the messages ("\"%s\", line %d: %s").
int fw_read_tabfile(const char *file, const char *dir, std::vector<fw_table> *out);
int fw_read_tabfile_fp(FILE *fp, const char *name, std::vector<fw_table> *out);

// Whole files of a compiled policy. fw_read_string gives the bytes padded
// with NULs to the file size plus 1 rounded up to a multiple of 4 (so the
// text is always terminated); fw_read_file gives them as they are. With
// report, a file that cannot be opened is reported ("Failed to open file
// '%s'"). A short read reports "Read size mismatched wanted %d got %d".
// 0, or -1 (errno ENOENT for a missing file, EFBIG for one larger than
// FW_FILE_MAX).
int fw_read_string(const char *file, const char *suffix, std::string *out, const char *dir, int report);
int fw_read_file(const char *file, const char *suffix, std::string *out, const char *dir, int report);
// P.lg ("Failed to open log format file '%s'" when missing) and P.set
// (missing is no error: 0 with *out empty).
int fw_read_log(const char *file, std::string *out, const char *dir);
int fw_read_set(const char *file, std::string *out, const char *dir);

// A state's files as raw images, for sending: one entry per suffix present.
struct fw_fileent {
    std::string suffix;  // one of fw_state_suffixes
    std::string data;
};
using fw_fileset = std::vector<fw_fileent>;
// The seven suffixes of a state, in the order a file set lists them.
extern const char *const fw_state_suffixes[7];
// Reads "fc", "lg", "ft", "ifs", "set", "objects" and "db" of file in dir;
// a missing "set" or "db" is allowed, any other missing file gives
// "Unable to read %s.%s". The number of entries, or -1.
int fw_readfiles(const char *file, const char *dir, fw_fileset *out);

// A database image: the encoded user database and the encoded object
// database (either may be empty).
struct fw_dbimage {
    std::string db;
    std::string objects;
    bool empty() const { return db.empty() && objects.empty(); }
};
// Reads file.db and file.objects of dir ("Failed to read %s.db", "Failed to
// read %s.objects"). 0 or -1.
int fw_dbread(const char *file, const char *dir, fw_dbimage *image);

// A new filter identity. name goes into the name field (at most 31
// characters). checksum 0: the current time is the checksum; -1: the
// checksum of the log formats in dir/name.lg (below), or the current time
// when that cannot be read; any other value is the checksum itself. The
// installation time is now, the host id the platform's host identifier, and
// fid the XOR of the eight bytes of host id and checksum and of the
// correction byte, 1 when that gives 0.
//
// The checksum of a log-format file: the XOR of the four state words of the
// MD4 digest of the text after its first line; the correction byte is the
// low byte of minus the offset of that line's newline. A file without a
// newline counts as unreadable.
fwid fw_makeid(const char *dir, const char *name, long checksum);

// Expands the names of a scope directive ("I name...", I a C integer
// literal) and stores them at slot I of *lists; slot 0 starts the lists
// afresh. For kind "host" and "interface", a name that is a group (name
// records or environment) is replaced by its members until a pass changes
// nothing. The slot, or -1 with errno EINVAL (bad slot), E2BIG (more than
// FW_SCOPE_NAMEMAX names) or ELOOP (still changing after FW_SCOPE_PASSMAX
// passes: a group that holds itself).
int fw_str_lst_get(const char *kind, fw_namelists *lists, const char *text);
