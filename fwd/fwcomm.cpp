// The management connection: records, set-up, bounded transfers and the
// primitive values (see fwcomm.h).
#include "fwd/fwcomm.h"

#include "fwcrypto/qrx1.h"
#include "fwset/EncodeSet.h"
#include "fwset/fwset.h"
#include "fwsys/fwload.h"
#include "fwu/hostaddr.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <memory>

// ---- time constants -------------------------------------------------------

namespace {

// An environment variable that overrides one time, and the default used without it. time_rows is
// indexed by fwcomm_time, so its order must follow that enum.
struct TimeRow {
    const char *env;
    int dflt;  // ms
};
const TimeRow time_rows[FWT_COUNT] = {
    {"FWD_WAIT_MS", 25000},     {"FWD_CLOSE_WAIT_MS", 4000}, {"FWD_KEEPALIVE_MS", 5000},
    {"FWD_CONNECT_MS", 25000},  {"FWD_HANDSHAKE_MS", 60000}, {"FWD_REQUEST_MS", 600000},
    {"FWD_REPLY_MS", 600000},
};

// Unset, empty, trailing text, overflow, zero or negative all give -1, so the caller falls back to
// its default.
long env_positive(const char *name)
{
    const char *s = getenv(name);
    if (!s || !*s)
        return -1;
    char *end = nullptr;
    errno = 0;
    long v = strtol(s, &end, 10);
    if (errno || *end || v <= 0)
        return -1;
    return v;
}

} // namespace

int fwcomm_time_ms(fwcomm_time t)
{
    // An out-of-range index gives 0. An override is capped at 24 hours (86,400,000 ms) so it fits
    // an int; FWD_WAIT_MS=abc gives the default 25000.
    if (t < 0 || t >= FWT_COUNT)
        return 0;
    long v = env_positive(time_rows[t].env);
    if (v < 0)
        return time_rows[t].dflt;
    return static_cast<int>(std::min<long>(v, 24L * 3600 * 1000));
}

const char *fwcomm_time_env(fwcomm_time t)
{
    return t >= 0 && t < FWT_COUNT ? time_rows[t].env : "";
}

size_t fwcomm_maxbuf()
{
    long v = env_positive("FWD_MAXBUF");
    // The default is 64 << 20 = 67,108,864 bytes.
    return v < 0 ? size_t(64) << 20 : static_cast<size_t>(v);
}

