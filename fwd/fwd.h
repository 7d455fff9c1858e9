// The firewall daemon fwd: start-up, signals and the event loop it then
// waits in. So far it collects the local log (and starts the alert
// daemon); the management service on TCP port 256, the datagram protocol,
// the authentication servers and log forwarding are not built yet, and
// asking for them gives a message saying so.
#pragma once

// fwd [-i interface] [-w] [-d] [-l] [-n] [-r] [-A] [-k number] [logserver ...]
int fwd_cmain(int argc, char **argv);

// Whether any of the n log servers named is another host (a client
// logger forwards its log there).
int fwd_isclient(char **servers, int n);
