/*
 * Keeps the authentication user database in an NDB store: users, templates, user groups, key
 * hashes, domains and network objects, each record keyed by type and name. Group membership is
 * kept on both sides: a group record lists member entries (name, type, color) and a member's own
 * record lists its groups in "groups"; users, templates, key hashes and groups are also entered in
 * the built-in groups. Each change holds the store's lock (Change) across all the records it
 * touches. fwa_build_db writes a complete new store beside the current one, which fwa_vrfy_db then
 * renames into place or discards, and fwauth_rules_set writes the authentication rules that apply
 * to this host.
 */
#include "fwauth/fwa_db.h"

#include "fwauth/fwdb.h"
#include "fwauth/skey.h"
#include "fwobj/fwrelate.h"
#include "fwset/fwsetio.h"
#include "fwu/error.h"
#include "fwu/fwfile.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// The kind of an object, taken from its "type"; K_NONE stands for any type this database does not
// keep.
enum Kind { K_NONE, K_NODE, K_DOMAIN, K_USER, K_TEMPLATE, K_GROUP, K_KEYH };
// OP_CREATE differs from OP_STORE only in not reading the old record first, so nothing stale is
// removed; fwa_build_db uses it on an empty store.
enum Op { OP_STORE, OP_DELETE, OP_CREATE };

// The run state of the user database.
struct FwaState {
    NDB *db = nullptr;          // the store in use
    std::string name;           // its name (the file is name + ".NDB")
    NDB *newdb = nullptr;       // a rebuilt store waiting for fwa_vrfy_db
    std::string newname;
    bool building = false;      // stores go to the new store, without backups
    fwset *hash = nullptr;      // the key hash fwa_fetchash remembers
    std::string hash_name;
    bool skey_open = false;     // the S/KEY working copy holds changes
};
// The one open database of the process; every function below works on it.
FwaState st;

void forget_hash()
{
    fwset_destroy(st.hash);
    st.hash = nullptr;
    st.hash_name.clear();
}

fwset *leaf(const char *name)
{
    return new fwset(FwAtom(name));
}

// Matched without regard to case; "host", "gateway", "router" and "network" all become
// network-object records.
Kind kind_of(const char *type)
{
    static const struct {
        const char *type;
        Kind kind;
    } kinds[] = {
        {"user", K_USER},       {"template", K_TEMPLATE}, {"usrgroup", K_GROUP}, {"keyh", K_KEYH},
        {"domain", K_DOMAIN},   {"host", K_NODE},         {"gateway", K_NODE},   {"router", K_NODE},
        {"network", K_NODE},
    };
    for (const auto &k : kinds)
        if (strcasecmp(type, k.type) == 0)
            return k.kind;
    return K_NONE;
}

Kind kind_of(fwset *obj)
{
    return obj ? kind_of(obj_type(obj)) : K_NONE;
}

// Templates share the user record type, so a template and a user with the same name are the same
// record.
int record_type(Kind k)
{
    switch (k) {
    case K_NODE:
        return FWA_NODE;
    case K_DOMAIN:
        return FWA_DOMAIN;
    case K_USER:
    case K_TEMPLATE:
        return FWA_USER;
    case K_GROUP:
        return FWA_GROUP;
    case K_KEYH:
        return FWA_KEYH;
    default:
        return -1;
    }
}

// The four built-in groups are never entered in FWA_ALL_GROUPS or FWA_ALL_USERS themselves, which
// also ends the recursion when add_remove creates one of them.
bool is_builtin(const char *group)
{
    return !strcmp(group, FWA_ALL_USERS) || !strcmp(group, FWA_ALL_TEMPLATES) || !strcmp(group, FWA_ALL_GROUPS) ||
           !strcmp(group, FWA_ALL_KEYH);
}

// Fails with EBADF and a message when fwa_db_init has not opened a store.
bool have_db()
{
    if (st.db)
        return true;
    error(0, 0, "fwa: user database not opened");
    errno = EBADF;
    return false;
}

fwset *fetch(int type, const char *name)
{
    return st.db && name ? fwdb_fetch(st.db, type, name) : nullptr;
}

int store(int type, fwset *set)
{
    return fwdb_store(st.db, type, set);
}

// While fwa_build_db fills the new store nothing is reported through ndb_updated; otherwise its
// result becomes the result of the change.
int updated()
{
    return st.building ? 0 : ndb_updated(st.db);
}

