/*
 * Holds the cipher and digest method tables and the functions that read them, lay out session key
 * records and dispatch to a row's operations. A record's cipher key sits right behind its header
 * and its digest key at the next multiple of 4, and every accessor derives these offsets from the
 * header alone. fwcrypto_newkey allocates records, fwcrypto_process_key writes one record's
 * processed form into another, and the do, call and digest functions check a record against its
 * row before calling the row's function.
 */
#include "fwcrypto/fwcrypto.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <strings.h>

// Row order must match FWCRYPTO_QRX1 and FWCRYPTO_CLEAR; both rows process keys with
// fw_cryptokey_none, so a processed key is the raw key copied.
const fwcrypto_method fwcrypto_methods[] = {
    {fw_crypto_qrx1, fw_cryptokey_none, "QRX1", 6, 6},
    {fw_crypto_clear, fw_cryptokey_none, "CLEAR", 6, 6},
};
const int fwcrypto_nmethods = sizeof fwcrypto_methods / sizeof fwcrypto_methods[0];

// Row 0 is the no-digest row: null op, empty name and zero lengths, which fwcrypto_domd answers
// with 0.
const fwcrypto_mdmethod fwcrypto_mdmethods[] = {
    {nullptr, "", 0, 0},
    {fw_crypto_md5, "MD5", 32, 16},
};
const int fwcrypto_nmdmethods = sizeof fwcrypto_mdmethods / sizeof fwcrypto_mdmethods[0];

namespace {

// The longest processed cipher key any method makes.
constexpr int kMaxProcKey = 64;

// Every lookup by number goes through these two, so negative or too-large numbers give null
// instead of reading past a table.
const fwcrypto_method *method_row(int m)
{
    return m >= 0 && m < fwcrypto_nmethods ? &fwcrypto_methods[m] : nullptr;
}

const fwcrypto_mdmethod *md_row(int md)
{
    return md >= 0 && md < fwcrypto_nmdmethods ? &fwcrypto_mdmethods[md] : nullptr;
}

size_t round4(size_t n)
{
    return (n + 3) & ~size_t{3};
}

int fail(int code)
{
    errno = EINVAL;
    return code;
}

} // namespace

int fwcrypto_getmethod(const char *name)
{
    for (int m = 0; name && m < fwcrypto_nmethods; m++)
        if (strcasecmp(name, fwcrypto_methods[m].name) == 0)
            return m;
    return -1;
}

const char *fwcrypto_method_name(int method)
{
    const fwcrypto_method *row = method_row(method);
    return row ? row->name : nullptr;
}

int fwcrypto_method_keylen(int method)
{
    const fwcrypto_method *row = method_row(method);
    return row ? row->keylen : -1;
}

int fwcrypto_method_proccessed_keylen(int method)
{
    const fwcrypto_method *row = method_row(method);
    return row ? row->proc_keylen : -1;
}

// Starts at 1 so row 0, whose name is empty, is reached only by a null or empty name; "md5" gives
// 1.
int fwcrypto_getmdmethod(const char *name)
{
    if (!name || !*name)
        return 0;
    for (int md = 1; md < fwcrypto_nmdmethods; md++)
        if (strcasecmp(name, fwcrypto_mdmethods[md].name) == 0)
            return md;
    return -1;
}

const char *fwcrypto_mdmethod_name(int md)
{
    const fwcrypto_mdmethod *row = md_row(md);
    return row ? row->name : nullptr;
}

int fwcrypto_mdmethod_keylen(int md)
{
    const fwcrypto_mdmethod *row = md_row(md);
    return row ? row->keylen : -1;
}

int fwcrypto_mdmethod_mdlen(int md)
{
    const fwcrypto_mdmethod *row = md_row(md);
    return row ? row->mdlen : -1;
}

unsigned char *fwcrypto_cipherkey(fwcrypto_key *key)
{
    return reinterpret_cast<unsigned char *>(key + 1);
}

const unsigned char *fwcrypto_cipherkey(const fwcrypto_key *key)
{
    return reinterpret_cast<const unsigned char *>(key + 1);
}

// The digest key starts at the cipher key's length rounded up to 4: a 6-byte QRX1 key puts it 8
// bytes further on.
unsigned char *fwcrypto_mdkey(fwcrypto_key *key)
{
    return fwcrypto_cipherkey(key) + round4(key->keylen);
}

const unsigned char *fwcrypto_mdkey(const fwcrypto_key *key)
{
    return fwcrypto_cipherkey(key) + round4(key->keylen);
}

size_t fwcrypto_keysize(const fwcrypto_key *key)
{
    return sizeof(fwcrypto_key) + round4(key->keylen) + key->mdkeylen;
}

