// The store's file layout byte by byte, and its operations, on both back
// ends.
#include "store_fixture.h"

#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <cstring>
#include <map>
#include <vector>

namespace {

// A name other than `like` that falls into the same hash chain.
std::string same_bucket(const std::string &like)
{
    for (int i = 0;; ++i) {
        std::string n = "u" + std::to_string(i);
        if (n != like && ndb_hash(n.c_str()) == ndb_hash(like.c_str()))
            return n;
    }
}

} // namespace

using StoreLayout = StoreTest;
FW_STORE_BACKENDS(StoreLayout);

TEST(StoreHash, Values)
{
    EXPECT_EQ(ndb_hash(""), 0u);
    EXPECT_EQ(ndb_hash("a"), 97u);
    // h = (s ^ (h << 5)) + c, then s = h >> 3: after "a", h = 97 and s = 12.
    EXPECT_EQ(ndb_hash("ab"), ((12u ^ (97u << 5)) + 98u) & 0xFFFu);
    // Bytes above 127 count as negative.
    EXPECT_EQ(ndb_hash("\xff"), 0xFFFu);
}

TEST_P(StoreLayout, NewStoreFile)
{
    mode_t mask = umask(0);
    umask(mask);
    NDB *h = ndb_open(name.c_str());
    ASSERT_NE(h, nullptr) << messages;
    std::string patch(reinterpret_cast<const char *>(ndb_getpatch(h)), NDB_PATCHLEN);
    ASSERT_EQ(ndb_close(h), 0);

    std::string f = file_bytes(path);
    ASSERT_EQ(f.size(), 20481u);   // one byte past room for 32 blocks
    std::string expect(20481, '\0');
    expect.replace(12288, 18, int24(0) + int24(1) + int24(0) + int24(32) + int24(0) + int24(0xCDEF12));
    expect.replace(12288 + 18, 6, patch);
    EXPECT_EQ(f, expect);
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0660 & ~mask);
    EXPECT_TRUE(messages.empty()) << messages;
}

TEST_P(StoreLayout, RecordBlocksAndChains)
{
    NDB *h = ndb_open(name.c_str());
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(ndb_store(h, 4, "alice", "xy", 2), 1);
    std::string other = same_bucket("alice");
    std::string big(600, 'd');
    for (size_t i = 0; i < big.size(); ++i)
        big[i] = static_cast<char>('a' + i % 26);
    ASSERT_EQ(ndb_store(h, 5, other.c_str(), big.data(), static_cast<int>(big.size())), 1);
    ASSERT_EQ(ndb_close(h), 0);

    std::string f = file_bytes(path);
    unsigned b = ndb_hash("alice");
    EXPECT_EQ(at24(f, 3 * b), 1u);   // the bucket points at the first record
    // First block: pointer with the flag and no next block, no next record
    // yet... then the second record was appended to the chain.
    EXPECT_EQ(at24(f, blk(1) + 0), 0x800000u);
    EXPECT_EQ(at24(f, blk(1) + 3), 2u);
    EXPECT_EQ(at24(f, blk(1) + 6), 6u);    // "alice" and its NUL
    EXPECT_EQ(at24(f, blk(1) + 9), 2u);
    EXPECT_EQ(f[blk(1) + 12], 4);
    EXPECT_EQ(f.substr(blk(1) + 13, 8), std::string("alice\0xy", 8));
    EXPECT_EQ(f.substr(blk(1) + 21, 235), std::string(235, '\0'));

    // The long record: key + data = other.size() + 1 + 600 bytes over blocks
    // 2, 3 and 4 (243 + 253 + the rest).
    size_t klen = other.size() + 1;
    EXPECT_EQ(at24(f, blk(2) + 0), 0x800003u);
    EXPECT_EQ(at24(f, blk(2) + 3), 0u);
    EXPECT_EQ(at24(f, blk(2) + 6), klen);
    EXPECT_EQ(at24(f, blk(2) + 9), 600u);
    EXPECT_EQ(f[blk(2) + 12], 5);
    EXPECT_EQ(at24(f, blk(3)), 4u);
    EXPECT_EQ(at24(f, blk(4)), 0u);
    std::string payload = other + std::string(1, '\0') + big;
    std::string got = f.substr(blk(2) + 13, 243) + f.substr(blk(3) + 3, 253) + f.substr(blk(4) + 3, 253);
    EXPECT_EQ(got.substr(0, payload.size()), payload);
    EXPECT_EQ(got.substr(payload.size()), std::string(got.size() - payload.size(), '\0'));
    EXPECT_EQ(at24(f, blk(0) + 3), 5u);   // next never-used block
}

