// Attribute access by name, object lookup and the rule helpers.
#include "fwobj/fwsetaccess.h"
#include "fwobj/objdb.h"
#include "fwobj/objfile.h"
#include "fwset/fwsetio.h"
#include "fwu/getsym.h"
#include "fwu/names.h"
#include "tests/support/tmpdir.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <string>

namespace {

fwset *read(const char *text, fwset *ns = nullptr)
{
    fwset *s = sio_strbuild(text, ns);
    if (!s && sio_errors())
        ADD_FAILURE() << sio_errors()[0];
    EXPECT_NE(s, nullptr) << text;
    if (s)
        fwset_save(s);
    return s;
}

// An object database and a rule, released after each test.
class Access : public ::testing::Test {
protected:
    void SetUp() override
    {
        fw_objects = read("(\n"
                          " :netobj (\n"
                          "  : (gw :type (gateway) :interfaces ( : (le0 :ipaddr (10.0.0.1))))\n"
                          "  : (host1 :type (host))\n"
                          "  : (net1 :type (network))\n"
                          "  : (grp :type (group) : host1 : (inner :type (host)))\n"
                          " )\n"
                          " :servobj ( : (telnet :type (tcp)) : (ftp :type (tcp)) )\n"
                          ")");
        ASSERT_NE(fw_objects, nullptr);
        rule = read("(rule1 :src ( : gw : host1 : net1) :dst () :action ( : (accept)) :_mark (x))", fw_objects);
        ASSERT_NE(rule, nullptr);
    }
    void TearDown() override
    {
        fwset_destroy(rule);
        fwset_destroy(fw_objects);
        fw_objects = nullptr;
    }
    fwset *obj(const char *name) { return set_findname(fw_objects, name, nullptr); }

    fwset *rule = nullptr;
};

} // namespace

TEST_F(Access, GetJoinsMemberNames)
{
    EXPECT_STREQ(fwset_get(rule, "src", nullptr), "gw host1 net1");
    EXPECT_STREQ(fwset_get(rule, "src", ""), "gw host1 net1");
    EXPECT_STREQ(fwset_get(rule, "src", "other"), "");
    EXPECT_STREQ(fwset_get(rule, "dst", nullptr), "");
    EXPECT_STREQ(fwset_get(rule, "missing", nullptr), "");
    EXPECT_STREQ(fwset_get(nullptr, "src", nullptr), "");

    // Long results are not cut.
    std::string want;
    for (int i = 0; i < 300; ++i) {
        std::string n = "object-name-" + std::to_string(i);
        fwset_put(rule, "dst", nullptr, new fwset(FwAtom(n.c_str())));
        want += (i ? " " : "") + n;
    }
    EXPECT_EQ(std::string(fwset_get(rule, "dst", nullptr)), want);
}

TEST_F(Access, PutDelAndSet)
{
    // A name already present leaves the set unchanged.
    fwset *dup = new fwset(FwAtom("host1"));
    fwset_save(dup);
    EXPECT_EQ(fwset_put(rule, "src", nullptr, dup), 0);
    EXPECT_STREQ(fwset_get(rule, "src", nullptr), "gw host1 net1");

    EXPECT_EQ(fwset_put(rule, "services", nullptr, obj("telnet")), 1);
    EXPECT_EQ(rule->get(FwAtom("services"))->get(0), obj("telnet"));

    EXPECT_EQ(fwset_del(rule, "src", nullptr, dup), 1);
    EXPECT_STREQ(fwset_get(rule, "src", nullptr), "gw net1");
    EXPECT_EQ(fwset_del(rule, "src", nullptr, dup), 0);
    EXPECT_EQ(fwset_del(rule, "nothing", nullptr, dup), 0);
    EXPECT_EQ(fwset_del(nullptr, "src", nullptr, dup), 0);

    // Without a member attribute: the unnamed members are replaced by the
    // named objects, in order; other attributes of the value stay.
    rule->get(FwAtom("src"))->append(FwAtom("negate"), new fwset(FwAtom("true")));
    EXPECT_EQ(fwset_set(rule, "src", nullptr, "  telnet \t  unknown-thing\n"), 0);
    fwset *src = rule->get(FwAtom("src"));
    EXPECT_STREQ(fwset_get(rule, "src", ""), "telnet unknown-thing");
    EXPECT_EQ(src->getnattr(), 3);
    EXPECT_EQ(src->get(FwAtom("")), obj("telnet"));
    EXPECT_STREQ(src->get(FwAtom("negate"))->getname().str(), "true");
    // The unknown name is a fresh object, not put into the database.
    EXPECT_EQ(obj("unknown-thing"), nullptr);

    // With a member attribute: that attribute gets the named object.
    EXPECT_EQ(fwset_set(rule, "track", "kind", "gw"), 0);
    EXPECT_EQ(rule->get(FwAtom("track"))->get(FwAtom("kind")), obj("gw"));
    EXPECT_EQ(fwset_set(rule, "track", "kind", "host1"), 0);
    EXPECT_EQ(rule->get(FwAtom("track"))->getnattr(), 1);
    EXPECT_EQ(rule->get(FwAtom("track"))->get(FwAtom("kind")), obj("host1"));
    fwset_destroy(dup);
}

