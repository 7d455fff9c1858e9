// Device access: a character device through plain system calls, or the
// filter engine through its socket (fwwire.h), and the engine set-up
// functions.
#include "fwsys/fwsys.h"

#include "fwsys/fwwire.h"
#include "fwu/error.h"
#include "fwu/hostaddr.h"
#include "fwu/strlist.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <net/if.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

// Carries each device call either straight to a character device through read, write, ioctl and
// lockf, or as a request over a Unix stream socket to the filter engine. resolve picks between
// them, and the choice holds while the device is open. All state lives in the single Device D plus
// fwfd: fwopen fills it, the public calls pass through ready, which opens on demand and gives a
// forked child its own connection, and fwclose empties it. Engine requests go through transact,
// which sends header, record and buffer and reads the reply back. Buffers named in records travel
// as handles from fw_addr's slot table, which fwioctl turns back into pointer and size.
int fwfd = -1;

namespace {

// DEV_UNKNOWN until resolve picks a mode, and again after fwclose.
enum Mode { DEV_UNKNOWN, DEV_CHAR, DEV_ENGINE };

// One registered buffer. Its handle holds a generation in the upper 24 bits and the slot index
// plus one in the low 8, so a released and reused slot gets a new handle and a stale one no longer
// matches.
struct AddrSlot {
    uint32_t handle = 0;  // 0: free
    void *ptr = nullptr;
    size_t size = 0;
};
// fw_addr fails with ENOSPC past this count. It must stay below 256, because the index plus one
// has to fit in the handle's low byte.
constexpr int NSLOTS = 32;

// The process's device state.
struct Device {
    // Set by resolve, kept while open, cleared by fwclose.
    std::string path;
    bool refused = false;  // the last connect was refused by the engine itself
    Mode mode = DEV_UNKNOWN;
    bool open = false;
    // The flags given to fwopen; fwread looks for O_NONBLOCK in them.
    int flags = 0;
    int sock = -1;    // the engine connection
    // own_connection compares this with getpid to notice a forked child.
    pid_t pid = 0;    // the process the connection belongs to
    AddrSlot slots[NSLOTS];
    // A 24-bit counter for handle generations that skips 0, so no handle is ever 0.
    uint32_t gen = 0;
};

// The one device of the process; every function here reads or changes it.
Device D;

// Settles the device path; while the device is open it stays as opened.
void resolve()
{
    // An open device keeps its path and mode even if FW_DEVICE changes afterwards.
    if (D.open)
        return;
    struct stat st;
    // A non-empty FW_DEVICE wins and is taken as the engine socket unless stat shows a character
    // device, so a path that does not exist is still tried as a socket.
    const char *env = getenv("FW_DEVICE");
    if (env && *env) {
        D.path = env;
        D.mode = stat(env, &st) == 0 && S_ISCHR(st.st_mode) ? DEV_CHAR : DEV_ENGINE;
    } else if (stat("/dev/fw0", &st) == 0 && S_ISCHR(st.st_mode)) {
        D.path = "/dev/fw0";
        D.mode = DEV_CHAR;
    } else {
        D.path = fw_engine_socket();
        D.mode = DEV_ENGINE;
    }
}

// Sends every byte of the n iovecs, retrying after signals and short sends; MSG_NOSIGNAL turns a
// closed peer into an EPIPE error instead of SIGPIPE. It advances the caller's iovec array in
// place, so that array is spent afterwards.
int sendall(int s, iovec *iov, int n)
{
    while (n > 0) {
        msghdr m{};
        m.msg_iov = iov;
        m.msg_iovlen = static_cast<size_t>(n);
        ssize_t w = sendmsg(s, &m, MSG_NOSIGNAL);
        if (w < 0) {
            if (errno == EINTR)
                continue;
            return -1;
        }
        size_t left = static_cast<size_t>(w);
        // Drops the iovecs already sent, then trims the first partly sent one. E.g. with lengths
        // 32, 8 and 100 and 50 bytes sent, the first two go and the third starts 10 bytes in with
        // 90 left.
        while (n > 0 && left >= iov->iov_len) {
            left -= iov->iov_len;
            iov++;
            n--;
        }
        if (n > 0) {
            iov->iov_base = static_cast<char *>(iov->iov_base) + left;
            iov->iov_len -= left;
        }
    }
    return 0;
}

// Reads exactly n bytes, retrying after signals; end of stream before that is reported as EPIPE.
int recvall(int s, void *buf, size_t n)
{
    auto *p = static_cast<char *>(buf);
    while (n > 0) {
        ssize_t r = recv(s, p, n, 0);
        if (r < 0) {
            if (errno == EINTR)
                continue;
            return -1;
        }
        if (r == 0) {
            errno = EPIPE;  // the engine went away
            return -1;
        }
        p += r;
        n -= static_cast<size_t>(r);
    }
    return 0;
}

// Connects to the engine; the connection in *sock and the log-readiness
// descriptor in *notify.
int engine_connect(int *sock, int *notify)
{
    // SOCK_CLOEXEC keeps the connection out of programs this process executes.
    int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0)
        return -1;
    auto fail = [s](int e) {
        close(s);
        errno = e;
        return -1;
    };
    sockaddr_un sa;
    socklen_t len;
    int dirfd;
    // fw_unix_addr may hand back a directory descriptor in dirfd; it is closed once connect is
    // done, whatever the outcome.
    if (fw_unix_addr(D.path, &sa, &len, &dirfd) < 0)
        return fail(errno);
    int rc;
    do {
        rc = connect(s, reinterpret_cast<sockaddr *>(&sa), len);
    } while (rc < 0 && errno == EINTR);
    // errno is saved before the close so that the connect error is the one reported.
    int saved = errno;
    if (dirfd >= 0)
        close(dirfd);
    if (rc < 0)
        return fail(saved);
    // Only an engine of our own user (or root) may answer for the device.
    ucred cr{};
    socklen_t crlen = sizeof cr;
    if (getsockopt(s, SOL_SOCKET, SO_PEERCRED, &cr, &crlen) < 0)
        return fail(errno);
    if (cr.uid != geteuid() && cr.uid != 0)
        return fail(EACCES);

