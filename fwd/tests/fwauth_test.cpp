// Peer authentication: each method between two processes (over a socket
// pair and over TCP), the permissions file, the key files and the hostile
// peers: wrong secrets, replays, out-of-order challenges, unknown methods,
// false addresses, loose files.
#include "fwd/fwauth.h"

#include "fwauth/skey.h"
#include "fwd/fwcomm.h"
#include "fwobj/objdb.h"
#include "fwobj/objfile.h"
#include "fwu/error.h"
#include "fwu/fwdir.h"
#include "tests/support/tmpdir.h"
#include "wire_support.h"

#include <sys/stat.h>

#include <cstring>
#include <functional>
#include <set>

using namespace wire;

namespace {

// Runs peer authentication end to end. Each test builds throwaway installations (Install) holding
// a control.map and a conf directory, seeds their keys with keys_for, then forks so that one
// process verifies and the other identifies, over a socket pair or TCP. serve and call run the
// normal exchange and then a follow-up string and int, which shows the connection still carries
// traffic after the method is done. Hostile peers are lambdas that speak the wire protocol
// directly. Results come back as child exit codes shifted by 100, and account state is then read
// back from the key files.
constexpr uint32_t A_ADDR = 0x0100000a;   // 10.0.0.1
constexpr uint32_t B_ADDR = 0x0200000a;   // 10.0.0.2

// Filled by the error handler set in SetUp and searched for expected diagnostics; text a forked
// child adds lands in the child's own copy, so only the parent's messages are seen here.
std::string messages;

// One installation directory with its control.map.
struct Install {
    TmpDir dir;
    // conf is created 0700, owner-only; lib receives the control.map text.
    explicit Install(const std::string &control)
    {
        mkdir((dir.path() + "/lib").c_str(), 0755);
        mkdir((dir.path() + "/conf").c_str(), 0700);
        dir.write("lib/control.map", control);
    }
    void use() const
    {
        // Must run in whichever process is about to act, parent or child, since fwdir and the
        // fwusr state are per process after fork.
        fwdir = dir.path();
        fwusr_reset();
    }
    std::string conf(const char *f) const { return dir.path() + "/conf/" + f; }
};

// What fw putkey gives a host for a peer: the S/KEY secret it answers with,
// the chain the peer answers along, and the vnta password.
void keys_for(const Install &in, const char *peer, const char *secret, int len = 100)
{
    // With len 100 the skeykeys account starts at 100, so the first challenge a peer meets is 99;
    // the chain record starts with last equal to len.
    in.use();
    ASSERT_EQ(fwkey_put(secret, peer, 1), 0);
    fwkey_chain c;
    c.last = c.len = len;
    ASSERT_EQ(fwkey_putchain(peer, c), 0);
    ASSERT_EQ(skeymakey(peer, secret, peer, len), 0);
    ASSERT_EQ(vnta_set_password(secret, peer), 0);
}

// Returns the account's current sequence number, or -1 when skeykeys has no entry for name.
int account_n(const Install &in, const char *name)
{
    skey mp;
    std::string f = in.conf("skeykeys");
    return skeylookup(&mp, f.c_str(), name) == 0 ? mp.n : -1;
}

// The serving side of one conversation: the exchange, then a later call
// both ways (which has to pass the cipher the method left).
int serve(int fd, const char *service)
{
    // Results other than 1 (0 refused, -1 failed, as the tests expect) pass straight through; 90
    // and 91 mark a broken follow-up, so they can't be mistaken for an auth result.
    int r = fw_auth_verify(fd, service);
    if (r != 1)
        return r;
    if (writestring(fd, "after") < 0)
        return 90;
    int32_t v = 0;
    if (readint(fd, &v) < 0 || v != 42)
        return 91;
    return 1;
}

// The calling side: reads the method, identifies, then the later call.
int call(int fd, const char *service)
{
    // A missing method string is passed on as "", so the empty-method case still reaches
    // fw_auth_identify; 80 and 81 mark a broken follow-up.
    std::optional<std::string> m;
    if (readstring(fd, &m, FW_AUTH_MAXNAME) < 0)
        return -1;
    int r = fw_auth_identify(fd, service, m ? m->c_str() : "");
    if (r != 1)
        return r;
    std::optional<std::string> s;
    if (readstring(fd, &s) < 0 || !s || *s != "after")
        return 80;
    return writeint(fd, 42) == 0 ? 1 : 81;
}

// Runs server(fd) in a child with installation srv (its own address
// saddr, the peer caddr) and client(fd) here with installation cli over a
// socket pair. The two results.
struct Results {
    int server = -100, client = -100;
};
// The child exits with r + 100 so that negative results survive the 0–255 exit status: -1 becomes
// 99 and is read back as -1. Results must lie in -100..155; a child that doesn't exit normally
// reads as -200.
Results pair_run(const Install &srv, const Install &cli, std::function<int(int)> server,
                 std::function<int(int)> client, uint32_t saddr = A_ADDR, uint32_t caddr = B_ADDR)
{
    Results res;
    Pair p;
    pid_t pid = fork();
    if (pid == 0) {
        // Each process closes the other's end, so EOF is seen when the peer goes away.
        close(p.a);
        srv.use();
        fwcomm_setpeer(p.b, caddr);
        fwauth_set_myaddr(saddr);
        int r = server(p.b);
        _exit(r + 100);
    }
    close(p.b);
    p.b = -1;
    cli.use();
    fwcomm_setpeer(p.a, saddr);
    fwauth_set_myaddr(caddr);
    res.client = client(p.a);
    // Closed before waitpid, so a child still blocked reading gets EOF and can exit instead of
    // hanging the wait.
    fwcomm_close(p.a);
    p.a = -1;
    int st = 0;
    waitpid(pid, &st, 0);
    res.server = WIFEXITED(st) ? WEXITSTATUS(st) - 100 : -200;
    return res;
}

class Auth : public ::testing::Test {
protected:
    void SetUp() override
    {
        messages.clear();
        fw_seterrorfunc([](const char *msg, void *) { messages += msg; }, nullptr);
        setenv("FWD_WAIT_MS", "3000", 1);
        signal(SIGPIPE, SIG_IGN);   // as the daemon and the client do
        load_objects_text("(\n\t:netobj (\n\t\t: (gw-a\n\t\t\t:type (gateway)\n\t\t\t:ipaddr (10.0.0.1)\n\t\t)\n"
                          "\t\t: (lan\n\t\t\t:type (network)\n\t\t\t:ipaddr (10.1.0.0)\n\t\t\t:netmask (255.255.0.0)\n"
                          "\t\t)\n\t)\n)\n");
    }
    void TearDown() override
    {
        fw_seterrorfunc(nullptr, nullptr);
        fwusr_reset();
        fwauth_set_myaddr(0);
        unsetenv("FWD_WAIT_MS");
    }
};

std::string map_for(const char *method)
{
    return std::string("# both ends\nCLIENT: */") + method + "\n*: */" + method + "\n";
}

TEST_F(Auth, EachMethodBothWaysOverASocketPair)
{
    for (const char *method : {"none", "skey", "vnta"}) {
        SCOPED_TRACE(method);
        Install a(map_for(method)), b(map_for(method));
        keys_for(a, "10.0.0.2", "tiger-7");
        keys_for(b, "10.0.0.1", "tiger-7");
        Results r = pair_run(a, b, [](int fd) { return serve(fd, "load"); }, [](int fd) { return call(fd, "load"); });
        EXPECT_EQ(r.server, 1);
        EXPECT_EQ(r.client, 1);
        // And the other way round: b serves, a calls.
        r = pair_run(
            b, a, [](int fd) { return serve(fd, "stat"); }, [](int fd) { return call(fd, "stat"); }, B_ADDR, A_ADDR);
        EXPECT_EQ(r.server, 1);
        EXPECT_EQ(r.client, 1);
        // Each installation served once across the two runs, so each account went from 100 to 99.
        if (strcmp(method, "skey") == 0) {
            EXPECT_EQ(account_n(a, "10.0.0.2"), 99);
            EXPECT_EQ(account_n(b, "10.0.0.1"), 99);
        }
        if (strcmp(method, "none") == 0) {
            EXPECT_NE(messages.find("Warning: load runs without authentication"), std::string::npos) << messages;
        }
    }
}

TEST_F(Auth, EachMethodOverTcp)
{
    // deny must fail on both ends with -1, unlike the two real methods.
    for (const char *method : {"skey", "vnta", "deny"}) {
        SCOPED_TRACE(method);
        Install a(map_for(method)), b(map_for(method));
        // The client shows itself as 127.0.0.2, the server listens on 127.0.0.1.
        keys_for(a, "127.0.0.2", "lion-42");
        keys_for(b, "127.0.0.1", "lion-42");
        // Port 0 lets the system pick a free port, read back just after.
        int lfd = fw_establish_addr(htonl(0x7f000001), 0, 0);
        ASSERT_GE(lfd, 0);
        int port = fw_local_port(lfd);
        pid_t pid = fork();
        if (pid == 0) {
            a.use();
            int fd = fw_get_connection(lfd);
            // 50 marks a failed accept; it reads as -50 below and fails the check.
            _exit(fd < 0 ? 50 : serve(fd, "fetch") + 100);
        }
        close(lfd);
        b.use();
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in me{}, srv{};
        me.sin_family = srv.sin_family = AF_INET;
        me.sin_addr.s_addr = htonl(0x7f000002);
        srv.sin_addr.s_addr = htonl(0x7f000001);
        srv.sin_port = htons(static_cast<uint16_t>(port));
        ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&me), sizeof me), 0);
        ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr *>(&srv), sizeof srv), 0);
        // The socket is made non-blocking and registered with fwcomm, as the fwcomm read and write
        // calls are then used on it.
        fcntl(fd, F_SETFL, O_NONBLOCK);
        fwcomm_reset(fd);
        fwcomm_setpeer(fd, srv.sin_addr.s_addr);
        int rc = call(fd, "fetch");
        fwcomm_close(fd);
        int st = 0;
        waitpid(pid, &st, 0);
        bool deny = strcmp(method, "deny") == 0;
        EXPECT_EQ(rc, deny ? -1 : 1);
        EXPECT_EQ(WEXITSTATUS(st) - 100, deny ? -1 : 1);
    }
}

