// Damaged store files: each gives its message, nothing crashes, and the
// records the damage does not touch stay readable.
#include "store_fixture.h"

#include <unistd.h>

#include <functional>
#include <set>
#include <vector>

namespace {

// The store every case starts from: alice in block 1, bob in blocks 2-4,
// carol in block 5, each in a chain of its own.
const std::string bob_value(600, 'b');

void make_store(const std::string &name)
{
    NDB *h = ndb_open(name.c_str());
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(ndb_store(h, 4, "alice", "a-data", 6), 1);
    ASSERT_EQ(ndb_store(h, 4, "bob", bob_value.data(), 600), 1);
    ASSERT_EQ(ndb_store(h, 4, "carol", "c-data", 6), 1);
    ASSERT_EQ(ndb_close(h), 0);
}

std::string in_bucket_of(const char *like)
{
    for (int i = 0;; ++i) {
        std::string n = "z" + std::to_string(i);
        if (ndb_hash(n.c_str()) == ndb_hash(like))
            return n;
    }
}

struct Case {
    const char *what;
    std::function<void(const std::string &path)> damage;
    bool opens;                   // ndb_open still succeeds
    const char *message;          // expected in the messages ("%s" = the path)
    std::vector<std::string> bad; // keys whose fetch fails
    std::vector<std::string> ok;  // keys that still read
    bool store_fails = false;     // a store of a two-block record fails
};

void patch(const std::string &path, long off, const std::string &bytes)
{
    put_bytes(path, off, bytes);
}

} // namespace

using StoreCorrupt = StoreTest;
FW_STORE_BACKENDS(StoreCorrupt);

