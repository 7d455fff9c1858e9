// Policy script generation: verification messages, names that may not
// reach a script, property placement, and scripts that the compiler
// accepts rule by rule.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "fwobj/errors.h"
#include "fwobj/filter.h"
#include "fwobj/fwobj.h"
#include "fwobj/fwrelate.h"
#include "fwobj/fwsetaccess.h"
#include "fwobj/objdb.h"
#include "fwobj/objfile.h"
#include "fwobj/rule.h"
#include "fwset/fwsetio.h"
#include "fwu/error.h"
#include "fwu/stime.h"
#include "tests/support/runcmd.h"
#include "tests/support/tmpdir.h"

namespace {

// The object database the fixture loads. Each object covers a case that the verifier or generator
// handles on its own path: badip's three-part address, the empty groups nobody and nested, a
// domain, groups that hold Any or an any-type service, thing of an unknown type, and the user
// group staff. The props entry turns on the ICMP, loop and UDP-reply properties. ICMP is placed
// "BeFoRe LaSt", mixed case, and the layout test expects it before the last rule.
const char *kObjects = R"((
	:netobj (
		: (Any :type (any))
		: (lan :type (network) :ipaddr (10.1.0.0) :netmask (255.255.0.0))
		: (gw :type (gateway) :ipaddr (192.0.2.1) :firewall (installed)
			:interfaces ( : (le1 :spoof lan) ))
		: (fwhost :type (host) :ipaddr (10.1.0.9) :firewall (installed))
		: (web :type (host) :ipaddr (10.1.0.80))
		: (badip :type (host) :ipaddr (10.1.0))
		: (rtr :type (router) :ipaddr (192.0.2.254))
		: (servers :type (group) : web : fwhost)
		: (nobody :type (group))
		: (nested :type (group) : nobody : (none-either :type (group)))
		: (corp.example :type (domain))
		: (with-any :type (group) : web : Any)
		: (thing :type (other))
	)
	:servobj (
		: (http :type (tcp) :port (80))
		: (telnet :type (tcp) :port (23))
		: (smtp :type (tcp) :port (25))
		: (dns :type (udp) :port (53))
		: (ping :type (icmp) :icmp_type (8))
		: (nfs :type (rpc) :port (100003))
		: (no-services :type (group))
		: (any-service :type (group) : http : (all-services :type (any)))
	)
	:actobj ( : (accept) : (drop) : (reject) : (UserAuth :type (userauth))
		: (ClientAuth :type (clientauth)) : (Encrypt :type (encrypt)) )
	:trackobj ( : (None) : (Short :format (short)) : (Mail :format (long) :alert (mail)) )
	:targobj ( : (Src) : (Dst) : (Gateways) : (Routers) )
	:users ( : (staff :type (usrgroup)) )
	:props ( : (p :tcptimeout (3600) :icmpenable (true) :icmpenable_p ("BeFoRe LaSt")
		:loopudp (true) :looptcp (true) :udpreply (true) :gatewaydir (Inbound)) )
))";

// One rule in the text format; empty fields are left out, "-" gives an
// empty list.
std::string rule(const std::string &src, const std::string &dst, const std::string &svc, const std::string &action,
                 const std::string &install, const std::string &extra = "")
{
    // Builds one list attribute. An item starting with "(" is written as one inline object, "-"
    // gives an empty list, and otherwise each whitespace-separated word becomes a member. For
    // example, list("src", "nobody web") gives the two members nobody and web, and an empty items
    // string writes no attribute at all.
    auto list = [](const char *name, const std::string &items) -> std::string {
        if (items.empty())
            return "";
        std::string s = std::string("\t\t:") + name + " (\n";
        if (items[0] == '(') {
            s += "\t\t\t: " + items + "\n";
        } else if (items != "-") {
            std::istringstream in(items);
            std::string w;
            while (in >> w)
                s += "\t\t\t: " + w + "\n";
        }
        return s + "\t\t)\n";
    };
    // The fields always come in the order src, dst, services, action, install, followed by extra.
    // extra holds attribute lines that are already formatted, such as a negation flag or a track
    // list.
    return "\t:rule (\n" + list("src", src) + list("dst", dst) + list("services", svc) + list("action", action) +
           list("install", install) + extra + "\t)\n";
}

class GenTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Fixes the time the library sees at 86400*365 seconds for the whole test. TearDown passes
        // -1 back.
        fw_set_now(86400 * 365);
        // Reported errors are appended to the fixture's errors string. Tests can then search it
        // and print it when an expectation fails.
        fw_seterrorfunc([](const char *msg, void *arg) { *static_cast<std::string *>(arg) += msg; }, &errors);
        ASSERT_EQ(load_objects_text(kObjects), 0) << errors;
    }
    void TearDown() override
    {
        // The rule array is released before the object database its rules refer to. rule_init then
        // leaves an empty rule base for the next test.
        rule_free_array(rules);
        rules = nullptr;
        fw_seterrorfunc(nullptr, nullptr);
        fw_set_now(static_cast<time_t>(-1));
        free_objects();
        rule_init();
    }
    // Reads a rule base text against the object database.
    fwset **read(const std::string &body)
    {
        std::string text = "(\n" + body + ")\n";
        // fmemopen reads the string in place, so text must stay alive until the fclose below.
        FILE *fp = fmemopen(const_cast<char *>(text.data()), text.size(), "r");
        // A fresh rule base for each read, so rules from an earlier read in the same test are not
        // left in fw_rules.
        rule_init();
        // The previous array is released first. On the first call rules is null, which
        // rule_free_array accepts.
        rule_free_array(rules);
        rules = rule_read("test.W", fp);
        fclose(fp);
        return rules;
    }
    std::string check(const std::string &body)
    {
        if (!read(body))
            return "unreadable: " + errors;
        // gen_check gives the verification messages, or null when there are none. Null becomes "",
        // so a clean rule base compares equal to the empty string.
        const char *m = gen_check(rules, 0);
        return m ? m : "";
    }
    std::string generate(const std::string &body)
    {
        if (!read(body))
            return "";
        // A null-terminated list whose first entry is the rule-base name. The layout test looks
        // for that name in the script's header comment.
        char *info[2] = {const_cast<char *>("test.W"), nullptr};
        // The returned text is freed below. A refused rule base gives null, which becomes "" here.
        char *s = dump_rulebase(rules, info);
        std::string r = s ? s : "";
        free(s);
        return r;
    }
    fwset *object(const char *name) { return set_findname(fw_objects, name, nullptr); }

    fwset **rules = nullptr;
    std::string errors;
};

