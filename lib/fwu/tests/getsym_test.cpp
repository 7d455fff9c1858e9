/*
 * Tests for the symbol tables that map names to numbers and back: protocols, services split by tcp
 * and udp, rpc, networks, netmasks and hosts. SymTest writes small databases into a scratch
 * directory and points fw_symdb_dir at it. It also clears cached tables with sym_reset, so results
 * and load counts do not depend on the host, and TearDown restores the system defaults.
 * sym_loadcount shows how often a table was read in full. Host lookups reach the fakehosts
 * resolver, whose counters show what was asked.
 */
#include "fakehosts.h"
#include "fwu/getnetmask.h"
#include "fwu/getsym.h"
#include "fwu/hostaddr.h"
#include "fwu/names.h"
#include "fwu/netmask.h"
#include "fwu/netnormalize.h"
#include "tests/support/tmpdir.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <cstdlib>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

// Small databases in the system's file formats, so that results do not
// depend on the machine's own files.
class SymTest : public ::testing::Test {
protected:
    TmpDir dir;

    void SetUp() override
    {
        dir.write("protocols",
                  "# protocols\n"
                  "ip\t0\tIP\n"
                  "icmp\t1\tICMP\n"
                  "tcp\t6\tTCP\t# transmission control\n"
                  "udp\t17\tUDP\n");
        dir.write("services",
                  "ftp\t\t21/tcp\n"
                  "telnet\t\t23/tcp\n"
                  "smtp\t\t25/tcp\t\tmail\n"
                  "domain\t\t53/tcp\n"
                  "domain\t\t53/udp\n"
                  "tftp\t\t69/udp\n"
                  "fw1\t\t256/TCP\t\t# protocol compared without case\n"
                  "broken\t\tnotaport\n");
        dir.write("rpc", "portmapper\t100000\tportmap sunrpc\nnfs\t100003\tnfsprog\n");
        dir.write("networks", "loopnet\t127\nlabnet\t192.168.7\n");
        dir.write("netmasks", "# network  mask\n10.0.0.0\t255.255.0.0\n192.168.7 255.255.255.128\nbad line\n");
        fw_symdb_dir(dir.path().c_str());
        // Netmasks come from no file and not from NIS unless a test sets fw_netmasks_file;
        // TearDown restores /etc/netmasks and NIS.
        fw_netmasks_file = nullptr;
        fw_netmasks_nis = 0;
        sym_reset();
        fw_resolving = 1;
    }

    void TearDown() override
    {
        sym_reset();
        fw_symdb_dir(nullptr);
        fw_netmasks_file = "/etc/netmasks";
        fw_netmasks_nis = 1;
        fw_resolving = 1;
        unsetenv("FW_GETSYM_DEBUG");
    }
};

// Converts a dotted quad to an address in network byte order, the form the tables return.
uint32_t a(const char *dotted)
{
    return inet_addr(dotted);
}

} // namespace

TEST_F(SymTest, TcpTableIsLoadedOnceInFull)
{
    uint32_t v = 0;
    // A tcp lookup reads every tcp service at once, so later names cost no load. A list of tables
    // is tried left to right, and the answer names the table that knew the name; trying udp loads
    // a second table.
    EXPECT_STREQ(getsym("telnet", "tcp", &v), "tcp");
    EXPECT_EQ(v, 23u);
    EXPECT_EQ(sym_loadcount(), 1);
    EXPECT_STREQ(getsym("ftp", "tcp", &v), "tcp");
    EXPECT_EQ(v, 21u);
    EXPECT_STREQ(getsym("fw1", "tcp", &v), "tcp");
    EXPECT_EQ(v, 256u);
    EXPECT_EQ(getsym("tftp", "tcp", &v), nullptr);   // a udp-only service
    EXPECT_EQ(sym_loadcount(), 1);
    EXPECT_STREQ(getsym("tftp", "tcp,udp", &v), "udp");
    EXPECT_EQ(v, 69u);
    EXPECT_EQ(sym_loadcount(), 2);
}

