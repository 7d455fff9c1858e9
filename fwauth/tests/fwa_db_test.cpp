// The user database: records and group bookkeeping, the downloaded form,
// the rebuild with its S/KEY accounts, and the authentication-rule file.
#include "fwauth/fwa_db.h"

#include "fwauth/fwdb.h"
#include "fwauth/skey.h"
#include "fwobj/fwrelate.h"
#include "fwset/fwsetio.h"
#include "fwu/error.h"
#include "fwu/fwdir.h"
#include "tests/support/tmpdir.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

// Parses the text with sio_sread and passes the result to fwset_save before returning it; a parse
// failure is recorded as a test failure naming the text, and the null is still returned.
fwset *obj(const char *text)
{
    fwset *s = sio_sread(text);
    EXPECT_NE(s, nullptr) << text;
    fwset_save(s);
    return s;
}

// Member names of a group record (or of a user's "groups").
std::vector<std::string> names(fwset *list)
{
    std::vector<std::string> out;
    // Only entries whose attribute name is empty count, so unnamed ": (x ...)" entries are listed
    // while named attributes such as :type or :groups are skipped; a null list gives an empty
    // vector.
    for (int i = 0; list && i < list->getnattr(); ++i)
        if (list->getattrname(i).isempty())
            out.emplace_back(list->get(i)->getname().c_str());
    // Sorting lets the tests compare against a fixed vector whatever order the store keeps members
    // in.
    std::sort(out.begin(), out.end());
    return out;
}

std::vector<std::string> group_members(const char *group)
{
    // A group that cannot be fetched yields null, which names turns into an empty vector.
    fwset *g = fwa_fetchgroup(group);
    std::vector<std::string> out = names(g);
    fwset_destroy(g);
    return out;
}

std::vector<std::string> groups_of_user(const char *user)
{
    fwset *u = fwa_fetchuser(user);
    // A missing user or a user without a "groups" attribute both give an empty vector.
    std::vector<std::string> out = names(u ? u->get(FwAtom("groups")) : nullptr);
    fwset_destroy(u);
    return out;
}

using V = std::vector<std::string>;

// Whether a fetch found something (the set is released).
bool present(fwset *s)
{
    // Releases the fetched set itself, so callers can pass a fetch call straight in and test only
    // whether it found anything.
    bool found = s != nullptr;
    fwset_destroy(s);
    return found;
}

class FwaTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Every error message is appended to the fixture's messages string, which the tests search
        // for expected text and print when a check fails.
        fw_seterrorfunc([](const char *msg, void *arg) { *static_cast<std::string *>(arg) += msg; }, &messages);
        mkdir((dir.path() + "/database").c_str(), 0755);
        mkdir((dir.path() + "/conf").c_str(), 0755);
        setenv("FWDIR", dir.path().c_str(), 1);
        fw_resetdir();
        // The database lives in the temp directory's "database" subdirectory; the rebuild test
        // later points this at "other".
        setenv("FWAUTHDIR", (dir.path() + "/database").c_str(), 1);
        ASSERT_EQ(fwa_db_init(0), 0) << messages;
    }
    void TearDown() override
    {
        // The error hook is cleared because it points at this fixture's messages member, which
        // goes away with the fixture.
        fwa_db_close();
        unsetenv("FWAUTHDIR");
        fw_seterrorfunc(nullptr, nullptr);
    }
    // Stores by default; callers pass fwa_delete, fwa_storehash, fwa_store_group or
    // fwa_delete_group to run another operation on the parsed object, which must return 0.
    void put(const char *text, int (*op)(fwset *) = fwa_store)
    {
        fwset *o = obj(text);
        EXPECT_EQ(op(o), 0) << text << messages;
        fwset_destroy(o);
    }
    TmpDir dir;
    std::string messages;
};

