// The log file: writing records and synchronisation blocks, and the reader
// that finds its way through torn records and garbage.
//
// The reader keeps its own buffer over the stream, large enough for a whole
// record (16 + 65536 bytes) and a synchronisation block behind it, so that
// it can look ahead to tell a synchronisation block from data that merely
// contains the bytes "CNYS", and can give back a record that the end of the
// file cut short. The buffer is allocated once; no length read from the
// file ever sizes an allocation.
#include "fwlog/fwlogfile.h"

#include "fwu/error.h"
#include "fwu/fwfile.h"
#include "fwu/hostaddr.h"
#include "fwu/stime.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

namespace {

// Reader buffer: compacted before a record is read word by word when more
// than half is used, so such a record attempt always has half of it
// (128 KiB) to work in; and as damaged bytes are skipped. Records held whole in the buffer are handed out
// where they lie.
constexpr size_t RBUF = 1 << 18;
// Torn records dropped in one call before the reader gives up.
constexpr int MAX_TORN = 100;

struct Reader {
    FILE *fp = nullptr;
    bool regular = false;          // a regular file: read ahead in large pieces
    std::unique_ptr<unsigned char[]> buf;
    size_t pos = 0, end = 0;       // unread bytes are buf[pos, end)
    size_t clean = 0;              // no word in [pos, clean) reads "CNYS"
    unsigned long long fetched = 0;  // bytes taken from the stream so far
    bool synced = false;           // a synchronisation block was just crossed
    unsigned char data[LOG_MAXREAD];
};

struct LogState {
    FILE *fp = nullptr;
    std::string path;
    bool writing = false;
    dev_t dev = 0;
    ino_t ino = 0;
    int recnum = 0;
    bool follow = false;
    bool myaddr_known = false;
    uint32_t myaddr = 0;
    log_sender_t sender = nullptr;
    int notify = -1;  // inotify on the log's directory, for log_wait_change
    Reader rd;
};

LogState L;

void reader_reset(Reader &r, FILE *fp)
{
    r.fp = fp;
    r.pos = r.end = r.clean = 0;
    r.fetched = 0;
    r.synced = false;
    r.regular = false;
    if (fp) {
        struct stat st;
        r.regular = fstat(fileno(fp), &st) == 0 && S_ISREG(st.st_mode);
    }
}

void reader_attach(Reader &r, FILE *fp)
{
    if (!r.buf)
        r.buf.reset(new unsigned char[RBUF]);
    if (r.fp != fp)
        reader_reset(r, fp);
}

// Makes n bytes available at pos if the stream has them; returns how many
// are (at most n).
size_t avail(Reader &r, size_t n)
{
    while (r.end - r.pos < n && r.end < RBUF) {
        size_t want = r.regular ? RBUF - r.end : std::min(RBUF - r.end, n - (r.end - r.pos));
        size_t got = fread(r.buf.get() + r.end, 1, want, r.fp);
        if (got == 0)
            break;
        r.end += got;
        r.fetched += got;
    }
    return std::min(n, r.end - r.pos);
}

uint32_t word_at(const Reader &r, size_t off)
{
    return log_get32(r.buf.get() + off);
}

const uint32_t SYNC_WORD = 0x434e5953;  // "CNYS" read big-endian

// At pos stands "CNYS". Returns the length of the synchronisation block
// tail that starts there (8 plus its count), 0 when the words do not
// continue the pattern (data that happens to spell "CNYS"), or -1 when the
// stream ends before that can be told while following a growing file.
int sync_at(Reader &r)
{
    size_t have = avail(r, 8);
    if (have < 8)
        return L.follow ? -1 : 0;
    uint32_t c = word_at(r, r.pos + 4);
    if (c > 56 || c % 8)
        return 0;
    have = avail(r, 8 + c);
    for (uint32_t k = 8; k <= c; k += 8) {
        if (have < k + 8)
            return L.follow ? -1 : 0;
        if (word_at(r, r.pos + k) != SYNC_WORD || word_at(r, r.pos + k + 4) != c - k)
            return 0;
    }
    return static_cast<int>(8 + c);
}

// At a word that may open a synchronisation block: 1 when one opens there
// (the reader is then past it), 0 when the word is data, -1 at the end of
// the stream.
int cross_sync(Reader &r)
{
    if (word_at(r, r.pos) != SYNC_WORD)
        return 0;
    int s = sync_at(r);
    if (s <= 0)
        return s;
    r.pos += static_cast<size_t>(s);
    r.synced = true;
    return 1;
}

// Reads n bytes (a multiple of 4) word by word into dst (or skips them when
// dst is null). Returns n, 0 when a synchronisation block was crossed (the
// block is skipped; a data read right after one also returns 0), or -1 at
// the end of the stream.
int lread(Reader &r, unsigned char *dst, size_t n, bool header)
{
    if (header)
        r.synced = false;
    else if (r.synced)
        return 0;
    avail(r, n + LOG_SYNC_SIZE);
    for (size_t i = 0; i < n; i += 4) {
        if (r.end - r.pos < 4 && avail(r, 4) < 4)
            return -1;
        if (int c = cross_sync(r))
            return c < 0 ? -1 : 0;
        if (dst)
            memcpy(dst + i, r.buf.get() + r.pos, 4);
        r.pos += 4;
    }
    return static_cast<int>(n);
}

void compact(Reader &r)
{
    if (r.pos > RBUF / 2) {
        r.clean = r.clean > r.pos ? r.clean - r.pos : 0;
        memmove(r.buf.get(), r.buf.get() + r.pos, r.end - r.pos);
        r.end -= r.pos;
        r.pos = 0;
    }
}

// Skips words up to and over the next synchronisation block. 0 when one was
// crossed, -1 at the end of the stream.
int skip_to_sync(Reader &r)
{
    for (;;) {
        // What is skipped is dropped from the buffer as it goes: a damaged
        // stretch longer than the buffer must not look like the end of the
        // stream.
        compact(r);
        if (avail(r, 4) < 4)
            return -1;
        if (int c = cross_sync(r))
            return c < 0 ? -1 : 0;
        r.pos += 4;
    }
}

uint32_t myaddr()
{
    if (!L.myaddr_known) {
        L.myaddr = getmyipaddr();
        L.myaddr_known = true;
    }
    return L.myaddr;
}

// Appends header and data to the file in one gathered write, after padding
// the file with NUL bytes to a 4-byte boundary.
int file_append(const void *hx, int hlen, const void *data, int dlen, bool quiet_pad)
{
    if (fflush(L.fp) != 0)
        return -1;
    int fd = fileno(L.fp);
    off_t off = lseek(fd, 0, SEEK_END);
    if (off < 0)
        return -1;
    if (off % 4) {
        if (!quiet_pad)
            error(0, 0, "log_add: log file not aligned: rounding");
        static const char zeros[4] = {0, 0, 0, 0};
        size_t pad = static_cast<size_t>(4 - off % 4);
        if (write(fd, zeros, pad) != static_cast<ssize_t>(pad))
            return -1;
    }
    iovec iov[2] = {{const_cast<void *>(hx), static_cast<size_t>(hlen)},
                    {const_cast<void *>(data), static_cast<size_t>(dlen)}};
    ssize_t want = hlen + dlen;
    ssize_t w;
    do {
        w = writev(fd, iov, dlen > 0 ? 2 : 1);
    } while (w < 0 && errno == EINTR);
    if (w != want) {
        error(0, w < 0 ? -1 : 0, "log_add:writev failed");
        if (w >= 0)
            errno = EIO;
        return -1;
    }
    return 0;
}

void sys_header(fwlogrec *h)
{
    memset(h, 0, sizeof *h);
    h->type = LOG_T_LOG;
    h->orig = myaddr();
    h->time = static_cast<uint32_t>(fw_now());
    h->format = LOG_F_LOGSYS;
    h->ifact = LOG_IFACT_SELF;
    h->dir = 0;
}

}  // namespace

