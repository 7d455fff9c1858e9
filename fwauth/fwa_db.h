// The user database: users, templates, user groups, key hashes, domains
// and address objects that the authenticating servers and the daemon look
// up, kept as attributed sets in a keyed record store (fwauth/ndb.h). The
// management station sends the whole database as one set; the host
// rebuilds its store from it.
//
// The store is "fwauth" ("fwauth_dbg" while fw_debug is set) in the
// "database" directory, or "conf" for the configuration copy; the
// environment variable "FWAUTHDIR" names another directory. Its file is
// the name followed by ".NDB".
//
// Records (record type: objects, key):
//   1 node and network objects (host, gateway, router, network) by name
//   2 their address records: a set named by the object's "ipaddr" with
//     attribute "name" = the object's name, by the address text
//   3 domain objects by name
//   4 users (type "user") and templates (type "template") by name
//   5 user groups (class "SDBM", type "usrgroup") by name
//   6 key hashes (type "keyh") by name
// An object's kind is its "type", compared without regard to case.
//
// A group record lists its members as unnamed attributes, each a set named
// by the member with the member's "type" and, when it has one, "color".
// A user, template or group lists the groups it belongs to in "groups", as
// sets named by the group with a "type". The built-in groups "All Users"
// (every user, template and group), "ALL_TEMPLATES", "ALL_GROUPS" and
// "ALL_KEYH" (every key hash) are kept up to date by every change.
//
// Sets returned by the fetch functions are new, with no reference taken:
// the caller releases them with fwset_destroy (fwa_fetchash excepted).
#pragma once

#include "fwauth/ndb.h"
#include "fwset/fwset.h"

enum {
    FWA_NODE = 1,     // record types
    FWA_ADDR = 2,
    FWA_DOMAIN = 3,
    FWA_USER = 4,
    FWA_GROUP = 5,
    FWA_KEYH = 6,
};

#define FWA_ALL_USERS "All Users"
#define FWA_ALL_TEMPLATES "ALL_TEMPLATES"
#define FWA_ALL_GROUPS "ALL_GROUPS"
#define FWA_ALL_KEYH "ALL_KEYH"

// Opens the database (closing one already open): the "conf" copy when conf
// is not 0. 0, or -1 when it cannot be opened.
int fwa_db_init(int conf);
void fwa_db_close(void);
// The open store, or null.
NDB *fwa_db(void);

// The stored record of an object of that kind and name, or null. An
// object of any other kind reports "fwa_fetch : illegal type %s".
fwset *fwa_fetch(fwset *object);
fwset *fwa_fetchuser(const char *name);    // users and templates
fwset *fwa_fetchgroup(const char *name);
fwset *fwa_fetchdns(const char *name);
fwset *fwa_fetchnode(const char *name);
fwset *fwa_fetchkeyh(const char *name);

// Stores, deletes or creates (stores without looking at an older record)
// an object, keeping the groups consistent. 0, or -1 after a message.
int fwa_store(fwset *object);
int fwa_delete(fwset *object);
int fwa_create(fwset *object);

// Stores a group: its listed members are added (and the group put into
// their "groups"), the members listed in its "deleted" attribute removed,
// and its other attributes replace the stored ones. fwa_delete_group takes
// the group out of every member's "groups", of the built-in groups and of
// the groups it belongs to, then deletes it. 0 or -1.
int fwa_store_group(fwset *group);
int fwa_delete_group(fwset *group);

// Adds the object to (add != 0) or removes it from the named group, making
// the group when it is missing and create is not 0. 0 or -1.
int fwa_add_remove_from_group(const char *group, fwset *object, int add, int create);

// Whether the named group lists the object.
int in_group(const char *group_name, fwset *object);

// The key-hash record of that name, held by this module until the next
// call of any of these three (do not release it); null when none.
// fwa_storehash and fwa_deletehash store and delete a key hash. 0 or -1.
fwset *fwa_fetchash(const char *name);
int fwa_storehash(fwset *keyh);
int fwa_deletehash(fwset *keyh);

// The whole database as one set: "users" (the user, template and key-hash
// records), "groups" (every group record, the built-in ones included) and
// "patchid" (the store's patch identifier, as twelve hexadecimal digits).
fwset *fwa_fetch_all(void);

// Builds a new store from such a set, beside the open one, which stays in
// use. With a gateway name (only its part before the first '.' counts),
// the S/KEY accounts of the users whose "SKEY_gateway" names it are
// prepared too. 0, or -1 after a message, with the new store discarded.
int fwa_build_db(fwset *set, const char *gateway);
// Finishes a rebuild: when failed is not 0 (or finishing fails) the new
// store and the S/KEY changes are dropped; otherwise the new store replaces
// the open one and, when skeyfile is not 0, the S/KEY accounts are saved.
// 0 or -1.
int fwa_vrfy_db(int failed, int skeyfile);

// The open store's patch identifier (6 bytes), or null.
const unsigned char *fwa_getpatch(void);

// Writes the authentication rules of a rule base that apply to this host
// into the file of that name in "database" (when an authentication daemon
// is configured: "fwauthd.conf" exists in "conf"), or removes the file when
// rulebase is null. An installation writes "authrules.C.tmp", which is
// committed over "authrules.C" or discarded with the rest of the policy.
// 0; 1 when rules apply but no daemon is configured ("No auth daemon is
// running"); -1 on failure.
int fwauth_rules_set(fwset *rulebase, const char *file = "authrules.C");
