// The log viewer "fw log" (and the alert daemon "alertd", the same command
// in alert mode): the lines it prints, the hosts and interface names it
// knows, the format sets of the policies whose records it reads, the alert
// commands it runs, and the command itself.
//
// One line per record: "TIME ACTION HOST DIR+IF TEXT", e.g.
//   "10:22:31 accept gw1        >le0 src 10.0.0.1 proto tcp port telnet"
// The first line of each day is preceded by "Date: Mar 12, 96".
//
// Each module keeps its state in one record with one reset (the *_reset
// functions), so that tests can run the viewer more than once in a process.
#pragma once

#include "fwlog/fwformat.h"
#include "fwlog/fwlog.h"

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <string>

class LogOut;

// ---- ltime: the time column --------------------------------------------

// With full dates on, every line shows "%2d%s%02d %2d:%02d:%02d" (day,
// month, year within the century, time); otherwise only "%2d:%02d:%02d",
// and the first time of each new day "Date: %s %d, %02d\n" (month, day,
// year within the century) before it. "unknown time" when t cannot be converted. Static buffer.
const char *ltime(time_t t);
// The same, with the text's length in *len.
const char *ltime(time_t t, size_t *len);
// The same text written at p, which has room for LTIME_ROOM bytes (the
// longest text, a "Date:" line and the time, has 26); returns its end.
constexpr size_t LTIME_ROOM = 48;
char *ltime_put(char *p, time_t t);
void ltime_fulldates(int on);
void ltime_reset();

// ---- hosts and interfaces (fwlogprint) ------------------------------------

// The name of interface ifnum of host orig: 63 "daemon"; the host's name
// from its last interface list; "if%d" otherwise (and for numbers of 32 or
// more, reported once each as "bad interface number (%d)"). Static buffer
// or the table's own text, valid until the next call.
const char *ifname(uint32_t orig, int ifnum);
// The host's column: "localhost" for 0, its name when names are looked up
// and it has one, else the dotted address (orig in network order).
const char *log_hostname(uint32_t orig);
// Takes the interface names of an interface-list record (644 or 244 bytes
// of data) for host orig. 0, or -1 after "Badly formed log interface list
// record, size %d".
int log_sethost_iflist(uint32_t orig, const void *data, int len);
void log_hosts_reset();

// One record's line, "%s %-6s %-10s %c%-3s %s\n": time, action name, host,
// direction, interface, text. log_line appends it to *out; log_print writes
// it to fp.
void log_line(std::string *out, const fwlogrec *h, const char *text);
// The line up to its text: "%s %-6s %-10s %c%-3s ".
void log_line_head(std::string *out, const fwlogrec *h);
void log_line_head(LogOut &o, const fwlogrec *h);
int log_print(FILE *fp, const fwlogrec *h, const char *text);

// ---- format sets by identity (fwlogmem) -------------------------------------

// The format set valid for records of (orig, fid) at viewer sequence number
// seq: the newest registered at or before seq. Null when none is, or when
// the newest one is an identity whose formats have not come yet.
const log_formatset *log_findset(uint32_t orig, uint8_t fid, unsigned long seq);
// Registers the formats of a log-info record (data in external form) as
// of seq. 0, or -1 when the record carries no identity (an uninstalled
// policy) or its format text is badly formed.
int log_addset(uint32_t orig, const void *data, int len, unsigned long seq);
// Registers a new filter identity (a filter-reset record) as of seq: until
// its log-info record comes, records of it have no formats. An identity
// equal to the newest registered for (orig, fid) changes nothing.
int log_addident(uint32_t orig, const void *data, int len, unsigned long seq);
void log_sets_reset();

// ---- alerts (fwaction) --------------------------------------------------------

// Runs the alert that action_text ("![NAME]...") names: the command in the
// attribute NAMEcmd of the properties object of the object database (read
// again whenever the file changed), through the shell, with line on its
// standard input. At most act_maxproc (a property; default 1) commands run
// at once: the runner waits for one to finish first. 0 when the command
// started, -1 after a message.
int log_action(const char *action_text, const std::string &line);
// Waits for every command started (tests, and the viewer's exit).
void log_action_wait();
void log_action_reset();

// ---- the viewer (fwplog, fwplogmain) ------------------------------------------

// "fw log" and "alertd".
int plog_main(int argc, char **argv);
