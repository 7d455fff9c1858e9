/*
 * Formats local times for messages and compares dates. Every function reads the clock through
 * fw_now, so one process-wide override fixes them all.
 */
#include "fwu/stime.h"

#include <cstdio>

// -1 means no override, so the clock cannot be fixed at one second before the epoch.
static time_t fixed_now = static_cast<time_t>(-1);

time_t fw_now()
{
    return fixed_now != static_cast<time_t>(-1) ? fixed_now : time(nullptr);
}

void fw_set_now(time_t t)
{
    fixed_now = t;
}

static const char *const months[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

const char *sltime(time_t t)
{
    static char buf[64];
    if (t == 0)
        t = fw_now();
    tm tmv{};
    // The month check guards the months[] index below.
    if (!localtime_r(&t, &tmv) || tmv.tm_mon < 0 || tmv.tm_mon > 11)
        return "unknown time";
    snprintf(buf, sizeof buf, "%2d%s%02d %2d:%02d:%02d", tmv.tm_mday, months[tmv.tm_mon], tmv.tm_year % 100,
             tmv.tm_hour, tmv.tm_min, tmv.tm_sec);
    return buf;
}

const char *daytime(time_t t)
{
    static char buf[32];
    if (t == 0)
        t = fw_now();
    tm tmv{};
    if (!localtime_r(&t, &tmv))
        return "unknown time";
    snprintf(buf, sizeof buf, "%2d:%02d:%02d", tmv.tm_hour, tmv.tm_min, tmv.tm_sec);
    return buf;
}

int date_eq(time_t a, time_t b)
{
    tm x{}, y{};
    if (!localtime_r(&a, &x) || !localtime_r(&b, &y))
        return 0;
    // Equal year and day of year mean the same local date whatever the hours; a failed conversion
    // counts as different days.
    return x.tm_year == y.tm_year && x.tm_yday == y.tm_yday;
}