TEST_F(FwaTest, UsersTemplatesAndKeysKeepGroupsConsistent)
{
    // A user naming a group that does not exist makes the group.
    put("(alice :type (user) :color (red) :groups ( : (staff :type (usrgroup))))");
    // The group was never stored on its own; it exists because alice's groups list named it.
    fwset *staff = fwa_fetchgroup("staff");
    ASSERT_NE(staff, nullptr);
    EXPECT_STREQ(obj_attr(staff, "class"), "SDBM");
    EXPECT_STREQ(obj_attr(staff, "type"), "usrgroup");
    ASSERT_EQ(names(staff), V{"alice"});
    // Index 2 is expected to be the member entry, after the class and type attributes, and it
    // carries the user's color as well as her type.
    EXPECT_STREQ(obj_attr(staff->get(1 + 1), "color"), "red");   // member entry: type and color
    fwset_destroy(staff);
    // The all-users group lists groups as well as users, so both alice and staff appear.
    EXPECT_EQ(group_members(FWA_ALL_USERS), (V{"alice", "staff"}));
    EXPECT_EQ(group_members(FWA_ALL_GROUPS), V{"staff"});
    fwset *alice = obj("(alice :type (user))");
    // The set passed has no groups list, so the true result comes from the stored records looked
    // up by name.
    EXPECT_TRUE(in_group("staff", alice));

    // Storing her again with other groups moves her.
    put("(alice :type (USER) :groups ( : (admins :type (usrgroup))))");
    EXPECT_EQ(group_members("staff"), V{});
    EXPECT_EQ(group_members("admins"), V{"alice"});
    EXPECT_FALSE(in_group("staff", alice));

    // Templates join only the template groups; key hashes theirs.
    put("(t1 :type (template) :groups ( : (staff :type (usrgroup))))");
    EXPECT_EQ(group_members("staff"), V{});
    EXPECT_EQ(group_members(FWA_ALL_TEMPLATES), V{"t1"});
    EXPECT_EQ(group_members(FWA_ALL_USERS), (V{"admins", "alice", "staff", "t1"}));
    put("(k1 :type (keyh) :hash (abcdef))", fwa_storehash);
    EXPECT_EQ(group_members(FWA_ALL_KEYH), V{"k1"});
    fwset *k = fwa_fetchash("k1");
    ASSERT_NE(k, nullptr);
    EXPECT_STREQ(obj_attr(k, "hash"), "abcdef");
    // A second fetch returns the same pointer, so the hash record is kept by the database and is
    // not released here.
    EXPECT_EQ(fwa_fetchash("k1"), k);   // remembered
    put("(k1 :type (keyh) :hash (012345))", fwa_storehash);
    // After the key is stored again, the fetch returns the new hash.
    EXPECT_STREQ(obj_attr(fwa_fetchash("k1"), "hash"), "012345");

    // Deleting a user takes her out of every group.
    put("(alice :type (user))", fwa_delete);
    EXPECT_FALSE(present(fwa_fetchuser("alice")));
    EXPECT_EQ(group_members("admins"), V{});
    EXPECT_EQ(group_members(FWA_ALL_USERS), (V{"admins", "staff", "t1"}));
    fwset_destroy(alice);
}