TEST_F(Access, FindByName)
{
    fwset *gw = fw_objects->get(FwAtom("netobj"))->get(0);
    EXPECT_EQ(set_findname(fw_objects, "gw", nullptr), gw);
    EXPECT_EQ(set_findname(fw_objects, "gw", "servobj"), nullptr);
    EXPECT_EQ(set_findname(fw_objects, "telnet", "servobj"), obj("telnet"));
    // Unnamed members are not entered: le0 sits below gw's attributes.
    EXPECT_EQ(set_findname(fw_objects, "le0", nullptr), nullptr);
    EXPECT_NE(set_findname(gw, "le0", nullptr), nullptr);
    // Group members are found only through the group walk.
    fwset *netobj = fw_objects->get(FwAtom("netobj"));
    EXPECT_EQ(set_findname(netobj, "inner", nullptr), nullptr);
    fwset *inner = group_findname(netobj, "inner", nullptr);
    ASSERT_NE(inner, nullptr);
    EXPECT_STREQ(inner->getname().str(), "inner");
    EXPECT_EQ(group_findname(netobj, "le0", nullptr), nullptr);
    EXPECT_EQ(set_findname(fw_objects, nullptr, nullptr), nullptr);

    EXPECT_EQ(rule_getname("gw"), gw);
    fwset *fresh = rule_getname("nowhere");
    ASSERT_NE(fresh, nullptr);
    EXPECT_STREQ(fresh->getname().str(), "nowhere");
    EXPECT_EQ(fresh->getnattr(), 0);
    EXPECT_EQ(obj("nowhere"), nullptr);
    fwset_destroy(fresh);
    EXPECT_EQ(rule_getname(nullptr), nullptr);

    // A set that contains itself does not make the search loop.
    fwset *loop = new fwset(FwAtom("loop"));
    fwset_save(loop);
    loop->append(FwAtom("self"), loop);
    EXPECT_EQ(set_findname(loop, "absent", nullptr), nullptr);
    loop->remove(0);
    fwset_destroy(loop);
}

TEST_F(Access, RuleHelpers)
{
    fwset *copy = rule_copy(rule);
    ASSERT_NE(copy, nullptr);
    EXPECT_STREQ(copy->getname().str(), "rule1");
    ASSERT_EQ(copy->getnattr(), rule->getnattr());
    for (int i = 0; i < rule->getnattr(); ++i) {
        EXPECT_EQ(copy->getattrname(i), rule->getattrname(i));
        EXPECT_NE(copy->get(i), rule->get(i));
        EXPECT_EQ(copy->get(i)->getname(), rule->get(i)->getname());
    }
    // The members are shared; changing the copy's lists leaves the rule alone.
    EXPECT_EQ(copy->get(FwAtom("src"))->get(0), rule->get(FwAtom("src"))->get(0));
    fwset_set(copy, "src", nullptr, "telnet");
    EXPECT_STREQ(fwset_get(rule, "src", nullptr), "gw host1 net1");
    fwset_destroy(copy);

    fwset *withmark = read("(r :src ( : gw :_gen_members (m)))", fw_objects);
    fwset *c2 = rule_copy(withmark);
    EXPECT_EQ(c2->get(FwAtom("src"))->getnattr(), 1);
    fwset_destroy(c2);
    fwset_destroy(withmark);

    EXPECT_EQ(rule_get_set(rule, "action"), rule->get(FwAtom("action")));
    EXPECT_EQ(rule_get_set(rule, "none"), nullptr);
    fwset *n = rule_new();
    EXPECT_EQ(n->getnattr(), 0);
    EXPECT_TRUE(n->getname().isempty());
    fwset_destroy(n);
}

