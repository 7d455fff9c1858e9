/*
 * Tests for building and opening file names, pid files, base and directory names with the
 * registered extension list, and hex conversion. FileTest points the global install directory
 * fwdir at a scratch directory. It also clears the environment variables the name builders read,
 * so each expected path is that scratch path plus a known tail. Errors reach msgs through
 * fw_seterrorfunc, and TearDown restores fwdir and removes the callback.
 */
#include "fwu/atox.h"
#include "fwu/basename.h"
#include "fwu/error.h"
#include "fwu/fwcopen.h"
#include "fwu/fwdir.h"
#include "fwu/fwfile.h"
#include "fwu/fwpid.h"
#include "tests/support/tmpdir.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>   // with the library's own basename: both must compile
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// Points the installation directory at a scratch directory for one test.
class FileTest : public ::testing::Test {
protected:
    TmpDir dir;
    std::string savedir;

    void SetUp() override
    {
        // fwdir is process-wide, so it is saved here and put back in TearDown; otherwise later
        // tests would build names under this test's scratch directory.
        savedir = fwdir;
        fwdir = dir.path();
        unsetenv("FWTMP");
        unsetenv("FW_TEST_DIR");
    }

    void TearDown() override
    {
        fwdir = savedir;
        unsetenv("FWTMP");
        unsetenv("FW_TEST_DIR");
        fw_seterrorfunc(nullptr, nullptr);
    }

    // A null buffer makes fw_filename return an allocated string, which is freed here; a null
    // result becomes the text "(null)" so it can still be compared as a string.
    std::string fn(const char *d, const char *f, const char *defdir = nullptr, const char *deffile = nullptr,
                   const char *env = nullptr)
    {
        char *p = fw_filename(nullptr, d, f, defdir, deffile, env);
        std::string s = p ? p : "(null)";
        free(p);
        return s;
    }
};

std::vector<std::string> msgs;
void collect(const char *m, void *)
{
    msgs.push_back(m);
}

} // namespace

TEST_F(FileTest, FileNames)
{
    const std::string d = dir.path();
    // A file name that is a path is returned alone. An absolute directory is used as given, and a
    // relative or default one is joined under fwdir. The named environment variable counts only
    // when no directory is given.
    EXPECT_EQ(fn("conf", "sys.conf"), d + "/conf/sys.conf");
    EXPECT_EQ(fn("conf/", "sys.conf"), d + "/conf/sys.conf");        // no second '/'
    EXPECT_EQ(fn("conf", "/abs/file"), "/abs/file");                  // a path is kept
    EXPECT_EQ(fn("conf", "./rel"), "./rel");
    EXPECT_EQ(fn("conf", "../up"), "../up");
    EXPECT_EQ(fn("/var/x", "f"), "/var/x/f");
    EXPECT_EQ(fn(nullptr, nullptr, "log", "fw.log"), d + "/log/fw.log");   // defaults
    EXPECT_EQ(fn(nullptr, "f"), d + "/f");
    EXPECT_EQ(fn("state", nullptr), d + "/state");
    setenv("FW_TEST_DIR", "/from/env", 1);
    EXPECT_EQ(fn(nullptr, "f", "log", nullptr, "FW_TEST_DIR"), "/from/env/f");
    EXPECT_EQ(fn("conf", "f", "log", nullptr, "FW_TEST_DIR"), d + "/conf/f");   // dir wins
    // An empty directory, given or from the environment, is none: never "/f".
    EXPECT_EQ(fn("", "f"), d + "/f");
    setenv("FW_TEST_DIR", "", 1);
    EXPECT_EQ(fn(nullptr, "f", "log", nullptr, "FW_TEST_DIR"), d + "/log/f");
    EXPECT_EQ(fn(nullptr, nullptr), "(null)");
    EXPECT_TRUE(is_path("/a"));
    EXPECT_TRUE(is_path("./a"));
    EXPECT_TRUE(is_path("../a"));
    EXPECT_FALSE(is_path(".a"));
    EXPECT_FALSE(is_path("a/b"));
    EXPECT_FALSE(is_path(nullptr));

    char buf[FW_PATHMAX];
    EXPECT_EQ(fw_filename(buf, "conf", "objects.C", nullptr, nullptr, nullptr), buf);
    EXPECT_EQ(std::string(buf), d + "/conf/objects.C");
    // FW_PATHMAX characters plus "/x/" cannot fit the buffer, so the call fails with null and
    // ENAMETOOLONG.
    std::string huge(FW_PATHMAX, 'a');
    errno = 0;
    EXPECT_EQ(fw_filename(buf, "/x", huge.c_str(), nullptr, nullptr, nullptr), nullptr);
    EXPECT_EQ(errno, ENAMETOOLONG);
}