int64_t fwcomm_now()
{
    timespec ts;
    // Monotonic, so deadlines do not move when the wall clock is set.
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// ---- records --------------------------------------------------------------

struct fwcomm_cipher {
    qrx1_stream rx;  // state 0: what we receive
    qrx1_stream tx;  // state 1: what we send
};

namespace {

// Indexed by descriptor; grown on first reference of a larger one.
std::vector<std::unique_ptr<fwcomm_conn>> conns;

// Scratch buffer for outgoing encryption, reused by every write.
std::vector<unsigned char> scratch;
// The most bytes held while corked, the largest piece enciphered at once into scratch, and the
// largest read allocated in one step.
constexpr size_t CHUNK = 64 * 1024;
// A large buffer is first given this much room, then doubled as its bytes
// arrive.
constexpr size_t GROW_FIRST = 1 << 20;

int64_t phase_ms(fwcomm_phase p)
{
    switch (p) {
    case FWP_HANDSHAKE: return fwcomm_time_ms(FWT_HANDSHAKE);
    case FWP_REQUEST: return fwcomm_time_ms(FWT_REQUEST);
    case FWP_REPLY: return fwcomm_time_ms(FWT_REPLY);
    // Only handshake, request and reply have a limit; 0 means no deadline.
    default: return 0;
    }
}

} // namespace

fwcomm_conn *fwcomm_get(int fd)
{
    // A negative descriptor gets this record, reset on each call, so nothing set on it persists.
    static fwcomm_conn bad;  // for a negative descriptor: never used for data
    if (fd < 0) {
        bad = fwcomm_conn{};
        return &bad;
    }
    // Resizing moves the unique_ptrs, not the records, so pointers returned earlier stay valid.
    if (static_cast<size_t>(fd) >= conns.size())
        conns.resize(fd + 1);
    if (!conns[fd])
        conns[fd] = std::make_unique<fwcomm_conn>();
    return conns[fd].get();
}

void fwcomm_reset(int fd)
{
    if (fd < 0 || static_cast<size_t>(fd) >= conns.size() || !conns[fd])
        return;
    // The cipher is freed and the record cleared but its slot is kept; new descriptors are reset
    // so a reused number does not inherit old keys, deadlines or held bytes.
    delete conns[fd]->cipher;
    *conns[fd] = fwcomm_conn{};
}

int fwcomm_close(int fd)
{
    herror("closing connection %d", fd);
    // Held bytes get one non-aborting try before the close; their failure is not reported.
    if (fd >= 0 && static_cast<size_t>(fd) < conns.size() && conns[fd] && !conns[fd]->out.empty())
        fwcomm_flush(fd, 0);
    fwcomm_reset(fd);
    return close(fd);
}

void WaitForClientAndClose(int fd)
{
    if (!fwcomm_get(fd)->out.empty())
        fwcomm_flush(fd, 0);
    // After flushing, this waits up to FWT_CLOSE_WAIT (4000 ms by default) for the peer. A result
    // above 0 means unread bytes, which the close discards; 0 covers both the time-out and a peer
    // that closed.
    int r = WaitOnFd(fd, 1, fwcomm_time_ms(FWT_CLOSE_WAIT));
    if (r > 0)
        herror("discarding unexpected data on fd = %d", fd);
    fwcomm_close(fd);
}

void fwcomm_setpeer(int fd, uint32_t addr) { fwcomm_get(fd)->peer = addr; }
uint32_t fwcomm_peer(int fd) { return fwcomm_get(fd)->peer; }
void fwcomm_setversion(int fd, int32_t version) { fwcomm_get(fd)->version = version; }
int32_t fwcomm_version(int fd)
{
    int32_t v = fwcomm_get(fd)->version;
    // 0 means no version recorded yet and reads as our own.
    return v ? v : FW_VERSION;
}

void fwcomm_phase_start(int fd, fwcomm_phase phase)
{
    fwcomm_conn *c = fwcomm_get(fd);
    c->phase = phase;
    int64_t ms = phase_ms(phase);
    // A phase without a limit clears the deadline, leaving each wait bounded only by FWT_WAIT.
    c->deadline = ms ? fwcomm_now() + ms : 0;
}

void fwcomm_set_deadline(int fd, int64_t deadline) { fwcomm_get(fd)->deadline = deadline; }

int fwcomm_setcrypto(int fd, const unsigned char *key, int dir)
{
    fwcomm_conn *c = fwcomm_get(fd);
    // A null key removes the cipher, so later bytes go as they are.
    if (!key) {
        delete c->cipher;
        c->cipher = nullptr;
        return 0;
    }
    // dir picks which state is built from key; the two peers must use opposite dir so one side's
    // tx matches the other's rx. key is read as 16 bytes.
    if (dir != 0 && dir != 1) {
        errno = EINVAL;
        return -1;
    }
    if (!c->cipher)
        c->cipher = new fwcomm_cipher;
    // State dir comes from the key; the key run once through it gives the
    // key of the other state. Reception uses state 0, sending state 1.
    qrx1_stream st[2];
    unsigned char k2[16];
    memcpy(k2, key, 16);
    qrx1_stream_init(&st[dir], key);
    // This advances st[dir] by 16 bytes before use. The peer advances its copy the same way, so
    // both ends stay in step.
    qrx1_stream_xor(&st[dir], k2, 16);
    qrx1_stream_init(&st[1 - dir], k2);
    c->cipher->rx = st[0];
    c->cipher->tx = st[1];
    return 0;
}

bool fwcomm_encrypted(int fd) { return fwcomm_get(fd)->cipher != nullptr; }

void comm_decrypt_buf(int fd, void *buf, size_t len)
{
    fwcomm_conn *c = fwcomm_get(fd);
    // The rx stream advances by len, so every received byte must be deciphered exactly once and in
    // arrival order.
    if (c->cipher && len)
        qrx1_stream_xor(&c->cipher->rx, static_cast<unsigned char *>(buf), len);
}

void comm_encrypt_buf(int fd, const void *in, void *out, size_t len)
{
    // in and out may be the same buffer.
    if (out != in && len)
        memcpy(out, in, len);
    comm_encrypt_inplace(fd, out, len);
}

void comm_encrypt_inplace(int fd, void *buf, size_t len)
{
    fwcomm_conn *c = fwcomm_get(fd);
    if (c->cipher && len)
        qrx1_stream_xor(&c->cipher->tx, static_cast<unsigned char *>(buf), len);
}

// ---- waits ----------------------------------------------------------------

int BytesToRead(int fd)
{
    int n = 0;
    // FIONREAD counts queued bytes; it gives 0 both for an idle socket and for a peer that has
    // closed.
    if (ioctl(fd, FIONREAD, &n) < 0) {
        herror("BytesToRead: ioctl(%d, FIONREAD) failed", fd);
        return -1;
    }
    return n;
}

// When set, consulted before each wait; a result of -2 falls through to poll.
fwcomm_wait_fn fwcomm_wait_hook = nullptr;

namespace {

// Polls fd for events at most ms; poll's result (0 time-out, -1 error
// other than EINTR, which is retried for the time left).
int poll_one(int fd, short events, int ms)
{
    if (fwcomm_wait_hook) {
        int r = fwcomm_wait_hook(fd, events, ms);
        if (r != -2)
            return r;
    }
    // The end is fixed once, so a retry after EINTR waits only for the time left.
    int64_t end = fwcomm_now() + ms;
    for (;;) {
        pollfd p{fd, events, 0};
        int left = static_cast<int>(std::max<int64_t>(0, end - fwcomm_now()));
        int r = poll(&p, 1, left);
        if (r < 0 && errno == EINTR)
            continue;
        // An unopened descriptor reports POLLNVAL as an event; it becomes -1 with EBADF instead of
        // "ready".
        if (r > 0 && (p.revents & POLLNVAL)) {
            errno = EBADF;
            return -1;
        }
        return r;
    }
}

// The wait allowed now on fd: the per-wait time, cut to the deadline; 0
// when the deadline has passed.
int wait_ms(int fd)
{
    // With FWT_WAIT at 25000 and the deadline 3000 ms away this gives 3000; a passed deadline
    // gives 0, and callers then give up without polling.
    int ms = fwcomm_time_ms(FWT_WAIT);
    int64_t dl = fwcomm_get(fd)->deadline;
    if (dl) {
        int64_t left = dl - fwcomm_now();
        if (left <= 0)
            return 0;
        ms = static_cast<int>(std::min<int64_t>(ms, left));
    }
    return ms;
}

[[noreturn]] void do_abort() { throw fw_abort(); }

// Sets errno, then with abort throws fw_abort (returning turns that into -1); otherwise returns
// -1.
int fail(int abort, int err)
{
    errno = err;
    if (abort)
        do_abort();
    return -1;
}

} // namespace

int WaitOnFd(int fd, int dir, int ms)
{
    // dir 1 waits to read, any other value to write. dir 2 returns poll's result; every other dir
    // returns BytesToRead on readiness, 0 on a time-out.
    int r = poll_one(fd, dir == 1 ? POLLIN : POLLOUT, ms);
    if (r <= 0 || dir == 2)
        return r;
    return BytesToRead(fd);
}

// ---- raw transfer ---------------------------------------------------------

int _readbuf(int fd, void *buf, size_t len, int abort)
{
    // Reads exactly len bytes or fails. errno is cleared so a 0 result leaves errno 0.
    errno = 0;
    if (len == 0)
        return 0;
    unsigned char *p = static_cast<unsigned char *>(buf);
    size_t got = 0;
    while (got < len) {
        ssize_t n = read(fd, p + got, len - got);
        if (n > 0) {
            // Deciphered as they come, while they are still in the cache;
            // the stream runs on, so this is the same as all at the end.
            comm_decrypt_buf(fd, p + got, n);
            got += n;
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // What is still held back goes out before we wait for the
            // answer to it.
            if (!fwcomm_get(fd)->out.empty()) {
                if (fwcomm_flush(fd, abort) < 0)
                    return -1;
                continue;
            }
            herror("_readbuf: waiting for %zu bytes", len - got);
            // Each stall gets its own wait_ms; without a deadline the total time is not bounded,
            // only each stall, by FWT_WAIT.
            int ms = wait_ms(fd);
            int r = ms > 0 ? poll_one(fd, POLLIN, ms) : 0;
            if (r > 0)
                continue;  // readable: data, or the peer closed (read says which)
            // A time-out is reported as EAGAIN.
            int err = r == 0 ? EAGAIN : errno;
            herror("_readbuf: giving up on %d", fd);
            return fail(abort, err);
        }
        int err = n == 0 ? EPIPE : errno;
        if (n == 0)
            herror("_readbuf: cannot read buf from %d: connection closed", fd);
        else
            herror("_readbuf: cannot read buf from %d: %s", fd, strerror(err));
        // End of file is logged as a closed connection and reported as ECONNRESET.
        return fail(abort, n == 0 ? ECONNRESET : err);
    }
    return 0;
}

namespace {

// Sends n bytes as they are (already enciphered), waiting while the peer
// takes them. 0, or fail().
int send_raw(int fd, const unsigned char *out, size_t piece, int abort)
{
    size_t sent = 0;
    herror("_writebuf: writing %zu bytes to %d", piece, fd);
    while (sent < piece) {
        // send: a peer that has gone raises no SIGPIPE; write for
        // descriptors that are not sockets.
        ssize_t n = send(fd, out + sent, piece - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == ENOTSOCK)
            n = write(fd, out + sent, piece - sent);
        if (n > 0) {
            herror("_writebuf: wrote %zd bytes", n);
            sent += n;
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            herror("_writebuf: going to wait for %zu more bytes", piece - sent);
            int ms = wait_ms(fd);
            int r = ms > 0 ? poll_one(fd, POLLOUT, ms) : 0;
            if (r > 0) {
                herror("_writebuf: %d is ready for writing", fd);
                continue;
            }
            herror("_writebuf: giving up on %d", fd);
            // The stream has advanced over bytes that never went out: the
            // connection cannot go on either way.
            return fail(abort, r == 0 ? EAGAIN : errno);
        }
        // A zero-byte send counts as a broken pipe.
        int err = n == 0 ? EPIPE : errno;
        herror("_readbuf: cannot write buf to %d: %s", fd, strerror(err));
        return fail(abort, err);
    }
    return 0;
}

} // namespace

int fwcomm_flush(int fd, int abort)
{
    fwcomm_conn *c = fwcomm_get(fd);
    if (c->out.empty())
        return 0;
    std::string out;
    // Taken out before sending, so a failed send leaves nothing held. These bytes are already
    // enciphered and must never be enciphered or sent again.
    out.swap(c->out);
    return send_raw(fd, reinterpret_cast<const unsigned char *>(out.data()), out.size(), abort);
}

// Corking nests: bytes are held until the outermost uncork.
void fwcomm_cork(int fd) { fwcomm_get(fd)->corked++; }

void fwcomm_uncork(int fd)
{
    fwcomm_conn *c = fwcomm_get(fd);
    // Flushes with abort at the last level, so it may throw fw_abort; an uncork at 0 is ignored.
    if (c->corked > 0 && --c->corked == 0)
        fwcomm_flush(fd, 1);
}

fwcomm_corked::~fwcomm_corked()
{
    // Left by an abort: nothing more is sent, the conversation is over.
    if (fd_ >= 0) {
        fwcomm_conn *c = fwcomm_get(fd_);
        if (c->corked > 0)
            c->corked--;
    }
}

void fwcomm_corked::done()
{
    int fd = fd_;
    // Cleared before uncorking, so if the flush throws, the destructor does not lower the count a
    // second time.
    fd_ = -1;
    fwcomm_uncork(fd);
}

int _writebuf(int fd, const void *buf, size_t len, int abort)
{
    if (len == 0)
        return 0;
    const unsigned char *in = static_cast<const unsigned char *>(buf);
    fwcomm_conn *c = fwcomm_get(fd);
    if (c->corked) {
        // Held bytes are enciphered as they are appended, which keeps the tx stream in send order.
        // A write that would pass CHUNK flushes what is held and then goes out directly: with 60
        // KiB held, an 8 KiB write sends the 60 KiB, then the 8 KiB.
        if (c->out.size() + len <= CHUNK) {
            size_t at = c->out.size();
            c->out.append(reinterpret_cast<const char *>(buf), len);
            comm_encrypt_inplace(fd, c->out.data() + at, len);
            return 0;
        }
        if (fwcomm_flush(fd, abort) < 0)
            return -1;
    } else if (!c->out.empty() && fwcomm_flush(fd, abort) < 0) {
        return -1;  // held bytes go first
    }
    // Enciphered data goes through scratch in CHUNK pieces so the caller's buffer is untouched;
    // plain data goes in one send_raw.
    bool enc = c->cipher != nullptr;
    size_t done = 0;
    while (done < len) {
        size_t piece = len - done;
        const unsigned char *out = in + done;
        if (enc) {
            piece = std::min(piece, CHUNK);
            scratch.resize(std::max(scratch.size(), piece));
            comm_encrypt_buf(fd, in + done, scratch.data(), piece);
            out = scratch.data();
        }
        if (send_raw(fd, out, piece, abort) < 0)
            return -1;
        done += piece;
    }
    return 0;
}

// ---- aborting family ------------------------------------------------------

int32_t ReadInt(int fd)
{
    uint32_t v;
    _readbuf(fd, &v, 4, 1);
    // The wire carries a big-endian 32-bit value. On failure fw_abort is thrown before the return.
    return static_cast<int32_t>(ntohl(v));
}

void WriteInt(int fd, int32_t v)
{
    uint32_t n = htonl(static_cast<uint32_t>(v));
    _writebuf(fd, &n, 4, 1);
}

namespace {

// An announced length, checked against max before anything is allocated.
size_t read_length(int fd, size_t max, const char *who)
{
    int32_t n = ReadInt(fd);
    // Checked before anything is allocated, so an announced length never makes us reserve more
    // than max; a negative length fails too, with EMSGSIZE.
    if (n < 0 || static_cast<size_t>(n) > max) {
        herror("%s: bad length %d (at most %zu)", who, n, max);
        fail(1, EMSGSIZE);
    }
    return static_cast<size_t>(n);
}

// n bytes into out, which grows as they arrive.
void read_growing(int fd, std::string *out, size_t n)
{
    out->clear();
    // Larger reads grow by GROW_FIRST, then by the size reached. 5 MiB arrives as 1, 1, 2 and 1
    // MiB pieces, so memory follows the bytes actually received.
    if (n <= CHUNK) {
        out->resize(n);
        _readbuf(fd, out->data(), n, 1);
        return;
    }
    while (out->size() < n) {
        size_t at = out->size();
        size_t piece = std::min(n - at, std::max(GROW_FIRST, at));
        out->resize(at + piece);
        _readbuf(fd, out->data() + at, piece, 1);
    }
}

} // namespace

std::string ReadBuf(int fd, size_t max)
{
    size_t n = read_length(fd, max, "ReadBuf");
    std::string out;
    read_growing(fd, &out, n);
    return out;
}

size_t ReadBuf(int fd, void *buf, size_t room)
{
    int32_t n = ReadInt(fd);
    if (n < 0) {
        herror("ReadBuf: bad length %d", n);
        fail(1, EMSGSIZE);
    }
    // Too long for room: the body is left unread.
    if (static_cast<size_t>(n) > room) {
        herror("ReadBuf: given buffer too short: %zu < %d", room, n);
        fail(1, EMSGSIZE);
    }
    _readbuf(fd, buf, n, 1);
    return n;
}

void WriteBuf(int fd, const void *buf, size_t len)
{
    // The length goes out as an int32, so it must fit in one.
    if (len > 0x7fffffff)
        fail(1, EMSGSIZE);
    WriteInt(fd, static_cast<int32_t>(len));
    _writebuf(fd, buf, len, 1);
}

void WriteBuf(int fd, const std::string &buf) { WriteBuf(fd, buf.data(), buf.size()); }

std::optional<std::string> ReadString(int fd, size_t max)
{
    size_t n = read_length(fd, max, "ReadString");
    // Length 0 is the null string (nullopt); "" is sent as length 1, a lone NUL. The final NUL is
    // required and removed, and NULs inside are kept.
    if (n == 0)
        return std::nullopt;
    std::string s;
    read_growing(fd, &s, n);
    if (s.back() != '\0') {
        herror("ReadString: NULL character not found");
        fail(1, EPROTO);
    }
    s.pop_back();
    return s;
}

void WriteString(int fd, const char *s)
{
    // A null string goes as length 0.
    if (!s)
        WriteInt(fd, 0);
    else
        WriteBuf(fd, s, strlen(s) + 1);
}

void WriteString(int fd, const std::string &s) { WriteBuf(fd, s.c_str(), s.size() + 1); }

std::vector<uint32_t> ReadIntArray(int fd, size_t maxbytes)
{
    size_t n = read_length(fd, maxbytes, "ReadIntArray");
    if (n % 4) {
        herror("ReadIntArray: length %zu is not a multiple of 4", n);
        fail(1, EPROTO);
    }
    std::vector<uint32_t> v;
    size_t done = 0;
    while (done < n / 4) {
        // Grows like read_growing, counted in values: the first step is GROW_FIRST / 4 = 262,144
        // values, and each piece is turned to host order after it arrives.
        size_t piece = std::min(n / 4 - done, std::max(GROW_FIRST / 4, done));
        v.resize(done + piece);
        _readbuf(fd, v.data() + done, piece * 4, 1);
        for (size_t i = done; i < done + piece; i++)
            v[i] = ntohl(v[i]);
        done += piece;
    }
    return v;
}

void WriteIntArray(int fd, const uint32_t *v, size_t n)
{
    // Sent through a scratch array in network order, one piece at a time.
    static std::vector<uint32_t> net;
    // The byte count n * 4 must fit the int32 length; values are converted CHUNK / 4 = 16,384 at a
    // time.
    if (n > 0x7fffffff / 4)
        fail(1, EMSGSIZE);
    WriteInt(fd, static_cast<int32_t>(n * 4));
    for (size_t at = 0; at < n;) {
        size_t piece = std::min(n - at, CHUNK / 4);
        net.resize(std::max(net.size(), piece));
        for (size_t i = 0; i < piece; i++)
            net[i] = htonl(v[at + i]);
        _writebuf(fd, net.data(), piece * 4, 1);
        at += piece;
    }
}

fwset *ReadFwset(int fd, fwset *ns)
{
    std::string b = ReadBuf(fd);
    // An empty buffer means no set was sent; a decoding failure also gives nullptr and is only
    // logged.
    if (b.empty())
        return nullptr;
    fwset *s = DecodeFwset(b.data(), static_cast<int>(b.size()), ns);
    if (!s)
        herror("ReadFwset: failed");
    return s;
}

int WriteFwset(int fd, fwset *set, fwset *ns)
{
    int len = 0;
    char *enc = set ? EncodeFwset(set, &len, 0, ns) : nullptr;
    std::unique_ptr<char, decltype(&free)> hold(enc, free);
    // A null set or an empty or failed encoding goes as length 0, which the reader sees as no set;
    // the result is 1 only when a set was sent.
    if (!enc || len <= 0) {
        WriteInt(fd, 0);
        return 0;
    }
    WriteBuf(fd, enc, len);
    return 1;
}

// ---- returning family -----------------------------------------------------

namespace {

// Runs an aborting call and gives 0, or -1 with errno set by fail or ENOMEM after bad_alloc; other
// exceptions pass through.
template <class F> int returning(F &&f)
{
    try {
        f();
        return 0;
    } catch (const fw_abort &) {
        return -1;
    } catch (const std::bad_alloc &) {
        errno = ENOMEM;
        return -1;
    }
}

} // namespace

int readint(int fd, int32_t *v)
{
    return returning([&] { *v = ReadInt(fd); });
}

int writeint(int fd, int32_t v)
{
    return returning([&] { WriteInt(fd, v); });
}

int readbuf(int fd, std::string *out, size_t max)
{
    return returning([&] { *out = ReadBuf(fd, max); });
}

int writebuf(int fd, const void *buf, size_t len)
{
    return returning([&] { WriteBuf(fd, buf, len); });
}

int readstring(int fd, std::optional<std::string> *out, size_t max)
{
    return returning([&] {
        int32_t n = ReadInt(fd);
        if (n < 0 || static_cast<size_t>(n) > max) {
            herror("readstring: bad length %d (at most %zu)", n, max);
            fail(1, EMSGSIZE);
        }
        if (n == 0) {
            *out = std::nullopt;
            return;
        }
        std::string s;
        read_growing(fd, &s, n);
        if (s.back() != '\0') {
            herror("readstring: NULL character not found");
            fail(1, EPROTO);
        }
        s.pop_back();
        *out = std::move(s);
    });
}

int writestring(int fd, const char *s)
{
    return returning([&] { WriteString(fd, s); });
}

int readfwset(int fd, fwset **out, fwset *ns)
{
    *out = nullptr;
    std::string b;
    if (readbuf(fd, &b) < 0)
        return -1;
    // 0 with *out null both for no set and for a set that did not decode; -1 only when the
    // transfer failed.
    if (b.empty())
        return 0;
    *out = DecodeFwset(b.data(), static_cast<int>(b.size()), ns);
    if (!*out)
        herror("readfwset: failed");
    return 0;
}

int writefwset(int fd, fwset *set, fwset *ns)
{
    int sent = 0;
    if (returning([&] { sent = WriteFwset(fd, set, ns); }) < 0)
        return -1;
    // -1 on failure, 0 when no set went, 1 when one did.
    return sent;
}

// ---- set-up ---------------------------------------------------------------

namespace {

int set_nonblock(int fd)
{
    int on = 1;
    // Every read and write relies on the EAGAIN path with its poll, which needs this.
    return ioctl(fd, FIONBIO, &on);
}

// The conversation is a run of small messages each answered before the
// next: sent at once, never held back for the previous one's ACK.
void set_nodelay(int fd)
{
    int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

uint32_t sock_addr(int fd, bool peer)
{
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    int r = peer ? getpeername(fd, reinterpret_cast<sockaddr *>(&ss), &len)
                 : getsockname(fd, reinterpret_cast<sockaddr *>(&ss), &len);
    // A failure or a non-IPv4 socket gives 0; otherwise the address in network order.
    if (r < 0 || ss.ss_family != AF_INET)
        return 0;
    return reinterpret_cast<sockaddr_in *>(&ss)->sin_addr.s_addr;
}

} // namespace

int fw_establish_addr(uint32_t addr, int port, int flags)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    if (flags & FW_REUSEADDR) {
        int on = 1;
        if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) < 0)
            error(0, 0, "SO_REUSEADDR: failed");
    }
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(static_cast<uint16_t>(port));
    sin.sin_addr.s_addr = addr;
    // addr is in network order. errno is kept across the close so the caller sees why bind or
    // listen failed.
    if (bind(fd, reinterpret_cast<sockaddr *>(&sin), sizeof sin) < 0 || listen(fd, 5) < 0) {
        int err = errno;
        close(fd);
        errno = err;
        return -1;
    }
    // Clears whatever record an earlier holder of this descriptor number left.
    fwcomm_reset(fd);
    return fd;
}

