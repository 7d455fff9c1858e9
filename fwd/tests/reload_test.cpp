// The daemon's reload of its databases after a load.
#include "fwd/fwdserve.h"
#include "fwobj/objdb.h"
#include "fwset/fwset.h"
#include "fwu/fwdir.h"
#include "tests/support/tmpdir.h"

#include <gtest/gtest.h>

#include <cstring>
#include <sys/stat.h>

namespace {

bool has_object(const char *name)
{
    fwset *n = fw_objects ? fw_objects->get(FwAtom("netobj")) : nullptr;
    for (int i = 0; n && i < n->getnattr(); i++)
        if (n->get(i) && strcmp(n->get(i)->getname().c_str(), name) == 0)
            return true;
    return false;
}

}  // namespace

// An objects file that does not read (a hand edit cut short) leaves the
// daemon with the objects it had; a good one replaces them.
TEST(Reload, AnObjectsFileThatDoesNotReadKeepsTheObjectsTheDaemonHad)
{
    TmpDir dir;
    mkdir((dir.path() + "/conf").c_str(), 0700);
    mkdir((dir.path() + "/lib").c_str(), 0755);
    std::string saved = fwdir;
    fwdir = dir.path();
    auto objects = [](const char *name) {
        return std::string("(\n\t:netobj (\n\t\t: (") + name +
               "\n\t\t\t:type (gateway)\n\t\t\t:ipaddr (192.0.2.1)\n\t\t)\n\t)\n)\n";
    };
    dir.write("conf/objects.C", objects("gw1"));
    ASSERT_EQ(fwd_reload_database(), 0);
    EXPECT_TRUE(has_object("gw1"));

    dir.write("conf/objects.C", "(\n\t:netobj (\n\t\t: (gw2\n");
    EXPECT_EQ(fwd_reload_database(), -1);
    EXPECT_TRUE(has_object("gw1"));

    dir.write("conf/objects.C", objects("gw2"));
    ASSERT_EQ(fwd_reload_database(), 0);
    EXPECT_TRUE(has_object("gw2"));
    EXPECT_FALSE(has_object("gw1"));
    fwdir = saved;
}