TEST_F(Auth, SkeyChainRunsDownAndRenews)
{
    Install a(map_for("skey")), b(map_for("skey"));
    keys_for(a, "10.0.0.2", "run-down", 7);
    keys_for(b, "10.0.0.1", "run-down", 7);
    // The renewal chain length; put back to 100 at the end, as later tests expect renewals of 100.
    fwchainlen = 10;
    auto srv = [](int fd) { return serve(fd, "stat"); };
    auto cli = [](int fd) { return call(fd, "stat"); };
    // Challenges 6, 5, 4 (below 5: a new chain of 10 goes with it), then 9.
    for (int expect_after : {6, 5, 10, 9, 8}) {
        Results r = pair_run(a, b, srv, cli);
        EXPECT_EQ(r.server, 1);
        EXPECT_EQ(r.client, 1);
        EXPECT_EQ(account_n(a, "10.0.0.2"), expect_after);
    }
    b.use();
    fwkey_chain c;
    ASSERT_EQ(fwkey_getchain("10.0.0.1", &c), 0);
    EXPECT_EQ(c.len, 10);
    EXPECT_EQ(c.last, 8);
    EXPECT_EQ(c.pending, 0);
    // The secret changed: the stored one is no longer the one put.
    const char *k = fwkey_get("10.0.0.1");
    ASSERT_NE(k, nullptr);
    EXPECT_STRNE(k, "run-down");
    EXPECT_EQ(strlen(k), 8u);
    fwchainlen = 100;
}

