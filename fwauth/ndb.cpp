// The keyed record store: opening and checking the file, locking, and the
// hash-chain and block-chain algorithms shared by both back ends.
//
// Every pointer read from the file is checked before it is followed (a
// block number must lie inside the room the file has, a walk may not take
// more steps than there are blocks), so a damaged file gives a message and
// a failed operation, never a crash, and the other chains stay usable.
//
// A change takes every block it needs before it writes anything: when the
// file cannot grow, the operation fails with the record as it was.
#include "fwauth/ndbint.h"

#include "fwu/error.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <unordered_set>

namespace {

// Control block fields (offsets in block 0).
enum { C_FREE = 0, C_NEXT = 3, C_TAKEN = 6, C_ROOM = 9, C_UPDATES = 12, C_MAGIC = 15, C_PATCH = 18 };
// First-block fields.
enum { R_PTR = 0, R_CHAIN = 3, R_KLEN = 6, R_DLEN = 9, R_TYPE = 12, R_DATA = 13 };

// Offset of the probe byte written at every open, and the size of a new
// file (one byte past room for 32 blocks).
constexpr off_t PROBE_OFFSET = 12540;
constexpr off_t MIN_STORE_SIZE = NDB_BLOCKBASE + NDB_GROWBY * NDB_BLOCKSIZE;   // 20480
constexpr off_t TINY_STORE_SIZE = 1024;
constexpr size_t BACKUP_PIECE = 16384;

struct {
    int backend = -1;   // NDB_BACKEND_*, -1 until chosen
} state;

bool bad_handle(NDB *h)
{
    if (!h) {
        error(0, 0, "ndb: database not opened");
        errno = EBADF;
        return true;
    }
    if (h->magic != NDB_MAGIC) {
        error(0, 0, "ndb : bad magic number");
        errno = EBADF;
        return true;
    }
    return false;
}

int corrupt(NDB *h, const char *what)
{
    error(0, 0, "ndb: database '%s' corrupted(%s)", h->path.c_str(), what);
    errno = EIO;
    return -1;
}

bool valid_block(NDB *h, uint32_t k)
{
    return k >= 1 && k < h->room && k <= NDB_BLOCKMASK;
}

// Lock held for one operation; released (after writing back cached data)
// when it goes out of scope.
class OpLock {
public:
    OpLock(NDB *h, bool ex) : h_(h), ok_(ndb_lock(h, ex) == 0) {}
    ~OpLock()
    {
        if (ok_)
            ndb_unlock(h_);
    }
    OpLock(const OpLock &) = delete;
    OpLock &operator=(const OpLock &) = delete;
    bool ok() const { return ok_; }

private:
    NDB *h_;
    bool ok_;
};

// Field access through the back end.
int get_field(NDB *h, uint32_t k, int off, uint32_t *v)
{
    unsigned char *b = h->ops->block(h, k, 0);
    if (!b)
        return -1;
    *v = ndb_get24(b + off);
    return 0;
}

int set_field(NDB *h, uint32_t k, int off, uint32_t v)
{
    unsigned char *b = h->ops->block(h, k, 1);
    if (!b)
        return -1;
    ndb_put24(b + off, v);
    return 0;
}

struct RecHead {
    uint32_t ptr;     // next block of the record (flag masked off)
    uint32_t chain;   // next record of the hash chain
    uint32_t klen, dlen;
    int type;
};

int read_head(NDB *h, uint32_t k, RecHead *r)
{
    if (!valid_block(h, k))
        return corrupt(h, "block pointer");
    unsigned char *b = h->ops->block(h, k, 0);
    if (!b)
        return -1;
    uint32_t p = ndb_get24(b + R_PTR);
    if (!(p & NDB_FLAG))
        return corrupt(h, "record header");
    r->ptr = p & NDB_BLOCKMASK;
    r->chain = ndb_get24(b + R_CHAIN);
    r->klen = ndb_get24(b + R_KLEN);
    r->dlen = ndb_get24(b + R_DLEN);
    r->type = b[R_TYPE];
    if (r->chain & NDB_FLAG)
        return corrupt(h, "chain pointer");
    return 0;
}

// The blocks of the record that starts at block first (whose next block is
// r.ptr), checked: in range, no loop, and enough of them for the lengths.
int record_blocks(NDB *h, uint32_t first, const RecHead &r, std::vector<uint32_t> &out)
{
    out.assign(1, first);
    uint64_t have = NDB_FIRSTROOM;
    uint64_t want = static_cast<uint64_t>(r.klen) + r.dlen;
    uint32_t k = r.ptr;
    while (k != 0) {
        if (!valid_block(h, k) || out.size() >= h->room)
            return corrupt(h, "block pointer");
        out.push_back(k);
        have += NDB_CONTROOM;
        uint32_t p;
        if (get_field(h, k, 0, &p) < 0)
            return -1;
        k = p & NDB_BLOCKMASK;
    }
    if (have < want)
        return corrupt(h, "record length");
    return 0;
}

// Copies len key-and-data bytes starting at byte pos of the record into out.
int read_payload(NDB *h, const std::vector<uint32_t> &blocks, uint64_t pos, uint64_t len, char *out)
{
    for (size_t i = 0; len > 0 && i < blocks.size(); ++i) {
        uint64_t room = i == 0 ? NDB_FIRSTROOM : NDB_CONTROOM;
        if (pos >= room) {
            pos -= room;
            continue;
        }
        unsigned char *b = h->ops->block(h, blocks[i], 0);
        if (!b)
            return -1;
        uint64_t n = room - pos < len ? room - pos : len;
        memcpy(out, b + (i == 0 ? R_DATA : 3) + pos, n);
        out += n, len -= n, pos = 0;
    }
    return len == 0 ? 0 : corrupt(h, "record length");
}

// Where a key is, or where it would go.
struct Place {
    unsigned bucket = 0;
    uint32_t rec = 0;     // its first block, 0 when there is no such record
    uint32_t prev = 0;    // the record before it in the chain (or the last
                          // record of the chain when not found), 0 = bucket
    RecHead head{};
};

// Finds (type, name). 0 (found or not: see p->rec), -1 on failure.
int find(NDB *h, int type, const char *name, Place *p)
{
    size_t klen = strlen(name) + 1;
    p->bucket = ndb_hash(name);
    p->rec = p->prev = 0;
    uint32_t k;
    if (h->ops->bucket(h, p->bucket, &k) < 0)
        return -1;
    std::vector<uint32_t> blocks;
    std::string key;
    for (uint32_t steps = 0; k != 0; ++steps) {
        if (steps >= h->room)
            return corrupt(h, "chain loop");
        RecHead r;
        if (read_head(h, k, &r) < 0)
            return -1;
        if (r.type == type && r.klen == klen) {
            bool same;
            if (klen <= static_cast<size_t>(NDB_FIRSTROOM)) {
                unsigned char *b = h->ops->block(h, k, 0);
                if (!b)
                    return -1;
                same = memcmp(b + R_DATA, name, klen) == 0;
            } else {
                if (record_blocks(h, k, r, blocks) < 0)
                    return -1;
                key.resize(klen);
                if (read_payload(h, blocks, 0, klen, key.data()) < 0)
                    return -1;
                same = memcmp(key.data(), name, klen) == 0;
            }
            if (same) {
                p->rec = k;
                p->head = r;
                return 0;
            }
        }
        p->prev = k;
        k = r.chain;
    }
    return 0;
}

// Chain-link field of the record at block prev, or the bucket when prev is 0.
int set_link(NDB *h, const Place &p, uint32_t to)
{
    return p.prev ? set_field(h, p.prev, R_CHAIN, to) : h->ops->setbucket(h, p.bucket, to);
}

int grow(NDB *h)
{
    uint32_t room = h->room;
    if (room + NDB_GROWBY > NDB_MAXROOM) {
        errno = EFBIG;
        error(0, -1, "ndb : cannot extend file");
        return -1;
    }
    // Room for 32 more blocks, one byte past them, allocated now so that a
    // full disk shows here and not when the blocks are written.
    off_t from = ndb_used_size(room);
    off_t to = ndb_used_size(room + NDB_GROWBY) + 1;
    int rc = posix_fallocate(h->fd, from, to - from);
    if (rc != 0) {
        errno = rc;
        error(0, -1, "ndb : cannot extend file");
        return -1;
    }
    if (set_field(h, 0, C_ROOM, room + NDB_GROWBY) < 0)
        return -1;
    h->room = room + NDB_GROWBY;
    if (h->ops->resized(h) < 0) {
        error(0, -1, "ndb : cannot extend file");
        return -1;
    }
    return 0;
}

// Takes n blocks, from the free list first, then never-used ones (growing
// the file when no room is left). Nothing but the file's room changes
// unless all n could be had.
int take_blocks(NDB *h, size_t n, std::vector<uint32_t> &out)
{
    out.clear();
    if (n == 0)
        return 0;
    uint32_t head, next, taken;
    if (get_field(h, 0, C_FREE, &head) < 0 || get_field(h, 0, C_NEXT, &next) < 0 ||
        get_field(h, 0, C_TAKEN, &taken) < 0)
        return -1;
    head &= NDB_BLOCKMASK;
    uint32_t from_free = 0;
    std::unordered_set<uint32_t> seen;
    while (out.size() < n && head != 0) {
        if (!valid_block(h, head) || !seen.insert(head).second)
            return corrupt(h, "free list");
        out.push_back(head);
        ++from_free;
        uint32_t p;
        if (get_field(h, head, 0, &p) < 0)
            return -1;
        head = p & NDB_BLOCKMASK;
    }
    while (out.size() < n) {
        if (next < 1)
            return corrupt(h, "block count");
        if (next >= h->room && grow(h) < 0)
            return -1;
        out.push_back(next++);
    }
    if (set_field(h, 0, C_FREE, head) < 0 || set_field(h, 0, C_NEXT, next) < 0 ||
        set_field(h, 0, C_TAKEN, (taken - from_free) & 0xFFFFFF) < 0)
        return -1;
    return 0;
}

// Puts the chain blocks[0..] (already linked to each other in order) at the
// head of the free list.
int free_chain(NDB *h, const std::vector<uint32_t> &blocks)
{
    if (blocks.empty())
        return 0;
    uint32_t head, last;
    if (get_field(h, 0, C_FREE, &head) < 0 || get_field(h, blocks.back(), 0, &last) < 0)
        return -1;
    if (set_field(h, blocks.back(), 0, (last & NDB_FLAG) | (head & NDB_BLOCKMASK)) < 0)
        return -1;
    return set_field(h, 0, C_FREE, blocks.front());
}

size_t blocks_for(uint64_t total)
{
    if (total <= static_cast<uint64_t>(NDB_FIRSTROOM))
        return 1;
    return 1 + static_cast<size_t>((total - NDB_FIRSTROOM + NDB_CONTROOM - 1) / NDB_CONTROOM);
}

int store_locked(NDB *h, int type, const char *name, const char *data, uint32_t dlen)
{
    Place p;
    if (find(h, type, name, &p) < 0)
        return -1;
    uint32_t klen = static_cast<uint32_t>(strlen(name) + 1);
    uint64_t total = static_cast<uint64_t>(klen) + dlen;
    size_t need = blocks_for(total);

    std::vector<uint32_t> have, extra;
    if (p.rec && record_blocks(h, p.rec, p.head, have) < 0)
        return -1;
    if (need > have.size() && take_blocks(h, need - have.size(), extra) < 0)
        return -1;

    std::vector<uint32_t> blocks(have.begin(), have.begin() + static_cast<long>(std::min(need, have.size())));
    blocks.insert(blocks.end(), extra.begin(), extra.end());
    std::vector<uint32_t> surplus(have.begin() + static_cast<long>(blocks.size() - extra.size()), have.end());

    // Key then data, across the blocks in order.
    uint64_t pos = 0;
    auto next_byte_src = [&](uint64_t i) -> unsigned char {
        return i < klen ? static_cast<unsigned char>(name[i]) : static_cast<unsigned char>(data[i - klen]);
    };
    for (size_t i = 0; i < need; ++i) {
        unsigned char *b = h->ops->block(h, blocks[i], 1);
        if (!b)
            return -1;
        uint32_t nextk = i + 1 < need ? blocks[i + 1] : 0;
        int start;
        if (i == 0) {
            ndb_put24(b + R_PTR, NDB_FLAG | nextk);
            ndb_put24(b + R_CHAIN, p.rec ? p.head.chain : 0);
            ndb_put24(b + R_KLEN, klen);
            ndb_put24(b + R_DLEN, dlen);
            b[R_TYPE] = static_cast<unsigned char>(type);
            start = R_DATA;
        } else {
            ndb_put24(b, nextk);
            start = 3;
        }
        int n = NDB_BLOCKSIZE - start;
        uint64_t take = total - pos < static_cast<uint64_t>(n) ? total - pos : static_cast<uint64_t>(n);
        unsigned char *o = b + start;
        if (pos + take <= klen) {
            memcpy(o, name + pos, take);
        } else if (pos >= klen) {
            memcpy(o, data + (pos - klen), take);
        } else {
            for (uint64_t j = 0; j < take; ++j)
                o[j] = next_byte_src(pos + j);
        }
        memset(o + take, 0, static_cast<size_t>(n) - take);
        pos += take;
    }
    if (!p.rec && set_link(h, p, blocks[0]) < 0)
        return -1;
    return free_chain(h, surplus);
}

int delete_locked(NDB *h, int type, const char *name)
{
    Place p;
    if (find(h, type, name, &p) < 0)
        return -1;
    if (!p.rec) {
        errno = ENOENT;
        return 0;
    }
    std::vector<uint32_t> blocks;
    if (record_blocks(h, p.rec, p.head, blocks) < 0)
        return -1;
    if (set_link(h, p, p.head.chain) < 0 || free_chain(h, blocks) < 0)
        return -1;
    return 1;
}

int read_control(int fd, unsigned char *ctl)
{
    ssize_t r;
    do
        r = pread(fd, ctl, 24, NDB_BLOCKBASE);
    while (r < 0 && errno == EINTR);
    if (r != 24) {
        if (r >= 0)
            errno = EIO;
        return -1;
    }
    return 0;
}

int write_byte(int fd, off_t off)
{
    char zero = 0;
    ssize_t r;
    do
        r = pwrite(fd, &zero, 1, off);
    while (r < 0 && errno == EINTR);
    return r == 1 ? 0 : -1;
}

int lock_fd(int fd, int how)
{
    int r;
    do
        r = flock(fd, how);
    while (r < 0 && errno == EINTR);
    return r;
}

// A new, empty store at path, made under a private name and linked into
// place only when complete, so that no process ever sees a half-made one.
// Returns the open descriptor of path (possibly a store another process
// made in the meantime), or -1 after a message.
int create_store(const std::string &path)
{
    unsigned char rnd[8];
    if (getrandom(rnd, sizeof rnd, 0) != static_cast<ssize_t>(sizeof rnd))
        memset(rnd, 0, sizeof rnd);
    char suffix[32];
    snprintf(suffix, sizeof suffix, ".new%d.%02x%02x%02x%02x", static_cast<int>(getpid()), rnd[0], rnd[1], rnd[2], rnd[3]);
    std::string tmp = path + suffix;
    int fd = open(tmp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0660);
    if (fd < 0) {
        error(0, -1, "ndb_open : failed for %s", path.c_str());
        return -1;
    }
    auto fail = [&](const char *fmt) {
        int e = errno;
        error(0, e, fmt, path.c_str());
        close(fd);
        unlink(tmp.c_str());
        errno = e;
        return -1;
    };
    if (write_byte(fd, PROBE_OFFSET) < 0)
        return fail("ndb_open : failed for %s");
    int rc = posix_fallocate(fd, 0, MIN_STORE_SIZE + 1);
    if (rc != 0) {
        errno = rc;
        return fail("ndb_open: seek failed for '%s'");
    }
    unsigned char ctl[24] = {};
    ndb_put24(ctl + C_FREE, 0);
    ndb_put24(ctl + C_NEXT, 1);
    ndb_put24(ctl + C_TAKEN, 0);
    ndb_put24(ctl + C_ROOM, NDB_GROWBY);
    ndb_put24(ctl + C_UPDATES, 0);
    ndb_put24(ctl + C_MAGIC, NDB_MAGIC);
    if (getrandom(ctl + C_PATCH, NDB_PATCHLEN, 0) != NDB_PATCHLEN)
        return fail("ndb_open: seek failed for '%s'");
    ssize_t w;
    do
        w = pwrite(fd, ctl, sizeof ctl, NDB_BLOCKBASE);
    while (w < 0 && errno == EINTR);
    if (w != static_cast<ssize_t>(sizeof ctl)) {
        if (w >= 0)
            errno = EIO;
        return fail("ndb_open: seek failed for '%s'");
    }
    if (fsync(fd) < 0)
        return fail("ndb_open: seek failed for '%s'");
    if (link(tmp.c_str(), path.c_str()) < 0) {
        int e = errno;
        if (e == EEXIST) {
            // Another process made the store first: use that one.
            close(fd);
            unlink(tmp.c_str());
            fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
            if (fd < 0)
                error(0, -1, "ndb_open : failed for %s", path.c_str());
            return fd;
        }
        if (rename(tmp.c_str(), path.c_str()) < 0)
            return fail("ndb_open : failed for %s");
        return fd;
    }
    unlink(tmp.c_str());
    return fd;
}

// A file too short to hold anything is left over from a crash or damage;
// it is removed under its lock (so that no other opener is using it).
void remove_tiny(const std::string &path)
{
    int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0)
        return;
    if (lock_fd(fd, LOCK_EX) == 0) {
        struct stat a, b;
        if (fstat(fd, &a) == 0 && stat(path.c_str(), &b) == 0 && a.st_ino == b.st_ino && a.st_dev == b.st_dev &&
            a.st_size < TINY_STORE_SIZE) {
            error(0, 0, "ndb_open: removing corrupted database");
            unlink(path.c_str());
        }
    }
    close(fd);
}