FILE *log_fp()
{
    return L.fp;
}

const char *log_filename()
{
    return L.path.c_str();
}

int log_close()
{
    if (!L.fp)
        return -1;
    int rc = fclose(L.fp);
    L.fp = nullptr;
    if (L.notify >= 0)
        close(L.notify);
    L.notify = -1;
    L.path.clear();
    L.writing = false;
    L.dev = 0;
    L.ino = 0;
    reader_reset(L.rd, nullptr);
    return rc == 0 ? 0 : -1;
}

int log_open(const char *name, const char *mode)
{
    if (L.fp)
        log_close();
    L.recnum = 0;
    if (!mode || !*mode)
        mode = "r";
    bool reading = mode[0] == 'r' && !strchr(mode, '+');
    const char *file = name;
    if (!file) {
        const char *env = getenv("FWLOGFILE");
        file = env && *env ? env : "fw.log";
    }
    FILE *fp = nullptr;
    std::string path;
    if (reading && name) {
        fp = fopen(name, "r");
        if (fp)
            path = name;
    }
    if (!fp) {
        char *p = fw_filename(nullptr, "log", file, nullptr, nullptr, nullptr);
        if (!p)
            return -1;
        path = p;
        free(p);
        fp = fopen(path.c_str(), reading ? "r" : mode);
        if (!fp)
            return -1;
    }
    struct stat st;
    if (fstat(fileno(fp), &st) == 0 && S_ISDIR(st.st_mode)) {
        // A directory opens for reading but holds no log.
        fclose(fp);
        errno = EISDIR;
        return -1;
    }
    L.fp = fp;
    L.path = path;
    L.writing = !reading;
    if (fstat(fileno(fp), &st) == 0) {
        L.dev = st.st_dev;
        L.ino = st.st_ino;
    }
    reader_reset(L.rd, nullptr);
    if (L.writing) {
        fwlogrec h;
        sys_header(&h);
        unsigned char data[16];
        int len = log_sysdata(LOGSYS_SENDING, "localhost", data, sizeof data);
        h.len = static_cast<uint16_t>(len);
        unsigned char hx[FWLOGREC_SIZE];
        fwlogrec2x(&h, hx);
        if (log_sync() < 0 || file_append(hx, FWLOGREC_SIZE, data, len, false) < 0) {
            int saved = errno;
            log_close();
            errno = saved;
            return -1;
        }
    }
    return 0;
}