// A server that takes the answer and the renewal and then goes away: the
// client keeps its current secret beside the new one, and the real server,
// still on the old chain, is answered.
TEST_F(Auth, LostRenewalDoesNotLockOut)
{
    Install a(map_for("skey")), b(map_for("skey"));
    keys_for(a, "10.0.0.2", "lost-one", 5);
    keys_for(b, "10.0.0.1", "lost-one", 5);
    // This fake sends skey with challenge 4, which is below 5, so the client offers a renewal. The
    // fake returns 0 only if the offered chain is 100 long and a key came with it. It never sends
    // a result, so the client ends with -1.
    Results r = pair_run(a, b,
                         [](int fd) {
                             writestring(fd, "skey");
                             writeint(fd, 4);
                             std::optional<std::string> otp, key;
                             int32_t n = 0;
                             readstring(fd, &otp);
                             readint(fd, &n);
                             readstring(fd, &key);
                             return n == 100 && key ? 0 : 1;
                         },
                         [](int fd) { return call(fd, "stat"); });
    EXPECT_EQ(r.server, 0);
    EXPECT_EQ(r.client, -1);
    b.use();
    fwkey_chain c;
    ASSERT_EQ(fwkey_getchain("10.0.0.1", &c), 0);
    // The renewal is only pending: the old secret is still the one stored, which lets the client
    // answer the real server's challenge 4 from the old chain.
    EXPECT_EQ(c.pending, 1);
    EXPECT_STREQ(fwkey_get("10.0.0.1"), "lost-one");
    // The real server still asks 4.
    r = pair_run(a, b, [](int fd) { return serve(fd, "stat"); }, [](int fd) { return call(fd, "stat"); });
    EXPECT_EQ(r.server, 1);
    EXPECT_EQ(r.client, 1);
    EXPECT_EQ(account_n(a, "10.0.0.2"), 100);   // renewed this time
}

