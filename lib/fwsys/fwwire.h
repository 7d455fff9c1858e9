// How the device layer talks to the filter engine over the engine socket.
//
// A stream of frames, each a 32-byte header in host order (both ends run on
// the same machine), then `reclen` record bytes, then `buflen` buffer bytes.
// The client sends one request and reads its reply before the next:
//   FWW_IOCTL   code, the record (its size is the code's), and the buffer the
//               record points to when it goes to the engine; `room` is what
//               the caller's buffer can take back.
//   FWW_WRITE   the bytes of one write(2).
//   FWW_READ    one log message; `code` FWW_NOWAIT answers EAGAIN at once
//               when none is queued, else the engine answers when one comes.
//   FWW_LOCK, FWW_UNLOCK  the device lock.
// The reply has op FWW_REPLY | op, `result` (and `err` when it is negative),
// the record when the request's record comes back, and the buffer the
// engine filled (at most `room` bytes).
//
// On connecting, the engine sends FWW_HELLO: `result` its protocol version,
// or -1 with `err` when it refuses the peer; with it, as ancillary data, a
// descriptor that is readable exactly while log messages are queued.
#pragma once

#include <cstdint>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>

constexpr uint32_t FWW_MAGIC = 0x31455746;  // "FWE1" on a little-endian host
constexpr uint32_t FWW_VERSION = 1;

enum : uint32_t {
    FWW_HELLO = 1,
    FWW_IOCTL = 2,
    FWW_WRITE = 3,
    FWW_READ = 4,
    FWW_LOCK = 5,
    FWW_UNLOCK = 6,
};
constexpr uint32_t FWW_REPLY = 0x100;
constexpr uint32_t FWW_NOWAIT = 1;

struct fww_hdr {
    uint32_t magic;
    uint32_t op;
    uint32_t code;
    uint32_t reclen;
    uint32_t buflen;
    uint32_t room;
    int32_t result;
    int32_t err;
};
static_assert(sizeof(fww_hdr) == 32);

// Largest record and buffer of a frame; a frame beyond them ends the
// connection.
constexpr uint32_t FWW_MAXREC = 255;
constexpr uint32_t FWW_MAXBUF = 64u << 20;
// Largest single write the engine takes (a piece and its trailer).
constexpr uint32_t FWW_MAXWRITE = 4004;

// The engine socket: the setting FW_DEVICE when it is set, else "fw0" in the
// directory "run" of the installation.
std::string fw_engine_socket();

// A Unix-domain address for path. A path too long for the address is
// reached through a descriptor of its directory (/proc/self/fd/N/name),
// returned in *dirfd for the caller to close after connect or bind (-1 when
// none was needed). 0, or -1 with errno.
int fw_unix_addr(const std::string &path, sockaddr_un *sa, socklen_t *len, int *dirfd);
