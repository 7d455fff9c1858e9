// RDP over loopback: this process's RDP on an ephemeral port against a bare
// UDP socket that plays the peer byte by byte, and against itself. The
// basic time-out is shortened (FW_RDP_TIMEOUT) so the whole schedule runs
// in about two seconds; times are asserted as orders and generous bounds.
#include "fwd/event.h"
#include "fwd/rdp.h"
#include "fwset/fwset.h"
#include "fwset/fwsetio.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <memory>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

constexpr int T = 300;  // the basic time-out in these tests, ms

void put32(unsigned char *p, uint32_t v)
{
    p[0] = static_cast<unsigned char>(v >> 24);
    p[1] = static_cast<unsigned char>(v >> 16);
    p[2] = static_cast<unsigned char>(v >> 8);
    p[3] = static_cast<unsigned char>(v);
}
uint32_t get32(const unsigned char *p)
{
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

std::vector<unsigned char> pdu(uint32_t cmd, uint32_t id, uint32_t replyto, uint32_t code, const std::string &text)
{
    std::vector<unsigned char> p(RDP_HDR + text.size() + 1, 0);
    put32(p.data(), RDP_MAGIC);
    put32(p.data() + 4, cmd);
    put32(p.data() + 72, id);
    put32(p.data() + 76, replyto);
    put32(p.data() + 80, code);
    memcpy(p.data() + RDP_HDR, text.data(), text.size());
    if (p.size() < RDP_MINPDU)
        p.resize(RDP_MINPDU, 0);
    return p;
}

struct Got {
    std::vector<unsigned char> b;
    int64_t at;
    uint32_t cmd() const { return get32(b.data() + 4); }
    uint32_t id() const { return get32(b.data() + 72); }
    uint32_t replyto() const { return get32(b.data() + 76); }
    uint32_t code() const { return get32(b.data() + 80); }
    std::string text() const { return std::string(reinterpret_cast<const char *>(b.data() + RDP_HDR)); }
};

// A bare UDP socket on loopback playing the other side.
struct Peer {
    int fd = -1;
    sockaddr_in self{};
    std::vector<Got> got;
    explicit Peer(uint32_t addr = INADDR_LOOPBACK)
    {
        fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        self.sin_family = AF_INET;
        self.sin_addr.s_addr = htonl(addr);
        bind(fd, reinterpret_cast<sockaddr *>(&self), sizeof self);
        socklen_t l = sizeof self;
        getsockname(fd, reinterpret_cast<sockaddr *>(&self), &l);
    }
    ~Peer() { close(fd); }
    void send(const std::vector<unsigned char> &p) const
    {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        to.sin_port = htons(static_cast<uint16_t>(rdp_port()));
        ASSERT_EQ(sendto(fd, p.data(), p.size(), 0, reinterpret_cast<sockaddr *>(&to), sizeof to),
                  static_cast<ssize_t>(p.size()));
    }
    void drain()
    {
        unsigned char buf[9000];
        ssize_t r;
        while ((r = recv(fd, buf, sizeof buf, 0)) > 0)
            got.push_back(Got{std::vector<unsigned char>(buf, buf + r), T_event_now()});
    }
};

// Runs the loop until pred holds or ms pass; drains the peers each pass.
bool pump(const std::function<bool()> &pred, int ms, std::vector<Peer *> peers = {})
{
    int64_t end = T_event_now() + ms;
    for (;;) {
        for (Peer *p : peers)
            p->drain();
        if (pred())
            return true;
        if (T_event_now() > end)
            return false;
        T_event_once();
    }
}

struct Calls {
    std::vector<int> codes;
    std::vector<std::string> texts;
};
int record_cb(int code, const rdp_key *, fwset *set, const unsigned char *, int, void *arg)
{
    auto *c = static_cast<Calls *>(arg);
    c->codes.push_back(code);
    c->texts.push_back(set ? sio_swrite(nullptr, 0, set) : "");
    return 0;
}

class Rdp : public ::testing::Test {
protected:
    void SetUp() override
    {
        T_event_reset();
        setenv("FW_RDP_TIMEOUT", std::to_string(T).c_str(), 1);
        ASSERT_GE(rdp_bind_addr(htonl(INADDR_LOOPBACK), 0), 0);
        ASSERT_EQ(rdp_init(), 0);
        ASSERT_EQ(rdp_basic_timeout, T);
    }
    void TearDown() override
    {
        rdp_shutdown();
        T_event_reset();
    }
};

fwset *text_set(const char *t)
{
    return sio_sread(t);
}

TEST(RdpPdu, ReaderTakesOnlyWellFormedDatagrams)
{
    for (int c = 0; c <= 7; c++)
        EXPECT_STRNE(rdp_error(c), "");
    EXPECT_STREQ(rdp_error(1), "Timedout, giving up");
    EXPECT_STREQ(rdp_error(3), "No such agent");
    EXPECT_STREQ(rdp_error(4), "Session closed by peer");
    EXPECT_STREQ(rdp_error(5), "Retrans ack message");
    EXPECT_STREQ(rdp_error(6), "Not authorized");
    EXPECT_STREQ(rdp_error(7), "Unknown error");

    char text[RDP_MAXPDU];
    rdp_pdu_view v{};
    auto p = pdu(9, 77, 0, 0, "");
    EXPECT_EQ(rdp_parse(p.data(), 87, &v, text, sizeof text), -1);
    EXPECT_EQ(rdp_parse(p.data(), 88, &v, text, sizeof text), 0);
    EXPECT_EQ(v.command, 9u);
    EXPECT_EQ(v.id, 77u);
    p[0] ^= 1;
    EXPECT_EQ(rdp_parse(p.data(), 88, &v, text, sizeof text), -1);
    std::vector<unsigned char> big(RDP_MAXPDU + 1, 'x');
    put32(big.data(), RDP_MAGIC);
    EXPECT_EQ(rdp_parse(big.data(), RDP_MAXPDU + 1, &v, text, sizeof text), -1);
    // No NUL: the text ends where the datagram does, never beyond.
    std::vector<unsigned char> nonul(100, 'a');
    put32(nonul.data(), RDP_MAGIC);
    nonul.push_back('Z');  // past the length handed in
    EXPECT_EQ(rdp_parse(nonul.data(), 100, &v, text, sizeof text), 0);
    EXPECT_EQ(v.textlen, 16u);
    EXPECT_EQ(std::string(v.text), std::string(16, 'a'));
}

int echo_agent(int, const rdp_key *key, fwset *set, const unsigned char *data, int, void *arg)
{
    ++*static_cast<int *>(arg);
    EXPECT_EQ(data[0], 'D');
    fwset_held r(sio_sread("(ans :answer (yes))"));
    EXPECT_EQ(rdp_reply(key, r ? r.get() : set, "R", 1, nullptr, nullptr), 0);
    return 0;
}

TEST_F(Rdp, RequestAndReplyThroughItself)
{
    int served = 0;
    ASSERT_EQ(rdp_agent_bind(42, echo_agent, &served, 0), 0);
    sockaddr_in me{};
    me.sin_family = AF_INET;
    me.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    me.sin_port = htons(static_cast<uint16_t>(rdp_port()));
    Calls c;
    fwset_held s(text_set("(req :q (1))"));
    ASSERT_GT(rdp_sendto(&me, 42, s.get(), "D", 1, record_cb, &c), 0);
    ASSERT_TRUE(pump([&] { return !c.codes.empty(); }, 3000));
    EXPECT_EQ(served, 1);
    EXPECT_EQ(c.codes, std::vector<int>{0});
    EXPECT_NE(c.texts[0].find("answer"), std::string::npos) << c.texts[0];
    // The exchange leaves only the stored reply, which expires.
    pump([] { return rdp_nmessages() == 0; }, 25 * T);
    EXPECT_EQ(rdp_nmessages(), 0);
}

TEST_F(Rdp, UnansweredRequestFollowsTheScheduleThenGivesUp)
{
    Peer peer;
    Calls c;
    fwset_held s(text_set("(req :q (1))"));
    int64_t t0 = T_event_now();
    ASSERT_GT(rdp_sendto(&peer.self, 5, s.get(), nullptr, 0, record_cb, &c), 0);
    ASSERT_TRUE(pump([&] { return !c.codes.empty(); }, 12 * T, {&peer}));
    int64_t tend = T_event_now();
    peer.drain();
    ASSERT_EQ(peer.got.size(), 6u);
    EXPECT_EQ(c.codes, std::vector<int>{RDP_TIMEDOUT});
    // Sends at 0, 1, 2, 3, 5 and 8 basic time-outs (each a pass late at most).
    const int at[] = {0, 1, 2, 3, 5, 8};
    for (int i = 0; i < 6; i++) {
        int64_t dt = peer.got[static_cast<size_t>(i)].at - t0;
        EXPECT_GE(dt, at[i] * T - 5) << "send " << i;
        EXPECT_LE(dt, at[i] * T + (i + 1) * 200) << "send " << i;
        EXPECT_EQ(peer.got[static_cast<size_t>(i)].code(), 0u);
    }
    EXPECT_GE(tend - t0, 8 * T);
    EXPECT_EQ(rdp_nmessages(), 0);
}

TEST_F(Rdp, AcknowledgementsFromTheRightPeerOnly)
{
    struct Row {
        uint32_t code;
        bool from_other_port;
        std::vector<int> callback;
        int left;  // messages left open
    } rows[] = {
        {RDP_NOAGENT, false, {RDP_NOAGENT}, 0},
        {RDP_CLOSED, false, {RDP_CLOSED}, 0},
        {RDP_RETRANS, false, {RDP_RETRANS}, 1},  // waits for its reply, no more sends
        {RDP_NOAGENT, true, {}, 1},               // another port: not ours to hear
        {7, false, {}, 1},                        // no such code
    };
    for (const Row &r : rows) {
        Peer peer, other;
        Calls c;
        fwset_held s(text_set("(req :q (1))"));
        int64_t id = rdp_sendto(&peer.self, 5, s.get(), nullptr, 0, record_cb, &c);
        ASSERT_GT(id, 0);
        pump([&] { return !peer.got.empty(); }, 1000, {&peer});
        ASSERT_EQ(peer.got.size(), 1u);
        auto ack = pdu(5 | RDP_REPLY, 0, static_cast<uint32_t>(id), r.code, "");
        (r.from_other_port ? other : peer).send(ack);
        pump([] { return false; }, T / 2, {&peer});
        EXPECT_EQ(c.codes, r.callback) << r.code;
        EXPECT_EQ(rdp_nmessages(), r.left) << r.code;
        if (r.code == RDP_RETRANS) {
            pump([] { return false; }, 3 * T, {&peer});
            EXPECT_EQ(peer.got.size(), 1u) << "an acknowledged request is not sent again";
        }
        rdp_reset();
    }
}

int slow_agent(int, const rdp_key *key, fwset *, const unsigned char *, int, void *arg)
{
    *static_cast<rdp_key *>(arg) = *key;
    return 0;  // answers later
}

TEST_F(Rdp, DuplicatesAreAnsweredOncePerTimeOut)
{
    rdp_key held{};
    ASSERT_EQ(rdp_agent_bind(9, slow_agent, &held, 0), 0);
    Peer peer;
    auto req = pdu(9, 4242, 0, 0, "(req :q (1))");
    peer.send(req);
    pump([&] { return held.id != 0; }, 1000, {&peer});
    ASSERT_EQ(held.id, 4242u);
    // Before the reply: one acknowledgement with status 5, then silence
    // for the rest of the time-out however often it comes.
    for (int i = 0; i < 5; i++)
        peer.send(req);
    pump([] { return false; }, T / 3, {&peer});
    ASSERT_EQ(peer.got.size(), 1u);
    EXPECT_EQ(peer.got[0].id(), 0u);
    EXPECT_EQ(peer.got[0].replyto(), 4242u);
    EXPECT_EQ(peer.got[0].code(), static_cast<uint32_t>(RDP_RETRANS));
    EXPECT_EQ(rdp_stats()->dup_quiet, 4u);

    // The reply; then a copy of the request gets the stored reply with
    // code 5, and a copy carrying code 5 gets nothing.
    fwset_held r(text_set("(ans :a (2))"));
    ASSERT_EQ(rdp_reply(&held, r.get(), nullptr, 0, nullptr, nullptr), 0);
    pump([&] { return peer.got.size() == 2; }, 1000, {&peer});
    ASSERT_EQ(peer.got.size(), 2u);
    EXPECT_EQ(peer.got[1].replyto(), 4242u);
    EXPECT_EQ(peer.got[1].cmd(), 9u | RDP_REPLY);
    EXPECT_EQ(peer.got[1].code(), 0u);
    // (The stored reply also goes again on the timer, with code 0.)
    auto resent = [&] {
        size_t n = 0;
        for (const Got &g : peer.got)
            n += g.id() != 0 && g.replyto() == 4242u && g.code() == static_cast<uint32_t>(RDP_RETRANS);
        return n;
    };
    pump([] { return false; }, T + 50, {&peer});
    peer.send(pdu(9, 4242, 0, RDP_RETRANS, "(req :q (1))"));
    pump([] { return false; }, 100, {&peer});
    EXPECT_EQ(resent(), 0u);
    peer.send(req);
    pump([&] { return resent() > 0; }, 1000, {&peer});
    EXPECT_EQ(resent(), 1u);
    // The same id from another port is a new request, not a duplicate.
    Peer other;
    held = {};
    other.send(req);
    pump([&] { return held.id != 0; }, 1000, {&other});
    EXPECT_EQ(held.id, 4242u);
    EXPECT_EQ(ntohs(held.peer.sin_port), ntohs(other.self.sin_port));
}

TEST_F(Rdp, UnboundAndUnauthorisedRequestsLeaveNoState)
{
    ASSERT_EQ(rdp_bind_key_agents(), 0);
    Peer peer;
    // Unbound: status 3, nothing kept.
    peer.send(pdu(77, 1, 0, 0, ""));
    // Key agents: authorised only, so nothing at all from the network.
    for (uint32_t c : {100u, 101u, 200u})
        peer.send(pdu(c, 2 + c, 0, 0, ""));
    pump([] { return false; }, 200, {&peer});
    ASSERT_EQ(peer.got.size(), 1u);
    EXPECT_EQ(peer.got[0].code(), static_cast<uint32_t>(RDP_NOAGENT));
    EXPECT_EQ(peer.got[0].replyto(), 1u);
    EXPECT_EQ(rdp_nmessages(), 0);
    // Handed in by an encapsulating agent: the key agent answers "not
    // available" (no such agent) and keeps nothing open.
    sockaddr_in from = peer.self;
    auto inner = pdu(100, 55, 0, 0, "");
    EXPECT_EQ(rdp_handlepdu(inner.data(), static_cast<int>(inner.size()), &from, 1, 1), 0);
    pump([] { return false; }, 100, {&peer});
    ASSERT_EQ(peer.got.size(), 2u);
    EXPECT_EQ(peer.got[1].code(), static_cast<uint32_t>(RDP_NOAGENT));
}

TEST_F(Rdp, BadDatagramsAreDropped)
{
    int served = 0;
    ASSERT_EQ(rdp_agent_bind(42, echo_agent, &served, 0), 0);
    Peer peer;
    auto p = pdu(42, 3, 0, 0, "");
    peer.send(std::vector<unsigned char>(p.begin(), p.begin() + 87));
    auto bad = p;
    bad[1] ^= 0x10;
    peer.send(bad);
    std::vector<unsigned char> big(RDP_MAXPDU + 1, 'x');
    memcpy(big.data(), p.data(), 84);
    peer.send(big);
    // Replies and acknowledgements naming nothing of ours.
    peer.send(pdu(42 | RDP_REPLY, 0, 999, RDP_NOAGENT, ""));
    peer.send(pdu(42 | RDP_REPLY, 8, 999, 0, ""));
    pump([] { return false; }, 200, {&peer});
    EXPECT_TRUE(peer.got.empty());
    EXPECT_EQ(served, 0);
    EXPECT_EQ(rdp_nmessages(), 0);
    EXPECT_EQ(rdp_stats()->dropped_short, 1u);
    EXPECT_EQ(rdp_stats()->dropped_magic, 1u);
    EXPECT_EQ(rdp_stats()->dropped_long, 1u);
    EXPECT_EQ(rdp_stats()->dropped_unmatched, 2u);
}

TEST_F(Rdp, UnverifiedSourcesGetNoMoreThanTheySent)
{
    rdp_key held{};
    ASSERT_EQ(rdp_agent_bind(9, slow_agent, &held, 0), 0);
    Peer peer;
    auto req = pdu(9, 31, 0, 0, "");  // 88 bytes
    peer.send(req);
    pump([&] { return held.id != 0; }, 1000, {&peer});
    std::string big = "(ans :a (" + std::string(300, 'b') + "))";
    fwset_held r(text_set(big.c_str()));
    ASSERT_EQ(rdp_reply(&held, r.get(), nullptr, 0, nullptr, nullptr), 0);
    pump([] { return false; }, 100, {&peer});
    EXPECT_TRUE(peer.got.empty()) << "a reply of ~390 bytes for 88 received";
    // The asker's copies add to its credit; the stored reply goes once it is paid for.
    size_t sent = 0;
    for (int i = 0; i < 6 && peer.got.empty(); i++) {
        peer.send(req);
        sent += req.size();
        pump([&] { return !peer.got.empty(); }, T + 50, {&peer});
    }
    ASSERT_EQ(peer.got.size(), 1u);
    EXPECT_LE(peer.got[0].b.size(), sent + req.size());
    EXPECT_EQ(peer.got[0].replyto(), 31u);
}

TEST_F(Rdp, AgentTable)
{
    std::vector<int> hits(4);
    auto agent = [](int, const rdp_key *, fwset *, const unsigned char *, int, void *arg) -> int {
        ++*static_cast<int *>(arg);
        return RDP_CLOSED;
    };
    ASSERT_EQ(rdp_agent_bind(1, agent, &hits[0], 0), 0);
    ASSERT_EQ(rdp_agent_bind(2, agent, &hits[1], 0), 0);
    ASSERT_EQ(rdp_agent_bind(3, agent, &hits[2], 0), 0);
    ASSERT_EQ(rdp_agent_bind(2, agent, &hits[3], 0), 0);  // replaces
    EXPECT_EQ(rdp_nagents(), 3);
    Peer peer;
    for (uint32_t c : {1u, 2u, 3u})
        peer.send(pdu(c, 10 + c, 0, 0, ""));
    pump([&] { return peer.got.size() == 3; }, 1000, {&peer});
    EXPECT_EQ(hits, (std::vector<int>{1, 0, 1, 1}));
    for (const Got &g : peer.got)
        EXPECT_EQ(g.code(), static_cast<uint32_t>(RDP_CLOSED));
    rdp_ubind(2);
    EXPECT_EQ(rdp_nagents(), 2);
    for (uint32_t c = 1000; rdp_nagents() < RDP_MAXAGENTS; c++)
        ASSERT_EQ(rdp_agent_bind(c, agent, &hits[0], 0), 0);
    EXPECT_EQ(rdp_agent_bind(5000, agent, &hits[0], 0), -1);
}

TEST_F(Rdp, PerSourceQuotaBoundsTheTable)
{
    rdp_key held{};
    ASSERT_EQ(rdp_agent_bind(9, slow_agent, &held, 0), 0);
    Peer peer;
    for (uint32_t id = 1; id <= 200; id++)
        peer.send(pdu(9, id, 0, 0, ""));
    pump([] { return rdp_stats()->received >= 200; }, 2000, {&peer});
    EXPECT_EQ(rdp_nmessages(), rdp_source_quota);
    EXPECT_EQ(rdp_stats()->dropped_quota, 200u - static_cast<unsigned>(rdp_source_quota));
}

// A flood from many senders (random ids, one id over and over, cut PDUs,
// oversize datagrams, unbound commands) while a real exchange runs: the
// exchange is answered at once, the table stays bounded, and the flooders
// get back fewer bytes than they sent.
TEST_F(Rdp, AFloodLeavesARealExchangeAlone)
{
    rdp_key held{};
    ASSERT_EQ(rdp_agent_bind(9, slow_agent, &held, 0), 0);
    int served = 0;
    ASSERT_EQ(rdp_agent_bind(42, echo_agent, &served, 0), 0);
    std::vector<std::unique_ptr<Peer>> flood;
    for (int i = 0; i < 8; i++)
        flood.push_back(std::make_unique<Peer>(0x7f000003));  // another host than the real peer
    std::vector<Peer *> all;
    for (auto &f : flood)
        all.push_back(f.get());
    size_t sent_bytes = 0;
    uint32_t seed = 12345;
    auto rnd = [&] { return seed = seed * 1103515245 + 12345; };
    sockaddr_in me{};
    me.sin_family = AF_INET;
    me.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    me.sin_port = htons(static_cast<uint16_t>(rdp_port()));
    Calls c;
    int64_t t0 = 0;
    for (int i = 0; i < 20000; i++) {
        Peer &f = *flood[static_cast<size_t>(i) % flood.size()];
        std::vector<unsigned char> p;
        switch (i % 5) {
        case 0: p = pdu(9, rnd() | 1, 0, 0, "(req :q (1))"); break;  // new requests
        case 1: p = pdu(9, 777, 0, 0, ""); break;                     // one id again and again
        case 2: p = pdu(9, rnd() | 1, 0, 0, "(req)"); p.resize(40); break;
        case 3: p.assign(RDP_MAXPDU + 500, 'x'); put32(p.data(), RDP_MAGIC); break;
        case 4: p = pdu(rnd() % 1000 + 500, rnd() | 1, 0, 0, ""); break;  // unbound
        }
        f.send(p);
        sent_bytes += p.size();
        if (i % 500 == 0)
            T_event_once();
    }
    // The real request while the last of the flood still waits to be read.
    {
        fwset_held s(text_set("(req :q (1))"));
        t0 = T_event_now();
        ASSERT_GT(rdp_sendto(&me, 42, s.get(), "D", 1, record_cb, &c), 0);
    }
    ASSERT_TRUE(pump([&] { return !c.codes.empty(); }, 3 * T, all));
    EXPECT_EQ(c.codes, std::vector<int>{0});
    // A full receive buffer may cost the request its first send: it is
    // answered within its first retransmissions all the same.
    EXPECT_LT(T_event_now() - t0, 3 * T) << "answered on the normal schedule";
    pump([] { return false; }, 200, all);
    size_t back = 0;
    for (Peer *f : all)
        for (const Got &g : f->got)
            back += g.b.size();
    EXPECT_LE(back, sent_bytes);
    EXPECT_LE(rdp_nmessages(), rdp_source_quota + 4);  // the flood's address holds one quota
}

// The first free port of 20000-20999, in a network namespace of its own
// (no fixed port is ever bound on the host).
TEST(RdpPorts, UnboundSenderTakesTheFirstFreePort)
{
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        if (unshare(CLONE_NEWUSER | CLONE_NEWNET) < 0)
            _exit(77);
        int s = socket(AF_INET, SOCK_DGRAM, 0);
        ifreq ifr{};
        strcpy(ifr.ifr_name, "lo");
        ifr.ifr_flags = IFF_UP;
        ioctl(s, SIOCSIFFLAGS, &ifr);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(20000);
        if (bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a) < 0)
            _exit(2);
        T_event_reset();
        if (rdp_init() < 0)
            _exit(3);
        _exit(rdp_port() == 20001 && rdp_bind(0) == -2 ? 0 : 4);
    }
    int st = 0;
    waitpid(pid, &st, 0);
    if (WIFEXITED(st) && WEXITSTATUS(st) == 77)
        GTEST_SKIP() << "no user namespaces here";
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
}

}  // namespace