TEST_F(GenTest, VerificationMessages)
{
    // A track list that makes the second rule differ from the first, so the third rule's missing
    // targets are the message being tested.
    const std::string ok_tail = "\t\t:track ( : None )\n";
    struct Case {
        std::string body, message;
    } cases[] = {
        {"", "No rules in Security Policy\n"},
        {rule("", "web", "http", "accept", "gw"), "Invalid Format in Rule 1 (Missing Source)\n"},
        {rule("-", "web", "http", "accept", "gw"), "Empty Source-List in Rule 1\n"},
        {rule("Any", "", "http", "accept", "gw"), "Invalid Format in Rule 1 (Missing Destinations)\n"},
        {rule("Any", "-", "http", "accept", "gw"), "Empty Destination-List in Rule 1\n"},
        {rule("Any", "web", "", "accept", "gw"), "Invalid Format in Rule 1 (Missing Services)\n"},
        {rule("Any", "web", "-", "accept", "gw"), "Empty Services-List in Rule 1\n"},
        {rule("Any", "web", "http", "", "gw"), "Invalid Format in Rule 1 (Missing Action)\n"},
        {rule("Any", "web", "http", "accept", ""), "No Install Targets for Rule 1\n"},
        {rule("Any", "web", "http", "accept", "-"), "No Install Targets for Rule 1\n"},
        {rule("Any", "web", "http", "accept", "Src"), "No Install Targets for Rule 1\n"},
        {rule("Any", "web", "http", "accept", "lan"),
         "Rule 1: Install Target lan is not a FireWalled Gateway, Host or Router\n"},
        {rule("Any", "(ghost :type (host) :ipaddr (10.9.9.9))", "http", "accept", "gw"),
         "Rule 1: Unknown Object ghost\n"},
        {rule("badip", "web", "http", "accept", "gw"), "Object badip has no or a bad IP address\n"},
        {rule("Any", "web", "http", "accept", "gw") + rule("Any", "web", "http", "accept", "gw"),
         "Rule 1 Hides rule 2 for services http\n"},
        {rule("Any", "web", "http smtp", "accept", "gw") + rule("lan", "web", "http", "drop", "gw"),
         "Rule 1 Conflicts with Rule 2 for services http\n"},
        {rule("staff", "web", "http", "accept", "gw"),
         "Rule 1: User Groups are allowed only on Authentication Rules\n"},
        {rule("lan", "web", "http", "UserAuth", "gw"),
         "Rule 1: Only User Groups are allowed as Source in Authentication Rules\n"},
        {rule("staff", "web", "smtp", "UserAuth", "gw"),
         "Rule 1: User Authentication is not yet available for Service smtp\n"},
        {rule("staff", "web", "http", "UserAuth", "gw", "\t\t:services_negate (true)\n"),
         "Rule 1: Negation is not allowed under Services on User Authentication Rules\n"},
        {rule("Any", "web", "http", "accept", "gw", "\t\t:src_negate (true)\n"),
         "Rule 1: Negation of Any is not allowed under Source\n"},
        {rule("lan", "web", "Any", "accept", "gw", "\t\t:services_negate (true)\n"),
         "Rule 1: Negation of Any is not allowed under Services\n"},
        {rule("staff", "web", "http", "ClientAuth", "gw", "\t\t:src_negate (true)\n"),
         "Rule 1: Negation is not allowed under Source on Authentication Rules\n"},
        {rule("staff", "web", "telnet", "UserAuth", "Routers"),
         "Rule 1: User Authentication cannot be installed on Routers\n"},
        {rule("staff", "web", "telnet", "UserAuth", "Dst"),
         "Rule 1: User Authenctication cannot be installed on Dst\n"},
        {rule("Any", "web", "http", "Encrypt", "Routers"), "Rule 1: Encryption cannot be installed on Routers\n"},
        // Objects the generator cannot express are named, with the reason.
        {rule("corp.example", "web", "http", "accept", "gw"),
         "Rule 1: Domain corp.example cannot be generated: a domain has no addresses to test\n"},
        {rule("Any", "with-any", "http", "accept", "gw"), "Rule 1: Group with-any cannot be generated: it holds Any\n"},
        {rule("Any", "web", "any-service", "accept", "gw"),
         "Rule 1: Group any-service cannot be generated: it holds all-services\n"},
        {rule("thing", "web", "http", "accept", "gw"), "Object thing has no or a bad IP address\n"},
        {rule("Any", "web", "http", "accept", "gw") + rule("Any", "web", "http", "accept", "gw", ok_tail) +
             rule("Any", "web", "http", "accept", ""),
         "No Install Targets for Rule 3\n"},
    };
    // Each case only needs its message to appear somewhere in the output, because one rule base
    // can give several messages. Each case must also produce no script.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.body);
        std::string got = check(c.body);
        EXPECT_NE(got.find(c.message), std::string::npos) << got;
        // A refused rule base yields no script.
        EXPECT_EQ(generate(c.body), "");
    }
    // Properties written as numbers are checked before generation too.
    fw_props->set("tcptimeout", new fwset(FwAtom("1h")));
    // "1h" replaces the 3600 that kObjects gave. The verifier, and not only the generator, must
    // refuse it.
    EXPECT_NE(check(rule("Any", "web", "http", "accept", "gw")).find("Property tcptimeout is not a number\n"),
              std::string::npos);
}