TEST_F(Auth, HostilePeersAreRefusedAndNothingStored)
{
    Install a(map_for("skey")), b(map_for("skey"));
    keys_for(a, "10.0.0.2", "right-1");
    keys_for(b, "10.0.0.1", "wrong-2");
    auto srv = [](int fd) { return serve(fd, "load"); };
    auto cli = [](int fd) { return call(fd, "load"); };

    // A wrong secret: refused, the account stays where it was.
    Results r = pair_run(a, b, srv, cli);
    EXPECT_EQ(r.server, -1);
    EXPECT_EQ(r.client, -1);
    EXPECT_EQ(account_n(a, "10.0.0.2"), 100);

    // A replayed one-time password passes once.
    char otp[17];
    // The password for step 99 under the right secret. The first run meets challenge 99 and
    // passes, moving the account to 99. The second meets 98, so the same password fails.
    ASSERT_EQ(skey_make_passwd(otp, "right-1", "10.0.0.2", 99), 0);
    std::string o = otp;
    for (int expect : {1, -1}) {
        r = pair_run(a, b, srv, [o](int fd) {
            std::optional<std::string> m;
            int32_t c;
            readstring(fd, &m);
            readint(fd, &c);
            writestring(fd, o.c_str());
            // The int after the password, which the renewal fake reads as the new chain length; 0
            // here.
            writeint(fd, 0);
            int32_t res = 0;
            if (readint(fd, &res) < 0 || res != 1)
                return -1;
            std::optional<std::string> after;
            readstring(fd, &after);
            return writeint(fd, 42) == 0 ? 1 : -1;
        });
        EXPECT_EQ(r.server, expect);
        EXPECT_EQ(r.client, expect);
    }
    EXPECT_EQ(account_n(a, "10.0.0.2"), 99);

    // Fake servers: challenges out of order, unknown and empty methods.
    keys_for(b, "10.0.0.1", "right-1");
    struct Fake {
        const char *method;
        int32_t challenge;
    };
    // b's chain stands at 100. Challenges 1 and INT32_MIN are out of range, 100 repeats its
    // position and 97 jumps past 99. kerberos, the empty name and none are methods its map doesn't
    // allow. The client must send nothing, and last must stay 100.
    for (Fake f : {Fake{"skey", 1}, Fake{"skey", INT32_MIN}, Fake{"skey", 100}, Fake{"skey", 97},
                   Fake{"kerberos", 0}, Fake{"", 0}, Fake{"none", 0}}) {
        SCOPED_TRACE(std::string(f.method) + " " + std::to_string(f.challenge));
        r = pair_run(a, b,
                     [f](int fd) {
                         writestring(fd, f.method);
                         writeint(fd, f.challenge);
                         std::optional<std::string> otp;
                         // Anything the client says is a failure of the test.
                         return readstring(fd, &otp) == 0 && otp ? 1 : 0;
                     },
                     cli);
        EXPECT_EQ(r.server, 0);
        EXPECT_EQ(r.client, -1);
        b.use();
        fwkey_chain c;
        ASSERT_EQ(fwkey_getchain("10.0.0.1", &c), 0);
        EXPECT_EQ(c.last, 100);
    }
    EXPECT_NE(messages.find("Peer asked for none authentication but I want skey authentication"),
              std::string::npos);
}