const ndb_ops *chosen_ops()
{
    return ndb_backend() == NDB_BACKEND_FILE ? &ndb_file_ops : &ndb_mmap_ops;
}

// Checks an open store's size and control block. 0, or -1 after a message.
int check_store(NDB *h)
{
    struct stat st;
    if (fstat(h->fd, &st) < 0) {
        error(0, -1, "ndb_open: lseek failed for '%s'", h->path.c_str());
        return -1;
    }
    auto bad = [&](const char *what) {
        error(0, 0, "ndb_open: database '%s' corrupted(%s)", h->path.c_str(), what);
        errno = EIO;
        return -1;
    };
    if (st.st_size < MIN_STORE_SIZE)
        return bad("file size");
    unsigned char ctl[24];
    if (read_control(h->fd, ctl) < 0) {
        error(0, -1, "ndb_open : failed for %s", h->path.c_str());
        return -1;
    }
    if (ndb_get24(ctl + C_MAGIC) != NDB_MAGIC)
        return bad("magic number");
    uint32_t room = ndb_get24(ctl + C_ROOM), next = ndb_get24(ctl + C_NEXT);
    uint32_t head = ndb_get24(ctl + C_FREE) & NDB_BLOCKMASK;
    if (room < NDB_GROWBY || room > NDB_MAXROOM || ndb_used_size(room) > st.st_size)
        return bad("file size");
    if (next < 1 || next > room || head >= room)
        return bad("control block");
    h->room = room;
    memcpy(h->patch, ctl + C_PATCH, NDB_PATCHLEN);
    return 0;
}