// The values of a set's unnamed attributes (list members), in order.
std::vector<fwset *> members(fwset *set)
{
    std::vector<fwset *> out;
    for (int i = 0; set && i < set->getnattr(); ++i)
        if (set->getattrname(i).isempty())
            out.push_back(set->get(i));
    return out;
}

// Names of the groups an object lists in "groups".
std::vector<std::string> groups_of(fwset *obj)
{
    std::vector<std::string> out;
    for (fwset *g : members(obj ? obj->get(FwAtom("groups")) : nullptr))
        if (!g->getname().isempty())
            out.emplace_back(g->getname().c_str());
    return out;
}

// Removes every member called name; whether any was there.
bool remove_member(fwset *group, const char *name)
{
    bool any = false;
    // Walks from the end so removing an entry does not shift the ones still to visit; named
    // attributes such as "type" are skipped.
    for (int i = group->getnattr() - 1; i >= 0; --i) {
        if (!group->getattrname(i).isempty())
            continue;
        fwset *m = group->get(i);
        if (m && !strcmp(m->getname().c_str(), name)) {
            group->remove(i);
            any = true;
        }
    }
    return any;
}

bool has_member(fwset *group, const char *name)
{
    for (fwset *m : members(group))
        if (!strcmp(m->getname().c_str(), name))
            return true;
    return false;
}

// The member entry of an object: its name, "type" and "color".
fwset *member_entry(fwset *obj)
{
    fwset *m = leaf(obj->getname().c_str());
    m->append("type", leaf(obj_type(obj)));
    // The color is copied only when the object has one.
    if (*obj_attr(obj, "color"))
        m->append("color", leaf(obj_attr(obj, "color")));
    return m;
}

fwset *new_group(const char *name)
{
    fwset *g = leaf(name);
    g->append("class", leaf("SDBM"));
    g->append("type", leaf("usrgroup"));
    return g;
}

// Puts group into (or takes it out of) the "groups" list of the stored
// record of member m.
int member_groups(fwset *m, const char *group, bool add)
{
    // Nodes keep no "groups" list and an unknown type has no record, so both are left alone with
    // 0; a member whose record is missing also gives 0.
    int type = record_type(kind_of(m));
    if (type < 0 || type == FWA_NODE)
        return 0;
    fwset_held rec(fetch(type, m->getname().c_str()));
    if (!rec)
        return 0;
    fwset *list = rec->get(FwAtom("groups"));
    bool changed = false;
    // Removing first and appending again keeps one entry per group, whether or not it was already
    // there.
    if (list)
        changed = remove_member(list, group);
    if (add) {
        if (!list) {
            list = new fwset();
            rec->append("groups", list);
        }
        fwset *g = leaf(group);
        g->append("type", leaf("usrgroup"));
        list->append("", g);
        changed = true;
    }
    return changed ? store(type, rec.get()) : 0;
}

// Changes only the group record, not the object's "groups". A missing group is made only when
// adding with create; otherwise the call does nothing and returns 0.
int add_remove(const char *group, fwset *object, bool add, bool create)
{
    fwset_held g(fetch(FWA_GROUP, group));
    bool created = false;
    if (!g) {
        if (!add || !create)
            return 0;
        g.reset(new_group(group));
        created = true;
    }
    // Any old entry goes first, so the group never lists the object twice and the new entry
    // carries its current type and color.
    bool changed = remove_member(g.get(), object->getname().c_str());
    if (add) {
        g->append("", member_entry(object));
        changed = true;
    }
    // Stored only when something changed; removing an absent member leaves the record as it was.
    if (changed && store(FWA_GROUP, g.get()) < 0) {
        if (created)
            error(0, 0, "create_group: fwdb_store failed");
        return -1;
    }
    // A group made on the way is a group like any other.
    if (created && !is_builtin(group) &&
        (add_remove(FWA_ALL_GROUPS, g.get(), true, true) < 0 || add_remove(FWA_ALL_USERS, g.get(), true, true) < 0))
        return -1;
    return 0;
}

// Holds the store's lock for one change of several records.
class Change {
public:
    // Holds the store's lock for the object's lifetime, and the destructor releases it on every
    // return path; add_remove, member_groups and the *_locked functions take no lock of their own
    // and rely on it.
    Change() : ok_(ndb_lock(st.db, 1) == 0) {}
    ~Change()
    {
        if (ok_)
            ndb_unlock(st.db);
    }
    Change(const Change &) = delete;
    Change &operator=(const Change &) = delete;
    bool ok() const { return ok_; }

private:
    bool ok_;
};

