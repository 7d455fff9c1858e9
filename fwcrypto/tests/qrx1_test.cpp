// QRX1 against a second, independent rendering of the cipher written here
// from its description: the 96-bit generator as one 128-bit integer that
// shifts right by a byte and folds in a table row, the table as bitwise
// multiples of the constant, M as four words. Nothing is shared with the
// implementation but the description.
#include "fwcrypto/fwcrypto.h"
#include "fwcrypto/qrx1.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <gtest/gtest.h>
#include <random>
#include <string>
#include <vector>

namespace {

using u128 = unsigned __int128;
using Bytes = std::vector<unsigned char>;

const u128 kMask96 = (u128{1} << 96) - 1;

u128 words96(uint32_t hi, uint32_t mid, uint32_t lo)
{
    return (u128{hi} << 64) | (u128{mid} << 32) | u128{lo};
}

uint32_t word_of(u128 x, int w) // w = 0 least significant
{
    return static_cast<uint32_t>(x >> (32 * w));
}

uint32_t reversed(uint32_t x)
{
    uint32_t r = 0;
    for (int i = 0; i < 4; i++)
        r = (r << 8) | ((x >> (8 * i)) & 0xff);
    return r;
}

struct Ref {
    u128 T[256]; // each row as w0:w1:w2 from most to least significant, ready to XOR into A:B:D

    Ref()
    {
        const u128 C = words96(0x14D05BE0, 0x99CF5967, 0xA9E52355);
        u128 pow[8]; // U[2^k]
        pow[0] = C;
        for (int k = 1; k < 8; k++) {
            bool out = (pow[k - 1] >> 95) & 1;
            pow[k] = (pow[k - 1] << 1) & kMask96;
            if (out)
                pow[k] ^= C;
        }
        for (int i = 0; i < 256; i++) {
            u128 u = 0;
            for (int k = 0; k < 8; k++)
                if (i & (1 << k))
                    u ^= pow[k];
            T[i] = words96(reversed(word_of(u, 0)), reversed(word_of(u, 1)), reversed(word_of(u, 2)));
        }
    }

    // The generator: X = A:B:D.
    void step(u128 &X) const { X = (X >> 8) ^ T[static_cast<int>(X & 0xff)]; }

    struct Gen {
        u128 X;
        uint32_t m[4];
        int mbyte(int k) const { return (m[k / 4] >> (24 - 8 * (k % 4))) & 0xff; }
    };

    Gen load(const unsigned char *key, const unsigned char *salt) const
    {
        auto b = [](int v) { return static_cast<uint32_t>(v & 0xff); };
        uint32_t A = b(key[0] + salt[0]) << 24 | b(key[1] + salt[1]) << 16 | b(key[2] + salt[2]) << 8 |
                     b(key[3] + salt[3]);
        uint32_t B = b(key[4] + salt[4]) << 24 | b(key[5] + salt[5]) << 16 | b(salt[0]) << 8 | b(salt[1]);
        uint32_t D = b(salt[2]) << 24 | b(salt[3]) << 16 | b(salt[4]) << 8 | b(salt[5]);
        if (D == 0)
            D = 128;
        Gen g{words96(A, B, D), {0, 0, 0, 0}};
        for (int r = 0; r < 10; r++) {
            step(g.X);
            uint32_t a = word_of(g.X, 2), bb = word_of(g.X, 1), d = word_of(g.X, 0);
            g.m[0] += a;
            g.m[1] += bb;
            g.m[2] += d;
            g.m[3] += a ^ bb ^ d;
        }
        return g;
    }

    // The next 12 bytes of key stream.
    void block(Gen &g, unsigned char out[12]) const
    {
        for (int j = 0; j < 12; j++) {
            int x = static_cast<int>((g.X >> (88 - 8 * j)) & 0xff);
            int t = g.mbyte(x & 15);
            out[j] = static_cast<unsigned char>(x ^ t ^ g.mbyte(t & 15));
        }
        step(g.X);
        uint32_t a = word_of(g.X, 2), b = word_of(g.X, 1), d = word_of(g.X, 0);
        g.m[0] += a;
        g.m[1] += b;
        g.m[2] += d;
        g.m[3] += a ^ b ^ d;
    }

