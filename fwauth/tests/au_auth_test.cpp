// User authentication: users x schemes x clock x rules to what the user is
// told and the reason logged; the log record built from the field table;
// the token scheme through PAM (pam_wrapper's pam_matrix module); Unix
// passwords from a test password database (the lookup hook, and
// nss_wrapper for the system lookup).
#include "fwauth/au_auth.h"

#include "fwauth/fw_dtab.h"
#include "fwauth/fwa_db.h"
#include "fwauth/fwlogapi.h"
#include "fwauth/skey.h"
#include "fwlog/fwformat.h"
#include "fwlog/fwlog.h"
#include "fwlog/fwlogfile.h"
#include "fwset/fwsetio.h"
#include "fwu/error.h"
#include "fwu/fwdir.h"
#include "fwu/names.h"
#include "tests/support/runcmd.h"
#include "tests/support/tmpdir.h"

#include <arpa/inet.h>
#include <crypt.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

// The time that au_auth sees through au_set_clock; each case sets it before its run.
time_t fake_now;
time_t fake_clock()
{
    return fake_now;
}

// Builds a UTC instant with timegm; SetUp sets TZ to UTC, so local time equals these fields. For
// example at(2026, 6, 13, 10, 0) is the Saturday two days before MON_10.
time_t at(int y, int m, int d, int hh, int mm)
{
    struct tm tm {};
    tm.tm_year = y - 1900;
    tm.tm_mon = m - 1;
    tm.tm_mday = d;
    tm.tm_hour = hh;
    tm.tm_min = mm;
    return timegm(&tm);
}

// The dialogue: answers given in order, everything shown kept.
std::deque<std::string> answers;
// The transcript of one dialogue, with each answer followed by a newline as a terminal would show
// it.
std::string shown;
void print_cb(const char *t)
{
    shown += t;
}
// Returns -1 when no answers are left, as a client that has gone away. The answer is copied with
// snprintf, so it is cut to size-1 bytes. It is written into the transcript only when echo is set,
// so a hidden password shows as "Internal Password: \n", exactly what the refusal case expects.
int prompt_cb(const char *p, char *buf, int size, int echo)
{
    shown += p;
    if (answers.empty())
        return -1;
    snprintf(buf, static_cast<size_t>(size), "%s", answers.front().c_str());
    if (echo)
        shown += answers.front();
    shown += "\n";
    answers.pop_front();
    return 0;
}

// The prefix chooses the hashing method; the tests use "$6$" (SHA-512 crypt) and "$y$" (yescrypt),
// and the salt is random on each call.
std::string hash(const char *pw, const char *prefix)
{
    char setting[CRYPT_GENSALT_OUTPUT_SIZE];
    EXPECT_NE(crypt_gensalt_rn(prefix, 0, nullptr, 0, setting, sizeof setting), nullptr);
    struct crypt_data cd {};
    return crypt_r(pw, setting, &cd);
}

// A dialogue of bob's held open at the S/KEY prompt (in a child process)
// until the parent writes to it.
int hold_w = -1, hold_r = -1;
// At the S/KEY prompt it writes "r" to tell the parent the dialogue is open, then blocks until the
// parent writes back. Every prompt is answered "x", which is not a valid one-time password.
int hold_prompt(const char *p, char *buf, int size, int echo)
{
    (void)echo;
    if (!strncmp(p, "Enter SKEY", 10)) {
        char c;
        if (write(hold_w, "r", 1) != 1 || read(hold_r, &c, 1) != 1)
            return -1;
    }
    snprintf(buf, static_cast<size_t>(size), "x");
    return 0;
}
void D_hold(int w, int r)
{
    hold_w = w;
    hold_r = r;
    uint32_t d = 0;
    au_auth("bob", 0x0a01000a, &d, "telnet", 1, print_cb, hold_prompt);
}

// The fixed two-character salt makes a traditional DES crypt hash, an older format the Unix scheme
// must still accept.
std::string des_hash(const char *pw)
{
    struct crypt_data cd {};
    return crypt_r(pw, "ab", &cd);
}

struct SysUser {
    const char *name;
    std::string hash;
    int expired;
};
std::vector<SysUser> sysusers;
// Installed with au_set_pwlookup so the Unix scheme reads only this table. A listed name gets its
// hash and expired flag and 0; any other name gets -1, which the nounix case shows as "User
// unknown to unix system."
int pwlookup(const char *user, std::string *h, int *expired)
{
    for (const auto &u : sysusers)
        if (!strcmp(u.name, user)) {
            *h = u.hash;
            *expired = u.expired;
            return 0;
        }
    return -1;
}