TEST_F(GenTest, RecursiveGroupsAndTooManyErrors)
{
    fwset *servers = object("servers");
    // The self-reference is removed right after the check, so the rest of this test sees the group
    // as it was loaded.
    servers->append("", servers);  // servers now contains itself
    std::string got = check(rule("servers", "web", "http", "accept", "gw"));
    servers->remove(servers->getnattr() - 1);
    EXPECT_NE(got.find("Recursive group definition in group servers\n"), std::string::npos) << got;

    // Such a group as an interface's valid addresses does not leave the
    // interface without anti-spoofing.
    fwset *le1 = object("gw")->get("interfaces")->get(0);
    // servers is made recursive again and becomes le1's anti-spoofing domain. Generation must
    // refuse it with an anti-spoofing message instead of leaving le1 unchecked.
    le1->set("spoof", servers);
    servers->append("", servers);
    errors.clear();
    EXPECT_EQ(generate(rule("Any", "web", "http", "accept", "Gateways")), "");
    servers->remove(servers->getnattr() - 1);
    le1->set("spoof", object("lan"));
    EXPECT_NE(errors.find("gw: Interface le1 Domain servers is an illegal Anti-Spoofing Configuration"),
              std::string::npos)
        << errors;

    std::string many;
    // 80 rules, each with no source. The verifier must stop before it reaches rule 80 and end its
    // text with "\nToo Many Errors\n", which is 17 characters: newline, 15 letters and spaces,
    // newline.
    for (int i = 0; i < 80; ++i)
        many += rule("", "web", "http", "accept", "gw");
    got = check(many);
    EXPECT_NE(got.find("Invalid Format in Rule 1 (Missing Source)\n"), std::string::npos);
    EXPECT_EQ(got.find("Rule 80 "), std::string::npos);
    EXPECT_EQ(got.substr(got.size() - 17), "\nToo Many Errors\n");
}

// Groups shared along many paths (each level holds the level below twice)
// are walked once per flattening and per check, so verification and
// generation end. They run in a child under an alarm, so that a walk along
// every path ends the child instead of hanging the test.
TEST_F(GenTest, SharedGroupsAreWalkedOnce)
{
    auto run = [this] {
        alarm(60);
        // 40 levels, each holding the one below twice, give 2^40 paths down to web. Only a walk
        // that visits each group once finishes before the 60-second alarm.
        fwset *netobj = fw_objects->get(FwAtom("netobj"));
        fwset *below = object("web");
        for (int i = 1; i <= 40; ++i) {
            std::string n = "lvl" + std::to_string(i);
            auto *g = new fwset(FwAtom(n.c_str()));
            g->set(FwAtom("type"), new fwset(FwAtom("group")));
            g->append(FwAtom(""), below);
            g->append(FwAtom(""), below);
            netobj->append(FwAtom(""), g);
            below = g;
        }
        std::string s = generate(rule("lvl40", "lvl40", "http", "accept", "gw"));
        // The exit status carries the result out of the death-test child: 0 only if web's address
        // reached the script.
        exit(s.find("(ip_src = 10.1.0.80), ") != std::string::npos ? 0 : 1);
    };
    EXPECT_EXIT(run(), ::testing::ExitedWithCode(0), "");
}

// Names that would change the script's meaning are refused, not written.
TEST_F(GenTest, UnsafeNamesAreRefused)
{
    // Names the check must refuse. They include the empty name, names holding a newline, '#', a
    // quote or a space, names starting with a digit or an underscore, and words that the script
    // language or its definition files already use.
    const char *bad[] = {"", "gw\nx", "gw#1", "gw\"x", "gw x", "ip_src", "LOG_x", "linux", "my-unix", "tcp", "accept",
                         "Sun", "sr2", "9gw", "_gw", "inbound", "MAKE_ALERT", "connections"};
    const std::string body = rule("Any", "web", "http", "accept", "Gateways");
    fwset *gw = object("gw");
    for (const char *name : bad) {
        SCOPED_TRACE(printable_name(name));
        gw->setname(FwAtom(name));
        std::string got = check(body);
        EXPECT_NE(got.find("cannot be named in a Security Policy Script"), std::string::npos) << got;
    }
    // Accepted forms: a hyphen, a dot, and digits after the first letter, in either case.
    for (const char *name : {"gw", "fw-gw", "gw.example", "Gw2", "tcp-gw2"}) {
        gw->setname(FwAtom(name));
        EXPECT_EQ(check(body), "") << name;
    }
    // gw gets its own name back, so the remaining checks find it by that name.
    gw->setname(FwAtom("gw"));

    // A firewalled object without a name, or one whose name another object
    // took, still has its address written: it is checked too.
    fwset *netobj = fw_objects->get(FwAtom("netobj"));
    // An unnamed gateway and a second "gw" are both still written out with their address. The
    // script text put in as the address must therefore be caught as a bad address.
    for (const char *name : {"", "gw"}) {
        auto *extra = new fwset(FwAtom(name));
        extra->set("type", new fwset(FwAtom("gateway")));
        extra->set("ipaddr", new fwset(FwAtom("1.1.1.1 }; accept; x = {")));
        // The extra object is removed again straight after the check, so each round adds only one.
        netobj->append("", extra);
        std::string got = check(body);
        netobj->remove(netobj->getnattr() - 1);
        EXPECT_NE(got.find("has no or a bad IP address"), std::string::npos) << got;
    }

    // Every name of the exported rules database must pass the preprocessor
    // unchanged.
    fwset *web = object("web");
    for (const char *comment : {"two\nlines", "back\\slash", "a ?\?= b", "linux", "x-LOG_y"}) {
        SCOPED_TRACE(printable_name(comment));
        web->set("comments", new fwset(FwAtom(comment)));
        std::string got = check(body);
        EXPECT_NE(got.find("cannot be exported in a Security Policy Script"), std::string::npos) << got;
    }
    // Quotes, '#' and comment markers inside the text are accepted, and the check comes back
    // empty.
    web->set("comments", new fwset(FwAtom("plain \"quoted\" text with # and /* */")));
    EXPECT_EQ(check(body), "");
    web->remove("comments");
}

// Every name the definition files define is known to the name checks.
TEST(GenDefinitions, DefinedNamesAreReserved)
{
    const char *src = getenv("FW_SOURCE_DIR");
    ASSERT_NE(src, nullptr);
    // Matches a "#define" or "define" line, or a "name =" assignment at the start of a line. Group
    // 1 or group 2 holds the defined name, for example TCP_TIMEOUT from "#define TCP_TIMEOUT 3600"
    // and connections from "connections = dynamic".
    std::regex def(R"(^\s*(?:#\s*define\s+|define\s+)([A-Za-z_][A-Za-z0-9_]*)|^([A-Za-z_][A-Za-z0-9_]*)\s*=)");
    for (const char *file : {"fwui_head.def", "code.def", "fwui_trail.def"}) {
        std::ifstream in(std::string(src) + "/fwdir/lib/" + file);
        ASSERT_TRUE(in) << file;
        std::string line;
        while (std::getline(in, line)) {
            std::smatch m;
            if (!std::regex_search(line, m, def))
                continue;
            std::string name = m[1].matched ? m[1].str() : m[2].str();
            // Each defined name must fail script_name_ok, so that no object can take it.
            EXPECT_FALSE(script_name_ok(name.c_str(), nullptr)) << file << ": " << name;
        }
    }
}

