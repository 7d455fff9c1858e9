// Parsing dates and times written by people.
#pragma once

#include <ctime>

// Parses a date and time into seconds since the epoch, local time. Fields
// the text does not give are filled in: those finer than the finest given
// take their smallest value (0, the day of month 1), those coarser take the
// current local time's value (fw_now(), see stime.h), so "14:30" means
// today at 14:30:00 and "1996" 1 January 1996 at 00:00:00. The weekday
// takes no part (a lone weekday name means now). A text that fails to parse
// yields the time built from the fields parsed before the failure; -1 only
// when that time cannot be represented.
time_t parsetime(const char *text);

// Fills the unset (-1) fields of *tm (second, minute, hour, day of month,
// month, year, weekday) from text; 1 on success, 0 on failure. A field that
// already holds another value than the text gives makes the parse fail.
// Accepted forms include 1230, 12:30, 12:30:45, 123045, 12/25, 25.12,
// 96-05-12, 1/5/2001, "Jan 5, 2001", "5 Jan", "12 noon", "midnight",
// weekday names, and unambiguous prefixes of month and weekday names.
int partime(const char *text, struct tm *tm);