// gw offers four schemes and plain-gw none. loop1 holds loop2, which holds web, so rule-3's
// destination is reached through nested groups. ClientAuth allows 3 sessions for 1 h 30 min, which
// the client-auth test reads back as 5400 seconds.
const char objects_text[] = R"((
	:netobj (
		: (Any :type (any))
		: (gw :type (gateway) :ipaddr (192.0.2.1)
			:host_schemes_names ( : ("S/Key") : ("Unix Password") : ("Internal Password") : (SecurID) )
			:interfaces ( : (le1 :ipaddr (10.1.0.1)) ))
		: (plain-gw :type (gateway) :ipaddr (192.0.2.2))
		: (lan :type (network) :ipaddr (10.1.0.0) :netmask (255.255.0.0))
		: (dmz :type (network) :ipaddr (172.16.1.0) :netmask (255.255.255.0))
		: (web :type (host) :ipaddr (172.16.1.10))
		: (admin-pc :type (host) :ipaddr (10.1.0.10))
		: (loop2 :type (group) : web)
		: (loop1 :type (group) : loop2)
	)
	:servobj (
		: (telnet :type (tcp) :port (23))
		: (ftp :type (tcp) :port (21))
		: (http :type (tcp) :port (80))
		: (web-services :type (group) : http : ftp)
	)
	:actobj (
		: (UserAuth :type (userauth))
		: (ClientAuth :type (clientauth) :sessions (3) :clauth_to_hours (1) :clauth_to_minutes (30))
		: (ClientForever :type (clientauth) :sessions_infinite (true) :clauth_to_infinite (true))
	)
	:trackobj (
		: (Short :format (short))
		: (Alert :format (long) :alert (alert))
	)
))";

// rule-1: staff may telnet anywhere; rule-2: every known user from the LAN
// may use the web services on the DMZ; rule-3: a group of groups through a
// loop of address groups; rule-4 client authentication for admins.
const char rules_text[] = R"((My-Rules
	: (rule-1 :src ( : (staff :type (usrgroup)) ) :dst ( : (Any) ) :services ( : (telnet) )
		:action ( : (UserAuth) ) :track ( : (Short) ))
	: (rule-2 :src ( : ("All Users@lan" :at (lan)) ) :dst ( : (dmz) ) :services ( : (web-services) )
		:action ( : (UserAuth) ) :track ( : (Alert) ))
	: (rule-3 :src ( : (outer) ) :dst ( : (loop1) ) :services ( : (http) )
		:action ( : (UserAuth) ) :track ( : (Short) ))
	: (rule-4 :src ( : (admins) ) :dst ( : (lan) ) :services ( : (telnet) )
		:action ( : (ClientAuth) ) :track ( : (Short) ))
	: (rule-5 :src ( : (admins) ) :dst ( : (dmz) ) :services ( : (http) ) :ruletype (special)
		:action ( : (ClientForever :type (clientauth) :sessions_infinite (true) :clauth_to_infinite (true)) ) :track ( : (Short) ))
))";

// Formats short 4, long 5, auth 6 and short_short 7, plus the action "alert" with number 3, the
// byte the alert track test finds at the end of a record.
const char lg_text[] = "# test\n% format: short 4\n\"src\" \"ipaddr\"\n\"dst\" \"ipaddr\"\n\"proto\" \"proto\"\n"
                       "\"service\" \"port\"\n\"user\" \"string\"\n\"rule\" \"string\"\n\"reason\" \"string\"\n"
                       "% format: long 5\n\"src\" \"ipaddr\"\n\"user\" \"string\"\n\"reason\" \"string\"\n"
                       "% format: auth 6\n\"user\" \"string\"\n\"reason\" \"string\"\n"
                       "% format: short_short 7\n\"user\" \"string\"\n\"service\" \"string\"\n"
                       "% action: \"![alert] \" 3\n";

