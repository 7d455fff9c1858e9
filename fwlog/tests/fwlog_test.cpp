// Log records, their external forms, and the log file written and read
// back, also when it was torn, holds "CNYS" in its data or has garbage
// between records.
#include "fwlog/fwlog.h"
#include "fwlog/fwlogfile.h"
#include "fwu/error.h"
#include "fwu/fwdir.h"
#include "fwu/stime.h"
#include "tests/support/tmpdir.h"

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace {

std::string messages;

int count_of(const std::string &text, const std::string &needle)
{
    int n = 0;
    for (size_t p = text.find(needle); p != std::string::npos; p = text.find(needle, p + 1))
        n++;
    return n;
}

class LogFile : public ::testing::Test {
protected:
    void SetUp() override
    {
        messages.clear();
        fw_seterrorfunc([](const char *m, void *) { messages += m; }, nullptr);
        log_set_myaddr(0x0100007f);
        log_set_follow(0);
        fw_set_now(800000000);
        path = dir.path() + "/fw.log";
    }
    void TearDown() override
    {
        log_close();
        log_set_sender(nullptr);
        fw_seterrorfunc(nullptr, nullptr);
        fw_set_now(static_cast<time_t>(-1));
    }
    // Appends raw bytes to the file, as a writer that died would leave them.
    void append_raw(const std::vector<uint8_t> &b)
    {
        std::ofstream f(path, std::ios::binary | std::ios::app);
        f.write(reinterpret_cast<const char *>(b.data()), static_cast<long>(b.size()));
    }
    static fwlogrec header(uint8_t format)
    {
        fwlogrec h{};
        h.type = LOG_T_LOG;
        h.orig = 0x0200000a;
        h.time = 800000001;
        h.format = format;
        h.ifact = 0x45;
        h.dir = 1;
        h.fid = 9;
        return h;
    }
    // A record of n data words numbered from first.
    void add(uint8_t format, int n, uint32_t first)
    {
        fwlogrec h = header(format);
        std::vector<uint8_t> d(static_cast<size_t>(n) * 4);
        for (int i = 0; i < n; i++)
            log_put32(d.data() + 4 * i, first + static_cast<uint32_t>(i));
        ASSERT_EQ(log_add(&h, d.data(), static_cast<int>(d.size())), 0);
    }
    // Reads every record: each one's format, or 252 plus its kind for a
    // log-system record.
    std::vector<int> read_all()
    {
        std::vector<int> got;
        if (log_open(path.c_str(), "r") < 0)
            return got;
        fwlogrec h;
        std::vector<uint8_t> buf(LOG_MAXREAD);
        int n;
        while ((n = log_get(&h, buf.data(), static_cast<int>(buf.size()))) >= 0) {
            if (h.format == LOG_F_LOGSYS)
                got.push_back(1000 + static_cast<int>(log_get32(buf.data())));
            else
                got.push_back(h.format);
            last_len.push_back(n);
            last_first.push_back(n >= 4 ? log_get32(buf.data()) : 0);
        }
        return got;
    }
    TmpDir dir;
    std::string path;
    std::vector<int> last_len;
    std::vector<uint32_t> last_first;
};

TEST(LogRecord, ActionsInterfacesAndDirections)
{
    fwlogrec h{};
    h.ifact = 0xc5;
    h.dir = 0x0a;
    EXPECT_EQ(log_action(&h), 2);
    EXPECT_STREQ(ifaction(log_action(&h), h.format), "accept");
    EXPECT_EQ(log_ifnum(&h), 5);
    EXPECT_EQ(ifdirc(h.dir & 3), '=');
    h.ifact = 0x45;  // action 1 in the top bits
    EXPECT_EQ(log_action(&h), 1);
    EXPECT_EQ(ifdirc(0), '>');
    EXPECT_EQ(ifdirc(1), '<');

    struct Row {
        int code, format;
        const char *name;
    };
    const Row rows[] = {
        {2, 254, "reset"}, {0, 254, "reset"}, {2, 253, "ctl"},     {1, 252, "ctl"},         {0, 7, "drop"},
        {2, 0, "accept"},  // format 0 is a policy format like any other
        {1, 0, "reject"},  {16, 5, "keyinst"}, {18, 5, "deauthorize"}, {9, 5, "act9"},
    };
    for (const auto &r : rows)
        EXPECT_STREQ(ifaction(r.code, r.format), r.name) << r.code << " " << r.format;
    EXPECT_EQ(ifactioncode("ACCEPT"), 2);
    EXPECT_EQ(ifactioncode("ctl"), 253);
    EXPECT_EQ(ifactioncode("reset"), 254);
    EXPECT_EQ(ifactioncode("default"), 0);
    EXPECT_EQ(ifactioncode("nosuch"), -1);

    EXPECT_STREQ(log_typename(2), "iflist");
    EXPECT_STREQ(log_typename(9), "type-9");
    EXPECT_STREQ(log_formatname(253), "log-info");
    EXPECT_STREQ(log_formatname(17), "form-11");
}

TEST(LogRecord, ExternalFormsAreBigEndianAndChecked)
{
    // The origin is held in network order; its bytes go out as they are.
    fwlogrec h{1, 0x0102, htonl(0x0a000001), 0x11223344, 253, 0xc5, 0x0a, 0x7f};
    uint8_t x[16];
    fwlogrec2x(&h, x);
    const uint8_t want[16] = {0, 1, 1, 2, 0x0a, 0, 0, 1, 0x11, 0x22, 0x33, 0x44, 253, 0xc5, 0x0a, 0x7f};
    EXPECT_EQ(memcmp(x, want, 16), 0);
    fwlogrec back;
    x2fwlogrec(x, &back);
    EXPECT_EQ(memcmp(&back, &h, sizeof h), 0);

    fwid id{};
    strcpy(id.name, "gw");
    id.time = 0x01020304;
    id.fid = 0x42;
    id.hostid = 0xa0b0c0d0;
    id.checksum = 5;
    uint8_t ix[48];
    EXPECT_EQ(fwid2x(&id, ix, 47), -1);
    ASSERT_EQ(fwid2x(&id, ix, 48), 48);
    EXPECT_EQ(ix[32], 1);
    EXPECT_EQ(ix[36], 0x42);
    EXPECT_EQ(ix[40], 0xa0);
    EXPECT_EQ(ix[47], 5);
    fwid idb;
    ASSERT_EQ(x2fwid(ix, 48, &idb), 48);
    EXPECT_EQ(memcmp(&idb, &id, sizeof id), 0);

    // A log structure needs its whole texts on both sides.
    std::vector<uint8_t> mem(56 + 5);
    fwlogdom d{id, 3, 2};
    memcpy(mem.data(), &d, sizeof d);
    memcpy(mem.data() + 56, "abcde", 5);
    std::vector<uint8_t> dx(61), dm(61);
    EXPECT_EQ(fwlogdom2x(mem.data(), 60, dx.data(), 61), -1);
    EXPECT_EQ(fwlogdom2x(mem.data(), 61, dx.data(), 60), -1);
    ASSERT_EQ(fwlogdom2x(mem.data(), 61, dx.data(), 61), 61);
    EXPECT_EQ(log_get32(dx.data() + 48), 3u);
    ASSERT_EQ(x2fwlogdom(dx.data(), 61, dm.data(), 61), 61);
    EXPECT_EQ(dm, mem);

    fwiflist l{};
    l.count = 2;
    strcpy(l.ifs[0].name, "le0");
    l.ifs[0].num = 1;
    strcpy(l.ifs[1].name, "le1");
    l.ifs[1].num = 2;
    std::vector<uint8_t> lx(FWIFLIST_SIZE);
    ASSERT_EQ(fwif2x(&l, lx.data(), FWIFLIST_SIZE), FWIFLIST_SIZE);
    fwiflist lb;
    ASSERT_EQ(x2fwif(lx.data(), FWIFLIST_SIZE, &lb), FWIFLIST_SIZE);
    EXPECT_STREQ(lb.ifs[1].name, "le1");
    EXPECT_EQ(x2fwif(lx.data(), FWIFLIST_OLDSIZE, &lb), FWIFLIST_OLDSIZE);  // the older 12-entry form
    EXPECT_EQ(x2fwif(lx.data(), 300, &lb), -1);
    log_put32(lx.data(), 13);
    EXPECT_EQ(x2fwif(lx.data(), FWIFLIST_OLDSIZE, &lb), -1);  // more entries than the form holds

    uint8_t sys[16];
    ASSERT_EQ(log_sysdata(LOGSYS_INSTALLED, "abc", sys, sizeof sys), 8);
    const uint8_t sys_want[8] = {0, 0, 0, 4, 'a', 'b', 'c', 0};
    EXPECT_EQ(memcmp(sys, sys_want, 8), 0);
    EXPECT_EQ(log_sysdata(LOGSYS_INSTALLED, "abcd", sys, 8), -1);

    fwlogrec hl{};
    hl.len = 8;
    uint8_t out[8];
    EXPECT_EQ(x2logdata(&hl, sys, 7, out, 8), -1);
    EXPECT_EQ(x2logdata(&hl, sys, 8, out, 7), -1);
    EXPECT_EQ(x2logdata(&hl, sys, 8, out, 8), 8);
}

TEST_F(LogFile, AWriterStartsWithASyncBlockAndItsOwnRecord)
{
    ASSERT_EQ(log_open(path.c_str(), "w"), 0);
    add(3, 2, 100);
    log_close();
    std::string bytes = dir.read("fw.log");
    ASSERT_EQ(bytes.size(), 80u + 16 + 16 + 16 + 8);
    const auto *b = reinterpret_cast<const uint8_t *>(bytes.data());
    // The synchronisation block: type 3, 64 bytes, time, zeros, 8 pairs.
    const uint8_t sync_head[16] = {0, 3, 0, 64, 0, 0, 0, 0, 0x2f, 0xaf, 0x08, 0x00, 0, 0, 0, 0};
    EXPECT_EQ(memcmp(b, sync_head, 16), 0);
    for (int k = 0; k < 8; k++) {
        EXPECT_EQ(memcmp(b + 16 + 8 * k, "CNYS", 4), 0);
        EXPECT_EQ(log_get32(b + 20 + 8 * k), static_cast<uint32_t>(56 - 8 * k));
    }
    // "started sending log to localhost" from this host, made by the logger.
    fwlogrec h;
    x2fwlogrec(b + 80, &h);
    EXPECT_EQ(h.type, LOG_T_LOG);
    EXPECT_EQ(h.len, 16);
    EXPECT_EQ(h.orig, 0x0100007fu);
    EXPECT_EQ(h.format, LOG_F_LOGSYS);
    EXPECT_EQ(h.ifact, LOG_IFACT_SELF);
    EXPECT_EQ(h.dir, 0);
    EXPECT_EQ(log_get32(b + 96), static_cast<uint32_t>(LOGSYS_SENDING));
    EXPECT_STREQ(reinterpret_cast<const char *>(b + 100), "localhost");

    EXPECT_EQ(read_all(), (std::vector<int>{1003, 3}));
    EXPECT_EQ(log_recnum(), 2);
    EXPECT_EQ(last_first[1], 100u);
    EXPECT_EQ(messages, "");
}

TEST_F(LogFile, ATornRecordIsSkippedAtTheNextSyncBlock)
{
    ASSERT_EQ(log_open(path.c_str(), "w"), 0);
    add(1, 3, 10);
    add(2, 3, 20);
    log_close();
    // A writer died after the header and two words of a 40-byte record.
    std::vector<uint8_t> torn(16 + 8);
    fwlogrec h = header(6);
    h.len = 40;
    fwlogrec2x(&h, torn.data());
    append_raw(torn);
    ASSERT_EQ(log_open(path.c_str(), "a"), 0);
    add(4, 2, 40);
    log_close();
    EXPECT_EQ(read_all(), (std::vector<int>{1003, 1, 2, 1003, 4}));
    EXPECT_EQ(last_first.back(), 40u);
    EXPECT_EQ(messages, "");
}

TEST_F(LogFile, DataSpellingCNYSIsData)
{
    ASSERT_EQ(log_open(path.c_str(), "w"), 0);
    // "CNYS" then a count a block could have, then words that break the
    // pattern; and "CNYS" as the last word of a record.
    std::vector<uint8_t> d(32);
    memcpy(d.data(), "CNYS", 4);
    log_put32(d.data() + 4, 16);
    memcpy(d.data() + 8, "CNYS", 4);
    log_put32(d.data() + 12, 9);
    log_put32(d.data() + 16, 7);
    memcpy(d.data() + 28, "CNYS", 4);
    fwlogrec h = header(5);
    ASSERT_EQ(log_add(&h, d.data(), 32), 0);
    add(6, 1, 60);
    ASSERT_EQ(log_add(&h, d.data(), 32), 0);  // the file ends with "CNYS"
    log_close();

    ASSERT_EQ(log_open(path.c_str(), "r"), 0);
    std::vector<uint8_t> buf(LOG_MAXREAD);
    fwlogrec r;
    ASSERT_EQ(log_get(&r, buf.data(), LOG_MAXREAD), 16);  // own record
    ASSERT_EQ(log_get(&r, buf.data(), LOG_MAXREAD), 32);
    EXPECT_EQ(r.format, 5);
    EXPECT_EQ(memcmp(buf.data(), d.data(), 32), 0);
    ASSERT_EQ(log_get(&r, buf.data(), LOG_MAXREAD), 4);
    EXPECT_EQ(log_get32(buf.data()), 60u);
    ASSERT_EQ(log_get(&r, buf.data(), LOG_MAXREAD), 32);
    EXPECT_EQ(memcmp(buf.data(), d.data(), 32), 0);
    EXPECT_EQ(log_get(&r, buf.data(), LOG_MAXREAD), -1);
}

TEST_F(LogFile, GarbageBetweenRecordsIsSkippedToTheNextSyncBlock)
{
    ASSERT_EQ(log_open(path.c_str(), "w"), 0);
    add(1, 2, 10);
    log_close();
    // Garbage of an odd length, then a header of a plausible type whose
    // length runs into the next writer's sync block.
    std::vector<uint8_t> junk(37, 0xee);
    append_raw(junk);
    ASSERT_EQ(log_open(path.c_str(), "a"), 0);
    add(2, 2, 20);
    log_close();
    std::vector<uint8_t> bogus(16 + 4);
    fwlogrec h = header(7);
    h.len = 4000;
    fwlogrec2x(&h, bogus.data());
    append_raw(bogus);
    ASSERT_EQ(log_open(path.c_str(), "a"), 0);
    add(3, 2, 30);
    log_close();
    EXPECT_EQ(read_all(), (std::vector<int>{1003, 1, 1003, 2, 1003, 3}));
    EXPECT_NE(messages.find("resynchronising"), std::string::npos);
}

TEST_F(LogFile, RecordsOfAnotherTypeAreSkippedByTheirLength)
{
    ASSERT_EQ(log_open(path.c_str(), "w"), 0);
    add(1, 2, 10);
    log_close();
    // Records of types this reader does not know, with sound lengths (one
    // of them odd, one empty), between records of one writer: no
    // synchronisation block follows them.
    std::vector<uint8_t> other;
    for (int len : {8, 6, 0}) {
        fwlogrec h = header(7);
        h.type = 7;
        h.len = static_cast<uint16_t>(len);
        std::vector<uint8_t> rec(16 + ((len + 3) & ~3), 0x11);
        fwlogrec2x(&h, rec.data());
        other.insert(other.end(), rec.begin(), rec.end());
    }
    append_raw(other);
    // A record written after them by the same writer.
    std::vector<uint8_t> after(16 + 4);
    fwlogrec h = header(2);
    h.len = 4;
    fwlogrec2x(&h, after.data());
    log_put32(after.data() + 16, 20);
    append_raw(after);
    // A header of an unknown type that cannot be a record (longer than a
    // reader takes): the reader goes on at the next synchronisation block.
    std::vector<uint8_t> bogus(16 + 8, 0x22);
    h.type = 9;
    h.len = 40000;
    fwlogrec2x(&h, bogus.data());
    append_raw(bogus);
    ASSERT_EQ(log_open(path.c_str(), "a"), 0);
    add(3, 1, 30);
    log_close();
    messages.clear();
    EXPECT_EQ(read_all(), (std::vector<int>{1003, 1, 2, 1003, 3}));
    EXPECT_EQ(last_first[2], 20u);
    EXPECT_EQ(count_of(messages, "resynchronising"), 1) << messages;
}

TEST_F(LogFile, ADamagedStretchLongerThanTheReadersBufferIsSkipped)
{
    ASSERT_EQ(log_open(path.c_str(), "w"), 0);
    add(1, 2, 10);
    log_close();
    // A bad header, then 300 KiB of damage before the next writer's block.
    std::vector<uint8_t> junk(16 + 300 * 1024, 0xee);
    fwlogrec h = header(7);
    h.type = 9;
    fwlogrec2x(&h, junk.data());
    append_raw(junk);
    ASSERT_EQ(log_open(path.c_str(), "a"), 0);
    add(2, 2, 20);
    log_close();
    EXPECT_EQ(read_all(), (std::vector<int>{1003, 1, 1003, 2}));
    EXPECT_EQ(last_first.back(), 20u);
}

TEST_F(LogFile, LengthsAreRoundedAndLongRecordsDropped)
{
    ASSERT_EQ(log_open(path.c_str(), "w"), 0);
    // len 6: the reader takes 8 bytes and returns them as the record's.
    fwlogrec h = header(1);
    const uint8_t six[8] = {1, 2, 3, 4, 5, 6, 0, 0};
    ASSERT_EQ(log_add(&h, six, 6), 0);
    add(2, 1, 20);
    log_close();
    // A record longer than a reader takes (40000 bytes), then one more.
    std::vector<uint8_t> big(16 + 40000, 0x11);
    h.len = 40000;
    h.format = 9;
    fwlogrec2x(&h, big.data());
    append_raw(big);
    ASSERT_EQ(log_open(path.c_str(), "a"), 0);
    add(3, 1, 30);
    log_close();

    messages.clear();
    EXPECT_EQ(read_all(), (std::vector<int>{1003, 1, 2, 1003, 3}));
    EXPECT_EQ(last_len[1], 8);  // the rounded length is the record's length
    EXPECT_NE(messages.find("log_get: len is not a multiple of 4. rounding\n"), std::string::npos);
    EXPECT_NE(messages.find("log_get: failed to import log data\n"), std::string::npos);

    // A record larger than the caller's buffer is dropped the same way.
    ASSERT_EQ(log_open(path.c_str(), "r"), 0);
    uint8_t small[4];
    fwlogrec r;
    EXPECT_EQ(log_get(&r, small, 4), 4);  // the own record and the 6-byte one were dropped
    EXPECT_EQ(r.format, 2);
}

TEST_F(LogFile, ManySyncBlocksInARowAreNoTornRecords)
{
    ASSERT_EQ(log_open(path.c_str(), "w"), 0);
    for (int i = 0; i < 101; i++)
        ASSERT_EQ(log_sync(), 0);
    add(4, 1, 1);
    log_close();
    EXPECT_EQ(read_all(), (std::vector<int>{1003, 4}));
}

TEST_F(LogFile, ATruncatedTailEndsTheReading)
{
    ASSERT_EQ(log_open(path.c_str(), "w"), 0);
    add(1, 4, 10);
    add(2, 4, 20);
    log_close();
    std::string bytes = dir.read("fw.log");
    std::ofstream(path, std::ios::binary | std::ios::trunc).write(bytes.data(), static_cast<long>(bytes.size() - 5));
    EXPECT_EQ(read_all(), (std::vector<int>{1003, 1}));
}

// A large policy's log-info record (formats and domains, up to the 32768
// bytes the engine takes) is stored and read back whole.
TEST_F(LogFile, LogInfoRecordsCarryTheWholeLogStructure)
{
    ASSERT_EQ(log_open(path.c_str(), "w"), 0);
    fwlogrec h = header(LOG_F_LOGINFO);
    std::vector<uint8_t> d(LOG_MAXREAD + 4, 0x5a);
    EXPECT_EQ(log_add(&h, d.data(), LOG_MAXREAD + 4), -1);
    ASSERT_EQ(log_add(&h, d.data(), 20000), 0);
    log_close();
    ASSERT_EQ(log_open(path.c_str(), "r"), 0);
    std::vector<uint8_t> got(LOG_MAXREAD);
    fwlogrec r;
    int len;
    while ((len = log_get(&r, got.data(), static_cast<int>(got.size()))) >= 0 && r.format != LOG_F_LOGINFO) {
    }
    EXPECT_EQ(len, 20000);
    EXPECT_EQ(memcmp(got.data(), d.data(), 20000), 0);
}

TEST_F(LogFile, AddingChecksLengthAndAlignment)
{
    ASSERT_EQ(log_open(path.c_str(), "w"), 0);
    fwlogrec h = header(1);
    std::vector<uint8_t> d(LOG_MAXDATA + 4);
    EXPECT_EQ(log_add(&h, d.data(), LOG_MAXDATA + 1), -1);
    EXPECT_EQ(messages, "log_add: log data export failed\n");
    messages.clear();
    ASSERT_EQ(log_add(&h, d.data(), 6), 0);  // leaves the file unaligned
    ASSERT_EQ(log_add(&h, d.data(), 8), 0);
    EXPECT_EQ(messages, "log_add: log file not aligned: rounding\n");
    log_close();
    EXPECT_EQ(dir.read("fw.log").size(), 80u + 32 + 16 + 8 + 16 + 8);
    fwlogrec none = header(1);
    EXPECT_EQ(log_add(&none, d.data(), 4), -1);  // nothing open: dropped
}

TEST_F(LogFile, ASenderTakesRecordsUntilItFails)
{
    static std::vector<std::string> sent;
    static bool up = true;
    sent.clear();
    log_set_sender([](const void *hx, int hlen, const void *data, int dlen) {
        if (!up)
            return -1;
        sent.emplace_back(static_cast<const char *>(hx), static_cast<size_t>(hlen));
        sent.back().append(static_cast<const char *>(data), static_cast<size_t>(dlen));
        return 0;
    });
    fw_resetdir();
    setenv("FWDIR", dir.path().c_str(), 1);
    mkdir((dir.path() + "/log").c_str(), 0755);
    add(1, 2, 5);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].size(), 24u);
    up = false;
    add(2, 2, 6);  // the server is gone: the local file is opened
    up = true;
    log_close();
    path = dir.path() + "/log/fw.log";
    EXPECT_EQ(read_all(), (std::vector<int>{1003, 2}));
    unsetenv("FWDIR");
    fw_resetdir();
}

