// The daemon's management service: the commands of fw clients on TCP port
// 256, each connection one conversation.
//
// Every conversation runs as a coroutine of its own on the event loop: the
// transfers of fwcomm wait through its wait hook, which parks the
// conversation on the loop (the descriptor watched, a timer for the wait's
// time) and resumes it when the peer is ready or the time ran out. One slow
// or hostile peer therefore holds nothing but its own conversation, and
// each phase (handshake, request, reply) keeps its deadline.
//
// A conversation: the client's version, the command code (0: closed
// without a word; unknown: -1, -1), the daemon's version and the address
// exchange; then, for each command the client sends on the connection, the
// peer's authentication for that command (control.map), the request, the
// handler and its reply. "load" and "db_download" run in a child process,
// one at a time (another meanwhile: -1, -8), and only as the first command
// of a connection; a fork failure answers -1 with EAGAIN. The child runs
// the installation in a grandchild and sends a keep-alive (-1, -99) every
// FWD_KEEPALIVE_MS while it waits; a child that takes longer than
// FWD_LOAD_MAX_MS (600 s) is killed and the next load is taken. After a
// child's success the databases are read again.
//
// Bounds: at most FWD_MAX_UNAUTH (256) conversations that are not yet
// authenticated, and FWD_MAX_PER_SOURCE (8) per source address; a source
// that no control.map line names is closed at accept.
#pragma once

#include <cstdint>
#include <functional>

// Opens the service socket on port (FW_SERVICE_PORT unless the setting
// FWD_PORT names another) and registers it on the loop. 0 or -1 with errno.
int fwd_serve_init();
// The listening socket, -1 when none.
int fwd_serve_socket();
// Closes every descriptor the service holds (the listening socket and the
// conversations' connections) but keep; for children.
void fwd_serve_close_all(int keep);
// A child exited: the service's load child is taken care of (reload after
// success). 1 when pid was the load child, else 0.
int fwd_serve_child_exit(int pid, int status);
// The number of conversations open (tests, traces).
int fwd_serve_conversations();
// Reads the databases anew (objects, control.map on next use). 0 or -1.
int fwd_reload_database();

// Runs body(fd) as a conversation of its own on the loop (its transfers
// park it, as the management conversations are parked), for another
// service's handshake on an accepted connection: the log server's. It
// counts among the unauthenticated conversations while it runs, and the
// same caps hold (over a cap, or with no room for its stack, fd is closed
// and -1 returned). body owns fd: it closes it or hands it on.
int fwd_spawn(int fd, uint32_t peer, std::function<void(int fd)> body);
