#include "fwsys/fwread.h"

#include "fwu/error.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

struct NameTable {
    fw_namerec recs[FW_MAX_NAMERECS];
    int count = 0;
};

NameTable tables[2];

char **words_of(const char *text)
{
    std::vector<std::string> words;
    const char *p = text;
    while (*p) {
        while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r' || *p == '\f' || *p == '\v')
            p++;
        const char *start = p;
        while (*p && !(*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r' || *p == '\f' || *p == '\v'))
            p++;
        if (p > start)
            words.emplace_back(start, p);
    }
    auto **out = static_cast<char **>(calloc(words.size() + 1, sizeof(char *)));
    if (!out)
        return nullptr;
    for (size_t i = 0; i < words.size(); i++) {
        out[i] = strdup(words[i].c_str());
        if (!out[i]) {
            fw_free_words(out);
            return nullptr;
        }
    }
    return out;
}

}  // namespace

void fw_free_words(char **words)
{
    if (!words)
        return;
    for (char **w = words; *w; w++)
        free(*w);
    free(words);
}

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
    char **members = words_of(text);
    if (!members)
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
