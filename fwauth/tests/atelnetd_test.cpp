// The authenticated Telnet server: the line reader byte by byte (a table of
// inputs to the line, the echo and the collected negotiation), and whole
// sessions over loopback TCP (ephemeral ports) with a fake onward server:
// login, relay with urgent data, three refusals, the grace time, the local
// daemon for the gateway itself.
#include "fwauth/atelnetd.h"

#include "fwauth/au_auth.h"
#include "fwauth/fwa_db.h"
#include "fwauth/fwlogapi.h"
#include "fwlog/fwlogfile.h"
#include "fwset/fwsetio.h"
#include "fwu/error.h"
#include "fwu/fwdir.h"
#include "tests/support/tmpdir.h"

#include <arpa/inet.h>
#include <crypt.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <thread>
#include <vector>

namespace {

// Holds the outcome of one feed() run: the completed lines in order, every byte the reader sent
// back to the client (echo, erasures, redraws), and the last status from at_feed. The status
// starts as AT_MORE, so an empty input, or one that ends right after a line break whose last byte
// at_feed swallows, reports AT_MORE.
struct Fed {
    std::vector<std::string> lines;   // each completed line
    std::string out;                  // what the client was sent
    int last = AT_MORE;
};

// Feeds input in pieces of `piece` bytes (0: all at once), restarting a
// line after each one ends, as the server does.
Fed feed(const std::string &in, size_t piece, int echo = 1, int size = 50, at_reader *keep = nullptr)
{
    // Used only when the caller passes no reader; callers that want to inspect opts afterwards
    // pass their own through keep.
    at_reader own;
    at_reader *r = keep ? keep : &own;
    Fed f;
    char buf[1000];
    // The line limit is size and not the 1000-byte buffer: with the default 50 a line keeps at
    // most 49 bytes, as the "cut at size minus one" case expects. The prompt "P: " is what a
    // Ctrl-R redraw repeats.
    at_start(r, "P: ", buf, size, echo);
    std::string pending;
    size_t pos = 0;
    // pending holds bytes at_feed has not consumed yet, for example the rest of a piece after a
    // line ended inside it, so the loop goes on until both the input and pending are empty.
    while (pos < in.size() || !pending.empty()) {
        // With piece 0 the whole input is appended once. Otherwise one more piece is appended each
        // round while input remains, even if bytes are still pending. For "a\nb\n" in 3-byte
        // pieces: pending "a\nb" gives the line "a" and leaves "b", then "\n" is appended and "b"
        // completes.
        if (pending.empty() || (piece && pos < in.size())) {
            size_t n = piece ? std::min(piece, in.size() - pos) : in.size() - pos;
            pending.append(in, pos, n);
            pos += n;
        }
        size_t used = 0;
        // used reports how much of pending was taken; the erase below keeps the remainder in order
        // for the next call.
        f.last = at_feed(r, reinterpret_cast<const unsigned char *>(pending.data()), pending.size(), &used, &f.out);
        pending.erase(0, used);
        // On AT_LINE the buffer holds the finished, NUL-terminated line. The reader is restarted
        // for the next one, as the server restarts its reader for each prompt.
        if (f.last == AT_LINE) {
            f.lines.push_back(buf);
            at_start(r, "P: ", buf, size, echo);
        } else if (f.last != AT_MORE) {
            break;
        }
    }
    return f;
}

TEST(AtReader, LinesEchoAndNegotiation)
{
    // One reader scenario. out_has, when not null, must appear somewhere in the output sent to the
    // client. opts is the exact negotiation the reader collected, and last is the status after the
    // whole input. In the CR NUL case last is AT_MORE because the final LF after "pw\r" is
    // consumed without completing another line.
    struct Case {
        const char *name;
        std::string in;
        int echo;
        std::vector<std::string> lines;
        const char *out_has;   // a part of what the client sees
        std::string opts;      // negotiation collected
        int last;
    } cases[] = {
        {"CR NUL ends one line only", std::string("alice\r\0pw\r\n", 11), 1, {"alice", "pw"}, "alice\r\npw\r\n", "", AT_MORE},
        {"LF alone", "a\nb\n", 1, {"a", "b"}, nullptr, "", AT_LINE},
        {"Ctrl-U then a new name", "bob\x15" "carol\r", 1, {"carol"}, "\b \b\b \b\b \b", "", AT_LINE},
        {"BS and DEL", "abc\x7f\x08" "d\r", 1, {"ad"}, nullptr, "", AT_LINE},
        {"Ctrl-R redraws with stars", "ab\x12" "c\r", 0, {"abc"}, "**\r\nP: **", "", AT_LINE},
        {"control bytes are not stored", "a\x01\x1b\x7f" "b\r", 1, {"b"}, nullptr, "", AT_LINE},
        {"IAC IAC is data, two-byte commands vanish", "a\xff\xff" "b\xff\xf1" "c\r", 1, {"a\xff" "bc"}, nullptr, "", AT_LINE},
        {"negotiation collected", "\xff\xfd\x01x\r", 1, {"x"}, nullptr, "\xff\xfd\x01", AT_LINE},
        {"subnegotiation collected whole", std::string("\xff\xfa\x18\0xterm\xff\xf0y\r", 13), 1, {"y"}, nullptr,
         std::string("\xff\xfa\x18\0xterm\xff\xf0", 11), AT_LINE},
        {"IAC inside SB", "\xff\xfa\x01\xff\xff\xff\xf0z\r", 1, {"z"}, nullptr, "\xff\xfa\x01\xff\xff\xff\xf0", AT_LINE},
        {"Ctrl-D", "ab\x04" "cd\r", 1, {}, nullptr, "", AT_CTRL_D},
        {"Ctrl-C ends like Ctrl-D", "ab\x03", 1, {}, nullptr, "", AT_CTRL_C},
        {"cut at size minus one", std::string(80, 'x') + "\r", 1, {std::string(49, 'x')}, nullptr, "", AT_LINE},
    };
    // Each case runs whole, byte by byte and in 3-byte pieces, so CR NUL pairs and IAC sequences
    // split across calls must give the same lines, status and negotiation.
    for (const auto &c : cases) {
        for (size_t piece : {size_t(0), size_t(1), size_t(3)}) {
            // A fresh reader for each run, so opts holds only this run's negotiation.
            at_reader r;
            Fed f = feed(c.in, piece, c.echo, 50, &r);
            EXPECT_EQ(f.lines, c.lines) << c.name << " piece " << piece;
            EXPECT_EQ(f.last, c.last) << c.name << " piece " << piece;
            EXPECT_EQ(r.opts, c.opts) << c.name << " piece " << piece;
            if (c.out_has) {
                EXPECT_NE(f.out.find(c.out_has), std::string::npos) << c.name << ": " << f.out;
            }
            // Checks that the first line holds no control byte and no DEL; cases with no completed
            // line check nothing here.
            for (char ch : f.lines.empty() ? std::string() : f.lines[0])
                EXPECT_FALSE((unsigned char)ch < 32 || ch == 127) << c.name;
        }
    }
}

TEST(AtReader, BoundedNegotiationBuffer)
{
    // An IAC storm and an endless subnegotiation never grow past the
    // buffer; the line after them still reads.
    std::string storm;
    // 2000 three-byte commands, 6000 bytes in all, before a single ordinary line.
    for (int i = 0; i < 2000; ++i)
        storm += "\xff\xfb\x01";
    at_reader r;
    // 7-byte pieces are not a multiple of 3, so commands keep straddling the boundaries between
    // calls.
    Fed f = feed(storm + "ok\r", 7, 1, 50, &r);
    EXPECT_EQ(f.lines, std::vector<std::string>{"ok"});
    EXPECT_LE(r.opts.size(), AT_OPTMAX);

    at_reader r2;
    // A subnegotiation that is opened and never closed, fed in 100-byte pieces; no line can end
    // inside it.
    Fed g = feed("\xff\xfa\x18" + std::string(5000, 'a'), 100, 1, 50, &r2);
    EXPECT_TRUE(g.lines.empty());
    EXPECT_LE(r2.opts.size(), AT_OPTMAX);
    // The same reader gets the closing sequence in a second feed, and the line after it must still
    // be read.
    Fed h = feed("\xff\xf0ok\r", 0, 1, 50, &r2);
    EXPECT_EQ(h.lines, std::vector<std::string>{"ok"});
    EXPECT_LE(r2.opts.size(), AT_OPTMAX);
}

TEST(AtReader, WriterSendsCrLfCr)
{
    // Each LF the server writes becomes CR LF followed by CR, the same ending the session tests
    // look for in "Login Failed\r\n\r".
    EXPECT_EQ(at_netlines("a\nb\n"), "a\r\n\rb\r\n\r");
}

// ---- Whole sessions ----------------------------------------------------

std::string hash(const char *pw)
{
    // The "$6$" prefix asks for a SHA-512 crypt setting with the default cost, and with no random
    // bytes given the library picks the salt itself, so each call yields a different hash string
    // for the same password.
    char setting[CRYPT_GENSALT_OUTPUT_SIZE];
    EXPECT_NE(crypt_gensalt_rn("$6$", 0, nullptr, 0, setting, sizeof setting), nullptr);
    // crypt_r needs its work area zeroed before first use, hence the value-initialisation.
    struct crypt_data cd {};
    return crypt_r(pw, setting, &cd);
}

const char objects_text[] = R"((
	:netobj (
		: (Any :type (any))
		: (gw :type (gateway) :ipaddr (127.0.0.1)
			:host_schemes_names ( : ("Internal Password") ))
		: (far :type (host) :ipaddr (127.0.0.2))
		: (hole :type (host) :ipaddr (192.0.2.1))
	)
	:servobj ( : (telnet :type (tcp) :port (23)) )
	:trackobj ( : (Short :format (short)) )
	:props ( : (properties :undo_msg (false) :au_timeout (15)) )
))";