// The tables that the daemon and the servers write into by name, with the
// keys they write, and the common code that lets the packets of accepted
// connections leave the gateway whatever their protocol.
TEST(GenDefinitions, TablesOfTheServersAndCommonCode)
{
    const char *src = getenv("FW_SOURCE_DIR");
    ASSERT_NE(src, nullptr);
    auto read = [&](const char *file) {
        std::ifstream in(std::string(src) + "/fwdir/lib/" + file);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    };
    std::string head = read("fwui_head.def"), code = read("code.def");
    // Each table must be declared dynamic at the start of a line in the head definitions.
    for (const char *table : {"\nconnections = dynamic", "\nclient_auth = dynamic", "\nrpc_serv = dynamic",
                              "\nrpc_serv_hosts = dynamic", "\npmap_not_responding = dynamic"})
        EXPECT_NE(head.find(table), std::string::npos) << table;
    EXPECT_NE(head.find("<n, ip_src> in client_auth"), std::string::npos);
    EXPECT_NE(head.find("<ip_dst, ip_p, dport, prog> in rpc_serv"), std::string::npos);
    // The generic accept of recorded connections must come before the REVERSE_UDP block, which the
    // udpreply property switches on.
    size_t any = code.find("\naccept <ip_src, ip_dst, sport, dport, ip_p> in connections;\n");
    ASSERT_NE(any, std::string::npos);
    EXPECT_GT(code.find("#ifdef REVERSE_UDP"), any);
}

TEST_F(GenTest, AuthenticationRules)
{
    // The client-authentication rule is rule 2, and that number is what CLIENT_AUTH is expected to
    // carry.
    std::string s = generate(rule("Any", "web", "http", "accept", "gw") + rule("staff", "web", "telnet", "ClientAuth", "gw"));
    EXPECT_NE(s.find("\t\tCLIENT_AUTH(2), \n"), std::string::npos) << errors;

    // A gateway is each of its addresses, also those of its interfaces.
    object("gw")->get("interfaces")->get(0)->set("ipaddr", new fwset(FwAtom("10.1.0.1")));
    s = generate(rule("Any", "gw", "Any", "drop", "gw"));
    EXPECT_NE(s.find("\tdrop start_rule_code, \n\t\t(ip_dst = 192.0.2.1 or ip_dst = 10.1.0.1);\n"),
              std::string::npos)
        << s << errors;
    // The interface address is removed again, so the next case sees gw with only its own address.
    object("gw")->get("interfaces")->get(0)->remove("ipaddr");

    // User authentication: in to the server on the gateway, and from the
    // gateway onward to the rule's destinations.
    s = generate(rule("staff", "web", "telnet", "UserAuth", "gw"));
    // Two statements are expected: inbound to gw's address on telnet's port 23, then outbound from
    // gw's address to web on the same port.
    EXPECT_NE(s.find("inbound all@gw\n\taccept start_rule_code, \n\t\t(ip_dst = 192.0.2.1), \n\t\t"
                     "((tcp, dport = 23)), \n\t\tRECORD_CONN(1);\n"
                     "outbound all@gw\n\taccept start_rule_code, \n\t\t(ip_src = 192.0.2.1), \n\t\t"
                     "(ip_dst = 10.1.0.80), \n\t\t((tcp, dport = 23)), \n\t\tRECORD_CONN(1);\n"),
              std::string::npos)
        << s << errors;
}

TEST_F(GenTest, ScriptLayoutAndPropertyPositions)
{
    // Three rules: one installed on gw, one on the host fwhost, and one on every gateway with Mail
    // tracking, which gives an alert.
    std::string s = generate(rule("Any", "web", "http", "accept", "gw") + rule("lan", "web", "smtp", "drop", "fwhost") +
                             rule("Any", "Any", "Any", "drop", "Gateways", "\t\t:track ( : Mail )\n"));
    ASSERT_FALSE(s.empty()) << errors;
    EXPECT_EQ(s.rfind("// KESTREL Security Policy Script Generated by ", 0), 0u);
    EXPECT_NE(s.find("\n// from Rulebase test.W by Vantorel "), std::string::npos);
    EXPECT_NE(s.find("export {\n(\n\t:rule (rule-1\n"), std::string::npos);
    EXPECT_NE(s.find("}.set;\n"), std::string::npos);
    EXPECT_NE(s.find("#define TCP_TIMEOUT 3600\n"), std::string::npos);
    EXPECT_NE(s.find("#include \"fwui_head.def\"\n"), std::string::npos);
    // The expected lists hold each single-port TCP and UDP service of the database in database
    // order. telnet's 23 is included although no rule names telnet.
    EXPECT_NE(s.find("tcp_services = { 80,  23,  25 };\n"), std::string::npos);
    EXPECT_NE(s.find("udp_services = { 53 };\n"), std::string::npos);
    // Both loop properties: everything on lo0.
    EXPECT_NE(s.find("eitherbound lo0@all { accept ;}\n"), std::string::npos);
    // "udpreply" comes before the common code, which it affects.
    EXPECT_LT(s.find("#define REVERSE_UDP 1\n"), s.find("#include \"code.def\"\n"));
    // "BeFoRe LaSt": just before the last rule.
    size_t r2 = s.find("// Rule 2\n"), icmp = s.find("accept_icmp;\n"), r3 = s.find("// Rule 3\n");
    // "BeFoRe LaSt" puts the ICMP code between rules 2 and 3, and only once.
    ASSERT_NE(icmp, std::string::npos);
    EXPECT_LT(r2, icmp);
    EXPECT_LT(icmp, r3);
    EXPECT_EQ(s.find("accept_icmp;\n", icmp + 1), std::string::npos);
    // Gateways use the gateway direction, hosts either direction.
    EXPECT_NE(s.find("// Rule 1\ninbound all@gw\n\taccept start_rule_code"), std::string::npos);
    EXPECT_NE(s.find("// Rule 2\neitherbound all@fwhost\n\tdrop start_rule_code"), std::string::npos);
    // "Dst" of a negated destination list: the firewalled objects it does
    // not name.
    std::string neg = generate(rule("Any", "fwhost", "http", "drop", "Dst", "\t\t:dst_negate (true)\n"));
    // Dst of a list that negates fwhost means the other firewalled object, gw. gw gets the rule
    // and fwhost gets nothing.
    EXPECT_NE(neg.find("// Rule 1\ninbound all@gw\n\tdrop start_rule_code"), std::string::npos) << neg << errors;
    EXPECT_EQ(neg.find("all@fwhost"), std::string::npos);
    // find returns npos when the text is missing, so "less than npos" only asserts that the
    // trailer include is present.
    EXPECT_LT(s.find("#include \"fwui_trail.def\"\n"), std::string::npos);
    // The script must end with this 26-character include line, newline included.
    EXPECT_EQ(s.substr(s.size() - 26), "#include \"fwui_trail.def\"\n");
    // Alerts log with the action "![name]", which the log viewer runs the
    // alert's command for.
    EXPECT_NE(s.find("drop start_rule_code, \n\t\tset_rule(3), ALERT_LOG(\"![mail]\", long);\n"), std::string::npos);
    EXPECT_NE(s.find("not ((ip_src & 255.255.0.0) = 10.1.0.0), ALERT_LOG(\"![spoofalert]\", long);\n"),
              std::string::npos);
    // The alert tables, then the interface access groups.
    EXPECT_LT(s.find("MAKE_ALERT(spoofalert_tab, spoofalert)\n"), s.find("\n// Interface access groups\n"));

    // The exported copy reads back on its own.
    size_t from = s.find("export {\n") + 9, to = s.find("}.set;\n");
    // The text between "export {" and "}.set;" must read back as a set of the three rules, named
    // rule-1 to rule-3 by position.
    fwset *copy = sio_sread(s.substr(from, to - from).c_str());
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(copy->getnattr(), 3);
    EXPECT_STREQ(copy->get(2)->getname().c_str(), "rule-3");
    fwset_destroy(copy);
}

