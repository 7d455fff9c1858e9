// The management connection: primitives, the two value families, the
// channel cipher across pieces, bounded waits and the per-descriptor record.
#include "fwd/fwcomm.h"

#include "fwcrypto/qrx1.h"
#include "fwset/EncodeSet.h"
#include "fwset/fwset.h"
#include "wire_support.h"

#include <sys/resource.h>

#include <chrono>
#include <cstring>
#include <random>

using namespace wire;

namespace {

const unsigned char KEY[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

std::string random_bytes(size_t n, unsigned seed)
{
    std::mt19937 g(seed);
    std::string s(n, '\0');
    for (char &c : s)
        c = static_cast<char>(g());
    return s;
}

int64_t ms_since(std::chrono::steady_clock::time_point t0)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
}

// Expects f to abort with errno err.
template <class F> void expect_abort(F &&f, int err, const char *what)
{
    errno = 0;
    int r = fw_conversation([&] {
        f();
        return 0;
    });
    EXPECT_EQ(r, -1) << what;
    EXPECT_EQ(errno, err) << what << ": " << strerror(errno);
}

} // namespace

// Every primitive goes out and comes back, in clear and enciphered; the
// enciphered bytes on the wire are not the clear ones.
TEST(Fwcomm, PrimitivesRoundTripInClearAndEnciphered)
{
    for (bool cipher : {false, true}) {
        SCOPED_TRACE(cipher ? "cipher" : "clear");
        Pair p;
        if (cipher) {
            ASSERT_EQ(fwcomm_setcrypto(p.a, KEY, 0), 0);
            ASSERT_EQ(fwcomm_setcrypto(p.b, KEY, 1), 0);
        }
        fwset *set = new fwset(FwAtom("gw"));
        set->append(FwAtom("type"), new fwset(FwAtom("gateway")));
        fwset_save(set);
        std::vector<uint32_t> arr = {0, 1, 0xffffffff, 0x12345678};
        ASSERT_EQ(fw_conversation([&] {
                      WriteInt(p.a, -5);
                      WriteBuf(p.a, std::string("abc\0def", 7));
                      WriteBuf(p.a, std::string());
                      WriteString(p.a, "localhost");
                      WriteString(p.a, nullptr);
                      WriteString(p.a, "");
                      WriteIntArray(p.a, arr.data(), arr.size());
                      EXPECT_EQ(WriteFwset(p.a, set, nullptr), 1);
                      EXPECT_EQ(WriteFwset(p.a, nullptr, nullptr), 0);
                      return 0;
                  }),
                  0);
        ASSERT_EQ(fw_conversation([&] {
                      EXPECT_EQ(ReadInt(p.b), -5);
                      EXPECT_EQ(ReadBuf(p.b), std::string("abc\0def", 7));
                      EXPECT_EQ(ReadBuf(p.b), "");
                      EXPECT_EQ(ReadString(p.b), std::optional<std::string>("localhost"));
                      EXPECT_EQ(ReadString(p.b), std::nullopt);
                      EXPECT_EQ(ReadString(p.b), std::optional<std::string>(""));
                      EXPECT_EQ(ReadIntArray(p.b), arr);
                      fwset *got = ReadFwset(p.b, nullptr);
                      EXPECT_TRUE(got && got->getname() == FwAtom("gw") && got->getnattr() == 1);
                      if (got && got->references() == 0)
                          fwset_destroy(got);
                      EXPECT_EQ(ReadFwset(p.b, nullptr), nullptr);
                      return 0;
                  }),
                  0);
        fwset_destroy(set);
    }
    // What the wire holds: an enciphered int is not the clear one.
    Pair p;
    fwcomm_setcrypto(p.a, KEY, 0);
    ASSERT_EQ(writeint(p.a, 0x20000000), 0);
    std::string wire = drain(p.b);
    EXPECT_EQ(wire.size(), 4u);
    EXPECT_NE(wire, Bytes().i(0x20000000).s);
}

