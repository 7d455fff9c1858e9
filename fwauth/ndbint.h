// Inside the keyed record store: the handle and the back-end operations
// (ndbfile.cpp, ndbmmap.cpp) that the chain algorithms of ndb.cpp use.
#pragma once

#include "fwauth/ndb.h"

#include <string>
#include <vector>

struct ndb_ops;

struct NDB {
    uint32_t magic = 0;       // NDB_MAGIC while open
    int fd = -1;
    std::string path;         // NAME.NDB
    unsigned char patch[NDB_PATCHLEN] = {};
    const ndb_ops *ops = nullptr;
    uint32_t room = 0;        // blocks the file has room for, as last seen
    int lockdepth = 0;
    bool lockex = false;

    // Plain-file back end: the one cached block.
    uint32_t cblock = 0;
    bool cvalid = false, cdirty = false;
    unsigned char cache[NDB_BLOCKSIZE] = {};

    // Memory-mapped back end: the mapping of the used part of the file.
    unsigned char *map = nullptr;
    size_t maplen = 0;

    std::vector<char> buf;    // the last fetch's key and data
};

// One back end: how blocks and buckets are reached. Pointers returned by
// block() stay valid only until the next call on the handle.
struct ndb_ops {
    const char *name;
    int (*attach)(NDB *h);                                   // after open, h->room set
    void (*detach)(NDB *h);
    unsigned char *(*block)(NDB *h, uint32_t k, int write);  // 256 bytes, or null
    int (*bucket)(NDB *h, unsigned i, uint32_t *v);
    int (*setbucket)(NDB *h, unsigned i, uint32_t v);
    int (*flush)(NDB *h);                                    // write back cached data
    void (*invalidate)(NDB *h);                              // forget cached data
    int (*resized)(NDB *h);                                  // h->room changed
    int (*sync)(NDB *h);                                     // flush and sync to disk
};

extern const ndb_ops ndb_file_ops;
extern const ndb_ops ndb_mmap_ops;

// File offsets.
inline off_t ndb_block_offset(uint32_t k)
{
    return NDB_BLOCKBASE + static_cast<off_t>(k) * NDB_BLOCKSIZE;
}
inline off_t ndb_used_size(uint32_t room)
{
    return ndb_block_offset(room);
}

inline uint32_t ndb_get24(const unsigned char *p)
{
    return static_cast<uint32_t>(p[0]) << 16 | static_cast<uint32_t>(p[1]) << 8 | p[2];
}
inline void ndb_put24(unsigned char *p, uint32_t v)
{
    p[0] = static_cast<unsigned char>(v >> 16);
    p[1] = static_cast<unsigned char>(v >> 8);
    p[2] = static_cast<unsigned char>(v);
}

// Reports a failed read, write or seek ("io error in ndb" with the system
// error) and keeps errno.
void ndb_ioerror(void);