namespace {

int run_sh(const std::string &cmd)
{
    return system(cmd.c_str());
}

int echo_set_agent(int, const rdp_key *key, fwset *set, const unsigned char *, int, void *)
{
    rdp_reply(key, set, nullptr, 0, nullptr, nullptr);
    return 0;
}

// Two daemons on port 259 of their own loopback with 30% of the datagrams
// dropped each way: every request ends in exactly one callback, with its
// reply or with code 1.
TEST(RdpLossNetns, EveryRequestGetsExactlyOneCallback)
{
    if (!getenv("FW_RDP_LOSS_NETNS"))
        GTEST_SKIP() << "runs inside a network namespace only";
    ASSERT_EQ(run_sh("ip link set lo up && iptables-nft -A INPUT -i lo -p udp -m statistic --mode random "
                     "--probability 0.3 -j DROP"),
              0);
    setenv("FW_RDP_TIMEOUT", "150", 1);
    pid_t server = fork();
    ASSERT_GE(server, 0);
    if (server == 0) {
        T_event_reset();
        if (rdp_daemon_init(RDP_PORT) < 0 || rdp_agent_bind(7, echo_set_agent, nullptr, 0) < 0)
            _exit(1);
        T_event_mainloop();
        _exit(2);
    }
    T_event_reset();
    ASSERT_GE(rdp_bind_addr(htonl(0x7f000002), 0), 0);  // another address, another daemon
    ASSERT_EQ(rdp_init(), 0);
    usleep(200000);
    constexpr int N = 60;
    std::vector<std::vector<int>> calls(N);
    struct Arg {
        std::vector<int> *codes;
        std::string expect;
    };
    std::vector<Arg> args(N);
    auto cb = [](int code, const rdp_key *, fwset *set, const unsigned char *, int, void *a) -> int {
        auto *arg = static_cast<Arg *>(a);
        arg->codes->push_back(code);
        if (code == 0 && (!set || arg->expect != sio_swrite(nullptr, 0, set)))
            arg->codes->push_back(-1);  // the wrong answer
        return 0;
    };
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(RDP_PORT);
    for (int i = 0; i < N; i++) {
        std::string text = "(req :n (" + std::to_string(i) + "))";
        fwset_held s(sio_sread(text.c_str()));
        args[static_cast<size_t>(i)] = Arg{&calls[static_cast<size_t>(i)], sio_swrite(nullptr, 0, s.get())};
        ASSERT_GT(rdp_sendto(&to, 7, s.get(), nullptr, 0, cb, &args[static_cast<size_t>(i)]), 0);
    }
    // Past every request's last chance, then a while longer for strays.
    pump([] { return rdp_nmessages() == 0; }, 40 * 150);
    pump([] { return false; }, 500);
    int replies = 0, timeouts = 0;
    for (const auto &c : calls) {
        ASSERT_EQ(c.size(), 1u);
        EXPECT_TRUE(c[0] == 0 || c[0] == RDP_TIMEDOUT) << c[0];
        replies += c[0] == 0;
        timeouts += c[0] == RDP_TIMEDOUT;
    }
    EXPECT_GE(replies, N * 9 / 10) << "with six tries, nearly every exchange gets through";
    kill(server, SIGKILL);
    waitpid(server, nullptr, 0);
    rdp_shutdown();
    printf("replies %d, timeouts %d\n", replies, timeouts);
}

TEST(RdpLoss, InANetworkNamespaceOfItsOwn)
{
    if (access("/usr/bin/unshare", X_OK) != 0 || system("/usr/bin/unshare -Urn true 2>/dev/null") != 0)
        GTEST_SKIP() << "no network namespaces here";
    if (system("command -v iptables-nft >/dev/null && command -v ip >/dev/null") != 0)
        GTEST_SKIP() << "iptables-nft or ip is not installed";
    char exe[4096];
    ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    ASSERT_GT(n, 0);
    exe[n] = 0;
    std::string cmd = std::string("FW_RDP_LOSS_NETNS=1 /usr/bin/unshare -Urn ") + exe +
                      " --gtest_filter=RdpLossNetns.* > /dev/null 2>&1";
    EXPECT_EQ(system(cmd.c_str()), 0);
}

}  // namespace
