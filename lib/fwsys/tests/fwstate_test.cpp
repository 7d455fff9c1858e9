// Saved policy states: saving for local and remote targets, committing,
// reading back, received file sets, the links file, and a writer stopped
// at every step of a save leaving a complete state.
#include "fwsys/fwload.h"
#include "fwsys/fwstate.h"

#include "fwobj/objfile.h"
#include "fwset/fwset.h"
#include "fwu/error.h"
#include "fwu/fwdir.h"
#include "fwu/names.h"
#include "tests/support/tmpdir.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

// Collects every error message passed to the error function while the object lives; the destructor
// removes the hook so later tests do not write into a destroyed object.
struct Messages {
    std::string text;
    Messages() { fw_seterrorfunc([](const char *m, void *a) { static_cast<Messages *>(a)->text += m; }, this); }
    ~Messages() { fw_seterrorfunc(nullptr, nullptr); }
};

// Host names for these tests; nothing reaches a real resolver.
struct Host {
    const char *name;
    const char *addr;
};
// Fixed name-to-address table for the fixture resolver; "../etc" shares evil's address, so reverse
// lookups can hand back an unsafe name.
const Host hosts[] = {
    {"h1", "203.0.113.1"}, {"h1.example", "203.0.113.1"}, {"h2", "203.0.113.2"}, {"h2.example", "203.0.113.2"},
    {"evil", "203.0.113.66"}, {"../etc", "203.0.113.66"},
};
int byname(const char *name, uint32_t *addr)
{
    for (const auto &h : hosts)
        if (strcmp(h.name, name) == 0) {
            *addr = inet_addr(h.addr);
            return 0;
        }
    return -1;
}
int byaddr(uint32_t addr, std::string *name)
{
    for (const auto &h : hosts)
        if (inet_addr(h.addr) == addr && strchr(h.name, '.')) {
            *name = h.name;
            return 0;
        }
    return -1;
}
const fw_resolver resolver = {byname, byaddr};

const char objects[] =
    "(\n\t:netobj (\n"
    "\t\t: (h1\n\t\t\t:type (gateway)\n\t\t\t:ipaddr (203.0.113.1)\n"
    "\t\t\t:interfaces (\n\t\t\t\t: (le1\n\t\t\t\t\t:ipaddr (10.9.0.1)\n\t\t\t\t)\n\t\t\t)\n\t\t)\n"
    "\t\t: (h2\n\t\t\t:type (gateway)\n\t\t\t:ipaddr (203.0.113.2)\n\t\t)\n"
    "\t\t: (evil\n\t\t\t:type (gateway)\n\t\t\t:ipaddr (203.0.113.66)\n\t\t)\n"
    "\t)\n)\n";

class StateTest : public ::testing::Test {
public:
    void SetUp() override
    {
        // The directory is reset and initialized again after FWDIR changes; FWTMP is removed so
        // that it does not override the temporary directory.
        setenv("FWDIR", dir.path().c_str(), 1);
        unsetenv("FWTMP");
        fw_resetdir();
        fw_initdir(nullptr, nullptr);
        mkdir((dir.path() + "/tmp").c_str(), 0755);
        mkdir((dir.path() + "/state").c_str(), 0755);
        fw_set_resolver(&resolver);
        // These tests name states through the fixture resolver.
        setenv("FWC_NORESOLVE", "0", 1);
        // Each test starts with these objects and a compiled policy "gw" whose first code word is
        // 60000ff2.
        ASSERT_EQ(load_objects_text(objects), 0);
        compile("gw", "60000ff2\n", "# gw\n% format: f 1\n\"a\" \"int\"\n");
    }
    void TearDown() override
    {
        // The hook is cleared so one test's hook cannot run in the next; FWC_NORESOLVE goes back
        // to 1 after SetUp turned resolution on.
        fwstate_step_hook = nullptr;
        fw_set_resolver(nullptr);
        setenv("FWC_NORESOLVE", "1", 1);
        free_objects();
        unsetenv("FWDIR");
        fw_resetdir();
    }