TEST_F(FwaTest, NodesDomainsAndRefusals)
{
    // Storing a gateway also writes an address record keyed by its ipaddr that names the node.
    put("(gw :type (gateway) :ipaddr (10.0.0.1))");
    fwset *n = fwa_fetchnode("gw");
    ASSERT_NE(n, nullptr);
    EXPECT_STREQ(obj_attr(n, "ipaddr"), "10.0.0.1");
    fwset_destroy(n);
    fwset *a = fwdb_fetch(fwa_db(), FWA_ADDR, "10.0.0.1");
    ASSERT_NE(a, nullptr);
    EXPECT_STREQ(obj_attr(a, "name"), "gw");
    fwset_destroy(a);
    // A new address replaces the old address record.
    put("(gw :type (Gateway) :ipaddr (10.0.0.2))");
    EXPECT_FALSE(present(fwdb_fetch(fwa_db(), FWA_ADDR, "10.0.0.1")));
    EXPECT_TRUE(present(fwdb_fetch(fwa_db(), FWA_ADDR, "10.0.0.2")));
    put("(example.com :type (domain))");
    fwset *d = fwa_fetchdns("example.com");
    EXPECT_NE(d, nullptr);
    fwset_destroy(d);
    // Deleting the node removes its address record as well.
    put("(gw :type (gateway) :ipaddr (10.0.0.2))", fwa_delete);
    EXPECT_FALSE(present(fwa_fetchnode("gw")));
    EXPECT_FALSE(present(fwdb_fetch(fwa_db(), FWA_ADDR, "10.0.0.2")));

    // Each object here must be refused with -1 and leave the quoted message: a host without
    // ipaddr, an unknown type, and a group with an empty name.
    const struct {
        const char *text;
        const char *message;
    } refused[] = {
        {"(h1 :type (host))", "fwa_store_delete: type 'host' has no ipaddr"},
        {"(x :type (printer))", "fwa_store_delete:'printer' is not a valid type"},
        {"( :type (usrgroup))", "fwa_store_delete: fwset type group has no name"},
    };
    for (const auto &r : refused) {
        messages.clear();
        fwset *o = obj(r.text);
        EXPECT_EQ(fwa_store(o), -1) << r.text;
        EXPECT_NE(messages.find(r.message), std::string::npos) << messages;
        fwset_destroy(o);
    }
    messages.clear();
    fwset *o = obj("(x :type (printer))");
    // Fetching an unknown type returns nothing and reports the type.
    EXPECT_FALSE(present(fwa_fetch(o)));
    EXPECT_NE(messages.find("fwa_fetch : illegal type printer"), std::string::npos) << messages;
    fwset_destroy(o);
}

TEST_F(FwaTest, GroupStoreAndDelete)
{
    put("(alice :type (user))");
    put("(bob :type (user))");
    // The group's unnamed entries are its members, and each member user's groups list gains the
    // group.
    put("(staff :type (usrgroup) : (alice :type (user)) : (bob :type (user)))", fwa_store_group);
    EXPECT_EQ(group_members("staff"), (V{"alice", "bob"}));
    EXPECT_EQ(groups_of_user("alice"), V{"staff"});
    EXPECT_EQ(groups_of_user("bob"), V{"staff"});
    EXPECT_EQ(group_members(FWA_ALL_GROUPS), V{"staff"});

    // A :deleted list removes those members; other attributes such as comments are kept, but the
    // deleted list itself is not stored on the record.
    put("(staff :type (usrgroup) :comments (team) :deleted ( : (bob :type (user))))", fwa_store_group);
    EXPECT_EQ(group_members("staff"), V{"alice"});
    EXPECT_EQ(groups_of_user("bob"), V{});
    fwset *g = fwa_fetchgroup("staff");
    EXPECT_STREQ(obj_attr(g, "comments"), "team");
    EXPECT_EQ(g->get(FwAtom("deleted")), nullptr);
    fwset_destroy(g);

    // A group inside a group.
    put("(admins :type (usrgroup) :groups ( : (staff :type (usrgroup))) : (bob :type (user)))", fwa_store);
    EXPECT_EQ(group_members("staff"), (V{"admins", "alice"}));

    // Deleting a group leaves no member naming it.
    put("(staff :type (usrgroup))", fwa_delete_group);
    EXPECT_FALSE(present(fwa_fetchgroup("staff")));
    EXPECT_EQ(groups_of_user("alice"), V{});
    fwset *adm = fwa_fetchgroup("admins");
    EXPECT_EQ(names(adm->get(FwAtom("groups"))), V{});
    fwset_destroy(adm);
    EXPECT_EQ(group_members(FWA_ALL_GROUPS), V{"admins"});
    EXPECT_EQ(group_members(FWA_ALL_USERS), (V{"admins", "alice", "bob"}));
}