    // The engine greets with a hello reply header and, on success, passes the log-readiness
    // descriptor as SCM_RIGHTS data; MSG_CMSG_CLOEXEC marks it close-on-exec as it arrives.
    fww_hdr h{};
    char ctl[CMSG_SPACE(sizeof(int))];
    iovec iov{&h, sizeof h};
    msghdr m{};
    m.msg_iov = &iov;
    m.msg_iovlen = 1;
    m.msg_control = ctl;
    m.msg_controllen = sizeof ctl;
    ssize_t r;
    do {
        r = recvmsg(s, &m, MSG_CMSG_CLOEXEC);
    } while (r < 0 && errno == EINTR);
    if (r <= 0)
        return fail(r == 0 ? ECONNRESET : errno);
    int fd = -1;
    // If several descriptors came, only the last one found is kept.
    for (cmsghdr *c = CMSG_FIRSTHDR(&m); c; c = CMSG_NXTHDR(&m, c))
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS && c->cmsg_len >= CMSG_LEN(sizeof(int)))
            memcpy(&fd, CMSG_DATA(c), sizeof fd);
    // The rest of a short header is read plainly; the descriptor was already taken from the first
    // read.
    if (static_cast<size_t>(r) < sizeof h && recvall(s, reinterpret_cast<char *>(&h) + r, sizeof h - static_cast<size_t>(r)) < 0) {
        int e = errno;
        if (fd >= 0)
            close(fd);
        return fail(e);
    }
    // A header that is not a hello reply, or a success without a descriptor, is a protocol error.
    if (h.magic != FWW_MAGIC || h.op != (FWW_REPLY | FWW_HELLO) || (h.result >= 0 && fd < 0)) {
        if (fd >= 0)
            close(fd);
        return fail(EPROTO);
    }
    // A negative result is the engine's own refusal. D.refused lets fwopen tell it from a local
    // failure, and the engine's err becomes errno, EACCES when it gives none.
    if (h.result < 0) {
        if (fd >= 0)
            close(fd);
        D.refused = true;
        return fail(h.err > 0 ? h.err : EACCES);
    }
    *sock = s;
    *notify = fd;
    return 0;
}

