// Targets as the commands that act on installed policies receive them: from
// the command line, the system configuration file or a named file, with host
// and interface groups expanded.
#include "fwsys/fwread.h"
#include "fwu/fwdir.h"
#include "fwu/strlist.h"
#include "fwu/targets.h"
#include "tests/support/tmpdir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using Entries = std::vector<std::pair<std::string, std::vector<std::string>>>;

// The buffer starts zero-filled and one byte is held back, so the name stays terminated even if
// gethostname truncates it.
std::string localhost()
{
    char buf[256] = "";
    gethostname(buf, sizeof buf - 1);
    return buf;
}

// Turns n targets into pairs of host and interface list, reading each null-terminated ifs array in
// order, then frees the targets so the array can't be used afterwards.
Entries collect(fw_target *t, int n)
{
    Entries e;
    for (int i = 0; i < n; i++) {
        std::vector<std::string> ifs;
        for (char **p = t[i].ifs; *p; p++)
            ifs.emplace_back(*p);
        e.emplace_back(t[i].host, ifs);
    }
    fw_free_targets(t, n);
    return e;
}

Entries scope(std::vector<const char *> words, int max = FW_MAX_TARGETS)
{
    std::vector<char *> w;
    for (const char *s : words)
        w.push_back(const_cast<char *>(s));
    w.push_back(nullptr);
    // fw_calc_scope takes a writable null-terminated word array and a room limit; this vector has
    // one slot more than that limit.
    std::vector<fw_target> t(static_cast<size_t>(max) + 1);
    int n = fw_calc_scope(w.data(), t.data(), max);
    return collect(t.data(), n);
}

struct Args {
    Entries targets;
    std::vector<std::string> argv;
};

Args args(std::vector<const char *> in)
{
    std::vector<char *> v;
    for (const char *s : in)
        v.push_back(const_cast<char *>(s));
    v.push_back(nullptr);
    int argc = static_cast<int>(in.size());
    char **argv = v.data();
    static fw_target t[FW_MAX_TARGETS];
    // fw_args moves argc and argv past the words it takes as targets or as its own options; the
    // words left over are what the command itself would see.
    int n = fw_args(&argc, &argv, t, FW_MAX_TARGETS);
    Args r;
    r.targets = collect(t, n);
    for (int i = 0; i < argc; i++)
        r.argv.emplace_back(argv[i]);
    return r;
}

TEST(Targets, Words)
{
    const std::string me = localhost();
    struct Case {
        std::vector<const char *> words;
        Entries want;
    } cases[] = {
        {{"le0.in@host1"}, {{"host1", {"le0.in"}}}},
        {{"all@host2"}, {{"host2", {"all.all"}}}},
        {{"host3"}, {{"host3", {"all.all"}}}},
        {{"all.out"}, {{me, {"all.out"}}}},
        {{"le0"}, {{"le0", {"all.all"}}}},
        {{"le0.in@"}, {{me, {"le0.in"}}}},
        {{".in@h"}, {{"h", {"all.all"}}}},
        {{"gw.example.com"}, {{"gw.example.com", {"all.all"}}}},
        {{"le0.in@host1", "le0.out@host1", "le0.in@host1"}, {{"host1", {"le0.in", "le0.out"}}}},
        {{"b", "a", "le0.in@b"}, {{"a", {"all.all"}}, {"b", {"all.all", "le0.in"}}}},
        {{}, {}},
    };
    // A bare word is a host, even le0. With no host part, or an empty one after @, the target is
    // this machine. With no interface, or just all, the interface is all.all. Repeats merge. Hosts
    // come out sorted, while interfaces keep the order they were first seen in, so b has all.all
    // before le0.in.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.words.empty() ? "(none)" : c.words[0]);
        EXPECT_EQ(scope(c.words), c.want);
    }
}

TEST(Targets, GroupsFromEnvironmentAndPolicyNames)
{
    setenv("fwtest_hosts", "h2 h1", 1);
    // Clearing the name records here and at the end keeps groups from other tests out of the
    // expansion.
    fw_namerec_clear();
    ASSERT_EQ(fw_namerec_add(FW_IFNAMES, FW_NAME_GROUP, "outside", "le0 le1"), 0);
    ASSERT_EQ(fw_namerec_add(FW_HOSTNAMES, FW_NAME_GROUP, "gws", "gwa gwb"), 0);
    ASSERT_EQ(fw_namerec_add(FW_HOSTNAMES, FW_NAME_SINGLE, "gwc", nullptr), 0);

    // A word that names an environment variable expands to its hosts in sorted order, so h2 h1
    // gives h1, h2. outside.in gives le0.in and le1.in on each host of gws.
    EXPECT_EQ(scope({"fwtest_hosts"}), (Entries{{"h1", {"all.all"}}, {"h2", {"all.all"}}}));
    EXPECT_EQ(scope({"outside.in@gws"}),
              (Entries{{"gwa", {"le0.in", "le1.in"}}, {"gwb", {"le0.in", "le1.in"}}}));
    EXPECT_EQ(scope({"gwc"}), (Entries{{"gwc", {"all.all"}}}));
    unsetenv("fwtest_hosts");
    EXPECT_EQ(scope({"fwtest_hosts"}), (Entries{{"fwtest_hosts", {"all.all"}}}));

    char **ifs = nullptr;
    // An interface group lookup returns the count and the members with .all added, followed by a
    // null.
    EXPECT_EQ(fw_get_interfaces("outside", &ifs), 2);
    EXPECT_STREQ(ifs[0], "le0.all");
    EXPECT_STREQ(ifs[1], "le1.all");
    EXPECT_EQ(ifs[2], nullptr);
    strlist_free(ifs);
    fw_namerec_clear();
}

