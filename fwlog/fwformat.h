// Log formats: the format text a policy carries (its compiler writes it, the
// engine repeats it in every log-info record), parsed into a format set, and
// the text of one record's values printed with one of its formats.
//
// Format text, line by line (a line longer than 1023 characters is cut):
//   # comment
//   % format: NAME NUM      starts format NUM (hexadecimal, 0-ff)
//   % action: TEXT NUM      action text number NUM
//   "field" "type"          a field of the current format
// Tokens are bare words or double-quoted strings.
//
// Field types: "int", "uint", "hex", "" (hexadecimal), "ipaddr" (left out
// when 0), "port" and "service" (named for the protocol of the format's
// first field called "proto"), "proto", "string" (words of the record's own
// data: offset << 16 | count), and a type beginning with '%': one integer
// conversion with optional flags, width and precision (as printf has it),
// text around it, "%%" for a percent sign. Any other '%' type prints the
// value in hexadecimal (it is reported once, when the format is parsed), so
// that a format from a log file or a policy never reaches printf unchecked.
// Other types print as "NAME [TYPE] VALUE".
//
// Values come either as record data (words big-endian, as stored in the
// log) or as words in host order (table entries, fw_format).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

class fwset;
class LogOut;

// How a field prints its value: a row of the type table, a checked '%'
// conversion, a '%' type refused, or a type not in the table.
enum log_fieldkind : uint8_t {
    LOGF_INT, LOGF_UINT, LOGF_HEX, LOGF_IPADDR, LOGF_PORT, LOGF_PROTO, LOGF_STRING,
    LOGF_PRINTF, LOGF_BADPRINTF, LOGF_OTHER,
};

struct log_field {
    std::string name;
    std::string type;
    log_fieldkind kind = LOGF_HEX;
    bool sign = false;  // LOGF_PRINTF: a signed conversion (d, i)
    // What the line shows before the value: "NAME " ("" for an empty name),
    // or "NAME [TYPE] " for a type not in the table. Made by the parser
    // (log_field_plan), with a copy in lead16 when it fits there, so that
    // the printer copies it as one 16-byte block.
    std::string lead;
    char lead16[16] = {};
};

// Makes the lead of field f from its name, type and kind.
void log_field_plan(log_field &f);

struct log_fmt {
    bool defined = false;
    std::string name;
    std::vector<log_field> fields;
    int proto = -1;  // index of the first field named "proto", -1 when none
};

// One policy's formats: 256 slots by format number and the action texts by
// number.
struct log_formatset {
    log_fmt fmts[256];
    std::map<uint32_t, std::string> actions;
};

// Action number of a record that names no action text.
constexpr uint32_t LOG_NOACTION = 0xffffff;

// Parses len bytes of format text (NULs end it early) into set, adding to
// what it holds. Bad lines are reported and skipped ("logformat: line %d:
// Badly formed format line: %s"; "Bad format number %d", which uses 99). A
// field line before the first format ends the parse with "logformat: line
// %d: Badly formed file" and -1 (errno EINVAL); otherwise 0.
int log_parseformat(const char *text, log_formatset *set, int len);

// Where a record's values come from: n words, big-endian at x or in host
// order at h (exactly one of the two is set).
struct log_values {
    const unsigned char *x = nullptr;
    const uint32_t *h = nullptr;
    int n = 0;
    uint32_t get(int i) const;
};

// The text of a record: the action text first (for "![NAME]..." the NAME,
// otherwise the whole text; then a blank), then each field as "name value"
// separated by blanks. Values used: the smaller of nvalues and the number
// of fields; "string" fields read words anywhere in v. Appends to *out and
// returns the number of bytes appended.
int log_format_values(std::string *out, const log_fmt *format, const char *action_text,
                      const log_values &v, int nvalues);
// The same, written through o (the viewer's output buffer); returns the
// number of bytes written.
int log_format_values(LogOut &o, const log_fmt *format, const char *action_text, const log_values &v,
                      int nvalues);
// The same for record data (nwords big-endian words at data), all of which
// are values.
int log_format(std::string *out, const log_fmt *format, const char *action_text, const void *data,
               int nwords);

// The same record as an attributed set: an unnamed set with the attribute
// "action" (when there is an action text) and one attribute per field
// whose value is a set named by the value's text. A new set (reference
// count 0), or null for a null format.
fwset *fwobj_log_format(const log_fmt *format, const char *action_text, const void *data, int nwords);

// The text of action number num: "" for LOG_NOACTION, "action%d" when the
// set has no such text. buf holds the latter (32 bytes).
const char *log_action_text(const log_formatset *set, uint32_t num, char *buf);

// Value printers shared with the log viewer.
// The host-order address v (a.b.c.d is a << 24 | ...) as a name when names
// are looked up (fw_resolving) and one is known, else dotted.
const char *log_ipaddr_text(uint32_t v);

// The single format set of "fw tab": loaded from the installed policy's log
// structure in memory form (fwlogdom with host-order fields, then the
// format text and the domain text), as fw_get_logdom returns it. 0, or -1
// (errno EINVAL) when the structure is short or its lengths overrun len;
// the set then holds no formats.
int fw_formatinit(const void *logdom, int len);
// The text of n host-order values printed with the format called name
// (the last match is remembered); "" when the set has no such format or
// the text is empty. The text stays valid until the next call.
const char *fw_format(const char *name, const uint32_t *data, int n);

// Forgets the module's caches and fw_formatinit's set (tests).
void log_format_reset();
