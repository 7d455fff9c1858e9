// MD4 through libcrypto's MD4 routines. OpenSSL 3 marks them deprecated
// (MD4 is no longer fit to protect anything new), but the digest stays part
// of file formats and of the one-time password scheme, so they are used on
// purpose here and only here.
#define OPENSSL_SUPPRESS_DEPRECATED 1

#include "fwu/md4.h"

#include <openssl/md4.h>

#include <cerrno>
#include <cstring>

static_assert(sizeof(MD4_CTX) <= sizeof(MD4ctx::impl), "MD4ctx::impl too small for the library's context");

namespace {

MD4_CTX *ctx(MD4ctx *md)
{
    return reinterpret_cast<MD4_CTX *>(md->impl);
}

void take_state(MD4ctx *md)
{
    const MD4_CTX *c = ctx(md);
    md->buffer[0] = c->A;
    md->buffer[1] = c->B;
    md->buffer[2] = c->C;
    md->buffer[3] = c->D;
}

} // namespace

void MD4begin(MD4ctx *md)
{
    memset(md, 0, sizeof *md);
    MD4_Init(ctx(md));
    take_state(md);
}

int MD4update(MD4ctx *md, const unsigned char *data, size_t count)
{
    if (md->done) {
        errno = EINVAL;
        return -1;
    }
    if (count)
        MD4_Update(ctx(md), data, count);
    if (count == 0 || count % 64 != 0) {
        unsigned char d[MD4_DIGEST_LENGTH];
        MD4_Final(d, ctx(md));
        for (int i = 0; i < 4; ++i)
            md->buffer[i] = static_cast<uint32_t>(d[4 * i]) | static_cast<uint32_t>(d[4 * i + 1]) << 8 |
                            static_cast<uint32_t>(d[4 * i + 2]) << 16 | static_cast<uint32_t>(d[4 * i + 3]) << 24;
        md->done = 1;
    } else {
        take_state(md);
    }
    return 0;
}

void MD4digest(const MD4ctx *md, unsigned char out[16])
{
    if (!md->done) {
        memset(out, 0, 16);
        return;
    }
    for (int i = 0; i < 4; ++i)
        for (int b = 0; b < 4; ++b)
            out[4 * i + b] = static_cast<unsigned char>(md->buffer[i] >> (8 * b));
}

void md4_digest(const void *data, size_t len, unsigned char out[16])
{
    MD4ctx md;
    MD4begin(&md);
    const auto *p = static_cast<const unsigned char *>(data);
    while (len >= 64) {
        MD4update(&md, p, 64);
        p += 64;
        len -= 64;
    }
    MD4update(&md, p, len);
    MD4digest(&md, out);
}