// A value that needs three blocks, then a shorter one: the two surplus
// blocks go to the free list, and the next store takes them before any
// never-used block.
TEST_P(StoreLayout, SurplusBlocksAreReused)
{
    NDB *h = ndb_open(name.c_str());
    ASSERT_NE(h, nullptr);
    std::string three(600, 'x');
    ASSERT_EQ(ndb_store(h, 4, "k", three.data(), 600), 1);   // blocks 1, 2, 3
    ASSERT_EQ(ndb_store(h, 4, "k", "short", 5), 1);
    ASSERT_EQ(ndb_close(h), 0);
    std::string f = file_bytes(path);
    EXPECT_EQ(at24(f, blk(0) + 0), 2u);   // free list: 2 -> 3 -> end
    EXPECT_EQ(at24(f, blk(2)), 3u);
    EXPECT_EQ(at24(f, blk(3)), 0u);
    EXPECT_EQ(at24(f, blk(1)), 0x800000u);
    EXPECT_EQ(at24(f, blk(0) + 3), 4u);

    h = ndb_open(name.c_str());
    ASSERT_NE(h, nullptr);
    std::string two(300, 'y');
    ASSERT_EQ(ndb_store(h, 4, "n", two.data(), 300), 1);
    EXPECT_EQ(fetch(h, 4, "k"), "short");
    EXPECT_EQ(fetch(h, 4, "n"), two);
    ASSERT_EQ(ndb_close(h), 0);
    f = file_bytes(path);
    EXPECT_EQ(at24(f, blk(0) + 0), 0u);          // free list used up
    EXPECT_EQ(at24(f, blk(0) + 3), 4u);          // no never-used block taken
    EXPECT_EQ(at24(f, blk(0) + 6), 0xFFFFFEu);   // two takes from the free list
    EXPECT_EQ(at24(f, blk(2)), 0x800003u);       // "n" lives in blocks 2 and 3
    EXPECT_EQ(f.size(), 20481u);
}

// Blocks 1 to 31 fit in a new file; taking block 32 first grows the file by
// 32 blocks, so that no block ever lies past its end.
TEST_P(StoreLayout, GrowthByThirtyTwoBlocks)
{
    NDB *h = ndb_open(name.c_str());
    ASSERT_NE(h, nullptr);
    for (int i = 0; i < 31; ++i)
        ASSERT_EQ(ndb_store(h, 1, ("r" + std::to_string(i)).c_str(), "v", 1), 1);
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 20481);
    ASSERT_EQ(ndb_store(h, 1, "r31", "v", 1), 1);
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 12288 + 256 * 64 + 1);
    ASSERT_EQ(ndb_close(h), 0);
    std::string f = file_bytes(path);
    EXPECT_EQ(at24(f, blk(0) + 9), 64u);
    EXPECT_EQ(at24(f, blk(0) + 3), 33u);
    EXPECT_EQ(f.substr(blk(32) + 13, 4), std::string("r31\0", 4));

    h = ndb_open(name.c_str());
    ASSERT_NE(h, nullptr);
    for (int i = 0; i < 32; ++i)
        EXPECT_EQ(fetch(h, 1, ("r" + std::to_string(i)).c_str()), "v") << i;
    ndb_close(h);
}