int log_sync()
{
    if (!L.fp) {
        errno = EBADF;
        return -1;
    }
    fwlogrec h;
    memset(&h, 0, sizeof h);
    h.type = LOG_T_SYNC;
    h.len = LOG_SYNC_SIZE;
    h.time = static_cast<uint32_t>(fw_now());
    unsigned char blk[FWLOGREC_SIZE + LOG_SYNC_SIZE];
    fwlogrec2x(&h, blk);
    for (int k = 0; k < 8; k++) {
        memcpy(blk + FWLOGREC_SIZE + 8 * k, log_sync_magic, 4);
        log_put32(blk + FWLOGREC_SIZE + 8 * k + 4, static_cast<uint32_t>(56 - 8 * k));
    }
    if (file_append(blk, FWLOGREC_SIZE, blk + FWLOGREC_SIZE, LOG_SYNC_SIZE, true) < 0)
        return -1;
    return fsync(fileno(L.fp)) == 0 || errno == EINVAL ? 0 : -1;
}

int log_flush()
{
    if (!L.fp)
        return 0;
    return fflush(L.fp) == 0 ? 0 : -1;
}

void log_set_sender(log_sender_t fn)
{
    L.sender = fn;
}

void log_set_myaddr(uint32_t addr)
{
    L.myaddr = addr;
    L.myaddr_known = true;
}

// A log-info record carries the policy's whole log structure, which the
// engine accepts up to LOG_MAXREAD bytes; every other record is limited to
// LOG_MAXDATA. Refusing a large log-info record would leave every record of
// that policy without its formats.
static int log_maxdata(const fwlogrec *h)
{
    return h->type == LOG_T_LOG && h->format == LOG_F_LOGINFO ? LOG_MAXREAD : LOG_MAXDATA;
}

int log_add(fwlogrec *h, const void *data, int len)
{
    static unsigned char dx[LOG_MAXREAD];
    if (len < 0 || logdata2x(data, len, dx, log_maxdata(h)) < 0) {
        error(0, 0, "log_add: log data export failed");
        errno = EINVAL;
        return -1;
    }
    h->len = static_cast<uint16_t>(len);
    unsigned char hx[FWLOGREC_SIZE];
    fwlogrec2x(h, hx);
    if (L.sender) {
        if (L.sender(hx, FWLOGREC_SIZE, dx, len) == 0)
            return 0;
        // The server is gone: the record goes to the local file instead.
        if (!L.fp && log_open(nullptr, "a") < 0)
            return -1;
    }
    if (!L.fp || !L.writing) {
        errno = EBADF;
        return -1;
    }
    return file_append(hx, FWLOGREC_SIZE, dx, len, false);
}

int log_add_sys(int kind, const char *name)
{
    fwlogrec h;
    sys_header(&h);
    unsigned char data[LOG_MAXDATA];
    int len = log_sysdata(kind, name, data, sizeof data);
    if (len < 0)
        return -1;
    return log_add(&h, data, len);
}

void log_reader_reset()
{
    reader_reset(L.rd, nullptr);
}

int log_get(fwlogrec *h, void *buf, int size)
{
    if (!L.fp) {
        errno = EBADF;
        return -1;
    }
    return log_get_fp(h, buf, size, L.fp);
}