    // A compiled policy in "tmp".
    void compile(const std::string &name, const std::string &code, const std::string &lg, const std::string &set = "")
    {
        // The .fc file starts with a "# name" line before the code; a .set file is written only
        // when one is given, so the "gw" from SetUp has none.
        dir.write("tmp/" + name + ".fc", "# " + name + "\n" + code);
        dir.write("tmp/" + name + ".ft", "% name: t\n% id: 0\n00000001\n");
        dir.write("tmp/" + name + ".lg", lg);
        if (!set.empty())
            dir.write("tmp/" + name + ".set", set);
    }

    fw_target target(const char *host, std::vector<const char *> specs)
    {
        // specs_ owns the null-terminated array that the returned target points into, so a target
        // stays valid only until the next call of target().
        specs_.assign(specs.begin(), specs.end());
        specs_.push_back(nullptr);
        return fw_target{const_cast<char *>(host), const_cast<char **>(specs_.data())};
    }

    bool exists(const std::string &rel) const { return access((dir.path() + "/" + rel).c_str(), F_OK) == 0; }

    // Installs policy as the local state: saved in "tmp", then committed.
    void install(const char *policy, std::vector<const char *> specs, const fw_dbimage &img)
    {
        fw_target t = target("localhost", specs);
        ASSERT_EQ(fwstate_savefilter("tmp", policy, &t, 0, &img), 0);
        // Passing 1 commits what was saved in tmp into state.
        ASSERT_EQ(fwstate_move(1), 0);
    }

    // The local state as read back: policy name, specifications, first code
    // word; "" when it does not read.
    std::string local_state()
    {
        fw_loadp ld;
        std::vector<std::string> ifs;
        fw_dbimage img;
        // Returns "" on failure, which also passes an error message to any Messages object in the
        // test.
        if (fwstate_getfilter("state", &ld, &img, &ifs) < 0)
            return "";
        std::string s = ld->id.name;
        for (auto &i : ifs)
            s += " " + i;
        char w[16];
        // A policy with no code reads as 00000000.
        snprintf(w, sizeof w, " %08x", ld->code.empty() ? 0 : ld->code[0]);
        return s + w + " db=" + img.db;
    }

    TmpDir dir;
    std::vector<const char *> specs_;
};

}  // namespace

TEST_F(StateTest, LocalLoadSavesInTmpAndCommitsToState)
{
    Messages m;
    // Before anything is committed, the read fails with "No State Saved".
    EXPECT_EQ(local_state(), "");
    EXPECT_NE(m.text.find("Cannot get Security Policy from local: No State Saved"), std::string::npos);

    fw_dbimage img{"DB", "OBJ"};
    fw_target t = target("localhost", {"le0.in", "all.out"});
    ASSERT_EQ(fwstate_savefilter("tmp", "gw", &t, 0, &img), 0) << m.text;
    // The ifs file holds the policy name, then one specification per line.
    EXPECT_EQ(dir.read("tmp/local.ifs"), "gw\nle0.in\nall.out\n");
    EXPECT_EQ(dir.read("tmp/local.fc"), dir.read("tmp/gw.fc"));
    EXPECT_FALSE(exists("tmp/local.set"));
    struct stat a, b;
    ASSERT_EQ(stat((dir.path() + "/tmp/gw.fc").c_str(), &a), 0);
    ASSERT_EQ(stat((dir.path() + "/tmp/local.fc").c_str(), &b), 0);
    // The copy keeps the source's modification time, compared in whole seconds.
    EXPECT_EQ(a.st_mtim.tv_sec, b.st_mtim.tv_sec);
    EXPECT_EQ(local_state(), "");  // nothing committed yet

    ASSERT_EQ(fwstate_move(1), 0) << m.text;
    EXPECT_FALSE(exists("tmp/local.fc"));
    EXPECT_EQ(local_state(), "gw le0.in all.out 60000ff2 db=DB");
    EXPECT_EQ(dir.read("state/local.objects"), "OBJ");

    // A failed installation discards "tmp" and leaves "state" as it was.
    compile("other", "60000ff0\n", "# other\n");
    t = target("localhost", {"all.all"});
    // With 1 as the fourth argument and no database image, the policy's files in tmp are removed
    // after copying and no local.db is written.
    ASSERT_EQ(fwstate_savefilter("tmp", "other", &t, 1, nullptr), 0);
    EXPECT_FALSE(exists("tmp/other.fc"));  // removed after copying
    EXPECT_FALSE(exists("tmp/local.db"));
    // fwstate_move(0) throws away what tmp holds; a commit after that finds nothing and returns
    // -1.
    ASSERT_EQ(fwstate_move(0), 0);
    EXPECT_FALSE(exists("tmp/local.ifs"));
    EXPECT_EQ(local_state(), "gw le0.in all.out 60000ff2 db=DB");
    EXPECT_EQ(fwstate_move(1), -1);  // nothing to commit
    EXPECT_EQ(local_state(), "gw le0.in all.out 60000ff2 db=DB");
}