class AuAuth : public ::testing::Test {
protected:
    void SetUp() override
    {
        // UTC for the test's clock arithmetic; the matching tzset call follows below.
        setenv("TZ", "UTC", 1);
        fw_resolving = 0;
        fwlog_setaddr(htonl(0x7f000001));
        log_set_myaddr(htonl(0x7f000001));
        tzset();
        setenv("FW_AUTH_FAIL_DELAY_MS", "0", 1);
        setenv("FW_AUTH_HOST", "gw", 1);
        // Library errors are collected in messages, for assertions and for failure output.
        fw_seterrorfunc([](const char *msg, void *arg) { *static_cast<std::string *>(arg) += msg; }, &messages);
        for (const char *d : {"/database", "/conf", "/state", "/log"})
            mkdir((dir.path() + d).c_str(), 0755);
        setenv("FWDIR", dir.path().c_str(), 1);
        fw_resetdir();
        setenv("FWAUTHDIR", (dir.path() + "/database").c_str(), 1);
        dir.write("conf/objects.C", objects_text);
        dir.write("database/authrules.C", rules_text);
        dir.write("state/local.lg", lg_text);
        ASSERT_EQ(fwa_db_init(0), 0);
        const std::string a = hash("pw-a", "$6$");
        // alice has day and hour limits and expires on 15 June 2026. night's window crosses
        // midnight. baddate, badhours and frank carry malformed values, gina has no password and
        // tmpl is a template. inner lists itself and outer, forming a group cycle that carol's
        // membership must survive.
        std::string users = "( :users ("
                            " : (alice :type (user) :auth_method (\"Internal Password\") :internal_password (\"" +
                            a +
                            "\") :days (31) :fromhour (08:00) :tohour (18:00) :expiration_date (15-Jun-2026)"
                            " :groups ( : (staff :type (usrgroup)) ))"
                            " : (night :type (user) :auth_method (\"internal password\") :internal_password (\"" +
                            a +
                            "\") :fromhour (22:00) :tohour (06:00) :groups ( : (staff :type (usrgroup)) ))"
                            " : (baddate :type (user) :auth_method (\"Internal Password\") :internal_password (\"" +
                            a +
                            "\") :expiration_date (31-Feb-2026) )"
                            " : (badhours :type (user) :auth_method (\"Internal Password\") :internal_password (\"" +
                            a +
                            "\") :fromhour (8) :tohour (18:00) )"
                            " : (carol :type (user) :auth_method (\"Unix Password\") :groups ( : (inner :type (usrgroup)) ))"
                            " : (locked :type (user) :auth_method (\"Unix Password\"))"
                            " : (expired :type (user) :auth_method (\"Unix Password\"))"
                            " : (des :type (user) :auth_method (\"Unix Password\"))"
                            " : (long :type (user) :auth_method (\"Unix Password\"))"
                            " : (nounix :type (user) :auth_method (\"Unix Password\"))"
                            " : (bob :type (user) :auth_method (s/key) :groups ( : (admins :type (usrgroup)) ))"
                            " : (nokey :type (user) :auth_method (s/key))"
                            " : (erin :type (user) :auth_method (SecurID) )"
                            " : (dave :type (user) :auth_method (Undefined))"
                            " : (eve :type (user) :auth_method (Kerberos))"
                            " : (frank :type (user) :auth_method (\"Internal Password\") :internal_password (\"#ab\"))"
                            " : (gina :type (user) :auth_method (\"Internal Password\"))"
                            " : (tmpl :type (template) :auth_method (Undefined))"
                            " ) :groups ("
                            " : (staff :class (SDBM) :type (usrgroup) : (alice :type (user)) : (night :type (user)) )"
                            " : (outer :class (SDBM) :type (usrgroup) )"
                            " : (inner :class (SDBM) :type (usrgroup) :groups ( : (outer :type (usrgroup)) : (inner :type (usrgroup)) ) )"
                            " : (admins :class (SDBM) :type (usrgroup) : (bob :type (user)) )"
                            " ) )";
        fwset *img = sio_sread(users.c_str());
        ASSERT_NE(img, nullptr) << messages;
        fwset_save(img);
        int rc = fwa_build_db(img, nullptr);
        ASSERT_EQ(fwa_vrfy_db(rc, 0), 0) << messages;
        fwset_destroy(img);
        // A chain of 100 for bob with seed gw0001, so his first challenge is 99.
        ASSERT_EQ(skeymakechain(skey_userfile(), "bob", "bob secret", "gw0001", 100), 0);
        // locked's hash starts with "!", so no password can match it; expired carries the flag 1
        // and is refused even with the right password.
        sysusers = {{"carol", hash("pw-c", "$y$"), 0},
                    {"locked", "!" + hash("pw-c", "$y$"), 0},
                    {"expired", hash("pw-c", "$6$"), 1},
                    {"des", des_hash("pw-d"), 0},
                    {"long", hash("longpassword", "$6$"), 0}};
        au_set_pwlookup(pwlookup);
        au_set_clock(fake_clock);
        au_reset();
        log_formats_reset();
    }
    void TearDown() override
    {
        au_set_pwlookup(nullptr);
        au_set_clock(nullptr);
        au_reset();
        fwa_db_close();
        log_close();
        fw_seterrorfunc(nullptr, nullptr);
        for (const char *e : {"FWAUTHDIR", "FW_AUTH_HOST", "FW_AUTH_FAIL_DELAY_MS"})
            unsetenv(e);
    }
    // Resets the answers, the transcript and the logged fields, converts src, and returns
    // au_auth's verdict: 1 allowed, 0 refused. Tests pass nodst 1 where they give no Host answer.
    int run(const char *user, const char *src, std::vector<std::string> in, const char *service = "telnet",
            int nodst = 0)
    {
        answers.assign(in.begin(), in.end());
        shown.clear();
        fwlog_resetlog();
        unsigned s = 0;
        inet_pton_host(src, &s);
        uint32_t d = 0;
        return au_auth(user, s, &d, service, nodst, print_cb, prompt_cb);
    }
    static void inet_pton_host(const char *t, unsigned *v)
    {
        unsigned a, b, c, d;
        ASSERT_EQ(sscanf(t, "%u.%u.%u.%u", &a, &b, &c, &d), 4);
        *v = a << 24 | b << 16 | c << 8 | d;
    }
    // The n-th one-time password of bob's chain, as the words btoe makes of the key; otp(99)
    // answers the first challenge of a fresh chain of 100.
    std::string otp(int n)
    {
        char k[SKEY_KEYLEN], w[SKEY_WORDSLEN];
        skey_passwd(k, "gw0001", "bob secret", n);
        return btoe(w, k);
    }
    TmpDir dir;
    std::string messages;
};

// Monday 15 June 2026, 10:00 UTC: inside alice's hours and on her expiration day, which still
// allows her.
const time_t MON_10 = at(2026, 6, 15, 10, 0);