int fw_establish(int port, int flags) { return fw_establish_addr(htonl(INADDR_ANY), port, flags); }

int fw_local_port(int fd)
{
    sockaddr_in sin{};
    socklen_t len = sizeof sin;
    if (getsockname(fd, reinterpret_cast<sockaddr *>(&sin), &len) < 0 || sin.sin_family != AF_INET)
        return -1;
    return ntohs(sin.sin_port);
}

int fw_get_connection(int lfd)
{
    int fd;
    do
        fd = accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        error(0, -1, "fw_get_connection: accept failed on %d", lfd);
        return -1;
    }
    fwcomm_reset(fd);
    // A connection that cannot be made non-blocking is closed, since every transfer depends on it.
    if (set_nonblock(fd) < 0) {
        int err = errno;
        error(0, -1, "fw_get_connection: nonblock ioctl on %d failed", fd);
        close(fd);
        errno = err;
        return -1;
    }
    set_nodelay(fd);
    fwcomm_setpeer(fd, sock_addr(fd, true));
    // The handshake limit runs from the accept.
    fwcomm_phase_start(fd, FWP_HANDSHAKE);
    return fd;
}

int fw_get_connected_tcp_ms(uint32_t addr, int port, int ms)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    fwcomm_reset(fd);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(static_cast<uint16_t>(port));
    sin.sin_addr.s_addr = addr;
    int r = connect(fd, reinterpret_cast<sockaddr *>(&sin), sizeof sin);
    // The connect finishes in the background; SO_ERROR then gives its result, and a time-out is
    // reported as EAGAIN.
    if (r < 0 && errno == EINPROGRESS) {
        int p = poll_one(fd, POLLOUT, ms);
        int err = 0;
        socklen_t len = sizeof err;
        if (p == 0)
            err = EAGAIN;
        else if (p < 0)
            err = errno;
        else if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) < 0)
            err = errno;
        if (err) {
            close(fd);
            errno = err;
            return -1;
        }
    } else if (r < 0) {
        int err = errno;
        close(fd);
        errno = err;
        return -1;
    }
    set_nodelay(fd);
    // The recorded peer is the address dialled; the handshake phase is started by call_addr, not
    // here.
    fwcomm_setpeer(fd, addr);
    return fd;
}

