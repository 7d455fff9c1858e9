// The filter device: opening, locking, control requests, writes and reads,
// and the engine set-up functions built on them.
//
// The device is the setting FW_DEVICE when it is set, else "/dev/fw0" when
// that is a character device, else the socket of this installation's
// filter engine (fw_engine_socket). On a character device the calls are
// plain ioctl/write/read; on the engine socket each call is carried to the
// engine and its answer brought back, records byte for byte. One
// connection serves one process: a child that inherits it after fork gets
// a connection of its own at its first call.
//
// Records carry 32-bit address fields, too narrow for this machine's
// pointers. A caller registers each buffer a record points to with fw_addr
// and stores the handle in the field; the device layer sends the buffer
// beside the record (sizes come from the record's fields and may not exceed
// what was registered) and copies back what the engine fills in.
#pragma once

#include "fwsys/fwdev.h"

#include <cstddef>
#include <cstdint>
#include <vector>

// The open descriptor, -1 while closed. On the engine it is readable
// exactly while log messages are waiting, so an event loop can watch it.
extern int fwfd;

// The device path: the one open, else the one fwopen would open now.
const char *fw_device_path();

// Opens the device read-write, with flags OR-ed into the open mode
// (O_NONBLOCK makes fwread return EAGAIN when no message waits), unless it
// is already open. 0, or -1 after "Unable to open '%s'" with the path and
// the system error.
int fwopen(int flags);
// The device lock: exclusive, refused at once (EAGAIN) while another
// process holds it. Released by fwunlock, fwclose and the holder's death.
// -1 with EBADF when the device is not open.
int fwlock();
int fwunlock();
// Closes the device; -1 when it was not open.
int fwclose();
// Issues a control request (opening the device first when needed); the
// result of the request, negative with errno on failure.
int fwioctl(uint32_t request, void *record);
// Writes data in pieces of at most 4000 bytes; every piece but the last
// carries the trailer {piece number, 26, '+', '<'} in the same write.
// Returns length, 0 for a length below 1, -1 with errno on failure.
int fwwrite(const void *data, int length);
// Reads one log message of the engine (data words in external form, then
// the 4-byte trailer that gives header bytes 12-15). Returns its length (a
// longer message is cut to size), or -1 with errno (EAGAIN: none waiting
// and the device is non-blocking).
int fwread(void *buf, int size);

// The pieces fwwrite sends, one call of put per write; put returns the
// bytes written or -1. Returns length or -1.
int fw_write_pieces(const void *data, int length, int (*put)(const void *piece, int n, void *arg),
                    void *arg);

// Address handles for record fields. fw_addr returns a handle for size
// bytes at buf, or 0 with errno (ENOSPC when too many are registered). A
// handle stays valid until released.
uint32_t fw_addr(void *buf, size_t size);
void fw_addr_release(uint32_t handle);
class FwAddr {
public:
    FwAddr(void *buf, size_t size) : h_(fw_addr(buf, size)) {}
    ~FwAddr() { fw_addr_release(h_); }
    FwAddr(const FwAddr &) = delete;
    FwAddr &operator=(const FwAddr &) = delete;
    operator uint32_t() const { return h_; }

private:
    uint32_t h_;
};

// The host's interfaces from the socket layer (those with an IPv4 address,
// without alias names containing ':'): a word list (free with
// strlist_free), or null after "Failed to create dgram socket", "Failed to
// get interface list (SIOCFIFCONF)" or "Failed to allocate space for %d
// interfaces".
char **fw_getiflist();
// The engine's interface list (request 22, 12 entries per call, until a
// call returns none). The number of entries, or -1.
int fw_kiflist(std::vector<fwif> *out);

// Engine set-up: requests 14 then 12 (0, or -1); the host's own address
// (request 16) and the local time offset in force now, seconds east of UTC
// (request 17): 0, or -1 after "Failed to get my hostname", "Failed to get
// host address for %s" or "Failed to get localtime".
int fw_reset_tables();
int fw_reset_hostaddr();
int fw_reset_tzoff();
// Status of every interface of fw_getiflist in both directions (request 19,
// at most max records); the number of records, or -1.
int fw_stat(fw_status *records, const char *host, int max);
// The installed policy's log structure (request 28) in a new buffer of
// FW_LOGDOM_SIZE bytes (free it), or null.
char *fw_get_logdom();
// Sets an escape port (request 20); failure "Setting FW escape port failed".
int fw_esc(fw_escape *record);

// Tables. fw_get_tab_name: the name of the table at index (empty when none;
// request 25); 0 or -1. fw_find_tab: the index of the named table, or -1
// ("Table %s is not loaded" when no index carries it).
int fw_get_tab_name(int index, char name[32]);
int fw_find_tab(const char *name);
// A table's record and entries. In: rec.id the index, rec.count the most
// entries wanted. Request 24 first learns the number of entries, then reads
// min(entries + 100, wanted) of them. 0, or -1 after "Failed to get table
// status for %s".
struct fw_tabstat {
    fw_tabrec rec;
    std::vector<fw_tabent> ents;
};
int fw_do_stat_tab(int index, fw_tabstat *ts);
// Finds the table by name and reads at most max entries; -1 (rec.id -1)
// when it is not loaded or cannot be read.
int fw_stat_tab(const char *name, fw_tabstat *ts, int max);

// Dynamic-table entries (request 38). words holds the keys, then the
// values. fw_dtab_in: 1 member, 0 not; fw_dtab_get: the number of values
// copied to vals (at most maxvals).
int fw_dtab_set(const char *table, const uint32_t *words, int nwords, int nkeys);
int fw_dtab_del(const char *table, const uint32_t *keys, int nkeys);
int fw_dtab_in(const char *table, const uint32_t *keys, int nkeys);
int fw_dtab_get(const char *table, const uint32_t *keys, int nkeys, uint32_t *vals, int maxvals);
int fw_dtab_set_timeout(const char *table, const uint32_t *keys, int nkeys, uint32_t timeout);

// Buffers kept in the engine (request 42). fw_kbuf_allocate returns a
// handle, fw_kbuf_get and fw_kbuf_length a byte count; all -1 on failure.
int fw_kbuf_allocate(uint32_t size);
int fw_kbuf_put(uint32_t handle, const void *data, uint32_t len);
int fw_kbuf_get(uint32_t handle, void *data, uint32_t len);
int fw_kbuf_free(uint32_t handle);
int fw_kbuf_length(uint32_t handle);