TEST_F(Auth, OneAccountIsLockedFromChallengeToUpdate)
{
    Install a(map_for("skey")), b(map_for("skey"));
    keys_for(a, "10.0.0.2", "locked-1");
    // Two verifiers of the same client at once; the first client answers
    // slowly. The second challenge comes only after the first update.
    auto srv = [](int fd) { return serve(fd, "stat"); };
    std::vector<int32_t> seen(2, -1);
    // Both verifiers serve a's account for the same client, over separate socket pairs.
    Pair p1, p2;
    pid_t s1 = fork();
    if (s1 == 0) {
        a.use();
        fwcomm_setpeer(p1.b, B_ADDR);
        _exit(srv(p1.b) + 100);
    }
    // The head start lets s1 take the account first.
    usleep(50 * 1000);
    pid_t s2 = fork();
    if (s2 == 0) {
        a.use();
        fwcomm_setpeer(p2.b, B_ADDR);
        _exit(srv(p2.b) + 100);
    }
    auto answer = [](int fd, int32_t *c, int delay_ms) {
        std::optional<std::string> m;
        readstring(fd, &m);
        if (readint(fd, c) < 0)
            return;
        usleep(delay_ms * 1000);
        char otp[17];
        skey_make_passwd(otp, "locked-1", "10.0.0.2", *c);
        writestring(fd, otp);
        writeint(fd, 0);
        int32_t res;
        readint(fd, &res);
        std::optional<std::string> after;
        readstring(fd, &after);
        writeint(fd, 42);
    };
    // p2 is answered only after p1 is done, but s2 writes its challenge into the socket as soon as
    // it gets the account. So c2 being 98, not 99, shows s2 waited for s1's update.
    int32_t c1 = -1, c2 = -1;
    answer(p1.a, &c1, 300);
    answer(p2.a, &c2, 0);
    int st1, st2;
    waitpid(s1, &st1, 0);
    waitpid(s2, &st2, 0);
    EXPECT_EQ(c1, 99);
    EXPECT_EQ(c2, 98);
    // 101 means serve returned 1 in both children.
    EXPECT_EQ(WEXITSTATUS(st1), 101);
    EXPECT_EQ(WEXITSTATUS(st2), 101);
}

TEST_F(Auth, VntaWrongSecretOnEitherSide)
{
    Install a(map_for("vnta")), b(map_for("vnta"));
    keys_for(a, "10.0.0.2", "shared-1");
    keys_for(b, "10.0.0.1", "other-22");
    // The two secrets differ, so the proofs can't match in either direction.
    Results r = pair_run(a, b, [](int fd) { return serve(fd, "log"); }, [](int fd) { return call(fd, "log"); });
    // The client finds the server's proof wrong, sends an empty answer and
    // hangs up: the server refuses (0), or fails writing its refusal to a
    // closed connection (-1).
    EXPECT_LE(r.server, 0);
    EXPECT_EQ(r.client, -1);
    // A client that skips the proof check (sends a made-up answer): refused.
    r = pair_run(a, b, [](int fd) { return serve(fd, "log"); },
                 [](int fd) {
                     std::optional<std::string> m;
                     readstring(fd, &m);
                     // Reads the server's first set, then sends a vnta set with version, nonce and
                     // proof fields of the right lengths but made-up content; the server's result
                     // int, 0, is returned.
                     fwset *first = nullptr;
                     readfwset(fd, &first, nullptr);
                     fwset_held h(first);
                     fwset_held ans(new fwset(FwAtom("vnta")));
                     ans->append(FwAtom("version"), new fwset(FwAtom("1")));
                     ans->append(FwAtom("nonce"), new fwset(FwAtom(std::string(32, 'a').c_str())));
                     ans->append(FwAtom("proof"), new fwset(FwAtom(std::string(64, 'b').c_str())));
                     writefwset(fd, ans.get(), nullptr);
                     int32_t res = -1;
                     readint(fd, &res);
                     return res;
                 });
    EXPECT_EQ(r.server, 0);
    EXPECT_EQ(r.client, 0);
}