TEST_F(LogFile, FollowingReadsRecordsAsTheyComeAndNoticesASwitch)
{
    ASSERT_EQ(log_open(path.c_str(), "w"), 0);
    add(1, 1, 10);
    log_close();

    FILE *w = fopen(path.c_str(), "ab");
    ASSERT_NE(w, nullptr);
    ASSERT_EQ(log_open(path.c_str(), "r"), 0);
    log_set_follow(1);
    fwlogrec h;
    std::vector<uint8_t> buf(LOG_MAXREAD);
    ASSERT_EQ(log_get(&h, buf.data(), LOG_MAXREAD), 16);
    ASSERT_EQ(log_get(&h, buf.data(), LOG_MAXREAD), 4);
    EXPECT_EQ(log_get(&h, buf.data(), LOG_MAXREAD), -1);

    // Half a record: not yet; the rest: the whole record.
    std::vector<uint8_t> rec(16 + 8);
    fwlogrec r = header(7);
    r.len = 8;
    fwlogrec2x(&r, rec.data());
    log_put32(rec.data() + 16, 70);
    log_put32(rec.data() + 20, 71);
    fwrite(rec.data(), 1, 12, w);
    fflush(w);
    EXPECT_EQ(log_again(), 0);
    EXPECT_EQ(log_get(&h, buf.data(), LOG_MAXREAD), -1);
    fwrite(rec.data() + 12, 1, rec.size() - 12, w);
    fflush(w);
    EXPECT_EQ(log_again(), 0);
    ASSERT_EQ(log_get(&h, buf.data(), LOG_MAXREAD), 8);
    EXPECT_EQ(h.format, 7);
    EXPECT_EQ(log_get32(buf.data() + 4), 71u);
    fclose(w);

    // The file is switched: a new one under the same name.
    ASSERT_EQ(rename(path.c_str(), (path + ".old").c_str()), 0);
    EXPECT_EQ(log_again(), -1);  // nothing there for the moment
    w = fopen(path.c_str(), "wb");
    r.format = 8;
    fwlogrec2x(&r, rec.data());
    fwrite(rec.data(), 1, rec.size(), w);
    fclose(w);
    testing::internal::CaptureStdout();
    EXPECT_EQ(log_again(), 1);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, std::string(sltime(fw_now())) + " Log File switched\n");
    EXPECT_EQ(log_recnum(), 0);
    ASSERT_EQ(log_get(&h, buf.data(), LOG_MAXREAD), 8);
    EXPECT_EQ(h.format, 8);
    EXPECT_EQ(log_again(), 0);
}

TEST_F(LogFile, TheDefaultNameIsInTheInstallationsLogDirectory)
{
    fw_resetdir();
    setenv("FWDIR", dir.path().c_str(), 1);
    mkdir((dir.path() + "/log").c_str(), 0755);
    ASSERT_EQ(log_open(nullptr, "w"), 0);
    EXPECT_EQ(std::string(log_filename()), dir.path() + "/log/fw.log");
    setenv("FWLOGFILE", "other.log", 1);
    ASSERT_EQ(log_open(nullptr, "a"), 0);
    EXPECT_EQ(std::string(log_filename()), dir.path() + "/log/other.log");
    // For reading, a name is first taken as it is.
    ASSERT_EQ(log_open(path.c_str(), "w"), 0);
    ASSERT_EQ(log_open("other.log", "r"), 0);
    EXPECT_EQ(std::string(log_filename()), dir.path() + "/log/other.log");
    unsetenv("FWLOGFILE");
    unsetenv("FWDIR");
    fw_resetdir();
}

}  // namespace