int store_node(fwset *obj, Op op)
{
    const char *ipaddr = obj_attr(obj, "ipaddr");
    if (!*ipaddr) {
        error(0, 0, "fwa_store_delete: type '%s' has no ipaddr", obj_type(obj));
        errno = EINVAL;
        return -1;
    }
    const char *name = obj->getname().c_str();
    // An address record left from an older address of the same object goes.
    fwset_held old(op == OP_CREATE ? nullptr : fetch(FWA_NODE, name));
    if (old && strcmp(obj_attr(old.get(), "ipaddr"), ipaddr) != 0 && *obj_attr(old.get(), "ipaddr"))
        ndb_delete(st.db, FWA_ADDR, obj_attr(old.get(), "ipaddr"));
    // Deletes the address record of the given object's address, which may differ from the stored
    // one handled above.
    if (op == OP_DELETE) {
        ndb_delete(st.db, FWA_ADDR, ipaddr);
        ndb_delete(st.db, FWA_NODE, name);
        return updated();
    }
    fwset_held addr(leaf(ipaddr));
    addr->append("name", leaf(name));
    if (store(FWA_ADDR, addr.get()) < 0 || store(FWA_NODE, obj) < 0)
        return -1;
    return updated();
}

int store_group_locked(fwset *group);
int delete_group_locked(fwset *group);

// For users, templates and key hashes the object first leaves every group its stored record lists,
// then the record is written or removed, then it is entered in or taken out of its built-in groups
// and joins each group it now lists, which is made when missing.
int store_delete(fwset *obj, Op op)
{
    if (!obj) {
        errno = EINVAL;
        return -1;
    }
    if (!have_db())
        return -1;
    Kind kind = kind_of(obj);
    if (kind == K_NONE) {
        error(0, 0, "fwa_store_delete:'%s' is not a valid type", obj_type(obj));
        errno = EINVAL;
        return -1;
    }
    const char *name = obj->getname().c_str();
    if (!*name) {
        error(0, 0, "fwa_store_delete: fwset type %s has no name", kind == K_GROUP ? "group" : obj_type(obj));
        errno = EINVAL;
        return -1;
    }
    Change lock;
    if (!lock.ok())
        return -1;
    switch (kind) {
    case K_NODE:
        return store_node(obj, op);
    case K_GROUP:
        return op == OP_DELETE ? delete_group_locked(obj) : store_group_locked(obj);
    case K_DOMAIN:
        if (op == OP_DELETE ? ndb_delete(st.db, FWA_DOMAIN, name) < 0 : store(FWA_DOMAIN, obj) < 0)
            return -1;
        return updated();
    default:
        break;
    }

    int type = record_type(kind);
    // Templates neither leave nor join groups, and OP_CREATE has no old record to consult.
    if (kind != K_TEMPLATE && op != OP_CREATE) {
        fwset_held old(fetch(type, name));
        for (const auto &g : groups_of(old.get()))
            if (add_remove(g.c_str(), obj, false, false) < 0)
                return -1;
    }
    if (op == OP_DELETE)
        ndb_delete(st.db, type, name);
    else if (store(type, obj) < 0)
        return -1;
    bool add = op != OP_DELETE;
    if (kind == K_TEMPLATE && add_remove(FWA_ALL_TEMPLATES, obj, add, true) < 0)
        return -1;
    if ((kind == K_USER || kind == K_TEMPLATE) && add_remove(FWA_ALL_USERS, obj, add, true) < 0)
        return -1;
    if (kind == K_KEYH && add_remove(FWA_ALL_KEYH, obj, add, true) < 0)
        return -1;
    // Only added objects join their groups; a deleted one already left them above.
    if (add && kind != K_TEMPLATE)
        for (const auto &g : groups_of(obj))
            if (add_remove(g.c_str(), obj, true, true) < 0)
                return -1;
    return updated();
}