TEST_F(SymTest, NamesAliasesAndTableOrder)
{
    uint32_t v = 0;
    EXPECT_STREQ(getsym("mail", "services", &v), "services");
    EXPECT_EQ(v, 25u);
    EXPECT_STREQ(getsym("TCP", "proto", &v), "proto");
    EXPECT_EQ(v, 6u);
    EXPECT_STREQ(getsym("sunrpc", "rpc", &v), "rpc");
    EXPECT_EQ(v, 100000u);
    // "domain" is a service; with no table list the first table in search
    // order that knows it answers.
    EXPECT_STREQ(getsym("domain", nullptr, &v), "services");
    EXPECT_EQ(v, 53u);
    EXPECT_EQ(getsym("nosuch", "proto,services,rpc,tcp,udp", &v), nullptr);
    EXPECT_EQ(getsym(nullptr, nullptr, &v), nullptr);
    EXPECT_STREQ(getsym("telnet", "services", nullptr), "services");
}

TEST_F(SymTest, GetnameAndHelpers)
{
    const char *table = nullptr;
    EXPECT_STREQ(getname(6, "proto", &table), "tcp");   // the official name, not the alias
    EXPECT_STREQ(table, "proto");
    // 17 + 256 and 65536 + 23 are still answered as udp and telnet: the protocol helper ignores
    // bits above the low byte, and the service helper ignores bits above the low 16.
    EXPECT_STREQ(get_protocol(17 + 256), "udp");
    EXPECT_STREQ(get_service(65536 + 23), "telnet");
    EXPECT_STREQ(getname(100003, "rpc", nullptr), "nfs");
    EXPECT_EQ(getname(99, "proto", &table), nullptr);
    EXPECT_EQ(get_protocol(99), nullptr);
}

TEST_F(SymTest, SymAddRecordsBothWays)
{
    // An identical record is kept once; after a second name is added for the same number, getname
    // still returns the first.
    sym_add("services", "myservice", 4242);
    sym_add("services", "myservice", 4242);   // kept once
    sym_add("services", "other", 4242);
    uint32_t v = 0;
    EXPECT_STREQ(getsym("myservice", "services", &v), "services");
    EXPECT_EQ(v, 4242u);
    EXPECT_STREQ(getname(4242, "services", nullptr), "myservice");
    sym_reset();
    EXPECT_EQ(sym_loadcount(), 0);
    EXPECT_EQ(getsym("myservice", "services", &v), nullptr);
}

TEST_F(SymTest, ObjectDatabaseHookAddsServices)
{
    static int calls = 0;
    calls = 0;
    // The hook runs once per load of services: two lookups make one call, and the record it adds
    // is found like those from the file.
    fw_sym_services_hook = [] {
        calls++;
        sym_add("services", "fw-mgmt", 18190);
    };
    uint32_t v = 0;
    EXPECT_STREQ(getsym("fw-mgmt", "services", &v), "services");
    EXPECT_EQ(v, 18190u);
    EXPECT_STREQ(getsym("smtp", "services", &v), "services");
    EXPECT_EQ(calls, 1);
    fw_sym_services_hook = nullptr;
}

TEST_F(SymTest, ForgettingOneTable)
{
    uint32_t v = 0;
    EXPECT_STREQ(getsym("domain", "tcp", &v), "tcp");
    sym_add("tcp", "nameserver", 53);   // a second name for 53, added later
    sym_add("services", "mine", 4242);
    EXPECT_STREQ(getsym("smtp", "services", &v), "services");
    int loads = sym_loadcount();
    // Only services is dropped, together with the record added to it. tcp keeps its own added
    // name, and getname for 53 still answers "domain", the first name recorded.
    sym_forget("services");
    EXPECT_EQ(getsym("mine", "services", &v), nullptr);
    // The other tables keep their records and their order.
    EXPECT_STREQ(getname(53, "tcp", nullptr), "domain");
    EXPECT_STREQ(getsym("nameserver", "tcp", &v), "tcp");
    EXPECT_EQ(sym_loadcount(), loads + 1);   // the lookup of "mine" loaded services again
    EXPECT_STREQ(getsym("smtp", "services", &v), "services");
    EXPECT_EQ(sym_loadcount(), loads + 1);
}