int fw_get_connected_tcp(uint32_t addr, int port, int secs)
{
    // secs of 0 or less uses FWT_CONNECT, 25000 ms by default.
    return fw_get_connected_tcp_ms(addr, port, secs > 0 ? secs * 1000 : fwcomm_time_ms(FWT_CONNECT));
}

namespace {

int call_addr(uint32_t addr, int port, int secs)
{
    int fd = fw_get_connected_tcp(addr, port, secs);
    if (fd < 0)
        return -1;
    fwcomm_phase_start(fd, FWP_HANDSHAKE);
    // The version is held back to leave with the command code.
    fwcomm_conn *c = fwcomm_get(fd);
    // With corked raised, writeint only appends the four bytes to out. Lowering the count directly
    // instead of calling fwcomm_uncork flushes nothing, so they go out ahead of the next write or
    // flush.
    c->corked++;
    int r = writeint(fd, FW_VERSION);
    c->corked--;
    if (r < 0) {
        int err = errno;
        fwcomm_close(fd);
        errno = err;
        return -1;
    }
    // Our own version until fw_get_version lowers it to the peer's.
    fwcomm_setversion(fd, FW_VERSION);
    return fd;
}

} // namespace

int fw_callsocket(const char *host, int port, int secs)
{
    uint32_t addr = 0;
    // Text starting with a digit must be a dotted address; unparsable text, like a name hostaddr
    // does not resolve, leaves 0 and fails with ENOENT. So does 0.0.0.0.
    if (host && isdigit(static_cast<unsigned char>(*host))) {
        in_addr a;
        if (inet_pton(AF_INET, host, &a) == 1)
            addr = a.s_addr;
    } else if (host) {
        addr = hostaddr(host);
    }
    if (!addr) {
        errno = ENOENT;
        return -1;
    }
    return call_addr(addr, port, secs);
}