// Copies n bytes from offset 0 of fd into a new file at path.
int copy_used(int fd, const std::string &bkp, off_t n)
{
    std::string tmp = bkp + ".tmp";
    int out = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0660);
    if (out < 0) {
        error(0, -1, "ndb: database backup open failed for %s", bkp.c_str());
        return -1;
    }
    std::vector<char> piece(BACKUP_PIECE);
    off_t off = 0;
    int rc = 0;
    while (off < n && rc == 0) {
        size_t want = static_cast<size_t>(n - off) < BACKUP_PIECE ? static_cast<size_t>(n - off) : BACKUP_PIECE;
        ssize_t r = pread(fd, piece.data(), want, off);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0) {
            if (r == 0)
                errno = EIO;
            rc = -1;
            break;
        }
        for (ssize_t done = 0; done < r;) {
            ssize_t w = write(out, piece.data() + done, static_cast<size_t>(r - done));
            if (w < 0 && errno == EINTR)
                continue;
            if (w <= 0) {
                rc = -1;
                break;
            }
            done += w;
        }
        off += r;
    }
    if (rc == 0 && fsync(out) < 0)
        rc = -1;
    if (close(out) < 0)
        rc = -1;
    if (rc == 0 && rename(tmp.c_str(), bkp.c_str()) < 0)
        rc = -1;
    if (rc < 0) {
        error(0, -1, "ndb: database backup write failed for %s", bkp.c_str());
        unlink(tmp.c_str());
    }
    return rc;
}

