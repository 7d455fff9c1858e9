#include "fwcrypto/fwcrypto.h"

#include <openssl/evp.h>

#include <cerrno>
#include <memory>

namespace {

// The digest and one context, fetched once and reused: the process is
// single-threaded, and fetching per call would cost more than digesting a
// log record.
struct Md5 {
    EVP_MD *md = EVP_MD_fetch(nullptr, "MD5", nullptr);
    EVP_MD_CTX *ctx = EVP_MD_CTX_new();
    ~Md5()
    {
        EVP_MD_CTX_free(ctx);
        EVP_MD_free(md);
    }
};

bool update(EVP_MD_CTX *ctx, const unsigned char *p, size_t n)
{
    return n == 0 || (p && EVP_DigestUpdate(ctx, p, n) == 1);
}

} // namespace

int fw_crypto_md5(int, const unsigned char *data, size_t len, const unsigned char *key, int keylen,
                  const unsigned char *trailer, size_t trailerlen, unsigned char *out)
{
    static Md5 m;
    if (!out || keylen < 0) {
        errno = EINVAL;
        return -1;
    }
    if (!m.md || !m.ctx || EVP_DigestInit_ex(m.ctx, m.md, nullptr) != 1) {
        errno = ENOSYS;
        return -1;
    }
    unsigned int n = 0;
    if (!update(m.ctx, key, static_cast<size_t>(keylen)) || !update(m.ctx, data, len) ||
        !update(m.ctx, trailer, trailerlen) || EVP_DigestFinal_ex(m.ctx, out, &n) != 1 || n != 16) {
        errno = EINVAL;
        return -1;
    }
    return 16;
}
