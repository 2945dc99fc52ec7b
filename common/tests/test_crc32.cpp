/*
 * Checks the CRC-32 routine against zlib using the standard check value, empty input, the
 * 256-entry table and random buffers of several lengths. It then shows that feeding a text in two
 * pieces, cut at every position, gives the same value as one pass.
 */
#include "crc32.h"

#include <cstring>
#include <gtest/gtest.h>
#include <random>
#include <vector>
#include <zlib.h>

// zlib is the reference: zip archives and PNG files must carry the same value.
TEST(Crc32, MatchesZlibAndTheCheckValue)
{
    EXPECT_EQ(Crc32Update(0, "123456789", 9), 0xCBF43926u);
    EXPECT_EQ(Crc32Update(0, "", 0), 0u);
    // A null pointer yields 0, whatever the starting value or length.
    EXPECT_EQ(Crc32Update(0x1234, nullptr, 10), 0u);

    const z_crc_t* ref = get_crc_table();
    for (int i = 0; i < 256; i++)
        ASSERT_EQ(Crc32Table[i], static_cast<uint32_t>(ref[i])) << i;

    std::mt19937 rng(42);
    std::vector<unsigned char> data(100000);
    for (auto& b : data)
        b = static_cast<unsigned char>(rng());
    for (size_t len : {1u, 7u, 4096u, 100000u})
        EXPECT_EQ(Crc32Update(0, data.data(), len), crc32(0, data.data(), static_cast<uInt>(len))) << len;
}

TEST(Crc32, ContinuesAcrossPieces)
{
    const char* text = "The quick brown fox jumps over the lazy dog";
    size_t n = strlen(text);
    uint32_t whole = Crc32Update(0, text, n);
    EXPECT_EQ(whole, 0x414FA339u);
    for (size_t cut = 0; cut <= n; cut++)
        EXPECT_EQ(Crc32Update(Crc32Update(0, text, cut), text + cut, n - cut), whole) << cut;
}