TEST_F(StateTest, TwoRemoteHostsGetTwoCompleteStatesAndLinks)
{
    Messages m;
    // Compiles gw again, this time with a .set file, so each remote state gets five files.
    compile("gw", "60000ff2\n", "# gw\n", "(\n\t:auth ()\n)\n");
    for (const char *h : {"h1", "h2"}) {
        fw_target t = target(h, {"all.all"});
        // Remote targets are saved straight into state under the resolver's official name, so h1
        // is stored as h1.example.
        ASSERT_EQ(fwstate_savefilter("state", "gw", &t, 0, nullptr), 0) << m.text;
    }
    for (const char *base : {"h1.example", "h2.example"})
        for (const char *sfx : {"ifs", "fc", "ft", "lg", "set"})
            EXPECT_TRUE(exists(std::string("state/") + base + "." + sfx)) << base << "." << sfx;
    EXPECT_EQ(dir.read("state/h2.example.ifs"), "gw\nall.all\n");

    // The host is found by any of its addresses.
    fw_fileset fs;
    ASSERT_EQ(fwstate_getfiles({inet_addr("10.9.0.1")}, &fs), 0) << m.text;
    ASSERT_EQ(fs.size(), 5u);
    EXPECT_EQ(fs[3].suffix, "ifs");
    ASSERT_EQ(fwstate_getfiles({inet_addr("198.51.100.1"), inet_addr("203.0.113.2")}, &fs), 0);
    EXPECT_EQ(fs[3].data, "gw\nall.all\n");
    EXPECT_EQ(fwstate_getfiles({inet_addr("198.51.100.1")}, &fs), -1);
    EXPECT_NE(m.text.find("Can not get state files"), std::string::npos);

    // A database image for a remote host goes to its state, the rest kept.
    ASSERT_EQ(fwstate_savedb(fw_dbimage{"DB2", ""}, "h2"), 0);
    EXPECT_EQ(dir.read("state/h2.example.db"), "DB2");
    EXPECT_EQ(dir.read("state/h2.example.ifs"), "gw\nall.all\n");
}