// Members of staff may reach any destination by telnet after user authentication, tracked in the
// short format.
const char rules_text[] = R"((My-Rules
	: (rule-1 :src ( : (staff :type (usrgroup)) ) :dst ( : (Any) ) :services ( : (telnet) )
		:action ( : (UserAuth) ) :track ( : (Short) ))
))";

// Local log formats: "short" as number 4 with four fields and "auth" as number 6 with two.
const char lg_text[] = "% format: short 4\n\"src\" \"ipaddr\"\n\"dst\" \"ipaddr\"\n\"user\" \"string\"\n"
                       "\"reason\" \"string\"\n% format: auth 6\n\"user\" \"string\"\n\"reason\" \"string\"\n";

int listen_lo(const char *addr, uint16_t *port)
{
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    inet_pton(AF_INET, addr, &sa.sin_addr);
    EXPECT_EQ(bind(s, reinterpret_cast<sockaddr *>(&sa), sizeof sa), 0);
    socklen_t l = sizeof sa;
    getsockname(s, reinterpret_cast<sockaddr *>(&sa), &l);
    listen(s, 8);
    *port = ntohs(sa.sin_port);
    return s;
}

class Atelnetd : public ::testing::Test {
protected:
    void SetUp() override
    {
        for (const char *d : {"/database", "/conf", "/state", "/log"})
            mkdir((dir.path() + d).c_str(), 0755);
        setenv("FWDIR", dir.path().c_str(), 1);
        fw_resetdir();
        setenv("FWAUTHDIR", (dir.path() + "/database").c_str(), 1);
        setenv("FW_AUTH_FAIL_DELAY_MS", "0", 1);
        setenv("FW_AUTH_HOST", "gw", 1);
        setenv("FWLOGFILE", (dir.path() + "/log/fw.log").c_str(), 1);
        // The objects file is written both under conf and under the database directory, the two
        // places the code reads it from.
        dir.write("conf/objects.C", objects_text);
        dir.write("database/objects.C", objects_text);
        dir.write("database/authrules.C", rules_text);
        dir.write("state/local.lg", lg_text);
        // Silences library errors while the user database is built; the next handler reset
        // restores the default before any session runs.
        fw_seterrorfunc([](const char *, void *) {}, nullptr);
        ASSERT_EQ(fwa_db_init(0), 0);
        std::string users = "( :users ( : (alice :type (user) :auth_method (\"Internal Password\")"
                            " :internal_password (\"" + hash("pw-a") + "\") :groups ( : (staff :type (usrgroup)) )) )"
                            " :groups ( : (staff :class (SDBM) :type (usrgroup) : (alice :type (user)) ) ) )";
        fwset *img = sio_sread(users.c_str());
        ASSERT_NE(img, nullptr);
        fwset_save(img);
        // The image is saved, built into the database and verified, then the database is closed
        // before any server process is forked.
        ASSERT_EQ(fwa_vrfy_db(fwa_build_db(img, nullptr), 0), 0);
        fwset_destroy(img);
        fwa_db_close();
        fw_seterrorfunc(nullptr, nullptr);
        uint16_t p;
        // The fake onward server listens on far's address. Its port goes into FW_ATELNETD_PORT,
        // and the login test shows the server connecting there once "far" is entered at the Host
        // prompt.
        fake = listen_lo("127.0.0.2", &p);
        setenv("FW_ATELNETD_PORT", std::to_string(p).c_str(), 1);
    }
    void TearDown() override
    {
        // server is nonzero only while a child has not been reaped, because status() clears it
        // after waitpid.
        if (server > 0) {
            kill(server, SIGKILL);
            waitpid(server, nullptr, 0);
        }
        close(fake);
        close(client);
        for (const char *e : {"FWAUTHDIR", "FW_AUTH_HOST", "FW_AUTH_FAIL_DELAY_MS", "FW_ATELNETD_PORT",
                              "FW_ATELNETD_GRACE", "FW_ATELNETD_WAIT", "ATELNET_CMD", "FWLOGFILE"})
            unsetenv(e);
    }
    // A client connection to a fresh server process.
    void start()
    {
        uint16_t p;
        int ls = listen_lo("127.0.0.1", &p);
        client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        sa.sin_port = htons(p);
        ASSERT_EQ(connect(client, reinterpret_cast<sockaddr *>(&sa), sizeof sa), 0);
        int s = accept(ls, nullptr, nullptr);
        // Only one connection per test, so the listening socket is closed at once.
        close(ls);
        server = fork();
        if (server == 0) {
            dup2(s, 0);
            char *argv[] = {const_cast<char *>("in.atelnetd"), nullptr};
            telnet_cmain(1, argv);
            _exit(3);
        }
        // The parent drops its copy of the server end, so the client sees end of file as soon as
        // the child finishes.
        close(s);
    }
    // Reads until `want` shows up (or the end, or ms pass): all read.
    std::string until(const char *want, int ms = 5000)
    {
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (seen.find(want) == std::string::npos) {
            // The remaining time is recomputed each round, so the total wait stays within ms
            // however many reads happen.
            int left = int(std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count());
            pollfd pf{client, POLLIN, 0};
            if (left <= 0 || poll(&pf, 1, left) <= 0)
                break;
            char b[512];
            ssize_t n = read(client, b, sizeof b);
            if (n <= 0)
                break;
            seen.append(b, size_t(n));
        }
        return seen;
    }
    void send(const std::string &s) { ASSERT_EQ(write(client, s.data(), s.size()), ssize_t(s.size())); }
    // Reaps the server and clears server so TearDown does not kill it. Normal exit gives the exit
    // code; death by a signal maps to 128 plus the signal, so SIGKILL gives 137.
    int status()
    {
        int st = 0;
        waitpid(server, &st, 0);
        server = 0;
        return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    }
    TmpDir dir;
    int fake = -1, client = -1;
    pid_t server = 0;
    std::string seen;
};

