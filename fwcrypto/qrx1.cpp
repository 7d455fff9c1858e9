/*
 * QRX1 as a key stream XORed into data. A 96-bit register is stepped a byte at a time with
 * feedback rows from a table built at compile time, and four running sums of its words form a
 * 16-byte mixing buffer M. qrx1_load_keys sets both from key and salt, qrx1_genblocks applies
 * whole blocks and advances both, and the stream functions keep a partly used block so any split
 * of the data gives the same bytes.
 */
#include "fwcrypto/qrx1.h"
#include "fwcrypto/fwcrypto.h"

#include <array>
#include <cerrno>
#include <cstring>

namespace {

constexpr uint32_t bswap32(uint32_t x)
{
    return (x >> 24) | ((x >> 8) & 0xff00u) | ((x << 8) & 0xff0000u) | (x << 24);
}

// Row i of the table is i times the 96-bit constant C in carry-less
// arithmetic reduced by C itself: U[1] = C, U[2^k] is U[2^(k-1)] doubled
// within 96 bits (XOR C when a bit falls off the top), and U[2^k + j] =
// U[2^k] XOR U[j].
constexpr std::array<qrx1_row, 256> build_table()
{
    // U[i][0] least significant word, U[i][2] most.
    std::array<std::array<uint32_t, 3>, 256> U{};
    constexpr std::array<uint32_t, 3> C = {0xA9E52355u, 0x99CF5967u, 0x14D05BE0u};
    U[1] = C;
    for (int k = 1; k <= 7; k++) {
        int p = 1 << k;
        const auto &h = U[static_cast<size_t>(p >> 1)];
        bool carry = (h[2] >> 31) != 0;
        std::array<uint32_t, 3> d = {h[0] << 1, (h[1] << 1) | (h[0] >> 31), (h[2] << 1) | (h[1] >> 31)};
        if (carry)
            for (int w = 0; w < 3; w++)
                d[static_cast<size_t>(w)] ^= C[static_cast<size_t>(w)];
        U[static_cast<size_t>(p)] = d;
        // Rows p+1 to 2p-1 follow by linearity; after k = 7 every row up to 255 is set, and row 0
        // stays zero.
        for (int j = 1; j < p; j++)
            for (int w = 0; w < 3; w++)
                U[static_cast<size_t>(p + j)][static_cast<size_t>(w)] =
                    d[static_cast<size_t>(w)] ^ U[static_cast<size_t>(j)][static_cast<size_t>(w)];
    }
    std::array<qrx1_row, 256> T{};
    for (size_t i = 0; i < 256; i++)
        T[i] = {bswap32(U[i][0]), bswap32(U[i][1]), bswap32(U[i][2])};
    return T;
}

constexpr std::array<qrx1_row, 256> T = build_table();

// Shifts the register A:B:D right by one byte; the byte leaving D selects the row XORed into the
// three words, e.g. D ending in 0x05 uses row 5.
inline void step(qrx1_state &s)
{
    const qrx1_row &t = T[s.D & 0xff];
    s.D = ((s.D >> 8) | (s.B << 24)) ^ t.w2;
    s.B = ((s.B >> 8) | (s.A << 24)) ^ t.w1;
    s.A = (s.A >> 8) ^ t.w0;
}

inline uint32_t get_be(const unsigned char *p)
{
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

inline void put_be(unsigned char *p, uint32_t v)
{
    p[0] = static_cast<unsigned char>(v >> 24);
    p[1] = static_cast<unsigned char>(v >> 16);
    p[2] = static_cast<unsigned char>(v >> 8);
    p[3] = static_cast<unsigned char>(v);
}

inline unsigned char add8(unsigned char a, unsigned char b)
{
    return static_cast<unsigned char>(a + b);
}

} // namespace

const qrx1_row *qrx1_table()
{
    return T.data();
}

void qrx1_load_keys(const unsigned char key[QRX1_KEYLEN], const unsigned char salt[QRX1_SALTLEN],
                    qrx1_state *st, unsigned char M[16])
{
    // Bytes add with wraparound: key 0xF0 and salt 0x20 give 0x10. Only key bytes 0 to 5 and salt
    // bytes 0 to 5 are read.
    const unsigned char a[4] = {add8(key[0], salt[0]), add8(key[1], salt[1]), add8(key[2], salt[2]),
                                add8(key[3], salt[3])};
    const unsigned char b[4] = {add8(key[4], salt[4]), add8(key[5], salt[5]), salt[0], salt[1]};
    qrx1_state s = {get_be(a), get_be(b), get_be(salt + 2)};
    if (s.D == 0)
        s.D = 128;
    uint32_t s0 = 0, s1 = 0, s2 = 0, s3 = 0;
    // Ten warm-up steps; the wrapping sums of A, B, D and their XOR become M as big-endian words.
    for (int round = 0; round < 10; round++) {
        step(s);
        s0 += s.A;
        s1 += s.B;
        s2 += s.D;
        s3 += s.A ^ s.B ^ s.D;
    }
    put_be(M, s0);
    put_be(M + 4, s1);
    put_be(M + 8, s2);
    put_be(M + 12, s3);
    *st = s;
}

size_t qrx1_genblocks(qrx1_state *st, unsigned char M[16], unsigned char *data, size_t len)
{
    qrx1_state s = *st;
    uint32_t m[4] = {get_be(M), get_be(M + 4), get_be(M + 8), get_be(M + 12)};
    unsigned char mb[16];
    memcpy(mb, M, sizeof mb);
    for (size_t n = len / QRX1_BLOCK; n > 0; n--, data += QRX1_BLOCK) {
        unsigned char x[QRX1_BLOCK];
        put_be(x, s.A);
        put_be(x + 4, s.B);
        put_be(x + 8, s.D);
        // Each register byte x also picks the byte of M at its low four bits, and that byte picks
        // a second one; the data byte gets all three XORed in.
        for (int j = 0; j < QRX1_BLOCK; j++) {
            unsigned char t = mb[x[j] & 15];
            data[j] ^= x[j] ^ t ^ mb[t & 15];
        }
        // After every block the register steps and the sums grow, rewriting mb, so consecutive
        // calls continue one stream through st and M.
        step(s);
        m[0] += s.A;
        m[1] += s.B;
        m[2] += s.D;
        m[3] += s.A ^ s.B ^ s.D;
        for (int w = 0; w < 4; w++)
            put_be(mb + 4 * w, m[w]);
    }
    memcpy(M, mb, sizeof mb);
    *st = s;
    return len % QRX1_BLOCK;
}

void qrx1_stream_init(qrx1_stream *s, const unsigned char key[16])
{
    // The 16-byte key supplies the key, the salt from QRX1_KEYLEN on, and its last four bytes
    // XORed into M; used at QRX1_BLOCK marks the saved block empty.
    qrx1_load_keys(key, key + QRX1_KEYLEN, &s->st, s->M);
    for (int i = 0; i < 4; i++)
        s->M[12 + i] ^= key[12 + i];
    memset(s->block, 0, sizeof s->block);
    s->used = QRX1_BLOCK;
}

void qrx1_stream_xor(qrx1_stream *s, unsigned char *data, size_t len)
{
    while (len > 0 && s->used < QRX1_BLOCK) {
        *data++ ^= s->block[s->used++];
        len--;
    }
    size_t whole = len - len % QRX1_BLOCK;
    qrx1_genblocks(&s->st, s->M, data, whole);
    data += whole;
    len -= whole;
    if (len == 0)
        return;
    // Leftovers were spent first, so this starts on a block boundary; a zeroed block receives the
    // keystream itself, its first bytes cover the tail and the rest waits for the next call.
    memset(s->block, 0, sizeof s->block);
    qrx1_genblocks(&s->st, s->M, s->block, sizeof s->block);
    s->used = 0;
    while (len > 0) {
        *data++ ^= s->block[s->used++];
        len--;
    }
}

int fw_crypto_qrx1(unsigned char *data, size_t len, const unsigned char *key, int keylen,
                   const unsigned char *salt, int saltlen)
{
    if (!key || !salt || keylen < QRX1_KEYLEN || saltlen < QRX1_SALTLEN) {
        errno = EINVAL;
        return -2;
    }
    if (!data && len > 0) {
        errno = EINVAL;
        return -1;
    }
    qrx1_state st;
    unsigned char M[16];
    qrx1_load_keys(key, salt, &st, M);
    // Each call starts afresh from key and salt, so applying it twice restores the data; a tail
    // takes the first bytes of one more keystream block.
    size_t left = qrx1_genblocks(&st, M, data, len);
    if (left > 0) {
        unsigned char block[QRX1_BLOCK] = {};
        qrx1_genblocks(&st, M, block, sizeof block);
        unsigned char *tail = data + (len - left);
        for (size_t i = 0; i < left; i++)
            tail[i] ^= block[i];
    }
    return 0;
}
