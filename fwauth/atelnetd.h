// The authenticated Telnet server: started once per client connection (the
// client on descriptor 0), it asks for a login name, runs the user
// authentication (fwauth/au_auth.h, which asks for the password and the
// destination), and on success connects to port 23 of the destination (or,
// when the destination is this gateway, to a local Telnet daemon it starts
// for this one connection) and relays the session.
//
// Deadlines (monotonic clock, no alarm signal); each has an environment
// override in seconds so that tests run quickly:
//   FW_ATELNETD_WAIT      60   one wait for input during the dialogue
//   FW_ATELNETD_GRACE     120  the whole dialogue up to authentication
//   FW_ATELNETD_IDLE      au_timeout of "props" (minutes), else 900:
//                              no byte either way in the relay
//   FW_ATELNETD_CONNECT   30   the onward connection
// FW_ATELNETD_PORT replaces the destination port 23 (tests); ATELNET_CMD
// names the local Telnet daemon (default /usr/sbin/in.telnetd);
// ATELNETDLOGFILE the server's own log ("atelnetd.log" in "log").
#pragma once

#include <cstddef>
#include <string>

// The multi-call entry (in.atelnetd, telnet).
int telnet_cmain(int argc, char **argv);

// The line reader's state: one per client, kept across lines so that the
// NUL or LF after a CR is swallowed also when it comes with the next read
// or at the start of the next answer.
struct at_reader {
    enum { DATA, AFTER_CR, IAC, OPT, SB, SB_IAC };
    // The line being read.
    char *buf = nullptr;
    int size = 0, len = 0, echo = 1;
    const char *prompt = "";
    // Kept across lines.
    int state = DATA;
    std::string opts;     // Telnet negotiation for the inner connection
    size_t sb_start = 0;  // where the current subnegotiation began in opts
    bool sb_dropped = false;
};

constexpr size_t AT_OPTMAX = 1000;

// Results of at_feed.
enum { AT_MORE = 0, AT_LINE = 1, AT_CTRL_D = 2, AT_CTRL_C = 3 };

// Starts a line: prompt, buf of size bytes, echo 0 shows '*'.
void at_start(at_reader *r, const char *prompt, char *buf, int size, int echo);
// Takes up to n bytes of client input; *used tells how many were taken (the
// rest belongs to the next line). What the client is to see (echo,
// erasing, redraw, the CR LF that ends a line) is appended to out. AT_LINE
// when a line ended (buf holds it, NUL-terminated), AT_CTRL_D / AT_CTRL_C
// when the user ended the session, AT_MORE when more input is needed.
int at_feed(at_reader *r, const unsigned char *p, size_t n, size_t *used, std::string *out);

// A text for the client: every "\n" goes out as CR LF CR.
std::string at_netlines(const char *text);
