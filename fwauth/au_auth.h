// User authentication shared by the authenticating servers: who the user
// is (the user database), how the user proves it (the user's scheme, in a
// dialogue with the client), when the user may log in (time limits), where
// to (the "Host: " question) and whether an authentication rule of the
// installed rule base ("authrules.C" in "database") allows the service.
//
// The dialogue goes through two callbacks of the caller: one shows a text
// to the client (already formatted: what the user typed never becomes a
// format), one prompts and reads a line. Every refusal leaves its reason in
// the log field table (fwauth/fwlogapi.h) for the caller's log record; the
// rule that allowed the service is logged as "rule" and its track becomes
// the one au_track logs with.
//
// Addresses are IPv4 addresses in host order (a.b.c.d is a << 24 | ...).
//
// Failures cost time: after a refused password the dialogue waits about
// two seconds (FW_AUTH_FAIL_DELAY_MS overrides it, 0 for none), and a user
// with 5 failures within 15 minutes is locked for 10 minutes (told as any
// failure, reason "Account locked"); the tally lives in "fwauth.tally" in
// "database". A user the database does not know costs one hash of the
// default cost, as a known one does.
#pragma once

#include "fwset/fwset.h"

#include <cstdint>
#include <ctime>
#include <string>

// Shows text to the client.
using au_print_t = void (*)(const char *text);
// Shows prompt and reads one line (without its end) into buf of size bytes;
// echo 0 hides what is typed. 0, or -1 when the client is gone.
using au_prompt_t = int (*)(const char *prompt, char *buf, int size, int echo);

// 1 when user may use service from src (to *dst, asked for unless
// no_destination), 0 when refused.
int au_auth(const char *user, uint32_t src, uint32_t *dst, const char *service, int no_destination,
            au_print_t print, au_prompt_t prompt);

// The Client Auth rules whose sources admit the last authenticated user's
// groups at src: a new list (release each with fwset_destroy and the array
// with delete[]), *count entries; *nonstandard counts those that are not
// standard rules (is_standard_rule).
fwset **get_userrules(uint32_t src, int *nonstandard, int *count);
// The first of rules (count of them) that allows service to dst from src,
// or null.
fwset *findrulematch(fwset **rules, int count, uint32_t src, uint32_t dst, const char *service);
// A rule's session count ("sessions" of its action, AU_UNLIMITED when
// "sessions_infinite" is true) and time-out in seconds ("clauth_to_hours"
// and "clauth_to_minutes", AU_UNLIMITED when "clauth_to_infinite" is true).
constexpr int AU_UNLIMITED = 0x7fffffff;
int rulensessions(fwset *rule);
int ruletimeout(fwset *rule);
// A standard rule: "ruletype" missing or "standard".
int is_standard_rule(fwset *rule);
// The rule's number: the N of a name ending in "-N", 0 when none.
int rule_num(fwset *rule);

// The steps of au_auth after the scheme, on their own (the fuzzer and the
// benchmark use them). au_set_user: the user the rules are matched for
// (groups, "sources", "destinations"). au_check_time: the time limits of
// the user record, told through print: 1 allowed, 0 refused. au_match: the
// first rule with that action ("User Auth", "Client Auth") allowing
// service from src to dst; its number is logged as "rule" and its track
// becomes the current one. Null when none.
void au_set_user(fwset *rec);
int au_check_time(fwset *rec, au_print_t print);
fwset *au_match(uint32_t src, uint32_t dst, const char *service, const char *action);

// The number of the rule and the track au_track logs with: the last rule
// matched (null when none matched).
fwset *au_current_track();

// Hooks for tests and tools.
// The clock of the time limits and of the failure tally (null: time()).
void au_set_clock(time_t (*now)());
// The system password lookup behind the Unix scheme: fills *hash with the
// stored password (the shadow one when there is one) and *expired with
// whether the account (shadow) has expired; 0 found, -1 unknown. Null: the
// system's passwd and shadow databases.
using au_pwlookup_t = int (*)(const char *user, std::string *hash, int *expired);
void au_set_pwlookup(au_pwlookup_t fn);
// Forgets what the module read (rules, objects, host schemes) so the next
// call reads the files again.
void au_reset();

// Reads one "HH:MM" time of day into minutes since midnight: 0, or -1 when
// malformed. Parses "DD-Mon-YYYY" into (y, m 1-12, d): 0 or -1 (day
// checked against the month, years from 1970).
int au_parse_hhmm(const char *s, int *minutes);
int au_parse_date(const char *s, int *y, int *m, int *d);

// The track object of the rule matched last (its "format" and "alert"), or
// null when none matched.
fwset *au_track_object();