TEST_F(FwaTest, DownloadedFormRebuildsAnotherHost)
{
    put("(alice :type (user) :groups ( : (staff :type (usrgroup))))");
    put("(t1 :type (template))");
    put("(k1 :type (keyh))");
    fwset *all = fwa_fetch_all();
    ASSERT_NE(all, nullptr);
    fwset_save(all);
    // The downloaded users list includes the template and the key-hash record alongside alice.
    EXPECT_EQ(names(all->get(FwAtom("users"))), (V{"alice", "k1", "t1"}));
    EXPECT_EQ(names(all->get(FwAtom("groups"))),
              (V{FWA_ALL_GROUPS, FWA_ALL_KEYH, FWA_ALL_TEMPLATES, FWA_ALL_USERS, "staff"}));
    // The patch id is 12 characters; it is compared below with the six patch bytes written in hex.
    std::string patch = obj_attr(all, "patchid");
    ASSERT_EQ(patch.size(), 12u);
    // It travels as text (or encoded) to the other host.
    std::string text = sio_swrite(nullptr, 0, all);
    fwset_destroy(all);

    // The database is reopened in a fresh directory holding one user, old, to stand for another
    // host's existing data.
    fwa_db_close();
    mkdir((dir.path() + "/other").c_str(), 0755);
    setenv("FWAUTHDIR", (dir.path() + "/other").c_str(), 1);
    ASSERT_EQ(fwa_db_init(0), 0);
    put("(old :type (user))");
    fwset *img = obj(text.c_str());
    // Building only prepares the new database; verification is the step that puts it in use.
    ASSERT_EQ(fwa_build_db(img, nullptr), 0) << messages;
    // Until the rebuild is verified, the previous database is the one in use.
    EXPECT_FALSE(present(fwa_fetchuser("alice")));
    EXPECT_TRUE(present(fwa_fetchuser("old")));
    // Verifying with 0, 0 switches to the rebuilt data, so old disappears and alice's group links
    // are restored from the image.
    ASSERT_EQ(fwa_vrfy_db(0, 0), 0) << messages;
    EXPECT_FALSE(present(fwa_fetchuser("old")));
    EXPECT_EQ(groups_of_user("alice"), V{"staff"});
    EXPECT_EQ(group_members("staff"), V{"alice"});
    EXPECT_EQ(group_members(FWA_ALL_USERS), (V{"alice", "staff", "t1"}));
    // Six bytes make 12 hex digits plus a terminator; each snprintf writes two digits and a NUL
    // that the next call overwrites.
    char hex[13];
    for (int i = 0; i < 6; ++i)
        snprintf(hex + 2 * i, 3, "%02x", fwa_getpatch()[i]);
    EXPECT_EQ(hex, patch);
    struct stat st;
    // After verification the temporary build file is gone and a backup of the replaced database
    // exists.
    EXPECT_NE(stat((dir.path() + "/other/fwauthtmp.NDB").c_str(), &st), 0);
    EXPECT_EQ(stat((dir.path() + "/other/fwauth.NDBBKP").c_str(), &st), 0);
    fwset_destroy(img);
}

