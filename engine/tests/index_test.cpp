// The classifier (eindex.cpp): indexed code decides every packet as the
// plain interpreter does. Random policies compiled by fwc (rules sharing
// fields, masks, ranges, interleaved verdicts, logging and recording
// rules) run indexed and plain in two engines side by side, on random
// packets and the kept captures: the same verdict, reason, deciding word,
// log records and table contents after every packet.
#include "engine/tests/interp_support.h"
#include "fwsys/fwload.h"
#include "fwsys/fwread.h"
#include "fwu/fwdir.h"
#include "tests/support/runcmd.h"
#include "tests/support/tmpdir.h"

#include <filesystem>
#include <map>
#include <random>
#include <sstream>

namespace {

using interp::Bytes;
using interp::Words;

// Two engines with the same tables: one runs the code indexed, one plain.
struct Pair {
    Engine E[2];
    EngProg P[2];
};

// A dump of what the packet's run left: records and every dynamic table.
std::string state_of(Engine &E)
{
    std::ostringstream o;
    for (const EngRunRec &r : E.run.recs) {
        o << "rec " << int(r.format) << (r.trap ? " trap" : "") << ":";
        for (uint32_t k = 0; k < r.len; k++)
            o << ' ' << int(E.run.recbuf[r.off + k]);
        o << "\n";
    }
    for (const EngTable &t : E.tabs) {
        if (!t.loaded || t.def.kind != FW_TAB_DYNAMIC)
            continue;
        std::map<EngKey, EngEntry> sorted(t.ents.begin(), t.ents.end());
        o << "table " << t.def.name << ":";
        for (const auto &[k, e] : sorted) {
            for (unsigned i = 0; i < k.n; i++)
                o << ' ' << k.w[i];
            o << " =";
            for (unsigned i = 0; i < e.nvals; i++)
                o << ' ' << e.vals[i];
            o << " @" << e.expires << ";";
        }
        o << "\n";
    }
    return o.str();
}

class IndexTest : public ::testing::Test {
protected:
    TmpDir tmp;

    // The policies here are larger than the default code limit: this
    // test's installation directory raises it.
    void SetUp() override
    {
        tmp.write("conf/sys.conf", "localhost codelimit=1048576\n");
        const char *old = getenv("FWDIR");
        saved = old ? old : "";
        setenv("FWDIR", tmp.path().c_str(), 1);
        fw_resetdir();
    }
    void TearDown() override
    {
        eng_fuse_runs = true;
        eng_index_runs = true;
        if (saved.empty())
            unsetenv("FWDIR");
        else
            setenv("FWDIR", saved.c_str(), 1);
        fw_resetdir();
    }
    std::string saved;
    uint32_t max_groups = 0;  // mask combinations of one index, the most seen

    fw_loadp compile(const std::string &name, const std::string &script)
    {
        std::string pf = tmp.write(name + ".pf", script);
        CmdResult r = run_cmd("/bin/sh", {"sh", fw_example_dir() + "/bin/fwc", pf},
                              {{"FWDIR", fw_example_dir()}, {"FWTMP", tmp.path()}, {"FWC_NORESOLVE", "1"}});
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        fw_loadp ld = fw_read(name.c_str(), tmp.path().c_str());
        EXPECT_TRUE(ld != nullptr);
        return ld;
    }

    // Loads the policy's tables into both engines and its code indexed into
    // the first, plain (fused, not indexed) into the second. The number of
    // rules the indexes hold.
    uint32_t install(Pair &two, const fw_loadst &ld)
    {
        std::vector<uint32_t> code;
        int disp;
        fw_scope(ld, "le0", "in", {"all"}, &code, &disp);
        uint32_t indexed = 0;
        for (int k = 0; k < 2; k++) {
            eng_reset(two.E[k]);
            two.E[k].clock_fixed = 1000;
            two.E[k].wall_fixed = 20000L * 86400;
            for (const fw_table &t : ld.tables)
                EXPECT_EQ(eng_tab_load_rows(two.E[k], t.rec, t.rows), 0);
            eng_index_runs = k == 0;
            std::string why;
            EXPECT_EQ(eng_prog_load(two.E[k], code.data(), code.size(), nullptr, &two.P[k], &why), 0) << why;
            eng_index_runs = true;
        }
        for (const EngIndex &X : two.P[0].indexes) {
            indexed += X.rules;
            max_groups = std::max(max_groups, X.ngroups);
        }
        EXPECT_TRUE(two.P[1].indexes.empty());
        return indexed;
    }