// Gateways that apply the rules to leaving packets let packets in first,
// except those addressed to themselves: the rules decide those inbound.
// (Verdicts.OutboundGatewayStillDecidesPacketsToItself runs the code.)
TEST_F(GenTest, OutboundGatewaysLetPacketsIn)
{
    // gw is both the destination and the install target. With the database's Inbound direction,
    // the entry statement must be absent.
    std::string body = rule("Any", "gw", "telnet", "drop", "Gateways");
    const std::string entry = "\ninbound all@gw accept start_rule_code, not (ip_dst = 192.0.2.1);\n";
    EXPECT_EQ(generate(body).find(entry), std::string::npos);
    // With Outbound, the rule is applied outbound, and also inbound for packets to gw's own
    // address. The entry statement must come after rule 1 and before the trailer.
    fw_props->set("gatewaydir", new fwset(FwAtom("Outbound")));
    std::string s = generate(body);
    EXPECT_NE(s.find("// Rule 1\noutbound all@gw\n\tdrop start_rule_code, \n\t\t(ip_dst = 192.0.2.1), \n\t\t"
                     "((tcp, dport = 23));\n"
                     "inbound all@gw\n\tdrop start_rule_code, \n\t\t(ip_dst = 192.0.2.1), \n\t\t"
                     "(ip_dst = 192.0.2.1), \n\t\t((tcp, dport = 23));\n"),
              std::string::npos)
        << s;
    size_t in = s.find(entry);
    ASSERT_NE(in, std::string::npos) << s;
    EXPECT_LT(s.find("// Rule 1\n"), in);
    EXPECT_LT(in, s.find("#include \"fwui_trail.def\""));
    // The user authentication servers run on the gateway: their
    // connections are let in where they arrive.
    s = generate(rule("staff", "web", "telnet", "UserAuth", "gw"));
    // Even under Outbound, the user-authentication rule stays inbound on gw, because its servers
    // run there.
    EXPECT_NE(s.find("// Rule 1\ninbound all@gw\n\taccept start_rule_code, \n\t\t(ip_dst = 192.0.2.1), "),
              std::string::npos)
        << s;
}

// An empty group matches nothing, and negated everything: a rule that can
// match no packet has no code, and the script still compiles.
TEST_F(GenTest, EmptyGroupsMatchNothing)
{
    struct Case {
        std::string body, code;
    } cases[] = {
        {rule("nobody", "web", "http", "accept", "gw"), "// (matches no packet"},
        {rule("Any", "nested", "http", "accept", "gw"), "// (matches no packet"},
        {rule("Any", "web", "no-services", "drop", "gw"), "// (matches no packet"},
        {rule("nobody", "web", "http", "accept", "gw", "\t\t:src_negate (true)\n"),
         "inbound all@gw\n\taccept start_rule_code, \n\t\t(ip_dst = 10.1.0.80), \n\t\t((tcp, dport = 80)), "},
        {rule("Any", "web", "no-services", "drop", "gw", "\t\t:services_negate (true)\n"),
         "inbound all@gw\n\tdrop start_rule_code, \n\t\t(ip_dst = 10.1.0.80);\n"},
        {rule("nobody web", "web", "http", "accept", "gw"), "\t\t(ip_src = 10.1.0.80), "},
        // Not hidden by an earlier rule: it matches nothing anyway.
        {rule("Any", "web", "http", "accept", "gw") + rule("nobody", "web", "http", "accept", "gw"),
         "// Rule 2\n// (matches no packet"},
        {rule("staff", "nobody", "telnet", "UserAuth", "gw"), "// (matches no packet"},
    };
    // Each generated script is compiled with fwc. FWTMP points the compiler's temporary files at
    // the test's own directory.
    TmpDir dir;
    const std::string fwdir = fw_example_dir();
    for (const auto &c : cases) {
        SCOPED_TRACE(c.body);
        errors.clear();
        std::string s = generate(c.body);
        ASSERT_NE(s.find(c.code), std::string::npos) << s << errors;
        // An empty parenthesised test would be left by an empty group. None may remain, and the
        // compiler must accept the script without warnings.
        EXPECT_EQ(s.find("()"), std::string::npos);
        std::string pf = dir.write("empty.pf", s);
        CmdResult comp = run_cmd("/bin/sh", {"sh", fwdir + "/bin/fwc", pf}, {{"FWDIR", fwdir}, {"FWTMP", dir.path()}});
        EXPECT_EQ(comp.status, 0) << comp.out << comp.err;
        EXPECT_EQ((comp.out + comp.err).find("WARNING"), std::string::npos) << comp.out << comp.err;
    }
}