// One authentication scenario: the answers in order, the clock, the expected verdict, some text
// the user must have seen, and the logged reason and rule.
struct Case {
    const char *user, *src;
    std::vector<std::string> answers;
    const char *service;
    time_t when;
    int allowed;
    const char *told;     // a part of what the user was shown
    const char *reason;   // the logged reason
    const char *rule;     // the logged rule ("" when none)
};

TEST_F(AuAuth, UsersSchemesClocksAndRules)
{
    const Case cases[] = {
        // Internal password, time limits (Monday to Friday, 08:00-18:00, expiring 15 June 2026).
        {"alice", "10.1.0.10", {"pw-a", "web"}, "telnet", MON_10, 1, "User authenticated by Internal auth.\n",
         "Authenticated by Internal Password", "1"},
        {"alice", "10.1.0.10", {"pw-a", "web"}, "telnet", at(2026, 6, 13, 10, 0), 0,
         "Your login is not allowed for day Saturday\n", "Day of Week Limitation", ""},
        {"alice", "10.1.0.10", {"pw-a"}, "telnet", at(2026, 6, 15, 8, 0), 0, "Your login is restricted to 08:00-18:00\n",
         "Time Limitation", ""},
        {"alice", "10.1.0.10", {"pw-a", "web"}, "telnet", at(2026, 6, 15, 8, 1), 1, "Host: web", "Authenticated by Internal Password", "1"},
        {"alice", "10.1.0.10", {"pw-a"}, "telnet", at(2026, 6, 15, 18, 0), 0, "restricted", "Time Limitation", ""},
        {"alice", "10.1.0.10", {"pw-a"}, "telnet", at(2026, 6, 16, 10, 0), 0, "Login expired on 15-Jun-2026.\n",
         "Login expired", ""},
        {"alice", "10.1.0.10", {"wrong"}, "telnet", MON_10, 0, "Internal Password: \nUser denied.\n",
         "Failed Internal Password authentication", ""},
        {"night", "10.1.0.10", {"pw-a", "web"}, "telnet", at(2026, 6, 15, 23, 30), 1, "", "Authenticated by Internal Password", "1"},
        {"night", "10.1.0.10", {"pw-a", "web"}, "telnet", at(2026, 6, 15, 5, 59), 1, "", "Authenticated by Internal Password", "1"},
        {"night", "10.1.0.10", {"pw-a"}, "telnet", at(2026, 6, 15, 12, 0), 0, "restricted to 22:00-06:00", "Time Limitation", ""},
        {"baddate", "10.1.0.10", {"pw-a"}, "telnet", MON_10, 0, "Illegal date in Users Database. Login failed\n",
         "Illegal date format", ""},
        {"badhours", "10.1.0.10", {"pw-a"}, "telnet", MON_10, 0, "restricted to 8-18:00", "Time Limitation", ""},
        {"frank", "10.1.0.10", {}, "telnet", MON_10, 0, "User's internal password malformed\n",
         "User's internal password malformed", ""},
        {"gina", "10.1.0.10", {}, "telnet", MON_10, 0, "User unknown to internal auth.\n", "User Unknown to internal auth", ""},
        // Unix passwords, from the test database only.
        {"carol", "192.0.2.77", {"pw-c", "web"}, "http", MON_10, 1, "Unix Password: \nUser authenticated by Unix System.\n",
         "Authenticated by Unix Password", "3"},
        {"carol", "10.1.0.10", {"pw-x"}, "http", MON_10, 0, "User denied.\n", "Failed Unix Password authentication", ""},
        {"locked", "10.1.0.10", {"pw-c"}, "http", MON_10, 0, "User denied.\n", "Failed Unix Password authentication", ""},
        {"expired", "10.1.0.10", {"pw-c"}, "http", MON_10, 0, "User denied.\n", "Failed Unix Password authentication", ""},
        {"long", "10.1.0.10", {"longpass"}, "http", MON_10, 0, "User denied.\n", "Failed Unix Password authentication", ""},
        {"long", "10.1.0.10", {"longpassword", "172.16.1.10"}, "http", MON_10, 1, "", "Authenticated by Unix Password", "2"},
        {"des", "10.1.0.10", {"pw-d", "web"}, "http", MON_10, 1, "", "Authenticated by Unix Password", "2"},
        {"nounix", "10.1.0.10", {}, "http", MON_10, 0, "User unknown to unix system.\n", "User Unknown to Unix", ""},
        // Rules: "All Users" from the LAN only; groups of groups; no match.
        {"des", "192.0.2.77", {"pw-d", "web"}, "http", MON_10, 0,
         "User des@192.0.2.77 is not allowed for service http on web.", "No rule match", ""},
        {"carol", "192.0.2.77", {"pw-c", "admin-pc"}, "http", MON_10, 0, "is not allowed", "No rule match", ""},
        {"alice", "10.1.0.10", {"pw-a", "nowhere"}, "telnet", MON_10, 0, "Unknown target nowhere\n ",
         "Failed to map target nowhere", ""},
        {"alice", "10.1.0.10", {"pw-a", "", "", "web"}, "telnet", MON_10, 1, "Host: \nHost: \nHost: web", "Authenticated by Internal Password", "1"},
        // Other schemes and users.
        {"dave", "10.1.0.10", {}, "telnet", MON_10, 0, "No authentication scheme for user dave. \n", "No auth scheme", ""},
        {"eve", "10.1.0.10", {}, "telnet", MON_10, 0, "Unknown authentication scheme for user eve.\n", "Unknown scheme", ""},
        {"tmpl", "10.1.0.10", {}, "telnet", MON_10, 0, "User tmpl not found. ", "Unknown User", ""},
        {"pw-a", "10.1.0.10", {}, "telnet", MON_10, 0, "User pw-a not found. ", "Unknown User", ""},
        {"nokey", "10.1.0.10", {}, "telnet", MON_10, 0, "User nokey not recognized by skey system\n",
         "User not found in S/Key file", ""},
        {"bob", "10.1.0.10", {"NOT A WORD OF SKEY"}, "telnet", MON_10, 0, "SKEY CHALLENGE: 99 gw0001\n",
         "Failed S/Key authentication", ""},
    };
    // The edges of the hour limits: 08:00 and 18:00 are refused while 08:01 is allowed, and night
    // passes at 23:30 and 05:59 but not at noon. Empty Host answers are asked again until "web"
    // arrives.
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.user) + " at " + std::to_string(c.when) + " for " + c.service);
        fake_now = c.when;
        EXPECT_EQ(run(c.user, c.src, c.answers, c.service), c.allowed) << shown;
        EXPECT_NE(shown.find(c.told), std::string::npos) << shown;
        // The reason and rule fields come from the record au_auth filled in; run() clears them
        // first, so each case sees only its own.
        EXPECT_STREQ(fwlog_getlog("reason"), c.reason) << shown;
        EXPECT_STREQ(fwlog_getlog("rule"), c.rule);
    }
    // An unknown name (perhaps a password typed at "Login: ") is logged as UNKNOWN.
    run("pw-a", "10.1.0.10", {});
    EXPECT_STREQ(fwlog_getlog("user"), "UNKNOWN");
    // No scheme names at the gateway, or not this one.
    setenv("FW_AUTH_HOST", "plain-gw", 1);
    // Reset after switching FW_AUTH_HOST so the next run uses plain-gw, which names no schemes and
    // is refused before any password prompt.
    au_reset();
    EXPECT_EQ(run("alice", "10.1.0.10", {"pw-a"}), 0);
    EXPECT_EQ(shown, "Can't find host auth schemes\n");
    EXPECT_STREQ(fwlog_getlog("reason"), "Host auth schemes missing");
}

