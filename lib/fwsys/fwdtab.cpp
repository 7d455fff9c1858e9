// Entry operations on the engine's dynamic tables, and the buffers the
// engine keeps for its callers.
#include "fwsys/fwsys.h"

#include <cerrno>
#include <cstring>

namespace {

int einval()
{
    errno = EINVAL;
    return -1;
}

// A request 38 record for the table with the words copied in.
int dtab_rec(fw_dtabrec *r, const char *table, uint32_t op, const uint32_t *words, int nwords)
{
    // Zeroing first leaves the name NUL-padded and every unused word 0.
    memset(r, 0, sizeof *r);
    // The name needs room for its NUL, so at most 31 characters; at most 32 words fit the record.
    if (!table || strlen(table) >= sizeof r->name || nwords < 0 || nwords > 32 || (nwords && !words))
        return einval();
    memcpy(r->name, table, strlen(table));
    r->op = op;
    if (nwords)
        memcpy(r->words, words, static_cast<size_t>(nwords) * 4);
    return 0;
}

bool keys_ok(int nkeys)
{
    return nkeys >= 1 && nkeys <= FW_MAXKEYS;
}

}  // namespace

int fw_dtab_set(const char *table, const uint32_t *words, int nwords, int nkeys)
{
    // words holds the keys, then the values: nwords 5 with nkeys 2 gives 3 values and counts 3 <<
    // 16 | 2, that is 0x30002.
    int nvals = nwords - nkeys;
    if (!keys_ok(nkeys) || nvals < 0 || nvals > FW_MAXVALS)
        return einval();
    fw_dtabrec r;
    if (dtab_rec(&r, table, FW_DTAB_SET, words, nwords) < 0)
        return -1;
    r.counts = static_cast<uint32_t>(nvals) << 16 | static_cast<uint32_t>(nkeys);
    return fwioctl(FWDTAB, &r) < 0 ? -1 : 0;
}

int fw_dtab_del(const char *table, const uint32_t *keys, int nkeys)
{
    fw_dtabrec r;
    if (!keys_ok(nkeys) || dtab_rec(&r, table, FW_DTAB_DEL, keys, nkeys) < 0)
        return einval();
    r.counts = static_cast<uint32_t>(nkeys);
    return fwioctl(FWDTAB, &r) < 0 ? -1 : 0;
}

int fw_dtab_in(const char *table, const uint32_t *keys, int nkeys)
{
    fw_dtabrec r;
    if (!keys_ok(nkeys) || dtab_rec(&r, table, FW_DTAB_TEST, keys, nkeys) < 0)
        return einval();
    r.counts = static_cast<uint32_t>(nkeys);
    // The device call's result is returned unchanged, where the other operations map success to 0.
    return fwioctl(FWDTAB, &r);
}

int fw_dtab_get(const char *table, const uint32_t *keys, int nkeys, uint32_t *vals, int maxvals)
{
    fw_dtabrec r;
    if (!keys_ok(nkeys) || maxvals < 0 || dtab_rec(&r, table, FW_DTAB_GET, keys, nkeys) < 0)
        return einval();
    r.counts = static_cast<uint32_t>(nkeys);
    if (fwioctl(FWDTAB, &r) < 0)
        return -1;
    // The engine returns the value count in the upper 16 bits; it is capped to the words after the
    // keys and to the caller's room: nkeys 4, 30 reported and maxvals 8 copy 8 words from
    // words[4].
    int nvals = static_cast<int>(r.counts >> 16);
    if (nvals > 32 - nkeys)
        nvals = 32 - nkeys;
    if (nvals > maxvals)
        nvals = maxvals;
    if (nvals > 0)
        memcpy(vals, r.words + nkeys, static_cast<size_t>(nvals) * 4);
    return nvals;
}

int fw_dtab_set_timeout(const char *table, const uint32_t *keys, int nkeys, uint32_t timeout)
{
    fw_dtabrec r;
    if (!keys_ok(nkeys) || dtab_rec(&r, table, FW_DTAB_SETTIMEOUT, keys, nkeys) < 0)
        return einval();
    r.counts = static_cast<uint32_t>(nkeys);
    // The time-out follows the keys; nkeys at most 16 keeps the index inside the 32 words.
    r.words[nkeys] = timeout;
    return fwioctl(FWDTAB, &r) < 0 ? -1 : 0;
}

int fw_kbuf_allocate(uint32_t size)
{
    fw_kbufrec r{FW_KBUF_ALLOC, 0, size, 0};
    if (fwioctl(FWKBUF, &r) < 0)
        return -1;
    // The handle the engine returns, for later put, get, free and length calls.
    return static_cast<int>(r.handle);
}

int fw_kbuf_put(uint32_t handle, const void *data, uint32_t len)
{
    // The caller's buffer goes to the device as a handle made from its pointer and length.
    FwAddr a(const_cast<void *>(data), len);
    fw_kbufrec r{FW_KBUF_PUT, a, len, handle};
    return fwioctl(FWKBUF, &r) < 0 ? -1 : 0;
}

int fw_kbuf_get(uint32_t handle, void *data, uint32_t len)
{
    FwAddr a(data, len);
    fw_kbufrec r{FW_KBUF_GET, a, len, handle};
    if (fwioctl(FWKBUF, &r) < 0)
        return -1;
    // The bytes the engine actually returned, which the record reports back in len.
    return static_cast<int>(r.len);
}

int fw_kbuf_free(uint32_t handle)
{
    fw_kbufrec r{FW_KBUF_FREE, 0, 0, handle};
    return fwioctl(FWKBUF, &r) < 0 ? -1 : 0;
}

int fw_kbuf_length(uint32_t handle)
{
    fw_kbufrec r{FW_KBUF_LENGTH, 0, 0, handle};
    if (fwioctl(FWKBUF, &r) < 0)
        return -1;
    return static_cast<int>(r.len);
}
