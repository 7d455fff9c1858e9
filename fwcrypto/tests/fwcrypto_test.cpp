/*
 * Checks the session-key layer of fwcrypto: name and number lookups in the method tables, the byte
 * layout of a key record, copying one record into another, enciphering through a record or
 * directly, the error codes for damaged records and arguments, and keyed MD5 against known
 * digests. Records come from fwcrypto_newkey and are held in KeyPtr so fwcrypto_freekey releases
 * them. The malloc'd, deliberately damaged copies in BadMethodsAndShortKeys are released the same
 * way.
 */
#include "fwcrypto/fwcrypto.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

// Deleter that lets std::unique_ptr hand key records back to fwcrypto_freekey.
struct KeyFree {
    void operator()(fwcrypto_key *k) const { fwcrypto_freekey(k); }
};
using KeyPtr = std::unique_ptr<fwcrypto_key, KeyFree>;

// Lets string literals be passed where the API takes unsigned bytes.
const unsigned char *u(const char *s)
{
    return reinterpret_cast<const unsigned char *>(s);
}

// Lowercase hex, two digits per byte, so failed comparisons print readable byte strings.
std::string hex(const unsigned char *p, size_t n)
{
    std::string s;
    char buf[3];
    for (size_t i = 0; i < n; i++) {
        snprintf(buf, sizeof buf, "%02x", p[i]);
        s += buf;
    }
    return s;
}

// 32 bytes of key material, enough for either key.
const unsigned char kMaterial[32] = {0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18, 0x19, 0x1a,
                                     0x1b, 0x1c, 0x1d, 0x1e, 0x1f, 0x20, 0x21, 0x22, 0x23, 0x24, 0x25,
                                     0x26, 0x27, 0x28, 0x29, 0x2a, 0x2b, 0x2c, 0x2d, 0x2e, 0x2f};
// Exactly six bytes, the QRX1 salt length; tests pass a length of 5 with it to provoke a refusal.
const unsigned char kSalt[6] = {9, 8, 7, 6, 5, 4};

} // namespace

// Cipher names match in either case, and an empty or null name gives -1. Both methods report a
// 6-byte key, CLEAR included, and every index outside 0 and 1 gives nullptr or -1.
TEST(FwcryptoTables, NamesNumbersAndLengths)
{
    EXPECT_EQ(fwcrypto_getmethod("QRX1"), FWCRYPTO_QRX1);
    EXPECT_EQ(fwcrypto_getmethod("qrx1"), FWCRYPTO_QRX1);
    EXPECT_EQ(fwcrypto_getmethod("Clear"), FWCRYPTO_CLEAR);
    EXPECT_EQ(fwcrypto_getmethod("DES"), -1);
    EXPECT_EQ(fwcrypto_getmethod(""), -1);
    EXPECT_EQ(fwcrypto_getmethod(nullptr), -1);
    EXPECT_STREQ(fwcrypto_method_name(0), "QRX1");
    EXPECT_STREQ(fwcrypto_method_name(1), "CLEAR");
    EXPECT_EQ(fwcrypto_method_keylen(0), 6);
    EXPECT_EQ(fwcrypto_method_proccessed_keylen(1), 6);
    for (int bad : {-1, 2, 255}) {
        EXPECT_EQ(fwcrypto_method_name(bad), nullptr) << bad;
        EXPECT_EQ(fwcrypto_method_keylen(bad), -1) << bad;
        EXPECT_EQ(fwcrypto_method_proccessed_keylen(bad), -1) << bad;
        EXPECT_EQ(fwcrypto_mdmethod_name(bad), nullptr) << bad;
        EXPECT_EQ(fwcrypto_mdmethod_keylen(bad), -1) << bad;
    }

    // For digests, an empty or null name selects method 0 (no digest, name "", key length 0)
    // instead of failing.
    EXPECT_EQ(fwcrypto_getmdmethod(""), 0);
    EXPECT_EQ(fwcrypto_getmdmethod(nullptr), 0);
    EXPECT_EQ(fwcrypto_getmdmethod("md5"), FWCRYPTO_MD5);
    EXPECT_EQ(fwcrypto_getmdmethod("MD5"), FWCRYPTO_MD5);
    EXPECT_EQ(fwcrypto_getmdmethod("SHA1"), -1);
    EXPECT_STREQ(fwcrypto_mdmethod_name(0), "");
    EXPECT_EQ(fwcrypto_mdmethod_keylen(0), 0);
    EXPECT_STREQ(fwcrypto_mdmethod_name(1), "MD5");
    // MD5 takes a 32-byte key and yields a 16-byte digest, which is why the material below is 32
    // bytes.
    EXPECT_EQ(fwcrypto_mdmethod_keylen(1), 32);
    EXPECT_EQ(fwcrypto_mdmethod_mdlen(1), 16);
}