TEST(Targets, RoomLimitsEntriesNotSpecifications)
{
    // Many specifications of one host make one entry and never overflow.
    std::vector<std::string> words;
    for (int i = 0; i < 40; i++)
        words.push_back("if" + std::to_string(i) + ".in@gw");
    std::vector<const char *> w;
    for (auto &s : words)
        w.push_back(s.c_str());
    Entries e = scope(w, 2);
    ASSERT_EQ(e.size(), 1u);
    EXPECT_EQ(e[0].second.size(), 40u);

    testing::internal::CaptureStderr();
    // With room for 2, the hosts are sorted to a, b, c and c, the one past the limit, is dropped
    // and reported.
    e = scope({"c", "a", "b"}, 2);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(e, (Entries{{"a", {"all.all"}}, {"b", {"all.all"}}}));
    EXPECT_EQ(err, "Too many targets. Ignoring 1 targets\n");
}

TEST(Targets, OptionScan)
{
    TmpDir t;
    // Commas and whitespace both separate words in a target file.
    std::string file = t.write("targets", "fileA, le0.in@fileB\n\tfileB\n");
    setenv("FWDIR", t.path().c_str(), 1);
    // fw_resetdir makes the library use the new FWDIR, so the conf/sys.conf that -a reads below
    // comes from this directory.
    fw_resetdir();
    // A setting beside the targets is no target.
    t.write("conf/sys.conf", "confhost codelimit=65536\n");

    // Options the command handles itself are kept with their arguments.
    Args a = args({"tab", "-s", "-m", "5", "-table", "conns", "h1"});
    EXPECT_EQ(a.argv, (std::vector<std::string>{"tab", "-s", "-m", "5", "-table", "conns"}));
    EXPECT_EQ(a.targets, (Entries{{"h1", {"all.all"}}}));

    // -all then -conf: a warning, and the named file wins; command-line
    // targets come after those of the file.
    testing::internal::CaptureStderr();
    // -all, -conf with its file, and zhost are consumed, and -l is left for the command; fileB
    // merges le0.in from the first line with all.all from the second.
    a = args({"stat", "-all", "-conf", file.c_str(), "-l", "zhost"});
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Warning: overiding target file\n");
    EXPECT_EQ(a.argv, (std::vector<std::string>{"stat", "-l"}));
    EXPECT_EQ(a.targets, (Entries{{"fileA", {"all.all"}}, {"fileB", {"le0.in", "all.all"}}, {"zhost", {"all.all"}}}));

    a = args({"unload", "-a"});
    EXPECT_EQ(a.targets, (Entries{{"confhost", {"all.all"}}}));

    a = args({"stat"});
    EXPECT_TRUE(a.targets.empty());
    EXPECT_EQ(a.argv, std::vector<std::string>{"stat"});

    // It is reset first so the check shows that this call set it; -e and its file are consumed
    // into the globals.
    fw_args_nocompile = 0;
    a = args({"load", "-e", "policy.pf", "h"});
    EXPECT_EQ(fw_args_nocompile, 1);
    EXPECT_STREQ(fw_args_policy, "policy.pf");
    EXPECT_EQ(a.targets, (Entries{{"h", {"all.all"}}}));

    char **words = nullptr;
    int count = 0;
    // With this flag the words come back as host parts only, in file order, with repeats kept.
    fw_take_from_file(file.c_str(), &count, &words, 1);
    ASSERT_EQ(count, 3);
    EXPECT_STREQ(words[0], "fileA");
    EXPECT_STREQ(words[1], "fileB");
    EXPECT_STREQ(words[2], "fileB");
    strlist_free(words);
    unsetenv("FWDIR");
    fw_resetdir();
}

TEST(TargetsDeath, MissingOptionValueAndMissingFile)
{
    // An option that needs a value but has none ends the process with status 1 and the usage text,
    // and so does -c naming a file that can't be opened.
    EXPECT_EXIT(args({"tab", "-m"}), testing::ExitedWithCode(1), "Usage:  fw load");
    EXPECT_EXIT(args({"stat", "-conf"}), testing::ExitedWithCode(1), "Usage:  fw load");
    EXPECT_EXIT(args({"stat", "-c", "/nonexistent/targets"}), testing::ExitedWithCode(1),
                "Failed to open file '/nonexistent/targets'");
}

// A direction that is none of the four ends the command: a typo in it must
// not turn the word into a remote host.
TEST(TargetsDeath, BadDirections)
{
    // Each bad word ends the process even though a valid host came before it.
    for (const char *word : {"lo.bogusdir", "all.inn", "le0.ni@host1", ".bogus@", "lo.in.out"})
        EXPECT_EXIT(scope({"host1", word}), testing::ExitedWithCode(1), "bad direction") << word;
    // Host names with dots stay host names.
    EXPECT_EQ(scope({"gw.example.com", "lo0.example"}),
              (Entries{{"gw.example.com", {"all.all"}}, {"lo0.example", {"all.all"}}}));
}

}  // namespace