// Merges group into its stored record: members named in "deleted" go, listed members are added
// when absent, and members not mentioned stay. Each member's own "groups" is updated too, then the
// group moves between parents: it is removed from those its old "groups" listed but the new one
// does not, and added to all it lists now.
int store_group_locked(fwset *group)
{
    const char *name = group->getname().c_str();
    fwset_held g(fetch(FWA_GROUP, name));
    bool created = !g;
    if (created)
        g.reset(new_group(name));
    // Read before the attributes are replaced, so parents dropped by this change can still be
    // found.
    std::vector<std::string> old_parents = groups_of(g.get());

    for (fwset *d : members(group->get(FwAtom("deleted")))) {
        remove_member(g.get(), d->getname().c_str());
        if (member_groups(d, name, false) < 0)
            return -1;
    }
    for (fwset *m : members(group)) {
        if (m->getname().isempty())
            continue;
        if (!has_member(g.get(), m->getname().c_str()))
            g->append("", member_entry(m));
        if (member_groups(m, name, true) < 0)
            return -1;
    }
    // The group's own attributes (its "groups" included) replace the stored
    // ones; "deleted" is an instruction, not an attribute.
    for (int i = 0; i < group->getnattr(); ++i) {
        const FwAtom &a = group->getattrname(i);
        if (a.isempty() || !strcmp(a.c_str(), "deleted"))
            continue;
        g->set(a, fwsetcopy(*group->get(i), -1));
    }
    if (store(FWA_GROUP, g.get()) < 0)
        return -1;
    if (created && !is_builtin(name) &&
        (add_remove(FWA_ALL_GROUPS, g.get(), true, true) < 0 || add_remove(FWA_ALL_USERS, g.get(), true, true) < 0))
        return -1;
    std::vector<std::string> parents = groups_of(g.get());
    for (const auto &p : old_parents)
        if (std::find(parents.begin(), parents.end(), p) == parents.end() &&
            add_remove(p.c_str(), g.get(), false, false) < 0)
            return -1;
    // add_remove drops the old entry before appending, so parents that already list the group keep
    // one up-to-date entry.
    for (const auto &p : parents)
        if (add_remove(p.c_str(), g.get(), true, true) < 0)
            return -1;
    return updated();
}

// Members are only unlinked from the group, not deleted. When the group is not stored, its parents
// are taken from the given set.
int delete_group_locked(fwset *group)
{
    const char *name = group->getname().c_str();
    fwset_held g(fetch(FWA_GROUP, name));
    if (g) {
        for (fwset *m : members(g.get()))
            if (member_groups(m, name, false) < 0)
                return -1;
    }
    fwset *rec = g ? g.get() : group;
    if (add_remove(FWA_ALL_GROUPS, rec, false, false) < 0 || add_remove(FWA_ALL_USERS, rec, false, false) < 0)
        return -1;
    for (const auto &p : groups_of(rec))
        if (add_remove(p.c_str(), rec, false, false) < 0)
            return -1;
    ndb_delete(st.db, FWA_GROUP, name);
    return updated();
}

int group_call(fwset *group, bool del)
{
    if (!group || group->getname().isempty()) {
        error(0, 0, "fwa_store_delete: fwset type group has no name");
        errno = EINVAL;
        return -1;
    }
    if (!have_db())
        return -1;
    Change lock;
    if (!lock.ok())
        return -1;
    return del ? delete_group_locked(group) : store_group_locked(group);
}

// The store's name from fw_filename, in "conf" or "database" as conf chooses, with "fwauth_dbg"
// when debugging; empty when no name can be made.
std::string db_name(int conf)
{
    char path[FW_PATHMAX];
    if (!fw_filename(path, nullptr, nullptr, conf ? "conf" : "database", fw_debug ? "fwauth_dbg" : "fwauth",
                     "FWAUTHDIR"))
        return "";
    return path;
}

// Two lowercase digits per byte: {0x0a, 0xff} gives "0aff".
std::string hex(const unsigned char *p, int n)
{
    std::string s;
    char b[3];
    for (int i = 0; i < n; ++i) {
        snprintf(b, sizeof b, "%02x", p[i]);
        s += b;
    }
    return s;
}

// A patch identifier as sent: twelve hexadecimal digits, or six raw bytes.
bool parse_patch(const char *text, unsigned char out[NDB_PATCHLEN])
{
    size_t n = strlen(text);
    // sscanf's %x alone would take a leading space or sign, and the isxdigit checks refuse them.
    // Example: "0a0b0c0d0e0f" gives the bytes 0x0a to 0x0f.
    if (n == 2 * NDB_PATCHLEN) {
        for (int i = 0; i < NDB_PATCHLEN; ++i) {
            unsigned v;
            if (!isxdigit(static_cast<unsigned char>(text[2 * i])) ||
                !isxdigit(static_cast<unsigned char>(text[2 * i + 1])) || sscanf(text + 2 * i, "%2x", &v) != 1)
                return false;
            out[i] = static_cast<unsigned char>(v);
        }
        return true;
    }
    // Any other length is refused, and fwa_build_db then sets no patch identifier.
    if (n == NDB_PATCHLEN) {
        memcpy(out, text, NDB_PATCHLEN);
        return true;
    }
    return false;
}