// The two ends' streams pair up: state 1 of one end (its sending) is state
// 0 of the other (its receiving), as built from the key.
TEST(Fwcomm, CipherDirectionsPairUp)
{
    qrx1_stream st;
    unsigned char k2[16];
    memcpy(k2, KEY, 16);
    qrx1_stream_init(&st, KEY);
    qrx1_stream_xor(&st, k2, 16);
    qrx1_stream fresh;
    qrx1_stream_init(&fresh, k2);
    // End 0 sends with the stream built from the once-enciphered key.
    Pair p;
    fwcomm_setcrypto(p.a, KEY, 0);
    std::string msg = "twelve bytes and then some";
    ASSERT_EQ(writebuf(p.a, msg.data(), msg.size()), 0);
    std::string wire = drain(p.b).substr(0);
    std::string expect = Bytes().buf(msg);
    qrx1_stream_xor(&fresh, reinterpret_cast<unsigned char *>(expect.data()), expect.size());
    EXPECT_EQ(wire, expect);
}

// A message written in one call is read in pieces of 1, 3, 7 and 4096
// bytes, and one written in pieces is read in one call, with and without
// the cipher; the relay makes every read see at most one piece.
TEST(Fwcomm, PiecewiseReadsAndWrites)
{
    const std::string long_msg = random_bytes(9000, 7);
    for (bool cipher : {false, true})
        for (size_t piece : {size_t(1), size_t(3), size_t(7), size_t(4096)}) {
            // Byte-sized pieces cost a hand-over each: a shorter message.
            const std::string msg = long_msg.substr(0, piece < 7 ? 1500 : long_msg.size());
            SCOPED_TRACE(std::string(cipher ? "cipher" : "clear") + " piece " + std::to_string(piece));
            Pair w, r;
            if (cipher) {
                fwcomm_setcrypto(w.a, KEY, 0);
                fwcomm_setcrypto(r.b, KEY, 1);
            }
            ASSERT_EQ(_writebuf(w.a, msg.data(), msg.size(), 0), 0);
            Relay relay(w.b, r.a, piece);
            // Read in pieces of a different rhythm from the writer's.
            std::string got(msg.size(), '\0');
            size_t at = 0;
            for (size_t step : {size_t(1), size_t(5), size_t(4096), size_t(13)})
                if (at + step <= got.size()) {
                    ASSERT_EQ(_readbuf(r.b, got.data() + at, step, 0), 0);
                    at += step;
                }
            ASSERT_EQ(_readbuf(r.b, got.data() + at, got.size() - at, 0), 0);
            EXPECT_EQ(got, msg);
        }
    // Written in pieces, read whole.
    const std::string &msg = long_msg;
    for (bool cipher : {false, true}) {
        Pair p;
        if (cipher) {
            fwcomm_setcrypto(p.a, KEY, 1);
            fwcomm_setcrypto(p.b, KEY, 0);
        }
        for (size_t at = 0; at < msg.size(); at += 7)
            ASSERT_EQ(_writebuf(p.a, msg.data() + at, std::min<size_t>(7, msg.size() - at), 0), 0);
        std::string got(msg.size(), '\0');
        ASSERT_EQ(_readbuf(p.b, got.data(), got.size(), 0), 0);
        EXPECT_EQ(got, msg);
    }
}

// The caller's bytes are never changed by enciphering.
TEST(Fwcomm, WritingLeavesTheCallersBytes)
{
    Pair p;
    fwcomm_setcrypto(p.a, KEY, 0);
    std::string msg = random_bytes(200000, 3);
    std::string copy = msg;
    ASSERT_EQ(_writebuf(p.a, msg.data(), msg.size(), 0), 0);
    EXPECT_EQ(msg, copy);
}

// Lengths a reader refuses before reading or allocating, in both families.
TEST(Fwcomm, BadLengthsAreRefused)
{
    Env cap("FWD_MAXBUF", "1000");
    struct Case {
        const char *what;
        std::string bytes;
        int which;  // 0 ReadBuf, 1 ReadString, 2 ReadIntArray, 3 ReadBuf into 8 bytes
        int err;
    };
    const Case cases[] = {
        {"negative buffer", Bytes().i(-1), 0, EMSGSIZE},
        {"huge buffer", Bytes().i(0x7fffffff), 0, EMSGSIZE},
        {"cap + 1", Bytes().i(1001).raw(std::string(1001, 'x')), 0, EMSGSIZE},
        {"string of 4097", Bytes().i(4097).raw(std::string(4097, 'x')), 1, EMSGSIZE},
        {"string without NUL", Bytes().i(3).raw("abc"), 1, EPROTO},
        {"negative string", Bytes().i(-2), 1, EMSGSIZE},
        {"array of 6 bytes", Bytes().i(6).raw("abcdef"), 2, EPROTO},
        {"given buffer too short", Bytes().i(9).raw("123456789"), 3, EMSGSIZE},
        {"cut buffer", Bytes().i(10).raw("abc"), 0, ECONNRESET},
        {"cut length", std::string("\0\0", 2), 0, ECONNRESET},
    };
    for (const Case &c : cases) {
        for (bool returning : {false, true}) {
            Pair p;
            put_raw(p.a, c.bytes);
            shutdown(p.a, SHUT_WR);
            errno = 0;
            if (!returning) {
                expect_abort(
                    [&] {
                        char room[8];
                        switch (c.which) {
                        case 0: ReadBuf(p.b); break;
                        case 1: ReadString(p.b); break;
                        case 2: ReadIntArray(p.b); break;
                        case 3: ReadBuf(p.b, room, sizeof room); break;
                        }
                    },
                    c.err, c.what);
            } else if (c.which == 0 || c.which == 1) {
                std::string s;
                std::optional<std::string> o;
                int r = c.which == 0 ? readbuf(p.b, &s) : readstring(p.b, &o);
                EXPECT_EQ(r, -1) << c.what;
                EXPECT_EQ(errno, c.err) << c.what;
            }
        }
    }
}