TEST_P(StoreLayout, TypesNamesAndDeletes)
{
    NDB *h = ndb_open(name.c_str());
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(ndb_store(h, 1, "gw", "one", 3), 1);
    ASSERT_EQ(ndb_store(h, 2, "gw", "two", 3), 1);
    ASSERT_EQ(ndb_store(h, 2, "", "empty name", 10), 1);
    ASSERT_EQ(ndb_store(h, 3, "nothing", nullptr, 0), 1);
    EXPECT_EQ(fetch(h, 1, "gw"), "one");
    EXPECT_EQ(fetch(h, 2, "gw"), "two");
    EXPECT_EQ(fetch(h, 2, ""), "empty name");
    EXPECT_EQ(fetch(h, 3, "nothing"), "");
    EXPECT_EQ(fetch(h, 3, "gw"), "<none>");
    EXPECT_EQ(errno, ENOENT);

    ASSERT_EQ(ndb_delete(h, 1, "gw"), 1);
    EXPECT_EQ(ndb_delete(h, 1, "gw"), 0);
    EXPECT_EQ(fetch(h, 1, "gw"), "<none>");
    EXPECT_EQ(fetch(h, 2, "gw"), "two");
    ASSERT_EQ(ndb_close(h), 0);
    // The deleted record's block heads the free list.
    std::string f = file_bytes(path);
    EXPECT_EQ(at24(f, blk(0)), 1u);

    // Keys and values past the limits, and a type that is not a byte.
    h = ndb_open(name.c_str());
    ASSERT_NE(h, nullptr);
    std::string longname(NDB_MAXLEN, 'n');
    messages.clear();
    EXPECT_EQ(ndb_store(h, 1, longname.c_str(), "v", 1), 0);
    EXPECT_EQ(ndb_store(h, 1, "k", longname.data(), NDB_MAXLEN + 1), 0);
    EXPECT_EQ(ndb_store(h, 256, "k", "v", 1), 0);
    EXPECT_EQ(ndb_store(h, 1, "k", "v", -1), 0);
    EXPECT_NE(messages.find("ndb: cannot store record"), std::string::npos) << messages;
    // The longest key that fits is fine.
    longname.resize(NDB_MAXLEN - 1);
    ASSERT_EQ(ndb_store(h, 1, longname.c_str(), "v", 1), 1);
    EXPECT_EQ(fetch(h, 1, longname.c_str()), "v");
    EXPECT_EQ(fetch(h, 2, "gw"), "two");
    ndb_close(h);
}

TEST_P(StoreLayout, IterationOrder)
{
    NDB *h = ndb_open(name.c_str());
    ASSERT_NE(h, nullptr);
    std::string b1 = "alice", b2 = same_bucket("alice");
    // Find a name whose bucket comes before alice's.
    std::string early = "x";
    for (int i = 0; ndb_hash(early.c_str()) >= ndb_hash("alice"); ++i)
        early = "e" + std::to_string(i);
    ASSERT_EQ(ndb_store(h, 4, b1.c_str(), "1", 1), 1);
    ASSERT_EQ(ndb_store(h, 4, b2.c_str(), "2", 1), 1);
    ASSERT_EQ(ndb_store(h, 5, early.c_str(), "3", 1), 1);
    ASSERT_EQ(ndb_store(h, 4, early.c_str(), "4", 1), 1);

    auto walk = [&](int type) {
        std::vector<std::string> out;
        NDB_ITER *it = ndb_iter_create(h, type);
        char *data;
        int len;
        while (const char *n = ndb_iter_next(it, &data, &len))
            out.push_back(std::string(n) + "=" + std::string(data, static_cast<size_t>(len)));
        EXPECT_EQ(ndb_iter_next(it, &data, &len), nullptr);
        ndb_iter_destroy(it);
        return out;
    };
    EXPECT_EQ(walk(-1), (std::vector<std::string>{early + "=3", early + "=4", b1 + "=1", b2 + "=2"}));
    EXPECT_EQ(walk(4), (std::vector<std::string>{early + "=4", b1 + "=1", b2 + "=2"}));
    EXPECT_EQ(walk(9), std::vector<std::string>{});
    ndb_close(h);
}

TEST_P(StoreLayout, BackupEveryFifthUpdate)
{
    NDB *h = ndb_open(name.c_str());
    ASSERT_NE(h, nullptr);
    std::string big(256 * 40, 'b');   // enough blocks to grow the file once
    ASSERT_EQ(ndb_store(h, 4, "big", big.data(), static_cast<int>(big.size())), 1);
    for (int i = 0; i < 4; ++i)
        ASSERT_EQ(ndb_updated(h), 0);
    struct stat st;
    EXPECT_NE(stat((path + "BKP").c_str(), &st), 0);
    ASSERT_EQ(ndb_updated(h), 0);
    ASSERT_EQ(ndb_close(h), 0);

    std::string f = file_bytes(path), bkp = file_bytes(path + "BKP");
    uint32_t room = at24(f, blk(0) + 9);
    EXPECT_EQ(room, 64u);
    ASSERT_EQ(bkp.size(), static_cast<size_t>(12288 + 256 * room));
    EXPECT_EQ(bkp, f.substr(0, bkp.size()));
    EXPECT_EQ(at24(f, blk(0) + 12), 0u);   // the update counter starts again
}

