// Packets decided on an interface: the status counts of request 19, the
// engine counters of request 37, log records stamped with the verdict,
// trap requests and domain questions on the log stream.
#include "engine/tests/interp_support.h"

#include "fwlog/fwlog.h"

namespace {

using namespace interp;

class DecideTest : public InterpTest {
protected:
    EngIf *le0 = nullptr;

    void SetUp() override
    {
        InterpTest::SetUp();
        le0 = eng_if_add(E, "le0x");
        le0->num = 5;
    }
    void install(const Words &code, int dir = FW_DIR_IN)
    {
        auto p = std::make_shared<EngProg>();
        std::string why;
        ASSERT_EQ(eng_prog_load(E, code.data(), code.size(), nullptr, p.get(), &why), 0) << why;
        EngCode &c = le0->code[dir];
        c.installed = true;
        c.id.fid = 7;
        c.prog = p;
    }
    const char *decide(const Bytes &b = tcp_packet(), int dir = FW_DIR_IN)
    {
        EngPkt k;
        k.data = b.data();
        k.len = static_cast<uint32_t>(b.size());
        eng_pkt_context(E, le0, dir, &k);
        eng_decide(E, *le0, dir, k, &res);
        return eng_verdict_name(res.verdict);
    }
    // The queued messages: data, then format, ifact, dir, fid.
    std::vector<Bytes> take()
    {
        std::vector<Bytes> out;
        std::vector<uint8_t> m;
        while (eng_log_take(E, &m))
            out.push_back(m);
        return out;
    }
};

TEST_F(DecideTest, LogRecordsCarryValuesPacketBytesAndTheVerdict)
{
    const uint32_t log = W(OP_LOG, {{FC_LOGFMT, 5}, {FC_LOGVALS, 3}, {FC_LOGBYTES, 6}});
    const Words logged{load(OP_PUSHL, 12), load(OP_PUSHS, 22), lit(3), log, W(OP_POP, {{FC_COUNT, 1}})};
    Words accept = logged, vanish = logged;
    accept.push_back(do_(V_ACCEPT));
    vanish.push_back(do_(V_VANISH));
    install(accept);
    take();
    EXPECT_STREQ(decide(), "accept");
    auto msgs = take();
    ASSERT_EQ(msgs.size(), 1u);
    const Bytes want{0x0a, 0, 0, 1, 0, 0, 0, 80, 0x45, 0, 0, 40, 0x12, 0x34, 0, 0, 0, 0, 0, 3,
                     5, 2 << 6 | 5, 0, 7};
    EXPECT_EQ(msgs[0], want);
    // A packet that vanishes leaves none; a short packet asks for fewer bytes.
    install(vanish);
    EXPECT_STREQ(decide(), "vanish");
    EXPECT_TRUE(take().empty());
    install(accept);
    Bytes tiny = tcp_packet("10.0.0.1", "10.0.0.2", 1, 80, 6, 24);
    EXPECT_STREQ(decide(tiny), "accept");
    msgs = take();
    ASSERT_EQ(msgs.size(), 1u);
    EXPECT_EQ(msgs[0].size(), 24u);
    EXPECT_EQ(le0->counts[0].seen, 3u);
    EXPECT_EQ(le0->counts[0].accepted, 2u);
    EXPECT_EQ(le0->counts[0].dropped, 1u);
    EXPECT_EQ(le0->counts[0].logged, 2u);
}

TEST_F(DecideTest, TrapRequestsGoOutWhateverTheVerdict)
{
    install({lit(1), lit(2), W(OP_TRAP, {{FC_N, ENG_CALL_TRAP}, {FC_COUNT, 2}}), W(OP_POP, {{FC_COUNT, 1}}),
             do_(V_VANISH)});
    take();
    EXPECT_STREQ(decide(), "vanish");
    auto msgs = take();
    ASSERT_EQ(msgs.size(), 1u);
    EXPECT_EQ(msgs[0], (Bytes{'T', 'R', 'A', 'P', 0, 0, 0, 1, 0, 0, 0, 2, 0, 0 << 6 | 5, 0, 7}));
    EXPECT_EQ(le0->counts[0].logged, 0u);
}

TEST_F(DecideTest, CountsByVerdictAndEngineCounters)
{
    const Words code{load(OP_PUSHS, 22), lit(80), test(OP_EQ, V_ACCEPT), load(OP_PUSHS, 22), lit(81),
                     test(OP_EQ, V_REJECT), load(OP_PUSHL, 12), table_op(OP_IN, 1, 1, V_HOLD), load(OP_PUSHL, 40),
                     do_(V_DROP)};
    table(1, "held", false, 1, {{ip("10.9.9.9")}});
    install(code);
    E.counters = fw_counters{};
    EXPECT_STREQ(decide(), "accept");
    EXPECT_STREQ(decide(tcp_packet("10.0.0.1", "10.0.0.2", 1, 81)), "reject");
    EXPECT_STREQ(decide(tcp_packet("10.9.9.9", "10.0.0.2", 1, 82)), "hold");
    EXPECT_STREQ(decide(tcp_packet("10.0.0.1", "10.0.0.2", 1, 82)), "drop");
    EXPECT_EQ(res.reason, ER_SHORT);
    // Nothing installed outbound: accepted.
    EXPECT_STREQ(decide(tcp_packet(), FW_DIR_OUT), "accept");
    EXPECT_EQ(res.reason, ER_NOCODE);
    const EngCounts &in = le0->counts[0], &out = le0->counts[1];
    EXPECT_EQ(in.seen, 4u);
    EXPECT_EQ(in.accepted, 1u);
    EXPECT_EQ(in.rejected, 1u);
    EXPECT_EQ(in.dropped, 2u);  // the held packet is final here, and the short one
    EXPECT_EQ(out.seen, 1u);
    EXPECT_EQ(out.accepted, 1u);
    EXPECT_EQ(E.counters.packets, 5u);
    EXPECT_EQ(E.counters.short_packets, 1u);
    EXPECT_EQ(E.counters.lookups, 2u);
    // Operations run; a load compared with a literal is one.
    EXPECT_EQ(E.counters.operations, 1u + 2u + 4u + 5u);
}

TEST_F(DecideTest, DomainsAskedOnceAndAnswered)
{
    install({load(OP_PUSHL, 12), W(OP_INDOM, {{FC_DOMAIN, 3}}), test(OP_TST, V_ACCEPT), load(OP_PUSHL, 12),
             W(OP_NINDOM, {{FC_DOMAIN, 4}}), test(OP_TST, V_REJECT), do_(V_DROP)});
    take();
    // Not known yet: not a member of 3, so not in 4 either.
    EXPECT_STREQ(decide(), "reject");
    auto msgs = take();
    ASSERT_EQ(msgs.size(), 1u);
    EXPECT_EQ(msgs[0], (Bytes{10, 0, 0, 1, LOG_F_DOMAIN, LOG_IFACT_SELF | LOG_IF_DAEMON, 0, 7}));
    EXPECT_STREQ(decide(), "reject");
    EXPECT_TRUE(take().empty());  // asked once
    E.clock_fixed += ENG_DOM_ASK_AGAIN;
    decide();
    EXPECT_EQ(take().size(), 1u);  // and again when no answer came
    // Answered (request 11): in domain 3.
    E.domains[htonl(ip("10.0.0.1"))] = 1u << 3;
    E.dom_asked.erase(htonl(ip("10.0.0.1")));
    EXPECT_STREQ(decide(), "accept");
    E.domains[htonl(ip("10.0.0.1"))] = 1u << 4;
    EXPECT_STREQ(decide(), "drop");
    EXPECT_TRUE(take().empty());
}

}  // namespace
