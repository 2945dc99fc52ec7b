// Blowfish against published vectors and the openssl tool, and the scrambler built on it.
#include "platform.h"
#include "scrambler.h"
#include "testenv.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {
// Encrypts one 64-bit block with a fresh context: the high 32 bits go in as the left half and the
// low 32 bits as the right, and the result is joined back the same way.
uint64_t Encrypt(const std::vector<uint8_t>& key, uint64_t block)
{
    BlowfishContext ctx;
    BlowfishInit(&ctx, key.data(), key.size());
    uint32_t l = (uint32_t)(block >> 32), r = (uint32_t)block;
    BlowfishEncrypt(&ctx, &l, &r);
    return (uint64_t)l << 32 | r;
}

// Splits a value into 8 big-endian bytes, e.g. 0x0123456789ABCDEF gives 01 23 45 ... EF, matching
// how keys and blocks are written in the vectors.
std::vector<uint8_t> Bytes(uint64_t v)
{
    std::vector<uint8_t> b(8);
    for (int i = 0; i < 8; ++i)
        b[i] = (uint8_t)(v >> (56 - 8 * i));
    return b;
}
}  // namespace

TEST(Scrambler, BlowfishPublishedVectors)
{
    struct Case {
        uint64_t key, plain, cipher;
    } cases[] = {
        {0x0000000000000000ull, 0x0000000000000000ull, 0x4EF997456198DD78ull},
        {0xFFFFFFFFFFFFFFFFull, 0xFFFFFFFFFFFFFFFFull, 0x51866FD5B85ECB8Aull},
        {0x3000000000000000ull, 0x1000000000000001ull, 0x7D856F9A613063F2ull},
        {0x0123456789ABCDEFull, 0x1111111111111111ull, 0x61F9C3802281B096ull},
        {0xFEDCBA9876543210ull, 0x0123456789ABCDEFull, 0x0ACEAB0FC6A0A28Dull},
    };
    // The 64-bit key is expanded to its 8 big-endian bytes before key setup.
    for (auto& c : cases)
        EXPECT_EQ(Encrypt(Bytes(c.key), c.plain), c.cipher) << std::hex << c.key;
}

