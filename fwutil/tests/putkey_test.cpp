// "fw putkey" on two installation copies (a station and a gateway) with
// the same secret, then the two authenticating each other with skey and
// vnta; the options, prompts and messages of the command.
#include "fwd/fwauth.h"

#include "fwauth/skey.h"
#include "fwd/fwcomm.h"
#include "fwu/error.h"
#include "fwu/fwdir.h"
#include "tests/support/runcmd.h"
#include "tests/support/tmpdir.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <optional>

namespace {

constexpr uint32_t GW = 0x0100000a;   // 10.0.0.1
constexpr uint32_t ST = 0x0200000a;   // 10.0.0.2

struct Copy {
    TmpDir dir;
    Copy()
    {
        mkdir((dir.path() + "/lib").c_str(), 0755);
        mkdir((dir.path() + "/conf").c_str(), 0700);
    }
    void map(const std::string &m) const { dir.write("lib/control.map", m); }
    CmdResult putkey(std::vector<std::string> args, const std::string &input = "") const
    {
        args.insert(args.begin(), {"fw", "putkey"});
        return run_cmd(fw_binary(), args, {{"FWDIR", dir.path()}}, input);
    }
    bool exists(const char *f) const { return access((dir.path() + "/conf/" + f).c_str(), F_OK) == 0; }
};

// The gateway serves one conversation, the station calls; both results
// (the later call included).
std::pair<int, int> talk(const Copy &gw, const Copy &st, const char *service)
{
    int sv[2];
    socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, sv);
    pid_t pid = fork();
    if (pid == 0) {
        close(sv[0]);
        fwdir = gw.dir.path();
        fwusr_reset();
        fwcomm_reset(sv[1]);
        fwcomm_setpeer(sv[1], ST);
        fwauth_set_myaddr(GW);
        int r = fw_auth_verify(sv[1], service);
        if (r == 1) {
            int32_t v = 0;
            if (writestring(sv[1], "after") < 0 || readint(sv[1], &v) < 0 || v != 42)
                r = 9;
        }
        _exit(r + 100);
    }
    close(sv[1]);
    fwdir = st.dir.path();
    fwusr_reset();
    fwcomm_reset(sv[0]);
    fwcomm_setpeer(sv[0], GW);
    fwauth_set_myaddr(ST);
    std::optional<std::string> m, after;
    int c = readstring(sv[0], &m, FW_AUTH_MAXNAME) < 0 ? -1 : fw_auth_identify(sv[0], service, m ? m->c_str() : "");
    if (c == 1 && (readstring(sv[0], &after) < 0 || !after || *after != "after" || writeint(sv[0], 42) < 0))
        c = 8;
    fwcomm_close(sv[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    return {WIFEXITED(status) ? WEXITSTATUS(status) - 100 : -200, c};
}

class Putkey : public ::testing::Test {
protected:
    std::string messages;
    void SetUp() override
    {
        signal(SIGPIPE, SIG_IGN);
        setenv("FWD_WAIT_MS", "3000", 1);
        fw_seterrorfunc([](const char *msg, void *arg) { *static_cast<std::string *>(arg) += msg; }, &messages);
    }
    void TearDown() override
    {
        fw_seterrorfunc(nullptr, nullptr);
        fwauth_set_myaddr(0);
        fwusr_reset();
        unsetenv("FWD_WAIT_MS");
    }
};

TEST_F(Putkey, StationAndGatewayAuthenticateWithTheSameSecret)
{
    Copy gw, st;
    // The gateway gets the secret on standard input (a script), the station
    // on the command line, with the warning.
    CmdResult r = gw.putkey({"-v", "-k", "7", "10.0.0.2"}, "twelve-chars\n");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("setting vnta init password for 10.0.0.2 (10.0.0.2)\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("updating skey authentication database\n10.0.0.2:\nSetting server key...Done.\n"
                         "Setting client key...Done.\n"),
              std::string::npos)
        << r.out;
    r = st.putkey({"-k", "7", "-p", "twelve-chars", "10.0.0.1"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("shows in process listings"), std::string::npos);
    EXPECT_EQ(r.out.find("Setting"), std::string::npos);   // quiet without -v

    // The S/KEY secret is the first 8 characters.
    fwdir = st.dir.path();
    EXPECT_STREQ(fwkey_get("10.0.0.1"), "twelve-c");

    for (const char *method : {"skey", "vnta"}) {
        SCOPED_TRACE(method);
        std::string m = std::string("CLIENT: */") + method + "\n*: */" + method + "\n";
        gw.map(m);
        st.map(m);
        // skey: 6, 5, 4 (a new chain of 100 goes with it), 99; vnta each time.
        for (int i = 0; i < 4; i++) {
            auto [s, c] = talk(gw, st, "load");
            EXPECT_EQ(s, 1) << i;
            EXPECT_EQ(c, 1) << i;
        }
    }
    skey mp;
    std::string file = gw.dir.path() + "/conf/skeykeys";
    ASSERT_EQ(skeylookup(&mp, file.c_str(), "10.0.0.2"), 0);
    EXPECT_EQ(mp.n, 99);
}

TEST_F(Putkey, OptionsAndMessages)
{
    Copy c;
    struct Row {
        std::vector<std::string> args;
        std::string input;
        int status;
        const char *err;
    } rows[] = {
        {{"-p", "abc", "10.0.0.1"}, "", 1, "Password too short"},
        {{"10.0.0.1"}, "abc\n", 1, "Password too short"},
        {{"-k", "x7", "10.0.0.1"}, "", 1, "Bad argument to -k"},
        {{"-q", "10.0.0.1"}, "", 1, "Usage: fw putkey [-s] [-c] [-v] [-k num] [-n myname] [-p pswd] host..."},
        {{"-p", "abcd"}, "", 1, "Usage: fw putkey"},
        {{"-p", "", "10.0.0.1"}, "", 1, "Usage: fw putkey"},
        {{"-p", "abcd", "no-such-host", "10.0.0.3"}, "", 1, "Cannot find host \"no-such-host\""},
    };
    for (const Row &row : rows) {
        CmdResult r = c.putkey(row.args, row.input);
        EXPECT_EQ(r.status, row.status) << row.args[0];
        EXPECT_NE(r.err.find(row.err), std::string::npos) << row.args[0] << ": " << r.err;
    }
    // The good host of the last row was done all the same.
    fwdir = c.dir.path();
    EXPECT_STREQ(fwkey_get("10.0.0.3"), "abcd");

    // "any": the global vnta password and nothing else; -s with -c: only
    // the vnta passwords.
    Copy any;
    CmdResult r = any.putkey({"-v", "-p", "abcdef", "any"});
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("setting global init password for any host\n"), std::string::npos);
    EXPECT_NE(r.out.find("'Any' not supported for skey authentication.\n"), std::string::npos);
    EXPECT_TRUE(any.exists("vntakeys.pag"));
    EXPECT_FALSE(any.exists("serverkeys.pag"));
    EXPECT_FALSE(any.exists("skeykeys"));
    Copy sc;
    r = sc.putkey({"-s", "-c", "-n", "gw-one", "-p", "abcdef", "10.0.0.9"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(sc.exists("vntakeys.pag"));
    EXPECT_FALSE(sc.exists("serverkeys.pag"));
    EXPECT_FALSE(sc.exists("skeykeys"));
    // A key file others may read is refused, and the status says so.
    chmod((c.dir.path() + "/conf/serverkeys.pag").c_str(), 0644);
    r = c.putkey({"-p", "abcd", "10.0.0.3"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("may be read or written by others"), std::string::npos) << r.err;
}

}  // namespace