TEST_F(StateTest, AddressesMoveBetweenHostsInTheLinksFile)
{
    // Each call records the object's addresses in the links file under its official name.
    ASSERT_EQ(fwstate_createlinks("h1"), 0);
    ASSERT_EQ(fwstate_createlinks("h2"), 0);
    // 203.0.113.1 now belongs to h2 as well: it leaves h1, whose other
    // address keeps it; then 10.9.0.1 moves too and h1 disappears.
    ASSERT_EQ(load_objects_text("(\n\t:netobj (\n\t\t: (h2\n\t\t\t:type (gateway)\n\t\t\t:ipaddr (203.0.113.2)\n"
                                "\t\t\t:interfaces (\n\t\t\t\t: (a\n\t\t\t\t\t:ipaddr (203.0.113.1)\n\t\t\t\t)\n"
                                "\t\t\t)\n\t\t)\n\t)\n)\n"),
              0);
    ASSERT_EQ(fwstate_createlinks("h2"), 0);
    fwset *l = fwstate_loadlinks();
    ASSERT_NE(l, nullptr);
    fwset_save(l);
    ASSERT_EQ(l->getnattr(), 2);
    EXPECT_STREQ(l->get(0)->getname().c_str(), "h1.example");
    EXPECT_EQ(l->get(0)->getnattr(), 1);
    EXPECT_GE(l->get(0)->index(FwAtom("a090001")), 0);
    EXPECT_STREQ(l->get(1)->getname().c_str(), "h2.example");
    EXPECT_GE(l->get(1)->index(FwAtom("cb007101")), 0);
    EXPECT_GE(l->get(1)->index(FwAtom("cb007102")), 0);
    fwset_destroy(l);

    ASSERT_EQ(load_objects_text("(\n\t:netobj (\n\t\t: (h2\n\t\t\t:type (gateway)\n\t\t\t:ipaddr (10.9.0.1)\n"
                                "\t\t)\n\t)\n)\n"),
              0);
    ASSERT_EQ(fwstate_createlinks("h2"), 0);
    l = fwstate_loadlinks();
    fwset_save(l);
    ASSERT_EQ(l->getnattr(), 1);
    EXPECT_STREQ(l->get(0)->getname().c_str(), "h2.example");
    fwset_destroy(l);

    Messages m;
    // An object that does not exist makes the call fail with an error message.
    EXPECT_EQ(fwstate_createlinks("nosuch"), -1);
    EXPECT_NE(m.text.find("Failed to create links"), std::string::npos);
}

TEST_F(StateTest, ReceivedFileSets)
{
    Messages m;
    // A received set of suffix and content pairs, each written as local.<suffix> in the given
    // directory.
    fw_fileset fs = {{"fc", "60000ff2\n"}, {"ft", ""}, {"lg", "# x\n"}, {"ifs", "recv\nall.all\n"}, {"db", "D"}};
    ASSERT_EQ(fwstate_savefiles("tmp", fs), 0) << m.text;
    struct stat before, after;
    ASSERT_EQ(stat((dir.path() + "/tmp/local.fc").c_str(), &before), 0);
    fw_debug = 1;
    // The traces are printed to stderr only while fw_debug is set.
    testing::internal::CaptureStderr();
    // Only the ft contents change, so the second save rewrites local.ft and leaves local.fc
    // untouched, with the same inode.
    fs[1].data = "% name: t\n% id: 1\n";
    ASSERT_EQ(fwstate_savefiles("tmp", fs), 0);
    std::string traces = testing::internal::GetCapturedStderr();
    fw_debug = 0;
    EXPECT_NE(traces.find("No change in state: " + dir.path() + "/tmp/local.fc"), std::string::npos) << traces;
    EXPECT_NE(traces.find("Save new state: " + dir.path() + "/tmp/local.ft"), std::string::npos) << traces;
    ASSERT_EQ(stat((dir.path() + "/tmp/local.fc").c_str(), &after), 0);
    EXPECT_EQ(before.st_ino, after.st_ino);  // untouched

    // The same set as the state itself, then read back.
    ASSERT_EQ(fwstate_savefiles("state", fs), 0) << m.text;
    // Read back from state, the first ifs line gives the policy name "recv".
    EXPECT_EQ(local_state(), "recv all.all 60000ff2 db=D");

    // Suffixes and base names from outside are checked: nothing is written.
    for (const char *bad : {"../x", "fc/../../etc", "cur", ""}) {
        fw_fileset evil = {{"ifs", "evil\n"}, {bad, "x"}};
        EXPECT_EQ(fwstate_savefiles("tmp", evil), -1) << bad;
    }
    fw_fileset twice = {{"ifs", "a\n"}, {"ifs", "b\n"}};
    // A suffix given twice is refused as well; local.ifs still holds the earlier save.
    EXPECT_EQ(fwstate_savefiles("tmp", twice), -1);
    EXPECT_EQ(dir.read("tmp/local.ifs"), "recv\nall.all\n");
    EXPECT_NE(m.text.find("Bad state file suffix '../x'"), std::string::npos);
    // State names with path separators, a leading dot, "..", control characters or nothing at all
    // are refused; dotted host names pass.
    for (const char *bad : {"../etc", ".hidden", "a/b", "a..b", "ctl\x01", ""})
        EXPECT_FALSE(fw_state_name_ok(bad)) << bad;
    EXPECT_TRUE(fw_state_name_ok("gw.example.com"));
}