TEST_F(Atelnetd, LoginRelaysToTheDestinationWithUrgentDataInline)
{
    start();
    // The bytes expected before "Login: " are the server's opening negotiation; the log file is
    // printed on failure to help diagnose a server that did not start.
    EXPECT_NE(until("Login: ").find("\xff\xfb\x01\xff\xfe\x01\xff\xfb\x03"), std::string::npos) << seen << dir.read("log/atelnetd.log");
    // Enter as a real client sends it, CR NUL, the NUL in the next segment;
    // the client's answer to our negotiation goes on to the destination.
    send("\xff\xfd\x01");
    send("alice\r");
    send(std::string("\0", 1));
    until("Password: ");
    send("pw-a\r\n");
    until("Host: ");
    send("far\r\n");
    // This connection proves the server dialled far's address on the fake server's port.
    int in = accept(fake, nullptr, nullptr);
    ASSERT_GE(in, 0);
    EXPECT_NE(until("Connected to far").find("Connected to far"), std::string::npos) << seen;
    char b[64];
    ssize_t n = read(in, b, 3);
    EXPECT_EQ(std::string(b, size_t(std::max<ssize_t>(n, 0))), "\xff\xfd\x01");
    // Urgent data from the client (an interrupt during output) arrives
    // inline and the session goes on.
    send("x");
    // "!" travels as TCP urgent data between two ordinary bytes; "x!y" requires the server to pass
    // it on inline and in order.
    ASSERT_EQ(::send(client, "!", 1, MSG_OOB), 1);
    send("y");
    std::string got;
    // TCP may split the three bytes, so reading continues until all three have arrived or the peer
    // closes.
    while (got.size() < 3 && (n = read(in, b, sizeof b)) > 0)
        got.append(b, size_t(n));
    EXPECT_EQ(got, "x!y");
    ASSERT_EQ(write(in, "hello", 5), 5);
    EXPECT_NE(until("hello").find("hello"), std::string::npos);
    // Closing the destination ends the relay, after which the server must exit with 0.
    close(in);
    EXPECT_EQ(status(), 0);
    std::string log = dir.read("log/atelnetd.log");
    EXPECT_NE(log.find("atelnetd: "), std::string::npos);
    struct stat st;
    ASSERT_EQ(stat((dir.path() + "/log/atelnetd.log").c_str(), &st), 0);
    // The session log must be created with mode 0640.
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    ASSERT_EQ(stat((dir.path() + "/log/fw.log").c_str(), &st), 0);
    // A nonempty fw.log shows the session wrote at least one record to the local log.
    EXPECT_GT(st.st_size, 0);
}