// Sets shared along many paths: each level holds the level below twice, so
// a walk that follows every path does 2^levels steps. Each search must
// visit each set once. The searches run in a child under an alarm, so that
// a walk along every path ends the child instead of hanging the test.
TEST(AccessShared, EachSetIsSearchedOnce)
{
    auto searches = [] {
        alarm(60);
        fwset *below = new fwset(FwAtom("level0"));
        for (int i = 1; i <= 64; ++i) {
            std::string n = "level" + std::to_string(i);
            auto *s = new fwset(FwAtom(n.c_str()));
            s->append(FwAtom("left"), below);
            s->append(FwAtom("right"), below);
            below = s;
        }
        fwset *db = new fwset();
        fwset_save(db);
        db->append(FwAtom("levels"), below);
        // A group whose member leads into the levels: group_findname
        // searches inside groups.
        auto *group = new fwset(FwAtom("grp"));
        group->set(FwAtom("type"), new fwset(FwAtom("group")));
        group->append(FwAtom("more"), below);
        auto *netobj = new fwset();
        netobj->append(FwAtom(""), group);
        db->append(FwAtom("netobj"), netobj);
        // A set that holds itself twice.
        auto *self = new fwset(FwAtom("self"));
        self->append(FwAtom("a"), self);
        self->append(FwAtom("b"), self);
        db->append(FwAtom("loop"), self);
        fw_objects = db;
        bool ok = set_findname(db, "absent", nullptr) == nullptr &&
                  set_findname(db, "level0", nullptr) != nullptr &&
                  group_findname(netobj, "level0", nullptr) != nullptr &&
                  group_findname(netobj, "absent", nullptr) == nullptr;
        fwset *fresh = rule_getname("absent");
        ok = ok && fresh && fresh->getnattr() == 0;
        exit(ok ? 0 : 1);
    };
    EXPECT_EXIT(searches(), ::testing::ExitedWithCode(0), "");
}

// The services table of the symbol lookups takes, after the system's
// services, the services of the object database that name one TCP or UDP
// port; a database loaded later replaces them.
TEST(ObjectServices, LookedUpAfterTheSystemServices)
{
    TmpDir dir;
    dir.write("services", "smtp\t25/tcp\tmail\ndomain\t53/udp\n");
    fw_symdb_dir(dir.path().c_str());
    sym_reset();
    uint32_t v = 0;
    // The table is loaded before the database is.
    EXPECT_STREQ(getsym("smtp", "services", &v), "services");
    ASSERT_EQ(load_objects_text("( :servobj ( : (domain-tcp :type (tcp) :port (53)) : (x11 :type (tcp) :port (6000-6063))"
                                "  : (nfs :type (rpc) :port (100003)) : (ntp :type (udp) :port (123)) ) )"),
              0);
    EXPECT_STREQ(getsym("domain-tcp", "services", &v), "services");
    EXPECT_EQ(v, 53u);
    EXPECT_STREQ(getsym("ntp", "services", &v), "services");
    EXPECT_EQ(v, 123u);
    EXPECT_EQ(getsym("x11", "services", &v), nullptr);   // a range is no one port
    EXPECT_EQ(getsym("nfs", "services", &v), nullptr);   // an RPC program, not a port
    // The system's name comes first for a port that both know.
    EXPECT_STREQ(getname(53, "services", nullptr), "domain");
    EXPECT_STREQ(getsym("mail", "services", &v), "services");

    ASSERT_EQ(load_objects_text("( :servobj ( : (web :type (tcp) :port (80)) ) )"), 0);
    EXPECT_EQ(getsym("domain-tcp", "services", &v), nullptr);
    EXPECT_STREQ(getsym("web", "services", &v), "services");
    EXPECT_EQ(v, 80u);
    free_objects();
    EXPECT_EQ(getsym("web", "services", &v), nullptr);
    sym_reset();
    fw_symdb_dir(nullptr);
}