// Keeps what comes before the first dot: "gw.a.b" gives "gw".
std::string short_host(const char *name)
{
    std::string s(name);
    return s.substr(0, s.find('.'));
}

// Prepares the S/KEY accounts of the users whose "SKEY_gateway" is this
// gateway; 0 or -1.
int prepare_skey(fwset *users, const char *gateway)
{
    const char *file = skey_userfile();
    if (!file || SkeyFile_Open(file) < 0) {
        error(0, -1, "Cannot open S/Key file %s", file ? file : "fwuserauth.keys");
        return -1;
    }
    // Marks the working copy so that drop_new_store and fwa_vrfy_db discard or save it.
    st.skey_open = true;
    std::string me = short_host(gateway);
    for (fwset *u : members(users)) {
        // Gateway names compare on their first label without regard to case, so "GW" matches
        // "gw.a".
        if (kind_of(u) != K_USER || strcasecmp(short_host(obj_attr(u, "SKEY_gateway")).c_str(), me.c_str()) != 0)
            continue;
        const char *name = u->getname().c_str();
        const char *pw = obj_attr(u, "SKEY_passwd");
        // Compared with the store still in use, since the new one is not filled yet; an unchanged
        // user whose entry Touch finds keeps that entry.
        fwset_held prev(fetch(FWA_USER, name));
        if (prev && !strcmp(obj_attr(prev.get(), "SKEY_passwd"), pw) &&
            !strcmp(obj_attr(prev.get(), "SKEY_gateway"), obj_attr(u, "SKEY_gateway")) && SkeyFile_Touch(name) == 0)
            continue;
        char key[SKEY_KEYLEN], keyhex[SKEY_HEXLEN + 1];
        // A bad password or setting is reported and skipped; it does not stop the build.
        if (skey_parse(key, pw) < 0) {
            error(0, 0, "Illegal S/Key password <%s> (user %s)", pw, name);
            continue;
        }
        // The key is written as hexadecimal in upper case.
        btoa8(keyhex, key);
        for (char &c : keyhex)
            c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
        char *end;
        long n = strtol(obj_attr(u, "SKEY_number"), &end, 10);
        if (*end || SkeyFile_Update(name, keyhex, obj_attr(u, "SKEY_seed"), static_cast<int>(n)) < 0)
            error(0, 0, "Illegal S/Key settings (user %s)", name);
    }
    return 0;
}

// Closes and removes a rebuilt store not yet installed and discards any S/KEY working copy; does
// nothing when neither is there.
void drop_new_store()
{
    if (st.newdb) {
        ndb_close(st.newdb);
        ndb_remove(st.newname.c_str());
    }
    st.newdb = nullptr;
    st.newname.clear();
    if (st.skey_open)
        SkeyFile_clean();
    st.skey_open = false;
}

// Calls fsync on the directory holding path, so a rename into it reaches the disk and not only the
// file's data.
void sync_dir_of(const std::string &path)
{
    std::string dir = path.substr(0, path.rfind('/') == std::string::npos ? 0 : path.rfind('/'));
    int fd = open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        fsync(fd);
        close(fd);
    }
}

// This host's IPv4 addresses, in network order.
std::vector<uint32_t> my_addresses()
{
    std::vector<uint32_t> out;
    struct ifaddrs *ifa = nullptr;
    // Empty when the interfaces cannot be listed, which leaves in scope only rules without an
    // address target.
    if (getifaddrs(&ifa) < 0)
        return out;
    for (struct ifaddrs *p = ifa; p; p = p->ifa_next)
        if (p->ifa_addr && p->ifa_addr->sa_family == AF_INET)
            out.push_back(reinterpret_cast<struct sockaddr_in *>(p->ifa_addr)->sin_addr.s_addr);
    freeifaddrs(ifa);
    return out;
}

// The rule's number: N of its name "rule-N", else its position.
int rule_number(fwset *rule, int pos)
{
    // "rule-12" gives 12 and "a-b-3" gives 3; a name without a dash, or one ending in a dash,
    // gives pos, and a non-number after the dash gives 0 through atoi.
    const char *n = rule->getname().c_str();
    const char *dash = strrchr(n, '-');
    return dash && dash[1] ? atoi(dash + 1) : pos;
}