// Closes only this process's descriptor; the engine sees the end only once no other process holds
// a copy.
void drop_connection()
{
    if (D.sock >= 0)
        close(D.sock);
    D.sock = -1;
}

// A child of the process that opened the device gets its own connection,
// under the same descriptor number.
int own_connection()
{
    // With a character device, or in the process that opened the device, there is nothing to
    // replace.
    if (D.mode != DEV_ENGINE || D.pid == getpid())
        return 0;
    drop_connection();  // the parent's: closing our copy leaves it to the parent
    int s, nfd;
    if (engine_connect(&s, &nfd) < 0)
        return -1;
    // The new readiness descriptor is moved onto the number the parent's had, so fwfd and anything
    // watching that number stay valid in the child. dup2 closes the inherited one and leaves the
    // copy without close-on-exec, hence the fcntl.
    if (fwfd >= 0 && nfd != fwfd) {
        dup2(nfd, fwfd);
        fcntl(fwfd, F_SETFD, FD_CLOEXEC);
        close(nfd);
    } else {
        fwfd = nfd;
    }
    D.sock = s;
    D.pid = getpid();
    return 0;
}

// The precondition of each device call. With open_if_needed false, an unopened device fails with
// EBADF, as the lock calls need; otherwise fwopen(0) opens it. In both cases a forked child then
// gets its own connection.
int ready(bool open_if_needed)
{
    if (!D.open) {
        if (!open_if_needed) {
            errno = EBADF;
            return -1;
        }
        if (fwopen(0) < 0)
            return -1;
    }
    return own_connection();
}

// One request and its reply. The reply's record goes to recout (it must be
// exactly reclen bytes, or none), its buffer to bufout (at most room).
int transact(uint32_t op, uint32_t code, const void *rec, size_t reclen, const void *buf, size_t buflen,
             void *recout, void *bufout, size_t room)
{
    // A connection dropped by an earlier failure stays gone until fwclose and fwopen; until then
    // every request fails here with EPIPE.
    if (D.sock < 0) {
        errno = EPIPE;
        return -1;
    }
    // The header gives the record and buffer lengths being sent and the room for a returned
    // buffer, capped at FWW_MAXBUF.
    fww_hdr h{FWW_MAGIC, op, code, static_cast<uint32_t>(reclen), static_cast<uint32_t>(buflen),
              static_cast<uint32_t>(std::min<size_t>(room, FWW_MAXBUF)), 0, 0};
    iovec iov[3] = {{&h, sizeof h}, {const_cast<void *>(rec), reclen}, {const_cast<void *>(buf), buflen}};
    // Trailing empty parts are left out: n is 3 with a buffer, 2 with a record only, 1 with
    // neither.
    int n = buflen ? 3 : reclen ? 2 : 1;
    if (sendall(D.sock, iov, n) < 0) {
        drop_connection();
        return -1;
    }
    // The reply is read in one call where it can be: nothing follows it on
    // the connection, so the bytes that come are the header, then the
    // record (when it comes back), then the buffer.
    fww_hdr r;
    // The record comes back only when recout is given, and then at the length that was sent.
    size_t want_rec = recout ? reclen : 0;
    iovec in[3] = {{&r, sizeof r}, {recout, want_rec}, {bufout, bufout ? room : 0}};
    msghdr m{};
    m.msg_iov = in;
    m.msg_iovlen = 3;
    ssize_t got;
    do {
        got = recvmsg(D.sock, &m, 0);
    } while (got < 0 && errno == EINTR);
    if (got <= 0) {
        if (got == 0)
            errno = EPIPE;
        drop_connection();
        return -1;
    }
    size_t have = static_cast<size_t>(got);
    if (have < sizeof r && recvall(D.sock, reinterpret_cast<char *>(&r) + have, sizeof r - have) < 0) {
        drop_connection();
        return -1;
    }
    // have becomes the count of bytes read past the header, still to be split between record and
    // buffer.
    have = have > sizeof r ? have - sizeof r : 0;
    // The reply is rejected, and the connection dropped since its framing is no longer known, when
    // it answers another op, has a record of the wrong length, a buffer over room or with nowhere
    // to go, bytes in recout though it carries no record, or more bytes than it announces.
    bool bad = r.magic != FWW_MAGIC || r.op != (FWW_REPLY | op) || (r.reclen && r.reclen != want_rec) ||
               r.buflen > room || (r.buflen && !bufout) || (have && !r.reclen && want_rec) ||
               have > uint64_t{r.reclen} + r.buflen;
    if (bad) {
        drop_connection();
        errno = EPROTO;
        return -1;
    }
    // Bytes fill the record first, then the buffer, as the iovecs did. E.g. reclen 16, buflen 100
    // and have 50 give rec_have 16 and buf_have 34, so 66 more buffer bytes are read.
    size_t rec_have = std::min<size_t>(have, r.reclen), buf_have = have - rec_have;
    if ((rec_have < r.reclen && recvall(D.sock, static_cast<char *>(recout) + rec_have, r.reclen - rec_have) < 0) ||
        (buf_have < r.buflen && recvall(D.sock, static_cast<char *>(bufout) + buf_have, r.buflen - buf_have) < 0)) {
        drop_connection();
        return -1;
    }
    // A failed request leaves the connection usable; the engine's err becomes errno, EIO when it
    // gives none.
    if (r.result < 0) {
        errno = r.err > 0 ? r.err : EIO;
        return -1;
    }
    return r.result;
}

