// Installing policies on this host against a running filter engine: fw
// load (scripts and rule bases), unload, fetch, dbload, stat and tab, with
// their messages and exit statuses; failures at every step of an
// installation leave the previous policy and state; the compiled files of
// the example policies read back as their listings show.
#include "fwsys/fwload.h"
#include "fwsys/fwstate.h"
#include "fwsys/fwsys.h"
#include "fwu/error.h"
#include "fwu/fwdir.h"
#include "fwu/strlist.h"
#include "tests/support/runcmd.h"
#include "tests/support/tmpdir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <sys/file.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

// A policy of its own: a static table of plain values, a domain table,
// the connection tables, code for lo inbound, for every interface outbound
// and for everything.
const char policy1[] =
    "big = { 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20 };\n"
    "doms = domains { .example.com, .example.net };\n"
    "connections = dynamic;\n"
    "old_connections = dynamic;\n"
    "nets1 = nets { 10.1.0.0, 192.168.5.0 };\n"
    "=> lo @ all accept [0] = 1;\n"
    "<= all @ all accept [0] = 2;\n"
    "accept [12] in doms;\n"
    "drop;\n";
// A second, minimal policy with one static table and a connection table; several tests install it
// first, as the previous policy that a failed installation must keep.
const char policy2[] = "small = { 7 };\nconnections = dynamic;\naccept [0] = 9;\ndrop;\n";

