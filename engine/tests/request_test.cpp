// Every request through the device layer against a running engine: the
// answers and the records' bytes.
#include "engine/engine.h"
#include "engine/tests/engine_fixture.h"
#include "fwlog/fwlog.h"
#include "fwu/names.h"
#include "fwu/strlist.h"

#include <algorithm>
#include <array>
#include <functional>
#include <fcntl.h>
#include <poll.h>

namespace {

// The codes the control commands and the installer use, as numbers.
struct CodeRow {
    int num;
    uint32_t code;
};
const CodeRow expected_codes[] = {
    {1, 0x20007a01},  {3, 0x20007a03},  {4, 0x80547a04},  {5, 0x80047a05},  {7, 0x80547a07},  {10, 0x80a87a0a},
    {11, 0x800c7a0b}, {12, 0x20007a0c}, {14, 0x20007a0e}, {15, 0x80147a0f}, {16, 0x80047a10}, {17, 0x80047a11},
    {19, 0xc0587a13}, {20, 0x80147a14}, {22, 0xc0f47a16}, {23, 0x20007a17}, {24, 0xc0a87a18}, {25, 0xc0247a19},
    {26, 0x80a87a1a}, {28, 0xc0087a1c}, {30, 0x20007a1e}, {31, 0x20007a1f}, {37, 0xc0e87a25}, {38, 0xc0a87a26},
    {42, 0xc0107a2a}, {44, 0xc0087a2c}, {45, 0x80047a2d}, {46, 0x80047a2e}, {47, 0x80047a2f},
};

// Each index of fw_reqtab, eng_reqs and expected_codes describes the same request, so all three
// tables must list their rows in the same order.
TEST(RequestTable, EveryCodeIsBuiltFromDirectionSizeGroupAndNumber)
{
    // The count check comes first, so that the loop's index into expected_codes cannot run past
    // the table's end.
    ASSERT_EQ(fw_nreqs, static_cast<int>(std::size(expected_codes)));
    // The engine's table is read with the same index i, so it must be exactly as long as the
    // library's table.
    ASSERT_EQ(eng_nreqs, fw_nreqs);
    for (int i = 0; i < fw_nreqs; i++) {
        const fw_reqdef &r = fw_reqtab[i];
        SCOPED_TRACE(r.name);
        EXPECT_EQ(r.num, expected_codes[i].num);
        EXPECT_EQ(r.code, expected_codes[i].code);
        // fw_ioc_num must return the row's own number from the code's bits; fw_ioc_group must
        // return 'z' for every row.
        EXPECT_EQ(fw_ioc_num(r.code), static_cast<uint32_t>(r.num));
        EXPECT_EQ(fw_ioc_group(r.code), static_cast<uint32_t>('z'));
        // The lookup by code must return this very row. Two rows sharing one code would fail here
        // for one of them.
        EXPECT_EQ(fw_req_bycode(r.code), &r);
        // The engine's row for the request agrees.
        const EngReq &e = eng_reqs[i];
        EXPECT_EQ(e.num, r.num);
        EXPECT_EQ(e.code, r.code);
        // A request whose direction is FW_IOC_VOID takes no argument, so the engine must record
        // size 0 for it, whatever the code's size bits hold.
        EXPECT_EQ(e.size, fw_ioc_dir(r.code) == FW_IOC_VOID ? 0 : fw_ioc_size(r.code));
        EXPECT_EQ(e.dir, fw_ioc_dir(r.code));
    }
}

TEST_F(EngineTest, InstalledCodeShowsInTheStatusOfItsInterfaceAndDirection)
{
    fwid id = make_id("gateway", 800000000, 0x5a);
    // Filters are installed only on lo inbound. The outbound direction is checked below to show it
    // stays empty.
    ASSERT_EQ(load_filter("lo", FW_DIR_IN, id, {0x60000ff2, 0x07001000}, 4), 0);

    fw_status s{};
    strcpy(s.ifname, "lo");
    s.dir = FW_DIR_IN;
    // FWSTAT takes the interface name and direction as input, then fills in the identity and the
    // counters for that pair.
    ASSERT_EQ(fwioctl(FWSTAT, &s), 0);
    EXPECT_EQ(memcmp(&s.id, &id, sizeof id), 0);
    EXPECT_STREQ(s.ifname, "lo");
    // No packet has been counted since the load, so the counters added together must come to zero.
    EXPECT_EQ(s.seen + s.accepted + s.rejected + s.dropped + s.logged, 0u);

    fw_status out{};
    strcpy(out.ifname, "lo");
    out.dir = FW_DIR_OUT;
    ASSERT_EQ(fwioctl(FWSTAT, &out), 0);
    fwid none{};
    // The outbound side has no code, so its identity reads back equal to a value-initialized fwid.
    EXPECT_EQ(memcmp(&out.id, &none, sizeof none), 0);

    // fw_stat walks the host's interfaces in both directions.
    fw_status recs[200];
    // The last argument caps how many records are filled in. The return value is the number
    // filled.
    int n = fw_stat(recs, "localhost", 200);
    // The minimum of two covers lo inbound and lo outbound.
    ASSERT_GE(n, 2);
    // This finds the record for lo with direction 0.
    auto lo_in = std::find_if(recs, recs + n, [](const fw_status &r) { return !strcmp(r.ifname, "lo") && r.dir == 0; });
    ASSERT_NE(lo_in, recs + n);
    EXPECT_STREQ(lo_in->id.name, "gateway");
    // With a capacity of 1, only one record comes back, even though the host has more.
    EXPECT_EQ(fw_stat(recs, "localhost", 1), 1);

    // Removal (request 7) begins an installation: the code stays until the
    // log structure ends it, then nothing is installed.
    fw_filter f{};
    f.id = id;
    strcpy(f.ifname, "lo");
    f.dir = FW_DIR_IN;
    f.disp = -1;
    ASSERT_EQ(fwioctl(FWUNLOADFILTER, &f), 0);
    // The removal has started but is not finished, so the old identity still shows.
    ASSERT_EQ(fwioctl(FWSTAT, &s), 0);
    EXPECT_STREQ(s.id.name, "gateway");
    // A log structure with an empty identity, format and domain is the one that ends a removal.
    std::vector<uint8_t> rm = make_logdom(fwid{}, "", "");
    ASSERT_EQ(fwwrite(rm.data(), static_cast<int>(rm.size())), static_cast<int>(rm.size()));
    ASSERT_EQ(fwioctl(FWSTAT, &s), 0);
    // Once it has been written, the status shows an empty name and a zero time.
    EXPECT_EQ(s.id.name[0], '\0');
    EXPECT_EQ(s.id.time, 0u);
}

TEST_F(EngineTest, CodeOnAllReachesEveryInterface)
{
    fwid id = make_id("accept", 0, 0);
    ASSERT_EQ(load_filter("all", FW_DIR_IN, id, {0x60000ff2}, 0), 0);
    ASSERT_EQ(load_filter("all", FW_DIR_OUT, id, {0x60000ff2}, 0), 0);
    std::vector<fwif> ifs;
    // fw_kiflist fills ifs with the engine's interfaces and returns how many there are.
    ASSERT_GT(fw_kiflist(&ifs), 0);
    for (const auto &i : ifs)
        for (uint32_t d = 0; d < 2; d++) {
            fw_status s{};
            memcpy(s.ifname, i.name, sizeof s.ifname);
            s.dir = d;
            ASSERT_EQ(fwioctl(FWSTAT, &s), 0);
            // On failure the message names the interface and the direction.
            EXPECT_STREQ(s.id.name, "accept") << i.name << "." << d;
        }
}

TEST_F(EngineTest, TablesListAfterALoad)
{
    // A static table with rows out of order and one twice, and a dynamic
    // one whose entries expire and are limited.
    std::vector<uint32_t> rows = {0x0a000002, 0x0a000001, 0x0a000002, 0xc0000201};
    // The buffer's length is counted in bytes: four rows of one word each make 16 bytes.
    FwAddr a(rows.data(), rows.size() * 4);
    fw_tabrec t{};
    strcpy(t.name, "hosts");
    t.kind = FW_TAB_STATIC;
    t.id = 0;
    strcpy(t.format, "__fw_host_format__");
    t.width = 1;
    t.count = 4;
    t.buf = a;
    ASSERT_EQ(fwioctl(FWLOADTAB, &t), 0);

    fw_tabrec d{};
    strcpy(d.name, "conns");
    d.kind = FW_TAB_DYNAMIC;
    d.id = 1;
    d.nattrs = 2;
    d.attrs[0] = {FW_ATTR_EXPIRES << 8 | 1, {60, 0}};
    // The limit of 3 is read back below as the first value of the second attribute.
    d.attrs[1] = {FW_ATTR_LIMIT << 8 | 1, {3, 0}};
    ASSERT_EQ(fwioctl(FWLOADTAB, &d), 0);

    char name[32];
    ASSERT_EQ(fw_get_tab_name(0, name), 0);
    EXPECT_STREQ(name, "hosts");
    ASSERT_EQ(fw_get_tab_name(1, name), 0);
    EXPECT_STREQ(name, "conns");
    // An index with no table returns success and an empty name, not an error.
    ASSERT_EQ(fw_get_tab_name(2, name), 0);
    EXPECT_STREQ(name, "");
    // The name is looked up and gives back the id the table was loaded with.
    EXPECT_EQ(fw_find_tab("conns"), 1);

    fw_tabstat ts;
    // The last argument caps the entries copied into ts.ents at 2. ts.rec.nentries still counts
    // them all.
    ASSERT_EQ(fw_stat_tab("hosts", &ts, 2), 0);
    EXPECT_STREQ(ts.rec.name, "hosts");
    EXPECT_STREQ(ts.rec.format, "__fw_host_format__");
    EXPECT_EQ(ts.rec.kind, static_cast<uint32_t>(FW_TAB_STATIC));
    EXPECT_EQ(ts.rec.width, 1u);
    // Four rows were given and 0x0a000002 appeared twice, so 3 distinct entries are stored.
    EXPECT_EQ(ts.rec.nentries, 3u);  // the row given twice is kept once
    ASSERT_EQ(ts.rec.count, 2u);     // at most what was asked
    ASSERT_EQ(ts.ents.size(), 2u);
    EXPECT_EQ(ts.ents[0].nkeys, 1u);
    // The entries come back in ascending order: 0x0a000001 comes first although it was given
    // second.
    EXPECT_EQ(ts.ents[0].keys[0], 0x0a000001u);  // sorted
    EXPECT_EQ(ts.ents[1].keys[0], 0x0a000002u);
    EXPECT_EQ(ts.ents[0].nvals, 0u);

    // Entries of the dynamic table carry the engine's bookkeeping: the
    // fourth of the last five value words is the expiry, the fifth the
    // time-out.
    uint32_t e1[] = {10, 20, 7};
    // The entry is 3 words, the first 2 of them keys. That gives keys 10 and 20 and the value 7.
    // The engine then adds its bookkeeping words after the value.
    ASSERT_EQ(fw_dtab_set("conns", e1, 3, 2), 0);
    ASSERT_EQ(fw_stat_tab("conns", &ts, 100), 0);
    ASSERT_EQ(ts.ents.size(), 1u);
    const fw_tabent &e = ts.ents[0];
    EXPECT_EQ(e.nkeys, 2u);
    EXPECT_EQ(e.keys[0], 10u);
    EXPECT_EQ(e.keys[1], 20u);
    ASSERT_EQ(e.nvals, 1u + FW_EXPIRE_WORDS);
    EXPECT_EQ(e.vals[0], 7u);
    // Index 5 holds the time-out, taken from the table's expiry attribute of 60.
    EXPECT_EQ(e.vals[5], 60u);
    // The expiry is the clock at the time of the set plus 60. The status is read at most a second
    // later, so the difference is 59 or 60.
    EXPECT_GE(e.vals[4] - ts.rec.clock, 59u);
    EXPECT_LE(e.vals[4] - ts.rec.clock, 60u);
    EXPECT_EQ(ts.rec.nattrs, 2u);
    EXPECT_EQ(ts.rec.attrs[1].vals[0], 3u);

    // A name no index carries.
    Messages m;
    // m collects the messages printed while it is in scope, so the text below comes only from this
    // call.
    EXPECT_EQ(fw_stat_tab("nosuch", &ts, 10), -1);
    // On failure the record's id is set to all ones.
    EXPECT_EQ(ts.rec.id, static_cast<uint32_t>(-1));
    EXPECT_EQ(m.text, "Table nosuch is not loaded\n");

    // A reset empties them all.
    ASSERT_EQ(fw_reset_tables(), 0);
    // After the reset, index 0 no longer names a table.
    ASSERT_EQ(fw_get_tab_name(0, name), 0);
    EXPECT_STREQ(name, "");
}

TEST_F(EngineTest, DynamicEntriesCanBeSetReadTestedDeletedAndExpire)
{
    fw_tabrec d{};
    strcpy(d.name, "dyn");
    d.kind = FW_TAB_DYNAMIC;
    d.id = 3;
    d.nattrs = 1;
    // The limit of 2 bounds how many entries the table holds.
    d.attrs[0] = {FW_ATTR_LIMIT << 8 | 1, {2, 0}};
    ASSERT_EQ(fwioctl(FWLOADTAB, &d), 0);

    uint32_t k1[] = {1, 2, 100, 200};  // keys 1 2, values 100 200
    uint32_t k2[] = {3, 4};
    // There are 4 words, 2 of them keys: keys 1 and 2, values 100 and 200.
    ASSERT_EQ(fw_dtab_set("dyn", k1, 4, 2), 0);
    // k2 is all keys and carries no values.
    ASSERT_EQ(fw_dtab_set("dyn", k2, 2, 2), 0);
    EXPECT_EQ(fw_dtab_in("dyn", k1, 2), 1);
    uint32_t other[] = {9, 9};
    EXPECT_EQ(fw_dtab_in("dyn", other, 2), 0);
    uint32_t vals[16];
    // The return value is the number of value words copied, here 2.
    ASSERT_EQ(fw_dtab_get("dyn", k1, 2, vals, 16), 2);
    EXPECT_EQ(vals[0], 100u);
    EXPECT_EQ(vals[1], 200u);
    // The limit: a third entry does not fit, a changed one does.
    EXPECT_EQ(fw_dtab_set("dyn", other, 2, 2), -1);
    // Keys {1,2} and {3,4} already fill the limit of 2, so a third distinct key is refused.
    EXPECT_EQ(errno, ENOSPC);
    uint32_t k1b[] = {1, 2, 5};
    // Setting existing keys replaces that entry rather than adding one, so the limit does not
    // apply.
    ASSERT_EQ(fw_dtab_set("dyn", k1b, 3, 2), 0);
    // The replacement leaves one value word, 5. The earlier 100 and 200 are not kept.
    ASSERT_EQ(fw_dtab_get("dyn", k1, 2, vals, 16), 1);
    EXPECT_EQ(vals[0], 5u);

    ASSERT_EQ(fw_dtab_del("dyn", k2, 2), 0);
    // Deleting an entry that is already gone fails with ESRCH.
    EXPECT_EQ(fw_dtab_del("dyn", k2, 2), -1);
    EXPECT_EQ(errno, ESRCH);
    EXPECT_EQ(fw_dtab_get("dyn", k2, 2, vals, 16), -1);

    // Time-outs on the engine's clock: the short one is gone after it
    // passed, the long one stays.
    ASSERT_EQ(fw_dtab_set("dyn", k2, 2, 2), 0);
    // The time-outs are 1 second for k1 and 1000 seconds for k2.
    ASSERT_EQ(fw_dtab_set_timeout("dyn", k1, 2, 1), 0);
    ASSERT_EQ(fw_dtab_set_timeout("dyn", k2, 2, 1000), 0);
    // Waiting 2.1 seconds passes the 1-second time-out with room to spare.
    std::this_thread::sleep_for(std::chrono::milliseconds(2100));
    EXPECT_EQ(fw_dtab_in("dyn", k1, 2), 0);
    EXPECT_EQ(fw_dtab_in("dyn", k2, 2), 1);
    fw_tabstat ts;
    ASSERT_EQ(fw_stat_tab("dyn", &ts, 10), 0);
    // Only k2 is still counted.
    EXPECT_EQ(ts.rec.nentries, 1u);

    // Saved entries go back in (request 26); a static table takes no
    // entries, a missing table none either.
    std::vector<fw_tabent> saved(2);
    saved[0].nkeys = 1;
    saved[0].keys[0] = 77;
    saved[0].nvals = 1;
    saved[0].vals[0] = 1;
    saved[1] = saved[0];
    saved[1].keys[0] = 78;
    // k1 has expired, so k2 is the only entry left. Deleting it lets both restored entries fit
    // under the limit of 2.
    ASSERT_EQ(fw_dtab_del("dyn", k2, 2), 0);
    // The restore buffer holds whole fw_tabent records. count gives how many, not the byte length.
    FwAddr a(saved.data(), saved.size() * sizeof(fw_tabent));
    fw_tabrec r{};
    r.id = 3;
    r.count = 2;
    r.buf = a;
    // The return value is the number of entries restored.
    ASSERT_EQ(fwioctl(FWTABRESTORE, &r), 2);
    uint32_t key77 = 77;
    EXPECT_EQ(fw_dtab_in("dyn", &key77, 1), 1);
    // No table was loaded with id 4.
    r.id = 4;
    EXPECT_EQ(fwioctl(FWTABRESTORE, &r), -1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(fw_dtab_set("nosuch", k2, 2, 2), -1);
    EXPECT_EQ(errno, ENOENT);
}

// Reads one message with a short wait; its length or -1.
int read_msg(std::vector<uint8_t> *msg)
{
    // The function reads into a 64 KiB buffer, then trims it to the bytes read, or to empty on
    // error. errno is left as fwread set it.
    msg->assign(65536, 0);
    int n = fwread(msg->data(), static_cast<int>(msg->size()));
    msg->resize(n > 0 ? static_cast<size_t>(n) : 0);
    return n;
}

bool readable(int fd, int ms)
{
    // poll waits at most ms milliseconds. It is true only when this one descriptor reports an
    // event.
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, ms) == 1;
}

TEST_F(EngineTest, TheLogStructureComesBackWholeAndIsAnnouncedOnTheLogStream)
{
    // A non-blocking connection makes an empty read fail with EAGAIN instead of waiting.
    ASSERT_EQ(fwopen(O_NONBLOCK), 0);
    EXPECT_FALSE(readable(fwfd, 0));
    std::vector<uint8_t> msg;
    EXPECT_EQ(read_msg(&msg), -1);
    EXPECT_EQ(errno, EAGAIN);

    // 4001 bytes: written as a piece of 4000 with its trailer, then one byte.
    ASSERT_EQ(fwioctl(FWDEBUG, std::array<uint32_t, 1>{0x1000}.data()), 0);
    fwid id = make_id("gateway", 12345, 0x42);
    // 56 header bytes plus a 3900-byte format leave 45 bytes of domain: 4001 - 56 - 3900 = 45. The
    // 17-byte domain text is padded with 'd' to that length.
    std::string fmt(3900, 'f'), dom = "mail: 1 10.0.0.1\n";
    dom.resize(4001 - 56 - fmt.size(), 'd');
    std::vector<uint8_t> ld = make_logdom(id, fmt, dom);
    ASSERT_EQ(ld.size(), 4001u);
    ASSERT_EQ(fwwrite(ld.data(), static_cast<int>(ld.size())), 4001);

    // The copy is NUL-terminated one byte past the structure and must be freed by the caller.
    char *got = fw_get_logdom();
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(memcmp(got, ld.data(), ld.size()), 0);
    EXPECT_EQ(got[ld.size()], 0);
    free(got);

    // The engine saw two writes: 4004 bytes, then 1.
    std::vector<uint8_t> dbg(1 << 20);
    FwAddr da(dbg.data(), dbg.size());
    fw_bufdesc d{da, static_cast<uint32_t>(dbg.size())};
    // The return value is the number of bytes of debug records copied into dbg.
    int dn = fwioctl(FWKDEBUGGET, &d);
    ASSERT_GT(dn, 0);
    std::string text(reinterpret_cast<char *>(dbg.data()), static_cast<size_t>(dn));
    EXPECT_NE(text.find("write of 4004 bytes (a piece)"), std::string::npos);
    EXPECT_NE(text.find("write of 1 bytes\n"), std::string::npos);

    // The log stream: the log-info record in external form, then "installed".
    ASSERT_TRUE(readable(fwfd, 1000));
    ASSERT_GT(read_msg(&msg), 0);
    // 4001 bytes are padded to 4004, the next multiple of 4, and a 4-byte trailer follows.
    ASSERT_EQ(msg.size(), 4004u + 4);  // padded to words, then the trailer
    std::vector<uint8_t> x(4004, 0);
    // x starts zeroed, so the 3 padding bytes after the 4001 converted bytes compare equal to the
    // message's padding.
    ASSERT_EQ(fwlogdom2x(ld.data(), 4001, x.data(), 4004), 4001);
    EXPECT_TRUE(std::equal(x.begin(), x.end(), msg.begin()));
    EXPECT_EQ(msg[4004], LOG_F_LOGINFO);
    EXPECT_EQ(msg[4005], LOG_IFACT_SELF | LOG_IF_DAEMON);
    // Trailer byte 3 equals the last argument given to make_id.
    EXPECT_EQ(msg[4007], 0x42);
    // The message is 12 bytes plus the trailer: a 4-byte event word, then the NUL-terminated
    // identity name from byte 4.
    ASSERT_EQ(read_msg(&msg), 12 + 4);
    EXPECT_EQ(log_get32(msg.data()), static_cast<uint32_t>(LOGSYS_INSTALLED));
    EXPECT_STREQ(reinterpret_cast<char *>(msg.data() + 4), "gateway");
    EXPECT_EQ(msg[12], LOG_F_LOGSYS);
    EXPECT_EQ(read_msg(&msg), -1);
    EXPECT_FALSE(readable(fwfd, 0));

    // A new identity's first code gives a filter-reset record; more code of
    // the same identity does not.
    ASSERT_EQ(load_filter("lo", FW_DIR_IN, id, {0x60000ff2}), 0);
    // The second load uses the same identity, so it must add no second reset record. The -1 read
    // below checks that.
    ASSERT_EQ(load_filter("lo", FW_DIR_OUT, id, {0x60000ff2}), 0);
    // The message is the identity in external form, FWID_SIZE bytes, then the 4-byte trailer.
    ASSERT_EQ(read_msg(&msg), FWID_SIZE + 4);
    fwid back;
    ASSERT_EQ(x2fwid(msg.data(), FWID_SIZE, &back), FWID_SIZE);
    EXPECT_EQ(memcmp(&back, &id, sizeof id), 0);
    EXPECT_EQ(msg[FWID_SIZE], LOG_F_RESET);
    EXPECT_EQ(read_msg(&msg), -1);

    // A new log file gets the log-info record again.
    ASSERT_EQ(fwioctl(FWNEWLOG, nullptr), 0);
    // The log-info record is sent again unchanged, 4004 bytes plus the trailer.
    ASSERT_EQ(read_msg(&msg), 4004 + 4);

    // The structure of a removal: 56 bytes, "uninstalled".
    std::vector<uint8_t> rm = make_logdom(fwid{}, "", "");
    ASSERT_EQ(fwwrite(rm.data(), static_cast<int>(rm.size())), 56);
    // A removal's structure is the 56-byte header alone. Its log-info record comes first, then the
    // "uninstalled" record.
    ASSERT_EQ(read_msg(&msg), 56 + 4);
    ASSERT_GT(read_msg(&msg), 0);
    EXPECT_EQ(log_get32(msg.data()), static_cast<uint32_t>(LOGSYS_UNINSTALLED));

    // A structure whose lengths overrun it is refused and changes nothing.
    std::vector<uint8_t> bad = make_logdom(id, "abc", "");
    // Removing the last byte leaves the declared format length of 3 running one byte past the
    // buffer.
    bad.pop_back();
    EXPECT_EQ(fwwrite(bad.data(), static_cast<int>(bad.size())), -1);
    EXPECT_EQ(errno, EINVAL);
    got = fw_get_logdom();
    ASSERT_NE(got, nullptr);
    // The stored structure is still the removal's, so the refused write changed nothing.
    EXPECT_EQ(memcmp(got, rm.data(), rm.size()), 0);
    free(got);
}

TEST_F(EngineTest, ABlockingReadWaitsForTheNextMessage)
{
    // The connection is blocking, so a read waits for a message.
    ASSERT_EQ(fwopen(0), 0);
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    pid_t child = fork();
    if (child == 0) {
        // The child's first call gets a connection of its own.
        std::vector<uint8_t> msg(65536);
        // The read blocks until the parent's write below produces a message.
        int n = fwread(msg.data(), static_cast<int>(msg.size()));
        // The format byte is the first byte of the 4-byte trailer.
        uint8_t format = n >= 4 ? msg[static_cast<size_t>(n) - 4] : 0;
        // _exit ends the child without running the parent's exit handlers or test teardown.
        _exit(n == 56 + 4 && format == LOG_F_LOGINFO ? 0 : 1);
    }
    // The delay gives the child time to start its read. It does not guarantee the read has
    // started.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    std::vector<uint8_t> rm = make_logdom(fwid{}, "", "");
    // The 56-byte removal leads to a 60-byte log-info message, which is what the child checks for.
    ASSERT_EQ(fwwrite(rm.data(), static_cast<int>(rm.size())), 56);
    int st;
    ASSERT_EQ(waitpid(child, &st, 0), child);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
}

TEST_F(EngineTest, InterfaceBindingsRenumber)
{
    std::vector<fwif> ifs;
    ASSERT_GT(fw_kiflist(&ifs), 0);
    auto lo = std::find_if(ifs.begin(), ifs.end(), [](const fwif &i) { return !strcmp(i.name, "lo"); });
    ASSERT_NE(lo, ifs.end());
    fw_ifbind b{};
    strcpy(b.ifname, "lo");
    b.num = 7;
    ASSERT_EQ(fwioctl(FWBINDIF, &b), 0);
    // The engine accepts a binding for a name it has no interface for.
    strcpy(b.ifname, "le9");  // not an interface here: bound all the same
    b.num = 2;
    ASSERT_EQ(fwioctl(FWBINDIF, &b), 0);
    // The returned count matches the number of entries filled into ifs.
    int n = fw_kiflist(&ifs);
    ASSERT_EQ(n, static_cast<int>(ifs.size()));
    std::vector<uint32_t> nums;
    for (const auto &i : ifs) {
        if (!strcmp(i.name, "lo")) {
            EXPECT_EQ(i.num, 7u);
        }
        if (!strcmp(i.name, "le9")) {
            EXPECT_EQ(i.num, 2u);
        }
        nums.push_back(i.num);
    }
    std::sort(nums.begin(), nums.end());
    // After sorting, adjacent_find finds no equal neighbours, so renumbering left no two
    // interfaces sharing a number.
    EXPECT_EQ(std::adjacent_find(nums.begin(), nums.end()), nums.end());  // still one number each
    b.num = 63;
    EXPECT_EQ(fwioctl(FWBINDIF, &b), -1);
}

TEST_F(EngineTest, CountersKernelBuffersAndSettings)
{
    int h = fw_kbuf_allocate(64);
    ASSERT_GT(h, 0);
    const char data[] = "kept in the engine";
    ASSERT_EQ(fw_kbuf_put(static_cast<uint32_t>(h), data, sizeof data), 0);
    // The length reported is the allocated 64 bytes, not the 19 bytes stored (18 characters plus
    // the NUL).
    EXPECT_EQ(fw_kbuf_length(static_cast<uint32_t>(h)), 64);
    char back[65] = {};
    // back has room for 65 bytes, but only 64 come back. Its last byte stays zero, so the string
    // comparison cannot run past the buffer.
    ASSERT_EQ(fw_kbuf_get(static_cast<uint32_t>(h), back, sizeof back), 64);
    EXPECT_STREQ(back, data);
    // 65 bytes do not fit the 64-byte buffer. The refusal is counted in c.rejected.
    EXPECT_EQ(fw_kbuf_put(static_cast<uint32_t>(h), back, 65), -1);  // larger than the buffer
    ASSERT_EQ(fw_kbuf_free(static_cast<uint32_t>(h)), 0);
    // A freed handle is unknown, and this refusal is also counted.
    EXPECT_EQ(fw_kbuf_length(static_cast<uint32_t>(h)), -1);
    EXPECT_EQ(errno, ENOENT);

    uint32_t v = 1;
    // FWIPFORWARDING accepts -1 and refuses 5.
    int32_t never = -1, bad = 5;
    fw_domans dom{0x0a000001, 1, 0x3};
    fw_escape esc{"ssh", 22};
    EXPECT_EQ(fwioctl(FWINSTALL, nullptr), 0);
    EXPECT_EQ(fwioctl(FWUNINSTALL, nullptr), 0);
    EXPECT_EQ(fwioctl(FWFORWARD, nullptr), 0);
    EXPECT_EQ(fwioctl(FWUNFORWARD, nullptr), 0);
    EXPECT_EQ(fwioctl(FWIPFORWARDING, &never), 0);
    EXPECT_EQ(fwioctl(FWIPFORWARDING, &bad), -1);
    EXPECT_EQ(fwioctl(FWSETDOM, &dom), 0);
    dom.valid = 0;
    EXPECT_EQ(fwioctl(FWSETDOM, &dom), -1);
    EXPECT_EQ(fwioctl(FWRESETDOM, nullptr), 0);
    EXPECT_EQ(fwioctl(FWCRYPT1, &v), 0);
    EXPECT_EQ(fwioctl(FWCRYPT2, &v), 0);
    EXPECT_EQ(fw_esc(&esc), 0);
    // 70000 is above 65535, the largest port number.
    esc.port = 70000;
    {
        // The block scopes m so that only this call's messages are searched.
        Messages m;
        EXPECT_EQ(fw_esc(&esc), -1);
        EXPECT_NE(m.text.find("Setting FW escape port failed"), std::string::npos);
    }
    EXPECT_EQ(fw_reset_tzoff(), 0);

    fw_counters c{};
    ASSERT_EQ(fwioctl(FWPSTAT, &c), 0);
    // One allocation, one free, one put and one get were made above, and each counter shows
    // exactly one.
    EXPECT_EQ(c.cookies_alloc, 1u);
    EXPECT_EQ(c.cookies_freed, 1u);
    EXPECT_EQ(c.cookies_put, 1u);
    EXPECT_EQ(c.cookies_get, 1u);
    EXPECT_EQ(c.rejected, 5u);  // put too large, length of a freed buffer, bad policy, bad answer, bad port
    EXPECT_GT(c.mem_avail, 0u);
    // No packet has passed through the engine during this test.
    EXPECT_EQ(c.packets, 0u);
}

TEST_F(EngineTest, TheDebugBufferHoldsMessagesAndSaysWhenSomeWereLost)
{
    // The mask limits debug output to messages about requests.
    uint32_t mask = ENG_DBG_IOCTL;
    ASSERT_EQ(fwioctl(FWDEBUG, &mask), 0);
    char name[32];
    ASSERT_EQ(fw_get_tab_name(0, name), 0);
    std::vector<uint8_t> buf(1 << 20);
    FwAddr a(buf.data(), buf.size());
    fw_bufdesc d{a, static_cast<uint32_t>(buf.size())};
    int n = fwioctl(FWKDEBUGGET, &d);
    // The buffer must hold at least the 4-byte start record.
    ASSERT_GE(n, 4);
    // The descriptor's size is updated to the number of bytes returned.
    EXPECT_EQ(d.size, static_cast<uint32_t>(n));
    // First the start message, then strings.
    EXPECT_EQ(buf[0], 0);
    size_t at = 4;
    std::string text;
    while (at + 4 <= static_cast<size_t>(n)) {
        EXPECT_EQ(buf[at], 1);
        EXPECT_EQ(buf[at + 1], 1);
        // For example, length bytes 0x00 and 0x1f give 31 text bytes after the header.
        size_t len = static_cast<size_t>(buf[at + 2]) << 8 | buf[at + 3];
        text.append(reinterpret_cast<char *>(buf.data() + at + 4), len);
        at += 4 + len;
    }
    // The records fill the returned bytes exactly, with no leftover.
    EXPECT_EQ(at, static_cast<size_t>(n));
    EXPECT_NE(text.find("request 25 (table name): 0\n"), std::string::npos);

    // More than the buffer holds: the end says so.
    for (int i = 0; i < 12000; i++)
        ASSERT_EQ(fw_get_tab_name(0, name), 0);
    n = fwioctl(FWKDEBUGGET, &d);
    ASSERT_GT(n, 4);
    // A final record whose first byte is 255 marks that messages were lost.
    EXPECT_EQ(buf[static_cast<size_t>(n) - 4], 255);
}

TEST_F(EngineTest, BadRequestsAreRefusedAndChangeNothing)
{
    fwid id = make_id("kept", 1, 1);
    ASSERT_EQ(load_filter("lo", FW_DIR_IN, id, {0x60000ff2}), 0);
    // The code is FW_MAXCODE + 1 words, one more than is allowed.
    std::vector<uint32_t> code(FW_MAXCODE + 1, 0x60000ff2);
    FwAddr big(code.data(), code.size() * 4);
    std::vector<uint32_t> small(2);
    FwAddr few(small.data(), small.size() * 4);

    struct Case {
        const char *what;
        std::function<int()> call;
        // err is the errno expected after call returns -1.
        int err;
    };
    const Case cases[] = {
        {"unknown code", [] { return fwioctl(fw_ioc(FW_IOC_VOID, 0, 99), nullptr); }, ENOTTY},
        {"code of a known number with another size",
         [] { std::array<uint8_t, 80> r{}; return fwioctl(fw_ioc(FW_IOC_INOUT, 80, 19), r.data()); }, ENOTTY},
        {"too many code words",
         [&] {
             fw_filter f{};
             f.id = make_id("big", 2, 2);
             strcpy(f.ifname, "lo");
             // The declared length is one over the maximum, so the load is refused with EINVAL.
             f.len = FW_MAXCODE + 1;
             f.code = big;
             return fwioctl(FWLOADFILTER, &f);
         },
         EINVAL},
        {"code longer than its buffer",
         [&] {
             fw_filter f{};
             f.id = make_id("short", 2, 2);
             strcpy(f.ifname, "lo");
             // Three words are declared, but the buffer holds only two, so reading the code
             // faults.
             f.len = 3;
             f.code = few;
             return fwioctl(FWLOADFILTER, &f);
         },
         EFAULT},
        {"code on an interface that does not exist",
         [] { return load_filter("nosuch0", FW_DIR_IN, make_id("x", 2, 2), {1}); }, ENXIO},
        {"direction 2", [] { return load_filter("lo", 2, make_id("x", 2, 2), {1}); }, EINVAL},
        {"code the interpreter cannot run", [] { return load_filter("lo", FW_DIR_IN, make_id("x", 2, 2), {0x11000000}); },
         EINVAL},
        {"seven attributes",
         [] {
             fw_tabrec t{};
             strcpy(t.name, "t");
             t.kind = FW_TAB_DYNAMIC;
             t.nattrs = 7;
             return fwioctl(FWLOADTAB, &t);
         },
         EINVAL},
        {"table id 1024",
         [] {
             fw_tabrec t{};
             strcpy(t.name, "t");
             t.kind = FW_TAB_STATIC;
             t.id = 1024;
             return fwioctl(FWLOADTAB, &t);
         },
         EINVAL},
        {"rows of 17 keys",
         [&] {
             fw_tabrec t{};
             strcpy(t.name, "t");
             t.kind = FW_TAB_STATIC;
             t.width = 17;
             t.count = 1;
             t.buf = big;
             return fwioctl(FWLOADTAB, &t);
         },
         EINVAL},
        {"table index 1024",
         [] {
             fw_tabname n{};
             n.index = 1024;
             return fwioctl(FWTABNAME, &n);
         },
         EINVAL},
        {"status of a table not loaded",
         [] {
             fw_tabrec t{};
             t.id = 5;
             return fwioctl(FWTABSTAT, &t);
         },
         ENOENT},
        {"17 key words", [] { uint32_t k[17] = {}; return fw_dtab_in("t", k, 17) < 0 ? -1 : 0; }, EINVAL},
        {"a debug buffer without its memory",
         [] {
             // A zero address for 100 bytes cannot be written, so the request fails with EFAULT.
             fw_bufdesc d{0, 100};
             return fwioctl(FWKDEBUGGET, &d);
         },
         EFAULT},
    };
    for (const auto &c : cases) {
        // errno is cleared so that a stale value cannot satisfy the check below.
        errno = 0;
        EXPECT_EQ(c.call(), -1) << c.what;
        EXPECT_EQ(errno, c.err) << c.what;
    }
    fw_status s{};
    strcpy(s.ifname, "lo");
    // After all the refusals, lo still has the code loaded at the start, and table index 0 is
    // still empty.
    ASSERT_EQ(fwioctl(FWSTAT, &s), 0);
    EXPECT_STREQ(s.id.name, "kept");
    char name[32];
    ASSERT_EQ(fw_get_tab_name(0, name), 0);
    EXPECT_STREQ(name, "");
}

TEST_F(EngineTest, HostAddressComesFromTheHostName)
{
    static const fw_resolver any = {[](const char *, uint32_t *addr) {
                                        *addr = 0x0100007f;
                                        return 0;
                                    },
                                    [](uint32_t, std::string *) { return -1; }};
    const fw_resolver *saved = fw_get_resolver();
    // The test resolver is swapped in and the saved one put back, so later tests use the original.
    fw_set_resolver(&any);
    EXPECT_EQ(fw_reset_hostaddr(), 0);
    fw_set_resolver(saved);
}

}  // namespace