    Bytes encrypt(Bytes data, const unsigned char *key, const unsigned char *salt) const
    {
        Gen g = load(key, salt);
        unsigned char ks[12];
        for (size_t i = 0; i < data.size(); i++) {
            if (i % 12 == 0)
                block(g, ks);
            data[i] ^= ks[i % 12];
        }
        return data;
    }
};

const Ref &ref()
{
    static Ref r;
    return r;
}

Bytes from_hex(const std::string &h)
{
    Bytes b;
    for (size_t i = 0; i + 1 < h.size(); i += 2)
        b.push_back(static_cast<unsigned char>(std::stoi(h.substr(i, 2), nullptr, 16)));
    return b;
}

std::string hex(const Bytes &b)
{
    std::string s;
    char buf[3];
    for (unsigned char c : b) {
        snprintf(buf, sizeof buf, "%02x", c);
        s += buf;
    }
    return s;
}

Bytes qrx1(Bytes data, const Bytes &key, const Bytes &salt)
{
    EXPECT_EQ(fw_crypto_qrx1(data.data(), data.size(), key.data(), static_cast<int>(key.size()), salt.data(),
                             static_cast<int>(salt.size())),
              0);
    return data;
}

Bytes random_bytes(std::mt19937 &rng, size_t n)
{
    Bytes b(n);
    for (auto &c : b)
        c = static_cast<unsigned char>(rng());
    return b;
}

} // namespace

TEST(Qrx1, TableMatchesTheConstantsMultiples)
{
    const qrx1_row *T = qrx1_table();
    EXPECT_EQ(T[0].w0 | T[0].w1 | T[0].w2, 0u);
    // Row 1 is the constant itself, bytes of each word reversed.
    EXPECT_EQ(T[1].w0, 0x5523E5A9u);
    EXPECT_EQ(T[1].w1, 0x6759CF99u);
    EXPECT_EQ(T[1].w2, 0xE05BD014u);
    for (int i = 0; i < 256; i++) {
        u128 want = ref().T[i];
        EXPECT_EQ(T[i].w0, word_of(want, 2)) << i;
        EXPECT_EQ(T[i].w1, word_of(want, 1)) << i;
        EXPECT_EQ(T[i].w2, word_of(want, 0)) << i;
    }
}

// Known answers worked out with the rendering above; the same rendering is
// compared with the implementation over many more inputs below.
TEST(Qrx1, KnownAnswers)
{
    struct {
        const char *key, *salt, *plain, *cipher;
    } cases[] = {
        // All zero: D starts at 128; two whole blocks of key stream.
        {"000000000000", "000000000000", "000000000000000000000000000000000000000000000000",
         "4d733df4c1e99f09dd4fef71df64ac715f020a7aef49f1ab"},
        // "Hello, world!": a block and one byte; key + salt bytes wrap.
        {"0102030405ff", "a0b1c2d3e4f5", "48656c6c6f2c20776f726c6421", "07807270f1fac7666dc7fe4b4e"},
        {"fffefdfcfbfa", "0a0b00000000", "00112233445566778899aabbccddeeff00112233",
         "0a8e86d71760812c5293ef906a86876b92d5356f"},
    };
    for (auto &c : cases) {
        Bytes key = from_hex(c.key), salt = from_hex(c.salt), plain = from_hex(c.plain);
        Bytes want = ref().encrypt(plain, key.data(), salt.data());
        EXPECT_EQ(hex(want), c.cipher) << "reference, key " << c.key;
        EXPECT_EQ(hex(qrx1(plain, key, salt)), c.cipher) << "key " << c.key;
    }
}

TEST(Qrx1, MatchesTheReferenceForAllLengths)
{
    std::mt19937 rng(1515);
    for (size_t len : {0, 1, 11, 12, 13, 23, 24, 25, 35, 36, 100, 1000, 4099}) {
        for (int round = 0; round < 4; round++) {
            Bytes key = random_bytes(rng, 6), salt = random_bytes(rng, 6), plain = random_bytes(rng, len);
            Bytes want = ref().encrypt(plain, key.data(), salt.data());
            Bytes got = qrx1(plain, key, salt);
            ASSERT_EQ(hex(got), hex(want)) << "len " << len << " key " << hex(key) << " salt " << hex(salt);
            // The same operation deciphers.
            EXPECT_EQ(qrx1(got, key, salt), plain);
        }
    }
}

TEST(Qrx1, LoadAndGenblocksAsTheReference)
{
    Bytes key = from_hex("13579bdf0246"), salt = from_hex("fedcba987654");
    qrx1_state st;
    unsigned char M[16];
    qrx1_load_keys(key.data(), salt.data(), &st, M);
    Ref::Gen g = ref().load(key.data(), salt.data());
    EXPECT_EQ(st.A, word_of(g.X, 2));
    EXPECT_EQ(st.B, word_of(g.X, 1));
    EXPECT_EQ(st.D, word_of(g.X, 0));
    for (int k = 0; k < 16; k++)
        EXPECT_EQ(M[k], g.mbyte(k)) << k;
    // genblocks leaves the tail alone and reports its length.
    Bytes data(30, 0);
    EXPECT_EQ(qrx1_genblocks(&st, M, data.data(), data.size()), 6u);
    unsigned char ks[12];
    for (int b = 0; b < 2; b++) {
        ref().block(g, ks);
        EXPECT_EQ(Bytes(data.begin() + 12 * b, data.begin() + 12 * b + 12), Bytes(ks, ks + 12)) << b;
    }
    EXPECT_EQ(Bytes(data.begin() + 24, data.end()), Bytes(6, 0));
}