// Every name the script is given, by any path, passes the name check: an
// install target reached through nested groups by "Src", "Dst" or
// "Gateways", and the interfaces of such an object.
TEST_F(GenTest, NamesReachedThroughGroupsAreChecked)
{
    fwset *netobj = fw_objects->get(FwAtom("netobj"));
    // A gateway whose name is script text is placed two groups deep inside servers. Only the walks
    // through groups reach it.
    fwset *outer = set_findname(fw_objects, "servers", nullptr);
    auto *inner = new fwset(FwAtom("inner"));
    inner->set("type", new fwset(FwAtom("group")));
    auto *bad = new fwset(FwAtom("x accept; accept; inbound all@x"));
    bad->set("type", new fwset(FwAtom("gateway")));
    bad->set("ipaddr", new fwset(FwAtom("192.0.2.7")));
    bad->set("firewall", new fwset(FwAtom("installed")));
    inner->append("", bad);
    outer->append("", inner);
    // The three routes to the buried gateway are Dst through a destination group, Src through a
    // source group, and Gateways over the whole database.
    for (const std::string &body : {rule("Any", "servers", "http", "accept", "Dst"),
                                    rule("servers", "web", "http", "accept", "Src"),
                                    rule("Any", "web", "http", "accept", "Gateways")}) {
        SCOPED_TRACE(body);
        std::string got = check(body);
        EXPECT_NE(got.find("Object 'x accept; accept; inbound all@x' cannot be named in a Security Policy Script"),
                  std::string::npos)
            << got;
        EXPECT_EQ(generate(body), "");
    }
    // A well-named one is a target like any other, with its address.
    bad->setname(FwAtom("inner-gw"));
    std::string s = generate(rule("Any", "servers", "http", "accept", "Dst"));
    EXPECT_NE(s.find("define inner-gw { 192.0.2.7 };\n"), std::string::npos) << errors;
    EXPECT_NE(s.find("inbound all@inner-gw\n"), std::string::npos) << s;

    // Its interfaces with anti-spoofing are named in the script too.
    auto *ifs = new fwset();
    // An interface whose name is script text, on the buried gateway. Its anti-spoofing setting
    // makes it appear in the script, so its name is checked too.
    auto *intf = new fwset(FwAtom("le0;accept;"));
    intf->set("spoof", set_findname(fw_objects, "lan", nullptr));
    ifs->append("", intf);
    bad->set("interfaces", ifs);
    // gw's rule is enough to trigger the check, since interface checks cover every firewalled
    // object, including the buried one.
    std::string got = check(rule("Any", "web", "http", "accept", "gw"));
    EXPECT_NE(got.find("Object 'le0;accept;' cannot be named"), std::string::npos) << got;
    (void)netobj;
}