TEST_F(FwaTest, FailedRebuildKeepsThePreviousDatabase)
{
    put("(alice :type (user))");
    // Each image is refused: one user has an invalid type, a group entry has no name, and the
    // users list is missing.
    const struct {
        const char *image, *message;
    } bad[] = {
        {"( :users ( : (bob :type (user)) : (x :type (printer))) :groups ())", "is not a valid type"},
        {"( :users ( : (bob :type (user))) :groups ( : ()))", "Problem in database format"},
        {"( :groups ())", "Problem in database format"},
    };
    for (const auto &b : bad) {
        messages.clear();
        fwset *img = obj(b.image);
        EXPECT_EQ(fwa_build_db(img, nullptr), -1) << b.image;
        EXPECT_NE(messages.find(b.message), std::string::npos) << messages;
        // With no successful build pending, verification has nothing to install and fails.
        EXPECT_EQ(fwa_vrfy_db(0, 0), -1);   // nothing to put in place
        fwset_destroy(img);
        EXPECT_TRUE(present(fwa_fetchuser("alice")));
        EXPECT_FALSE(present(fwa_fetchuser("bob")));
    }
    // A good build that the caller then calls off.
    fwset *img = obj("( :users ( : (bob :type (user))) :groups ())");
    ASSERT_EQ(fwa_build_db(img, nullptr), 0);
    // A first argument of 1 calls the pending build off, so alice remains and bob never appears.
    ASSERT_EQ(fwa_vrfy_db(1, 0), 0);
    EXPECT_TRUE(present(fwa_fetchuser("alice")));
    EXPECT_FALSE(present(fwa_fetchuser("bob")));

    // A process that dies in the middle of a rebuild leaves the database
    // as it was, and the next rebuild works.
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    // The child builds and exits without verifying; _exit skips the test framework's exit handling
    // in the child.
    if (pid == 0) {
        fwa_build_db(img, nullptr);
        _exit(0);   // never verified
    }
    int status;
    waitpid(pid, &status, 0);
    fwa_db_close();
    // Reopening after the child's abandoned build still shows the old data, and a fresh build and
    // verify then replace it.
    ASSERT_EQ(fwa_db_init(0), 0);
    EXPECT_TRUE(present(fwa_fetchuser("alice")));
    EXPECT_FALSE(present(fwa_fetchuser("bob")));
    ASSERT_EQ(fwa_build_db(img, nullptr), 0);
    ASSERT_EQ(fwa_vrfy_db(0, 0), 0);
    EXPECT_FALSE(present(fwa_fetchuser("alice")));
    EXPECT_TRUE(present(fwa_fetchuser("bob")));
    fwset_destroy(img);
}

TEST_F(FwaTest, RebuildSetsTheSkeyAccountsOfThisGateway)
{
    char last[SKEY_KEYLEN], words[SKEY_WORDSLEN];
    // The last key of a 100-step chain for this seed and secret, turned into words, is what the
    // image stores as alice's password.
    skey_passwd(last, "ka1234", "alice's secret", 100);
    btoe(words, last);
    const std::string chain_end = words;
    std::string image = std::string("( :users (") +
                        " : (alice :type (user) :SKEY_gateway (gw1.example.com) :SKEY_seed (ka1234)"
                        "    :SKEY_number (100) :SKEY_passwd (\"" + words + "\"))"
                        " : (bob :type (user) :SKEY_gateway (gw2) :SKEY_seed (b1) :SKEY_number (50)"
                        "    :SKEY_passwd (D1854218EBBB0B51))"
                        " : (carol :type (user) :SKEY_gateway (GW1) :SKEY_seed (c1) :SKEY_number (50)"
                        "    :SKEY_passwd (\"not a password\"))"
                        ") :groups ())";
    fwset *img = obj(image.c_str());
    // Only users whose SKEY_gateway matches this gateway are set up; carol's GW1 matches, so her
    // unreadable password is reported, yet the build still succeeds.
    ASSERT_EQ(fwa_build_db(img, "gw1.example.com"), 0) << messages;
    EXPECT_NE(messages.find("Illegal S/Key password <not a password> (user carol)"), std::string::npos) << messages;
    ASSERT_EQ(fwa_vrfy_db(0, 1), 0);

    const char *file = skey_userfile();
    struct stat st;
    ASSERT_EQ(stat(file, &st), 0);
    // The S/KEY user file is readable and writable by its owner only.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    skey k;
    // skeylookup returns 0 for a listed user with her count, and 1 for bob (other gateway) and
    // carol (rejected password).
    ASSERT_EQ(skeylookup(&k, file, "alice"), 0);
    EXPECT_EQ(k.n, 100);
    EXPECT_EQ(skeylookup(&k, file, "bob"), 1);
    EXPECT_EQ(skeylookup(&k, file, "carol"), 1);

    // Alice logs in; the same image again keeps her place in the chain.
    char pw[SKEY_KEYLEN];
    // The key at count 99 is the next one-time password; verifying it moves alice's count from 100
    // to 99.
    skey_passwd(pw, "ka1234", "alice's secret", 99);
    ASSERT_EQ(skeyverify(&k, btoe(words, pw)), 0);
    // Rebuilding from the same image, here given the short gateway name, leaves her count at 99
    // rather than resetting it to 100.
    ASSERT_EQ(fwa_build_db(img, "gw1"), 0);
    ASSERT_EQ(fwa_vrfy_db(0, 1), 0);
    ASSERT_EQ(skeylookup(&k, file, "alice"), 0);
    EXPECT_EQ(k.n, 99);
    fwset_destroy(img);

    // A new password in the image starts her new chain; a failed rebuild
    // drops that change.
    std::string changed = image;
    // The first "(100)" in the image is alice's SKEY_number, since bob's and carol's are 50.
    changed.replace(changed.find("(100)"), 5, "(20)");
    skey_passwd(last, "ka1234", "new secret", 20);
    changed.replace(changed.find(chain_end), chain_end.size(), btoe(words, last));
    img = obj(changed.c_str());
    ASSERT_EQ(fwa_build_db(img, "gw1"), 0);
    // With the build called off her entry keeps count 99; only the verified rebuild below starts
    // the new chain at 20.
    ASSERT_EQ(fwa_vrfy_db(1, 1), 0);
    ASSERT_EQ(skeylookup(&k, file, "alice"), 0);
    EXPECT_EQ(k.n, 99);
    ASSERT_EQ(fwa_build_db(img, "gw1"), 0);
    ASSERT_EQ(fwa_vrfy_db(0, 1), 0);
    ASSERT_EQ(skeylookup(&k, file, "alice"), 0);
    EXPECT_EQ(k.n, 20);
    fwset_destroy(img);
}