TEST_F(AuAuth, SkeyDialogueChainAndOneDialoguePerAccount)
{
    fake_now = MON_10;
    // The S/Key answer succeeds, yet with no Host step bob, outside staff, matches no telnet rule,
    // so the result is 0 with "No rule match".
    EXPECT_EQ(run("bob", "10.1.0.10", {otp(99), "web"}), 0) << shown;   // bob is not staff: no telnet rule
    EXPECT_NE(shown.find("User bob authenticated by S/Key system.\n"), std::string::npos);
    EXPECT_STREQ(fwlog_getlog("reason"), "No rule match");
    // The same password again: the chain moved on.
    EXPECT_EQ(run("bob", "10.1.0.10", {otp(99)}), 0);
    EXPECT_NE(shown.find("SKEY CHALLENGE: 98 gw0001\n"), std::string::npos);
    EXPECT_NE(shown.find("Access denied for user bob.\n"), std::string::npos);

    // Near the end of the chain the user may start a new one.
    ASSERT_EQ(skeymakechain(skey_userfile(), "bob", "bob secret", "gw0001", 5), 0);
    char k[SKEY_KEYLEN], hex[SKEY_HEXLEN + 1];
    skey_passwd(k, "gw0001", "other secret", 50);
    // The new chain is given as length 50 and its last key in hex, made from another secret with
    // skey_passwd, and is stored as the chain length below.
    EXPECT_EQ(run("bob", "10.1.0.10", {otp(4), "y", "50", btoa8(hex, k)}, "telnet", 1), 1) << shown;
    EXPECT_NE(shown.find("\nYou have only 4 one-time passwords left. A new S/Key chain should be created.\n"
                         "If you have a new chain, you can enter it now by typing the chain length\n"
                         "and the last password in the chain.\nEnter New Chain ? (Y/N) y\nEnter S/Key chain length: 50\n"),
              std::string::npos)
        << shown;
    EXPECT_NE(shown.find("New S/Key chain accepted\n"), std::string::npos);
    skey acc;
    ASSERT_EQ(skeylookup(&acc, skey_userfile(), "bob"), 0);
    EXPECT_EQ(acc.n, 50);
    EXPECT_EQ(run("bob", "10.1.0.10", {otp(4), "yes", "0"}, "telnet", 1), 0);
    // A chain length out of bounds is refused.
    ASSERT_EQ(skeymakechain(skey_userfile(), "bob", "bob secret", "gw0001", 5), 0);
    // An absurd length is refused with a message, yet the login that came before it still
    // succeeds.
    EXPECT_EQ(run("bob", "10.1.0.10", {otp(4), "y", "99999999"}, "telnet", 1), 1);
    EXPECT_NE(shown.find("Illegal S/Key chain length\n"), std::string::npos);
    // A chain of 1 has no password left, so the dialogue ends before any prompt.
    ASSERT_EQ(skeymakechain(skey_userfile(), "bob", "bob secret", "gw0001", 1), 0);
    EXPECT_EQ(run("bob", "10.1.0.10", {}), 0);
    EXPECT_NE(shown.find("Your S/key chain has exhausted."), std::string::npos);
    EXPECT_STREQ(fwlog_getlog("reason"), "S/Key chain exhausted");

    // A second dialogue while one is open elsewhere cannot succeed, even
    // with the right answer.
    ASSERT_EQ(skeymakechain(skey_userfile(), "bob", "bob secret", "gw0001", 100), 0);
    int pipefd[2], back[2];
    ASSERT_EQ(pipe(pipefd), 0);
    ASSERT_EQ(pipe(back), 0);
    // The child reports on back that it sits at the prompt and waits on pipefd for leave to go on;
    // only then does the parent try its own dialogue.
    pid_t pid = fork();
    if (pid == 0) {
        // Holds bob's dialogue open at its prompt until told to go.
        answers.clear();
        D_hold(back[1], pipefd[0]);
        _exit(0);
    }
    char c;
    ASSERT_EQ(read(back[0], &c, 1), 1);
    EXPECT_EQ(run("bob", "10.1.0.10", {otp(99)}, "telnet", 1), 0);
    EXPECT_NE(shown.find("Access denied for user bob.\n"), std::string::npos);
    ASSERT_EQ(write(pipefd[1], "x", 1), 1);
    int st;
    waitpid(pid, &st, 0);
    // Once the held dialogue has ended, the same otp(99) succeeds, so the refused attempts did not
    // use up the chain.
    EXPECT_EQ(run("bob", "10.1.0.10", {otp(99)}, "telnet", 1), 1) << shown;
}

