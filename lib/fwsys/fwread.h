// Name records of the compiled policy read last: host and interface groups
// and single names, as the policy's "%ifname" and "%hostname" directives
// declare them. The target scan expands groups through these records.
#pragma once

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