    // Runs one packet both ways; false (with the difference reported) when
    // they differ.
    bool same(Pair &two, const Bytes &pkt, const std::string &what)
    {
        EngResult res[2];
        std::string st[2];
        for (int k = 0; k < 2; k++) {
            EngPkt p;
            p.data = pkt.data();
            p.len = static_cast<uint32_t>(pkt.size());
            EngIf i;
            i.num = 1;
            eng_pkt_context(two.E[k], &i, 0, &p);
            eng_prog_run(two.E[k], two.P[k], p, &res[k]);
            st[k] = state_of(two.E[k]);
        }
        EXPECT_EQ(res[0].verdict, res[1].verdict) << what;
        EXPECT_EQ(res[0].reason, res[1].reason) << what;
        EXPECT_EQ(res[0].word, res[1].word) << what;
        EXPECT_EQ(st[0], st[1]) << what;
        return res[0].verdict == res[1].verdict && res[0].reason == res[1].reason && res[0].word == res[1].word &&
               st[0] == st[1];
    }
};

// The IPv4 packets of the kept captures.
std::vector<Bytes> captured()
{
    Engine reader;
    eng_reset(reader);
    std::vector<Bytes> out;
    std::string dir = std::string(getenv("FW_SOURCE_DIR")) + "/engine/tests/captures";
    for (const auto &f : std::filesystem::directory_iterator(dir)) {
        std::string path = f.path().string();
        if (path.find(".pcap") == std::string::npos)
            continue;
        auto src = eng_src_open(reader, "pcap", path.c_str());
        if (!src)
            continue;
        while (src->kind->read(reader, *src, ENG_SRC_BATCH) > 0)
            for (const EngSrcPkt &p : src->batch)
                if (p.status == ES_IPV4)
                    out.emplace_back(p.data, p.data + p.len);
        eng_src_close(reader, src);
    }
    return out;
}

std::string dotted(uint32_t a)
{
    return std::to_string(a >> 24) + "." + std::to_string(a >> 16 & 255) + "." + std::to_string(a >> 8 & 255) + "." +
           std::to_string(a & 255);
}

TEST_F(IndexTest, RandomPoliciesDecideAsThePlainInterpreter)
{
    const std::vector<Bytes> caps = captured();
    ASSERT_GT(caps.size(), 100u);
    // Values the rules and packets draw from, so that many packets match.
    std::mt19937 rng(2626);
    auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
    std::vector<uint32_t> addrs;
    for (int i = 0; i < 40; i++)
        addrs.push_back(0x0a000000u + static_cast<uint32_t>(pick(4)) * 256 + static_cast<uint32_t>(pick(12)));
    for (const Bytes &c : caps)
        if (addrs.size() < 60)
            addrs.push_back(uint32_t{c[12]} << 24 | uint32_t{c[13]} << 16 | uint32_t{c[14]} << 8 | c[15]);
    const unsigned ports[] = {22, 25, 53, 80, 443, 8080, 1234, 5000};
    uint32_t indexed_total = 0;
    for (int policy = 0; policy < 6; policy++) {
        std::string s = "#include \"base.def\"\nseen = dynamic expires 60;\n"
                        "pkts = format { <src, ipaddr, [12]>, <dport, int, dport> };\n";
        // Blocks of rules of one shape, the shapes interleaved; verdicts,
        // logging and recording mixed in.
        static const char *const verdicts[] = {"accept", "drop", "reject", "accept", "hold", "vanish"};
        int rules = 150 + static_cast<int>(pick(150));
        int shape = 0;
        for (int r = 0; r < rules; r++) {
            if (pick(12) == 0)
                shape = static_cast<int>(pick(8));
            std::string src = dotted(addrs[pick(addrs.size())]), dst = dotted(addrs[pick(addrs.size())]);
            std::string port = std::to_string(ports[pick(8)]);
            std::string cond;
            switch (shape) {
            case 0: cond = "ip_src = " + src + ", tcp, dport = " + port; break;
            case 1: cond = "ip_src = " + src; break;
            case 2: cond = "(ip_src & 255.255.255.0) = " + dotted(addrs[pick(addrs.size())] & ~0xffu) + ", udp"; break;
            case 3: cond = "tcp, dport = " + port; break;
            case 4: cond = "ip_dst = " + dst + ", ip_src != " + src; break;
            case 5: cond = "tcp, dport > " + port + ", dport < " + std::to_string(ports[pick(8)] + 100); break;
            case 6: cond = "ip_src = " + src + ", ip_dst = " + dst + ", icmp"; break;
            default: {
                // Masks mixed in one run: one index per mask combination.
                static const uint32_t masks[] = {0xffffffffu, 0xffffff00u, 0xffff0000u};
                uint32_t m = masks[pick(3)];
                cond = "(ip_src & " + dotted(m) + ") = " + dotted(addrs[pick(addrs.size())] & m) + ", tcp";
                break;
            }
            }
            std::string extra;
            switch (pick(6)) {
            case 0: extra = ", log pkts"; break;
            case 1: extra = ", record <ip_src> in seen"; break;
            case 2: extra = ", <ip_dst> in seen"; break;
            default: break;
            }
            if (pick(10) == 0)
                s += "(" + cond + extra + ");\n";  // no verdict: the next rule runs
            else
                s += std::string(verdicts[pick(6)]) + " " + cond + extra + ";\n";
        }
        s += "drop;\n";
        fw_loadp ld = compile("p" + std::to_string(policy), s);
        ASSERT_TRUE(ld != nullptr);
        Pair two;
        indexed_total += install(two, *ld);

        // Random packets over the same values, some cut short or with IP
        // options, then the captures.
        int bad = 0;
        for (int i = 0; i < 4000 && bad < 5; i++) {
            static const unsigned protos[] = {6, 17, 1, 6, 6, 17};
            Bytes p = interp::tcp_packet(dotted(addrs[pick(addrs.size())]).c_str(),
                                         dotted(addrs[pick(addrs.size())]).c_str(), ports[pick(8)],
                                         pick(4) ? ports[pick(8)] : static_cast<unsigned>(pick(70000)),
                                         protos[pick(6)], pick(10) == 0 ? 20 + pick(4) : 40);
            if (pick(8) == 0 && p.size() >= 24)
                p[0] = 0x46;  // the ports lie 4 bytes further on
            bad += !same(two, p, "policy " + std::to_string(policy) + ", packet " + std::to_string(i));
        }
        for (size_t i = 0; i < caps.size() && bad < 5; i++)
            bad += !same(two, caps[i], "policy " + std::to_string(policy) + ", captured " + std::to_string(i));
        if (bad)
            ADD_FAILURE() << s;
    }
    // The index was used: most rules of these shapes are in runs, some of
    // them with masks mixed.
    EXPECT_GT(indexed_total, 600u);
    EXPECT_GT(max_groups, 1u);
}

// Small programs of the shapes the classifier takes and of shapes it must
// leave alone, each checked against the plain interpreter on packets that
// hit, miss and are cut short.
TEST_F(IndexTest, RunsItTakesAndLeavesAlone)
{
    using namespace interp;
    // rule: [12] = a, [9:1] = 6 then accept (the compiler's shape: eq, tnot
    // to the next rule; eq, and, tnot; verdict).
    auto rule = [](uint32_t a, unsigned verdict, Words extra = {}) {
        Words w{load(OP_PUSHL, 12), lit(a & 0xffffff), W(OP_PUSHSETH, {{FC_IMM, a >> 24}}), test(OP_EQ), 0};
        Words tail{load(OP_PUSHB, 9), lit(6), test(OP_EQ), test(OP_AND)};
        tail.insert(tail.end(), extra.begin(), extra.end());
        tail.push_back(test(OP_TNOT, 2));
        tail.push_back(do_(verdict));
        w[4] = test(OP_TNOT, static_cast<unsigned>(tail.size() + 1));
        w.insert(w.end(), tail.begin(), tail.end());
        return w;
    };
    auto cat = [](std::initializer_list<Words> parts) {
        Words w;
        for (const auto &p : parts)
            w.insert(w.end(), p.begin(), p.end());
        return w;
    };
    const struct {
        const char *what;
        Words code;
        size_t indexes;
    } cases[] = {
        {"five rules", cat({rule(ip("10.0.0.1"), V_ACCEPT), rule(ip("10.0.0.2"), V_REJECT), rule(ip("10.0.0.1"), V_DROP),
                            rule(ip("10.0.0.3"), V_ACCEPT), rule(ip("10.0.0.4"), V_HOLD), {do_(V_DROP)}}),
         1},
        {"three rules are too few", cat({rule(ip("10.0.0.1"), V_ACCEPT), rule(ip("10.0.0.2"), V_REJECT),
                                         rule(ip("10.0.0.3"), V_ACCEPT), {do_(V_DROP)}}),
         0},
        // What follows the run reads a value the heads left: the run ends
        // a rule earlier, too short to index.
        {"a value read past the run", cat({rule(ip("10.0.0.1"), V_ACCEPT), rule(ip("10.0.0.2"), V_REJECT),
                                           rule(ip("10.0.0.1"), V_DROP), rule(ip("10.0.0.3"), V_ACCEPT),
                                           {test(OP_TST, V_ACCEPT), do_(V_DROP)}}),
         0},
        // Words between two runs read below what they pushed: the first
        // run is cut short; the second, after them, is indexed.
        {"words that read below", cat({rule(ip("10.0.0.9"), V_ACCEPT), rule(ip("10.0.0.2"), V_REJECT),
                                       rule(ip("10.0.0.1"), V_DROP), rule(ip("10.0.0.3"), V_ACCEPT),
                                       {lit(0), test(OP_AND), W(OP_POP, {{FC_COUNT, 1}})},
                                       rule(ip("10.0.0.1"), V_ACCEPT), rule(ip("10.0.0.2"), V_HOLD),
                                       rule(ip("10.0.0.4"), V_ACCEPT), rule(ip("10.0.0.9"), V_REJECT),
                                       {do_(V_DROP)}}),
         1},
    };
    const Bytes pkts[] = {tcp_packet("10.0.0.1"), tcp_packet("10.0.0.2"), tcp_packet("10.0.0.3"),
                          tcp_packet("10.0.0.4"), tcp_packet("10.0.0.9"), tcp_packet("10.0.0.7"),
                          tcp_packet("10.0.0.1", "10.0.0.2", 1, 2, 17), tcp_packet("10.0.0.1", "1.1.1.1", 1, 2, 6, 20)};
    for (const auto &c : cases) {
        Pair two;
        for (int k = 0; k < 2; k++) {
            eng_reset(two.E[k]);
            eng_index_runs = k == 0;
            std::string why;
            ASSERT_EQ(eng_prog_load(two.E[k], c.code.data(), c.code.size(), nullptr, &two.P[k], &why), 0) << why;
        }
        eng_index_runs = true;
        EXPECT_EQ(two.P[0].indexes.size(), c.indexes) << c.what;
        for (const Bytes &p : pkts)
            same(two, p, c.what);
    }
    // A packet cut before the key's first field ends short at the run's
    // first word, as the plain words do.
    Pair two;
    const Words five = cases[0].code;
    for (int k = 0; k < 2; k++) {
        eng_reset(two.E[k]);
        eng_index_runs = k == 0;
        ASSERT_EQ(eng_prog_load(two.E[k], five.data(), five.size(), nullptr, &two.P[k], nullptr), 0);
    }
    eng_index_runs = true;
    Bytes cut = tcp_packet();
    cut.resize(14);
    same(two, cut, "cut before the source");
}

// Thousands of simple rules: one index, and a packet that matches none
// runs a handful of operations.
TEST_F(IndexTest, TenThousandRulesCostAFewOperations)
{
    std::string s = "#include \"base.def\"\n";
    for (int r = 0; r < 10000; r++)
        s += "accept ip_src = " + dotted(0x0b000000u + static_cast<uint32_t>(r)) + ", tcp, dport = " +
             std::to_string(1000 + r % 50) + ";\n";
    s += "drop;\n";
    fw_loadp ld = compile("big", s);
    ASSERT_TRUE(ld != nullptr);
    Pair two;
    EXPECT_EQ(install(two, *ld), 10000u);
    for (uint32_t r : {0u, 1u, 4999u, 9999u, 10000u}) {
        Bytes hit = interp::tcp_packet(dotted(0x0b000000u + r).c_str(), "10.0.0.2", 1234, 1000 + r % 50);
        EXPECT_TRUE(same(two, hit, "rule " + std::to_string(r)));
        EngPkt p;
        p.data = hit.data();
        p.len = static_cast<uint32_t>(hit.size());
        EngResult res;
        eng_prog_run(two.E[0], two.P[0], p, &res);
        EXPECT_LT(res.ops, 10u) << r;
        EXPECT_EQ(res.verdict, r < 10000 ? V_ACCEPT : V_DROP) << r;
    }
}

}  // namespace