// A rule is in scope when it names no install targets, when one target is a class without
// "ipaddr", or when a target's address is one of this host's.
bool in_scope(fwset *rule, int n, const std::vector<uint32_t> &mine)
{
    std::vector<fwset *> install;
    if (!rule_list(rule, "install", install) || install.empty()) {
        herror("Rule %d: in scope (any)", n);
        return true;
    }
    for (fwset *t : install) {
        const char *ip = obj_attr(t, "ipaddr");
        if (!*ip) {
            // A class of targets (Gateways, Src, Dst, Any): the host that
            // receives the rules is one of them.
            herror("Rule %d: in scope (any)", n);
            return true;
        }
        unsigned a;
        if (parse_ipv4(ip, &a))
            for (uint32_t m : mine)
                if (ntohl(m) == a) {
                    herror("Rule %d: in scope for ip %xl", n, a);
                    return true;
                }
    }
    return false;
}

// Writes path.new, flushes, syncs and closes it, then renames it over path, so readers see either
// the old file or the complete new one. The file is closed even when dumping failed; on any
// failure the temporary file is removed and -1 is returned.
int write_rules(const std::string &path, fwset *rules)
{
    std::string tmp = path + ".new";
    FILE *fp = fopen(tmp.c_str(), "w");
    bool ok = fp && sio_dump(fp, rules, nullptr) == 0;
    if (fp) {
        ok = fflush(fp) == 0 && fsync(fileno(fp)) == 0 && ok;
        ok = fclose(fp) == 0 && ok;
    }
    ok = ok && rename(tmp.c_str(), path.c_str()) == 0;
    if (!ok) {
        error(0, -1, "Failed to write <%s>", path.c_str());
        unlink(tmp.c_str());
        return -1;
    }
    return 0;
}

} // namespace

int fwa_db_init(int conf)
{
    // Closing first also drops a rebuilt store still waiting for fwa_vrfy_db and the cached key
    // hash.
    fwa_db_close();
    std::string name = db_name(conf);
    if (name.empty())
        return -1;
    st.db = ndb_open(name.c_str());
    if (!st.db)
        return -1;
    st.name = name;
    return 0;
}

void fwa_db_close(void)
{
    drop_new_store();
    forget_hash();
    if (st.db)
        ndb_close(st.db);
    st.db = nullptr;
    st.name.clear();
    st.building = false;
}

NDB *fwa_db(void)
{
    return st.db;
}

// The record type comes from the object's "type", so a template is fetched as a user record; null
// with EINVAL for a type this database does not keep.
fwset *fwa_fetch(fwset *object)
{
    if (!object)
        return nullptr;
    int type = record_type(kind_of(object));
    if (type < 0) {
        error(0, 0, "fwa_fetch : illegal type %s", obj_type(object));
        errno = EINVAL;
        return nullptr;
    }
    return fetch(type, object->getname().c_str());
}

fwset *fwa_fetchuser(const char *name)
{
    return fetch(FWA_USER, name);
}

fwset *fwa_fetchgroup(const char *name)
{
    return fetch(FWA_GROUP, name);
}

fwset *fwa_fetchdns(const char *name)
{
    return fetch(FWA_DOMAIN, name);
}

fwset *fwa_fetchnode(const char *name)
{
    return fetch(FWA_NODE, name);
}

fwset *fwa_fetchkeyh(const char *name)
{
    return fetch(FWA_KEYH, name);
}

int fwa_store(fwset *object)
{
    return store_delete(object, OP_STORE);
}

int fwa_delete(fwset *object)
{
    return store_delete(object, OP_DELETE);
}

int fwa_create(fwset *object)
{
    return store_delete(object, OP_CREATE);
}

int fwa_store_group(fwset *group)
{
    return group_call(group, false);
}

int fwa_delete_group(fwset *group)
{
    return group_call(group, true);
}

int fwa_add_remove_from_group(const char *group, fwset *object, int add, int create)
{
    if (!group || !object) {
        errno = EINVAL;
        return -1;
    }
    if (!have_db())
        return -1;
    Change lock;
    if (!lock.ok())
        return -1;
    return add_remove(group, object, add != 0, create != 0);
}

int in_group(const char *group_name, fwset *object)
{
    if (!group_name || !object)
        return 0;
    fwset_held g(fetch(FWA_GROUP, group_name));
    return g && has_member(g.get(), object->getname().c_str());
}