TEST_F(Auth, DecisionsFollowTheSocketNotTheClaim)
{
    Install a("10.0.0.9: */none\n*: */deny\n"), b("CLIENT: */*\n");
    Results r = pair_run(a, b,
                         [](int fd) {
                             fwcomm_get(fd)->claimed = 0x0900000a;   // says 10.0.0.9
                             return serve(fd, "load");
                         },
                         [](int fd) { return call(fd, "load"); });
    EXPECT_EQ(r.server, -1);
    EXPECT_EQ(r.client, -1);
}

TEST_F(Auth, ControlMapChoosesByLineOrder)
{
    Install a("# comment\n\n  lan: load,fetch/skey stat/vnta\n"
              "10.1.2.3: */deny\n"
              "masters: */vnta\n"
              "*: */none\n"
              "CLIENT: load/skey\n");
    a.dir.write("conf/masters", "# stations\ngw-a\n192.0.2.7\n");
    a.use();
    struct Row {
        const char *addr, *svc, *want;
    } rows[] = {
        {"10.1.2.3", "load", "skey"},   {"10.1.2.3", "stat", "vnta"}, {"10.1.2.3", "log", "deny"},
        {"10.0.0.1", "load", "vnta"},   {"192.0.2.7", "db_download", "vnta"},
        {"172.16.0.1", "load", "none"}, {"0.0.0.0", "load", "skey"},  {"0.0.0.0", "stat", nullptr},
    };
    for (const Row &row : rows) {
        in_addr ad;
        inet_pton(AF_INET, row.addr, &ad);
        const char *got = fwusr_get(ad.s_addr, row.svc);
        if (row.want)
            EXPECT_STREQ(got, row.want) << row.addr << " " << row.svc;
        else
            EXPECT_EQ(got, nullptr) << row.addr << " " << row.svc;
    }
}

TEST_F(Auth, MalformedControlMapIsRefusedWhole)
{
    struct Row {
        const char *text, *message;
    } rows[] = {
        {"10.0.0.1 */deny\n*: */none\n", "Badly formatted line: \"10.0.0.1 */deny\""},
        {"10.0.0.1: load-deny\n*: */none\n", "Authentication Error: Badly formatted segment: \"load-deny\""},
        {"10.0.0.1: load/\n", "Authentication Error: Badly formatted segment: \"load/\""},
        {"10.0.0.1: /deny\n", "Authentication Error: Badly formatted segment: \"/deny\""},
        {"10.0.0.1: laod/deny\n*: */none\n", "Authentication error: Illegal command <laod> in control.map"},
        {"gw.example.com: */deny\n", "Authentication error: Cannot parse <gw.example.com>"},
        {"10.0.0.1,,: */deny\n", "Authentication error: Cannot parse <>"},
        {"masters: */skey\n", "Authentication error: Cannot parse <masters>"},
    };
    // Each text must be refused as a whole with -1, along with its own message.
    for (const Row &row : rows) {
        messages.clear();
        std::vector<fwusr_entry> t;
        EXPECT_EQ(fwusr_parse(row.text, strlen(row.text), nullptr, &t), -1) << row.text;
        EXPECT_NE(messages.find(row.message), std::string::npos) << row.text << messages;
    }
    // Through fwusr_init: refused, and fwusr_get then finds nothing.
    Install bad("10.0.0.1: laod/deny\n*: */none\n");
    bad.use();
    messages.clear();
    EXPECT_EQ(fwusr_init(), -1);
    EXPECT_NE(messages.find("Aborting"), std::string::npos);
    EXPECT_EQ(fwusr_get(0x0100000a, "load"), nullptr);
    Install none("");
    // A control.map that is absent, not merely empty, must also fail fwusr_init.
    unlink((none.dir.path() + "/lib/control.map").c_str());
    none.use();
    messages.clear();
    EXPECT_EQ(fwusr_init(), -1);
    EXPECT_NE(messages.find("Authentication error: Cannot open control.map file. Aborting"), std::string::npos);
}