// The token scheme through the PAM service conf/pam.d/fwtoken, here a
// test module that checks a password file.
TEST_F(AuAuth, TokenSchemeThroughPam)
{
    // The test module is looked for at a fixed path; without it the test is skipped.
    const char *module = "/usr/lib/x86_64-linux-gnu/pam_wrapper/pam_matrix.so";
    if (access(module, R_OK) < 0)
        GTEST_SKIP() << "no pam_wrapper test modules";
    fake_now = MON_10;
    // No service file: the configuration problem.
    EXPECT_EQ(run("erin", "10.1.0.10", {"123456"}, "telnet", 1), 0);
    EXPECT_EQ(shown, "Unable to activate SecurID authentication. ");
    EXPECT_STREQ(fwlog_getlog("reason"), "SecurID configuration problem");
    EXPECT_NE(messages.find("Can't access "), std::string::npos);

    // A password file for the test module that gives erin the passcode 123456 for the fwtoken
    // service.
    std::string db = dir.write("conf/token.db", "erin:123456:fwtoken\n");
    mkdir((dir.path() + "/conf/pam.d").c_str(), 0755);
    // The service requires the module for both the auth and the account stages, each reading the
    // same password file.
    dir.write("conf/pam.d/fwtoken", std::string("auth required ") + module + " passdb=" + db + "\n" +
                                         "account required " + module + " passdb=" + db + "\n");
    EXPECT_EQ(run("erin", "10.1.0.10", {"123456"}, "telnet", 1), 1) << shown;
    EXPECT_EQ(shown, "PASSCODE: \nUser erin authenticated by SecurID.\n");
    EXPECT_STREQ(fwlog_getlog("reason"), "Authenticated by SecurID");
    EXPECT_EQ(run("erin", "10.1.0.10", {"654321"}, "telnet", 1), 0);
    EXPECT_EQ(shown, "PASSCODE: \nAccess denied for user erin.\n");
    EXPECT_STREQ(fwlog_getlog("reason"), "Failed SecurID authentication");
    // A client gone at the prompt.
    EXPECT_EQ(run("erin", "10.1.0.10", {}, "telnet", 1), 0);
}

