#include "fwu/md4.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <gtest/gtest.h>
#include <string>

namespace {

std::string hex(const unsigned char *d, size_t n)
{
    std::string s;
    char b[3];
    for (size_t i = 0; i < n; ++i) {
        snprintf(b, sizeof b, "%02x", d[i]);
        s += b;
    }
    return s;
}

// The test suite of RFC 1320, appendix A.5.
const struct {
    const char *msg, *digest;
} rfc1320[] = {
    {"", "31d6cfe0d16ae931b73c59d7e0c089c0"},
    {"a", "bde52cb31de33e46245e05fbdbd6fb24"},
    {"abc", "a448017aaf21d8525fc10ae87aa6729d"},
    {"message digest", "d9130a8164549fe818874806e1c7014b"},
    {"abcdefghijklmnopqrstuvwxyz", "d79e1c308aa5bbcdeea8ed63df412da9"},
    {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "043f8582f241db351ce627e153e7f0e4"},
    {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
     "e33b4ddc9c38f2199c3e7b164fcc0536"},
};

} // namespace

TEST(Md4, Rfc1320Vectors)
{
    for (const auto &v : rfc1320) {
        unsigned char d[16];
        md4_digest(v.msg, strlen(v.msg), d);
        EXPECT_EQ(hex(d, 16), v.digest) << '"' << v.msg << '"';
    }
}

// Fed block by block, the digest is the same, and the state words are the
// digest read as four little-endian words.
TEST(Md4, BlockInterface)
{
    const char *msg = rfc1320[6].msg;   // 80 bytes: one whole block and a rest
    MD4ctx md;
    MD4begin(&md);
    EXPECT_EQ(md.buffer[0], 0x67452301u);   // the initial A of RFC 1320
    ASSERT_EQ(MD4update(&md, reinterpret_cast<const unsigned char *>(msg), 64), 0);
    EXPECT_FALSE(md.done);
    ASSERT_EQ(MD4update(&md, reinterpret_cast<const unsigned char *>(msg) + 64, 16), 0);
    EXPECT_TRUE(md.done);
    unsigned char d[16];
    MD4digest(&md, d);
    EXPECT_EQ(hex(d, 16), rfc1320[6].digest);
    EXPECT_EQ(md.buffer[0], 0xdc4d3be3u);

    // A message of exactly one block ends with an empty last piece.
    std::string block(64, 'x');
    MD4begin(&md);
    MD4update(&md, reinterpret_cast<const unsigned char *>(block.data()), 64);
    MD4update(&md, nullptr, 0);
    unsigned char whole[16];
    md4_digest(block.data(), block.size(), whole);
    MD4digest(&md, d);
    EXPECT_EQ(hex(d, 16), hex(whole, 16));

    errno = 0;
    EXPECT_EQ(MD4update(&md, nullptr, 0), -1);
    EXPECT_EQ(errno, EINVAL);
}