TEST_F(FileTest, OpenFile)
{
    dir.write("conf/sys.conf", "le0.in@gw\n");
    char name[FW_PATHMAX] = "";
    // An empty name buffer means the file argument is used, and the full built path is written
    // back into the buffer.
    FILE *fp = fwopenfile(name, "conf", "sys.conf", nullptr, "rs", 1);   // 's' dropped
    ASSERT_NE(fp, nullptr);
    fclose(fp);
    EXPECT_EQ(std::string(name), dir.path() + "/conf/sys.conf");   // the built path comes back

    char given[FW_PATHMAX] = "masters";
    // A non-empty buffer overrides the file argument ("masters" instead of "sys.conf") and comes
    // back unchanged.
    fp = fwopenfile(given, "conf", "sys.conf", nullptr, "w", 1);
    ASSERT_NE(fp, nullptr);
    fclose(fp);
    EXPECT_STREQ(given, "masters");
    EXPECT_EQ(access((dir.path() + "/conf/masters").c_str(), F_OK), 0);

    msgs.clear();
    fw_seterrorfunc(collect, nullptr);
    char missing[FW_PATHMAX] = "nothere";
    // open_file reports the failure, while fwopenfile with its last argument 1 stays silent, so
    // exactly one message is collected.
    EXPECT_EQ(open_file(missing, "conf", nullptr, nullptr, nullptr), nullptr);
    EXPECT_EQ(fwopenfile(missing, "conf", nullptr, nullptr, nullptr, 1), nullptr);   // quiet
    ASSERT_EQ(msgs.size(), 1u);
    EXPECT_EQ(msgs[0], "Failed to open file '" + dir.path() + "/conf/nothere'\n");
}

TEST_F(FileTest, BasenameDirnameExtensions)
{
    struct {
        const char *path, *base, *dir;
    } cases[] = {
        {"/x/y/p.W", "p", "/x/y/"},
        {"/x/y/p.xyz", "p.xyz", "/x/y/"},
        {"p.pf", "p", "."},
        {"a.b.objects", "a.b", "."},
        {"dir/p.", "p", "dir/"},
        {"dir/", "", "dir/"},
        {"/", "", "/"},
        {"plain", "plain", "."},
        {"x.tar.fc", "x.tar", "."},
    };
    char buf[256];
    for (auto &c : cases) {
        // basename drops only a registered extension: "p.xyz" keeps it until "xyz" is added below,
        // "a.b.objects" loses only the last part, and "p." loses its dot because the empty
        // extension counts. dirname keeps the trailing slash, or gives "." when there is none. A
        // null buffer returns an allocated copy.
        EXPECT_STREQ(basename(buf, c.path), c.base) << c.path;
        EXPECT_STREQ(dirname(buf, c.path), c.dir) << c.path;
        char *h = basename(nullptr, c.path);
        EXPECT_STREQ(h, c.base);
        free(h);
        h = dirname(nullptr, c.path);
        EXPECT_STREQ(h, c.dir);
        free(h);
    }
    EXPECT_EQ(basename(buf, nullptr), nullptr);
    EXPECT_EQ(dirname(buf, nullptr), nullptr);
    // The C library's one-argument GNU basename stays callable beside ours.
    char gnu[] = "/a/b.W";
    EXPECT_STREQ(::basename(gnu), "b.W");

    for (const char *e : {"pf", "W", "C", "ifs", "lg", "ft", "fc", "al", "wl", "cpp", "set", "objects", "db", ""})
        EXPECT_TRUE(isextension(e)) << e;
    EXPECT_FALSE(isextension("w"));   // case counts
    EXPECT_FALSE(isextension("xyz"));
    EXPECT_FALSE(isextension(nullptr));
    // Adding a known extension again still returns 0; from here on basename strips ".xyz".
    EXPECT_EQ(addextension("xyz"), 0);
    EXPECT_EQ(addextension("xyz"), 0);
    EXPECT_TRUE(isextension("xyz"));
    EXPECT_STREQ(basename(buf, "/x/y/p.xyz"), "p");
    EXPECT_EQ(addextension(nullptr), -1);
}

