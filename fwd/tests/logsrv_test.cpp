// The log transport between two processes over loopback: a client logger
// and a log server that is killed and started again (every record ends in
// one of the two files, whole), and hostile clients against the server.
#include "fwd/logsrv.h"

#include "fwd/event.h"
#include "fwd/fwauth.h"
#include "fwd/fwcomm.h"
#include "fwlog/fwlogfile.h"
#include "fwlog/fwlogger.h"
#include "fwu/error.h"
#include "fwu/fwdir.h"
#include "tests/support/tmpdir.h"

#include <chrono>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <map>
#include <set>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

const uint32_t LOOP = htonl(INADDR_LOOPBACK);
constexpr uint32_t MAGIC = 0x5eb10c4a;

struct Rd {
    fwlogrec h;
    std::vector<unsigned char> d;
};

std::vector<Rd> read_file(const std::string &path)
{
    std::vector<Rd> out;
    FILE *fp = fopen(path.c_str(), "r");
    if (!fp)
        return out;
    log_reader_reset();
    std::vector<unsigned char> buf(LOG_MAXREAD);
    fwlogrec h;
    int n;
    while ((n = log_get_fp(&h, buf.data(), int(buf.size()), fp)) >= 0)
        out.push_back({h, std::vector<unsigned char>(buf.begin(), buf.begin() + n)});
    fclose(fp);
    log_reader_reset();
    return out;
}

// An installation both ends use: authentication by vnta (the stream is
// enciphered) between the loopback addresses.
struct Install {
    TmpDir dir;
    Install()
    {
        mkdir((dir.path() + "/lib").c_str(), 0755);
        mkdir((dir.path() + "/conf").c_str(), 0700);
        mkdir((dir.path() + "/log").c_str(), 0755);
        dir.write("lib/control.map", "CLIENT: */vnta\n*: */vnta\n");
        fwdir = dir.path();
        fwusr_reset();
        EXPECT_EQ(vnta_set_password("log-secret", "127.0.0.1"), 0);
    }
};

// A log server in a child process writing to file; its messages go to
// errfile. The port it listens on (0: any).
struct ServerProc {
    pid_t pid = -1;
    int port = 0;
    void start(const std::string &file, const std::string &errfile, int want_port)
    {
        int p[2];
        ASSERT_EQ(pipe(p), 0);
        pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            close(p[0]);
            int e = open(errfile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
            dup2(e, 2);
            fw_seterrorfunc(nullptr, nullptr);
            fw_debug = 1;
            T_event_reset();
            log_set_sender(nullptr);
            log_set_myaddr(LOOP);
            setenv("FWLOGFILE", file.c_str(), 1);
            if (log_open(nullptr, "a") < 0)
                _exit(3);
            // A hang-up switches the file, as in the daemon.
            struct sigaction sa {};
            sa.sa_handler = [](int) { T_event_sched(0, [](void *) { log_reset(); }, nullptr); };
            sigaction(SIGHUP, &sa, nullptr);
            int got = logserver_start(LOOP, want_port);
            if (write(p[1], &got, sizeof got) != sizeof got)
                _exit(4);
            close(p[1]);
            T_event_mainloop();
            _exit(0);
        }
        close(p[1]);
        ASSERT_EQ(read(p[0], &port, sizeof port), ssize_t(sizeof port));
        close(p[0]);
        ASSERT_GT(port, 0);
    }
    void stop(int sig)
    {
        if (pid > 0) {
            kill(pid, sig);
            waitpid(pid, nullptr, 0);
        }
        pid = -1;
    }
    ~ServerProc() { stop(SIGKILL); }
};

std::string slurp(const std::string &f)
{
    FILE *fp = fopen(f.c_str(), "r");
    std::string s;
    if (!fp)
        return s;
    char b[4096];
    size_t n;
    while ((n = fread(b, 1, sizeof b, fp)) > 0)
        s.append(b, n);
    fclose(fp);
    return s;
}

void run_loop_for(int ms, const std::function<bool()> &until = nullptr)
{
    int64_t end = T_event_now() + ms;
    while (T_event_now() < end) {
        if (until && until())
            return;
        T_event_once();
    }
}

