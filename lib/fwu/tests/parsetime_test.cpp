#include "fwu/parsetime.h"
#include "fwu/stime.h"

#include <climits>
#include <cstdlib>
#include <ctime>
#include <gtest/gtest.h>
#include <string>

namespace {

// Every case runs in UTC with the clock fixed at Friday 2024-03-15
// 10:20:30, so results never depend on the day or place the suite runs.
class TimeTest : public ::testing::Test {
protected:
    std::string oldtz;
    bool hadtz = false;

    void SetUp() override
    {
        if (const char *tz = getenv("TZ")) {
            hadtz = true;
            oldtz = tz;
        }
        setenv("TZ", "UTC", 1);
        tzset();
        fw_set_now(utc(2024, 3, 15, 10, 20, 30));
    }

    void TearDown() override
    {
        fw_set_now(static_cast<time_t>(-1));
        if (hadtz)
            setenv("TZ", oldtz.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }

public:
    static time_t utc(int y, int mo, int d, int h, int mi, int s)
    {
        tm t{};
        t.tm_year = y - 1900;
        t.tm_mon = mo - 1;
        t.tm_mday = d;
        t.tm_hour = h;
        t.tm_min = mi;
        t.tm_sec = s;
        return timegm(&t);
    }
};

struct Case {
    const char *text;
    int ok;   // partime's result
    int y, mo, d, h, mi, s;
};

} // namespace

TEST_F(TimeTest, ParseTable)
{
    const Case cases[] = {
        // Four digits: clock or year.
        {"1230", 1, 2024, 3, 15, 12, 30, 0},
        {"1996", 1, 1996, 1, 1, 0, 0, 0},            // 96 is above 59
        {"2001", 1, 2024, 3, 15, 20, 1, 0},
        {"Jan 5, 2001", 1, 2024, 1, 5, 20, 1, 0},    // blank after the comma: 20:01
        {"Jan 5,2001", 1, 2001, 1, 5, 0, 0, 0},      // right after a comma: the year
        {"1/5/2001", 1, 2001, 1, 5, 0, 0, 0},
        {"Jan 5 1996", 1, 1996, 1, 5, 0, 0, 0},
        {"1230:45", 1, 2024, 3, 15, 12, 30, 45},
        {"1230:", 1, 2024, 3, 15, 12, 30, 0},
        {"1230:4", 0, 2024, 3, 15, 12, 30, 0},
        {"1200 noon", 1, 2024, 3, 15, 12, 0, 0},
        // Dates with separators.
        {"12/25", 1, 2024, 12, 25, 0, 0, 0},
        {"25.12", 1, 2024, 12, 25, 0, 0, 0},
        {"96-05-12", 1, 1996, 5, 12, 0, 0, 0},
        {"96/12/25", 1, 1996, 12, 25, 0, 0, 0},
        {"12/25/96", 1, 1996, 12, 25, 0, 0, 0},
        {"25.12.96", 1, 1996, 12, 25, 0, 0, 0},
        {"5-Jan-96", 1, 1996, 1, 5, 0, 0, 0},
        {"5 Jan", 1, 2024, 1, 5, 0, 0, 0},
        {"MARCH 3", 1, 2024, 3, 3, 0, 0, 0},
        {"mar", 1, 2024, 3, 1, 0, 0, 0},
        {"ma", 0, 2024, 3, 15, 10, 20, 30},          // march or may: unknown
        {"Jan Feb", 0, 2024, 1, 1, 0, 0, 0},         // a second month conflicts
        // Clocks.
        {"12:30", 1, 2024, 3, 15, 12, 30, 0},
        {"12 : 30", 1, 2024, 3, 15, 12, 30, 0},      // blanks do not hide the ':'
        {"12:30:45", 1, 2024, 3, 15, 12, 30, 45},
        {"9:3045", 1, 2024, 3, 15, 9, 30, 45},
        {"12:", 1, 2024, 3, 15, 12, 0, 0},
        {"1:5", 0, 2024, 3, 15, 1, 0, 0},            // one-digit minute
        {"12:ab", 0, 2024, 3, 15, 12, 0, 0},
        {"123045", 1, 2024, 3, 15, 12, 30, 45},
        {"93045", 1, 2024, 3, 15, 9, 30, 45},
        {"930", 1, 2024, 3, 15, 9, 30, 0},
        // A clock number that conflicts with the hour keeps the finer
        // fields it recorded first (hmm and hhmm: minute; hmmss: second,
        // minute).
        {"Jan 5 10 130", 0, 2024, 1, 5, 10, 30, 0},
        {"Jan 5 10 13045", 0, 2024, 1, 5, 10, 30, 45},
        {"1996 Jan 5 10 1130", 0, 1996, 1, 5, 10, 30, 0},
        {"1234567", 0, 2024, 3, 15, 10, 20, 30},     // seven digits
        {"10:7777777777777", 0, 2024, 3, 15, 10, 0, 0},
        {"10:30:99999999999", 0, 2024, 3, 15, 10, 30, 0},
        {"at 10:15", 1, 2024, 3, 15, 10, 15, 0},
        {"12:30 Jan 5", 1, 2024, 1, 5, 12, 30, 0},
        {"Jan 5 12:30 01", 1, 1901, 1, 5, 12, 30, 0},
        // Noon and midnight.
        {"noon", 1, 2024, 3, 15, 12, 0, 0},
        {"12 noon", 1, 2024, 3, 15, 12, 0, 0},
        {"12:30 noon", 0, 2024, 3, 15, 12, 30, 0},   // fails at the end; fields stay
        {"1 noon", 0, 2024, 3, 15, 1, 0, 0},
        {"midnight", 1, 2024, 3, 15, 0, 0, 0},
        {"12 midnight", 1, 2024, 3, 15, 0, 0, 0},
        {"24 midnight", 1, 2024, 3, 16, 0, 0, 0},    // hour 24 kept: the next day
        {"midnight 24", 1, 2024, 3, 24, 0, 0, 0},    // here 24 is the day
        {"noon midnight", 0, 2024, 3, 15, 10, 20, 30},
        {"noon noon", 1, 2024, 3, 15, 12, 0, 0},
        // Weekdays are recorded but do not move the date.
        {"monday", 1, 2024, 3, 15, 10, 20, 30},
        {"Tuesday 12:00", 1, 2024, 3, 15, 12, 0, 0},
        {"sat", 1, 2024, 3, 15, 10, 20, 30},
        {"s", 0, 2024, 3, 15, 10, 20, 30},
        // Nothing, or nothing usable: now.
        {"", 1, 2024, 3, 15, 10, 20, 30},
        {"   (  ) ", 1, 2024, 3, 15, 10, 20, 30},
        {"xyzzy", 0, 2024, 3, 15, 10, 20, 30},
    };
    for (const auto &c : cases) {
        tm t{};
        t.tm_sec = t.tm_min = t.tm_hour = t.tm_mday = t.tm_mon = t.tm_year = -1;
        t.tm_wday = t.tm_yday = t.tm_isdst = -1;
        EXPECT_EQ(partime(c.text, &t), c.ok) << '"' << c.text << '"';
        EXPECT_EQ(parsetime(c.text), utc(c.y, c.mo, c.d, c.h, c.mi, c.s)) << '"' << c.text << '"';
    }
}

TEST_F(TimeTest, PartimeFields)
{
    tm t{};
    t.tm_sec = t.tm_min = t.tm_hour = t.tm_mday = t.tm_mon = t.tm_year = -1;
    t.tm_wday = t.tm_yday = t.tm_isdst = -1;
    ASSERT_EQ(partime("Wed Dec 25 1996 12:30:45", &t), 1);
    EXPECT_EQ(t.tm_wday, 3);
    EXPECT_EQ(t.tm_mon, 11);
    EXPECT_EQ(t.tm_mday, 25);
    EXPECT_EQ(t.tm_year, 96);
    EXPECT_EQ(t.tm_hour, 12);
    EXPECT_EQ(t.tm_min, 30);
    EXPECT_EQ(t.tm_sec, 45);
    EXPECT_EQ(t.tm_yday, -1);
    // A field that is already set conflicts with another value, not with
    // the same one.
    tm u{};
    u.tm_sec = u.tm_min = u.tm_mday = u.tm_mon = u.tm_year = -1;
    u.tm_wday = u.tm_yday = u.tm_isdst = -1;
    u.tm_hour = 5;
    EXPECT_EQ(partime("05:10", &u), 1);
    EXPECT_EQ(partime("06:10", &u), 0);
    EXPECT_EQ(partime(nullptr, &u), 0);
    // hhmm:ss records the hour before the minute (plain hhmm the minute
    // first): a conflicting minute leaves the hour recorded.
    tm v{};
    v.tm_sec = v.tm_hour = v.tm_mday = v.tm_mon = v.tm_year = -1;
    v.tm_wday = v.tm_yday = v.tm_isdst = -1;
    v.tm_min = 7;
    EXPECT_EQ(partime("1230:45", &v), 0);
    EXPECT_EQ(v.tm_hour, 12);
    EXPECT_EQ(partime("1", nullptr), 0);
}

TEST_F(TimeTest, BadInputDoesNotCrash)
{
    time_t now = utc(2024, 3, 15, 10, 20, 30);
    EXPECT_EQ(parsetime(nullptr), now);
    EXPECT_EQ(parsetime(std::string(100000, 'x').c_str()), now);
    EXPECT_EQ(parsetime(std::string(100000, '9').c_str()), now);
    EXPECT_EQ(parsetime(std::string(100000, '/').c_str()), now);
    std::string mix;
    for (int i = 0; i < 5000; i++)
        mix += "12:/-.,";
    parsetime(mix.c_str());
    parsetime("\xff\xfe\x01 99999 :: noon");
}

TEST_F(TimeTest, Formatting)
{
    time_t t = utc(2001, 1, 5, 20, 1, 2);
    EXPECT_STREQ(sltime(t), " 5Jan01 20:01:02");  // the year within its century
    EXPECT_STREQ(daytime(t), "20:01:02");
    EXPECT_STREQ(sltime(0), "15Mar24 10:20:30");   // now
    EXPECT_STREQ(daytime(utc(2001, 1, 5, 3, 4, 5)), " 3:04:05");
    EXPECT_STREQ(sltime(LLONG_MAX), "unknown time");
    EXPECT_TRUE(date_eq(utc(2001, 1, 5, 0, 0, 0), utc(2001, 1, 5, 23, 59, 59)));
    EXPECT_FALSE(date_eq(utc(2001, 1, 5, 23, 59, 59), utc(2001, 1, 6, 0, 0, 0)));
    EXPECT_FALSE(date_eq(utc(2001, 1, 5, 12, 0, 0), utc(2002, 1, 5, 12, 0, 0)));
}
