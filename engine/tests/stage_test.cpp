// An installation goes in as one step: the engine keeps what one
// connection's requests install aside from its first removal or table reset
// until its log structure, then switches; an installation cut short (its
// process gone, a request refused, too long idle) leaves the policy that
// was installed whole, and a second process cannot install meanwhile.
#include "engine/tests/engine_fixture.h"

#include <functional>

namespace {

const std::vector<uint32_t> ACCEPT = {0x60000ff2};

class StageTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        setenv("FWENGINE_INSTALL_IDLE", "1", 1);
        ASSERT_TRUE(eng.start());
        unsetenv("FWENGINE_INSTALL_IDLE");
    }
    EngineRun eng;
};

// The requests of an installation up to its log structure: removal on lo,
// the tables reset, one table, code on lo inbound.
int begin(const fwid &id, const char *table)
{
    fw_filter f{};
    snprintf(f.ifname, sizeof f.ifname, "lo");
    f.disp = -1;
    for (uint32_t d : {FW_DIR_IN, FW_DIR_OUT}) {
        f.dir = d;
        if (fwioctl(FWUNLOADFILTER, &f) < 0)
            return -1;
    }
    if (fwioctl(FWRESETTABS, nullptr) < 0)
        return -1;
    fw_tabrec t{};
    snprintf(t.name, sizeof t.name, "%s", table);
    t.kind = FW_TAB_DYNAMIC;
    t.id = 0;
    if (fwioctl(FWLOADTAB, &t) < 0)
        return -1;
    return load_filter("lo", FW_DIR_IN, id, ACCEPT, 0);
}

int finish(const fwid &id)
{
    std::vector<uint8_t> ld = make_logdom(id, "", "");
    return fwwrite(ld.data(), static_cast<int>(ld.size())) < 0 ? -1 : 0;
}

std::string policy_on_lo()
{
    fw_status s{};
    snprintf(s.ifname, sizeof s.ifname, "lo");
    s.dir = FW_DIR_IN;
    if (fwioctl(FWSTAT, &s) < 0)
        return "?";
    return s.id.name;
}

std::string table0()
{
    char name[32] = "?";
    fw_get_tab_name(0, name);
    return name;
}

// A child process with a device connection of its own, run step by step:
// each pause() in it waits until the test calls go().
class Installer {
public:
    explicit Installer(std::function<int(Installer &)> body)
    {
        if (pipe(to_) < 0 || pipe(from_) < 0)
            return;
        pid_ = fork();
        if (pid_ == 0) {
            close(to_[1]);
            close(from_[0]);
            _exit(body(*this));
        }
        close(to_[0]);
        close(from_[1]);
    }
    ~Installer() { wait(); }
    // In the child.
    void pause()
    {
        char c = 0;
        if (write(from_[1], &c, 1) != 1 || read(to_[0], &c, 1) != 1)
            _exit(99);
    }
    // In the test: waits for the next pause (false when the child ended).
    bool paused()
    {
        char c;
        return read(from_[0], &c, 1) == 1;
    }
    void go()
    {
        char c = 0;
        if (write(to_[1], &c, 1) != 1)
            ADD_FAILURE() << "the installer is gone";
    }
    int wait()
    {
        if (pid_ <= 0)
            return -1;
        close(to_[1]);
        int st = 0;
        waitpid(pid_, &st, 0);
        pid_ = -1;
        close(from_[0]);
        return WIFEXITED(st) ? WEXITSTATUS(st) : 128;
    }

private:
    int to_[2] = {-1, -1}, from_[2] = {-1, -1};
    pid_t pid_ = -1;
};

TEST_F(StageTest, AnInstallationSwitchesWholeAtItsLogStructure)
{
    fwid a = make_id("alpha", 1000, 1), b = make_id("beta", 2000, 2);
    ASSERT_EQ(begin(a, "ta"), 0);
    ASSERT_EQ(finish(a), 0);
    ASSERT_EQ(policy_on_lo(), "alpha");

    Installer child([&](Installer &me) {
        if (begin(b, "tb") < 0)
            return 1;
        me.pause();
        if (finish(b) < 0)
            return 2;
        me.pause();
        return 0;
    });
    ASSERT_TRUE(child.paused());
    // Everything but the log structure is in: packets and reports still
    // see the old policy, and no one else may install.
    EXPECT_EQ(policy_on_lo(), "alpha");
    EXPECT_EQ(table0(), "ta");
    EXPECT_EQ(load_filter("lo", FW_DIR_OUT, a, ACCEPT, 0), -1);
    EXPECT_EQ(errno, EBUSY);
    fw_filter rm{};
    snprintf(rm.ifname, sizeof rm.ifname, "lo");
    EXPECT_EQ(fwioctl(FWUNLOADFILTER, &rm), -1);
    EXPECT_EQ(errno, EBUSY);
    EXPECT_EQ(finish(a), -1);
    EXPECT_EQ(errno, EBUSY);
    child.go();
    ASSERT_TRUE(child.paused());
    EXPECT_EQ(policy_on_lo(), "beta");
    EXPECT_EQ(table0(), "tb");
    child.go();
    EXPECT_EQ(child.wait(), 0);

    // Removal alone (as "fw unload" does it) is an installation too.
    fw_filter f{};
    snprintf(f.ifname, sizeof f.ifname, "lo");
    ASSERT_EQ(fwioctl(FWUNLOADFILTER, &f), 0);
    EXPECT_EQ(policy_on_lo(), "beta");
    ASSERT_EQ(finish(fwid{}), 0);
    EXPECT_EQ(policy_on_lo(), "");
}

TEST_F(StageTest, AnInstallationCutShortLeavesTheOldPolicyWhole)
{
    fwid a = make_id("alpha", 1000, 1), b = make_id("beta", 2000, 2);
    ASSERT_EQ(begin(a, "ta"), 0);
    ASSERT_EQ(finish(a), 0);
    struct Case {
        const char *what;
        std::function<int()> end;  // what the installer does after its requests; 0 as expected
    };
    const Case cases[] = {
        {"its process ends", [] { return 0; }},
        {"a request of it is refused",
         [&] {
             // Code that underflows the stack is refused; the rest of the
             // installation is refused after it.
             if (load_filter("lo", FW_DIR_OUT, b, {0x11000000}, 0) != -1 || errno != EINVAL)
                 return 1;
             if (load_filter("lo", FW_DIR_OUT, b, ACCEPT, 0) != -1 || errno != ECANCELED)
                 return 2;
             return finish(b) == -1 && errno == ECANCELED ? 0 : 3;
         }},
        {"it stays idle",
         [&] {
             sleep(3);
             return finish(b) == -1 && errno == ECANCELED ? 0 : 4;
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Installer child([&](Installer &) { return begin(b, "tb") < 0 ? 10 : c.end(); });
        EXPECT_EQ(child.wait(), 0);
        EXPECT_EQ(policy_on_lo(), "alpha");
        EXPECT_EQ(table0(), "ta");
    }
    // The engine takes the next installation.
    ASSERT_EQ(begin(b, "tb"), 0);
    ASSERT_EQ(finish(b), 0);
    EXPECT_EQ(policy_on_lo(), "beta");
}

}  // namespace