// Turns a handle back into its slot: the low byte minus one is the index, and the whole handle
// must match. Handle 0, an index past NSLOTS or a stale generation gives null; e.g. 0x305 is slot
// 4 only while that slot holds generation 3.
AddrSlot *slot_of(uint32_t handle)
{
    uint32_t i = (handle & 0xff) - 1;
    if (handle == 0 || i >= NSLOTS || D.slots[i].handle != handle)
        return nullptr;
    return &D.slots[i];
}

// The put that fwwrite uses: one write per piece, or one FWW_WRITE request that carries the piece
// as its buffer. fw_write_pieces goes on only if the result equals n.
int put_piece(const void *piece, int n, void *)
{
    if (D.mode == DEV_CHAR) {
        ssize_t w;
        do {
            w = write(fwfd, piece, static_cast<size_t>(n));
        } while (w < 0 && errno == EINTR);
        return static_cast<int>(w);
    }
    return transact(FWW_WRITE, 0, nullptr, 0, piece, static_cast<size_t>(n), nullptr, nullptr, 0);
}

}  // namespace

const char *fw_device_path()
{
    // Resolving here lets a caller learn the path before opening; it changes nothing while the
    // device is open.
    resolve();
    return D.path.c_str();
}

int fwopen(int flags)
{
    // Opening twice is no error; it only makes sure a forked child has its own connection.
    if (D.open)
        return own_connection();
    resolve();
    if (D.mode == DEV_CHAR) {
        int fd = open(D.path.c_str(), O_RDWR | O_CLOEXEC | flags);
        if (fd < 0) {
            error(0, -1, "Unable to open '%s'", D.path.c_str());
            return -1;
        }
        fwfd = fd;
    } else {
        int s, nfd;
        // Cleared first so that only a refusal from this attempt counts.
        D.refused = false;
        if (engine_connect(&s, &nfd) < 0) {
            // The engine's own refusal of one connection too many is no
            // shortage of descriptors here.
            if (D.refused && errno == EMFILE)
                error(0, 0, "Unable to open '%s': the filter engine serves as many connections as it takes",
                      D.path.c_str());
            else
                error(0, -1, "Unable to open '%s'", D.path.c_str());
            // A refusal by the engine always reaches the caller as EMFILE, whatever err the engine
            // gave.
            errno = D.refused ? EMFILE : errno;
            return -1;
        }
        D.sock = s;
        D.pid = getpid();
        fwfd = nfd;
    }
    D.flags = flags;
    D.open = true;
    return 0;
}