int check_key(const char *name, int type)
{
    if (!name || type < 0 || type > 255 || strlen(name) + 1 > static_cast<size_t>(NDB_MAXLEN)) {
        errno = EINVAL;
        return -1;
    }
    return 0;
}

} // namespace

struct NDB_ITER {
    NDB *h;
    int type;
    int bucket = -1;        // bucket of the chain being walked
    uint32_t next = 0;      // next record to look at, 0 = go to the next bucket
    uint32_t steps = 0;     // records visited in this chain (a bound on loops)
    std::string name;
    std::vector<char> data;
};

void ndb_ioerror(void)
{
    int e = errno;
    error(0, e, "io error in ndb");
    errno = e;
}

unsigned ndb_hash(const char *name)
{
    uint32_t h = 0, s = 0;
    for (const char *p = name; *p; ++p) {
        h = (s ^ (h << 5)) + static_cast<uint32_t>(static_cast<int32_t>(static_cast<signed char>(*p)));
        s = h >> 3;
    }
    return h & 0xFFF;
}

int ndb_backend(void)
{
    if (state.backend < 0)
        state.backend = getenv("FW_NDB_FILE") ? NDB_BACKEND_FILE : NDB_BACKEND_MMAP;
    return state.backend;
}

void ndb_backend_reset(void)
{
    state.backend = -1;
}