TEST_F(Auth, KeyFilesAreTheOwnersAlone)
{
    Install a(map_for("skey"));
    keys_for(a, "10.0.0.2", "mode-600");
    struct stat st;
    // Each file that keys_for writes must end up 0600.
    for (const char *f : {"serverkeys.pag", "serverkeys.dir", "vntakeys.pag", "skeykeys"}) {
        ASSERT_EQ(stat(a.conf(f).c_str(), &st), 0) << f;
        EXPECT_EQ(st.st_mode & 0777, 0600u) << f;
    }
    // The stored form is hidden, and reveals back.
    std::string raw = a.dir.read("conf/serverkeys.pag");
    EXPECT_EQ(raw.find("mode-600"), std::string::npos);
    EXPECT_STREQ(fwkey_get("10.0.0.2"), "mode-600");
    // Once the group can read it, fwkey_get refuses the file rather than reading it.
    chmod(a.conf("serverkeys.pag").c_str(), 0640);
    messages.clear();
    EXPECT_EQ(fwkey_get("10.0.0.2"), nullptr);
    EXPECT_NE(messages.find("may be read or written by others"), std::string::npos);
    // The same rule holds when writing skeykeys: it is world-readable, so skeymakey refuses.
    chmod(a.conf("skeykeys").c_str(), 0644);
    EXPECT_EQ(skeymakey("10.0.0.3", "abcd", "10.0.0.3", 10), -1);
    // A link in place of a key file is not followed.
    Install b(map_for("skey"));
    b.use();
    // b's key file is a link to a's; fwkey_put must refuse rather than write through it.
    symlink(a.conf("serverkeys.pag").c_str(), b.conf("serverkeys.pag").c_str());
    EXPECT_EQ(fwkey_put("abcd", "10.0.0.5", 1), -1);
}

TEST(AuthPrimitives, HidingKeysAndPasswords)
{
    const unsigned char in[] = "a secret of some length";
    unsigned char hidden[sizeof in], back[sizeof in];
    fwhidestr(hidden, in, sizeof in);
    EXPECT_NE(memcmp(hidden, in, sizeof in), 0);
    fwshowstr(back, hidden, sizeof in);
    EXPECT_EQ(memcmp(back, in, sizeof in), 0);

    std::set<std::string> keys;
    // 200 keys, each 8 characters from the listed set and all distinct.
    for (int i = 0; i < 200; i++) {
        char k[9];
        ASSERT_EQ(skey_make_key(k), 0);
        ASSERT_EQ(strlen(k), 8u);
        EXPECT_EQ(strspn(k, "abcdefghigklmnopqrstuvwxyz0123456789_"), 8u);
        keys.insert(k);
    }
    EXPECT_EQ(keys.size(), 200u);

    char otp[17], key[8], hex[17];
    ASSERT_EQ(skey_make_passwd(otp, "secret", "10.0.0.1", 5), 0);
    ASSERT_EQ(skey_passwd(key, "10.0.0.1", "secret", 5), 0);
    // The one-time password is the btoa8 text form of the key that skey_passwd derives from the
    // same host, secret and step.
    EXPECT_STREQ(otp, btoa8(hex, key));
    // A negative step is refused.
    EXPECT_EQ(skey_make_passwd(otp, "secret", "10.0.0.1", -1), -1);

    // Method lookup ignores letter case and returns the lower-case entry; empty and unknown names
    // give nullptr.
    EXPECT_NE(fw_auth_get("SKEY", 0), nullptr);
    EXPECT_STREQ(fw_auth_get("Vnta", 0)->name, "vnta");
    EXPECT_EQ(fw_auth_get("", 0), nullptr);
    EXPECT_EQ(fw_auth_get("kerberos", 0), nullptr);
}

}  // namespace