TEST_F(FwaTest, AuthenticationRuleFile)
{
    const char *rulebase =
        "("
        " :rule (rule-1 :action ( : (UserAuth :type (userauth))) :install ( : (Gateways)))"
        " :rule (rule-2 :action ( : (accept :type (accept))) :install ( : (Gateways)))"
        " :rule (rule-3 :action ( : (UserAuth :type (userauth))) :install ( : (far :ipaddr (192.0.2.99))))"
        " :rule (rule-4 :action ( : (ClientAuth :type (clientauth))) :install ( : (me :ipaddr (127.0.0.1))))"
        ")";
    fwset *rb = obj(rulebase);
    std::string path = dir.path() + "/database/authrules.C";
    messages.clear();
    // Without conf/fwauthd.conf the call returns 1, reports that no auth daemon runs, and writes
    // no rule file.
    EXPECT_EQ(fwauth_rules_set(rb), 1);
    EXPECT_NE(messages.find("No auth daemon is running"), std::string::npos);
    struct stat st;
    EXPECT_NE(stat(path.c_str(), &st), 0);

    // An empty configuration file is enough for the rule file to be written.
    dir.write("conf/fwauthd.conf", "");
    ASSERT_EQ(fwauth_rules_set(rb), 0) << messages;
    fwset *mine = obj(dir.read("database/authrules.C").c_str());
    ASSERT_NE(mine, nullptr);
    EXPECT_STREQ(mine->getname().c_str(), "My-Rules");
    EXPECT_EQ(names(mine), (V{"rule-1", "rule-4"}));
    fwset_destroy(mine);
    fwset_destroy(rb);

    // An explicit "auth" list is taken as it is.
    rb = obj("( :auth ( : (rule-7 :install ( : (Gateways)))) :rule (rule-1 :action ( : (UserAuth))))");
    ASSERT_EQ(fwauth_rules_set(rb), 0);
    mine = obj(dir.read("database/authrules.C").c_str());
    EXPECT_EQ(names(mine), V{"rule-7"});
    fwset_destroy(mine);
    fwset_destroy(rb);

    // A null rulebase removes the rule file, and doing so again with no file still returns 0.
    ASSERT_EQ(fwauth_rules_set(nullptr), 0);
    EXPECT_NE(stat(path.c_str(), &st), 0);
    EXPECT_EQ(fwauth_rules_set(nullptr), 0);
}

} // namespace
