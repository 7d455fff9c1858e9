// Format text, field types, the text of a record, the time column and the
// interface names: everything a log line is made of, in-process.
#include "fwlog/fwformat.h"
#include "fwlog/fwplog.h"
#include "fwlog/logout.h"
#include "fwset/fwset.h"
#include "fwset/fwsetio.h"
#include "fwu/error.h"
#include "fwu/getsym.h"
#include "fwu/names.h"

#include "../../lib/fwu/tests/fakehosts.h"

#include <arpa/inet.h>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <random>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

std::string messages;

class Format : public ::testing::Test {
protected:
    void SetUp() override
    {
        messages.clear();
        fw_seterrorfunc([](const char *m, void *) { messages += m; }, nullptr);
        fw_symdb_dir(FW_SOURCE_DIR "/fwlog/tests/symdb");
        sym_reset();
        fw_resolving = 0;
        log_format_reset();
    }
    void TearDown() override
    {
        fw_seterrorfunc(nullptr, nullptr);
        fw_symdb_dir(nullptr);
        sym_reset();
        fw_resolving = 1;
        fw_set_resolver(nullptr);
        log_format_reset();
    }
    // The text of one record (words in host order, stored big-endian as in
    // a log) printed with format 1 of text.
    static std::string text(const std::string &fmt, const std::vector<uint32_t> &words, const char *action = "")
    {
        log_formatset set;
        EXPECT_EQ(log_parseformat(fmt.c_str(), &set, static_cast<int>(fmt.size())), 0);
        std::vector<unsigned char> x(words.size() * 4);
        for (size_t i = 0; i < words.size(); i++)
            log_put32(x.data() + 4 * i, words[i]);
        std::string out;
        log_format(&out, &set.fmts[1], action, x.data(), static_cast<int>(words.size()));
        return out;
    }
};

TEST_F(Format, EachFieldTypeHasItsText)
{
    struct Row {
        const char *type;
        uint32_t value;
        const char *want;
    };
    const Row rows[] = {
        {"int", 0xfffffffe, "v -2"},
        {"uint", 0xfffffffe, "v 4294967294"},
        {"hex", 255, "v ff"},
        {"", 255, "v ff"},
        {"ipaddr", 0x0a000001, "v 10.0.0.1"},
        {"ipaddr", 0, ""},  // left out
        {"proto", 6, "v tcp"},
        {"proto", 0x106, "v tcp"},  // the low byte
        {"proto", 99, "v 99"},
        {"port", 0, "v Unknown"},
        {"port", 23, "v 23"},  // no "proto" field: a number
        {"%05d", 42, "v 00042"},
        {"%-4x|", 10, "v a   |"},
        {"%+.3i%%", 7, "v +007%"},
        {"%u sec", 0xffffffff, "v 4294967295 sec"},
        {"<%u>", 1, "v [<%u>] 1"},  // not beginning with %: not a printf type
        {"%s", 0x41, "v 41"},       // not an integer conversion: hexadecimal
        {"%n", 1, "v 1"},
        {"%d %d", 1, "v 1"},        // two conversions
        {"%*d", 1, "v 1"},
        {"%100d", 1, "v 1"},        // width past two digits
        {"%ld", 1, "v 1"},
        {"%", 1, "v 1"},
        {"when", 0x1f, "v [when] 1f"},  // not a type of the table
    };
    for (const auto &r : rows) {
        std::string fmt = std::string("% format: f 1\n\"v\" \"") + r.type + "\"\n";
        EXPECT_EQ(text(fmt, {r.value}), r.want) << "type '" << r.type << "'";
    }
    // Each refused '%' type was reported once, when parsed.
    EXPECT_NE(messages.find("type '%s' is not one integer conversion"), std::string::npos) << messages;
    EXPECT_NE(messages.find("type '%100d'"), std::string::npos) << messages;
}