int fwlock()
{
    if (ready(false) < 0)
        return -1;
    if (D.mode == DEV_CHAR)
        return lockf(fwfd, F_TLOCK, 0);
    // The engine's result is reduced to 0 or -1.
    return transact(FWW_LOCK, 0, nullptr, 0, nullptr, 0, nullptr, nullptr, 0) < 0 ? -1 : 0;
}

int fwunlock()
{
    if (ready(false) < 0)
        return -1;
    if (D.mode == DEV_CHAR)
        return lockf(fwfd, F_ULOCK, 0);
    return transact(FWW_UNLOCK, 0, nullptr, 0, nullptr, 0, nullptr, nullptr, 0) < 0 ? -1 : 0;
}

int fwclose()
{
    if (!D.open) {
        errno = EBADF;
        return -1;
    }
    if (D.sock >= 0) {
        // Our own connection ends for the engine even while a child still
        // holds a copy of it.
        if (D.pid == getpid())
            shutdown(D.sock, SHUT_RDWR);
        drop_connection();
    }
    if (fwfd >= 0)
        close(fwfd);
    fwfd = -1;
    D.open = false;
    // Resetting mode and path lets the next fwopen resolve the device afresh. Registered address
    // handles are kept across the close.
    D.mode = DEV_UNKNOWN;
    D.path.clear();
    return 0;
}

int fwioctl(uint32_t request, void *record)
{
    if (ready(true) < 0)
        return -1;
    // On a character device the record goes as it is; its address fields hold real addresses from
    // fw_addr.
    if (D.mode == DEV_CHAR)
        return ioctl(fwfd, request, record);
    // The record length comes from the request code, and void requests send none.
    size_t reclen = fw_ioc_dir(request) == FW_IOC_VOID ? 0 : fw_ioc_size(request);
    if (reclen && !record) {
        errno = EFAULT;
        return -1;
    }
    fw_bufref ref;
    // fw_req_buffer gives, for this request and record, the offset of the address field and the
    // byte counts to send and to receive.
    if (fw_req_buffer(fw_req_bycode(request), record, &ref) < 0)
        return -1;
    void *buf = nullptr;
    if (ref.send || ref.room) {
        uint32_t handle;
        // memcpy reads the handle whatever the alignment of the field.
        memcpy(&handle, static_cast<char *>(record) + ref.addr_off, sizeof handle);
        AddrSlot *s = slot_of(handle);
        // The record may not claim more than the caller registered.
        if (!s || ref.send > s->size || ref.room > s->size) {
            errno = EFAULT;
            return -1;
        }
        buf = s->ptr;
    }
    // Only in-out requests get the record copied back. The same registered buffer supplies the
    // bytes sent and takes the bytes returned.
    void *recout = fw_ioc_dir(request) == FW_IOC_INOUT ? record : nullptr;
    return transact(FWW_IOCTL, request, record, reclen, buf, ref.send, recout, buf, ref.room);
}