// A record carrying its sequence number.
void add_seq(uint32_t seq)
{
    fwlogrec h{};
    h.type = LOG_T_LOG;
    h.orig = LOOP;
    h.time = 1700000000;
    h.format = 3;
    h.ifact = 0x81;
    unsigned char d[12];
    log_put32(d, MAGIC);
    log_put32(d + 4, seq);
    log_put32(d + 8, 0xffffff);
    ASSERT_EQ(log_add(&h, d, 12), 0);
}

// The sequence numbers in a file; a record of our format that is not
// whole counts as garbled.
void collect(const std::string &path, std::multiset<uint32_t> *seqs, int *garbled)
{
    for (const Rd &r : read_file(path)) {
        if (r.h.type != LOG_T_LOG || r.h.format != 3)
            continue;
        if (r.d.size() != 12 || log_get32(r.d.data()) != MAGIC || r.h.orig != LOOP)
            (*garbled)++;
        else
            seqs->insert(log_get32(r.d.data() + 4));
    }
}

class LogTransport : public ::testing::Test {
protected:
    void SetUp() override
    {
        signal(SIGPIPE, SIG_IGN);
        setenv("FWD_WAIT_MS", "3000", 1);
        setenv("FWD_LOG_RETRY_MS", "200", 1);
        setenv("FWD_LOG_RESEND_MS", "100", 1);
        fw_seterrorfunc([](const char *m, void *) { msgs += m; msgs += "\n"; }, nullptr);
        msgs.clear();
        T_event_reset();
    }
    void TearDown() override
    {
        logclient_stop();
        T_event_reset();
        fw_seterrorfunc(nullptr, nullptr);
        for (const char *v : {"FWD_WAIT_MS", "FWD_LOG_RETRY_MS", "FWD_LOG_RESEND_MS", "FWD_LOG_PORT"})
            unsetenv(v);
    }
    static std::string msgs;
};
std::string LogTransport::msgs;

}  // namespace

// The server stopped and started again in the middle: every record is in
// the server's file or the client's, once at least, whole.
TEST_F(LogTransport, NothingLostWhenTheServerGoesAndComes)
{
    Install in;
    std::string sfile = in.dir.path() + "/log/server.log", cfile = in.dir.path() + "/log/client.log";
    std::string serr = in.dir.path() + "/server.err";
    ServerProc srv;
    srv.start(sfile, serr, -1);
    int port = srv.port;

    log_set_myaddr(LOOP);
    ASSERT_EQ(log_open(cfile.c_str(), "a"), 0);
    std::string name = "127.0.0.1";
    char *servers[] = {name.data()};
    ASSERT_EQ(logclient_start(servers, 1, port, 1), 0);
    run_loop_for(5000, [] { return logclient_up(); });
    ASSERT_TRUE(logclient_up()) << msgs << slurp(serr);
    EXPECT_NE(msgs.find("Connected to Log Server 127.0.0.1"), std::string::npos) << msgs;

    uint32_t seq = 0;
    auto burst = [&](int n) {
        for (int i = 0; i < n; i++) {
            add_seq(seq++);
            if (i % 500 == 0)
                T_event_once();
        }
    };
    burst(3000);
    run_loop_for(300);
    srv.stop(SIGKILL);
    burst(3000);   // the client finds out on its own
    run_loop_for(500, [] { return !logclient_up(); });
    EXPECT_FALSE(logclient_up());
    EXPECT_NE(msgs.find("Log Server 127.0.0.1 went down"), std::string::npos) << msgs;
    burst(2000);
    srv.start(sfile + ".2", serr, port);
    run_loop_for(5000, [] { return logclient_up(); });
    ASSERT_TRUE(logclient_up()) << msgs << slurp(serr);
    burst(3000);
    run_loop_for(500);
    logclient_stop();
    log_flush();
    // The server has everything once it ended the connection.
    auto ended = [&] {
        for (const Rd &r : read_file(sfile + ".2"))
            if (r.h.format == LOG_F_LOGSYS && log_get32(r.d.data()) == LOGSYS_STOPPED)
                return true;
        return false;
    };
    for (int i = 0; i < 100 && !ended(); i++)
        usleep(50000);
    EXPECT_TRUE(ended());
    srv.stop(SIGTERM);

    std::multiset<uint32_t> seqs;
    int garbled = 0;
    for (const std::string &f : {sfile, sfile + ".2", cfile})
        collect(f, &seqs, &garbled);
    EXPECT_EQ(garbled, 0);
    int missing = 0;
    for (uint32_t i = 0; i < seq; i++)
        missing += seqs.count(i) == 0;
    EXPECT_EQ(missing, 0) << "of " << seq;
    logclient_stats st = logclient_get_stats();
    EXPECT_GT(st.sent, 0u);
    EXPECT_GT(st.local, 0u);
    // The server forwarded the bulk: the client's file holds the rest.
    std::multiset<uint32_t> srv_seqs;
    collect(sfile, &srv_seqs, &garbled);
    collect(sfile + ".2", &srv_seqs, &garbled);
    EXPECT_GT(srv_seqs.size(), 3000u);
}