namespace {

// Moves r.clean on to the first word at or after it that reads "CNYS", or
// to the last whole word the buffer holds. Positions in the buffer are
// multiples of 4 where records and words start.
[[gnu::noinline]] void scan_clean(Reader &r)
{
    const unsigned char *b = r.buf.get();
    size_t stop = r.end & ~size_t{3};
    size_t i = r.clean;
    while (i < stop) {
        const void *c = memchr(b + i, log_sync_magic[0], stop - i);
        if (!c) {
            i = stop;
            break;
        }
        size_t w = static_cast<size_t>(static_cast<const unsigned char *>(c) - b) & ~size_t{3};
        if (memcmp(b + w, log_sync_magic, 4) == 0) {
            i = w;
            break;
        }
        i = w + 4;
    }
    r.clean = i;
}

// The record at the reader's place when the buffer holds all of it, it is
// a record of a kind every reader takes as it stands (type 1 or 2, a length
// that is a multiple of 4, 1 to size bytes) and none of its words reads
// "CNYS" (those need the word-by-word look for a synchronisation block):
// its data, with the header in *h and the reader past it. Null otherwise:
// the careful reading below then takes the record.
inline const unsigned char *whole_record(Reader &r, fwlogrec *h, int size)
{
    size_t have = r.end - r.pos;
    if (have < static_cast<size_t>(FWLOGREC_SIZE) || r.pos % 4)
        return nullptr;
    const unsigned char *b = r.buf.get() + r.pos;
    unsigned type = static_cast<unsigned>(b[0] << 8 | b[1]);
    size_t len = static_cast<size_t>(b[2] << 8 | b[3]);
    if ((type != LOG_T_LOG && type != LOG_T_IFLIST) || len == 0 || len % 4 ||
        len > static_cast<size_t>(size) || len > static_cast<size_t>(LOG_MAXREAD) || have < FWLOGREC_SIZE + len)
        return nullptr;
    size_t rec_end = r.pos + FWLOGREC_SIZE + len;
    if (r.clean < r.pos)
        r.clean = r.pos;
    if (r.clean < rec_end) {
        scan_clean(r);
        if (r.clean < rec_end)
            return nullptr;
    }
    x2fwlogrec(b, h);
    r.pos += FWLOGREC_SIZE + len;
    r.synced = false;
    return b + FWLOGREC_SIZE;
}

// The reading of log_get_fp and log_get_ref: the next record's header in
// *h; its data copied to buf (at most size bytes) when data is null,
// otherwise *data points at it (valid until the reader is used again).
int next_record(Reader &r, fwlogrec *h, const unsigned char **data, void *buf, int size)
{
    // Hands over the h->len data bytes at src (avail bytes read).
    auto import = [&](const unsigned char *src, int avail) {
        if (!data)
            return x2logdata(h, src, avail, buf, size) >= 0;
        if (h->len > avail || h->len > size)
            return false;
        *data = src;
        return true;
    };
    int torn = 0;
    for (;;) {
        if (const unsigned char *d = whole_record(r, h, size)) {
            if (!import(d, h->len)) {
                error(0, 0, "log_get: failed to import log data");
                continue;
            }
            L.recnum++;
            return h->len;
        }
        // The buffer is compacted only here, when it runs short: what is
        // moved is then at most a record or two.
        compact(r);
        // Where this record starts: the end of the stream in its middle puts
        // the reader back here, so that a record still being written is read
        // whole later.
        size_t start = r.pos;
        bool synced = r.synced;
        auto give_back = [&] {
            r.pos = start;
            r.synced = synced;
            return -1;
        };
        unsigned char hx[FWLOGREC_SIZE];
        int n = lread(r, hx, FWLOGREC_SIZE, true);
        if (n < 0)
            return give_back();
        if (n == 0)
            continue;
        x2fwlogrec(hx, h);
        // A record of a type this reader does not know is skipped by its
        // length; only a header that cannot start a record sends the reader
        // on to the next synchronisation block.
        bool known = h->type >= LOG_T_LOG && h->type <= LOG_T_SYNC;
        if ((h->type == LOG_T_SYNC && h->len != LOG_SYNC_SIZE) || (!known && h->len > LOG_MAXREAD)) {
            error(0, 0, "log_get: bad record header (type %d, len %d), resynchronising", h->type, h->len);
            if (skip_to_sync(r) < 0)
                return -1;
            continue;
        }
        size_t len = h->len;
        if (len % 4) {
            error(0, 0, "log_get: len is not a multiple of 4. rounding");
            len = (len + 3) & ~static_cast<size_t>(3);
            // The rounded length is the record's length from here on: the
            // bytes read are its data, and its last word is where printers
            // find the action.
            if (len <= 0xffff)
                h->len = static_cast<uint16_t>(len);
        }
        size_t want = std::min(len, static_cast<size_t>(LOG_MAXREAD));
        n = lread(r, r.data, want, false);
        if (n < 0)
            return give_back();
        bool cut = n == 0;
        for (size_t left = len - want; !cut && left > 0;) {
            size_t k = std::min(left, static_cast<size_t>(512));
            int m = lread(r, nullptr, k, false);
            if (m < 0)
                return give_back();
            cut = m == 0;
            left -= k;
        }
        if (cut) {
            // The record was torn by a writer that died; the synchronisation
            // block behind it was skipped. A synchronisation block itself
            // ends here too, and is no torn record.
            if (h->type != LOG_T_SYNC && ++torn >= MAX_TORN) {
                error(0, 0, "log_get: %d torn records in a row, giving up", torn);
                return -1;
            }
            continue;
        }
        if (h->type == LOG_T_SYNC || !known)
            continue;  // a block whose words are not the pattern, or a record of another kind
        if (!import(r.data, static_cast<int>(want))) {
            error(0, 0, "log_get: failed to import log data");
            continue;
        }
        L.recnum++;
        return h->len;
    }
}

}  // namespace