// A peer that closes mid-message fails the reader at once; one that stays
// silent after the per-wait time (EAGAIN); one that trickles a byte per
// wait at its deadline.
TEST(Fwcomm, StallsTricklesAndClosesEndInTime)
{
    {
        Env w("FWD_WAIT_MS", "20000");
        Pair p;
        put_raw(p.a, Bytes().i(100).raw("0123456789"));
        close(p.a);
        p.a = -1;
        auto t0 = std::chrono::steady_clock::now();
        std::string s;
        EXPECT_EQ(readbuf(p.b, &s), -1);
        EXPECT_EQ(errno, ECONNRESET);
        EXPECT_LT(ms_since(t0), 1000);
    }
    {
        Env w("FWD_WAIT_MS", "200");
        Pair p;
        put_raw(p.a, Bytes().i(100).raw("0123456789"));
        auto t0 = std::chrono::steady_clock::now();
        std::string s;
        EXPECT_EQ(readbuf(p.b, &s), -1);
        EXPECT_EQ(errno, EAGAIN);
        int64_t took = ms_since(t0);
        EXPECT_GE(took, 150);
        EXPECT_LT(took, 2000);
    }
    {
        // One byte every 100 ms, each well within the 300 ms wait: only the
        // phase's deadline (800 ms) ends it.
        Env w("FWD_WAIT_MS", "300");
        Env ph("FWD_REQUEST_MS", "800");
        Pair p;
        put_raw(p.a, Bytes().i(1000));
        pid_t pid = fork();
        if (pid == 0) {
            for (;;) {
                if (write(p.a, "x", 1) < 0)
                    _exit(0);
                usleep(100000);
            }
        }
        fwcomm_phase_start(p.b, FWP_REQUEST);
        auto t0 = std::chrono::steady_clock::now();
        std::string s;
        EXPECT_EQ(readbuf(p.b, &s), -1);
        EXPECT_EQ(errno, EAGAIN);
        int64_t took = ms_since(t0);
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        EXPECT_GE(took, 700);
        EXPECT_LT(took, 2500);
    }
    {
        // A writer whose peer never reads gives up at the wait, too.
        Env w("FWD_WAIT_MS", "200");
        Pair p;
        std::string big(16 << 20, 'x');
        auto t0 = std::chrono::steady_clock::now();
        EXPECT_EQ(writebuf(p.a, big.data(), big.size()), -1);
        EXPECT_EQ(errno, EAGAIN);
        EXPECT_LT(ms_since(t0), 3000);
    }
}

// The returning family reports failure as -1 with errno, and the aborting
// family unwinds to the conversation's boundary.
TEST(Fwcomm, FamiliesReportFailuresTheirWay)
{
    Pair p;
    put_raw(p.a, Bytes().i(4).raw("ab"));
    shutdown(p.a, SHUT_WR);
    int32_t v;
    EXPECT_EQ(readint(p.b, &v), 0);
    EXPECT_EQ(v, 4);
    EXPECT_EQ(readint(p.b, &v), -1);
    EXPECT_EQ(errno, ECONNRESET);
    bool after = false;
    EXPECT_EQ(fw_conversation([&] {
                  ReadInt(p.b);
                  after = true;
                  return 0;
              }),
              -1);
    EXPECT_FALSE(after);
}

