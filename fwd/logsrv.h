// The log transport between a client logger (a gateway's fwd forwarding
// its log) and a log server (an fwd keeping the log of its clients), TCP
// port 257. Both run on the daemon's event loop and take records from the
// collector through log_add (fwlog/fwlogfile.h).
//
// The record stream: a 16-byte header in external form, then `len` data
// bytes (0 to 8192), enciphered with the connection's running cipher when
// authentication left one. The server's only message back is a request to
// resend the formats and interface list: one 4-byte zero word.
#pragma once

#include "fwlog/fwlog.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// ---- server ----------------------------------------------------------------

// Listens on port (0: FW_LOG_PORT; -1: any free port; FWD_LOG_PORT
// overrides them, 0 there meaning any free port) of addr (network order; 0 all addresses) and
// serves every client logger on the event loop. The port bound, or -1
// after "Cannot bind server on port %d".
int logserver_start(uint32_t addr, int port);

// Per connection: the peer, what came and is not yet a whole record, the
// client's interface list and the file it was written to.
struct logsrv_conn {
    int fd = -1;
    uint32_t peer = 0;            // the socket's peer address (network order)
    std::string name;             // dotted peer address, for messages
    std::vector<unsigned char> in;
    std::vector<unsigned char> iflist;
    unsigned iflist_gen = 0;      // log-file generation it was written to
    int64_t last_resend = -1;     // loop clock of the last resend request
    unsigned long forged = 0;     // records whose origin was not the peer
    unsigned long records = 0;
};

// Takes n more (deciphered) bytes of c's stream and handles every whole
// record in it. 0, or -1 when the stream cannot go on (a length outside
// 0-8192, reported): the caller closes the connection.
int logsrv_feed(logsrv_conn *c, const unsigned char *p, size_t n);
// Handles one record (header in memory form, data in external form).
void logsrv_handle(logsrv_conn *c, fwlogrec *h, const unsigned char *data);
// Forgets the cached log-info records (tests and fuzzing).
void logsrv_reset_cache();

// ---- client ----------------------------------------------------------------

// Starts forwarding the collector's records to the first of the n servers
// that answers, retrying every FWD_LOG_RETRY_MS (15 s) when none does and
// retry is set. Records not forwarded go to the local log file. port 0
// means FW_LOG_PORT (FWD_LOG_PORT overrides). 0, or -1.
int logclient_start(char **servers, int n, int port, int retry);
// Whether records are being forwarded now.
bool logclient_up();
// Counters for tests and the benchmark.
struct logclient_stats {
    unsigned long sent = 0;       // records written whole to the socket
    unsigned long local = 0;      // records written to the local file instead
    unsigned long downs = 0;
};
logclient_stats logclient_get_stats();
// Writes everything queued or not yet known to be received to the local
// file and stops forwarding (end of the daemon).
void logclient_stop();

// A setting of the log transport from the environment (milliseconds, or
// the port FWD_LOG_PORT): its number when it is one, at least 0; else def.
int64_t logsrv_env(const char *name, int64_t def);
