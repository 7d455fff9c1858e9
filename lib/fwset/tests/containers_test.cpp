// Growable containers: ExtArray, FwHeap, Cache, FwStream, Timer and the bit
// streams.
#include "fwset/BitStream.h"
#include "fwset/Cache.h"
#include "fwset/ExtArray.h"
#include "fwset/FwHeap.h"
#include "fwset/FwStream.h"
#include "fwset/Timer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

// Writing past the end grows the array to twice the index: [250] on 100 words gives 500, the kept
// words survive, and the new words read as 0. On an empty array index 0 gives size 1. Reading
// within range does not grow it.
TEST(ExtArray, GrowsToTwiceTheIndexKeepingWords)
{
    ExtArray a(100);
    EXPECT_EQ(a.size(), 100);
    for (int i = 0; i < 100; ++i)
        EXPECT_EQ(a[i], 0);
    a[7] = 77;
    a[250] = 5;
    EXPECT_EQ(a.size(), 500);
    EXPECT_EQ(a[7], 77);
    EXPECT_EQ(a[250], 5);
    EXPECT_EQ(a[499], 0);
    EXPECT_EQ(a.size(), 500);

    ExtArray empty(0);
    empty[0] = 1;
    EXPECT_EQ(empty.size(), 1);
    EXPECT_THROW(empty[-1], std::out_of_range);
}

// 64 inserts fill the heap, and a 65th is refused with -1. Removals come out in ascending key
// order, each with its own payload. Removing from an empty heap returns -1 and leaves the key
// untouched.
TEST(FwHeap, SortsAndRefusesWhenFullOrEmpty)
{
    FwHeap h(64);
    std::mt19937 rng(3);
    std::vector<int> keys;
    for (int i = 0; i < 64; ++i) {
        int k = static_cast<int>(rng() % 20);
        keys.push_back(k);
        ASSERT_EQ(h.Insert(k, reinterpret_cast<void *>(static_cast<intptr_t>(k))), 1);
    }
    EXPECT_EQ(h.Insert(1, nullptr), -1);
    std::sort(keys.begin(), keys.end());
    for (int want : keys) {
        int k = -1;
        void *d = nullptr;
        ASSERT_EQ(h.Remove(&k, &d), 1);
        EXPECT_EQ(k, want);
        EXPECT_EQ(reinterpret_cast<intptr_t>(d), want);
    }
    int k = 42;
    EXPECT_EQ(h.Remove(&k, nullptr), -1);
    EXPECT_EQ(k, 42);
}

TEST(FwHeap, EqualKeysComeOutInAStableOrderForTheCoder)
{
    // The root is taken first; on equal keys the hole is filled from the
    // left child, so inserting a, b, c with equal keys yields a, then c, b.
    FwHeap h(3);
    char a, b, c;
    h.Insert(1, &a);
    h.Insert(1, &b);
    h.Insert(1, &c);
    void *d;
    // Remove accepts a null key pointer when only the payload is wanted.
    h.Remove(nullptr, &d);
    EXPECT_EQ(d, &a);
    h.Remove(nullptr, &d);
    EXPECT_EQ(d, &c);
    h.Remove(nullptr, &d);
    EXPECT_EQ(d, &b);
}

namespace {
// Helpers for a Cache of heap strings; the trailing context pointers are unused. free_str releases
// both keys and values.
unsigned str_hash(const void *k, void *)
{
    return static_cast<unsigned>(std::hash<std::string>()(static_cast<const char *>(k)));
}
int str_cmp(const void *a, const void *b, void *)
{
    return strcmp(static_cast<const char *>(a), static_cast<const char *>(b));
}
void free_str(void *p)
{
    free(p);
}
} // namespace

TEST(Cache, LeastRecentlyUsedIsReplacedAndEverythingIsReleased)
{
    // Keys and values are heap strings; LeakSanitizer checks the releases.
    Cache c(2, str_hash, str_cmp, free_str, free_str);
    c.Put(strdup("a"), strdup("A"));
    c.Put(strdup("b"), strdup("B"));
    // This Get makes "a" the most recent, so "b" is the one evicted by "c".
    EXPECT_STREQ(static_cast<char *>(c.Get("a")), "A");
    c.Put(strdup("c"), strdup("C"));
    EXPECT_STREQ(static_cast<char *>(c.Get("a")), "A");
    EXPECT_EQ(c.Get("b"), nullptr);
    EXPECT_STREQ(static_cast<char *>(c.Get("c")), "C");
    EXPECT_EQ(c.Count(), 2);

    // Replacing a held key keeps one slot and releases the old pair.
    c.Put(strdup("c"), strdup("C2"));
    EXPECT_STREQ(static_cast<char *>(c.Get("c")), "C2");
    EXPECT_STREQ(static_cast<char *>(c.Get("a")), "A");
    EXPECT_EQ(c.Count(), 2);
    // "c" is now the least recent and goes.
    c.Put(strdup("d"), strdup("D"));
    EXPECT_EQ(c.Get("c"), nullptr);
    EXPECT_STREQ(static_cast<char *>(c.Get("a")), "A");

    // Putting the very pointers already held does not free them.
    char *k = strdup("e"), *v = strdup("E");
    c.Put(k, v);
    // The second Put hands over the pointers already held; the expected value must still be
    // readable afterwards.
    c.Put(k, v);
    EXPECT_STREQ(static_cast<char *>(c.Get("e")), "E");
}

