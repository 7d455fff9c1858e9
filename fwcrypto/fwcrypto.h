// Channel cipher methods.
//
// Management and log connections can be enciphered and digested with
// session keys agreed by the key management. The connection layer does not
// know the ciphers: it holds a session key record (fwcrypto_key) and calls
// fwcrypto_do to encipher or decipher a buffer in place and fwcrypto_domd to
// digest one. The methods are rows of two tables indexed by method number:
// ciphers (QRX1, CLEAR) and digests (none, MD5).
//
// Results: 0 (or a length) on success; -1 with errno EINVAL for a method
// number outside its table, a null argument or a buffer too small; -2 with
// errno EINVAL for a key or salt shorter than the method needs.
#pragma once

#include <cstddef>
#include <cstdint>

// A cipher operation: enciphers (or deciphers: the same) len bytes of data
// in place with key and salt.
using fwcrypto_op = int (*)(unsigned char *data, size_t len, const unsigned char *key, int keylen,
                            const unsigned char *salt, int saltlen);
// Key processing: turns inlen key bytes into the key the operation uses,
// written to out (room outlen); returns the processed length or -1.
using fwcrypto_keyfn = int (*)(const unsigned char *in, int inlen, unsigned char *out, int outlen);
// A digest operation: the digest of key, data and trailer, in that order,
// written to out (which holds the method's digest length); returns that
// length or -1.
using fwcrypto_mdop = int (*)(int md, const unsigned char *data, size_t len, const unsigned char *key,
                              int keylen, const unsigned char *trailer, size_t trailerlen, unsigned char *out);

struct fwcrypto_method {
    fwcrypto_op op;
    fwcrypto_keyfn keyproc;
    const char *name;
    int keylen;       // bytes of raw key
    int proc_keylen;  // bytes of processed key
};

struct fwcrypto_mdmethod {
    fwcrypto_mdop op;  // null for row 0 (no digest)
    const char *name;
    int keylen;        // bytes of digest key
    int mdlen;         // bytes of digest
};

enum { FWCRYPTO_QRX1 = 0, FWCRYPTO_CLEAR = 1 };
enum { FWCRYPTO_MD_NONE = 0, FWCRYPTO_MD5 = 1 };
constexpr int FWCRYPTO_MDMAX = 16;  // the longest digest of any method

extern const fwcrypto_method fwcrypto_methods[];
extern const int fwcrypto_nmethods;
extern const fwcrypto_mdmethod fwcrypto_mdmethods[];
extern const int fwcrypto_nmdmethods;

// Method number by name, case ignored; -1 when there is none.
int fwcrypto_getmethod(const char *name);
// Table reads: null or -1 for a number outside the table.
const char *fwcrypto_method_name(int method);
int fwcrypto_method_keylen(int method);
int fwcrypto_method_proccessed_keylen(int method);

// Digest method by name: 0 for a null or empty name, 1 for "MD5" in any
// case, -1 otherwise.
int fwcrypto_getmdmethod(const char *name);
// Row 0 reads as the empty name and lengths 0; null or -1 outside the table.
const char *fwcrypto_mdmethod_name(int md);
int fwcrypto_mdmethod_keylen(int md);
int fwcrypto_mdmethod_mdlen(int md);

// Session key record: this header, then the cipher key padded with zeros
// to a multiple of 4 bytes, then the digest key. One allocation; free it
// with fwcrypto_freekey (or free).
struct fwcrypto_key {
    uint8_t method;     // cipher method number
    uint8_t mdmethod;   // digest method number, 0 = none
    uint16_t keylen;    // bytes of cipher key
    uint32_t mdkeylen;  // bytes of digest key
};

unsigned char *fwcrypto_cipherkey(fwcrypto_key *key);
const unsigned char *fwcrypto_cipherkey(const fwcrypto_key *key);
unsigned char *fwcrypto_mdkey(fwcrypto_key *key);
const unsigned char *fwcrypto_mdkey(const fwcrypto_key *key);
// Bytes of the whole record as its header describes it.
size_t fwcrypto_keysize(const fwcrypto_key *key);

// A new record for the two methods. With material (matlen bytes, at least
// the longer of the two key lengths) the cipher key and the digest key are
// both copied from its start and the cipher key length is the method's
// raw key length; without material the keys are zero and the cipher key
// length is the processed length, ready to receive fwcrypto_process_key.
// Null with errno EINVAL (bad method, short material) or ENOMEM.
fwcrypto_key *fwcrypto_newkey(int method, int mdmethod, const unsigned char *material, size_t matlen);
void fwcrypto_freekey(fwcrypto_key *key);

// Copies the header of in to out, runs in's key processing over the cipher
// key and copies the digest key behind it. out must be a distinct record
// with room for the result (one made by fwcrypto_newkey for the same
// methods without material has it); 0 or -1.
int fwcrypto_process_key(const fwcrypto_key *in, fwcrypto_key *out);

// Enciphers (deciphers) data in place with a processed key and salt.
int fwcrypto_do(const fwcrypto_key *key, unsigned char *data, size_t len, const unsigned char *salt,
                int saltlen);
// The same from a raw key: processes it, then does fwcrypto_do.
int fwcrypto_call(const fwcrypto_key *raw, unsigned char *data, size_t len, const unsigned char *salt,
                  int saltlen);
// The keyed digest of data and trailer with the record's digest key, into
// out (room outlen). Returns the digest length, 0 when the record has no
// digest method (out untouched), or -1 / -2.
int fwcrypto_domd(const fwcrypto_key *key, const unsigned char *data, size_t len,
                  const unsigned char *trailer, size_t trailerlen, unsigned char *out, size_t outlen);

// The rows' functions.
int fw_cryptokey_none(const unsigned char *in, int inlen, unsigned char *out, int outlen);
// Enciphers a whole buffer: loads key and salt, runs the key stream over
// the whole 12-byte blocks and, for a tail, over one more block of zeros
// whose first bytes are XORed into it. -2 when key or salt is shorter than 6.
int fw_crypto_qrx1(unsigned char *data, size_t len, const unsigned char *key, int keylen,
                   const unsigned char *salt, int saltlen);
// Leaves the data as it is; 0.
int fw_crypto_clear(unsigned char *data, size_t len, const unsigned char *key, int keylen,
                    const unsigned char *salt, int saltlen);
// MD5 (RFC 1321, with its standard final padding always) of key, data and
// trailer; writes 16 bytes to out and returns 16, or -1 when the library
// refuses (MD5 disabled).
int fw_crypto_md5(int md, const unsigned char *data, size_t len, const unsigned char *key, int keylen,
                  const unsigned char *trailer, size_t trailerlen, unsigned char *out);