// A reused descriptor number starts with an empty record.
TEST(Fwcomm, ReusedDescriptorInheritsNothing)
{
    int fd;
    {
        Pair p;
        fd = p.a;
        fwcomm_setcrypto(p.a, KEY, 0);
        fwcomm_setversion(p.a, 0x10000000);
        fwcomm_setpeer(p.a, 0x0100007f);
        fwcomm_phase_start(p.a, FWP_REPLY);
    }
    Pair q;
    ASSERT_TRUE(q.a == fd || q.b == fd);
    EXPECT_FALSE(fwcomm_encrypted(fd));
    EXPECT_EQ(fwcomm_version(fd), FW_VERSION);
    EXPECT_EQ(fwcomm_peer(fd), 0u);
    EXPECT_EQ(fwcomm_get(fd)->deadline, 0);
    // And clearing a cipher with a null key.
    fwcomm_setcrypto(q.a, KEY, 1);
    EXPECT_TRUE(fwcomm_encrypted(q.a));
    fwcomm_setcrypto(q.a, nullptr, 0);
    EXPECT_FALSE(fwcomm_encrypted(q.a));
    EXPECT_EQ(fwcomm_setcrypto(q.a, KEY, 2), -1);
}

// Versions as the server records them, and the address exchange over
// loopback TCP: the peer is the socket's address, whatever it claims.
TEST(Fwcomm, VersionsAndAddresses)
{
    struct Case {
        int32_t sent, recorded;
    };
    for (Case c : {Case{0x20000000, 0x20000000}, Case{0x7fffffff, 0x20000000}, Case{0x10300000, 0x10300000},
                   Case{int32_t(0x80000000), int32_t(0x80000000)}}) {
        Pair p;
        put_raw(p.a, Bytes().i(c.sent));
        ASSERT_EQ(fw_get_version(p.b), 0);
        EXPECT_EQ(fwcomm_version(p.b), c.recorded);
    }
    {
        Pair p;
        shutdown(p.a, SHUT_WR);
        int fd = p.b;
        EXPECT_EQ(fw_get_version(fd), -1);
        p.b = -1;  // closed by the failure
    }

    Tcp t;
    t.connect_client();
    ASSERT_GE(t.c, 0);
    t.accept_server();
    ASSERT_GE(t.s, 0);
    EXPECT_EQ(fwcomm_peer(t.s), htonl(INADDR_LOOPBACK));
    EXPECT_EQ(fwcomm_peer(t.c), htonl(INADDR_LOOPBACK));
    // The client claims to be 10.1.2.3; the server keeps the socket's peer.
    put_raw(t.c, Bytes().i(0x0a010203));
    ASSERT_EQ(fw_exchange_ips(t.s), 0);
    EXPECT_EQ(fwcomm_peer(t.s), htonl(INADDR_LOOPBACK));
    EXPECT_EQ(fwcomm_get(t.s)->claimed, htonl(0x0a010203));
    // The server wrote its own (loopback) address.
    pollfd pf{t.c, POLLIN, 0};
    poll(&pf, 1, 1000);
    EXPECT_EQ(drain(t.c), Bytes().i(0x7f000001).s);
    // Below the current version nothing is exchanged.
    fwcomm_setversion(t.s, 0x12000000);
    ASSERT_EQ(fw_exchange_ips(t.s), 0);
    EXPECT_EQ(fwcomm_peer(t.s), htonl(INADDR_LOOPBACK));
    EXPECT_EQ(drain(t.c), "");
}

// Connecting: refused at once; a name that does not resolve gives ENOENT;
// fw_callsocket writes the version.
TEST(Fwcomm, Connecting)
{
    int port;
    {
        Tcp t;
        port = t.port;
    }
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(fw_get_connected_tcp_ms(htonl(INADDR_LOOPBACK), port, 2000), -1);
    EXPECT_EQ(errno, ECONNREFUSED);
    EXPECT_LT(ms_since(t0), 1000);
    EXPECT_EQ(fw_callsocket("1.2.3.4.5", port, 1), -1);
    EXPECT_EQ(errno, ENOENT);

    Tcp t;
    int fd = fw_callsocket("127.0.0.1", t.port, 2);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(fwcomm_version(fd), FW_VERSION);
    // The version is held back until something follows it or it is sent.
    ASSERT_EQ(fwcomm_flush(fd, 0), 0);
    t.accept_server();
    ASSERT_GE(t.s, 0);
    pollfd pf{t.s, POLLIN, 0};
    poll(&pf, 1, 1000);
    EXPECT_EQ(drain(t.s), Bytes().i(0x20000000).s);
    fwcomm_close(fd);
}