TEST_F(Atelnetd, ThreeRefusalsEndWithLoginFailed)
{
    start();
    // Three wrong passwords in a row. seen is cleared each round so until() waits for the next
    // prompt and does not find an earlier one.
    for (int i = 0; i < 3; ++i) {
        until("Login: ");
        seen.clear();
        send("alice\r\n");
        until("Password: ");
        send("wrong\r\n");
    }
    EXPECT_NE(until("Login Failed").find("Login Failed\r\n\r"), std::string::npos) << seen;
    EXPECT_EQ(status(), 0);
}

TEST_F(Atelnetd, GraceTimeCutsATrickler)
{
    setenv("FW_ATELNETD_GRACE", "2", 1);
    start();
    until("Login: ");
    auto t0 = std::chrono::steady_clock::now();
    // One byte every 600 ms at most, up to six times, so the reader never idles long, yet the
    // 2-second grace must still end the dialogue; the loop stops as soon as "timed out" appears.
    for (int i = 0; i < 6 && until("timed out", 600).find("timed out") == std::string::npos; ++i)
        ::send(client, "a", 1, MSG_NOSIGNAL);
    EXPECT_NE(until("timed out", 3000).find("Login timed out after 2 seconds"), std::string::npos) << seen;
    EXPECT_EQ(status(), 0);
    // About 3.6 seconds of trickling at most, plus the grace; the session must be over within 4
    // seconds of the first prompt.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(4));
}

