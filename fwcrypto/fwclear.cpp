/*
 * Pass-through rows for the method table: a key processing that copies the key unchanged and a
 * cipher operation that leaves data as it is.
 */
#include "fwcrypto/fwcrypto.h"

#include <cerrno>
#include <cstring>

int fw_cryptokey_none(const unsigned char *in, int inlen, unsigned char *out, int outlen)
{
    if (inlen < 0 || inlen > outlen || (inlen > 0 && (!in || !out))) {
        errno = EINVAL;
        return -1;
    }
    if (inlen > 0)
        memcpy(out, in, static_cast<size_t>(inlen));
    return inlen;
}

int fw_crypto_clear(unsigned char *, size_t, const unsigned char *, int, const unsigned char *, int)
{
    return 0;
}