TEST_F(SymTest, HostsThroughTheResolver)
{
    uint32_t v = 0;
    int before = fakehosts::byname_calls;
    // The first answer is recorded in the hosts table, so the second lookup does not call the
    // resolver.
    EXPECT_STREQ(getsym("gw.example", "hosts", &v), "hosts");
    EXPECT_EQ(v, a("192.0.2.1"));
    EXPECT_STREQ(getsym("gw.example", "hosts", &v), "hosts");   // recorded: asked once
    EXPECT_EQ(fakehosts::byname_calls, before + 1);
    EXPECT_EQ(hostaddr("gw.example"), a("192.0.2.1"));
    EXPECT_EQ(hostaddr("unknown.example"), 0u);
    // A host name may begin with a digit (hostaddr alone reads such a name
    // as an address).
    EXPECT_STREQ(getsym("4gw.example", "hosts", &v), "hosts");
    EXPECT_EQ(v, a("192.0.2.4"));
    // Numbers never reach the resolver.
    before = fakehosts::byname_calls;
    EXPECT_EQ(hostaddr("10.1.2.3"), a("10.1.2.3"));
    EXPECT_EQ(hostaddr("10.1.2.300"), 0u);
    EXPECT_EQ(hostaddr("1nvalid"), 0u);
    EXPECT_EQ(getsym("10.1.2.300", "hosts", &v), nullptr);
    EXPECT_EQ(hostaddr(""), 0u);
    EXPECT_EQ(hostaddr(nullptr), 0u);
    EXPECT_EQ(fakehosts::byname_calls, before);

    // hostcmp gives 0 when two names, or a name and a number, reach the same address; identical
    // spelling also counts as the same.
    EXPECT_EQ(hostcmp("gw", "gw.example"), 0);
    EXPECT_EQ(hostcmp("gw", "192.0.2.1"), 0);
    EXPECT_EQ(hostcmp("x.unknown", "x.unknown"), 0);
    EXPECT_EQ(hostcmp("x.unknown", "y.unknown"), 1);   // both 0: not the same
    EXPECT_EQ(hostcmp("gw", "other.example"), 1);
}

TEST_F(SymTest, HostNamesFromAddresses)
{
    EXPECT_STREQ(get_hostname(a("192.0.2.2")), "other.example");
    EXPECT_STREQ(get_fullhostname(a("192.0.2.2")), "other.example");
    // Without a reverse entry the dotted quad stands in.
    EXPECT_STREQ(get_hostname(a("198.51.100.7")), "198.51.100.7");
    // sym_reset first clears the names recorded above, so with fw_resolving off the dotted quad
    // comes back without asking the resolver.
    sym_reset();
    fw_resolving = 0;
    int before = fakehosts::byaddr_calls;
    EXPECT_STREQ(get_hostname(a("192.0.2.2")), "192.0.2.2");
    EXPECT_EQ(fakehosts::byaddr_calls, before);
}

TEST_F(SymTest, Networks)
{
    uint32_t v = 0;
    // Short network numbers in the file are filled out to four bytes, so "192.168.7" becomes
    // 192.168.7.0.
    EXPECT_STREQ(getsym("labnet", "networks", &v), "networks");
    EXPECT_EQ(v, a("192.168.7.0"));
    EXPECT_STREQ(getname(a("127.0.0.0"), "networks", nullptr), "loopnet");
}

TEST_F(SymTest, NetmasksFromFile)
{
    std::string path = dir.path() + "/netmasks";
    // fw_netmasks_file keeps the pointer, so path must live until TearDown resets it.
    fw_netmasks_file = path.c_str();
    uint32_t v = 0;
    EXPECT_STREQ(getsym("10.0.0.0", "netmasks", &v), "netmasks");
    EXPECT_EQ(v, a("255.255.0.0"));
    EXPECT_STREQ(getsym("192.168.7.0", "netmasks", &v), "netmasks");
    EXPECT_EQ(v, a("255.255.255.128"));
    EXPECT_EQ(getnetmask(a("10.9.8.7")), a("255.255.0.0"));
    EXPECT_EQ(getnetmask(a("172.16.1.1")), a("255.255.0.0"));   // class B, no entry
    EXPECT_EQ(getnetmask(a("11.1.1.1")), a("255.0.0.0"));
    EXPECT_EQ(sym_loadcount(), 1);
}