// The system lookup of the Unix scheme, with the password and shadow
// databases replaced by test files (nss_wrapper), in the developer tool that
// runs one dialogue on its standard input and output and logs the outcome
// into the local log file.
TEST_F(AuAuth, UnixSchemeWithTestPasswordDatabaseInTheTool)
{
    const char *wrapper = "/usr/lib/x86_64-linux-gnu/libnss_wrapper.so";
    if (access(wrapper, R_OK) < 0)
        GTEST_SKIP() << "no nss_wrapper";
    // Test password, group and shadow files that know only carol; her shadow entry holds a
    // yescrypt hash of pw-c.
    std::string passwd = dir.write("passwd", "carol:x:5001:5001:Carol:/nonexistent:/bin/false\n");
    std::string group = dir.write("group", "carol:x:5001:\n");
    std::string shadow = dir.write("shadow", "carol:" + hash("pw-c", "$y$") + ":19000:0:99999:7:::\n");
    // LD_PRELOAD loads nss_wrapper into the tool so its system lookups read these files. The
    // ASAN_OPTIONS let a sanitizer build run with a preloaded library and skip leak reports.
    std::map<std::string, std::string> env = {
        {"LD_PRELOAD", wrapper},        {"NSS_WRAPPER_PASSWD", passwd},
        {"NSS_WRAPPER_GROUP", group},   {"NSS_WRAPPER_SHADOW", shadow},
        {"FW_AUTH_FAIL_DELAY_MS", "0"}, {"FW_AUTH_HOST", "gw"},
        {"ASAN_OPTIONS", "verify_asan_link_order=0:detect_leaks=0"},
    };
    // The tool reads the answers, the password and then the host, from its standard input and
    // exits 0 when allowed and 1 when refused.
    CmdResult ok = run_cmd(FWAUTHTRY_BINARY, {"fwauthtry", "-a", "127.0.0.1", "-s", "192.0.2.77", "-S", "http", "carol"}, env,
                           "pw-c\nweb\n");
    EXPECT_EQ(ok.status, 0) << ok.out << ok.err;
    EXPECT_NE(ok.out.find("User authenticated by Unix System.\n"), std::string::npos) << ok.out;
    EXPECT_NE(ok.out.find("allowed (reason: Authenticated by Unix Password)"), std::string::npos) << ok.out;
    CmdResult bad = run_cmd(FWAUTHTRY_BINARY, {"fwauthtry", "-a", "127.0.0.1", "-s", "192.0.2.77", "-S", "http", "carol"}, env,
                            "pw-x\n");
    EXPECT_EQ(bad.status, 1);
    EXPECT_NE(bad.out.find("User denied.\n"), std::string::npos) << bad.out;
    // Nobody of the machine's own accounts is known here.
    CmdResult root = run_cmd(FWAUTHTRY_BINARY, {"fwauthtry", "-a", "127.0.0.1", "root"}, env, "x\n");
    EXPECT_EQ(root.status, 1);
    EXPECT_NE(root.out.find("User root not found. "), std::string::npos);

    // Reads back the local log the three runs wrote, keeping log records with a format number
    // below 252: one per run, in run order, the allowed run giving action 2 and the two refusals
    // 1.
    ASSERT_EQ(log_open("fw.log", "r"), 0);
    fwlogrec h;
    unsigned char buf[LOG_MAXDATA];
    std::vector<int> actions;
    while (log_get(&h, buf, sizeof buf) >= 0)
        if (h.type == LOG_T_LOG && h.format < 252)
            actions.push_back(log_action(&h));
    log_close();
    EXPECT_EQ(actions, (std::vector<int>{2, 1, 1}));
}

TEST_F(AuAuth, FailureTallyLocksTheAccount)
{
    fake_now = MON_10;
    // Five refused passwords in a row lock the account.
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(run("alice", "10.1.0.10", {"wrong"}), 0);
    // Locked: the right password is refused like a wrong one.
    EXPECT_EQ(run("alice", "10.1.0.10", {"pw-a", "web"}), 0);
    EXPECT_NE(shown.find("User denied.\n"), std::string::npos);
    EXPECT_STREQ(fwlog_getlog("reason"), "Account locked");
    // Eleven minutes later on the fake clock the lock has lapsed and the right password works
    // again.
    fake_now += 11 * 60;
    EXPECT_EQ(run("alice", "10.1.0.10", {"pw-a", "web"}), 1) << shown;
}

TEST_F(AuAuth, ClientAuthRulesSessionsAndTimeouts)
{
    fake_now = MON_10;
    // nodst 1 skips the Host step, so bob's S/Key success alone allows him.
    ASSERT_EQ(run("bob", "10.1.0.10", {otp(99)}, "Unknown", 1), 1) << shown;
    int nonstd = 0, n = 0;
    // The rules that apply to bob's source address: rule-4 and rule-5, both admin
    // client-authentication rules.
    fwset **rules = get_userrules(0x0a01000a, &nonstd, &n);
    ASSERT_EQ(n, 2);
    EXPECT_EQ(nonstd, 1);
    EXPECT_EQ(rule_num(rules[0]), 4);
    EXPECT_EQ(rulensessions(rules[0]), 3);
    // rule-4's ClientAuth is 1 h 30 min: 3600 + 30 × 60 = 5400 seconds.
    EXPECT_EQ(ruletimeout(rules[0]), 5400);
    EXPECT_EQ(rulensessions(rules[1]), AU_UNLIMITED);
    EXPECT_EQ(ruletimeout(rules[1]), AU_UNLIMITED);
    EXPECT_EQ(findrulematch(rules, n, 0x0a01000a, 0xac10010a, "http"), rules[1]);
    EXPECT_EQ(findrulematch(rules, n, 0x0a01000a, 0x0a010002, "TELNET"), rules[0]);
    EXPECT_EQ(findrulematch(rules, n, 0x0a01000a, 0xac10010a, "telnet"), nullptr);
    // The caller owns the array and each rule in it: every rule is destroyed, then the array is
    // deleted with delete[].
    for (int i = 0; i < n; ++i)
        fwset_destroy(rules[i]);
    delete[] rules;
}