TEST(FwStream, GrowsKeepingTextAndWritesWords)
{
    FwStream s;
    // 511 characters plus the NUL fill 512 bytes; the 512th character doubles the size to 1024.
    EXPECT_EQ(s.GetSize(), 512u);
    for (int i = 0; i < 511; ++i)
        s.Putc(static_cast<char>('a' + i % 26));
    EXPECT_EQ(s.GetSize(), 512u);
    s.Putc('!');
    EXPECT_EQ(s.GetSize(), 1024u);
    EXPECT_EQ(s.GetLength(), 512u);
    EXPECT_EQ(s.GetString()[0], 'a');
    EXPECT_EQ(s.GetString()[511], '!');
    EXPECT_EQ(s.GetString()[512], '\0');

    s.Reset();
    EXPECT_STREQ(s.GetString(), "");
    // Pword with a null word writes nothing and returns 0. Pwordl writes the word in lower case
    // with the blank turned into '_', then its separator text.
    EXPECT_EQ(s.Pword(nullptr, ";"), 0);
    EXPECT_EQ(s.Pword("x", nullptr), 1);
    EXPECT_EQ(s.Pwordl("Telnet Service", "_tab, "), 1);
    EXPECT_EQ(s.Pwordl(nullptr, "."), 1);
    EXPECT_STREQ(s.GetString(), "xtelnet_service_tab, .");
    // Chop keeps the first n bytes, so a count above the length (22) changes nothing, and Chop(1)
    // leaves "x".
    s.Chop(100);
    EXPECT_EQ(s.GetLength(), 22u);
    s.Chop(1);
    EXPECT_STREQ(s.GetString(), "x");

    std::string big(5000, 'z');
    s.Puts(big.c_str());
    EXPECT_EQ(s.GetString(), "x" + big);
    // 5001 bytes plus the NUL exceed 4096, so the size doubles up to 8192.
    EXPECT_EQ(s.GetSize(), 8192u);
}

TEST(Timer, ReportFitsTheBuffer)
{
    Timer t;
    char buf[24];
    // Report returns the full length it needed, larger than the buffer, while the buffer gets the
    // first 23 bytes and a NUL.
    int n = t.Report("encode", buf, sizeof buf, 1);
    EXPECT_GT(n, static_cast<int>(sizeof buf));
    EXPECT_EQ(strlen(buf), sizeof buf - 1);
    EXPECT_EQ(std::string(buf), std::string("Timer for encode is use"));
    EXPECT_GE(t.GetTime(), 0.0);
    Timer *c = Timer_Create();
    ASSERT_NE(c, nullptr);
    EXPECT_GE(Timer_GetTime(c), 0.0);
    Timer_Destroy(c);
}

TEST(BitStream, WriterAndReaderAgreeOnEveryWidth)
{
    std::mt19937 rng(11);
    std::vector<std::pair<uint32_t, int>> items;
    for (int i = 0; i < 2000; ++i) {
        int n = static_cast<int>(rng() % 33);
        // Widths run from 0 to 32. Width 32 takes the whole random word because 1u << 32 is
        // undefined.
        uint32_t v = n == 32 ? rng() : (n ? rng() & ((1u << n) - 1) : 0);
        items.push_back({v, n});
    }
    // 4 bytes per item covers 2000 values of up to 32 bits, and 8 bytes more are left spare.
    std::vector<unsigned char> buf(2000 * 4 + 8);
    BitStreamWr w(buf.data(), buf.size());
    uint64_t bits = 0;
    for (auto [v, n] : items) {
        ASSERT_EQ(w.WriteBits(v, n), 0);
        bits += static_cast<uint64_t>(n);
        ASSERT_EQ(w.GetLenInBits(), bits);
    }
    w.Flush();
    EXPECT_EQ(w.GetLenInBytes(), (bits + 7) / 8);
    EXPECT_FALSE(w.Overflowed());

    BitStreamRd r(buf.data(), static_cast<size_t>(w.GetLenInBytes()));
    for (auto [v, n] : items) {
        uint32_t got = 0;
        // Values are read back in chunks of at most 8 bits, lowest bits first, and reassembled.
        for (int i = 0; i < n; i += 8) {
            int chunk = std::min(8, n - i);
            int b = r.ReadBits(chunk);
            ASSERT_GE(b, 0);
            got |= static_cast<uint32_t>(b) << i;
        }
        ASSERT_EQ(got, v);
    }
    // The reader never hands out bits beyond the buffer, and a failed read
    // consumes nothing; UnRead gives bits back.
    while (r.Remaining() >= 8)
        r.ReadBits(8);
    int left = static_cast<int>(r.Remaining());
    EXPECT_EQ(r.ReadBits(left + 1), -1);
    EXPECT_EQ(r.Remaining(), static_cast<uint64_t>(left));
    r.UnRead(3);
    EXPECT_EQ(r.Remaining(), static_cast<uint64_t>(left + 3));

    // A writer into a short buffer reports the overflow without writing past.
    unsigned char small[2] = {0, 0};
    BitStreamWr o(small, 2);
    o.WriteBits(0xffffffffu, 32);
    o.Flush();
    EXPECT_TRUE(o.Overflowed());
    // The writer counts the 4 bytes the value needed, although only 2 fit.
    EXPECT_EQ(o.GetLenInBytes(), 4u);
}
