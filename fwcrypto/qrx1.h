// QRX1: the stream cipher of management and log connections.
//
// The generator state is three 32-bit words (A, B, D) stepped through a
// 256-row table; each step yields a 12-byte block of key stream (the state
// written as three big-endian words), filtered through a 16-byte mixing
// block M that the state keeps adding into. Keys and salts are 6 bytes.
// Encrypting and decrypting are the same operation.
//
// Two ways of using it:
// - one buffer at a time (fw_crypto_qrx1 in fwcrypto.h): the stream starts
//   afresh from key and salt for every buffer;
// - a running stream (qrx1_stream): built once from a 16-byte key, it goes
//   on across calls, so that a message can be deciphered in other pieces
//   than it was enciphered in.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr int QRX1_KEYLEN = 6;
constexpr int QRX1_SALTLEN = 6;
constexpr int QRX1_BLOCK = 12;

struct qrx1_state {
    uint32_t A, B, D;
};

// One row of the working table: the three words of a multiple of the
// 96-bit constant, least significant first, each with its bytes reversed.
struct qrx1_row {
    uint32_t w0, w1, w2;
};

// The 256-row working table (built when the program is compiled).
const qrx1_row *qrx1_table();

// Loads the state and the mixing block M from 6 key and 6 salt bytes.
void qrx1_load_keys(const unsigned char key[QRX1_KEYLEN], const unsigned char salt[QRX1_SALTLEN],
                    qrx1_state *st, unsigned char M[16]);

// XORs the key stream into every whole 12-byte block of data, advancing
// the state and M by one step per block; returns the bytes left over
// (len % 12), which are not touched.
size_t qrx1_genblocks(qrx1_state *st, unsigned char M[16], unsigned char *data, size_t len);

// A running key stream.
struct qrx1_stream {
    qrx1_state st;
    unsigned char M[16];
    unsigned char block[QRX1_BLOCK];  // key stream of the last block made for a tail
    unsigned used;                    // bytes of block already used; 12 = none left
};

// Builds a stream from a 16-byte key: bytes 0-5 are the key, bytes 6-11
// the salt, and bytes 12-15 are XORed into the last four bytes of M.
void qrx1_stream_init(qrx1_stream *s, const unsigned char key[16]);

// XORs the next len bytes of the stream into data: first what is left of
// the last block, then whole blocks, then one more block (made from 12
// zero bytes) for the tail, whose unused bytes serve the next call.
void qrx1_stream_xor(qrx1_stream *s, unsigned char *data, size_t len);