// A connect that is not answered gives up at its time (EAGAIN), without
// signals: a listener whose queue is full drops further handshakes.
TEST(Fwcomm, ConnectGivesUpInTime)
{
    int l = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sin;
    ASSERT_EQ(bind(l, reinterpret_cast<sockaddr *>(&sin), sizeof sin), 0);
    ASSERT_EQ(listen(l, 0), 0);
    ASSERT_EQ(getsockname(l, reinterpret_cast<sockaddr *>(&sin), &len), 0);
    int port = ntohs(sin.sin_port);
    std::vector<int> held;
    int timed_out = 0;
    for (int i = 0; i < 8 && !timed_out; i++) {
        auto t0 = std::chrono::steady_clock::now();
        int fd = fw_get_connected_tcp_ms(htonl(INADDR_LOOPBACK), port, 300);
        int64_t took = ms_since(t0);
        if (fd >= 0) {
            held.push_back(fd);
            continue;
        }
        EXPECT_EQ(errno, EAGAIN);
        EXPECT_GE(took, 250);
        EXPECT_LT(took, 1500);
        timed_out = 1;
    }
    for (int fd : held)
        fwcomm_close(fd);
    close(l);
    if (!timed_out)
        GTEST_SKIP() << "the system answered every handshake";
}

// Descriptors above 1023 wait like any other (poll, not select).
TEST(Fwcomm, HighDescriptors)
{
    rlimit rl;
    getrlimit(RLIMIT_NOFILE, &rl);
    if (rl.rlim_cur < 2100) {
        rl.rlim_cur = std::min<rlim_t>(rl.rlim_max, 2100);
        setrlimit(RLIMIT_NOFILE, &rl);
    }
    if (rl.rlim_cur < 2100)
        GTEST_SKIP() << "descriptor limit too low";
    Env w("FWD_WAIT_MS", "2000");
    Pair p;
    int hi = dup3(p.b, 2000, O_CLOEXEC);
    ASSERT_EQ(hi, 2000);
    fwcomm_reset(hi);
    pid_t pid = fork();
    if (pid == 0) {
        usleep(100000);
        WriteInt(p.a, 42);
        _exit(0);
    }
    int32_t v = 0;
    EXPECT_EQ(readint(hi, &v), 0);
    EXPECT_EQ(v, 42);
    waitpid(pid, nullptr, 0);
    fwcomm_close(hi);
}

// The daemon's close: at once when the client has closed, after the close
// wait when it stays, and what is held back still goes out first.
TEST(Fwcomm, WaitForClientAndClose)
{
    Env w("FWD_CLOSE_WAIT_MS", "300");
    {
        Pair p;
        fwcomm_cork(p.b);
        WriteInt(p.b, 7);
        close(p.a);
        p.a = -1;
        auto t0 = std::chrono::steady_clock::now();
        WaitForClientAndClose(p.b);
        p.b = -1;
        EXPECT_LT(ms_since(t0), 200);
    }
    {
        Pair p;
        fwcomm_cork(p.b);
        WriteInt(p.b, 7);
        auto t0 = std::chrono::steady_clock::now();
        WaitForClientAndClose(p.b);
        p.b = -1;
        int64_t took = ms_since(t0);
        EXPECT_GE(took, 250);
        EXPECT_LT(took, 2000);
        EXPECT_EQ(drain(p.a), Bytes().i(7).s);
    }
}

TEST(Fwcomm, TimeConstantsHaveOverrides)
{
    EXPECT_EQ(fwcomm_time_ms(FWT_WAIT), 25000);
    EXPECT_EQ(fwcomm_time_ms(FWT_CLOSE_WAIT), 4000);
    EXPECT_EQ(fwcomm_time_ms(FWT_KEEPALIVE), 5000);
    EXPECT_EQ(fwcomm_time_ms(FWT_CONNECT), 25000);
    Env e("FWD_KEEPALIVE_MS", "50");
    EXPECT_EQ(fwcomm_time_ms(FWT_KEEPALIVE), 50);
    Env bad("FWD_WAIT_MS", "-3");
    EXPECT_EQ(fwcomm_time_ms(FWT_WAIT), 25000);
    EXPECT_EQ(fwcomm_maxbuf(), size_t(64) << 20);
}