int fw_write_pieces(const void *data, int length, int (*put)(const void *piece, int n, void *arg), void *arg)
{
    // Every 4000-byte piece but the last is copied into piece beside its 4-byte trailer, so both
    // go in one put; the last goes straight from data without one. E.g. length 9000 gives two
    // 4004-byte puts, numbered 0 and 1, then 1000 bytes.
    if (length < 1)
        return 0;
    const auto *p = static_cast<const unsigned char *>(data);
    unsigned char piece[4004];
    for (int off = 0; off < length; off += 4000) {
        int chunk = std::min(4000, length - off);
        // A length that is an exact multiple of 4000 ends with a full piece and no trailer.
        if (off + chunk >= length) {
            if (put(p + off, chunk, arg) != chunk)
                return -1;
        } else {
            memcpy(piece, p + off, 4000);
            // The piece number is kept in one byte, so it wraps after 256 pieces.
            piece[4000] = static_cast<unsigned char>(off / 4000);
            piece[4001] = 26;
            piece[4002] = '+';
            piece[4003] = '<';
            if (put(piece, 4004, arg) != 4004)
                return -1;
        }
    }
    return length;
}

int fwwrite(const void *data, int length)
{
    // Checked before ready, so a zero length neither opens the device nor makes a child
    // connection.
    if (length < 1)
        return 0;
    if (ready(true) < 0)
        return -1;
    return fw_write_pieces(data, length, put_piece, nullptr);
}

int fwread(void *buf, int size)
{
    if (ready(true) < 0)
        return -1;
    if (size < 0) {
        errno = EINVAL;
        return -1;
    }
    if (D.mode == DEV_CHAR) {
        ssize_t r;
        do {
            r = read(fwfd, buf, static_cast<size_t>(size));
        } while (r < 0 && errno == EINTR);
        return static_cast<int>(r);
    }
    // Non-blocking mode comes from the open flags and is sent as FWW_NOWAIT; size becomes the room
    // the reply's buffer may fill.
    uint32_t how = D.flags & O_NONBLOCK ? FWW_NOWAIT : 0;
    return transact(FWW_READ, how, nullptr, 0, nullptr, 0, nullptr, buf, static_cast<size_t>(size));
}

uint32_t fw_addr(void *buf, size_t size)
{
    // The mode decides the kind of handle, so the device is resolved here even when it is not
    // open.
    resolve();
    if (D.mode == DEV_CHAR) {
        // A character device reads the caller's memory itself: the field
        // must hold the real address.
        auto a = reinterpret_cast<uintptr_t>(buf);
        // A pointer above 4 GiB cannot go in the 32-bit field, so EOVERFLOW.
        if (a > 0xffffffffu) {
            errno = EOVERFLOW;
            return 0;
        }
        return static_cast<uint32_t>(a);
    }
    // Takes the first free slot. The generation advances on each registration and skips 0, so a
    // released handle is not soon issued again; e.g. the first registration, in slot 0, gives
    // 0x101.
    for (int i = 0; i < NSLOTS; i++) {
        AddrSlot &s = D.slots[i];
        if (s.handle)
            continue;
        D.gen = (D.gen + 1) & 0xffffff;
        if (D.gen == 0)
            D.gen = 1;
        s.handle = D.gen << 8 | static_cast<uint32_t>(i + 1);
        s.ptr = buf;
        // A null buffer registers with size 0, so any request that names a byte count through it
        // fails with EFAULT.
        s.size = buf ? size : 0;
        return s.handle;
    }
    errno = ENOSPC;
    return 0;
}

void fw_addr_release(uint32_t handle)
{
    // An unknown or stale handle is ignored, so releasing the 0 of a failed fw_addr does nothing.
    if (AddrSlot *s = slot_of(handle))
        *s = AddrSlot{};
}

