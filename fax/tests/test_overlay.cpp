// Letterhead overlay. Its own test program with a single test: the letterhead file
// lies beside this program's file, where no other test would find it.
#include <gtest/gtest.h>
#include <png.h>
#include <unistd.h>

#include <filesystem>

#include "fax.h"
#include "helper_fax.h"
#include "platform.h"
#include "sff.h"
#include "tiffpng.h"

TEST(Overlay, BlendsByAlphaIsOptionalAndReachesSentFaxes)
{
    const std::string letterhead = PlatformProgramPath() + ".png";
    std::filesystem::remove(letterhead);
    PageBitmap pages[2];
    BmpInit(&pages[0], 8, 4, 0xFF102030);
    BmpInit(&pages[1], 2, 2, 0xFF102030);
    EXPECT_EQ(0, FaxOverlayPng(pages, 2));  // no letterhead: no error, nothing changed
    EXPECT_EQ(0xFF102030u, BmpGetPixel(&pages[0], 0, 0));

    // 3 x 2 RGBA: alpha 0, 255 and 128 on the top row; the bottom row opaque black
    std::vector<uint8_t> rgba = {255, 0, 0, 0,   0, 0, 255, 255,   200, 100, 50, 128,
                                 0, 0, 0, 255,   0, 0, 0, 255,     0, 0, 0, 255};
    WritePngFile(letterhead, 3, 2, PNG_COLOR_TYPE_RGB_ALPHA, 8, rgba);
    EXPECT_EQ(1, FaxOverlayPng(pages, 2));
    std::filesystem::remove(letterhead);
    EXPECT_EQ(0xFF102030u, BmpGetPixel(&pages[0], 0, 0));  // alpha 0 keeps the page
    EXPECT_EQ(0xFF0000FFu, BmpGetPixel(&pages[0], 1, 0));  // alpha 255 replaces it
    uint32_t mixed = BmpGetPixel(&pages[0], 2, 0);
    EXPECT_EQ((0x10 * 127 + 200 * 128) / 255u, (mixed >> 16) & 0xFF);
    EXPECT_EQ((0x20 * 127 + 100 * 128) / 255u, (mixed >> 8) & 0xFF);
    EXPECT_EQ((0x30 * 127 + 50 * 128) / 255u, mixed & 0xFF);
    EXPECT_EQ(0xFF000000u, BmpGetPixel(&pages[0], 0, 1));
    EXPECT_EQ(0xFF102030u, BmpGetPixel(&pages[0], 3, 0));  // beyond the picture
    EXPECT_EQ(0xFF000000u, BmpGetPixel(&pages[1], 1, 1));  // the smaller page too
    BmpFree(&pages[0]);
    BmpFree(&pages[1]);

    // a fax prepared for sending carries it, in black and white
    std::vector<uint8_t> black(20 * 10 * 4, 0);
    for (size_t i = 3; i < black.size(); i += 4)
        black[i] = 255;
    WritePngFile(letterhead, 20, 10, PNG_COLOR_TYPE_RGB_ALPHA, 8, black);
    PageBitmap page;
    BmpInit(&page, 1728, 2292, BMP_WHITE);
    std::string tif = TestDir() + "letter.tif";
    ASSERT_EQ(1, TiffWritePages(tif.c_str(), &page, 1));
    size_t n = 0;
    int count = 0;
    uint8_t* sff = TiffToSff(tif.c_str(), &n, &count);
    std::filesystem::remove(letterhead);
    ASSERT_TRUE(sff);
    PageBitmap* back = nullptr;
    ASSERT_EQ(1, SffDecodePages(&back, sff, n));
    free(sff);
    EXPECT_EQ(BMP_BLACK, BmpGetPixel(&back[0], 0, 0));
    EXPECT_EQ(BMP_BLACK, BmpGetPixel(&back[0], 19, 9));
    EXPECT_EQ(BMP_WHITE, BmpGetPixel(&back[0], 20, 9));
    BmpFreePages(back, 1);
    BmpFree(&page);
}