TEST(Netmask, ClassMasksAndNormalise)
{
    // Masks follow the address class: 10 and 127 get A, 128 and 191 get B, 192 gets C, and 224
    // gets all ones.
    EXPECT_EQ(netmask(inet_addr("10.1.1.1")), inet_addr("255.0.0.0"));
    EXPECT_EQ(netmask(inet_addr("127.0.0.1")), inet_addr("255.0.0.0"));
    EXPECT_EQ(netmask(inet_addr("128.1.1.1")), inet_addr("255.255.0.0"));
    EXPECT_EQ(netmask(inet_addr("191.255.1.1")), inet_addr("255.255.0.0"));
    EXPECT_EQ(netmask(inet_addr("192.168.1.1")), inet_addr("255.255.255.0"));
    EXPECT_EQ(netmask(inet_addr("224.0.0.1")), inet_addr("255.255.255.255"));
    // net_normalize shifts a short network number left by whole bytes until the top byte is set,
    // so 0xc0a807 becomes 0xc0a80700. Zero stays 0, and full numbers are unchanged.
    EXPECT_EQ(net_normalize(0), 0u);
    EXPECT_EQ(net_normalize(10), 0x0a000000u);
    EXPECT_EQ(net_normalize(0xc0a807), 0xc0a80700u);
    EXPECT_EQ(net_normalize(0x01000000), 0x01000000u);
    EXPECT_EQ(net_normalize(0xffffffff), 0xffffffffu);
}

TEST_F(SymTest, DebugTraces)
{
    sym_reset();
    // Tracing is switched on by the environment and goes to stderr. The result line shows the
    // value both in decimal and as eight hex digits: 23 and 00000017.
    setenv("FW_GETSYM_DEBUG", "1", 1);
    testing::internal::CaptureStderr();
    uint32_t v;
    getsym("telnet", "tcp", &v);
    getsym("nosuch", "tcp", &v);
    std::string out = testing::internal::GetCapturedStderr();
    EXPECT_NE(out.find("getsym: name=telnet, tabs=tcp\n"), std::string::npos) << out;
    EXPECT_NE(out.find("getsym: checking table tcp\n"), std::string::npos) << out;
    EXPECT_NE(out.find("getsym: result=23 (00000017)\n"), std::string::npos) << out;
    EXPECT_NE(out.find("getsym: return NULL\n"), std::string::npos) << out;
}

TEST(SystemDatabases, ProtocolSixAndTelnetFromTheHost)
{
    if (access("/etc/protocols", R_OK) != 0 || access("/etc/services", R_OK) != 0)
        GTEST_SKIP() << "no /etc/protocols or /etc/services on this host";
    sym_reset();
    EXPECT_STREQ(getname(6, "proto", nullptr), "tcp");
    uint32_t v = 0;
    EXPECT_STREQ(getsym("telnet", "tcp", &v), "tcp");
    EXPECT_EQ(v, 23u);
    sym_reset();
}

TEST(MyAddress, CachedAfterFirstSuccess)
{
    // The fixture resolver knows no real host name, so install one that
    // answers every name.
    static int calls = 0;
    // The lambda captures nothing, so its call counter has to be static.
    static const fw_resolver any = {[](const char *, uint32_t *addr) {
                                        calls++;
                                        *addr = inet_addr("192.0.2.9");
                                        return 0;
                                    },
                                    nullptr};
    const fw_resolver *saved = fw_get_resolver();
    sym_reset();
    // Both caches are cleared before and after the test, so the saved resolver's answers neither
    // leak in nor out.
    getmyipaddr_reset();
    fw_set_resolver(&any);
    EXPECT_EQ(getmyipaddr(), inet_addr("192.0.2.9"));
    EXPECT_EQ(getmyipaddr(), inet_addr("192.0.2.9"));
    EXPECT_EQ(calls, 1);
    fw_set_resolver(saved);
    getmyipaddr_reset();
    sym_reset();
}

// The system's networks database keeps full 32-bit network numbers
// ("loopback 127.0.0.0"); some files write them short ("loopnet 127").
// Every network the system lists must be found by its number, whichever
// way its line is written.
TEST(SystemNetworks, EveryNetworkIsFoundByItsNumber)
{
    // Switches back to the system databases, with no tables cached by earlier tests.
    fw_symdb_dir(nullptr);
    sym_reset();
    std::vector<std::pair<std::string, uint32_t>> nets;
    setnetent(1);
    while (netent *n = getnetent())
        if (n->n_addrtype == AF_INET)
            nets.emplace_back(n->n_name, htonl(net_normalize(n->n_net)));
    endnetent();
    if (nets.empty())
        GTEST_SKIP() << "the system lists no networks";
    for (const auto &[name, addr] : nets) {
        SCOPED_TRACE(name);
        const char *got = getname(addr, "networks", nullptr);
        ASSERT_NE(got, nullptr);
        uint32_t back = 0;
        EXPECT_STREQ(getsym(got, "networks", &back), "networks");
        EXPECT_EQ(back, addr);
        if (name == "loopback") {
            EXPECT_STREQ(got, "loopback");
        }
    }
    sym_reset();
}