TEST_F(Format, PortsAreNamedForTheFormatsProtocolField)
{
    const char *fmt = "% format: conn 1\n"
                      "\"src\" \"ipaddr\"\n\"dst\" \"ipaddr\"\n\"proto\" \"proto\"\n\"port\" \"port\"\n"
                      "\"svc\" \"service\"\n";
    EXPECT_EQ(text(fmt, {0x0a000001, 0, 6, 23, 25}), "src 10.0.0.1 proto tcp port telnet svc smtp");
    EXPECT_EQ(text(fmt, {0x0a000001, 0x0a000002, 17, 53, 514}), "src 10.0.0.1 dst 10.0.0.2 proto udp port domain svc syslog");
    EXPECT_EQ(text(fmt, {0, 0, 1, 23, 0}), "proto icmp port 23 svc Unknown");
    // Fewer words than fields: only the fields that have values, and the
    // protocol only when its field has one.
    EXPECT_EQ(text(fmt, {0x0a000001}), "src 10.0.0.1");
}

TEST_F(Format, ActionTextComesFirstAndNoBlankTrails)
{
    const char *fmt = "% format: f 1\n\"a\" \"int\"\n\"host\" \"ipaddr\"\n";
    EXPECT_EQ(text(fmt, {1, 0}, "![mail] to root"), "mail a 1");
    EXPECT_EQ(text(fmt, {1, 0}, "watch"), "watch a 1");
    EXPECT_EQ(text(fmt, {}, "watch"), "watch");
    EXPECT_EQ(text(fmt, {}, "![x"), "x");
    EXPECT_EQ(text(fmt, {}), "");
    // Fields without a name print their value alone.
    EXPECT_EQ(text("% format: f 1\n\"\" \"int\"\n\"\" \"int\"\n", {3, 4}), "3 4");
}

TEST_F(Format, StringsReadOnlyTheRecordsOwnWords)
{
    const char *fmt = "% format: f 1\n\"user\" \"string\"\n\"n\" \"int\"\n";
    auto w = [](const char *s) {
        uint32_t v = 0;
        for (int i = 0; i < 4; i++)
            v = v << 8 | static_cast<unsigned char>(s[i]);
        return v;
    };
    // Words 2 and 3 hold "alice" and a NUL.
    EXPECT_EQ(text(fmt, {2u << 16 | 2, 5, w("alic"), w("e\0\0\0")}), "user alice n 5");
    // A count past the record stops at its end; an offset past it prints
    // nothing (and the field is left out).
    EXPECT_EQ(text(fmt, {2u << 16 | 200, 5, w("bobb"), w("ybob")}), "user bobbybob n 5");
    EXPECT_EQ(text(fmt, {9u << 16 | 1, 5}), "n 5");
    messages.clear();
    EXPECT_EQ(text(fmt, {2u << 16 | 5000, 5, w("eve\0")}), "user eve n 5");
    EXPECT_NE(messages.find("fstring: log string length 20000 >= 4096, truncated"), std::string::npos) << messages;
}