int fw_callsocket_fwobj(const char *host, int port, int secs)
{
    std::vector<uint32_t> addrs;
    // A name known to fwhostaddrs is dialled at its first address; everything else goes through
    // fw_callsocket.
    if (host && !isdigit(static_cast<unsigned char>(*host)) && fwhostaddrs(host, &addrs) > 0 &&
        !addrs.empty())
        return call_addr(addrs[0], port, secs);
    return fw_callsocket(host, port, secs);
}

int fw_get_version(int fd)
{
    int32_t v;
    if (readint(fd, &v) < 0) {
        int err = errno;
        fwcomm_close(fd);
        errno = err;
        return -1;
    }
    // The lower of the two versions is used; after a failure the descriptor is already closed.
    fwcomm_setversion(fd, std::min(v, FW_VERSION));
    return 0;
}

int fw_send_ip(int fd)
{
    if (fwcomm_version(fd) < FW_VERSION)
        return 0;
    // Converted to host order here and back by writeint, so the wire carries the address bytes in
    // network order.
    if (writeint(fd, static_cast<int32_t>(ntohl(sock_addr(fd, false)))) < 0) {
        int err = errno;
        fwcomm_close(fd);
        errno = err;
        return -1;
    }
    return 0;
}

int fw_recv_ip(int fd)
{
    uint32_t sockpeer = sock_addr(fd, true);
    if (fwcomm_version(fd) >= FW_VERSION) {
        int32_t claim;
        if (readint(fd, &claim) < 0) {
            int err = errno;
            fwcomm_close(fd);
            errno = err;
            return -1;
        }
        uint32_t c = htonl(static_cast<uint32_t>(claim));
        fwcomm_get(fd)->claimed = c;
        // A mismatch is only logged: the claim is kept in claimed, and peer is always the socket's
        // own view.
        if (c != sockpeer) {
            char a[16], b[16];
            herror("fw_exchange_ips: peer on %d says it is %s, the socket says %s", fd, ipaddr(a, c),
                   ipaddr(b, sockpeer));
        }
    } else if (!sockpeer) {
        sockaddr_storage ss;
        socklen_t len = sizeof ss;
        // With an older peer and no socket address, getpeername checks that the socket is still
        // connected; failure closes it.
        if (getpeername(fd, reinterpret_cast<sockaddr *>(&ss), &len) < 0) {
            int err = errno;
            fwcomm_close(fd);
            errno = err;
            return -1;
        }
    }
    fwcomm_setpeer(fd, sockpeer);
    return 0;
}

int fw_exchange_ips(int fd)
{
    // Each side sends its four bytes before it reads, so both ends can call this at the same time.
    return fw_send_ip(fd) < 0 ? -1 : fw_recv_ip(fd);
}