TEST(FwcryptoKey, RecordLayout)
{
    KeyPtr k(fwcrypto_newkey(FWCRYPTO_QRX1, FWCRYPTO_MD5, kMaterial, sizeof kMaterial));
    ASSERT_TRUE(k);
    EXPECT_EQ(k->method, FWCRYPTO_QRX1);
    EXPECT_EQ(k->mdmethod, FWCRYPTO_MD5);
    EXPECT_EQ(k->keylen, 6);
    EXPECT_EQ(k->mdkeylen, 32u);
    // Header 8 bytes, the 6-byte cipher key padded to 8, the 32-byte digest key.
    EXPECT_EQ(fwcrypto_keysize(k.get()), 48u);
    auto *raw = reinterpret_cast<const unsigned char *>(k.get());
    // Bytes 8-15 hold the cipher key: the first six material bytes, then two zero pad bytes.
    EXPECT_EQ(hex(raw + 8, 8), "1011121314150000");
    // Both keys are taken from the start of the material.
    EXPECT_EQ(fwcrypto_mdkey(k.get()), raw + 16);
    EXPECT_EQ(hex(raw + 16, 32), hex(kMaterial, 32));

    // Even without material, a CLEAR record has a 6-byte key length and a zeroed 8-byte key slot,
    // so its size is 8 + 8 = 16.
    KeyPtr empty(fwcrypto_newkey(FWCRYPTO_CLEAR, FWCRYPTO_MD_NONE, nullptr, 0));
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->keylen, 6);
    EXPECT_EQ(empty->mdkeylen, 0u);
    EXPECT_EQ(fwcrypto_keysize(empty.get()), 16u);
    EXPECT_EQ(hex(fwcrypto_cipherkey(empty.get()), 8), "0000000000000000");

    // Bad methods and material too short for the longer key.
    errno = 0;
    EXPECT_EQ(fwcrypto_newkey(2, 0, kMaterial, 32), nullptr);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(fwcrypto_newkey(0, 2, kMaterial, 32), nullptr);
    EXPECT_EQ(fwcrypto_newkey(-1, 0, kMaterial, 32), nullptr);
    // MD5 needs 32 bytes of material, so 31 is refused. The cipher alone needs 6, so 5 is refused
    // and exactly 6 is accepted.
    EXPECT_EQ(fwcrypto_newkey(0, FWCRYPTO_MD5, kMaterial, 31), nullptr);
    EXPECT_EQ(fwcrypto_newkey(0, FWCRYPTO_MD_NONE, kMaterial, 5), nullptr);
    KeyPtr six(fwcrypto_newkey(0, FWCRYPTO_MD_NONE, kMaterial, 6));
    EXPECT_TRUE(six);
}