char **fw_getiflist()
{
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0) {
        error(0, -1, "Failed to create dgram socket");
        return nullptr;
    }
    // Room for n interface records; SIOCGIFCONF sets ifc_len to the bytes it filled.
    const int n = 288;
    auto *reqs = static_cast<ifreq *>(calloc(n, sizeof(ifreq)));
    if (!reqs) {
        close(s);
        error(0, 0, "Failed to allocate space for %d interfaces", n);
        return nullptr;
    }
    ifconf ifc{};
    ifc.ifc_len = static_cast<int>(n * sizeof(ifreq));
    ifc.ifc_req = reqs;
    if (ioctl(s, SIOCGIFCONF, &ifc) < 0) {
        error(0, -1, "Failed to get interface list (SIOCFIFCONF)");
        free(reqs);
        close(s);
        return nullptr;
    }
    close(s);
    std::vector<std::string> names;
    int count = ifc.ifc_len / static_cast<int>(sizeof(ifreq));
    for (int i = 0; i < count; i++) {
        // The buffer is one byte longer than IFNAMSIZ, so the name ends in a terminator even when
        // all IFNAMSIZ bytes are filled.
        char name[IFNAMSIZ + 1] = {0};
        memcpy(name, reqs[i].ifr_name, IFNAMSIZ);
        // Empty names, alias names with ':' and names already seen are skipped, since one
        // interface may appear once per address. The list keeps first-seen order.
        if (!*name || strchr(name, ':') || std::find(names.begin(), names.end(), name) != names.end())
            continue;
        names.emplace_back(name);
    }
    free(reqs);
    // calloc leaves a null after the last name as the list's end marker, and lets strlist_free
    // free a partly filled list.
    auto **list = static_cast<char **>(calloc(names.size() + 1, sizeof(char *)));
    if (!list) {
        error(0, 0, "Failed to allocate space for %d interfaces", static_cast<int>(names.size()));
        return nullptr;
    }
    for (size_t i = 0; i < names.size(); i++) {
        if (!(list[i] = strdup(names[i].c_str()))) {
            strlist_free(list);
            error(0, 0, "Failed to allocate space for %d interfaces", static_cast<int>(names.size()));
            return nullptr;
        }
    }
    return list;
}

int fw_kiflist(std::vector<fwif> *out)
{
    // Entries come in rounds. Each request gives the count already held in rec.count and gets back
    // up to FW_IFLIST_CHUNK entries, with rec.count now the number returned; a round that returns
    // none ends the loop.
    out->clear();
    for (;;) {
        fw_iflistrec rec{};
        rec.count = static_cast<uint32_t>(out->size());
        if (fwioctl(FWIFLIST, &rec) < 0)
            return -1;
        if (rec.count == 0)
            break;
        // A round that claims more than one chunk, or a total past 4096, is a protocol error,
        // which also stops the loop.
        if (rec.count > static_cast<uint32_t>(FW_IFLIST_CHUNK) || out->size() + rec.count > 4096) {
            errno = EPROTO;
            return -1;
        }
        for (uint32_t i = 0; i < rec.count; i++) {
            fwif e = rec.ifs[i];
            // Each name is made to end in a terminator, whatever the engine sent.
            e.name[sizeof e.name - 1] = '\0';
            out->push_back(e);
        }
    }
    return static_cast<int>(out->size());
}

int fw_reset_tables()
{
    // Tables are reset before the domain, and the second request is not made if the first fails.
    if (fwioctl(FWRESETTABS, nullptr) < 0 || fwioctl(FWRESETDOM, nullptr) < 0)
        return -1;
    return 0;
}

int fw_reset_hostaddr()
{
    char host[256] = "";
    // One byte is held back, so the name stays terminated even if gethostname cuts it off without
    // one.
    if (gethostname(host, sizeof host - 1) != 0) {
        error(0, -1, "Failed to get my hostname");
        return -1;
    }
    uint32_t addr = hostaddr(host);
    // A zero address is treated as failure and never sent.
    if (addr == 0) {
        error(0, 0, "Failed to get host address for %s", host);
        return -1;
    }
    return fwioctl(FWHOSTADDR, &addr) < 0 ? -1 : 0;
}

int fw_reset_tzoff()
{
    time_t now = time(nullptr);
    struct tm tm;
    if (!localtime_r(&now, &tm)) {
        error(0, 0, "Failed to get localtime");
        return -1;
    }
    // The offset in force now, summer time included.
    int32_t off = static_cast<int32_t>(tm.tm_gmtoff);
    // tm_gmtoff is seconds east of UTC; e.g. UTC+1 with summer time in force sends 7200.
    return fwioctl(FWTZOFF, &off) < 0 ? -1 : 0;
}
