// Domain and RPC lookups: matching, the domain table, the resolver cache
// with forward confirmation, the portmapper client against stubs on
// loopback, and the lookup child's host-name answers. A test resolver
// stands in for the machine's: nothing here asks real DNS.
#include "fwd/event.h"
#include "fwd/fwdom.h"
#include "fwu/error.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <gtest/gtest.h>
#include <map>
#include <string>
#include <vector>

namespace {

// Gives the address in network byte order, as s_addr keeps it, so it compares directly with the
// htonl(...) values used below.
uint32_t ip(const char *s)
{
    in_addr a{};
    inet_pton(AF_INET, s, &a);
    return a.s_addr;
}

// The test resolver: reverse records (which may lie) and forward ones.
std::map<uint32_t, std::vector<std::string>> ptr;
// Forward records, keyed by the exact name string, so "a.example.test." and "a.example.test" are
// different keys. A reverse name counts for an address only when its forward record leads back to
// that same address.
std::map<std::string, std::vector<uint32_t>> fwd_recs;
// Counts t_reverse calls, so a test can tell a cache hit from a fresh lookup.
int reverse_calls = 0;

// Returns -1 and leaves names untouched for an address with no reverse record. Otherwise it copies
// every name, in the listed order.
int t_reverse(uint32_t a, std::vector<std::string> *names)
{
    reverse_calls++;
    auto it = ptr.find(a);
    if (it == ptr.end())
        return -1;
    *names = it->second;
    return 0;
}
int t_forward(const char *n, std::vector<uint32_t> *addrs)
{
    auto it = fwd_recs.find(n);
    if (it == fwd_recs.end())
        return -1;
    *addrs = it->second;
    return 0;
}
// Installed by the fixture's SetUp in place of the machine's resolver.
const fwdom_resolver test_resolver{t_reverse, t_forward};

// Collects text sent to the error function, so a test can check what was reported.
std::vector<std::string> messages;
void catch_msg(const char *m, void *)
{
    messages.push_back(m);
}

class Dom : public ::testing::Test {
protected:
    void SetUp() override
    {
        ptr = {{ip("10.0.0.1"), {"gw.other.test", "www.example.test"}},
               {ip("10.0.0.2"), {"a.example.test."}},
               {ip("10.0.0.3"), {"liar.example.test"}}};
        fwd_recs = {{"gw.other.test", {ip("10.0.0.1")}},
                    {"www.example.test", {ip("10.0.0.9"), ip("10.0.0.1")}},
                    {"a.example.test.", {ip("10.0.0.2")}},
                    {"liar.example.test", {ip("10.0.0.77")}}};
        reverse_calls = 0;
        fwdom_set_resolver(&test_resolver);
        messages.clear();
        fw_seterrorfunc(catch_msg, nullptr);
    }
    void TearDown() override
    {
        // Emptying the domain table matters: AnswersAgeOutAndTheCacheIsBounded expects that with
        // no table nothing is asked.
        fw_seterrorfunc(nullptr, nullptr);
        fwdom_stop();
        parse_domtables("", 0);
    }
};

// Matching ignores case and a trailing dot on either side. A leading-dot domain needs a label
// boundary, so xexample.test fails, and the domain also matches its bare name.
TEST(DomMatch, Table)
{
    struct {
        const char *host, *domain;
        bool match;
    } rows[] = {
        {"www.example.test", ".example.test", true},
        {"example.test", ".example.test", true},  // the dotted domain also names itself
        {"WWW.Example.Test", ".example.test", true},
        {"www.example.test.", ".example.test", true},
        {"www.example.test", "example.test.", true},
        {"www.example.test", ".other.test", false},
        {"xexample.test", ".example.test", false},
        {"test", ".example.test", false},
        {"x", "", false},
    };
    for (const auto &r : rows)
        EXPECT_EQ(dom_match(r.host, r.domain), r.match) << r.host << " in " << r.domain;
}

TEST_F(Dom, TableLinesAndRefusals)
{
    // The number is read in hex, optionally after "dom:". "1f" is 31 and is kept; "20" is 32 and
    // is refused, beyond bits 0-31 of a 32-bit mask.
    const char text[] = "1 .example.test .example.org\n"
                        "dom:3 .other.test\n"
                        "no number here\n"
                        "20 .too.big\n"
                        "1f .last.test\n";
    // The return counts only the accepted lines: 3 of the 5.
    EXPECT_EQ(parse_domtables(text, sizeof text - 1), 3);
    const auto &t = fwdom_table();
    ASSERT_EQ(t.size(), 3u);
    // The table is reversed: t[2] is the first line, and t[0] is the last.
    EXPECT_EQ(t[0].number, 0x1fu);  // new entries in front
    EXPECT_EQ(t[1].number, 3u);
    EXPECT_EQ(t[2].names, (std::vector<std::string>{".example.test", ".example.org"}));
    // One message per refused line, in the order the lines appear.
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_NE(messages[0].find("Badly formed domain line 'no number here'"), std::string::npos);
    EXPECT_NE(messages[1].find("Badly formed domain line '20 .too.big'"), std::string::npos);
}

TEST_F(Dom, MasksFromConfirmedNamesThroughTheCache)
{
    const char text[] = "3 .example.test\n5 .other.test\n";
    parse_domtables(text, sizeof text - 1);
    uint32_t m = 0;
    // An alias in the domain of entry 3, the official name in entry 5.
    fwdom_mask(ip("10.0.0.1"), &m);
    EXPECT_EQ(m, (1u << 3) | (1u << 5));
    fwdom_mask(ip("10.0.0.2"), &m);  // trailing dot
    EXPECT_EQ(m, 1u << 3);
    // A reverse record whose name does not lead back decides nothing.
    fwdom_mask(ip("10.0.0.3"), &m);
    EXPECT_EQ(m, 0u);
    fwdom_mask(ip("10.9.9.9"), &m);  // unknown
    EXPECT_EQ(m, 0u);
    // The cache answers all 30 repeats. After fwdom_cache_clear the first call asks again and the
    // other 29 hit the cache.
    reverse_calls = 0;
    for (int i = 0; i < 30; i++)
        fwdom_mask(ip("10.0.0.1"), &m);
    EXPECT_EQ(reverse_calls, 0);
    fwdom_cache_clear();
    for (int i = 0; i < 30; i++)
        fwdom_mask(ip("10.0.0.1"), &m);
    EXPECT_EQ(reverse_calls, 1);
}

TEST_F(Dom, AnswersAgeOutAndTheCacheIsBounded)
{
    // A TTL of 0 expires each answer at once, so two identical lookups make two resolver calls.
    setenv("FW_DOM_TTL", "0", 1);
    cached_dns_gethostbyaddr(ip("10.0.0.1"));
    cached_dns_gethostbyaddr(ip("10.0.0.1"));
    EXPECT_EQ(reverse_calls, 2);
    // Without a domain table nothing is asked at all.
    uint32_t m = 7;
    fwdom_mask(ip("10.0.0.1"), &m);
    EXPECT_EQ(m, 0u);
    EXPECT_EQ(reverse_calls, 2);
    unsetenv("FW_DOM_TTL");
    for (uint32_t i = 0; i < 1000; i++)
        cached_dns_gethostbyaddr(htonl(0x0b000000 + i));
    reverse_calls = 0;
    cached_dns_gethostbyaddr(htonl(0x0b000000 + 999));  // recent: kept
    cached_dns_gethostbyaddr(htonl(0x0b000000));        // old: evicted
    EXPECT_EQ(reverse_calls, 1);
}

// A portmapper stub on loopback: answers a DUMP with n entries, or stalls.
struct Stub {
    // Child process that accepts one connection, reads a fixed-size call and then answers or
    // stalls. The destructor kills and reaps it.
    int listen_fd = -1;
    pid_t pid = -1;
    int port = 0;
    Stub(int entries, bool stall)
    {
        listen_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(listen_fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
        listen(listen_fd, 4);
        socklen_t l = sizeof a;
        getsockname(listen_fd, reinterpret_cast<sockaddr *>(&a), &l);
        port = ntohs(a.sin_port);
        pid = fork();
        if (pid == 0) {
            int c = accept(listen_fd, nullptr, nullptr);
            // ONC RPC over TCP: a 4-byte record mark and ten header words, with the xid at offset
            // 4.
            unsigned char call[44];
            size_t got = 0;
            while (got < sizeof call) {
                ssize_t r = read(c, call + got, sizeof call - got);
                if (r <= 0)
                    _exit(1);
                got += static_cast<size_t>(r);
            }
            if (stall) {
                sleep(60);
                _exit(0);
            }
            // Record mark, xid, REPLY, MSG_ACCEPTED, a null verifier (flavor and length 0), then
            // SUCCESS.
            std::vector<uint32_t> w = {0, 0, 1, 0, 0, 0, 0};
            memcpy(&w[1], call + 4, 4);  // xid as sent
            w[1] = ntohl(w[1]);
            // Each entry is "value follows" (1), then prog, vers 2, prot 6 (TCP) and port. Entry i
            // has prog 100000+i and port 2000+i, and a final 0 ends the list.
            for (int i = 0; i < entries; i++)
                for (uint32_t v : {1u, 100000u + static_cast<uint32_t>(i), 2u, 6u, 2000u + static_cast<uint32_t>(i)})
                    w.push_back(v);
            w.push_back(0);
            // The last-fragment bit plus the byte length without the mark. For 3 entries that is
            // 7+15+1 words, so the length is 22*4 = 88.
            w[0] = 0x80000000u | static_cast<uint32_t>((w.size() - 1) * 4);
            for (uint32_t &v : w)
                v = htonl(v);
            size_t off = 0, n = w.size() * 4;
            const char *b = reinterpret_cast<const char *>(w.data());
            while (off < n) {
                ssize_t r = write(c, b + off, n - off);
                if (r <= 0)
                    _exit(0);
                off += static_cast<size_t>(r);
            }
            _exit(0);
        }
    }
    ~Stub()
    {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        close(listen_fd);
    }
};

TEST_F(Dom, PortmapperListsStallsAndFloods)
{
    setenv("FW_PMAP_TIMEOUT", "500", 1);
    struct {
        int entries;
        bool stall;
        int rc;
        size_t rows;
    } cases[] = {{3, false, 0, 3}, {0, false, 0, 0}, {100000, false, 0, FWDOM_PMAP_MAX}, {1, true, -1, 0}};
    for (const auto &c : cases) {
        Stub s(c.entries, c.stall);
        setenv("FW_PMAP_PORT", std::to_string(s.port).c_str(), 1);
        std::vector<fwdom_pmap_row> rows;
        int64_t t0 = T_event_now();
        EXPECT_EQ(fwdom_pmap_dump(htonl(INADDR_LOOPBACK), &rows), c.rc) << c.entries;
        EXPECT_LT(T_event_now() - t0, 2000);
        EXPECT_EQ(rows.size(), c.rows);
        if (c.rows == 3) {
            // Row 2 is entry i=2: prog 100002, port 2002.
            EXPECT_EQ(rows[2].prog, 100002u);
            EXPECT_EQ(rows[2].prot, 6u);
            EXPECT_EQ(rows[2].port, 2002u);
        }
    }
    unsetenv("FW_PMAP_PORT");
    unsetenv("FW_PMAP_TIMEOUT");
}

TEST_F(Dom, ChildAnswersHostNames)
{
    T_event_reset();
    std::map<uint32_t, std::string> got;
    auto cb = [](uint32_t a, const char *name, void *arg) {
        (*static_cast<std::map<uint32_t, std::string> *>(arg))[a] = name;
    };
    // A portmapper that stalls holds none of the answers behind it.
    Stub stalled(1, true);
    setenv("FW_PMAP_PORT", std::to_string(stalled.port).c_str(), 1);
    setenv("FW_PMAP_TIMEOUT", "3000", 1);
    // The portmapper query may wait up to 3000 ms. Yet all three host answers must arrive within
    // 1500 ms, so they are not queued behind it.
    ASSERT_EQ(fw_checkpmap(htonl(INADDR_LOOPBACK)), 0);
    for (const char *a : {"10.0.0.1", "10.0.0.3", "10.9.9.9"})
        ASSERT_EQ(fwd_hostname(ip(a), cb, &got), 0);
    int64_t end = T_event_now() + 1500;
    while (got.size() < 3 && T_event_now() < end)
        T_event_once();
    ASSERT_EQ(got.size(), 3u);
    // The first confirmed reverse name is the answer. Unknown and unconfirmed addresses give an
    // empty name, and one child serves both kinds of query.
    EXPECT_EQ(got[ip("10.0.0.1")], "gw.other.test");
    EXPECT_EQ(got[ip("10.0.0.3")], "");  // its reverse name is not confirmed
    EXPECT_EQ(got[ip("10.9.9.9")], "");
    EXPECT_EQ(fwdom_stats()->child_starts, 1u);
    unsetenv("FW_PMAP_PORT");
    unsetenv("FW_PMAP_TIMEOUT");
    fwdom_stop();
    T_event_reset();
}

// A child that stops reading: the socket fills, then the bounded queue;
// past it questions are dropped and counted, and once the child reads
// again the queue drains.
TEST_F(Dom, AFullSocketQueuesThenDrops)
{
    T_event_reset();
    ASSERT_EQ(fw_checkdom(ip("10.0.0.1")), 0);
    pid_t child = fwdom_child_pid();
    ASSERT_GT(child, 0);
    // A stopped child reads nothing, so questions fill its socket and then the queue.
    kill(child, SIGSTOP);
    uint64_t dropped0 = fwdom_stats()->dropped;
    int refused = 0;
    // Asks distinct addresses until the first drop. Exactly one call is refused, the dropped one,
    // with the queue at FWDOM_QUEUE.
    for (int i = 0; i < 200000 && fwdom_stats()->dropped == dropped0; i++)
        refused += fw_checkdom(htonl(0x0a000000 + static_cast<uint32_t>(i))) < 0;
    EXPECT_EQ(fwdom_queued(), FWDOM_QUEUE);
    EXPECT_EQ(fwdom_stats()->dropped, dropped0 + 1);
    EXPECT_EQ(refused, 1);
    // Once the child is resumed, the event loop runs for up to 10 s until the queue empties.
    kill(child, SIGCONT);
    int64_t end = T_event_now() + 10000;
    while (fwdom_queued() > 0 && T_event_now() < end)
        T_event_once();
    EXPECT_EQ(fwdom_queued(), 0);
    fwdom_stop();
    T_event_reset();
}

}  // namespace
