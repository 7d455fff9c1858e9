// The keyed record store: a small hashed file that maps a key (a one-byte
// record type and a NUL-terminated name) to a byte string. The user
// database keeps its records in it.
//
// The store called NAME is the file "NAME.NDB". Every integer in it is a
// 3-byte big-endian value (int24). Layout:
//
//   offset 0      4096 int24 bucket heads: the first record block of each
//                 hash chain (0 = empty chain)
//   offset 12288  256-byte blocks; block k starts at 12288 + 256 * k
//
// Block 0 is the control block: int24 fields at 0 free-list head, 3 next
// never-used block, 6 free-list take counter (decremented on each take),
// 9 blocks the file has room for (32 in a new store), 12 updates since the
// last backup, 15 magic 0xCDEF12; then 6 bytes of patch identifier at 18.
//
// A block pointer is an int24 whose top bit is a flag and whose low 23 bits
// are a block number; block 0 ends a chain. A record's first block holds:
// 0-2 pointer to its next block with the flag set, 3-5 next record of the
// hash chain, 6-8 key length, 9-11 data length, 12 record type, 13-255 the
// start of key-then-data. A continuation block holds its next pointer (flag
// clear) at 0-2 and 253 more bytes at 3-255. The key is stored with its
// terminating NUL (key length = strlen(name) + 1); the unused tail of a
// record's last block is zero. Free blocks are chained through their
// pointers (the flag is ignored there).
//
// Concurrency: every operation holds an advisory lock on the file for its
// duration, shared for reads and exclusive for changes, so several
// processes may use one store at once. ndb_lock groups several operations
// under one lock.
//
// Back ends: the memory-mapped one (the default, or with FW_NDB_MMAP set)
// and the plain-file one (with FW_NDB_FILE set), which reads and writes
// through a single cached block. The choice is made at the first
// ndb_open of the process. Both keep the same file layout.
#pragma once

#include <cstdint>

constexpr int NDB_NBUCKETS = 4096;
constexpr int NDB_BLOCKSIZE = 256;
constexpr long NDB_BLOCKBASE = 12288;      // file offset of block 0
constexpr uint32_t NDB_GROWBY = 32;        // blocks added when the file grows
constexpr int NDB_PATCHLEN = 6;
constexpr int NDB_FIRSTROOM = 243;         // key-and-data bytes in a first block
constexpr int NDB_CONTROOM = 253;          // ... and in a continuation block
constexpr uint32_t NDB_MAGIC = 0xCDEF12;
constexpr uint32_t NDB_FLAG = 0x800000;    // the flag bit of a block pointer
constexpr uint32_t NDB_BLOCKMASK = 0x7FFFFF;
constexpr int NDB_MAXLEN = 0xFFFFFF;       // largest key (with its NUL) or data length
constexpr uint32_t NDB_MAXROOM = NDB_BLOCKMASK + 1;   // block numbers are 23 bits
constexpr int NDB_BACKUP_EVERY = 5;        // ndb_updated calls between backups

struct NDB;
struct NDB_ITER;

// Opens (creating when missing, with mode 0660) the store NAME.NDB. Null on
// failure, after a message.
NDB *ndb_open(const char *name);

// Writes back cached data, syncs the file to disk and closes it. 0, or -1
// when writing or syncing failed (the handle is closed in any case).
int ndb_close(NDB *h);

// The data of the record (type, name), NUL-terminated, in a buffer of the
// handle that the next fetch reuses; its length through length when given.
// Null when there is none (errno ENOENT) or on failure.
char *ndb_fetch(NDB *h, int type, const char *name, int *length);

// Replaces or creates the record (type, name). 1 on success; 0 on failure,
// after a message, with the record as it was. type is 0 to 255; the name
// with its NUL and the data may each hold at most NDB_MAXLEN bytes.
int ndb_store(NDB *h, int type, const char *name, const char *data, int length);

// Removes the record: 1 when one was removed, 0 otherwise.
int ndb_delete(NDB *h, int type, const char *name);

// Walks every record of one type (every record for a negative type),
// bucket by bucket and along each chain. ndb_iter_next returns the name
// (null at the end) and the data through data and length when given; both
// live in the iterator until its next call. Destroy iterators before the
// handle is closed.
NDB_ITER *ndb_iter_create(NDB *h, int type);
const char *ndb_iter_next(NDB_ITER *it, char **data, int *length);
void ndb_iter_destroy(NDB_ITER *it);

// Marks one completed update. Every NDB_BACKUP_EVERY-th call syncs the file
// and copies its used part to NAME.NDBBKP (ndb_backup). 0 or -1.
int ndb_updated(NDB *h);
// Makes the backup copy now. 0 or -1.
int ndb_backup(NDB *h);

// The 6-byte patch identifier; ndb_setpatch replaces it. 0 or -1.
const unsigned char *ndb_getpatch(NDB *h);
int ndb_setpatch(NDB *h, const unsigned char *patch);

// Deletes NAME.NDB; a missing file is not an error. 0 or -1.
int ndb_remove(const char *name);

// Holds the store's lock across several operations (exclusive for changes,
// shared for reads only); calls nest, and ndb_unlock ends the outermost.
// 0 or -1.
int ndb_lock(NDB *h, int exclusive);
int ndb_unlock(NDB *h);

// The hash chain (0 to 4095) of a name.
unsigned ndb_hash(const char *name);

// The store's file name (NAME.NDB), or null for a bad handle.
const char *ndb_filename(NDB *h);

// Back ends. ndb_backend() makes the choice when none is made yet.
enum { NDB_BACKEND_MMAP = 0, NDB_BACKEND_FILE = 1 };
int ndb_backend(void);
// Forgets the choice, so that the next ndb_open reads the environment again.
void ndb_backend_reset(void);
