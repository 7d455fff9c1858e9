// Code selection by interface, host and direction.
#include "fwsys/fwload.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

TEST(Scope, ByInterfaceHostAndDirection)
{
    const char *text =
        "% host: 0 all\n% interface: 0 all\n% direction: 0 all\n"
        "00000001\n"                                                           // everywhere
        "% direction: 0 in\n% interface: 0 le0\n% host: 0 203.0.113.1\n"
        "% maxdisp: 4\n00000002\n"                                             // le0 inbound on 203.0.113.1
        "% direction: 0 out\n% interface: 0 all\n% host: 0 203.0.113.2\n"
        "% direction: 1 in\n% interface: 1 qe0\n% host: 1 all\n"
        "% maxdisp: 9\n00000003\n";                                            // out on .2, or qe0 in anywhere
    fw_namerec_clear();
    fw_loadst ld;
    // fmemopen reads the literal in place; the const_cast is needed only for the signature, and
    // mode "r" means the buffer is not written.
    FILE *fp = fmemopen(const_cast<char *>(text), strlen(text), "r");
    // The reader returns 3 here, one for each code word in the text.
    ASSERT_EQ(fw_read_code_fp(fp, "t.fc", &ld, FW_MAXCODE), 3);
    fclose(fp);
    ASSERT_EQ(ld.scopes.size(), 3u);
    ld.scopes[0].dirs.clear();  // a scope without direction lists applies everywhere

    struct Case {
        const char *ifname, *dir;
        std::vector<std::string> hosts;
        std::vector<uint32_t> code;
        int disp;
    } cases[] = {
        {"le0", "in", {"203.0.113.1"}, {1, 2}, 4},
        {"le0", "out", {"203.0.113.1"}, {1}, -1},
        {"le1", "in", {"203.0.113.1"}, {1}, -1},
        {"le0", "in", {"127.0.0.1", "203.0.113.9"}, {1}, -1},
        {"le1", "out", {"127.0.0.1", "203.0.113.2"}, {1, 3}, 9},
        {"qe0", "in", {"127.0.0.1"}, {1, 3}, 9},
        {"qe0", "out", {"127.0.0.1"}, {1}, -1},
    };
    for (const auto &c : cases) {
        std::vector<uint32_t> code;
        int disp;
        fw_scope(ld, c.ifname, c.dir, c.hosts, &code, &disp);
        // Only the first host is named in the failure message.
        EXPECT_EQ(code, c.code) << c.ifname << "." << c.dir << " " << c.hosts[0];
        EXPECT_EQ(disp, c.disp) << c.ifname << "." << c.dir;
    }
}
