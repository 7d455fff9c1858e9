#include "fwsys/fwread.h"

#include "fwu/error.h"
#include "fwu/strlist.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

struct NameTable {
    fw_namerec recs[FW_MAX_NAMERECS];
    int count = 0;
};

NameTable tables[2];

}  // namespace

void fw_namerec_clear()
{
    for (auto &t : tables) {
        for (int i = 0; i < t.count; i++)
            free(t.recs[i].members);
        t.count = 0;
    }
}

int fw_namerec_add(int table, int kind, const char *name, const char *members)
{
    if ((table != FW_IFNAMES && table != FW_HOSTNAMES) ||
        (kind != FW_NAME_GROUP && kind != FW_NAME_SINGLE) || !name ||
        strlen(name) >= sizeof(fw_namerec::name)) {
        errno = EINVAL;
        return -1;
    }
    NameTable &t = tables[table];
    if (t.count >= FW_MAX_NAMERECS) {
        errno = ENOSPC;
        return -1;
    }
    fw_namerec &r = t.recs[t.count];
    r.kind = kind;
    strcpy(r.name, name);
    r.members = nullptr;
    if (kind == FW_NAME_GROUP) {
        r.members = strdup(members ? members : "");
        if (!r.members) {
            errno = ENOMEM;
            return -1;
        }
    }
    t.count++;
    return 0;
}

const fw_namerec *fw_namerec_find(int table, const char *name)
{
    if ((table != FW_IFNAMES && table != FW_HOSTNAMES) || !name)
        return nullptr;
    const NameTable &t = tables[table];
    for (int i = 0; i < t.count; i++)
        if (strcmp(t.recs[i].name, name) == 0)
            return &t.recs[i];
    return nullptr;
}

char **fw_expand_name(const char *kind, const char *name)
{
    if (!name || !*name)
        return nullptr;
    const char *text = getenv(name);
    if (!text) {
        int table = kind && strcmp(kind, "host") == 0 ? FW_HOSTNAMES : FW_IFNAMES;
        const fw_namerec *r = fw_namerec_find(table, name);
        if (!r || r->kind != FW_NAME_GROUP)
            return nullptr;
        text = r->members;
    }
    char **members = nullptr;
    if (str2strlist(text, &members) < 0)
        error(1, 0, "cannot malloc in fw_expand_hostname");
    return members;
}

char **fw_expand_hostname(const char *name)
{
    return fw_expand_name("host", name);
}

char **fw_expand_ifname(const char *name)
{
    return fw_expand_name("interface", name);
}