// A file that cannot be opened reads as an empty string, so snapshot() treats a missing state file
// as an empty one.
std::string slurp(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// While an instance lives, every library message is appended to text; the destructor unregisters
// the function, so messages after the instance is gone are not sent to it.
struct Messages {
    std::string text;
    Messages() { fw_seterrorfunc([](const char *m, void *a) { static_cast<Messages *>(a)->text += m; }, this); }
    ~Messages() { fw_seterrorfunc(nullptr, nullptr); }
};

// Each test gets a private copy of the example installation in a temporary directory and its own
// engine. FWDIR and FW_DEVICE are set for this process too, so the library calls made here read
// the same engine and files as the fw commands the test runs.
class Install : public ::testing::Test {
protected:
    void SetUp() override
    {
        fwd = dir.path() + "/fw";
        // copy_symlinks keeps links such as the program names of fw as links instead of copies.
        fs::copy(fw_example_dir(), fwd, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
        // Nothing copied from the example directory is left at the path where the new engine
        // creates its socket.
        fs::remove_all(fwd + "/run");
        sock = fwd + "/run/fw0";
        ASSERT_TRUE(start_engine());
        setenv("FW_DEVICE", sock.c_str(), 1);
        setenv("FWDIR", fwd.c_str(), 1);
        // The directory is reset and then read again from the FWDIR just set; otherwise the
        // library would keep the directory of the previous test.
        fw_resetdir();
        fw_initdir(nullptr, nullptr);
        write("p1.pf", policy1);
        write("p2.pf", policy2);
    }
    void TearDown() override
    {
        // A hook left set by a failure-injection test would otherwise fail installations in the
        // tests that follow.
        fw_download_step_hook = nullptr;
        fwclose();
        stop_engine();
        unsetenv("FW_DEVICE");
        unsetenv("FWDIR");
        fw_resetdir();
    }

    // Passing nullptr as option ends execl's list early, so the engine starts with no option. The
    // parent then tries to connect to the socket up to 1000 times, 10 ms apart, about ten seconds
    // in all, and reports success only once a connection is accepted.
    bool start_engine(const char *option = nullptr)
    {
        engine = fork();
        if (engine == 0) {
            setenv("FWDIR", fwd.c_str(), 1);
            // The engine finds its socket through FWDIR alone, while the parent polls fwd/run/fw0.
            unsetenv("FW_DEVICE");
            std::string bin = fwd + "/bin/fwengine";
            execl(bin.c_str(), bin.c_str(), option, static_cast<char *>(nullptr));
            // If exec fails, the child leaves at once instead of running the test's code; the
            // parent then times out and returns false.
            _exit(127);
        }
        for (int i = 0; i < 1000; i++) {
            int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_un sa{};
            sa.sun_family = AF_UNIX;
            snprintf(sa.sun_path, sizeof sa.sun_path, "%s", sock.c_str());
            bool ok = connect(s, reinterpret_cast<sockaddr *>(&sa), sizeof sa) == 0;
            close(s);
            if (ok)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }
    void stop_engine()
    {
        // engine is -1 after a stop, so TearDown after a test that already stopped the engine does
        // not signal or wait again; fwclose drops this process's connection to the engine that is
        // gone.
        if (engine > 0) {
            kill(engine, SIGTERM);
            waitpid(engine, nullptr, 0);
        }
        engine = -1;
        fwclose();
    }

    // The name is relative to the installation copy, and its directory must already exist; the
    // full path is returned.
    std::string write(const std::string &name, const std::string &text)
    {
        std::ofstream(fwd + "/" + name) << text;
        return fwd + "/" + name;
    }

    CmdResult fw(std::vector<std::string> args)
    {
        args.insert(args.begin(), "fw");
        // The commands run with fwd as the last argument to run_cmd, and the relative names the
        // tests pass, such as "p1.pf", are files written under fwd.
        return run_cmd(fwd + "/bin/fw", args, {{"FWDIR", fwd}, {"FWC_NORESOLVE", "1"}, {"FWTMP", ""}}, "", fwd);
    }

    // Policy name installed per "interface.direction", from the engine.
    std::map<std::string, std::string> installed()
    {
        // At most 64 status records are read. A nonzero dir means outbound, so lo gives keys
        // "lo.in" and "lo.out", and an interface with nothing installed maps to an empty name.
        std::map<std::string, std::string> m;
        std::vector<fw_status> recs(64);
        int n = fw_stat(recs.data(), "localhost", 64);
        for (int i = 0; i < n; i++)
            m[std::string(recs[i].ifname) + (recs[i].dir ? ".out" : ".in")] = recs[i].id.name;
        return m;
    }
    std::vector<std::string> interfaces()
    {
        std::vector<std::string> v;
        // A null list yields an empty vector; a list that was returned is freed once copied.
        if (char **l = fw_getiflist()) {
            for (char **p = l; *p; p++)
                v.emplace_back(*p);
            strlist_free(l);
        }
        return v;
    }
    // What a failed installation must leave alone, as one text.
    std::string snapshot()
    {
        // The policy's install time is included, so even reinstalling the same policy changes the
        // text. The entry counts of the tables in the first 8 slots are added, along with hashes
        // of the state and database files. Two equal snapshots therefore mean the engine and the
        // files on disk are unchanged.
        std::string s;
        std::vector<fw_status> recs(64);
        int n = fw_stat(recs.data(), "localhost", 64);
        for (int i = 0; i < n; i++)
            s += std::string(recs[i].ifname) + ":" + recs[i].id.name + ":" + std::to_string(recs[i].id.time) + " ";
        for (int i = 0; i < 8; i++) {
            char name[32];
            if (fw_get_tab_name(i, name) == 0 && name[0]) {
                fw_tabstat ts;
                fw_stat_tab(name, &ts, 100);
                s += std::string(name) + "=" + std::to_string(ts.rec.nentries) + " ";
            }
        }
        for (const char *f : {"state/local.ifs", "state/local.fc", "state/local.db", "database/objects.C",
                              "database/cryptrules.C"})
            s += std::string(f) + "=" + std::to_string(std::hash<std::string>()(slurp(fwd + "/" + f))) + " ";
        return s;
    }

    TmpDir dir;
    std::string fwd, sock;
    pid_t engine = -1;
};

}  // namespace

TEST_F(Install, LoadScriptOnEveryInterfaceAndDirection)
{
    auto r = fw({"load", "p1.pf"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("\nLoading Security Policy p1 on all.all@"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(") succeeded\nDone.\n\n"), std::string::npos) << r.out;
    auto m = installed();
    ASSERT_FALSE(m.empty());
    for (auto &[k, v] : m)
        EXPECT_EQ(v, "p1") << k;
    // The saved state names the policy on its first line and the target it was installed on on its
    // second.
    EXPECT_EQ(slurp(fwd + "/state/local.ifs"), "p1\nall.all\n");
    EXPECT_FALSE(fs::exists(fwd + "/tmp/p1.fc"));  // removed after copying
    EXPECT_FALSE(fs::exists(fwd + "/tmp/local.ifs"));

    // The static table of plain values: one row per value, each found.
    fw_tabstat ts;
    // 20 entries with the values 1 to 20; each single-word key is then looked up in the engine.
    ASSERT_EQ(fw_stat_tab("big", &ts, 100), 0);
    ASSERT_EQ(ts.ents.size(), 20u);
    for (uint32_t v = 1; v <= 20; v++) {
        uint32_t key = v;
        EXPECT_EQ(fw_dtab_in("big", &key, 1), 1) << v;
    }
}

TEST_F(Install, ScopesSelectCodeByInterfaceAndDirection)
{
    // Runs fw with -v and collects each "Loading <interface.direction>@localhost len N" line into
    // a map, such as "lo.in" to N, so code sizes can be compared per target.
    auto lens = [this](std::vector<std::string> args) {
        std::map<std::string, int> m;
        auto res = fw(args);
        std::regex re("^Loading ([^ ]+)@localhost len ([0-9]+)$");
        std::istringstream in(res.out);
        for (std::string line; std::getline(in, line);) {
            std::smatch sm;
            if (std::regex_match(line, sm, re))
                m[sm[1]] = std::stoi(sm[2]);
        }
        return m;
    };
    // Compiled once and kept (-f); -e installs the files compiled earlier.
    ASSERT_EQ(fw({"load", "-f", "-n", "p1.pf"}).status, 0);
    auto all = lens({"load", "-e", "-v", "-f", "p1.pf"});
    ASSERT_TRUE(all.count("lo.in") && all.count("lo.out"));
    // lo is skipped because its rule adds code in both directions.
    for (const auto &i : interfaces()) {
        if (i == "lo")
            continue;
        // Only "everything" applies inbound elsewhere; outbound adds the
        // rule for every interface, inbound on lo the rule for lo.
        EXPECT_LT(all[i + ".in"], all[i + ".out"]) << i;
        EXPECT_EQ(all[i + ".out"], all["lo.out"]) << i;
        EXPECT_LT(all[i + ".in"], all["lo.in"]) << i;
    }
    // lo.all: lo in both directions only; all.out: every interface outbound.
    auto lo = lens({"load", "-e", "-v", "-f", "p1.pf", "lo.all"});
    // lo.all reaches exactly two targets, lo.in and lo.out.
    EXPECT_EQ(lo.size(), 2u);
    EXPECT_EQ(lo["lo.in"], all["lo.in"]);
    auto out = lens({"load", "-e", "-v", "-f", "p1.pf", "all.out"});
    // all.out gives one entry per interface, all of them outbound.
    EXPECT_EQ(out.size(), interfaces().size());
    for (auto &[k, v] : out)
        EXPECT_EQ(k.substr(k.size() - 4), ".out");
    // operator[] yields an empty name for the targets missing from the status.
    auto m = installed();
    for (const auto &i : interfaces())
        EXPECT_EQ(m[i + ".in"], "") << i;  // the last load removed inbound code
}

TEST_F(Install, RuleBasesWithAndWithoutTheirSuffix)
{
    // The example site with its gateway renamed to this host, so that the
    // generated script names no host a resolver would be asked about.
    // Its first two rules, installed on the gateways.
    for (const char *f : {"conf/objects.C", "conf/gateway.W"}) {
        // The gateway host is renamed and the lines marking it as an installed firewall are
        // dropped, in both the objects file and the rule base.
        std::string t = slurp(fwd + "/" + f);
        t = std::regex_replace(t, std::regex("fw-gw"), "localhost");
        t = std::regex_replace(t, std::regex("\t+:firewall \\(installed\\)\n"), "");
        if (strcmp(f, "conf/gateway.W") == 0) {
            // The nested searches find the first, second and third ":rule (" in turn; cutting at
            // the third keeps two rules, and ")\n" closes the outer list again.
            size_t third = t.find("\t:rule (", t.find("\t:rule (", t.find("\t:rule (") + 1) + 1);
            ASSERT_NE(third, std::string::npos);
            t = t.substr(0, third) + ")\n";
        }
        std::ofstream(fwd + "/" + f) << t;
    }
    // With and without its .W suffix, the name reaches the same rule base; each load generates
    // conf/gateway.pf and installs the policy named gateway.
    for (const char *name : {"conf/gateway.W", "conf/gateway"}) {
        auto r = fw({"load", name});
        ASSERT_EQ(r.status, 0) << name << "\n" << r.out << r.err;
        EXPECT_NE(r.out.find("Security Policy Script generated into conf/gateway.pf"), std::string::npos) << r.out;
        for (auto &[k, v] : installed())
            EXPECT_EQ(v, "gateway") << k;
    }
    EXPECT_TRUE(fs::exists(fwd + "/database/objects.C"));
}

TEST_F(Install, BadInputInstallsNothing)
{
    ASSERT_EQ(fw({"load", "p2.pf"}).status, 0);
    // Every case below is compared against this state, with p2 installed.
    std::string before = snapshot();
    write("bad.pf", "accept [0] = ;\n");
    write("odd.W", "(\n\t:rule (\n");
    struct Case {
        std::vector<std::string> args;
        int status;
        const char *out, *err;
        bool dbload = false;  // this host gets its database image anew
    } cases[] = {
        {{"load", "nosuch.pf"}, 1, "Download Failed.\n", "cannot preprocess"},
        {{"load", "bad.pf"}, 1, "Download Failed.\n", "Compilation Failed."},
        {{"load", "-e", "never.pf"}, 1, "Download Failed.\n", "Failed to read compiled Security Policy Script 'never.pf'"},
        {{"load", "odd.W"}, 1, "", "Failed to read rule-base 'odd.W'"},
        {{"load", "-n", "p1.pf"}, 0, "", ""},
        {{"load", "p1.pf", "nosuch0.in"}, 1, "Loading Security Policy on localhost(", "nosuch0.in: Failed to load"},
        {{"unload"}, 1, "", "Unload: Must specify target(s)"},
        {{"load", "p1.pf", "203.0.113.7"}, 1, "\nLoading Security Policy p1 on all.all@203.0.113.7\n",
         "Failed to Load Security Policy on 203.0.113.7", true},
        {{"fetch", "-n", "localhost"}, 1, "Fetching Security Policy from localhost failed\n", ""},
        {{"fetch", "203.0.113.8", "203.0.113.9"}, 1, "", "Cannot fetch Security Policy from 203.0.113.8 203.0.113.9\n"},
        {{"fetch"}, 1, "", "Usage: fw fetch [-d] [-n] master-host1"},
    };
    for (const auto &c : cases) {
        auto r = fw(c.args);
        // Indexing with 1 % size labels single-word cases such as {"unload"} with args[0] twice
        // instead of reading past the end: 1 % 1 is 0.
        std::string what = c.args[0] + " " + c.args[1 % c.args.size()];
        EXPECT_EQ(r.status, c.status) << what << "\n" << r.out << r.err;
        EXPECT_NE(r.out.find(c.out), std::string::npos) << what << "\n" << r.out;
        EXPECT_NE(r.err.find(c.err), std::string::npos) << what << "\n" << r.err;
        // For these cases the database image is written anew, so the comparison starts from the
        // state after the command.
        if (c.dbload)
            before = snapshot();
        EXPECT_EQ(snapshot(), before) << what << "\n" << r.out << r.err;
    }
    // No engine: the device named, nothing installed, the state as it was.
    stop_engine();
    auto r = fw({"load", "p1.pf"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("Unable to open '" + sock + "'"), std::string::npos) << r.err;
    // The saved state still names p2 on all.all.
    EXPECT_EQ(slurp(fwd + "/state/local.ifs"), "p2\nall.all\n");
}

TEST_F(Install, CompilerGetsTheFileAsOneArgument)
{
    // The name holds a space, a semicolon, a command substitution and both quote characters. If
    // any shell took it apart, pwned would be created or the compiler would get the wrong file.
    std::string name = "a b;$(touch pwned)'\".pf";
    write(name, policy2);
    auto r = fw({"load", name});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_FALSE(fs::exists(fwd + "/pwned"));
    for (auto &[k, v] : installed())
        EXPECT_EQ(v, "a b;$(touch pwned)'\"") << k;
}

TEST_F(Install, UnloadFetchAndDbload)
{
    ASSERT_EQ(fw({"load", "p1.pf"}).status, 0);
    auto r = fw({"unload", "localhost"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("\nUnLoading Security Policy from all.all@"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Done.\n"), std::string::npos);
    for (auto &[k, v] : installed())
        EXPECT_EQ(v, "") << k;
    // The log structure of a removal: the identity and two zero lengths.
    fw_bufdesc d{0, 0};
    std::vector<char> buf(FW_LOGDOM_SIZE);
    FwAddr a(buf.data(), buf.size());
    d.buf = a;
    d.size = FW_LOGDOM_SIZE;
    // After the unload the engine still returns a full log structure.
    EXPECT_EQ(fwioctl(FWGETLOGDOM, &d), FWLOGDOM_SIZE);

    // Fetching from this host reinstalls the policy from the state saved at its load, here p1,
    // although it was just unloaded.
    r = fw({"fetch", "localhost"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("Trying to fetch Security Policy from localhost:\n"), std::string::npos);
    EXPECT_NE(r.out.find("Fetching Security Policy from localhost succeeded\n"), std::string::npos);
    for (auto &[k, v] : installed())
        EXPECT_EQ(v, "p1") << k;

    fs::remove(fwd + "/database/objects.C");
    // dbload writes objects.C again and leaves no temporary file behind.
    r = fw({"dbload", "localhost"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("Loading DataBase on localhost:\nDatabase Loading on localhost succeed\nDone.\n"),
              std::string::npos)
        << r.out;
    EXPECT_TRUE(fs::exists(fwd + "/database/objects.C"));
    EXPECT_FALSE(fs::exists(fwd + "/database/objects.C.tmp"));

    // Without a saved state.
    fs::remove_all(fwd + "/state");
    fs::create_directory(fwd + "/state");
    r = fw({"fetch", "localhost"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("Cannot get Security Policy from local: No State Saved"), std::string::npos) << r.err;
}

TEST_F(Install, ConnectionsSurviveAReload)
{
    ASSERT_EQ(fw({"load", "p1.pf"}).status, 0);
    // With 5 key words, words 0 to 4 are the key (addresses, ports 1234 and 22, protocol 6) and
    // words 5 and 6 are the two value words.
    uint32_t conn[7] = {0x0a000001, 0x0a000002, 1234, 22, 6, 0, 1};
    ASSERT_EQ(fw_dtab_set("connections", conn, 7, 5), 0);
    fwclose();
    ASSERT_EQ(fw({"load", "p1.pf"}).status, 0);
    fw_tabstat ts;
    // After the reload, the entry moved into old_connections keeps its key, here destination port
    // 22, and only its second value word.
    ASSERT_EQ(fw_stat_tab("old_connections", &ts, 10), 0);
    ASSERT_EQ(ts.ents.size(), 1u);
    EXPECT_EQ(ts.ents[0].keys[3], 22u);
    EXPECT_EQ(ts.ents[0].nvals, 1u);
    EXPECT_EQ(ts.ents[0].vals[0], 1u);  // the second value word
}

TEST_F(Install, StatAndTabLayouts)
{
    ASSERT_EQ(fw({"load", "p1.pf"}).status, 0);
    auto r = fw({"stat"});
    EXPECT_EQ(r.status, 0);
    // The 38 characters are the whole header line, padding and newline included.
    EXPECT_EQ(r.out.substr(0, 38), "HOST      POLICY     DATE            \n");
    EXPECT_TRUE(std::regex_search(r.out, std::regex("\n[^ ]+ +p1 +[ 0-9A-Za-z:]{16,} : \n"))) << r.out;
    r = fw({"stat", "-inactive"});
    EXPECT_TRUE(std::regex_search(r.out, std::regex(" : ( \\[[<>]lo  \\]| \\[[<>][a-z0-9]+ *\\])+\n"))) << r.out;
    r = fw({"stat", "-s", "-i"});
    EXPECT_EQ(r.out.rfind("HOST       IF   POLICY     DATE            \n", 0), 0u) << r.out;
    EXPECT_TRUE(std::regex_search(r.out, std::regex("\n[^ ]+ +>lo   p1 +"))) << r.out;
    r = fw({"stat", "-l", "-i"});
    EXPECT_NE(r.out.find("  TOTAL REJECT   DROP ACCEPT    LOG\n"), std::string::npos) << r.out;
    EXPECT_TRUE(std::regex_search(r.out, std::regex("<lo   p1 .{16,}      0      0      0      0      0\n"))) << r.out;

    r = fw({"tab", "-t", "big", "-m", "5"});
    // With -m 5, five of the 20 entries are shown as eight hex digits, and the remaining 15 are
    // counted.
    EXPECT_EQ(r.out, "localhost:\n-------- big --------\nattributes: \n\n00000001\n00000002\n00000003\n00000004\n"
                     "00000005\n...(15 More)\n");
    // A table with a format prints its entries with it.
    r = fw({"tab", "-t", "nets1"});
    EXPECT_EQ(r.out, "localhost:\n-------- nets1 --------\nattributes: \n\n10.1.0.0\n192.168.5.0\n") << r.out;
    r = fw({"tab", "-t", "doms", "-m", "1"});
    EXPECT_EQ(r.out, "localhost:\n-------- doms --------\n.example.com\n...(1 More)\n");
    r = fw({"tab", "-s"});
    EXPECT_NE(r.out.find("HOST                  NAME                          ID  #VALS\n"), std::string::npos);
    // big has slot ID 0; doms shows "-" in the ID column and 2 values.
    EXPECT_NE(r.out.find("localhost             big                            0     20\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("localhost             doms                           -      2\n"), std::string::npos) << r.out;
    // With -u there is no limit, so 00000014, the value 20, is printed and no "More" line.
    r = fw({"tab", "-u", "-t", "big"});
    EXPECT_EQ(r.out.find("More"), std::string::npos);
    EXPECT_NE(r.out.find("00000014\n"), std::string::npos);
}

// A policy without connection tables loads without a word about them,
// after a policy with them and after itself.
TEST_F(Install, PoliciesWithoutConnectionTablesLoadQuietly)
{
    write("p3.pf", "accept [0] = 9;\ndrop;\n");
    ASSERT_EQ(fw({"load", "p1.pf"}).status, 0);
    // The first pass follows p1, which has connection tables; the second follows p3 itself.
    for (int k = 0; k < 2; k++) {
        auto r = fw({"load", "p3.pf"});
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_EQ(r.err.find("is not loaded"), std::string::npos) << k << ": " << r.err;
    }
    auto r = fw({"load", "p1.pf"});
    EXPECT_EQ(r.err.find("is not loaded"), std::string::npos) << r.err;
}

// Replaying a policy just installed reads the installed state (the load
// removed its compiled files); a name with a directory is taken as given.
TEST_F(Install, ReplayAfterLoad)
{
    ASSERT_EQ(fw({"load", "p1.pf"}).status, 0);
    ASSERT_FALSE(fs::exists(fwd + "/tmp/p1.fc"));
    // FW_SOURCE_DIR must be set in the environment; the capture holds one packet.
    std::string cap = std::string(getenv("FW_SOURCE_DIR")) + "/engine/tests/captures/gquic.pcap";
    for (const char *name : {"p1", "p1.pf"}) {
        auto r = fw({"replay", "-q", name, cap});
        EXPECT_EQ(r.status, 0) << name << ": " << r.out << r.err;
        EXPECT_EQ(r.out.rfind("1 packets: ", 0), 0u) << name << ": " << r.out;
    }
    fs::create_directory(fwd + "/elsewhere");
    // FWTMP sends fwc's output to elsewhere, outside the tmp directory that replay searches by
    // default.
    auto c = run_cmd(fwd + "/bin/fwc", {"fwc", "p2.pf"},
                     {{"FWDIR", fwd}, {"FWC_NORESOLVE", "1"}, {"FWTMP", fwd + "/elsewhere"}}, "", fwd);
    ASSERT_EQ(c.status, 0) << c.out << c.err;
    auto r = fw({"replay", "-q", fwd + "/elsewhere/p2", cap});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    // p2 accepts only when word 0 is 9, and the one packet of the capture is dropped.
    EXPECT_EQ(r.out, "1 packets: 0 accept, 0 reject, 1 drop, 0 hold, 0 vanish, 0 skipped\n") << r.err;
    // Not installed and not compiled: named.
    r = fw({"replay", "-q", "p2", cap});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("Failed to read compiled Security Policy Script 'p2'"), std::string::npos) << r.err;
}

// What the engine refuses is said with its reason: code it cannot run,
// log formats larger than the log structure.
TEST_F(Install, RefusalsGiveTheirReason)
{
    // Hand-written compiled files for -e: a code file whose first word the engine refuses, a table
    // file and a log format file.
    write("tmp/bad.fc", "# bad\n15ffffff\n60000ff2\n");
    write("tmp/bad.ft", "% name: t\n% id: 0\n00000001\n");
    write("tmp/bad.lg", "# bad\n% format: f 1\n\"a\" \"int\"\n");
    auto r = fw({"load", "-e", "bad"});
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_NE(r.err.find("Failed to load Security Policy: the engine refuses the code: word 0 (15ffffff"),
              std::string::npos)
        << r.err;
    // The refusal is given as the engine's reason and the offending word, not as errno text.
    EXPECT_EQ(r.err.find("Invalid argument"), std::string::npos) << r.err;

    write("tmp/big.fc", "# big\n60000ff2\n");
    write("tmp/big.ft", "% name: t\n% id: 0\n00000001\n");
    // The log format file grows past 40000 bytes, more than the 32768 the log structure holds.
    write("tmp/big.lg", "# big\n% format: f 1\n\"a\" \"int\"\n" + std::string(40000, '#') + "\n");
    r = fw({"load", "-e", "big"});
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_NE(r.err.find("more than the 32768 bytes the log structure holds"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("Argument list too long"), std::string::npos) << r.err;
}

// What cannot be done is said, and the status says it too.
TEST_F(Install, FailuresSayWhatIsWrong)
{
    ASSERT_EQ(fw({"load", "p1.pf"}).status, 0);
    auto r = fw({"tab", "-t", "nosuch"});
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_NE(r.err.find("nosuch"), std::string::npos) << r.err;
    // One unknown table makes the status 1, yet the known table is still listed.
    r = fw({"tab", "-s", "-t", "nosuch", "-t", "big"});
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_NE(r.out.find("localhost             big "), std::string::npos) << r.out;
    // kill -t names a process that is not running and fails with a status of 1.
    r = fw({"kill", "-t", "fwd"});
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_NE(r.err.find("fwd is not running"), std::string::npos) << r.err;
    stop_engine();
    r = fw({"stat"});
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_NE(r.err.find("Unable to open '" + sock + "'"), std::string::npos) << r.err;
}

// A failure at each step of an installation: the engine keeps the previous
// policy, and the state and database files stay as they were.
TEST_F(Install, FailureAtEveryStepLeavesThePreviousPolicy)
{
    ASSERT_EQ(fw({"load", "p2.pf"}).status, 0);
    ASSERT_EQ(fw({"load", "-f", "-n", "p1.pf"}).status, 0);  // compiled p1 for the loads below
    // The connection is closed before the snapshot, so the state read here comes through a fresh
    // connection, as in the snapshots taken in the loop.
    fwclose();
    std::string before = snapshot();
    // The hook is a plain function pointer, so the lambda cannot capture anything; the counters
    // are static so that it can reach them. With fail_at 3, the first two steps pass and the third
    // returns 1.
    static int fail_at, steps;
    fw_download_step_hook = [](const char *) { return ++steps == fail_at ? 1 : 0; };
    // Each pass fails one step later than the one before. The loop ends at the first run that
    // takes fewer steps than fail_at; that run must succeed, and it must have taken more than 10
    // steps.
    for (fail_at = 1;; fail_at++) {
        steps = 0;
        Messages m;
        char me[] = "localhost";
        char spec[] = "all.all";
        char *specs[] = {spec, nullptr};
        fw_target t{me, specs};
        fw_dbimage img;
        // The database image and the saved filter are prepared again in tmp on every pass, because
        // each run installs from them.
        ASSERT_EQ(gen_scoped_db("localhost", &img), 0) << m.text;
        ASSERT_EQ(fwstate_savefilter("tmp", "p1", &t, 0, &img), 0) << m.text;
        int rc = fw_rfetchx_local("tmp");
        if (steps < fail_at) {
            EXPECT_EQ(rc, 0) << m.text;
            EXPECT_GT(fail_at, 10);
            break;
        }
        // Every injected failure must give -1, the load failure message, an unchanged snapshot,
        // and no leftover temporary state or database file.
        EXPECT_EQ(rc, -1) << "step " << fail_at;
        EXPECT_NE(m.text.find("Failed to Load Security Policy"), std::string::npos) << m.text;
        EXPECT_EQ(snapshot(), before) << "step " << fail_at << "\n" << m.text;
        EXPECT_FALSE(fs::exists(fwd + "/tmp/local.ifs"));
        EXPECT_FALSE(fs::exists(fwd + "/database/objects.C.tmp"));
    }
    // The one run that went through installed p1 everywhere.
    for (auto &[k, v] : installed())
        EXPECT_EQ(v, "p1") << k;
}

// Started again, the engine installs the committed state itself before it
// serves packets (a restart never leaves the host without its policy);
// with -E it starts empty.
TEST_F(Install, TheEngineStartsWithTheCommittedPolicy)
{
    ASSERT_EQ(fw({"load", "p2.pf"}).status, 0);
    stop_engine();
    ASSERT_TRUE(start_engine());
    bool in = false;
    // Polls up to 200 times, 25 ms apart, about five seconds; closing the connection between tries
    // makes the next status open a fresh connection to the restarted engine.
    for (int i = 0; i < 200 && !in; i++) {
        in = installed()["lo.in"] == "p2";
        if (!in) {
            fwclose();
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
    }
    EXPECT_TRUE(in);
    stop_engine();
    ASSERT_TRUE(start_engine("-E"));
    // With -E nothing is installed, so there is nothing to wait for; the pause only gives the
    // engine time to start serving.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    for (auto &[k, v] : installed())
        EXPECT_EQ(v, "") << k;
}

// One installation at a time: a second one waits, says so, and after its
// bound fails without touching anything.
TEST_F(Install, ASecondInstallationWaitsThenGivesUp)
{
    ASSERT_EQ(fw({"load", "p2.pf"}).status, 0);
    fwclose();
    std::string before = snapshot();
    int go[2];
    ASSERT_EQ(pipe(go), 0);
    pid_t holder = fork();
    if (holder == 0) {
        close(go[0]);
        int fd = open((fwd + "/log/fwinstall.lock").c_str(), O_RDWR | O_CREAT, 0600);
        // The child sends 1 only if the exclusive lock was taken; the parent checks it before
        // running any command, so each command surely finds the lock held.
        char c = flock(fd, LOCK_EX) == 0 ? 1 : 0;
        if (::write(go[1], &c, 1) != 1)
            _exit(1);
        pause();
        _exit(0);
    }
    close(go[1]);
    char c = 0;
    ASSERT_EQ(read(go[0], &c, 1), 1);
    ASSERT_EQ(c, 1);
    close(go[0]);
    for (std::vector<std::string> args : {std::vector<std::string>{"fw", "load", "p1.pf"}, {"fw", "unload", "localhost"},
                                          {"fw", "fetch", "localhost"}}) {
        // FW_INSTALL_WAIT bounds the wait to one second, as the expected message states.
        CmdResult r = run_cmd(fwd + "/bin/fw", args, {{"FWDIR", fwd}, {"FWC_NORESOLVE", "1"}, {"FW_INSTALL_WAIT", "1"}},
                              "", fwd);
        EXPECT_NE(r.status, 0) << args[1];
        EXPECT_NE(r.err.find("Waiting for another installation on this host to end..."), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("Another installation on this host did not end within 1 seconds: nothing was changed"),
                  std::string::npos)
            << r.err;
    }
    // None of the three commands changed the engine or the files.
    EXPECT_EQ(snapshot(), before);
    // Killing the holder closes its descriptor, which releases the flock, so the next load goes
    // through.
    kill(holder, SIGKILL);
    waitpid(holder, nullptr, 0);
    EXPECT_EQ(fw({"load", "p1.pf"}).status, 0);
    for (auto &[k, v] : installed())
        EXPECT_EQ(v, "p1") << k;
}

// The compiled files of the example policy and of the generated example
// rule base read back with the code words their listings show.
TEST_F(Install, ExamplePoliciesReadBackAsListed)
{
    std::string repo = getenv("FW_SOURCE_DIR");
    fs::copy_file(repo + "/fwc/examples/gateway.pf", fwd + "/example.pf");
    auto gen = fw({"gen", "conf/gateway.W"});
    ASSERT_EQ(gen.status, 0);
    // The generated script's gateway and database host names are replaced with localhost, as in
    // the other tests.
    std::string script = std::regex_replace(gen.out, std::regex("@(fw-gw|db-host)"), "@localhost");
    write("generated.pf", script);
    for (const char *name : {"example", "generated"}) {
        auto r = run_cmd(fwd + "/bin/fwc", {"fwc", std::string(name) + ".pf"}, {{"FWDIR", fwd}, {"FWC_NORESOLVE", "1"}},
                         "", fwd);
        ASSERT_EQ(r.status, 0) << name << "\n" << r.err;
        // The compiled files are read back from tmp through the library and compared with the
        // listing in the .fc file.
        fw_loadp ld = fw_read(name, (fwd + "/tmp").c_str());
        ASSERT_TRUE(ld) << name;
        std::vector<uint32_t> listed;
        std::istringstream in(slurp(fwd + "/tmp/" + name + ".fc"));
        // Listing lines that hold a code word begin with eight lowercase hex digits and a tab; all
        // other lines are skipped.
        std::regex word("^([0-9a-f]{8})\t");
        for (std::string line; std::getline(in, line);) {
            std::smatch sm;
            if (std::regex_search(line, sm, word))
                listed.push_back(static_cast<uint32_t>(std::stoul(sm[1], nullptr, 16)));
        }
        EXPECT_EQ(ld->code, listed) << name;
        EXPECT_FALSE(ld->tables.empty()) << name;
        EXPECT_STREQ(ld->id.name, name);
    }
}

// Rule bases far past the default code limit: 10,000 simple rules are
// refused with a message naming the setting until conf/sys.conf raises it;
// then they install, and so does a generated rule base of 2,000 rules with
// logging and connection recording.
TEST_F(Install, LargeRuleBasesWithTheCodeLimitRaised)
{
    std::string simple = "#include \"base.def\"\n";
    for (int r = 0; r < 10000; r++)
        simple += "accept ip_src = 11.0." + std::to_string(r >> 8) + "." + std::to_string(r & 255) +
                  ", tcp, dport = " + std::to_string(1000 + r % 50) + ";\n";
    simple += "drop;\n";
    write("simple.pf", simple);
    // A sys.conf naming only this host leaves the default code limit of 32768 in place.
    write("conf/sys.conf", "localhost\n");
    auto r = fw({"load", "simple.pf"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("Too many opcodes 32768 (the code limit; raise codelimit in conf/sys.conf)"),
              std::string::npos)
        << r.err;
    // The compiler already said so.
    EXPECT_NE((r.out + r.err).find("code words, more than the code limit 32768 of this installation (codelimit in "
                                   "conf/sys.conf)"),
              std::string::npos)
        << r.out << r.err;
    // With the limit raised, the same file compiles without the warning and installs.
    write("conf/sys.conf", "localhost\ncodelimit=1048576\n");
    r = fw({"load", "simple.pf"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ((r.out + r.err).find("more than the code limit"), std::string::npos) << r.out << r.err;
    for (auto &[k, v] : installed())
        EXPECT_EQ(v, "simple") << k;

    // The example site with 2,000 more hosts, each the destination of a
    // rule: services, verdicts and tracking (logging) vary; accepted
    // connections are recorded by the definitions of the installation.
    std::string objs = std::regex_replace(slurp(fwd + "/conf/objects.C"), std::regex("fw-gw"), "localhost");
    objs = std::regex_replace(objs, std::regex("\t+:firewall \\(installed\\)\n"), "");
    std::string hosts, rules = "(\n";
    static const char *const svcs[] = {"http", "smtp", "ssh", "https", "domain-udp", "ftp"};
    static const char *const tracks[] = {"Long", "Short", "None", "Alert"};
    static const char *const actions[] = {"accept", "drop", "reject", "accept"};
    for (int i = 0; i < 2000; i++) {
        std::string h = "h" + std::to_string(i);
        hosts += "\t\t: (" + h + "\n\t\t\t:type (host)\n\t\t\t:ipaddr (10.2." + std::to_string(i >> 8) + "." +
                 std::to_string(i & 255) + ")\n\t\t\t:location (internal)\n\t\t)\n";
        rules += "\t:rule (\n\t\t:src (\n\t\t\t: Any\n\t\t)\n\t\t:dst (\n\t\t\t: " + h +
                 "\n\t\t)\n\t\t:services (\n\t\t\t: " + svcs[i % 6] + "\n\t\t)\n\t\t:action (\n\t\t\t: " +
                 actions[i % 4] + "\n\t\t)\n\t\t:track (\n\t\t\t: " + tracks[i % 4] +
                 "\n\t\t)\n\t\t:install (\n\t\t\t: Gateways\n\t\t)\n\t\t:ruletype (standard)\n\t)\n";
    }
    // The hosts are inserted just before the Any entry of the object list.
    size_t any = objs.find("\t\t: (Any");
    ASSERT_NE(any, std::string::npos);
    write("conf/objects.C", objs.insert(any, hosts));
    write("conf/many.W", rules + ")\n");
    r = fw({"load", "conf/many.W"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    for (auto &[k, v] : installed())
        EXPECT_EQ(v, "many") << k;
    // Far more than the default limit was installed.
    std::ifstream fc(fwd + "/state/local.fc");
    int words = 0;
    // Only lines starting with a hex digit count as code words, so '#' comment lines and '%' lines
    // are left out; more than twice the default limit must be there.
    for (std::string line; std::getline(fc, line);)
        words += !line.empty() && isxdigit(static_cast<unsigned char>(line[0]));
    EXPECT_GT(words, 2 * 32768);
}