TEST_F(AuAuth, RecordsCarryTextFieldsInTheLocalFormats)
{
    fake_now = MON_10;
    ASSERT_EQ(run("alice", "10.1.0.10", {"pw-a", "web"}), 1);
    fwlog_addlog("service", "telnet");
    fwlog_addlog("proto", "6");
    fwlog_addlog("src", "167837706");
    unsigned char buf[LOG_MAXDATA];
    fwlogrec h;
    // "SHORT" in capitals finds the "short" format, so the record gets format number 4.
    int len = fwlog_sendbuf("SHORT", nullptr, 2, buf, sizeof buf, &h);
    ASSERT_GT(len, 0) << messages;
    log_formatset set;
    ASSERT_EQ(log_parseformat(lg_text, &set, sizeof lg_text - 1), 0);
    std::string text;
    log_format(&text, &set.fmts[h.format], "", buf, len / 4 - 1);
    EXPECT_EQ(h.format, 4);
    EXPECT_EQ(h.ifact, 0xff);
    EXPECT_EQ(h.dir, 2 << 2);
    EXPECT_EQ(text.find("src 10.1.0.10 dst 172.16.1.10 proto "), 0u) << text;
    EXPECT_NE(text.find(" user alice rule 1 reason Authenticated by Internal Password"), std::string::npos) << text;
    // au_track: a sign-off ("_short") and an acceptance with rule-1's track
    // into the local log file.
    ASSERT_EQ(fwlog_establish(nullptr), 0);
    // The first call writes a short_short record (7) and the second a short one (4) with rule-1's
    // track; afterwards the user field is empty.
    EXPECT_EQ(au_track(18, 0, 0), 0);
    EXPECT_EQ(au_track(2, 1, 0), 0);
    EXPECT_STREQ(fwlog_getlog("user"), "");
    log_close();
    ASSERT_EQ(log_open("fw.log", "r"), 0);
    std::vector<int> formats;
    while (log_get(&h, buf, sizeof buf) >= 0)
        if (h.type == LOG_T_LOG && h.format < 252)
            formats.push_back(h.format);
    log_close();
    EXPECT_EQ(formats, (std::vector<int>{7, 4}));
    // The track of rule-2 logs with its alert's action number.
    ASSERT_EQ(run("des", "10.1.0.10", {"pw-d", "web"}, "ftp"), 1);
    len = fwlog_sendbuf("long", "alert", 2, buf, sizeof buf, &h);
    ASSERT_GT(len, 0);
    EXPECT_EQ(buf[len - 1], 3);
    // A format name missing from local.lg gives -1 and a "Not found format" message.
    EXPECT_EQ(fwlog_sendbuf("nosuch", nullptr, 1, buf, sizeof buf, &h), -1);
    EXPECT_NE(messages.find("Not found format nosuch"), std::string::npos);
}

TEST_F(AuAuth, BadFilesAreRefusedWithoutACrash)
{
    fake_now = MON_10;
    // An oversized or missing local.lg: nothing is sent.
    dir.write("state/local.lg", std::string(40000, '#'));
    unsigned char buf[LOG_MAXDATA];
    fwlogrec h;
    EXPECT_EQ(fwlog_sendbuf("short", nullptr, 1, buf, sizeof buf, &h), -1);
    EXPECT_NE(messages.find("Failed to read logformat file"), std::string::npos);
    unlink((dir.path() + "/state/local.lg").c_str());
    // Forgets the loaded formats, so the next send rereads the now missing file and reports that
    // it cannot open it.
    log_formats_reset();
    EXPECT_EQ(fwlog_sendbuf("short", nullptr, 1, buf, sizeof buf, &h), -1);
    EXPECT_NE(messages.find("Failed to open logformat file"), std::string::npos);
    // Rules that do not read, or whose lists are odd: no match, no crash.
    dir.write("database/authrules.C", "(My-Rules : (rule-x :src ( : (\"@\" :at (nowhere)) ) :services (");
    au_reset();
    EXPECT_EQ(run("alice", "10.1.0.10", {"pw-a", "web"}), 0);
    EXPECT_STREQ(fwlog_getlog("reason"), "No rule match");
    // A missing objects file.
    unlink((dir.path() + "/conf/objects.C").c_str());
    au_reset();
    messages.clear();
    EXPECT_EQ(run("alice", "10.1.0.10", {"pw-a", "web"}), 0);
    EXPECT_NE(messages.find("could not read conf/objects.C. Aborting ..."), std::string::npos);
}

} // namespace

namespace {

// Without an engine a read fails and makes nothing.
TEST(FwDtab, GetWithoutAnEngineFails)
{
    TmpDir dir;
    // FW_DEVICE points at a path that does not exist, so there is no engine to read from.
    setenv("FW_DEVICE", (dir.path() + "/no-engine").c_str(), 1);
    uint32_t key = 1, *vals = nullptr;
    // n starts at 7 and vals at null, so the assertions show that the failed read sets n to 0 and
    // returns no array.
    int n = 7;
    EXPECT_EQ(fw_dtab_get("client_auth", &key, 1, &vals, &n), -1);
    EXPECT_EQ(vals, nullptr);
    EXPECT_EQ(n, 0);
    // With no output array at all, the read fails in the same way.
    EXPECT_EQ(fw_dtab_get("client_auth", &key, 1, nullptr, &n), -1);
    unsetenv("FW_DEVICE");
}

} // namespace
