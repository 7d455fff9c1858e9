// What generated policies decide: the example rule base is generated,
// compiled and run on packets (policy_run.h), so that each test states a
// verdict the firewall must reach, not the text that reaches it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>

#include "policy_run.h"
#include "tests/support/runcmd.h"
#include "tests/support/tmpdir.h"

namespace {

using namespace policyrun;

// Addresses of the example installation (fwdir/conf/objects.C).
const char *const GW = "192.0.2.1";        // fw-gw: le0 outside, le1 lan, le2 dmz
const char *const GW_LAN = "10.1.0.1";
const char *const ADMIN = "10.1.0.10";     // admin-pc on the lan
const char *const WEB = "172.16.1.10";
const char *const NS = "172.16.1.53";      // nameserver in the dmz
const char *const ISP_NS = "198.51.100.53";
const char *const OUTSIDE = "198.51.100.20";

std::string source_file(const std::string &rel)
{
    const char *src = getenv("FW_SOURCE_DIR");
    std::ifstream in(std::string(src ? src : ".") + "/" + rel);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The example objects with one text replaced (none when from is empty).
std::string objects(const std::string &from = "", const std::string &to = "")
{
    std::string s = source_file("fwdir/conf/objects.C");
    if (!from.empty()) {
        size_t at = s.find(from);
        EXPECT_NE(at, std::string::npos) << from;
        if (at != std::string::npos)
            s.replace(at, from.size(), to);
    }
    return s;
}

class Verdicts : public ::testing::Test {
protected:
    // Generates the example rule base against the objects text and
    // compiles it into the test's directory.
    std::unique_ptr<Policy> compile(const std::string &objects_text, const std::string &rulebase = "")
    {
        const std::string fwdir = fw_example_dir();
        std::string db = dir.write("objects.C", objects_text);
        std::string w = rulebase.empty() ? std::string(getenv("FW_SOURCE_DIR")) + "/fwdir/conf/gateway.W"
                                         : dir.write("rules.W", rulebase);
        CmdResult gen = run_cmd(fw_binary(), {"fw", "gen", w}, {{"FWDIR", fwdir}, {"FW_OBJECTS", db}});
        EXPECT_EQ(gen.status, 0) << gen.err;
        script = gen.out;
        std::string pf = dir.write("policy.pf", gen.out);
        CmdResult comp =
            run_cmd("/bin/sh", {"sh", fwdir + "/bin/fwc", pf}, {{"FWDIR", fwdir}, {"FWTMP", dir.path()}});
        EXPECT_EQ(comp.status, 0) << comp.out << comp.err;
        return std::make_unique<Policy>(dir.path() + "/policy");
    }

    TmpDir dir;
    std::string script;
};

// An active FTP data connection (from the server's port 20) is accepted
// only for a client whose control connection to that server a rule
// accepted; a passive one (client to a high port) likewise.
TEST_F(Verdicts, FtpDataOnlyForAnAcceptedControlConnection)
{
    const std::string rules = "(\n"
                              "\t:rule ( :src ( : Any ) :dst ( : web ) :services ( : ftp ) :action ( : accept )\n"
                              "\t\t:track ( : None ) :install ( : Gateways ) )\n"
                              "\t:rule ( :src ( : Any ) :dst ( : Any ) :services ( : Any ) :action ( : drop )\n"
                              "\t\t:track ( : None ) :install ( : Gateways ) )\n"
                              ")\n";
    auto p = compile(objects(":ftpdata_p (first)", ":ftpdata_p (first)\n\t\t\t:ftppasv (true)"), rules);
    Packet active = packet("in", "le2", 6, WEB, OUTSIDE, 20, 5000);
    Packet passive = packet("in", "le0", 6, OUTSIDE, WEB, 5001, 30000);
    EXPECT_STREQ(verdict_name(p->decide(active, GW)), "drop");
    EXPECT_STREQ(verdict_name(p->decide(passive, GW)), "drop");
    EXPECT_STREQ(verdict_name(p->decide(packet("in", "le0", 6, OUTSIDE, WEB, 40000, 21), GW)), "accept");
    EXPECT_STREQ(verdict_name(p->decide(active, GW)), "accept");
    EXPECT_STREQ(verdict_name(p->decide(passive, GW)), "accept");
    // Not for another client.
    EXPECT_STREQ(verdict_name(p->decide(packet("in", "le2", 6, WEB, "198.51.100.21", 20, 5000), GW)), "drop");
    EXPECT_STREQ(verdict_name(p->decide(packet("in", "le0", 6, "198.51.100.21", WEB, 5001, 30000), GW)), "drop");
}

// A UDP entry of the connections table lives for the UDP time-out (40
// seconds in the example), a TCP one for the TCP time-out.
TEST_F(Verdicts, UdpRepliesExpireAfterTheUdpTimeout)
{
    auto p = compile(objects());
    // Rule 5: the nameserver asks the provider's nameserver.
    EXPECT_STREQ(verdict_name(p->decide(packet("in", "le2", 17, NS, ISP_NS, 3333, 53), GW)), "accept");
    // Rule 6: ssh from the lan to the web server.
    EXPECT_STREQ(verdict_name(p->decide(packet("in", "le1", 6, ADMIN, WEB, 40001, 22), GW)), "accept");
    Packet reply = packet("in", "le0", 17, ISP_NS, NS, 53, 3333);
    Packet ssh_reply = packet("in", "le2", 6, WEB, ADMIN, 22, 40001, 0x10);
    p->now = 39;
    EXPECT_STREQ(verdict_name(p->decide(reply, GW)), "accept");   // in time; the entry is used again
    p->now = 39 + 41;
    EXPECT_STREQ(verdict_name(p->decide(reply, GW)), "drop");
    EXPECT_STREQ(verdict_name(p->decide(ssh_reply, GW)), "accept");
    p->now = 39 + 41 + 3601;
    EXPECT_STREQ(verdict_name(p->decide(ssh_reply, GW)), "drop");
}

// The outside interface refuses the addresses that belong inside, the
// inside interfaces everything but their own networks.
TEST_F(Verdicts, SpoofedSourcesAreDroppedOnEveryInterface)
{
    auto p = compile(objects());
    EXPECT_STREQ(verdict_name(p->decide(packet("in", "le0", 6, OUTSIDE, WEB, 1234, 80), GW)), "accept");
    EXPECT_STREQ(verdict_name(p->decide(packet("in", "le0", 6, ADMIN, WEB, 1234, 80), GW)), "drop");
    EXPECT_STREQ(verdict_name(p->decide(packet("in", "le0", 6, "172.16.1.99", WEB, 1234, 80), GW)), "drop");
    EXPECT_STREQ(verdict_name(p->decide(packet("in", "le1", 6, OUTSIDE, WEB, 1234, 80), GW)), "drop");
    EXPECT_STREQ(verdict_name(p->decide(packet("in", "le2", 6, ADMIN, WEB, 1234, 80), GW)), "drop");
    EXPECT_NE(script.find("inbound le0@fw-gw drop start_rule_code, ((ip_src & 255.255.0.0) = 10.1.0.0 or "
                          "(ip_src & 255.255.255.0) = 172.16.1.0), ALERT_LOG(\"![spoofalert]\", long);\n"),
              std::string::npos)
        << script;
}

// With the gateways applying the rules outbound, packets enter freely
// except those addressed to a gateway itself, which the rules decide as
// they come in: rule 1 drops every packet to fw-gw.
TEST_F(Verdicts, OutboundGatewayStillDecidesPacketsToItself)
{
    auto p = compile(objects(":gatewaydir (Inbound)", ":gatewaydir (Outbound)"));
    for (const char *to : {GW, GW_LAN})
        EXPECT_STREQ(verdict_name(p->decide(packet("in", "le0", 6, OUTSIDE, to, 1234, 23), GW)), "drop") << to;
    // Through the gateway: in freely, decided on the way out.
    Packet web = packet("in", "le0", 6, OUTSIDE, WEB, 1234, 80);
    EXPECT_STREQ(verdict_name(p->decide(web, GW)), "accept");
    web.dir = "out", web.iface = "le2";
    EXPECT_STREQ(verdict_name(p->decide(web, GW)), "accept");
    Packet smtp_to_web = packet("in", "le0", 6, OUTSIDE, WEB, 1234, 25);
    EXPECT_STREQ(verdict_name(p->decide(smtp_to_web, GW)), "accept");
    smtp_to_web.dir = "out", smtp_to_web.iface = "le2";
    EXPECT_STREQ(verdict_name(p->decide(smtp_to_web, GW)), "drop");
}

// Every log record of a rule names the rule: the "long" format's rule
// field holds the rule's number whatever its track (here Alert, Mail and
// Long, none of them an accounting one).
TEST_F(Verdicts, LogRecordsNameTheRuleThatDecided)
{
    auto p = compile(objects());
    const struct {
        Packet pkt;
        const char *verdict;
        uint32_t rule;
    } cases[] = {
        {packet("in", "le0", 6, OUTSIDE, GW, 1234, 23), "drop", 1},       // to the gateway: Alert
        {packet("in", "le0", 6, OUTSIDE, ADMIN, 1234, 6000), "drop", 10}, // the closing rule: Long
    };
    for (const auto &c : cases) {
        EXPECT_STREQ(verdict_name(p->decide(c.pkt, GW)), c.verdict) << c.rule;
        auto recs = p->records();
        ASSERT_EQ(recs.size(), 1u) << c.rule;
        // src, dst, proto, service, s_port, len, rule, user, reason, then
        // the action.
        ASSERT_EQ(recs[0].size(), 10u) << c.rule;
        EXPECT_EQ(recs[0][0], ip(OUTSIDE)) << c.rule;
        EXPECT_EQ(recs[0][6], c.rule);
    }
}

} // namespace