TEST(Scrambler, BlowfishMatchesOpenssl)
{
    // Encrypting empty input first checks whether this openssl build offers Blowfish through the
    // legacy provider; if not, the test is skipped rather than failed.
    if (system("openssl enc -bf-ecb -provider legacy -provider default -K 00 -nopad </dev/null >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "openssl without the legacy provider";
    const char* keyHex = "4f72766142f8782d50726f66696c6521";
    std::vector<uint8_t> key;
    for (int i = 0; i < 16; ++i)
        key.push_back((uint8_t)strtoul(std::string(keyHex + 2 * i, 2).c_str(), nullptr, 16));
    uint64_t blocks[] = {0, 0x0123456789ABCDEFull, 0xFFFFFFFFFFFFFFFFull, 0x4F52564120424F58ull};
    std::string in;
    for (uint64_t b : blocks)
        for (uint8_t c : Bytes(b))
            in += (char)c;
    std::string root = testenv::TempRoot();
    // The process id in the file names keeps parallel test runs from sharing files.
    std::string inFile = root + "/bf_in." + std::to_string(getpid());
    std::string outFile = root + "/bf_out." + std::to_string(getpid());
    FILE* f = fopen(inFile.c_str(), "wb");
    ASSERT_TRUE(f);
    fwrite(in.data(), 1, in.size(), f);
    fclose(f);
    std::string cmd = std::string("openssl enc -bf-ecb -provider legacy -provider default -nopad -K ") + keyHex +
                      " -in " + inFile + " -out " + outFile;
    ASSERT_EQ(system(cmd.c_str()), 0);
    f = fopen(outFile.c_str(), "rb");
    ASSERT_TRUE(f);
    uint8_t out[32];
    ASSERT_EQ(fread(out, 1, sizeof out, f), sizeof out);
    fclose(f);
    unlink(inFile.c_str());
    unlink(outFile.c_str());
    for (size_t i = 0; i < 4; ++i) {
        uint64_t want = 0;
        for (int j = 0; j < 8; ++j)
            want = want << 8 | out[8 * i + j];
        EXPECT_EQ(Encrypt(key, blocks[i]), want) << i;
    }
}

TEST(Scrambler, RoundTripAndKeyDependence)
{
    // A fixed seed makes the random key and data the same on every run.
    std::mt19937 rng(42);
    uint8_t key[16], other[16];
    for (int i = 0; i < 16; ++i) {
        key[i] = (uint8_t)rng();
        other[i] = key[i];
    }
    // The second key differs from the first only in the low bit of its last byte.
    other[15] ^= 1;
    for (int round = 0; round < 20; ++round) {
        uint8_t plain[32], data[32];
        for (auto& b : plain)
            b = (uint8_t)rng();
        memcpy(data, plain, sizeof data);
        // The last argument 0 scrambles and 1 restores; unscrambling with the wrong key must not
        // give back the plain bytes, while the right key must.
        ScrambleBytes(key, sizeof key, data, sizeof data, 0);
        EXPECT_NE(memcmp(data, plain, sizeof data), 0);
        uint8_t wrong[32];
        memcpy(wrong, data, sizeof wrong);
        ScrambleBytes(other, sizeof other, wrong, sizeof wrong, 1);
        EXPECT_NE(memcmp(wrong, plain, sizeof wrong), 0);
        ScrambleBytes(key, sizeof key, data, sizeof data, 1);
        EXPECT_EQ(memcmp(data, plain, sizeof data), 0);
    }
}

TEST(Scrambler, PlainByteFeedsTheRegister)
{
    uint8_t key[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    uint8_t a[32] = {0}, b[32] = {0};
    // The inputs differ only in byte 5, so comparing the outputs shows how far one plain byte's
    // influence reaches.
    b[5] = 1;
    ScrambleBytes(key, sizeof key, a, sizeof a, 0);
    ScrambleBytes(key, sizeof key, b, sizeof b, 0);
    EXPECT_EQ(memcmp(a, b, 5), 0) << "bytes before the change stay";
    // The 64-bit register remembers the last eight plain bytes.
    for (int i = 6; i < 14; ++i)
        EXPECT_NE(a[i], b[i]) << "byte " << i << " should follow the change";
    EXPECT_EQ(memcmp(a + 14, b + 14, 32 - 14), 0) << "once shifted out the change is forgotten";
}

TEST(Scrambler, KeyFileOverridesTheBuiltInKey)
{
    std::string dir = testenv::TempRoot() + "/scrkey." + std::to_string(getpid()) + "/";
    // ORVA_APPDATA is set to a folder ending in '/', so the key file path is that folder plus
    // "scrambler.key".
    PlatformMakeFolders(dir, 0700);
    setenv("ORVA_APPDATA", dir.c_str(), 1);
    uint8_t builtIn[16], k[16];
    // The built-in key is read before any key file exists, as the reference for the fallback
    // cases.
    ScramblerProfileKey(builtIn);
    char path[4096];
    ScramblerKeyFile(path, sizeof path);
    EXPECT_EQ(std::string(path), dir + "scrambler.key");
    struct Case {
        const char* content;
        // A file is used only with exactly 32 hex digits, in either letter case and with or
        // without a trailing newline, which gives the bytes 0 to 15; too few digits or a non-hex
        // character fall back to the built-in key.
        bool used;
    } cases[] = {
        {"000102030405060708090a0b0c0d0e0f\n", true},
        {"000102030405060708090A0B0C0D0E0F", true},
        {"0001020304", false},
        {"zz0102030405060708090a0b0c0d0e0f\n", false},
    };
    for (auto& c : cases) {
        FILE* f = fopen(path, "w");
        ASSERT_TRUE(f);
        fputs(c.content, f);
        fclose(f);
        ScramblerProfileKey(k);
        if (c.used) {
            for (int i = 0; i < 16; ++i)
                EXPECT_EQ(k[i], i);
        } else {
            EXPECT_EQ(memcmp(k, builtIn, 16), 0) << c.content;
        }
    }
    unlink(path);
    rmdir(dir.c_str());
}