// fwcrypto_process_key fills an empty record of the same methods so that it is byte-for-byte the
// raw one. Enciphering then agrees three ways: through the processed record, through the raw
// record, and directly with the first six material bytes.
TEST(FwcryptoKey, ProcessedKeyEnciphersLikeTheRawOne)
{
    KeyPtr raw(fwcrypto_newkey(FWCRYPTO_QRX1, FWCRYPTO_MD5, kMaterial, sizeof kMaterial));
    KeyPtr proc(fwcrypto_newkey(FWCRYPTO_QRX1, FWCRYPTO_MD5, nullptr, 0));
    ASSERT_TRUE(raw && proc);
    ASSERT_EQ(fwcrypto_process_key(raw.get(), proc.get()), 0);
    EXPECT_EQ(fwcrypto_keysize(proc.get()), fwcrypto_keysize(raw.get()));
    EXPECT_EQ(memcmp(raw.get(), proc.get(), fwcrypto_keysize(raw.get())), 0);

    const std::string text = "a management message of 37 bytes....";
    Bytes direct(text.begin(), text.end()), viado(direct), viacall(direct);
    ASSERT_EQ(fw_crypto_qrx1(direct.data(), direct.size(), kMaterial, 6, kSalt, 6), 0);
    ASSERT_EQ(fwcrypto_do(proc.get(), viado.data(), viado.size(), kSalt, 6), 0);
    ASSERT_EQ(fwcrypto_call(raw.get(), viacall.data(), viacall.size(), kSalt, 6), 0);
    // The cipher text must differ from the plain text, or the equalities below would prove
    // nothing.
    EXPECT_NE(direct, Bytes(text.begin(), text.end()));
    EXPECT_EQ(viado, direct);
    EXPECT_EQ(viacall, direct);
    // Running the same record and salt again deciphers, because enciphering and deciphering are
    // one operation.
    ASSERT_EQ(fwcrypto_do(proc.get(), viado.data(), viado.size(), kSalt, 6), 0);
    EXPECT_EQ(viado, Bytes(text.begin(), text.end()));

    // A record without room for the digest key is refused, untouched.
    KeyPtr small(fwcrypto_newkey(FWCRYPTO_QRX1, FWCRYPTO_MD_NONE, nullptr, 0));
    EXPECT_EQ(fwcrypto_process_key(raw.get(), small.get()), -1);
    EXPECT_EQ(small->mdkeylen, 0u);
    // Processing a record into itself is refused as well.
    EXPECT_EQ(fwcrypto_process_key(raw.get(), raw.get()), -1);
}

// CLEAR leaves data alone even with a null, zero-length salt. With no digest method, fwcrypto_domd
// returns 0 and never writes out, so the 0xee sentinel survives.
TEST(FwcryptoKey, ClearLeavesDataAsItIs)
{
    KeyPtr k(fwcrypto_newkey(FWCRYPTO_CLEAR, FWCRYPTO_MD_NONE, kMaterial, 6));
    Bytes data = {1, 2, 3, 4, 5};
    EXPECT_EQ(fwcrypto_do(k.get(), data.data(), data.size(), kSalt, 6), 0);
    EXPECT_EQ(fwcrypto_call(k.get(), data.data(), data.size(), nullptr, 0), 0);
    EXPECT_EQ(data, (Bytes{1, 2, 3, 4, 5}));
    unsigned char out[16] = {0xee};
    EXPECT_EQ(fwcrypto_domd(k.get(), data.data(), data.size(), nullptr, 0, out, sizeof out), 0);
    EXPECT_EQ(out[0], 0xee);
}

