// The logging of the authenticating servers: a table of (name, value)
// pairs collected during one authentication, turned into one log record in
// a format of the local policy ("local.lg" in "state") and added to the log
// (the log servers', or the local log file the collector writes).
//
// A record of format F has one word per field of F: a "string" field holds
// (word offset << 16) + word count of its text, which follows the field
// words (NUL included, padded to whole words); any other field the value
// read as a decimal number (0 when absent or not a number; a "port" or
// "service" field also takes a service name of the record's protocol). The
// last word is the number of the action text (LOG_NOACTION when none).
#pragma once

#include <cstdint>

constexpr int FWLOG_MAXFIELDS = 32;

// Sets name (compared without regard to case) to value, appending a pair
// while there is room. 0, or -1 when the table is full.
int fwlog_addlog(const char *name, const char *value);
// The value of name, or "".
const char *fwlog_getlog(const char *name);
// Empties the table.
void fwlog_resetlog();

// Connects the logging: the servers given (null-terminated), or the lines
// of "masters" in "conf" followed by "127.1"; a name of this host writes to
// the local log file. 0, or -1 when none could be reached.
int fwlog_establish(const char *const *servers);

// Adds a record of the named format (case-insensitive) with the alert text
// (null or "" for none) and the action code (0 drop, 1 reject, 2 accept,
// 17 authorize, 18 deauthorize); with reset the table is emptied
// afterwards. 0, or -1 when nothing was added ("Not found format %s").
int fwlog_sendlog(int reset, const char *format, const char *alert, int action);
// The record itself: header (type 1, own address, now, format number,
// interface 0xff, direction action << 2, fid of "local") and the data words
// (in external form) for the format; its length, or -1.
int fwlog_sendbuf(const char *format, const char *alert, int action, unsigned char *buf, int size,
                  struct fwlogrec *hdr);

// The address the records come from (network order); by default the first
// address of this host's name.
void fwlog_setaddr(uint32_t addr);

// Reads "local.lg" again at the next record.
void log_formats_reset();

// Logs the outcome with the track of the rule au_auth matched (or, when
// none matched, the format "auth"): the track's "format" (or its name),
// lowered; "_short" appended for action 18, "rpc" put in front for RPC
// services; the track's "alert" as the alert text. 0 or -1.
int au_track(int action, int reset, int rpc);