TEST_F(Format, FormatTextLinesAndTheirFaults)
{
    std::string t = "# comment\n"
                    "% format: first 1\n"
                    "\"a\" int\n"
                    "%badline\n"
                    "% format: big 100\n"
                    "\"x\" \"hex\"\n"
                    "% action: \"![mail] to root\" 3\n"
                    "% action: watch 0\n"
                    "% format: first 1\n"  // defined again: replaces
                    "\"b\" \"uint\" \n"
                    "\n   \n";
    log_formatset set;
    ASSERT_EQ(log_parseformat(t.c_str(), &set, static_cast<int>(t.size())), 0);
    EXPECT_NE(messages.find("logformat: line 4: Badly formed format line: %badline"), std::string::npos) << messages;
    EXPECT_NE(messages.find("Bad format number 256"), std::string::npos) << messages;
    ASSERT_TRUE(set.fmts[1].defined);
    ASSERT_EQ(set.fmts[1].fields.size(), 1u);
    EXPECT_EQ(set.fmts[1].fields[0].name, "b");
    EXPECT_TRUE(set.fmts[99].defined);  // the bad number's format
    EXPECT_EQ(set.fmts[99].name, "big");
    EXPECT_EQ(set.actions.at(3), "![mail] to root");
    EXPECT_EQ(set.actions.at(0), "watch");
    char buf[32];
    EXPECT_STREQ(log_action_text(&set, 3, buf), "![mail] to root");
    EXPECT_STREQ(log_action_text(&set, 7, buf), "action7");
    EXPECT_STREQ(log_action_text(&set, LOG_NOACTION, buf), "");

    // A field before any format ends the parse.
    messages.clear();
    log_formatset bad;
    std::string b = "# x\n\"a\" \"int\"\n% format: f 1\n";
    EXPECT_EQ(log_parseformat(b.c_str(), &bad, static_cast<int>(b.size())), -1);
    EXPECT_NE(messages.find("logformat: line 2: Badly formed file"), std::string::npos) << messages;
    EXPECT_FALSE(bad.fmts[1].defined);

    // Only len bytes are read, and a NUL ends the text; a long line is cut
    // at 1023 characters.
    log_formatset cut;
    std::string c = "% format: f 1\n\"" + std::string(1100, 'n') + "\" \"int\"\n% format: g 2\n";
    ASSERT_EQ(log_parseformat(c.c_str(), &cut, 14), 0);
    EXPECT_TRUE(cut.fmts[1].defined);
    EXPECT_TRUE(cut.fmts[1].fields.empty());
    ASSERT_EQ(log_parseformat(c.c_str(), &cut, static_cast<int>(c.size())), 0);
    ASSERT_EQ(cut.fmts[1].fields.size(), 1u);
    EXPECT_EQ(cut.fmts[1].fields[0].name.size(), 1022u);  // 1023 less the opening quote
    EXPECT_TRUE(cut.fmts[1].fields[0].type.empty());
    EXPECT_TRUE(cut.fmts[2].defined);
    std::string z("% format: f 1\n\0% format: g 2\n", 29);
    log_formatset nul;
    ASSERT_EQ(log_parseformat(z.data(), &nul, static_cast<int>(z.size())), 0);
    EXPECT_TRUE(nul.fmts[1].defined);
    EXPECT_FALSE(nul.fmts[2].defined);
}

TEST_F(Format, AttributedSetOfARecord)
{
    log_formatset set;
    std::string t = "% format: f 1\n\"src\" \"ipaddr\"\n\"dst\" \"ipaddr\"\n\"n\" \"uint\"\n\"q\" \"odd\"\n";
    log_parseformat(t.c_str(), &set, static_cast<int>(t.size()));
    unsigned char x[16];
    log_put32(x, 0xc0000201);
    log_put32(x + 4, 0);
    log_put32(x + 8, 7);
    log_put32(x + 12, 2);
    fwset *s = fwobj_log_format(&set.fmts[1], "alarm", x, 4);
    ASSERT_NE(s, nullptr);
    char *txt = sio_swrite(nullptr, 0, s);
    ASSERT_NE(txt, nullptr);
    std::string got = txt;
    EXPECT_NE(got.find(":action (alarm)"), std::string::npos) << got;
    EXPECT_NE(got.find(":src (192.0.2.1)"), std::string::npos) << got;
    EXPECT_EQ(got.find(":dst"), std::string::npos) << got;  // 0: left out
    EXPECT_NE(got.find(":n (7)"), std::string::npos) << got;
    EXPECT_NE(got.find("\"[odd] 2\""), std::string::npos) << got;
    fwset_destroy(s);
    EXPECT_EQ(fwobj_log_format(nullptr, "x", x, 4), nullptr);
}

TEST_F(Format, AddressesAreNamedWhenResolving)
{
    fw_set_resolver(&fakehosts::resolver);
    fw_resolving = 1;
    const char *fmt = "% format: f 1\n\"src\" \"ipaddr\"\n\"dst\" \"ipaddr\"\n";
    int before = fakehosts::byaddr_calls;
    EXPECT_EQ(text(fmt, {0xc0000201, 0xc0000263}), "src gw.example dst 192.0.2.99");
    EXPECT_EQ(text(fmt, {0xc0000201, 0xc0000263}), "src gw.example dst 192.0.2.99");
    // Each address was asked once, the unknown one too.
    EXPECT_EQ(fakehosts::byaddr_calls - before, 2);
}