TEST(FwcryptoKey, BadMethodsAndShortKeys)
{
    KeyPtr k(fwcrypto_newkey(FWCRYPTO_QRX1, FWCRYPTO_MD5, kMaterial, sizeof kMaterial));
    Bytes data(20, 0x41), before = data;
    unsigned char out[16];

    // Each case damages one field of a copy of a good record. An unknown method gives -1 and a
    // short key gives -2. Damage to the cipher side leaves the digest at 16 bytes, and damage to
    // the digest side leaves enciphering at 0.
    struct Case {
        const char *what;
        void (*spoil)(fwcrypto_key *);
        int doret, callret, mdret;
    } cases[] = {
        {"cipher method past the table", [](fwcrypto_key *r) { r->method = 2; }, -1, -1, 16},
        {"digest method past the table", [](fwcrypto_key *r) { r->mdmethod = 7; }, 0, 0, -1},
        {"cipher key of 5 bytes", [](fwcrypto_key *r) { r->keylen = 5; }, -2, -2, 16},
        {"cipher key of 0 bytes", [](fwcrypto_key *r) { r->keylen = 0; }, -2, -2, 16},
        {"digest key of 31 bytes", [](fwcrypto_key *r) { r->mdkeylen = 31; }, 0, 0, -2},
    };
    for (auto &c : cases) {
        // A bitwise copy of the whole record, so that only the spoiled field differs.
        KeyPtr bad(static_cast<fwcrypto_key *>(malloc(fwcrypto_keysize(k.get()))));
        memcpy(bad.get(), k.get(), fwcrypto_keysize(k.get()));
        c.spoil(bad.get());
        Bytes d = data;
        errno = 0;
        int r = fwcrypto_do(bad.get(), d.data(), d.size(), kSalt, 6);
        EXPECT_EQ(r, c.doret) << c.what;
        // A refusal must also set errno to EINVAL and leave the data untouched.
        if (r < 0) {
            EXPECT_EQ(errno, EINVAL) << c.what;
            EXPECT_EQ(d, before) << c.what;
        }
        // The data is restored first, because a successful fwcrypto_do has just enciphered d.
        d = data;
        EXPECT_EQ(fwcrypto_call(bad.get(), d.data(), d.size(), kSalt, 6), c.callret) << c.what;
        EXPECT_EQ(fwcrypto_domd(bad.get(), d.data(), d.size(), nullptr, 0, out, sizeof out), c.mdret) << c.what;
    }
    // A short salt, no key, a digest buffer too small.
    EXPECT_EQ(fwcrypto_do(k.get(), data.data(), data.size(), kSalt, 5), -2);
    EXPECT_EQ(fwcrypto_do(nullptr, data.data(), data.size(), kSalt, 6), -1);
    EXPECT_EQ(fwcrypto_call(nullptr, data.data(), data.size(), kSalt, 6), -1);
    EXPECT_EQ(fwcrypto_domd(nullptr, data.data(), data.size(), nullptr, 0, out, sizeof out), -1);
    EXPECT_EQ(fwcrypto_domd(k.get(), data.data(), data.size(), nullptr, 0, out, 15), -1);
    // All of these calls were refused, so data is still the original 20 bytes of 0x41.
    EXPECT_EQ(data, before);
}

// RFC 1321's test suite through the keyed digest: key, data and trailer are
// digested as one message, however it is split.
TEST(FwcryptoDigest, KeyedMd5IsMd5OfKeyDataTrailer)
{
    struct {
        const char *key, *data, *trailer, *md5;
    } cases[] = {
        {"", "", "", "d41d8cd98f00b204e9800998ecf8427e"},
        {"", "abc", "", "900150983cd24fb0d6963f7d28e17f72"},
        {"mess", "age ", "digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklm", "nopqrstuvwxyz", "", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"1234567890123456789012345678901234567890", "1234567890123456789012345678901234567890", "",
         "57edf4a22be3c955ac49da2e2107b67a"},
        // 64 bytes and no trailer: the final padding block is still added.
        {"12345678901234567890123456789012", "34567890123456789012345678901234", "",
         "eb6c4179c0a7c82cc2828c1e6338e165"},
    };
    for (auto &c : cases) {
        unsigned char out[16];
        // The key length parameter is an int while the data and trailer lengths are sizes, hence
        // the cast.
        ASSERT_EQ(fw_crypto_md5(FWCRYPTO_MD5, u(c.data), strlen(c.data), u(c.key), static_cast<int>(strlen(c.key)),
                                u(c.trailer), strlen(c.trailer), out),
                  16);
        EXPECT_EQ(hex(out, 16), c.md5) << c.key << "|" << c.data << "|" << c.trailer;
    }

    // Through a session record: its 32-byte digest key goes first.
    const char *key32 = "12345678901234567890123456789012";
    KeyPtr k(fwcrypto_newkey(FWCRYPTO_CLEAR, FWCRYPTO_MD5, u(key32), 32));
    unsigned char out[FWCRYPTO_MDMAX];
    // The 32-byte key, 16 data bytes and 16 trailer bytes spell the same 64-character message as
    // the last case above, so the digest must match it.
    ASSERT_EQ(fwcrypto_domd(k.get(), u("3456789012345678"), 16, u("9012345678901234"), 16, out, sizeof out), 16);
    EXPECT_EQ(hex(out, 16), "eb6c4179c0a7c82cc2828c1e6338e165");
}