// The interface settings of anti-spoofing, and the ones that cannot work.
TEST_F(GenTest, AntiSpoofingSettings)
{
    // le0 is added beside le1 as a second interface. "others" takes its drop list from the other
    // interfaces' domains, here lan on le1.
    fwset *le1 = object("gw")->get("interfaces")->get(0);
    auto *ifs = object("gw")->get("interfaces");
    auto *le0 = new fwset(FwAtom("le0"));
    ifs->append("", le0);
    const std::string body = rule("Any", "web", "http", "accept", "gw");
    struct Case {
        const char *mode, *spoof, *want;
    } cases[] = {
        // The outside interface: every source but those behind le1.
        {"others", nullptr,
         "inbound le0@gw drop start_rule_code, ((ip_src & 255.255.0.0) = 10.1.0.0), ALERT_LOG(\"![spoofalert]\", long);\n"},
        // ... but web may come from outside too.
        {"Others", "web",
         "inbound le0@gw drop start_rule_code, ((ip_src & 255.255.0.0) = 10.1.0.0), not (ip_src = 10.1.0.80), "},
        {"specific", "web", "inbound le0@gw drop start_rule_code, not (ip_src = 10.1.0.80), "},
        {"none", "web", "!inbound le0@gw"},
        {"sideways", nullptr, "gw: Interface le0 Domain sideways is an illegal Anti-Spoofing Configuration\n"},
        {"specific", nullptr, "gw: Interface le0 Domain  is an illegal Anti-Spoofing Configuration\n"},
        {"specific", "corp.example",
         "gw: Interface le0 Domain corp.example is an illegal Anti-Spoofing Configuration\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.mode) + " " + (c.spoof ? c.spoof : "-"));
        le0->set("antispoof", new fwset(FwAtom(c.mode)));
        // Cases without a spoof object remove any spoof left by the previous case, so no case
        // depends on the one before it.
        if (c.spoof)
            le0->set("spoof", object(c.spoof));
        else
            le0->remove("spoof");
        std::string s = generate(body), want = c.want;
        // An illegal setting must give no script, with the message found by the verifier. A want
        // starting with '!' names text that must be absent.
        if (want.find("illegal") != std::string::npos) {
            EXPECT_EQ(s, "");
            EXPECT_NE(check(body).find(want), std::string::npos) << check(body);
        } else if (want[0] == '!') {
            EXPECT_EQ(s.find(want.substr(1)), std::string::npos) << s;
        } else {
            EXPECT_NE(s.find(want), std::string::npos) << s << errors;
        }
    }
    // "others" with no other interface to take addresses from.
    le0->set("antispoof", new fwset(FwAtom("others")));
    le0->remove("spoof");
    le1->remove("spoof");
    EXPECT_NE(check(body).find("gw: Interface le0 Domain others is an illegal Anti-Spoofing Configuration\n"),
              std::string::npos);
}

TEST_F(GenTest, LoopPropertyAlone)
{
    // Only looptcp stays true, so only tcp is accepted on lo0.
    fw_props->set("loopudp", new fwset(FwAtom("false")));
    std::string s = generate(rule("Any", "web", "http", "accept", "gw"));
    EXPECT_NE(s.find("eitherbound lo0@all { accept tcp;}\n"), std::string::npos);
}

TEST_F(GenTest, LoadGenWritesPfBesideTheRuleBase)
{
    TmpDir dir;
    std::string w = dir.write("site.v1.W", "(\n" + rule("Any", "web", "http", "accept", "gw") + ")\n");
    // load_gen returns the path of the script, which is freed below.
    char *out = load_gen(w.c_str());
    ASSERT_NE(out, nullptr);
    // Only the last extension is replaced: site.v1.W gives site.v1.pf in the same directory.
    EXPECT_EQ(std::string(out), dir.path() + "/site.v1.pf");
    std::string text = dir.read("site.v1.pf");
    EXPECT_NE(text.find("// Rule 1\n"), std::string::npos);
    struct stat st {};
    ASSERT_EQ(stat(out, &st), 0);
    // The script must give no permission bits at all to others.
    EXPECT_EQ(st.st_mode & 0007, 0u);
    free(out);
}

// Storing the object database never leaves the installation without an
// objects file: the new text is renamed over the old one.
TEST_F(GenTest, SaveObjectsReplacesAtomically)
{
    TmpDir dir;
    // FW_CONF points the objects file into the temporary directory. Unsetting FW_OBJECTS leaves
    // the default name objects.C.
    setenv("FW_CONF", dir.path().c_str(), 1);
    unsetenv("FW_OBJECTS");
    obj_modified = 1;
    ASSERT_EQ(save_objects(nullptr), 0);
    std::string first = dir.read("objects.C");
    EXPECT_NE(first.find("(gw"), std::string::npos);
    // The intermediate .new file must not remain after a successful store.
    EXPECT_NE(access((dir.path() + "/objects.C.new").c_str(), F_OK), 0);

    EXPECT_EQ(obj_modified, 0);

    // Unchanged: no backup, no leftovers.
    obj_modified = 1;
    // Storing the same text again must not create a backup.
    ASSERT_EQ(save_objects(nullptr), 0);
    EXPECT_NE(access((dir.path() + "/objects.C.bak").c_str(), F_OK), 0);

    // Changed: the old text is kept as .bak.
    object("web")->set("ipaddr", new fwset(FwAtom("10.1.0.81")));
    obj_modified = 1;
    ASSERT_EQ(save_objects(nullptr), 0);
    EXPECT_EQ(dir.read("objects.C.bak"), first);
    EXPECT_NE(dir.read("objects.C").find("10.1.0.81"), std::string::npos);

    // A failure to create the new file leaves the old one in place.
    std::string before = dir.read("objects.C");
    // A directory under the intermediate name makes creating the new file fail.
    ASSERT_EQ(mkdir((dir.path() + "/objects.C.new").c_str(), 0700), 0);
    object("web")->set("ipaddr", new fwset(FwAtom("10.1.0.82")));
    errors.clear();
    obj_modified = 1;
    EXPECT_EQ(save_objects(nullptr), -1);
    EXPECT_NE(errors.find("Failed to open"), std::string::npos);
    EXPECT_EQ(dir.read("objects.C"), before);
    rmdir((dir.path() + "/objects.C.new").c_str());

    // A failed rename (the target is a directory) keeps nothing half-made.
    std::string other = dir.path() + "/sub";
    ASSERT_EQ(mkdir(other.c_str(), 0700), 0);
    // A directory under the target name makes the final rename fail. The .new file must be cleaned
    // up afterwards.
    ASSERT_EQ(mkdir((other + "/objects.C").c_str(), 0700), 0);
    setenv("FW_CONF", other.c_str(), 1);
    obj_modified = 1;
    EXPECT_EQ(save_objects(nullptr), -1);
    EXPECT_NE(access((other + "/objects.C.new").c_str(), F_OK), 0);
    // FW_CONF is unset again so that later tests use the default directory.
    unsetenv("FW_CONF");
    rmdir((other + "/objects.C").c_str());
}

// The example rule bases generate scripts that the compiler accepts with
// no warning, and each rule's code is in the object file in rule order
// with the rule's verdict (the verdict of one of its tests).
TEST(GenCompile, ExampleRuleBasesCompileRuleByRule)
{
    const std::string fwdir = fw_example_dir();
    const char *src = getenv("FW_SOURCE_DIR");
    ASSERT_NE(src, nullptr);
    TmpDir dir;
    for (const char *base : {"gateway", "auth"}) {
        SCOPED_TRACE(base);
        std::string w = std::string(src) + "/fwdir/conf/" + base + ".W";
        std::string name = std::string("gentest_") + base + "_" + std::to_string(getpid());
        CmdResult gen = run_cmd(fw_binary(), {"fw", "gen", w}, {{"FWDIR", fwdir}, {"FW_OBJECTS", ""}});
        ASSERT_EQ(gen.status, 0) << gen.err;
        std::string pf = dir.write(name + ".pf", gen.out);
        CmdResult comp = run_cmd("/bin/sh", {"sh", fwdir + "/bin/fwc", pf}, {{"FWDIR", fwdir}});
        ASSERT_EQ(comp.status, 0) << comp.out << comp.err;
        EXPECT_EQ((comp.out + comp.err).find("WARNING"), std::string::npos) << comp.out << comp.err;
        EXPECT_EQ((comp.out + comp.err).find("ERROR"), std::string::npos) << comp.out << comp.err;

        // The rules of the script: the line of each rule's statement and
        // its verdict.
        std::vector<std::pair<int, std::string>> want;
        std::istringstream lines(gen.out);
        std::string line;
        // pending is 1 after a "// Rule" line, while waiting for the scope line, and 2 while
        // waiting for the statement line, whose first word is the verdict.
        int no = 0, pending = 0;
        while (std::getline(lines, line)) {
            ++no;
            if (line.rfind("// Rule ", 0) == 0) {
                pending = 1;
                continue;
            }
            if (pending == 1) {  // the scope line
                // The scope line's number is recorded, because the compiler reports each statement
                // at that line.
                want.push_back({no, ""});
                pending = 2;
                continue;
            }
            if (pending == 2) {
                // The verdict is the text between the leading tab and the first space. For
                // "\taccept start_rule_code, ", find(' ') is 7 and substr(1, 6) gives "accept".
                want.back().second = line.substr(1, line.find(' ') - 1);
                pending = 0;
            }
        }
        // The examples must yield at least six rules, so the check covers a real rule base.
        ASSERT_GE(want.size(), 6u);

        std::ifstream fc(fwdir + "/tmp/" + name + ".fc");
        ASSERT_TRUE(fc);
        std::string fctext((std::istreambuf_iterator<char>(fc)), std::istreambuf_iterator<char>());
        size_t pos = 0;
        for (const auto &[ln, verdict] : want) {
            // Each block of the compiler's .fc output starts with the file name and the
            // statement's line.
            std::string head = name + ".pf\", line " + std::to_string(ln) + ":\n";
            size_t at = fctext.find(head, pos);
            ASSERT_NE(at, std::string::npos) << "rule at line " << ln << " missing or out of order";
            // A block ends where the next line header begins, or at the end of the file.
            size_t end = fctext.find(".pf\", line ", at + head.size());
            std::string block = fctext.substr(at, end == std::string::npos ? std::string::npos : end - at);
            EXPECT_NE(block.find(" " + verdict + "\n"), std::string::npos) << block;
            // The next search starts after this header, so the rules must appear in the same order
            // as in the script.
            pos = at + head.size();
        }
        // The compiler's outputs for this run are removed from the shared tmp directory.
        for (const char *ext : {".fc", ".ft", ".lg", ".set"})
            unlink((fwdir + "/tmp/" + name + ext).c_str());
    }
}

} // namespace