TEST_F(Format, TablePrinterFormatsByName)
{
    std::string fmt = "% format: __fw_host_format__ 2\n\"\" \"ipaddr\"\n% format: conn 3\n\"a\" \"int\"\n\"b\" \"hex\"\n";
    std::vector<unsigned char> dom(FWLOGDOM_SIZE);
    fwlogdom d{};
    snprintf(d.id.name, sizeof d.id.name, "gw");
    d.fmtlen = static_cast<uint32_t>(fmt.size());
    d.domlen = 3;
    memcpy(dom.data(), &d, sizeof d);
    dom.insert(dom.end(), fmt.begin(), fmt.end());
    dom.insert(dom.end(), {'x', 'y', 'z'});
    ASSERT_EQ(fw_formatinit(dom.data(), static_cast<int>(dom.size())), 0);
    uint32_t v[] = {0x0a000005, 0x1f};
    EXPECT_STREQ(fw_format("__fw_host_format__", v, 1), "10.0.0.5");
    EXPECT_STREQ(fw_format("conn", v, 2), "a 167772165 b 1f");
    EXPECT_STREQ(fw_format("conn", v, 2), "a 167772165 b 1f");
    EXPECT_STREQ(fw_format("nosuch", v, 2), "");
    // Lengths that overrun the structure: no formats at all.
    EXPECT_EQ(fw_formatinit(dom.data(), static_cast<int>(dom.size()) - 4), -1);
    EXPECT_STREQ(fw_format("conn", v, 2), "");
    EXPECT_EQ(fw_formatinit(dom.data(), 20), -1);
}

class Line : public ::testing::Test {
protected:
    void SetUp() override
    {
        messages.clear();
        fw_seterrorfunc([](const char *m, void *) { messages += m; }, nullptr);
        setenv("TZ", "UTC", 1);
        tzset();
        fw_resolving = 0;
        ltime_fulldates(0);
        ltime_reset();
        log_hosts_reset();
    }
    void TearDown() override
    {
        fw_seterrorfunc(nullptr, nullptr);
        unsetenv("TZ");
        tzset();
        fw_resolving = 1;
        ltime_fulldates(0);
        ltime_reset();
        log_hosts_reset();
    }
};

TEST_F(Line, NewDaysGetADateLine)
{
    const time_t day = 826588800;  // 12 Mar 1996 00:00:00 UTC
    EXPECT_STREQ(ltime(day + 3600 * 10 + 61), "Date: Mar 12, 96\n10:01:01");
    EXPECT_STREQ(ltime(day + 3600 * 10 + 62), "10:01:02");
    EXPECT_STREQ(ltime(day + 3600 * 23 + 3599), "23:59:59");
    EXPECT_STREQ(ltime(day + 86400 + 5), "Date: Mar 13, 96\n 0:00:05");
    EXPECT_STREQ(ltime(day + 86400 + 130), " 0:02:10");
    EXPECT_STREQ(ltime(day + 5), "Date: Mar 12, 96\n 0:00:05");  // back to an earlier day
    ltime_fulldates(1);
    EXPECT_STREQ(ltime(day + 86400 * 365 + 7), "12Mar97  0:00:07");
    // Years of this century keep two digits too.
    const time_t later = 1765584000;  // 13 Dec 2025 00:00:00 UTC
    EXPECT_STREQ(ltime(later + 3723), "13Dec25  1:02:03");
    ltime_fulldates(0);
    EXPECT_STREQ(ltime(later + 86400 * 365 * 3), "Date: Dec 12, 28\n 0:00:00");
}