int log_get_fp(fwlogrec *h, void *buf, int size, FILE *fp)
{
    if (!fp) {
        errno = EBADF;
        return -1;
    }
    reader_attach(L.rd, fp);
    return next_record(L.rd, h, nullptr, buf, size);
}

int log_get_ref(fwlogrec *h, const unsigned char **data)
{
    if (!L.fp) {
        errno = EBADF;
        return -1;
    }
    Reader &r = L.rd;
    if (r.fp == L.fp) {
        if (const unsigned char *d = whole_record(r, h, LOG_MAXREAD)) {
            *data = d;
            L.recnum++;
            return h->len;
        }
    }
    reader_attach(L.rd, L.fp);
    return next_record(L.rd, h, data, nullptr, LOG_MAXREAD);
}

void log_set_follow(int on)
{
    L.follow = on != 0;
}

int log_wait_change(int ms)
{
    if (L.notify < 0 && L.fp && !L.path.empty()) {
        std::string dir = L.path.substr(0, L.path.find_last_of('/') + 1);
        L.notify = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (L.notify >= 0 &&
            inotify_add_watch(L.notify, dir.empty() ? "." : dir.c_str(),
                              IN_MODIFY | IN_CREATE | IN_MOVED_TO | IN_MOVED_FROM | IN_CLOSE_WRITE) < 0) {
            close(L.notify);
            L.notify = -1;
        }
    }
    if (L.notify < 0) {
        usleep(static_cast<useconds_t>(ms) * 1000);
        return 0;
    }
    pollfd p{L.notify, POLLIN, 0};
    int r = poll(&p, 1, ms);
    if (r > 0) {
        // The events only wake the reader; what changed is read from the
        // file itself.
        alignas(inotify_event) char buf[4096];
        while (read(L.notify, buf, sizeof buf) > 0) {
        }
    }
    return r > 0 ? 1 : 0;
}

int log_again()
{
    if (!L.fp)
        return -1;
    clearerr(L.fp);
    if (!L.follow)
        return 0;
    struct stat st;
    if (stat(L.path.c_str(), &st) != 0)
        return -1;
    if (st.st_dev == L.dev && st.st_ino == L.ino)
        return 0;
    // The name now holds a new file. Whatever the old one got after the
    // reader's last look is read first.
    struct stat old;
    if (L.rd.fp == L.fp && fstat(fileno(L.fp), &old) == 0 &&
        static_cast<unsigned long long>(old.st_size) > L.rd.fetched)
        return 0;
    FILE *nf = fopen(L.path.c_str(), "r");
    if (!nf)
        return -1;
    fclose(L.fp);
    L.fp = nf;
    L.dev = st.st_dev;
    L.ino = st.st_ino;
    L.recnum = 0;
    reader_reset(L.rd, nullptr);
    printf("%s Log File switched\n", sltime(fw_now()));
    fflush(stdout);
    return 1;
}

int log_recnum()
{
    return L.recnum;
}

void log_set_recnum(int n)
{
    L.recnum = n;
}