TEST_F(Atelnetd, SilenceAtThePromptTimesOut)
{
    setenv("FW_ATELNETD_WAIT", "1", 1);
    start();
    // No input at all: with a 1-second wait the server gives up at the first prompt.
    EXPECT_NE(until("seconds", 3000).find("\r\n\rLogin timed out after 1 seconds\r\n\r"), std::string::npos) << seen;
    EXPECT_EQ(status(), 0);
    EXPECT_NE(dir.read("log/atelnetd.log").find("Timed out after 1 seconds"), std::string::npos);
}

TEST_F(Atelnetd, TheGatewayItselfGetsALocalDaemonForThisConnectionOnly)
{
    // The command run when the destination is the gateway itself; /bin/cat echoes what the client
    // sends back to it.
    setenv("ATELNET_CMD", "/bin/cat", 1);
    start();
    until("Login: ");
    // All three answers in one write; bytes left after each line stay with the server for the
    // following prompts.
    send("alice\r\npw-a\r\ngw\r\n");
    until("Connected to gw");
    seen.clear();
    send("echo-me");
    EXPECT_NE(until("echo-me").find("echo-me"), std::string::npos) << seen;
    // Half-closing the client gives cat end of file, which ends the local daemon and then the
    // server.
    shutdown(client, SHUT_WR);
    EXPECT_EQ(status(), 0);
}

TEST_F(Atelnetd, EndOfInputAndCtrlDEndTheDialogue)
{
    start();
    until("Login: ");
    send("alice\r\n");
    until("Password: ");
    // Ctrl-D at the password prompt ends the dialogue, and the server exits 0.
    send("\x04");
    EXPECT_EQ(status(), 0);
}

} // namespace