TEST_P(StoreCorrupt, DamagedFiles)
{
    ASSERT_NE(ndb_hash("alice"), ndb_hash("bob"));
    ASSERT_NE(ndb_hash("alice"), ndb_hash("carol"));
    ASSERT_NE(ndb_hash("bob"), ndb_hash("carol"));
    const std::string loopy = in_bucket_of("alice");
    const Case cases[] = {
        {"a file too short to hold anything is removed and made anew",
         [](const std::string &p) { ASSERT_EQ(truncate(p.c_str(), 500), 0); }, true,
         "ndb_open: removing corrupted database", {"alice", "bob"}, {}},
        {"truncated file", [](const std::string &p) { ASSERT_EQ(truncate(p.c_str(), 5000), 0); }, false,
         "ndb_open: database '%s' corrupted(file size)", {}, {}},
        {"bad magic number", [](const std::string &p) { patch(p, blk(0) + 15, int24(0x123456)); }, false,
         "ndb_open: database '%s' corrupted(magic number)", {}, {}},
        {"room past the end of the file", [](const std::string &p) { patch(p, blk(0) + 9, int24(64)); }, false,
         "ndb_open: database '%s' corrupted(file size)", {}, {}},
        {"no never-used block", [](const std::string &p) { patch(p, blk(0) + 3, int24(0)); }, false,
         "ndb_open: database '%s' corrupted(control block)", {}, {}},
        {"free list head past the room", [](const std::string &p) { patch(p, blk(0), int24(40)); }, false,
         "ndb_open: database '%s' corrupted(control block)", {}, {}},
        {"bucket pointing past the room",
         [](const std::string &p) { patch(p, 3 * ndb_hash("alice"), int24(100)); }, true,
         "ndb: database '%s' corrupted(block pointer)", {"alice"}, {"bob", "carol"}},
        {"first block without its flag", [](const std::string &p) { patch(p, blk(1), int24(0)); }, true,
         "ndb: database '%s' corrupted(record header)", {"alice"}, {"bob", "carol"}},
        {"hash chain looping on itself", [](const std::string &p) { patch(p, blk(1) + 3, int24(1)); }, true,
         "ndb: database '%s' corrupted(chain loop)", {loopy}, {"alice", "bob", "carol"}},
        {"data length past the record's blocks", [](const std::string &p) { patch(p, blk(2) + 9, int24(5000)); },
         true, "ndb: database '%s' corrupted(record length)", {"bob"}, {"alice", "carol"}},
        {"continuation pointer past the room", [](const std::string &p) { patch(p, blk(3), int24(0x7FFFFF)); },
         true, "ndb: database '%s' corrupted(block pointer)", {"bob"}, {"alice", "carol"}},
        {"continuation chain looping", [](const std::string &p) { patch(p, blk(3), int24(3)); }, true,
         "ndb: database '%s' corrupted(block pointer)", {"bob"}, {"alice", "carol"}},
        {"free list looping",
         [](const std::string &p) {
             // Block 6 heads the free list and points at itself.
             patch(p, blk(0), int24(6));
             patch(p, blk(0) + 3, int24(7));
             patch(p, blk(6), int24(6));
         },
         true, "ndb: database '%s' corrupted(free list)", {}, {"alice", "bob", "carol"}, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        unlink(path.c_str());
        make_store(name);
        c.damage(path);
        messages.clear();
        NDB *h = ndb_open(name.c_str());
        ASSERT_EQ(h != nullptr, c.opens) << messages;
        for (const auto &k : c.bad)
            EXPECT_EQ(ndb_fetch(h, 4, k.c_str(), nullptr), nullptr) << k;
        for (const auto &k : c.ok)
            EXPECT_NE(ndb_fetch(h, 4, k.c_str(), nullptr), nullptr) << k << ": " << messages;
        if (h) {
            std::string two(300, 't');
            EXPECT_EQ(ndb_store(h, 4, "tim", two.data(), 300), c.store_fails ? 0 : 1) << messages;
            // A walk over every record reports the damage and goes on.
            std::set<std::string> seen;
            NDB_ITER *it = ndb_iter_create(h, -1);
            while (const char *n = ndb_iter_next(it, nullptr, nullptr))
                seen.insert(n);
            ndb_iter_destroy(it);
            for (const auto &k : c.ok)
                EXPECT_TRUE(seen.count(k)) << k;
            ndb_close(h);
        }
        std::string want = c.message;
        if (size_t at = want.find("%s"); at != std::string::npos)
            want.replace(at, 2, path);
        EXPECT_NE(messages.find(want), std::string::npos) << messages;
    }
}

// Another program cuts the file short while the store is open (a copy
// over a live store truncates it first): the operations fail with an io
// error, never kill the process, and read again once the file is whole.
TEST_P(StoreCorrupt, AFileCutShortWhileOpen)
{
    make_store(name);
    NDB *h = ndb_open(name.c_str());
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(fetch(h, 4, "alice"), "a-data");
    std::string whole = file_bytes(path);
    for (off_t size : {off_t{0}, off_t{5000}}) {
        SCOPED_TRACE(size);
        ASSERT_EQ(truncate(path.c_str(), size), 0);
        messages.clear();
        EXPECT_EQ(ndb_fetch(h, 4, "alice", nullptr), nullptr);
        EXPECT_EQ(ndb_store(h, 4, "dave", "d", 1), 0);
        NDB_ITER *it = ndb_iter_create(h, -1);
        EXPECT_EQ(ndb_iter_next(it, nullptr, nullptr), nullptr);
        ndb_iter_destroy(it);
        EXPECT_NE(messages.find("io error in ndb"), std::string::npos) << messages;
        // The copy finishes: the store reads again.
        put_bytes(path, 0, whole);
        EXPECT_EQ(fetch(h, 4, "alice"), "a-data") << messages;
        EXPECT_EQ(fetch(h, 4, "bob"), bob_value);
    }
    EXPECT_EQ(ndb_close(h), 0);
}

TEST_P(StoreCorrupt, BadHandlesAndNames)
{
    messages.clear();
    EXPECT_EQ(ndb_fetch(nullptr, 1, "x", nullptr), nullptr);
    EXPECT_NE(messages.find("ndb: database not opened"), std::string::npos);
    NDB fake;   // never opened: no magic
    messages.clear();
    EXPECT_EQ(ndb_store(&fake, 1, "x", "v", 1), 0);
    EXPECT_NE(messages.find("ndb : bad magic number"), std::string::npos);
    messages.clear();
    EXPECT_EQ(ndb_open((dir.path() + "/no/such/dir/st").c_str()), nullptr);
    EXPECT_NE(messages.find("ndb_open : failed for"), std::string::npos);
    EXPECT_EQ(ndb_open(""), nullptr);
}