TEST_P(StoreLayout, PatchIdentifier)
{
    NDB *h = ndb_open(name.c_str());
    ASSERT_NE(h, nullptr);
    const unsigned char p[6] = {1, 2, 3, 0, 0xfe, 0xff};
    ASSERT_EQ(ndb_setpatch(h, p), 0);
    ndb_close(h);
    h = ndb_open(name.c_str());
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(memcmp(ndb_getpatch(h), p, 6), 0);
    ndb_close(h);
    EXPECT_EQ(file_bytes(path).substr(blk(0) + 18, 6), std::string(reinterpret_cast<const char *>(p), 6));
    EXPECT_EQ(ndb_remove(name.c_str()), 0);
    EXPECT_EQ(ndb_remove(name.c_str()), 0);   // already gone: fine
}

// When the file cannot grow, a store fails, says so, and leaves the record
// it would have replaced as it was.
TEST_P(StoreLayout, FailedGrowthLeavesTheRecord)
{
    NDB *h = ndb_open(name.c_str());
    ASSERT_NE(h, nullptr);
    std::string old(400, 'o');
    ASSERT_EQ(ndb_store(h, 4, "k", old.data(), 400), 1);   // blocks 1, 2
    for (int i = 0; i < 29; ++i)                            // blocks 3 to 31
        ASSERT_EQ(ndb_store(h, 4, ("f" + std::to_string(i)).c_str(), "v", 1), 1);

    struct rlimit saved;
    getrlimit(RLIMIT_FSIZE, &saved);
    struct rlimit lim = saved;
    lim.rlim_cur = 20481;
    auto prev = signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &lim), 0);
    std::string longer(2000, 'n');
    messages.clear();
    int rc = ndb_store(h, 4, "k", longer.data(), static_cast<int>(longer.size()));
    int rc2 = ndb_store(h, 4, "new", "v", 1);
    setrlimit(RLIMIT_FSIZE, &saved);
    signal(SIGXFSZ, prev);

    EXPECT_EQ(rc, 0);
    EXPECT_EQ(rc2, 0);
    EXPECT_NE(messages.find("ndb : cannot extend file"), std::string::npos) << messages;
    EXPECT_EQ(fetch(h, 4, "k"), old);
    EXPECT_EQ(fetch(h, 4, "new"), "<none>");
    // With room again the same store works.
    ASSERT_EQ(ndb_store(h, 4, "k", longer.data(), static_cast<int>(longer.size())), 1);
    EXPECT_EQ(fetch(h, 4, "k"), longer);
    EXPECT_EQ(fetch(h, 4, "f3"), "v");
    ndb_close(h);
}

// The same operations give the same file on both back ends.
TEST(StoreBackends, SameBytes)
{
    std::map<int, std::string> files;
    for (int be : {NDB_BACKEND_MMAP, NDB_BACKEND_FILE}) {
        use_backend(be);
        TmpDir d;
        std::string n = d.path() + "/same";
        NDB *h = ndb_open(n.c_str());
        ASSERT_NE(h, nullptr);
        const unsigned char p[6] = {9, 9, 9, 9, 9, 9};
        ndb_setpatch(h, p);
        for (int i = 0; i < 300; ++i) {
            std::string k = "key" + std::to_string(i % 97);
            std::string v(static_cast<size_t>((i * 37) % 900), static_cast<char>('a' + i % 26));
            if (i % 7 == 3)
                ndb_delete(h, i % 3, k.c_str());
            else
                ASSERT_EQ(ndb_store(h, i % 3, k.c_str(), v.data(), static_cast<int>(v.size())), 1);
            if (i % 50 == 0)
                ndb_updated(h);
        }
        ASSERT_EQ(ndb_close(h), 0);
        files[be] = file_bytes(n + ".NDB");
    }
    use_backend(NDB_BACKEND_MMAP);
    EXPECT_GT(files[NDB_BACKEND_MMAP].size(), 20481u);
    EXPECT_TRUE(files[NDB_BACKEND_MMAP] == files[NDB_BACKEND_FILE]);
}
