// The plain-file back end of the record store: the bucket table is read and
// written in place, blocks go through one cached block with a dirty flag,
// written back before another block is loaded and at the end of every
// operation.
#include "fwauth/ndbint.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

// Loops until all n bytes are read, retrying reads cut short by a signal; reaching the end of the
// file first fails with errno EIO, so callers never get a partly filled block.
int full_pread(int fd, void *buf, size_t n, off_t off)
{
    auto *p = static_cast<unsigned char *>(buf);
    while (n > 0) {
        ssize_t r = pread(fd, p, n, off);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0) {
            if (r == 0)
                errno = EIO;   // short file
            return -1;
        }
        p += r, n -= static_cast<size_t>(r), off += r;
    }
    return 0;
}

// The same loop for writes; a write of zero bytes counts as EIO so the loop cannot spin forever.
int full_pwrite(int fd, const void *buf, size_t n, off_t off)
{
    const auto *p = static_cast<const unsigned char *>(buf);
    while (n > 0) {
        ssize_t r = pwrite(fd, p, n, off);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0) {
            if (r == 0)
                errno = EIO;
            return -1;
        }
        p += r, n -= static_cast<size_t>(r), off += r;
    }
    return 0;
}

// Starts with no block cached; blocks and buckets are read from the file on demand, so h->room is
// not needed here.
int file_attach(NDB *h)
{
    h->cvalid = h->cdirty = false;
    return 0;
}

void file_detach(NDB *h)
{
    h->cvalid = h->cdirty = false;
}

int file_flush(NDB *h)
{
    if (!h->cvalid || !h->cdirty)
        return 0;
    if (full_pwrite(h->fd, h->cache, NDB_BLOCKSIZE, ndb_block_offset(h->cblock)) < 0) {
        ndb_ioerror();
        return -1;
    }
    h->cdirty = false;
    return 0;
}

// Loading another block first writes back the dirty cached one, since both share h->cache. cvalid
// is cleared before the read so a failed read never leaves the cache claiming block k. A write
// request marks the block dirty even on a cache hit.
unsigned char *file_block(NDB *h, uint32_t k, int write)
{
    if (!h->cvalid || h->cblock != k) {
        if (file_flush(h) < 0)
            return nullptr;
        h->cvalid = false;
        if (full_pread(h->fd, h->cache, NDB_BLOCKSIZE, ndb_block_offset(k)) < 0) {
            ndb_ioerror();
            return nullptr;
        }
        h->cblock = k;
        h->cvalid = true;
    }
    if (write)
        h->cdirty = true;
    return h->cache;
}

// Bucket i is three big-endian bytes at file offset 3*i; e.g. i = 2 reads bytes 6 to 8.
int file_bucket(NDB *h, unsigned i, uint32_t *v)
{
    unsigned char b[3];
    if (full_pread(h->fd, b, 3, static_cast<off_t>(i) * 3) < 0) {
        ndb_ioerror();
        return -1;
    }
    *v = ndb_get24(b);
    return 0;
}

int file_setbucket(NDB *h, unsigned i, uint32_t v)
{
    unsigned char b[3];
    ndb_put24(b, v);
    if (full_pwrite(h->fd, b, 3, static_cast<off_t>(i) * 3) < 0) {
        ndb_ioerror();
        return -1;
    }
    return 0;
}

// Drops even a dirty block without writing it back.
void file_invalidate(NDB *h)
{
    h->cvalid = h->cdirty = false;
}

int file_resized(NDB *)
{
    return 0;
}

// The cached block is written to the file first, so fsync covers it too.
int file_sync(NDB *h)
{
    if (file_flush(h) < 0)
        return -1;
    if (fsync(h->fd) < 0) {
        ndb_ioerror();
        return -1;
    }
    return 0;
}

} // namespace

const ndb_ops ndb_file_ops = {
    "file",     file_attach,     file_detach, file_block,   file_bucket,
    file_setbucket, file_flush, file_invalidate, file_resized, file_sync,
};