TEST(Qrx1, TailTakesTheNextBlocksFirstBytes)
{
    Bytes key = from_hex("a1a2a3a4a5a6"), salt = from_hex("b1b2b3b4b5b6");
    Bytes stream = qrx1(Bytes(24, 0), key, salt);
    Bytes plain = from_hex("000102030405060708090a0b0c");
    Bytes got = qrx1(plain, key, salt);
    for (size_t i = 0; i < plain.size(); i++)
        EXPECT_EQ(got[i], plain[i] ^ stream[i]) << i;
}

// Salt bytes 2-5 are D; the last two also add into B, so the key makes up
// for them: a zero D is the same as a D of 128, and differs from a D of 1.
TEST(Qrx1, ZeroSaltTailStartsWithD128)
{
    Bytes plain(40, 0x33);
    Bytes zero = qrx1(plain, from_hex("0c0d0e0f1091"), from_hex("5a5b00000000"));
    EXPECT_EQ(zero, qrx1(plain, from_hex("0c0d0e0f1011"), from_hex("5a5b00000080")));
    EXPECT_NE(zero, qrx1(plain, from_hex("0c0d0e0f1090"), from_hex("5a5b00000001")));
}

TEST(Qrx1, ShortKeyOrSaltIsRefused)
{
    unsigned char data[13] = "unchanged...";
    const unsigned char six[6] = {1, 2, 3, 4, 5, 6};
    struct {
        const unsigned char *key;
        int keylen;
        const unsigned char *salt;
        int saltlen;
    } cases[] = {{six, 5, six, 6}, {six, 6, six, 5}, {six, 0, six, 6}, {nullptr, 6, six, 6}, {six, 6, nullptr, 6}};
    for (auto &c : cases) {
        errno = 0;
        EXPECT_EQ(fw_crypto_qrx1(data, sizeof data, c.key, c.keylen, c.salt, c.saltlen), -2);
        EXPECT_EQ(errno, EINVAL);
    }
    EXPECT_STREQ(reinterpret_cast<char *>(data), "unchanged...");
}

TEST(Qrx1Stream, RunsOnAcrossCallsInAnyPieces)
{
    std::mt19937 rng(77);
    Bytes key16 = random_bytes(rng, 16);
    Bytes plain = random_bytes(rng, 200);

    qrx1_stream whole;
    qrx1_stream_init(&whole, key16.data());
    Bytes once = plain;
    qrx1_stream_xor(&whole, once.data(), once.size());

    // The reference: a key stream from bytes 0-5 and 6-11, M's last word
    // XORed with bytes 12-15.
    Ref::Gen g = ref().load(key16.data(), key16.data() + 6);
    g.m[3] ^= uint32_t{key16[12]} << 24 | uint32_t{key16[13]} << 16 | uint32_t{key16[14]} << 8 | key16[15];
    Bytes want = plain;
    unsigned char ks[12];
    for (size_t i = 0; i < want.size(); i++) {
        if (i % 12 == 0)
            ref().block(g, ks);
        want[i] ^= ks[i % 12];
    }
    EXPECT_EQ(hex(once), hex(want));

    for (std::vector<size_t> cuts : {std::vector<size_t>{1, 1, 10, 12, 13, 0, 5, 30, 128},
                                     std::vector<size_t>{11, 2, 187}, std::vector<size_t>{200}}) {
        qrx1_stream s;
        qrx1_stream_init(&s, key16.data());
        Bytes pieces = once;
        size_t at = 0;
        for (size_t n : cuts) {
            qrx1_stream_xor(&s, pieces.data() + at, n);
            at += n;
        }
        ASSERT_EQ(at, pieces.size());
        EXPECT_EQ(pieces, plain);
    }

    // With bytes 12-15 zero the first call is the one-buffer cipher.
    std::fill(key16.begin() + 12, key16.end(), 0);
    qrx1_stream s;
    qrx1_stream_init(&s, key16.data());
    Bytes a = plain;
    qrx1_stream_xor(&s, a.data(), 37);
    Bytes b(plain.begin(), plain.begin() + 37);
    b = qrx1(b, Bytes(key16.begin(), key16.begin() + 6), Bytes(key16.begin() + 6, key16.begin() + 12));
    EXPECT_EQ(Bytes(a.begin(), a.begin() + 37), b);
}