TEST_F(Line, OneRecordsLine)
{
    // An interface list for 10.0.0.1 names interfaces 0 and 2.
    fwiflist l{};
    l.count = 2;
    snprintf(l.ifs[0].name, 16, "le0");
    l.ifs[0].num = 0;
    snprintf(l.ifs[1].name, 16, "qe1");
    l.ifs[1].num = 2;
    unsigned char x[FWIFLIST_SIZE];
    fwif2x(&l, x, sizeof x);
    uint32_t orig = inet_addr("10.0.0.1");
    ASSERT_EQ(log_sethost_iflist(orig, x, FWIFLIST_SIZE), 0);
    EXPECT_EQ(log_sethost_iflist(orig, x, 100), -1);
    EXPECT_NE(messages.find("Badly formed log interface list record, size 100"), std::string::npos);

    fwlogrec h{};
    h.type = LOG_T_LOG;
    h.orig = orig;
    h.time = 826588800 + 60;
    h.ifact = 2 << 6 | 2;  // accept on interface 2
    h.dir = 1;
    std::string line;
    log_line(&line, &h, "src 1.2.3.4");
    EXPECT_EQ(line, "Date: Mar 12, 96\n 0:01:00 accept 10.0.0.1   <qe1 src 1.2.3.4\n");
    line.clear();
    h.orig = 0;
    h.ifact = LOG_IFACT_SELF | 5;  // the action from dir
    h.dir = 0x0a;
    log_line(&line, &h, "");
    EXPECT_EQ(line, " 0:01:00 accept localhost  =if5 \n");

    EXPECT_STREQ(ifname(orig, 0), "le0");
    EXPECT_STREQ(ifname(orig, 1), "if1");
    EXPECT_STREQ(ifname(orig, 63), "daemon");
    EXPECT_STREQ(ifname(0, 2), "if2");
    messages.clear();
    EXPECT_STREQ(ifname(orig, 40), "if40");
    EXPECT_STREQ(ifname(orig, 40), "if40");
    EXPECT_EQ(messages, "bad interface number (40)\n");
}

