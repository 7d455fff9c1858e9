// The MD4 message digest (RFC 1320), computed by OpenSSL's libcrypto, with
// the block-at-a-time interface that the filter identity and the one-time
// passwords use: feed whole 64-byte blocks, then one last, shorter piece
// (possibly empty), which pads the message and finishes the digest.
#pragma once

#include <cstddef>
#include <cstdint>

struct MD4ctx {
    // The four state words A, B, C, D. Between whole blocks they hold the
    // running state; once the last piece is in they hold the digest, whose
    // bytes are these words in order, each least significant byte first.
    uint32_t buffer[4];
    int done;                            // 1 once the last piece was fed
    alignas(8) unsigned char impl[128];  // the library's own context
};

// Starts a digest.
void MD4begin(MD4ctx *md);

// Feeds count bytes of data. A count that is a non-zero multiple of 64 is
// more of the message; any other count (0 included) is its last piece and
// finishes the digest. 0, or -1 with errno EINVAL after the digest is done.
int MD4update(MD4ctx *md, const unsigned char *data, size_t count);

// The 16 digest bytes of a finished digest (zeros before it is done).
void MD4digest(const MD4ctx *md, unsigned char out[16]);

// The digest of one buffer.
void md4_digest(const void *data, size_t len, unsigned char out[16]);
