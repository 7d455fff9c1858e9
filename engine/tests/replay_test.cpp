// "fw replay": compiled policies deciding the packets of capture files, and
// rules that decide alike at -O0 and -O4 on every packet of the captures.
#include "engine/tests/interp_support.h"
#include "tests/support/runcmd.h"
#include "tests/support/tmpdir.h"

#include <fstream>
#include <pcap/pcap.h>
#include <random>
#include <sstream>

namespace {

using interp::Bytes;

std::string source(const std::string &rel)
{
    return std::string(getenv("FW_SOURCE_DIR")) + "/" + rel;
}
std::string capture(const std::string &name)
{
    return source("engine/tests/captures/" + name);
}
const char *const CAPTURES[] = {"ssh.pcap",   "bgp-role.pcapng",   "gquic.pcap",       "LINKTYPE_RAW_ipv6.pcap",
                                "pptp.pcap",  "dhcp-rfc4388.pcap", "IGMP_V1.pcap",     "edns-opts.pcap",
                                "eapon1.pcap", "afs.pcap",         "icmp-rfc8335.pcap", "mptcp-tcprst.pcap",
                                "tcp-handshake-nano.pcap"};

class ReplayTest : public ::testing::Test {
public:
    TmpDir tmp;

protected:

    std::map<std::string, std::string> env() const
    {
        return {{"FWDIR", fw_example_dir()}, {"FWTMP", tmp.path()}};
    }
    // Compiles a script into the test's FWTMP under name (with options).
    void compile(const std::string &name, const std::string &script, const std::vector<std::string> &opts = {})
    {
        std::string pf = tmp.write(name + ".pf", script);
        std::vector<std::string> argv{"sh", fw_example_dir() + "/bin/fwc"};
        argv.insert(argv.end(), opts.begin(), opts.end());
        argv.push_back(pf);
        CmdResult r = run_cmd("/bin/sh", argv, env());
        ASSERT_EQ(r.status, 0) << r.out << r.err;
    }
    CmdResult replay(std::vector<std::string> args)
    {
        args.insert(args.begin(), {"fw", "replay"});
        return run_cmd(fw_binary(), args, env());
    }
    // The capture of raw IPv4 packets (caplen: the bytes kept of each).
    std::string write_capture(const std::string &name, const std::vector<Bytes> &pkts, size_t caplen = 65535)
    {
        std::string path = tmp.path() + "/" + name;
        pcap_t *p = pcap_open_dead(DLT_RAW, 65535);
        pcap_dumper_t *d = pcap_dump_open(p, path.c_str());
        EXPECT_NE(d, nullptr);
        uint32_t sec = 1700000000;
        for (const Bytes &b : pkts) {
            pcap_pkthdr h{};
            h.ts.tv_sec = sec++;
            h.len = static_cast<bpf_u_int32>(b.size());
            h.caplen = static_cast<bpf_u_int32>(std::min(b.size(), caplen));
            pcap_dump(reinterpret_cast<u_char *>(d), &h, b.data());
        }
        pcap_dump_close(d);
        pcap_close(p);
        return path;
    }
};

// The example gateway's rule base, generated and compiled, on packets the
// test writes to a capture: each verdict is the one the rule base intends
// for fw-gw's outside interface.
TEST_F(ReplayTest, AWrittenCaptureIsDecidedAsTheRuleBaseIntends)
{
    CmdResult gen = run_cmd(fw_binary(), {"fw", "gen", source("fwdir/conf/gateway.W")}, env());
    ASSERT_EQ(gen.status, 0) << gen.err;
    compile("gw", gen.out);
    using interp::tcp_packet;
    const struct {
        Bytes pkt;
        const char *verdict;
    } pkts[] = {
        {tcp_packet("198.51.100.20", "172.16.1.10", 1234, 80), "accept"},     // web server, from outside
        {tcp_packet("198.51.100.20", "172.16.1.10", 1235, 25), "drop"},       // not its mail
        {tcp_packet("10.1.0.10", "172.16.1.10", 1236, 80), "drop"},           // a lan address from outside
        {tcp_packet("198.51.100.20", "192.0.2.1", 1237, 23), "drop"},         // telnet to the gateway
        {tcp_packet("198.51.100.53", "172.16.1.53", 53, 3333, 17), "drop"},   // no query was made
    };
    std::vector<Bytes> frames;
    std::string expect;
    for (const auto &p : pkts) {
        frames.push_back(p.pkt);
        expect += std::string(p.verdict) + "\n";
    }
    // Not run: an IPv6 packet; and, in a capture of its own, one the
    // capture cut short.
    Bytes v6(48, 0);
    v6[0] = 0x60;
    frames.push_back(v6);
    expect += "skip\n";
    std::string full = write_capture("made.pcap", frames);
    std::string cut = write_capture("cut.pcap", {tcp_packet("198.51.100.20", "172.16.1.10", 1238, 80, 6, 60)}, 40);
    std::string exp = tmp.write("made.exp", expect);
    CmdResult r = replay({"-i", "le0", "-h", "192.0.2.1", "-x", exp, "gw", full});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("1 tcp 198.51.100.20:1234 -> 172.16.1.10:80 accept rule "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("6 skip: IPv6\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("6 packets: 1 accept, 0 reject, 4 drop, 0 hold, 0 vanish, 1 skipped\n"), std::string::npos)
        << r.out;
    // The cut packet is decided on the 40 bytes kept: the rules read no
    // more of it.
    r = replay({"-q", "-i", "le0", "-h", "192.0.2.1", "gw", cut});
    EXPECT_EQ(r.out, "1 packets: 1 accept, 0 reject, 0 drop, 0 hold, 0 vanish, 0 skipped\n");
    // An expectation that does not hold is named, and the status says so.
    std::string wrong = tmp.write("wrong.exp", "accept\naccept\ndrop\ndrop\ndrop\nskip\n");
    r = replay({"-i", "le0", "-h", "192.0.2.1", "-x", wrong, "gw", full});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("packet 2: expected accept, got drop\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("1 packets differ from"), std::string::npos) << r.out;
    // Expectations that cannot be read are no expectations met.
    r = replay({"-x", tmp.path(), "gw", full});
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE(r.err.find("Cannot read the expectations " + tmp.path() + ": Is a directory"), std::string::npos)
        << r.err;
    EXPECT_EQ(r.out.find("differ"), std::string::npos) << r.out;
    // Bad input: no such policy or capture, a capture that is no capture.
    EXPECT_EQ(replay({"nosuch", full}).status, 1);
    EXPECT_EQ(replay({"gw", tmp.path() + "/nosuch.pcap"}).status, 1);
    EXPECT_NE(replay({"gw", exp}).err.find("Cannot read the capture"), std::string::npos);
}

// Every link type of the kept captures, and what is not IPv4 skipped: the
// counts agree with the captures' own description (packets, IPv4 ones).
TEST_F(ReplayTest, LinkTypesAndSkippedFrames)
{
    compile("plain", "#include \"base.def\"\naccept tcp;\naccept udp, dport != 68;\nreject icmp;\ndrop;\n");
    const struct {
        const char *file;
        const char *summary;
    } cases[] = {
        {"ssh.pcap", "54 packets: 54 accept, 0 reject, 0 drop, 0 hold, 0 vanish, 0 skipped"},
        {"bgp-role.pcapng", "9 packets: 9 accept, 0 reject, 0 drop, 0 hold, 0 vanish, 0 skipped"},
        {"gquic.pcap", "1 packets: 1 accept, 0 reject, 0 drop, 0 hold, 0 vanish, 0 skipped"},
        {"LINKTYPE_RAW_ipv6.pcap", "1 packets: 0 accept, 0 reject, 0 drop, 0 hold, 0 vanish, 1 skipped"},
        {"tcp-handshake-nano.pcap", "3 packets: 3 accept, 0 reject, 0 drop, 0 hold, 0 vanish, 0 skipped"},
        {"pptp.pcap", "23 packets: 22 accept, 0 reject, 1 drop, 0 hold, 0 vanish, 0 skipped"},
        {"IGMP_V1.pcap", "27 packets: 0 accept, 0 reject, 27 drop, 0 hold, 0 vanish, 0 skipped"},
        {"eapon1.pcap", "114 packets: "},
    };
    for (const auto &c : cases) {
        CmdResult r = replay({"-q", "plain", capture(c.file)});
        EXPECT_EQ(r.status, 0) << c.file << r.err;
        EXPECT_EQ(r.out.rfind(c.summary, 0), 0u) << c.file << ": " << r.out;
    }
    CmdResult r = replay({"-q", "plain", capture("eapon1.pcap")});
    EXPECT_NE(r.out.find(", 46 skipped"), std::string::npos) << r.out;  // 41 EAPOL, 5 ARP
    r = replay({"plain", capture("dhcp-rfc4388.pcap")});
    EXPECT_NE(r.out.find(" reject rule 3\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("skip: ARP\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("54 packets: "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(", 12 skipped"), std::string::npos) << r.out;
}

// Packets cut by the capture's snap length are decided on the bytes kept
// when the code reads only those; otherwise they are undecided, with the
// bytes the code needed.
TEST_F(ReplayTest, CutPacketsAreDecidedOnTheBytesKept)
{
    compile("plain", "#include \"base.def\"\naccept tcp;\naccept udp, dport != 68;\nreject icmp;\ndrop;\n");
    using interp::tcp_packet;
    std::string tcp = write_capture("tcp.pcap", {tcp_packet("10.0.0.1", "10.0.0.2", 1234, 80, 6, 60)}, 21);
    std::string udp = write_capture("udp.pcap", {tcp_packet("10.0.0.1", "10.0.0.2", 53, 68, 17, 60)}, 23);
    CmdResult r = replay({"plain", tcp});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("1 proto 6 10.0.0.1 -> 10.0.0.2 accept rule 1\n"), std::string::npos) << r.out;
    r = replay({"plain", udp});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("1 proto 17 10.0.0.1 -> 10.0.0.2 undecided: needs 24 bytes, IPv4 cut by the capture: "
                         "23 of 60 bytes\n"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("1 packets: 0 accept, 0 reject, 0 drop, 0 hold, 0 vanish, 0 skipped, 1 undecided\n"),
              std::string::npos)
        << r.out;
    // "undecided" is a word of the expectations.
    std::string exp = tmp.write("cut.exp", "undecided\n");
    r = replay({"-q", "-x", exp, "plain", udp});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("0 packets differ"), std::string::npos) << r.out;
    r = replay({"-q", "-x", exp, "plain", tcp});
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_NE(r.out.find("packet 1: expected undecided, got accept\n"), std::string::npos) << r.out;

    // A kept capture: packet 58 has 65521 of its 65535 bytes; the protocol
    // decides it.
    r = replay({"plain", capture("pim-packet-assortment.pcap")});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("\n58 proto 103 "), std::string::npos) << r.out.substr(0, 4000);
    EXPECT_EQ(r.out.find("cut by the capture"), std::string::npos) << r.out.substr(0, 4000);
    EXPECT_NE(r.out.find("245 packets: 0 accept, 0 reject, 128 drop, 0 hold, 0 vanish, 117 skipped\n"),
              std::string::npos)
        << r.out.substr(r.out.size() > 200 ? r.out.size() - 200 : 0);
}

// The lines of one replay per capture, for comparing two compilations.
std::string replay_all(ReplayTest &t, const std::string &policy, const std::vector<std::string> &opts)
{
    std::string all;
    for (const char *c : CAPTURES) {
        std::vector<std::string> args = opts;
        args.push_back(policy);
        args.push_back(capture(c));
        std::vector<std::string> argv{"fw", "replay"};
        argv.insert(argv.end(), args.begin(), args.end());
        CmdResult r = run_cmd(fw_binary(), argv, {{"FWDIR", fw_example_dir()}, {"FWTMP", t.tmp.path()}});
        EXPECT_EQ(r.status, 0) << c << r.err;
        all += "== " + std::string(c) + "\n" + r.out;
    }
    return all;
}

TEST_F(ReplayTest, TheExampleRuleBaseDecidesAlikeAtO0AndO4)
{
    CmdResult gen = run_cmd(fw_binary(), {"fw", "gen", source("fwdir/conf/gateway.W")}, env());
    ASSERT_EQ(gen.status, 0) << gen.err;
    compile("gw0", gen.out, {"-O0"});
    compile("gw4", gen.out, {"-O4"});
    bool accepted = false;
    for (const char *place : {"le0", "le1", "le2"})
        for (const char *dir : {"in", "out"}) {
            std::vector<std::string> opts{"-i", place, "-d", dir, "-h", "192.0.2.1"};
            std::string a = replay_all(*this, "gw0", opts), b = replay_all(*this, "gw4", opts);
            ASSERT_EQ(a, b) << place << "." << dir;
            accepted |= a.find(" accept rule") != std::string::npos;
        }
    EXPECT_TRUE(accepted);
}

// A few hundred generated rules over the packet fields, a dynamic table and
// the registers: the same verdict, from the same rule, on every packet.
TEST_F(ReplayTest, GeneratedRulesDecideAlikeAtO0AndO4)
{
    std::mt19937 rng(4242);
    auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
    static const char *const fields[] = {"[9:1]", "[0:1]", "[1:1]", "[8:1]", "[2:2]", "[6:2]", "[20:2]",
                                         "[22:2]", "[12]", "[16]", "([16] & 255)", "([2:2] >> 4)"};
    static const char *const cmps[] = {"=", "!=", "<", ">", "<=", ">="};
    std::function<std::string(int)> expr = [&](int depth) -> std::string {
        if (depth == 0 || pick(3) == 0) {
            switch (pick(8)) {
            case 0:
                return std::to_string(pick(2));
            case 1:
                return "<[12]> in seen";
            case 2:
                return "<[16], [9:1]> in seen2";
            default: {
                int f = pick(12);
                unsigned v = f < 2 ? static_cast<unsigned>(pick(20)) : f < 4 ? static_cast<unsigned>(pick(256))
                             : f < 8 ? static_cast<unsigned>(pick(70000)) : static_cast<unsigned>(rng());
                return std::string(fields[f]) + " " + cmps[pick(6)] + " " + std::to_string(v);
            }
            }
        }
        static const char *const verdicts[] = {"accept", "reject", "drop", "vanish", "hold"};
        switch (pick(11)) {
        case 0:
        case 1:
            return "(" + expr(depth - 1) + " and " + expr(depth - 1) + ")";
        case 2:
        case 3:
            return "(" + expr(depth - 1) + " or " + expr(depth - 1) + ")";
        case 4:
            return "not (" + expr(depth - 1) + ")";
        case 5:
            return std::string("(") + verdicts[pick(5)] + " " + expr(depth - 1) + ")";
        case 6:
            return "if " + expr(depth - 1) + " { " + expr(depth - 1) + " }";
        case 7:
            return "(record <[12]> in seen, " + expr(depth - 1) + ")";
        case 8:
            return "(set sr3 " + std::to_string(pick(9)) + ", sr3 > " + std::to_string(pick(9)) + ")";
        case 9:
            return "(" + expr(depth - 1) + ", log fields)";
        default:
            return "do { " + expr(depth - 1) + " }";
        }
    };
    std::string script = "seen = dynamic expires 5 refresh;\nseen2 = dynamic;\n"
                         "fields = format { <src, ipaddr, [12]>, <len, int, [2:2]> };\n";
    for (int k = 0; k < 300; k++) {
        // Each rule looks at about one flow in 40, so that many decide.
        std::string guard = "(([12] + [16] + [9:1]) % 41 = " + std::to_string(pick(41)) + ")";
        std::string e = expr(4);
        static const char *const verdicts[] = {"accept ", "accept ", "drop ", "reject "};
        script += (pick(3) ? std::string(verdicts[pick(4)]) : "") + guard + " and " + e + ";\n";
        if (pick(10) == 0)
            script += "record <[16], [9:1]> in seen2;\n";
    }
    compile("gen0", script, {"-O0"});
    compile("gen4", script, {"-O4"});
    std::string a = replay_all(*this, "gen0", {}), b = replay_all(*this, "gen4", {});
    ASSERT_EQ(a, b);
    // The rules decide variously.
    for (const char *v : {" accept rule", " drop rule", " reject rule"})
        EXPECT_NE(a.find(v), std::string::npos) << v;
}

}  // namespace