// One key hash is cached by name, and a second call with the same name returns the same set
// without reading the store. The cache is released when another name is asked for, when a hash is
// stored or deleted, and when the database is closed or rebuilt.
fwset *fwa_fetchash(const char *name)
{
    if (!name)
        return nullptr;
    if (st.hash && st.hash_name == name)
        return st.hash;
    forget_hash();
    fwset *h = fetch(FWA_KEYH, name);
    if (h) {
        fwset_save(h);
        st.hash = h;
        st.hash_name = name;
    }
    return h;
}

int fwa_storehash(fwset *keyh)
{
    // Forgotten first, so a later fwa_fetchash reads the changed record.
    forget_hash();
    return fwa_store(keyh);
}

int fwa_deletehash(fwset *keyh)
{
    forget_hash();
    return fwa_delete(keyh);
}

// Gathers the users, templates and key hashes listed in FWA_ALL_USERS and FWA_ALL_KEYH, each
// fetched once, together with all group records and the patch identifier in hexadecimal: the shape
// fwa_build_db reads back.
fwset *fwa_fetch_all(void)
{
    if (!have_db())
        return nullptr;
    Change lock;
    if (!lock.ok())
        return nullptr;
    auto *all = new fwset();
    auto *users = new fwset();
    auto *groups = new fwset();
    std::vector<std::string> seen;
    for (const char *builtin : {FWA_ALL_USERS, FWA_ALL_KEYH}) {
        fwset_held g(fetch(FWA_GROUP, builtin));
        for (fwset *m : members(g.get())) {
            Kind k = kind_of(m);
            if (k != K_USER && k != K_TEMPLATE && k != K_KEYH)
                continue;
            // Keyed by record type and name, so a record listed in both built-in groups is fetched
            // only once.
            std::string key = std::to_string(record_type(k)) + ":" + m->getname().c_str();
            if (std::find(seen.begin(), seen.end(), key) != seen.end())
                continue;
            seen.push_back(key);
            if (fwset *rec = fetch(record_type(k), m->getname().c_str()))
                users->append("", rec);
        }
    }
    NDB_ITER *it = fwdb_iter_create(st.db, FWA_GROUP);
    while (fwset *g = fwdb_iter_next(it))
        groups->append("", g);
    fwdb_iter_destroy(it);
    all->append("users", users);
    all->append("groups", groups);
    all->append("patchid", leaf(hex(ndb_getpatch(st.db), NDB_PATCHLEN).c_str()));
    return all;
}

// Fills a new store, named after the current one plus "tmp", from a set shaped as fwa_fetch_all
// makes it, while the current store stays in use; fwa_vrfy_db must then install or discard it.
int fwa_build_db(fwset *set, const char *gateway)
{
    herror("Building local database");
    drop_new_store();
    if (!st.db && fwa_db_init(0) < 0)
        return -1;
    fwset *users = set ? set->get(FwAtom("users")) : nullptr;
    fwset *groups = set ? set->get(FwAtom("groups")) : nullptr;
    if (!users || !groups) {
        error(0, 0, "Problem in database format");
        errno = EINVAL;
        return -1;
    }
    // S/KEY accounts are prepared only when a gateway is named.
    if (gateway && *gateway && prepare_skey(users, gateway) < 0) {
        drop_new_store();
        return -1;
    }

    st.newname = st.name + "tmp";
    // A leftover store of that name from an earlier build is removed first.
    if (ndb_remove(st.newname.c_str()) < 0 || !(st.newdb = ndb_open(st.newname.c_str()))) {
        drop_new_store();
        return -1;
    }
    NDB *current = st.db;
    // st.db points at the new store while building, so store_delete, the lock and the group
    // updates all work on it; building keeps updated() from reporting these stores.
    st.db = st.newdb;
    st.building = true;
    int rc = 0;
    // Users go through the full store path, which makes the built-in groups and the groups they
    // list; the group records that follow are then stored as given and replace those made on the
    // way.
    for (fwset *u : members(users))
        if ((rc = store_delete(u, OP_CREATE)) < 0)
            break;
    for (fwset *g : rc < 0 ? std::vector<fwset *>{} : members(groups)) {
        if (g->getname().isempty()) {
            error(0, 0, "Problem in database format");
            rc = -1;
            break;
        }
        if ((rc = store(FWA_GROUP, g)) < 0)
            break;
    }
    unsigned char patch[NDB_PATCHLEN];
    // A patch identifier that does not parse is skipped without failing the build.
    if (rc == 0 && *obj_attr(set, "patchid") && parse_patch(obj_attr(set, "patchid"), patch))
        rc = ndb_setpatch(st.newdb, patch);
    // The current store is restored on the success and failure paths alike.
    st.db = current;
    st.building = false;
    if (rc < 0) {
        drop_new_store();
        return -1;
    }
    return 0;
}

