// Dates and times for messages and reports.
#pragma once

#include <ctime>

// The current time as the time functions of this library see it: the
// system clock unless fw_set_now fixed it. fw_set_now((time_t)-1) returns
// to the system clock; tests fix the clock so that results never depend on
// the day they run.
time_t fw_now();
void fw_set_now(time_t t);

// "%2d%s%02d %2d:%02d:%02d": day of month, "Jan".."Dec", year within the
// century (two digits: 26 for 2026), hour, minute, second of t in local time (of now when t is 0); "unknown
// time" when t cannot be converted. Static buffer.
const char *sltime(time_t t);

// "%2d:%02d:%02d" of t (of now when t is 0). Static buffer.
const char *daytime(time_t t);

// Whether a and b fall on the same local calendar day.
int date_eq(time_t a, time_t b);