TEST_F(StateTest, UnsafeOfficialNamesAreRefused)
{
    // The resolver calls 203.0.113.66 "../etc": the state keeps the object's
    // own name.
    Messages m;
    // When the reverse lookup gives an unsafe name, fw_officialname falls back to the object's own
    // name.
    EXPECT_EQ(fw_officialname("evil"), "evil");
    fw_target t = target("../etc", {"all.all"});
    // Saving for a target whose own name is unsafe fails, and nothing is written for it.
    EXPECT_EQ(fwstate_savefilter("state", "gw", &t, 0, nullptr), -1);
    EXPECT_NE(m.text.find("Bad state name '../etc'"), std::string::npos) << m.text;
    EXPECT_FALSE(exists("etc.ifs"));
}

// With resolution off, choosing the local targets and naming states ask
// no resolver: names are local by themselves or by the object database.
TEST_F(StateTest, ResolutionOffAsksNoResolver)
{
    // These are statics because lambdas without captures are needed to convert to the resolver's
    // function pointers.
    static int asked;
    static const fw_resolver counting = {
        [](const char *name, uint32_t *addr) {
            asked++;
            return byname(name, addr);
        },
        [](uint32_t addr, std::string *name) {
            asked++;
            return byaddr(addr, name);
        },
    };
    fw_set_resolver(&counting);
    // Both "1" and "yes" turn resolution off.
    for (const char *off : {"1", "yes"}) {
        setenv("FWC_NORESOLVE", off, 1);
        asked = 0;
        // h2.example is not local and localhost is, and names come back unchanged, all without a
        // single lookup.
        EXPECT_EQ(fw_is_local("h2.example"), 0);
        EXPECT_EQ(fw_is_local("localhost"), 1);
        EXPECT_EQ(fw_officialname("h2"), "h2");
        EXPECT_EQ(fw_officialname("h2.example"), "h2.example");
        EXPECT_EQ(asked, 0) << off;
    }
    // With it on, the same calls ask.
    setenv("FWC_NORESOLVE", "0", 1);
    asked = 0;
    // With resolution on, h2 resolves to h2.example.
    EXPECT_EQ(fw_officialname("h2"), "h2.example");
    EXPECT_EQ(fw_is_local("h2.example"), 0);
    EXPECT_GT(asked, 0);
}

TEST_F(StateTest, StatesTakenOverFromPlainFiles)
{
    // A state written as plain files is still read, and replaced whole.
    dir.write("state/local.ifs", "old\nall.all\n");
    dir.write("state/local.fc", "60000ff0\n");
    dir.write("state/local.ft", "");
    dir.write("state/local.lg", "# old\n");
    dir.write("state/local.db", "OLD");
    EXPECT_EQ(local_state(), "old all.all 60000ff0 db=OLD");
    // Installing over them replaces every file, db included.
    install("gw", {"all.all"}, fw_dbimage{"NEW", ""});
    EXPECT_EQ(local_state(), "gw all.all 60000ff2 db=NEW");
}