namespace {

// A client logger's handshake made by hand: the connection ready for
// records, or -1.
int hand_connect(int port)
{
    int fd = fw_get_connected_tcp_ms(LOOP, port, 3000);
    if (fd < 0)
        return -1;
    std::optional<std::string> v, m;
    if (writeint(fd, FW_VERSION) < 0 || readstring(fd, &v, 100) < 0 || fw_exchange_ips(fd) < 0 ||
        readstring(fd, &m, 100) < 0 || !m || fw_auth_identify(fd, "log", m->c_str()) != 1) {
        fwcomm_close(fd);
        return -1;
    }
    return fd;
}

// false once the server has closed.
bool send_enc(int fd, const std::vector<unsigned char> &b)
{
    std::vector<unsigned char> x(b.size());
    comm_encrypt_buf(fd, b.data(), x.data(), b.size());
    return write(fd, x.data(), x.size()) == ssize_t(x.size());
}

std::vector<unsigned char> rec(uint16_t type, uint16_t len, uint32_t orig, uint32_t seq, size_t body)
{
    std::vector<unsigned char> b(FWLOGREC_SIZE + body, 0);
    fwlogrec h{};
    h.type = type;
    h.len = len;
    h.orig = orig;
    h.time = 1700000000;
    h.format = 3;
    fwlogrec2x(&h, b.data());
    if (body >= 12) {
        log_put32(b.data() + 16, MAGIC);
        log_put32(b.data() + 20, seq);
        log_put32(b.data() + 24, 0xffffff);
    }
    return b;
}

}  // namespace

// A client that connects and says nothing holds only its own handshake:
// the server (whose waits are long here) serves the next client at once.
TEST_F(LogTransport, ASilentClientHoldsOnlyItsOwnHandshake)
{
    Install in;
    std::string sfile = in.dir.path() + "/log/server.log", serr = in.dir.path() + "/server.err";
    setenv("FWD_WAIT_MS", "20000", 1);
    ServerProc srv;
    srv.start(sfile, serr, -1);
    setenv("FWD_WAIT_MS", "3000", 1);
    int silent = fw_get_connected_tcp_ms(LOOP, srv.port, 3000);
    ASSERT_GE(silent, 0);
    usleep(200000);
    auto t0 = std::chrono::steady_clock::now();
    int fd = hand_connect(srv.port);
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_GE(fd, 0) << slurp(serr);
    EXPECT_LT(ms, 2500);
    if (fd >= 0)
        fwcomm_close(fd);
    fwcomm_close(silent);
    srv.stop(SIGTERM);
}