TEST_F(FileTest, CompiledPolicyFiles)
{
    char path[FW_PATHMAX];
    // The mode "name" only builds the path and opens nothing, hence null. The path is the source's
    // base name with the new extension, placed under fwdir/tmp when no directory is given.
    EXPECT_EQ(fwc_open(path, "/rules/std.pf", "fc", "name", nullptr), nullptr);
    EXPECT_EQ(std::string(path), dir.path() + "/tmp/std.fc");
    fwc_open(path, "/rules/std.pf", ".lg", "name", "/out/");
    EXPECT_STREQ(path, "/out/std.lg");
    fwc_open(path, "/rules/std.pf", "ft", "name", "");   // the directory of the name
    EXPECT_STREQ(path, "/rules/std.ft");
    fwc_open(path, "std", "ft", "name", "");
    EXPECT_STREQ(path, "./std.ft");
    setenv("FWTMP", "/scratch", 1);
    fwc_open(path, "std.W", "fc", "name", nullptr);
    EXPECT_STREQ(path, "/scratch/std.fc");
    setenv("FWTMP", "", 1);   // empty: as if unset, not the root directory
    fwc_open(path, "std.W", "fc", "name", nullptr);
    EXPECT_EQ(std::string(path), dir.path() + "/tmp/std.fc");
    unsetenv("FWTMP");

    mkdir((dir.path() + "/tmp").c_str(), 0755);
    // tmp must exist before writing, and none of the calls above created it.
    FILE *fp = fwc_open(path, "std.pf", "fc", "w", nullptr);
    ASSERT_NE(fp, nullptr);
    fputs("code\n", fp);
    fclose(fp);
    // Only the base name counts, so "other/std.pf" finds the std.fc just written.
    fp = fwc_open(nullptr, "other/std.pf", "fc", nullptr, nullptr);   // default mode "r"
    ASSERT_NE(fp, nullptr);
    fclose(fp);
    EXPECT_EQ(fwc_open(path, nullptr, "fc", nullptr, nullptr), nullptr);
}

TEST_F(FileTest, PidFiles)
{
    // Pid files live under fwdir/log, and fw_writepid fails when that directory is missing.
    mkdir((dir.path() + "/log").c_str(), 0755);
    EXPECT_EQ(fw_getpid("fwd.pid"), 0);   // missing: 0, not an error
    ASSERT_EQ(fw_writepid("fwd.pid"), 0);
    EXPECT_EQ(dir.read("log/fwd.pid"), std::to_string(getpid()) + "\n");
    EXPECT_EQ(fw_getpid("fwd.pid"), getpid());
    dir.write("log/bad.pid", "garbage\n");
    EXPECT_EQ(fw_getpid("bad.pid"), -1);
    // Opening fails for another reason than absence (a plain file stands
    // where a directory should be): reported, -1.
    msgs.clear();
    fw_seterrorfunc(collect, nullptr);
    EXPECT_EQ(fw_getpid("fwd.pid/x"), -1);
    ASSERT_EQ(msgs.size(), 1u);
    EXPECT_EQ(msgs[0], "Failed to open pid file '" + dir.path() + "/log/fwd.pid/x'\n");
    EXPECT_EQ(fw_writepid("nodir/x.pid"), -1);
}

TEST(Atox, HexBothWays)
{
    // atox reads hex digits, with or without 0x, up to the first non-hex character, so "12zz"
    // gives 0x12.
    EXPECT_EQ(atox("ff"), 255ul);
    EXPECT_EQ(atox("0x1A"), 26ul);
    EXPECT_EQ(atox("deadbeef"), 0xdeadbeeful);
    EXPECT_EQ(atox("12zz"), 0x12ul);
    EXPECT_EQ(atox(""), 0ul);
    EXPECT_EQ(atox(nullptr), 0ul);
    // xtoa returns an allocated lower-case string without a prefix or leading zeros.
    char *s = xtoa(0xdeadbeef);
    EXPECT_STREQ(s, "deadbeef");
    free(s);
    s = xtoa(0);
    EXPECT_STREQ(s, "0");
    free(s);
}