// The time column as localtime and printf make it, the day of the last
// line kept: what the viewer's kept minute and kept text must reproduce.
struct PlainTime {
    bool have = false;
    int year = 0, yday = 0;
    std::string operator()(time_t t, bool full)
    {
        static const char *const mon[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
        struct tm tm;
        if (!localtime_r(&t, &tm))
            return "unknown time";
        char b[96];
        std::string s;
        if (full) {
            snprintf(b, sizeof b, "%2d%s%02d ", tm.tm_mday, mon[tm.tm_mon], tm.tm_year % 100);
            s = b;
        } else if (!have || tm.tm_year != year || tm.tm_yday != yday) {
            snprintf(b, sizeof b, "Date: %s %d, %02d\n", mon[tm.tm_mon], tm.tm_mday, tm.tm_year % 100);
            s = b;
        }
        snprintf(b, sizeof b, "%2d:%02d:%02d", tm.tm_hour, tm.tm_min, tm.tm_sec);
        have = true;
        year = tm.tm_year;
        yday = tm.tm_yday;
        return s + b;
    }
};

TEST_F(Line, KeptTimeTextMatchesLocaltimeAcrossBoundaries)
{
    // Runs of seconds over minute, day, year and clock-change boundaries,
    // with steps back, in zones with odd offsets; full dates switched on
    // and off within a minute.
    const struct {
        const char *tz;
        time_t from;
    } runs[] = {
        {"UTC", 978307170},                  // 31 Dec 2000 23:59:30
        {"America/New_York", 1615705170},    // the spring change, 14 Mar 2021
        {"America/New_York", 1636261170},    // the autumn change, 7 Nov 2021
        {"Australia/Lord_Howe", 1617465570}, // a half-hour change, 4 Apr 2021
        {"Asia/Kathmandu", 504901770},       // +5:30 to +5:45, 1 Jan 1986
        {"Africa/Monrovia", 63593040},       // -0:44:30 to 0:00, 7 Jan 1972
    };
    std::mt19937 rng(7);
    for (const auto &r : runs) {
        setenv("TZ", r.tz, 1);
        tzset();
        ltime_reset();
        PlainTime plain;
        time_t t = r.from;
        bool full = false;
        for (int i = 0; i < 4000; i++) {
            uint32_t k = rng() % 100;
            t += k < 3 ? -static_cast<time_t>(rng() % 90) : k < 5 ? 86400 - 45 : k < 60 ? 1 : k < 80 ? 0 : 7;
            if (k == 99) {
                full = !full;
                ltime_fulldates(full);
            }
            std::string want = plain(t, full);
            char b[LTIME_ROOM];
            std::string got(b, ltime_put(b, t));
            ASSERT_EQ(got, want) << r.tz << " t " << t << " step " << i << " full " << full;
        }
        ltime_fulldates(0);
    }
}

TEST_F(Line, NumbersAndAddressesAsPrintfWritesThem)
{
    std::vector<uint32_t> vals = {0, 0x7fffffff, 0x80000000, 0xffffffff, 0xfffffffe};
    for (uint32_t p = 1; p <= 1000000000; p *= 10)
        for (uint32_t d : {p - 1, p, p + 1})
            vals.push_back(d);
    for (int b = 0; b < 32; b++)
        vals.push_back(uint32_t{1} << b);
    std::mt19937 rng(11);
    for (int i = 0; i < 20000; i++)
        vals.push_back(static_cast<uint32_t>(rng()) >> (rng() % 32));
    char want[32], got[32];
    for (uint32_t v : vals) {
        snprintf(want, sizeof want, "%u", v);
        EXPECT_EQ(std::string(got, logconv::u32(got, v)), want);
        snprintf(want, sizeof want, "%d", static_cast<int32_t>(v));
        EXPECT_EQ(std::string(got, logconv::i32(got, static_cast<int32_t>(v))), want);
        snprintf(want, sizeof want, "%x", v);
        EXPECT_EQ(std::string(got, logconv::hex(got, v)), want);
        snprintf(want, sizeof want, "%u.%u.%u.%u", v >> 24, v >> 16 & 255, v >> 8 & 255, v & 255);
        ASSERT_EQ(std::string(got, logconv::dotted(got, v)), want);
    }
}

TEST_F(Line, KeptLineHeadsFollowEveryHeaderAndInterfaceList)
{
    // Every action, interface and direction byte of a few hosts and
    // formats: the head of the line as the plain lookups make it, also
    // after an interface list names the interfaces anew.
    auto plain = [](const fwlogrec &h) {
        char b[256];
        snprintf(b, sizeof b, "%s %-6s %-10s %c%-3s \n", ltime(h.time), ifaction(log_action(&h), h.format),
                 log_hostname(h.orig), ifdirc(h.dir & 3), ifname(h.orig, log_ifnum(&h)));
        return std::string(b);
    };
    const uint32_t hosts[] = {inet_addr("10.0.0.1"), inet_addr("192.168.100.200"), 0};
    ltime_fulldates(1);  // no "Date:" lines: the same time text each call
    auto check = [&](uint32_t orig, int format, int ifact, int dir) {
        fwlogrec h{};
        h.type = LOG_T_LOG;
        h.orig = orig;
        h.time = 826588800 + 60;
        h.format = static_cast<uint8_t>(format);
        h.ifact = static_cast<uint8_t>(ifact);
        h.dir = static_cast<uint8_t>(dir);
        std::string want = plain(h), got;
        log_line(&got, &h, "");
        EXPECT_EQ(got, want) << "format " << format << " ifact " << ifact << " dir " << dir;
        return got == want;
    };
    for (int pass = 0; pass < 2; pass++) {
        if (pass == 1) {
            fwiflist l{};
            l.count = 3;
            for (int i = 0; i < 3; i++) {
                snprintf(l.ifs[i].name, 16, i == 2 ? "a-long-ifname" : "le%d", i);
                l.ifs[i].num = static_cast<uint32_t>(2 * i);
            }
            unsigned char x[FWIFLIST_SIZE];
            fwif2x(&l, x, sizeof x);
            ASSERT_EQ(log_sethost_iflist(hosts[0], x, FWIFLIST_SIZE), 0);
        }
        // A line made just before the list came, now with its name.
        ASSERT_TRUE(check(hosts[0], 1, 2 << 6 | 4, 1));
        for (uint32_t orig : hosts)
            for (int format : {1, int{LOG_F_LOGSYS}, int{LOG_F_LOGINFO}, int{LOG_F_RESET}})
                for (int ifact = 0; ifact < 256; ifact++)
                    for (int dir : {0, 1, 2, 7, 0x0a, 0xfe})
                        ASSERT_TRUE(check(orig, format, ifact, dir)) << "pass " << pass;
        ASSERT_TRUE(check(hosts[0], 1, 2 << 6 | 4, 1));
    }
}

}  // namespace
