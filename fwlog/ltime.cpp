// The time column of the log viewer.
//
// Converting every record's time with localtime costs more than printing
// the rest of the line, and a log holds runs of records within one
// minute; so the broken-down time of the last minute seen is kept and
// records of that minute only change the seconds. The text of the last
// time printed is kept too: a later time of the same minute (and so of the
// same day, without a "Date:" line) only rewrites its two digits of
// seconds.
#include "fwlog/fwplog.h"

#include "fwlog/logout.h"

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
    // The text of the last time printed without its "Date:" line: valid
    // for times in [textmin, textmin + 60) while full dates stay textfull.
    bool havetext = false;
    bool textfull = false;
    time_t textmin = 0;
    size_t textlen = 0;
    char text[32];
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

const char *ltime(time_t t, size_t *len)
{
    if (T.havetext && T.textfull == T.full && t >= T.textmin && t - T.textmin < 60) {
        memcpy(T.text + T.textlen - 2, logconv::pairs.d + 2 * (t - T.textmin), 2);
        *len = T.textlen;
        return T.text;
    }
    struct tm tm;
    if (!convert(t, &tm)) {
        *len = 12;
        return "unknown time";
    }
    char *clock;
    if (T.full) {
        // The day's part is made once a day.
        if (!T.havefull || tm.tm_year != T.fullyear || tm.tm_yday != T.fullyday) {
            T.fulllen = snprintf(T.fullday, sizeof T.fullday, "%2d%s%02d ", tm.tm_mday, months[tm.tm_mon], tm.tm_year % 100);
            T.havefull = true;
            T.fullyear = tm.tm_year;
            T.fullyday = tm.tm_yday;
        }
        memcpy(T.buf, T.fullday, static_cast<size_t>(T.fulllen));
        clock = T.buf + T.fulllen;
    } else if (T.haveday && tm.tm_year == T.year && tm.tm_yday == T.yday) {
        clock = T.buf;
    } else {
        int n = snprintf(T.buf, sizeof T.buf, "Date: %s %d, %02d\n", months[tm.tm_mon], tm.tm_mday, tm.tm_year % 100);
        clock = T.buf + n;
    }
    char *end = clock_text(clock, tm);
    T.haveday = true;
    T.year = tm.tm_year;
    T.yday = tm.tm_yday;
    // The same text serves the rest of this minute: without the "Date:"
    // line, which the day now has.
    T.havetext = tm.tm_sec < 60 && T.havemin && t - T.minstart == tm.tm_sec;
    if (T.havetext) {
        const char *from = T.full ? T.buf : clock;
        T.textlen = static_cast<size_t>(end - from);
        memcpy(T.text, from, T.textlen);
        T.textfull = T.full;
        T.textmin = T.minstart;
    }
    *len = static_cast<size_t>(end - T.buf);
    return T.buf;
}

const char *ltime(time_t t)
{
    size_t len;
    return ltime(t, &len);
}

char *ltime_put(char *p, time_t t)
{
    uint64_t sec = static_cast<uint64_t>(t) - static_cast<uint64_t>(T.textmin);
    if (sec < 60 && T.havetext && T.textfull == T.full) {
        // The kept text (one block of its whole room), then its seconds.
        static_assert(sizeof T.text <= LTIME_ROOM);
        memcpy(p, T.text, sizeof T.text);
        p += T.textlen;
        memcpy(p - 2, logconv::pairs.d + 2 * sec, 2);
        return p;
    }
    size_t len;
    const char *text = ltime(t, &len);
    memcpy(p, text, len);
    return p + len;
}