// A writer stopped at each step of a save: the state read afterwards is the
// whole old one or the whole new one, never a mixture, and the next save
// clears what the stopped one left.
TEST_F(StateTest, StoppedAtEveryStepOfASave)
{
    // A second policy, with code 60000ff0, to save over gw.
    compile("next", "60000ff0\n", "# next\n% format: g 2\n");
    // Each case builds an old state, saves a new one, and reads the state as a string that can be
    // compared with the expected before and after values.
    struct Op {
        const char *what;
        void (*old)(StateTest *);        // makes the old state
        int (*save)(StateTest *);        // saves the new one
        std::string (*read)(StateTest *);
        const char *before, *after;
    } ops[] = {
        {"commit of a local load",
         [](StateTest *t) { t->install("gw", {"all.all"}, fw_dbimage{"OLD", ""}); },
         [](StateTest *t) {
             fw_target tg = t->target("localhost", {"le0.in"});
             fw_dbimage img{"NEW", ""};
             // The save into tmp and the commit that follows make up the steps of one save.
             return fwstate_savefilter("tmp", "next", &tg, 0, &img) == 0 ? fwstate_move(1) : -1;
         },
         [](StateTest *t) { return t->local_state(); }, "gw all.all 60000ff2 db=OLD", "next le0.in 60000ff0 db=NEW"},
        {"database image",
         [](StateTest *t) { t->install("gw", {"all.all"}, fw_dbimage{"OLD", "O"}); },
         [](StateTest *) { return fwstate_savedb(fw_dbimage{"NEW", ""}, "localhost"); },
         [](StateTest *t) { return t->local_state(); }, "gw all.all 60000ff2 db=OLD", "gw all.all 60000ff2 db=NEW"},
        {"remote state",
         [](StateTest *t) {
             fw_target tg = t->target("h1", {"all.all"});
             ASSERT_EQ(fwstate_savefilter("state", "gw", &tg, 0, nullptr), 0);
         },
         [](StateTest *t) {
             fw_target tg = t->target("h1", {"le1.in"});
             return fwstate_savefilter("state", "next", &tg, 0, nullptr);
         },
         [](StateTest *) {
             fw_fileset fs;
             std::string s;
             if (fwstate_getfiles({inet_addr("203.0.113.1")}, &fs) == 0)
                 for (auto &e : fs)
                     if (e.suffix == "fc" || e.suffix == "ifs")
                         s += e.suffix + "=" + e.data;
             return s;
         },
         "fc=# gw\n60000ff2\nifs=gw\nall.all\n", "fc=# next\n60000ff0\nifs=next\nle1.in\n"},
    };
    // These are statics because the hook is a plain function pointer and cannot capture.
    static int stop_at, steps;
    for (const Op &op : ops) {
        op.old(this);
        ASSERT_EQ(op.read(this), op.before) << op.what;
        // k is the step at which the child stops; k grows until a child runs to the end without
        // stopping.
        for (int k = 1;; k++) {
            // Each save runs in a child, so _exit at step k leaves the files as a crash would
            // while the parent inspects them.
            pid_t pid = fork();
            ASSERT_GE(pid, 0);
            if (pid == 0) {
                stop_at = k;
                steps = 0;
                fwstate_step_hook = [](const char *) {
                    if (++steps == stop_at)
                        _exit(99);  // no clean-up runs: as good as a crash
                };
                // The child's error messages are dropped; exit status 0 or 1 reports the save's
                // result.
                fw_seterrorfunc([](const char *, void *) {}, nullptr);
                _exit(op.save(this) == 0 ? 0 : 1);
            }
            int st = 0;
            ASSERT_EQ(waitpid(pid, &st, 0), pid);
            ASSERT_TRUE(WIFEXITED(st));
            std::string now = op.read(this);
            if (WEXITSTATUS(st) == 0) {
                EXPECT_EQ(now, op.after) << op.what;
                // Finishing at k means the save took fewer than k steps; it is expected to have
                // stopped at least three times first.
                EXPECT_GT(k, 3) << op.what;
                break;
            }
            ASSERT_EQ(WEXITSTATUS(st), 99) << op.what << ", step " << k;
            // A stopped save may leave either state, never a mixture of the two.
            EXPECT_TRUE(now == op.before || now == op.after) << op.what << ", stopped at step " << k << ": " << now;
            // If the stopped save already produced the new state, the old one is built again so
            // the next k starts from it.
            if (now != op.before)
                op.old(this);
            ASSERT_EQ(op.read(this), op.before) << op.what << ", step " << k;
        }
    }
    // Directories left by the stopped writers are gone after the last save.
    int gens = 0;
    if (DIR *d = opendir((dir.path() + "/state").c_str())) {
        while (dirent *e = readdir(d))
            gens += strncmp(e->d_name, ".local.", 7) == 0 || strncmp(e->d_name, ".h1.example.", 12) == 0;
        closedir(d);
    }
    EXPECT_EQ(gens, 2);
}
