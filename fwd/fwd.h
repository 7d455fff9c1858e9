// The firewall daemon fwd: start-up, signals and the event loop it then
// waits in. It collects the local log and forwards it to the log servers
// named on its command line, or serves client loggers on TCP port 257
// (fwd/logsrv.h), and starts the alert daemon; the management service on
// TCP port 256, the datagram protocol and the authentication servers are
// not built yet, and asking for them gives a message saying so.
#pragma once

// fwd [-i interface] [-w] [-d] [-l] [-n] [-r] [-A] [-k number] [logserver ...]
int fwd_cmain(int argc, char **argv);

// Whether any of the n log servers named is another host (a client
// logger forwards its log there).
int fwd_isclient(char **servers, int n);