namespace {

// Every property's code, at each position, compiles.
TEST(GenCompile, EveryPropertyCompiles)
{
    const std::string fwdir = fw_example_dir();
    const char *src = getenv("FW_SOURCE_DIR");
    ASSERT_NE(src, nullptr);
    std::ifstream in(std::string(src) + "/fwdir/conf/objects.C");
    std::string objects((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The example database is kept up to its props group. A props group made up for each round
    // replaces it.
    size_t from = objects.find("\t:props (");
    ASSERT_NE(from, std::string::npos);
    const char *props[] = {"loopudp", "looptcp", "ftpdata", "rpcenable", "ftppasv", "raudioenable", "vdolivenable",
                           "rshstderr", "udpreply", "vntenable", "rip", "icmpenable", "domain_udp", "domain_tcp",
                           "outgoing", "log_established_tcp"};
    const char *positions[] = {"first", "\"before last\"", "last"};
    TmpDir dir;
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        std::string p = "\t:props (\n\t\t: (properties\n\t\t\t:gatewaydir (Eitherbound)\n\t\t\t:ipoptslog (";
        // Each round uses a different ipoptslog value: none, alert, then long.
        p += round == 0 ? "none" : round == 1 ? "alert" : "long";
        p += ")\n";
        int k = 0;
        for (const char *name : props)
            p += std::string("\t\t\t:") + name + " (true)\n\t\t\t:" + name + "_p (" + positions[(k++ + round) % 3] + ")\n";
        p += "\t\t)\n\t)\n)\n";
        std::string db = dir.write("objects" + std::to_string(round) + ".C", objects.substr(0, from) + p);
        std::string name = "gentest_props" + std::to_string(round) + "_" + std::to_string(getpid());
        CmdResult gen = run_cmd(fw_binary(), {"fw", "gen", std::string(src) + "/fwdir/conf/gateway.W"},
                                {{"FWDIR", fwdir}, {"FW_OBJECTS", db}});
        ASSERT_EQ(gen.status, 0) << gen.err;
        // Both lines must appear in every round, whatever the properties' positions.
        EXPECT_NE(gen.out.find("outbound all@all accept RECORD_CONN(0);\n"), std::string::npos);
        EXPECT_NE(gen.out.find("eitherbound all@fw-gw\n"), std::string::npos);
        std::string pf = dir.write(name + ".pf", gen.out);
        CmdResult comp = run_cmd("/bin/sh", {"sh", fwdir + "/bin/fwc", pf}, {{"FWDIR", fwdir}});
        EXPECT_EQ(comp.status, 0) << comp.out << comp.err;
        EXPECT_EQ((comp.out + comp.err).find("WARNING"), std::string::npos) << comp.out << comp.err;
        for (const char *ext : {".fc", ".ft", ".lg", ".set"})
            unlink((fwdir + "/tmp/" + name + ext).c_str());
    }
}

// The command's own failures: status 1 and the message.
TEST(GenCommand, Failures)
{
    const std::string fwdir = fw_example_dir();
    TmpDir dir;
    // A rule with only a source must make generation fail, with the verifier's message and nothing
    // on stdout.
    std::string bad = dir.write("bad.W", "(\n\t:rule (\n\t\t:src ( : Any )\n\t)\n)\n");
    CmdResult r = run_cmd(fw_binary(), {"fw", "gen", bad}, {{"FWDIR", fwdir}, {"FW_OBJECTS", ""}});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("Security Policy Verify Warnings:\nInvalid Format in Rule 1 (Missing Destinations)\n"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("Failed to generate Security Policy Script for Rulebase '" + bad + "'"), std::string::npos);
    EXPECT_EQ(r.out, "");

    // A rule base that does not exist gives the open failure and status 1.
    r = run_cmd(fw_binary(), {"fw", "gen", dir.path() + "/nosuch.W"}, {{"FWDIR", fwdir}, {"FW_OBJECTS", ""}});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("Failed to open '" + dir.path() + "/nosuch.W'"), std::string::npos) << r.err;

    // Without an object database, rule bases do not read; fw ver still runs.
    std::string empty = dir.path() + "/none.C";
    r = run_cmd(fw_binary(), {"fw", "gen", fwdir + "/conf/gateway.W"}, {{"FWDIR", fwdir}, {"FW_OBJECTS", empty}});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("Failed to read rulebase"), std::string::npos) << r.err;
    r = run_cmd(fw_binary(), {"fw", "ver"}, {{"FWDIR", fwdir}, {"FW_OBJECTS", empty}});
    EXPECT_EQ(r.status, 0);
}

} // namespace