NDB *ndb_open(const char *name)
{
    if (!name || !*name) {
        errno = EINVAL;
        error(0, -1, "ndb_open : failed for %s", name ? name : "(null)");
        return nullptr;
    }
    auto h = std::make_unique<NDB>();
    h->path = std::string(name) + ".NDB";
    h->ops = chosen_ops();

    struct stat st;
    if (stat(h->path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size < TINY_STORE_SIZE)
        remove_tiny(h->path);
    h->fd = open(h->path.c_str(), O_RDWR | O_CLOEXEC);
    if (h->fd < 0 && errno == ENOENT)
        h->fd = create_store(h->path);
    else if (h->fd < 0)
        error(0, -1, "ndb_open : failed for %s", h->path.c_str());
    if (h->fd < 0)
        return nullptr;

    int rc = -1;
    if (lock_fd(h->fd, LOCK_EX) < 0) {
        error(0, -1, "ndb_open : failed for %s", h->path.c_str());
    } else if (check_store(h.get()) == 0) {
        if (write_byte(h->fd, PROBE_OFFSET) < 0 || fsync(h->fd) < 0)
            error(0, -1, "ndb_open : failed for %s", h->path.c_str());
        else
            rc = h->ops->attach(h.get());
    }
    lock_fd(h->fd, LOCK_UN);
    if (rc < 0) {
        int e = errno;
        close(h->fd);
        errno = e;
        return nullptr;
    }
    h->magic = NDB_MAGIC;
    return h.release();
}

int ndb_close(NDB *h)
{
    if (bad_handle(h))
        return -1;
    int rc = 0;
    {
        OpLock l(h, true);
        if (!l.ok() || h->ops->sync(h) < 0)
            rc = -1;
    }
    h->ops->detach(h);
    if (close(h->fd) < 0) {
        ndb_ioerror();
        rc = -1;
    }
    h->magic = 0;
    delete h;
    return rc;
}

int ndb_lock(NDB *h, int exclusive)
{
    if (bad_handle(h))
        return -1;
    if (h->lockdepth > 0) {
        if (exclusive && !h->lockex) {
            if (h->ops->flush(h) < 0 || lock_fd(h->fd, LOCK_EX) < 0)
                return -1;
            h->lockex = true;
            h->ops->invalidate(h);
        }
        ++h->lockdepth;
        return 0;
    }
    if (lock_fd(h->fd, exclusive ? LOCK_EX : LOCK_SH) < 0) {
        ndb_ioerror();
        return -1;
    }
    h->lockdepth = 1;
    h->lockex = exclusive;
    // Another program may have cut the file short (a copy over a live
    // store truncates it first); the blocks past its end are gone, and a
    // mapping of them would kill this process when touched.
    struct stat st;
    int cut = fstat(h->fd, &st) < 0 ? errno : st.st_size < ndb_used_size(h->room) ? EIO : 0;
    if (cut) {
        ndb_unlock(h);
        errno = cut;
        ndb_ioerror();
        return -1;
    }
    // Another process may have changed blocks or grown the file since.
    h->ops->invalidate(h);
    uint32_t room;
    if (get_field(h, 0, C_ROOM, &room) < 0) {
        ndb_unlock(h);
        return -1;
    }
    if (room != h->room) {
        if (room < h->room || room > NDB_MAXROOM) {
            corrupt(h, "block count");
            ndb_unlock(h);
            return -1;
        }
        uint32_t old = h->room;
        h->room = room;
        if (h->ops->resized(h) < 0) {
            h->room = old;
            corrupt(h, "file size");
            ndb_unlock(h);
            return -1;
        }
    }
    return 0;
}

int ndb_unlock(NDB *h)
{
    if (bad_handle(h))
        return -1;
    if (h->lockdepth <= 0) {
        errno = EINVAL;
        return -1;
    }
    if (--h->lockdepth > 0)
        return 0;
    int rc = h->ops->flush(h);
    h->ops->invalidate(h);
    if (lock_fd(h->fd, LOCK_UN) < 0)
        rc = -1;
    return rc;
}

char *ndb_fetch(NDB *h, int type, const char *name, int *length)
{
    if (bad_handle(h))
        return nullptr;
    if (check_key(name, type) < 0)
        return nullptr;
    OpLock l(h, false);
    if (!l.ok())
        return nullptr;
    Place p;
    if (find(h, type, name, &p) < 0)
        return nullptr;
    if (!p.rec) {
        errno = ENOENT;
        return nullptr;
    }
    std::vector<uint32_t> blocks;
    if (record_blocks(h, p.rec, p.head, blocks) < 0)
        return nullptr;
    h->buf.resize(static_cast<size_t>(p.head.dlen) + 1);
    if (read_payload(h, blocks, p.head.klen, p.head.dlen, h->buf.data()) < 0)
        return nullptr;
    h->buf[p.head.dlen] = '\0';
    if (length)
        *length = static_cast<int>(p.head.dlen);
    return h->buf.data();
}

int ndb_store(NDB *h, int type, const char *name, const char *data, int length)
{
    if (bad_handle(h))
        return 0;
    if (check_key(name, type) < 0 || length < 0 || length > NDB_MAXLEN || (!data && length > 0)) {
        errno = EINVAL;
        error(0, -1, "ndb: cannot store record '%s'", name ? name : "(null)");
        return 0;
    }
    OpLock l(h, true);
    if (!l.ok())
        return 0;
    if (store_locked(h, type, name, data ? data : "", static_cast<uint32_t>(length)) < 0)
        return 0;
    return h->ops->flush(h) < 0 ? 0 : 1;
}

int ndb_delete(NDB *h, int type, const char *name)
{
    if (bad_handle(h) || check_key(name, type) < 0)
        return 0;
    OpLock l(h, true);
    if (!l.ok())
        return 0;
    int rc = delete_locked(h, type, name);
    if (rc > 0 && h->ops->flush(h) < 0)
        return 0;
    return rc > 0 ? 1 : 0;
}

NDB_ITER *ndb_iter_create(NDB *h, int type)
{
    if (bad_handle(h))
        return nullptr;
    auto *it = new NDB_ITER;
    it->h = h;
    it->type = type;
    return it;
}

const char *ndb_iter_next(NDB_ITER *it, char **data, int *length)
{
    if (!it || bad_handle(it->h))
        return nullptr;
    NDB *h = it->h;
    OpLock l(h, false);
    if (!l.ok())
        return nullptr;
    std::vector<uint32_t> blocks;
    for (;;) {
        while (it->next == 0) {
            if (++it->bucket >= NDB_NBUCKETS) {
                it->bucket = NDB_NBUCKETS;
                return nullptr;
            }
            if (h->ops->bucket(h, static_cast<unsigned>(it->bucket), &it->next) < 0)
                return nullptr;
            it->steps = 0;
        }
        uint32_t k = it->next;
        RecHead r;
        // A damaged chain is reported and left; the walk goes on with the
        // next bucket.
        if (++it->steps > h->room || read_head(h, k, &r) < 0) {
            if (it->steps > h->room)
                corrupt(h, "chain loop");
            it->next = 0;
            continue;
        }
        it->next = r.chain;
        if (it->type >= 0 && r.type != it->type)
            continue;
        if (record_blocks(h, k, r, blocks) < 0)
            continue;
        std::string key(r.klen, '\0');
        it->data.resize(static_cast<size_t>(r.dlen) + 1);
        if (read_payload(h, blocks, 0, r.klen, key.data()) < 0 ||
            read_payload(h, blocks, r.klen, r.dlen, it->data.data()) < 0)
            continue;
        it->data[r.dlen] = '\0';
        it->name.assign(key.c_str());   // up to the key's NUL
        if (data)
            *data = it->data.data();
        if (length)
            *length = static_cast<int>(r.dlen);
        return it->name.c_str();
    }
}

void ndb_iter_destroy(NDB_ITER *it)
{
    delete it;
}

int ndb_backup(NDB *h)
{
    if (bad_handle(h))
        return -1;
    OpLock l(h, true);
    if (!l.ok() || h->ops->sync(h) < 0)
        return -1;
    return copy_used(h->fd, h->path + "BKP", ndb_used_size(h->room));
}

int ndb_updated(NDB *h)
{
    if (bad_handle(h))
        return -1;
    OpLock l(h, true);
    if (!l.ok())
        return -1;
    uint32_t n;
    if (get_field(h, 0, C_UPDATES, &n) < 0)
        return -1;
    n = n + 1 >= NDB_BACKUP_EVERY ? 0 : n + 1;
    if (set_field(h, 0, C_UPDATES, n) < 0 || h->ops->flush(h) < 0)
        return -1;
    return n == 0 ? ndb_backup(h) : 0;
}

const unsigned char *ndb_getpatch(NDB *h)
{
    if (bad_handle(h))
        return nullptr;
    return h->patch;
}

int ndb_setpatch(NDB *h, const unsigned char *patch)
{
    if (bad_handle(h))
        return -1;
    if (!patch) {
        errno = EINVAL;
        return -1;
    }
    OpLock l(h, true);
    if (!l.ok())
        return -1;
    unsigned char *b = h->ops->block(h, 0, 1);
    if (!b)
        return -1;
    memcpy(b + C_PATCH, patch, NDB_PATCHLEN);
    memcpy(h->patch, patch, NDB_PATCHLEN);
    return h->ops->flush(h);
}

int ndb_remove(const char *name)
{
    if (!name) {
        errno = EINVAL;
        return -1;
    }
    std::string path = std::string(name) + ".NDB";
    if (unlink(path.c_str()) < 0 && errno != ENOENT) {
        error(0, -1, "ndb_remove: unlink '%s' failed", path.c_str());
        return -1;
    }
    return 0;
}

const char *ndb_filename(NDB *h)
{
    return h && h->magic == NDB_MAGIC ? h->path.c_str() : nullptr;
}
