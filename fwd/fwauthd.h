// The daemon's authentication service: listens on the ports that
// "fwauthd.conf" in "conf" names and starts one authenticating server per
// client connection (this very executable under the server's name, the
// client on descriptor 0), within a cap on the servers running at once
// (64) and on those of one client address (8 unless the line says).
//
// fwauthd.conf, one service a line ('#' starts a comment, blank lines are
// passed over):
//
//   PORT PROGRAM [max=N] [persource=N] [ARGS...]
//
// PORT is a decimal TCP port (1-65535, each at most once); PROGRAM one of
// the system's own servers: in.atelnetd, in.aclientd, in.aftpd, in.ahttpd;
// max= caps this service's servers (at most 64, the default), persource=
// those of one client address (default 8); ARGS go to the server. Any bad
// line disables the whole service, reported with the file name and line.
// A connection over a cap is closed at once.
#pragma once

#include <cstdint>
#include <string>
#include <sys/types.h>
#include <vector>

constexpr int FWAUTHD_MAXPROCESS = 64;
constexpr int FWAUTHD_PERSOURCE = 8;

struct fwauthd_service {
    int port = 0;
    std::string program;
    int max = FWAUTHD_MAXPROCESS;
    int persource = FWAUTHD_PERSOURCE;
    std::vector<std::string> args;
};

// Parses the text of fwauthd.conf (file names it in messages). 0, or -1
// with *err "FILE:LINE: what is wrong".
int fwauthd_parse(const std::string &text, const char *file, std::vector<fwauthd_service> *out,
                  std::string *err);

// Reads "fwauthd.conf" in "conf" and listens on its ports in the event
// loop. No file: nothing to do, 0. Failure is reported ("Failed to run
// fwauthd. Authentication Services are disabled" after the reason) and
// returns -1; the daemon goes on without the service.
int fwauthd_start();

// Forgets a server process that has ended (also noticed by itself).
void fwauthd_remove(pid_t pid);
// Sends SIGHUP to every running server (the policy was reloaded).
void fwauthd_hup();
// Servers running now.
int fwauthd_count();

// Tests: the program run for a server (default /proc/self/exe) and the
// address listened on (host order; default any).
void fwauthd_set_exec(const char *path);
void fwauthd_set_listen_addr(uint32_t addr);