// Hostile clients: each ends (or spoils) only its own connection, with a
// message; the records before the fault are kept, and the server goes on.
TEST_F(LogTransport, HostileClientsEndOnlyTheirOwnStream)
{
    Install in;
    std::string sfile = in.dir.path() + "/log/server.log", serr = in.dir.path() + "/server.err";
    ServerProc srv;
    srv.start(sfile, serr, -1);
    const uint32_t forged = inet_addr("10.9.9.9");
    std::vector<unsigned char> cut_header = rec(LOG_T_LOG, 12, LOOP, 0, 12);
    cut_header.resize(10);
    struct Case {
        const char *what;
        std::vector<unsigned char> bytes;
        const char *message;
    } cases[] = {
        {"length -1", rec(LOG_T_LOG, 0xffff, LOOP, 0, 0), "Log record size 65535 wrong"},
        {"length 8193", rec(LOG_T_LOG, 8193, LOOP, 0, 8193), "Log record size 8193 wrong"},
        {"a cut header", cut_header, "Got 10 bytes of a record"},
        {"a 643-byte interface list", rec(LOG_T_IFLIST, 643, LOOP, 0, 643), "Expected interface list size 644 got 643"},
        {"a forged origin", rec(LOG_T_LOG, 12, forged, 100, 12), "names origin 10.9.9.9"},
    };
    uint32_t seq = 1;
    for (const Case &c : cases) {
        int fd = hand_connect(srv.port);
        ASSERT_GE(fd, 0) << c.what << slurp(serr);
        // A good record first, then the fault, cut into pieces.
        auto good = rec(LOG_T_LOG, 12, LOOP, seq++, 12);
        std::vector<unsigned char> all = good;
        all.insert(all.end(), c.bytes.begin(), c.bytes.end());
        for (size_t at = 0; at < all.size(); at += 7)
            if (!send_enc(fd, std::vector<unsigned char>(all.begin() + at, all.begin() + std::min(all.size(), at + 7))))
                break;
        usleep(100000);
        fwcomm_close(fd);
        bool seen = false;
        for (int i = 0; i < 50 && !(seen = slurp(serr).find(c.message) != std::string::npos); i++)
            usleep(50000);
        EXPECT_TRUE(seen) << c.what << ": " << slurp(serr);
    }
    usleep(200000);
    srv.stop(SIGTERM);
    std::multiset<uint32_t> seqs;
    int garbled = 0;
    collect(sfile, &seqs, &garbled);
    EXPECT_EQ(garbled, 0);
    for (uint32_t i = 1; i < seq; i++)
        EXPECT_EQ(seqs.count(i), 1u) << i;
    // The forged record is filed under its connection's peer.
    EXPECT_EQ(seqs.count(100), 1u);
}

// After a log switch the new file reads alone: the client's formats and
// interface list are written again before its first record there.
TEST_F(LogTransport, EveryFileCarriesTheFormatsItsRecordsNeed)
{
    Install in;
    std::string sfile = in.dir.path() + "/log/fw.log", serr = in.dir.path() + "/server.err";
    ServerProc srv;
    srv.start(sfile, serr, -1);
    int fd = hand_connect(srv.port);
    ASSERT_GE(fd, 0) << slurp(serr);
    std::vector<unsigned char> info(FWLOGDOM_MINVALID + 4, 0);
    memcpy(info.data(), "gw-policy", 9);
    auto li = rec(LOG_T_LOG, uint16_t(info.size()), LOOP, 0, 0);
    li[12] = LOG_F_LOGINFO;
    li.insert(li.end(), info.begin(), info.end());
    auto ifl = rec(LOG_T_IFLIST, FWIFLIST_SIZE, LOOP, 0, FWIFLIST_SIZE);
    memset(ifl.data() + 16 + 4, 'e', 4);   // "eeee", the first interface
    ifl[16 + 3] = 1;
    std::vector<unsigned char> first = li;
    first.insert(first.end(), ifl.begin(), ifl.end());
    auto r1 = rec(LOG_T_LOG, 12, LOOP, 1, 12);
    first.insert(first.end(), r1.begin(), r1.end());
    ASSERT_TRUE(send_enc(fd, first));
    auto count = [&](const std::string &f) { return read_file(f).size(); };
    for (int i = 0; i < 50 && count(sfile) < 5; i++)
        usleep(50000);
    ASSERT_EQ(rename(sfile.c_str(), (sfile + ".old").c_str()), 0);
    kill(srv.pid, SIGHUP);
    for (int i = 0; i < 50 && count(sfile) < 2; i++)
        usleep(50000);
    ASSERT_TRUE(send_enc(fd, rec(LOG_T_LOG, 12, LOOP, 2, 12)));
    std::vector<Rd> recs;
    for (int i = 0; i < 50; i++) {
        recs = read_file(sfile);
        if (!recs.empty() && recs.back().h.format == 3)
            break;
        usleep(50000);
    }
    fwcomm_close(fd);
    std::vector<int> kinds;
    for (const Rd &r : recs)
        kinds.push_back(r.h.type == LOG_T_LOG ? r.h.format : -r.h.type);
    // The file's own start, then the formats, the interfaces, the record.
    EXPECT_EQ(kinds, (std::vector<int>{LOG_F_LOGSYS, LOG_F_LOGINFO, -LOG_T_IFLIST, 3})) << slurp(serr);
    if (recs.size() == 4) {
        EXPECT_EQ(recs[1].d, info);
        EXPECT_EQ(log_get32(recs[3].d.data() + 4), 2u);
    }
}
