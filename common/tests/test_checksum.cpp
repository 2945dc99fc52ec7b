// MD5 against the RFC 1321 test suite.
#include "checksum.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

// Each snprintf writes two hex digits plus a NUL at buf+2i. The final NUL, at index 32, ends the
// 32-character string.
static std::string Hex(const uint8_t d[16])
{
    char buf[33];
    for (int i = 0; i < 16; ++i)
        snprintf(buf + 2 * i, 3, "%02x", d[i]);
    return buf;
}

TEST(Checksum, Md5TestSuite)
{
    struct Case {
        const char* text;
        const char* digest;
    } cases[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    // Each text is checked twice: once with the one-shot digest and once through init, update and
    // final.
    for (auto& c : cases) {
        uint8_t d[16];
        Md5Digest(d, c.text, strlen(c.text));
        EXPECT_EQ(Hex(d), c.digest) << c.text;
        // The incremental form in uneven pieces gives the same digest.
        Md5Context ctx;
        ASSERT_TRUE(Md5Init(&ctx));
        size_t n = strlen(c.text);
        // Feeds pieces of 7 bytes with a shorter last piece: 26 letters go in as 7, 7, 7, 5. The
        // 80-digit text takes eleven pieces of 7 plus 3, so block boundaries fall inside a piece.
        // Empty text makes no update call at all.
        for (size_t pos = 0; pos < n; pos += 7)
            Md5Update(&ctx, c.text + pos, n - pos < 7 ? n - pos : 7);
        Md5Final(&ctx, d);
        EXPECT_EQ(Hex(d), c.digest) << c.text;
    }
}