fwcrypto_key *fwcrypto_newkey(int method, int mdmethod, const unsigned char *material, size_t matlen)
{
    const fwcrypto_method *m = method_row(method);
    const fwcrypto_mdmethod *d = md_row(mdmethod);
    if (!m || !d) {
        errno = EINVAL;
        return nullptr;
    }
    size_t keylen = static_cast<size_t>(material ? m->keylen : m->proc_keylen);
    size_t mdkeylen = static_cast<size_t>(d->keylen);
    // Both keys are copied from the material's start, so it must cover the longer one: QRX1 with
    // MD5 needs 32 bytes.
    if (material && matlen < (keylen > mdkeylen ? keylen : mdkeylen)) {
        errno = EINVAL;
        return nullptr;
    }
    auto *key = static_cast<fwcrypto_key *>(calloc(1, sizeof(fwcrypto_key) + round4(keylen) + mdkeylen));
    if (!key) {
        errno = ENOMEM;
        return nullptr;
    }
    key->method = static_cast<uint8_t>(method);
    key->mdmethod = static_cast<uint8_t>(mdmethod);
    key->keylen = static_cast<uint16_t>(keylen);
    key->mdkeylen = static_cast<uint32_t>(mdkeylen);
    if (material) {
        memcpy(fwcrypto_cipherkey(key), material, keylen);
        memcpy(fwcrypto_mdkey(key), material, mdkeylen);
    }
    return key;
}

void fwcrypto_freekey(fwcrypto_key *key)
{
    free(key);
}

int fwcrypto_process_key(const fwcrypto_key *in, fwcrypto_key *out)
{
    // in and out must differ because out's header is read for its room before it is overwritten
    // with in's.
    if (!in || !out || in == out || !md_row(in->mdmethod))
        return fail(-1);
    const fwcrypto_method *m = method_row(in->method);
    if (!m)
        return fail(-1);
    unsigned char proc[kMaxProcKey];
    int n = m->keyproc(fwcrypto_cipherkey(in), in->keylen, proc, sizeof proc);
    if (n < 0)
        return fail(-1);
    // out's own header tells the room it was made with.
    size_t room = round4(out->keylen) + out->mdkeylen;
    // Example: out made without material for QRX1 and MD5 has room 8 + 32 = 40; a 6-byte result
    // needs round4(6) + 32 = 40, which fits.
    if (round4(static_cast<size_t>(n)) + in->mdkeylen > room)
        return fail(-1);
    *out = *in;
    // Copying the whole header carries over the methods and digest key length; keylen must hold
    // the processed length before fwcrypto_mdkey(out) is computed, since that offset depends on
    // it.
    out->keylen = static_cast<uint16_t>(n);
    unsigned char *k = fwcrypto_cipherkey(out);
    memcpy(k, proc, static_cast<size_t>(n));
    memset(k + n, 0, round4(static_cast<size_t>(n)) - static_cast<size_t>(n));
    memcpy(fwcrypto_mdkey(out), fwcrypto_mdkey(in), in->mdkeylen);
    return 0;
}

int fwcrypto_do(const fwcrypto_key *key, unsigned char *data, size_t len, const unsigned char *salt,
                int saltlen)
{
    const fwcrypto_method *m = key ? method_row(key->method) : nullptr;
    if (!m)
        return fail(-1);
    // A processed key is expected here, so it is measured against proc_keylen; the op's own
    // result, such as QRX1's -2 for a short salt, is returned as is.
    if (key->keylen < m->proc_keylen)
        return fail(-2);
    return m->op(data, len, fwcrypto_cipherkey(key), key->keylen, salt, saltlen);
}

int fwcrypto_call(const fwcrypto_key *raw, unsigned char *data, size_t len, const unsigned char *salt,
                  int saltlen)
{
    const fwcrypto_method *m = raw ? method_row(raw->method) : nullptr;
    if (!m)
        return fail(-1);
    // The raw record is only read: processing goes to a stack buffer, so the same record serves
    // every call.
    if (raw->keylen < m->keylen)
        return fail(-2);
    unsigned char proc[kMaxProcKey];
    int n = m->keyproc(fwcrypto_cipherkey(raw), raw->keylen, proc, sizeof proc);
    if (n < 0)
        return fail(-1);
    if (n < m->proc_keylen)
        return fail(-2);
    return m->op(data, len, proc, n, salt, saltlen);
}

int fwcrypto_domd(const fwcrypto_key *key, const unsigned char *data, size_t len,
                  const unsigned char *trailer, size_t trailerlen, unsigned char *out, size_t outlen)
{
    const fwcrypto_mdmethod *d = key ? md_row(key->mdmethod) : nullptr;
    // Checks run in this order: bad digest number -1, no digest 0 with out untouched, short digest
    // key -2, missing or short output -1; MD5 with outlen 15 gives -1.
    if (!d)
        return fail(-1);
    if (!d->op)
        return 0;
    if (key->mdkeylen < static_cast<uint32_t>(d->keylen))
        return fail(-2);
    if (!out || outlen < static_cast<size_t>(d->mdlen))
        return fail(-1);
    return d->op(key->mdmethod, data, len, fwcrypto_mdkey(key), static_cast<int>(key->mdkeylen), trailer,
                 trailerlen, out);
}
