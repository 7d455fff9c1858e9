// The memory-mapped back end of the record store: the used part of the
// file (bucket table and every block the file has room for) is mapped
// shared, so blocks and buckets are read and changed in place. When the
// file grows (in this process or another) the mapping is moved to the new
// size before any block past the old end is touched.
#include "fwauth/ndbint.h"

#include <sys/mman.h>
#include <sys/stat.h>

#include <cerrno>

namespace {

int mmap_attach(NDB *h)
{
    size_t len = static_cast<size_t>(ndb_used_size(h->room));
    void *p = mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_SHARED, h->fd, 0);
    if (p == MAP_FAILED) {
        ndb_ioerror();
        return -1;
    }
    h->map = static_cast<unsigned char *>(p);
    h->maplen = len;
    return 0;
}

void mmap_detach(NDB *h)
{
    if (h->map)
        munmap(h->map, h->maplen);
    h->map = nullptr;
    h->maplen = 0;
}

unsigned char *mmap_block(NDB *h, uint32_t k, int)
{
    size_t end = static_cast<size_t>(ndb_block_offset(k)) + NDB_BLOCKSIZE;
    if (!h->map || end > h->maplen) {
        errno = EIO;
        return nullptr;
    }
    return h->map + ndb_block_offset(k);
}

int mmap_bucket(NDB *h, unsigned i, uint32_t *v)
{
    *v = ndb_get24(h->map + 3 * i);
    return 0;
}

int mmap_setbucket(NDB *h, unsigned i, uint32_t v)
{
    ndb_put24(h->map + 3 * i, v);
    return 0;
}

int mmap_flush(NDB *)
{
    return 0;
}

void mmap_invalidate(NDB *) {}

int mmap_resized(NDB *h)
{
    size_t len = static_cast<size_t>(ndb_used_size(h->room));
    if (len == h->maplen)
        return 0;
    // Never map past the end of the file: touching such pages would kill
    // the process instead of failing the operation.
    struct stat st;
    if (fstat(h->fd, &st) < 0 || static_cast<size_t>(st.st_size) < len) {
        errno = EIO;
        return -1;
    }
    void *p = mremap(h->map, h->maplen, len, MREMAP_MAYMOVE);
    if (p == MAP_FAILED) {
        ndb_ioerror();
        return -1;
    }
    h->map = static_cast<unsigned char *>(p);
    h->maplen = len;
    return 0;
}

int mmap_sync(NDB *h)
{
    if (h->map && msync(h->map, h->maplen, MS_SYNC) < 0) {
        ndb_ioerror();
        return -1;
    }
    return 0;
}

} // namespace

const ndb_ops ndb_mmap_ops = {
    "mmap",         mmap_attach, mmap_detach,     mmap_block,   mmap_bucket,
    mmap_setbucket, mmap_flush,  mmap_invalidate, mmap_resized, mmap_sync,
};