// With failed set, discards the pending store and returns 0. Otherwise renames it over the current
// store's file, reopens and backs up the current store, and saves the S/KEY working copy when
// skeyfile is set. Without a pending store: -1 with EINVAL, or 0 when failed.
int fwa_vrfy_db(int failed, int skeyfile)
{
    if (!st.newdb) {
        errno = EINVAL;
        return failed ? 0 : -1;
    }
    if (failed) {
        drop_new_store();
        return 0;
    }
    NDB *newdb = st.newdb;
    // Cleared before closing, so drop_new_store on the error path does not close it again; that
    // call still discards the S/KEY working copy.
    st.newdb = nullptr;
    std::string from = st.newname + ".NDB", to = st.name + ".NDB";
    if (ndb_close(newdb) < 0 || rename(from.c_str(), to.c_str()) < 0) {
        error(0, -1, "new database replacement failed");
        unlink(from.c_str());
        st.newname.clear();
        drop_new_store();
        return -1;
    }
    st.newname.clear();
    sync_dir_of(to);
    // The cached hash came from the replaced store.
    forget_hash();
    ndb_close(st.db);
    // Reopened by name so the handle reads the renamed file; if that fails st.db stays null and
    // later calls report the database as not opened.
    st.db = ndb_open(st.name.c_str());
    int rc = st.db ? ndb_backup(st.db) : -1;
    if (st.skey_open) {
        if (skeyfile && SkeyFile_SaveAndClose() < 0)
            rc = -1;
        // The working copy is discarded whether it was saved or not.
        SkeyFile_clean();
        st.skey_open = false;
    }
    return rc;
}

const unsigned char *fwa_getpatch(void)
{
    return st.db ? ndb_getpatch(st.db) : nullptr;
}

// A null rulebase removes the rule file, and a missing file counts as removed. Otherwise the rules
// in scope for this host are collected as "My-Rules" and written only when "fwauthd.conf" exists
// in "conf". Without it the file is left as it was, and 1 is returned when some rule was in scope,
// 0 when none.
int fwauth_rules_set(fwset *rulebase, const char *file)
{
    char path[FW_PATHMAX];
    if (!fw_filename(path, "database", file ? file : "authrules.C", nullptr, nullptr, nullptr))
        return -1;
    if (!rulebase) {
        if (unlink(path) < 0 && errno != ENOENT) {
            error(0, -1, "Failed to remove <%s>", path);
            return -1;
        }
        return 0;
    }
    char host[256] = "";
    // The buffer starts zeroed and one byte is kept back, so the name stays terminated even when
    // it is truncated.
    gethostname(host, sizeof host - 1);
    herror("In scope rules for %s.", host);
    fwset_held mine(new fwset(FwAtom("My-Rules")));
    std::vector<uint32_t> addrs = my_addresses();
    std::vector<fwset *> rules = members(rulebase->get(FwAtom("auth")));
    // Rules come from the members of "auth"; without that list, from the top-level "rule"
    // attributes that is_authrule accepts.
    if (!rulebase->get(FwAtom("auth")))
        for (int i = 0; i < rulebase->getnattr(); ++i)
            if (!strcmp(rulebase->getattrname(i).c_str(), "rule") && is_authrule(rulebase->get(i)))
                rules.push_back(rulebase->get(i));
    int pos = 0;
    // Positions count every rule from 1, in scope or not: a third rule named "x" is numbered 3.
    for (fwset *r : rules)
        if (in_scope(r, rule_number(r, ++pos), addrs))
            mine->append("", r);

    char conf[FW_PATHMAX];
    bool daemon = fw_filename(conf, "conf", "fwauthd.conf", nullptr, nullptr, nullptr) && access(conf, F_OK) == 0;
    if (daemon)
        return write_rules(path, mine.get());
    if (mine->getnattr() > 0) {
        error(0, 0, "No auth daemon is running");
        return 1;
    }
    return 0;
}
