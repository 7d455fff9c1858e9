// The time column of the log viewer.
//
// Converting every record's time with localtime costs more than printing
// the rest of the line, and a log holds runs of records within one
// minute; so the broken-down time of the last minute seen is kept and
// records of that minute only change the seconds.
#include "fwlog/fwplog.h"

#include <cstdio>
#include <cstring>

namespace {

const char *const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

struct LtimeState {
    bool full = false;
    bool haveday = false;  // a line was printed: its day is year/yday
    int year = 0, yday = 0;
    bool havemin = false;  // minute cache: [minstart, minstart + 60)
    time_t minstart = 0;
    struct tm mintm {};
    bool havefull = false;  // fullday holds the day part of full dates for fullyear/fullyday
    int fullyear = 0, fullyday = 0, fulllen = 0;
    char fullday[40];
    char buf[96];
};
LtimeState T;

bool convert(time_t t, struct tm *out)
{
    if (T.havemin && t >= T.minstart && t - T.minstart < 60) {
        *out = T.mintm;
        out->tm_sec = static_cast<int>(t - T.minstart);
        return true;
    }
    if (!localtime_r(&t, out) || out->tm_mon < 0 || out->tm_mon > 11)
        return false;
    // Leap seconds are not counted in time_t, so a minute starts at
    // t - tm_sec (tm_sec is 60 only on systems that count them).
    if (out->tm_sec < 60) {
        T.havemin = true;
        T.minstart = t - out->tm_sec;
        T.mintm = *out;
    }
    return true;
}

}  // namespace

void ltime_fulldates(int on)
{
    T.full = on != 0;
}

void ltime_reset()
{
    bool full = T.full;
    T = LtimeState{};
    T.full = full;
}

namespace {

// Writes v (0-99) as two digits, or with a leading blank for " %d" style
// when blank is set and v < 10.
char *two(char *p, int v, bool blank)
{
    *p++ = v < 10 ? (blank ? ' ' : '0') : static_cast<char>('0' + v / 10 % 10);
    *p++ = static_cast<char>('0' + v % 10);
    return p;
}

// "%2d:%02d:%02d"
char *clock_text(char *p, const struct tm &tm)
{
    p = two(p, tm.tm_hour, true);
    *p++ = ':';
    p = two(p, tm.tm_min, false);
    *p++ = ':';
    p = two(p, tm.tm_sec, false);
    *p = '\0';
    return p;
}

}  // namespace

const char *ltime(time_t t)
{
    struct tm tm;
    if (!convert(t, &tm))
        return "unknown time";
    if (T.full) {
        // The day's part is made once a day.
        if (!T.havefull || tm.tm_year != T.fullyear || tm.tm_yday != T.fullyday) {
            T.fulllen = snprintf(T.fullday, sizeof T.fullday, "%2d%s%02d ", tm.tm_mday, months[tm.tm_mon], tm.tm_year % 100);
            T.havefull = true;
            T.fullyear = tm.tm_year;
            T.fullyday = tm.tm_yday;
        }
        memcpy(T.buf, T.fullday, static_cast<size_t>(T.fulllen));
        clock_text(T.buf + T.fulllen, tm);
    } else if (T.haveday && tm.tm_year == T.year && tm.tm_yday == T.yday) {
        clock_text(T.buf, tm);
    } else {
        int n = snprintf(T.buf, sizeof T.buf, "Date: %s %d, %02d\n", months[tm.tm_mon], tm.tm_mday, tm.tm_year % 100);
        clock_text(T.buf + n, tm);
    }
    T.haveday = true;
    T.year = tm.tm_year;
    T.yday = tm.tm_yday;
    return T.buf;
}
