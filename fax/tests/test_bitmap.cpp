// Page bitmaps: layout, colour test, black and white conversion, fitting, drawing.
#include <cairo.h>
#include <gtest/gtest.h>

#include "bitmap.h"
#include "helper_fax.h"

namespace {

using Page = OwnedPage;

uint32_t Rgb(int r, int g, int b) { return 0xFF000000u | (r << 16) | (g << 8) | b; }
bool IsBlack(uint32_t p) { return (p & 0xFFFFFF) == 0; }

}  // namespace

TEST(Bitmap, InitClampsAndRefuses)
{
    Page a;
    ASSERT_EQ(1, BmpInit(&a.p, 40000, 100, BMP_WHITE));
    EXPECT_EQ(32768, a.p.width);
    EXPECT_EQ(100, a.p.height);
    size_t mark = LogMark();
    Page b;
    EXPECT_EQ(0, BmpInit(&b.p, 0, 100, BMP_WHITE));
    EXPECT_EQ(0, BmpInit(&b.p, 10, -1, BMP_WHITE));
    EXPECT_EQ("", LogText(mark));  // bad sizes are no memory shortage
    // both sides at the limit would be 4 GiB: refused, not attempted
    EXPECT_EQ(0, BmpInit(&b.p, 32768, 32768, BMP_WHITE));
    EXPECT_TRUE(LogSince(mark, "BmpInit: out of memory error"));
}

TEST(Bitmap, RowsAreStoredBottomUp)
{
    Page a;
    ASSERT_EQ(1, BmpInit(&a.p, 4, 3, BMP_WHITE));
    BmpSetPixel(&a.p, 0, 0, 0x11223344);
    EXPECT_EQ(0x11223344u, a.p.pixels[2 * 4]);  // top-left lives in the last memory row
    EXPECT_EQ(0x11223344u, BmpGetPixel(&a.p, 0, 0));
    EXPECT_EQ(0u, BmpGetPixel(&a.p, 4, 0));
    EXPECT_EQ(0u, BmpGetPixel(&a.p, 0, -1));
    EXPECT_EQ(nullptr, BmpRow(&a.p, 3));
    EXPECT_EQ(12u, BmpFill(&a.p, 7));
}

TEST(Bitmap, ColorKind)
{
    struct Case { uint32_t extra; int kind; } cases[] = {
        {BMP_BLACK, 0}, {Rgb(128, 128, 128), 1}, {Rgb(4, 4, 4), 0}, {Rgb(251, 251, 251), 0},
        {Rgb(5, 5, 5), 1}, {Rgb(200, 100, 200), 2}, {Rgb(10, 10, 11), 2},
    };
    for (const Case& c : cases) {
        Page a;
        BmpInit(&a.p, 8, 8, BMP_WHITE);
        BmpSetPixel(&a.p, 1, 1, BMP_BLACK);
        BmpSetPixel(&a.p, 5, 6, c.extra);
        EXPECT_EQ(c.kind, BmpColorKind(&a.p)) << std::hex << c.extra;
    }
    EXPECT_EQ(8, BmpBitsPerPixel(1));
    EXPECT_EQ(24, BmpBitsPerPixel(2));
    EXPECT_EQ(32, BmpBitsPerPixel(3));
    EXPECT_EQ(1, BmpBitsPerPixel(0));
}

TEST(Bitmap, BilevelCarriesErrorAlongTheRowOnly)
{
    Page a;
    BmpInit(&a.p, 6, 2, Rgb(128, 128, 128));
    BmpToBilevel(&a.p);
    for (int y = 0; y < 2; y++)  // every row starts afresh
        for (int x = 0; x < 6; x++)
            EXPECT_EQ(x % 2 ? 0xFF000000u : 0xFFFFFFFFu, BmpGetPixel(&a.p, x, y)) << x << "," << y;
    BmpFill(&a.p, 0x00FFFFFF);  // byte 3 is kept as it was
    BmpToBilevel(&a.p);
    EXPECT_EQ(0x00FFFFFFu, BmpGetPixel(&a.p, 0, 0));
}

TEST(Bitmap, FitCutsWhiteBottomRowsOrScales)
{
    // 100 white rows at the bottom: cut, not scaled
    Page a;
    BmpInit(&a.p, 1728, 2400, BMP_BLACK);
    for (int y = 2300; y < 2400; y++)
        std::fill(BmpRow(&a.p, y), BmpRow(&a.p, y) + 1728, BMP_WHITE);
    ASSERT_EQ(1, BmpFit(&a.p, 1728, 2338));
    EXPECT_EQ(1728, a.p.width);
    EXPECT_EQ(2338, a.p.height);
    EXPECT_EQ(0, a.p.colorKind);
    EXPECT_TRUE(IsBlack(BmpGetPixel(&a.p, 0, 0)));
    EXPECT_TRUE(IsBlack(BmpGetPixel(&a.p, 1727, 2299)));
    EXPECT_EQ(BMP_WHITE, BmpGetPixel(&a.p, 0, 2300));

    // only 50: scaled by 2338 / 2400 to 1683 x 2338, 22 white columns on the left.
    // The top ten rows are black and row 62 white, so a top row left over from the
    // source (instead of scaled) would show as white.
    Page b;
    BmpInit(&b.p, 1728, 2400, BMP_WHITE);
    for (int y = 0; y < 10; y++)
        std::fill(BmpRow(&b.p, y), BmpRow(&b.p, y) + 1728, BMP_BLACK);
    std::fill(BmpRow(&b.p, 2349), BmpRow(&b.p, 2349) + 1728, BMP_BLACK);
    b.p.text = strdup("page text");
    ASSERT_EQ(1, BmpFit(&b.p, 1728, 2338));
    EXPECT_EQ(1728, b.p.width);
    EXPECT_EQ(2338, b.p.height);
    EXPECT_EQ(1, b.p.colorKind);  // averaging makes grey
    EXPECT_STREQ("page text", b.p.text);
    EXPECT_EQ(BMP_WHITE, BmpGetPixel(&b.p, 21, 0));
    EXPECT_TRUE(IsBlack(BmpGetPixel(&b.p, 22, 0)));
    EXPECT_TRUE(IsBlack(BmpGetPixel(&b.p, 22 + 1682, 0)));
    EXPECT_EQ(BMP_WHITE, BmpGetPixel(&b.p, 22 + 1683, 0));
    EXPECT_EQ(0xFFFFFFu, BmpGetPixel(&b.p, 800, 1000) & 0xFFFFFF);
}

TEST(Bitmap, FitCentresSmallerPage)
{
    Page a;
    BmpInit(&a.p, 1700, 2200, BMP_BLACK);
    a.p.colorKind = 2;
    ASSERT_EQ(1, BmpFit(&a.p, 1728, 2338));
    EXPECT_EQ(2, a.p.colorKind);
    EXPECT_EQ(BMP_WHITE, BmpGetPixel(&a.p, 13, 69));
    EXPECT_EQ(BMP_WHITE, BmpGetPixel(&a.p, 14, 68));
    EXPECT_EQ(BMP_BLACK, BmpGetPixel(&a.p, 14, 69));
    EXPECT_EQ(BMP_BLACK, BmpGetPixel(&a.p, 14 + 1699, 69 + 2199));
    EXPECT_EQ(BMP_WHITE, BmpGetPixel(&a.p, 14 + 1700, 69 + 2199));
    EXPECT_EQ(BMP_WHITE, BmpGetPixel(&a.p, 14, 69 + 2200));
}

TEST(Bitmap, ScaleAveragesBoxes)
{
    Page a;
    BmpInit(&a.p, 100, 80, 0xFF808080);
    for (int y = 0; y < 80; y++)
        for (int x = 0; x < 50; x++)
            BmpSetPixel(&a.p, x, y, BMP_BLACK);
    EXPECT_EQ(0, BmpScale(&a.p, 101, 50));
    EXPECT_EQ(0, BmpScale(&a.p, 0, 50));
    ASSERT_EQ(1, BmpScale(&a.p, 50, 40));
    // the reduced picture sits in the bottom-left corner of memory, 40 rows high
    for (int m = 0; m < 40; m++) {
        const uint32_t* row = a.p.pixels + m * 100;
        for (int x = 0; x < 24; x++)
            ASSERT_EQ(0xFF000000u, row[x]) << x << "," << m;
        for (int x = 26; x < 50; x++)
            ASSERT_EQ(0xFF808080u, row[x]) << x << "," << m;
    }
}

TEST(Bitmap, DrawingUsesTopDownCoordinates)
{
    Page a;
    BmpInit(&a.p, 40, 30, BMP_WHITE);
    ASSERT_EQ(1, BmpCreateDC(&a.p));
    cairo_set_source_rgb(a.p.dc, 0, 0, 0);
    cairo_rectangle(a.p.dc, 0, 0, 10, 5);
    cairo_fill(a.p.dc);
    cairo_surface_flush(a.p.bitmap);
    EXPECT_TRUE(IsBlack(BmpGetPixel(&a.p, 0, 0)));
    EXPECT_TRUE(IsBlack(BmpGetPixel(&a.p, 9, 4)));
    EXPECT_FALSE(IsBlack(BmpGetPixel(&a.p, 0, 5)));
    EXPECT_FALSE(IsBlack(BmpGetPixel(&a.p, 10, 0)));
    EXPECT_TRUE(IsBlack(a.p.pixels[29 * 40]));

    Page src;
    BmpInit(&src.p, 6, 6, BMP_WHITE);
    BmpSetPixel(&src.p, 1, 2, BMP_BLACK);
    Page dst;
    BmpInit(&dst.p, 20, 20, BMP_WHITE);
    ASSERT_EQ(1, BmpCreateDC(&dst.p));
    ASSERT_EQ(1, BmpDraw(dst.p.dc, 5, 7, &src.p));
    EXPECT_TRUE(IsBlack(BmpGetPixel(&dst.p, 6, 9)));
    EXPECT_EQ(1, (int)std::count_if(dst.p.pixels, dst.p.pixels + 400, IsBlack));
    // a clipped copy leaves the rest of the target alone
    BmpFill(&src.p, BMP_BLACK);
    ASSERT_EQ(1, BmpDrawRect(dst.p.dc, 0, 0, 2, 3, &src.p));
    EXPECT_EQ(7, (int)std::count_if(dst.p.pixels, dst.p.pixels + 400, IsBlack));
    EXPECT_EQ(0, BmpDraw(nullptr, 0, 0, &src.p));
}

TEST(Bitmap, BlankRowsCountsNearWhiteFromTheBottom)
{
    Page a;
    BmpInit(&a.p, 5, 10, BMP_WHITE);
    EXPECT_EQ(10, BmpBlankRows(&a.p));
    BmpSetPixel(&a.p, 4, 6, Rgb(248, 248, 248));
    EXPECT_EQ(10, BmpBlankRows(&a.p));
    BmpSetPixel(&a.p, 4, 6, Rgb(255, 247, 255));
    EXPECT_EQ(3, BmpBlankRows(&a.p));
}

namespace {

// A bilevel page of random dots and runs, and the same picture as 32-bit pixels.
void BilevelTwins(Page* bits, Page* wide, int width, int height, unsigned seed)
{
    ASSERT_EQ(1, BmpInitBilevel(&bits->p, width, height, BMP_WHITE));
    ASSERT_EQ(1, BmpInit(&wide->p, width, height, BMP_WHITE));
    srand(seed);
    for (int y = 0; y < height - 3; y++)  // a few white rows stay at the bottom
        for (int x = 0; x < width; x++)
            if (rand() % 5 == 0) {
                BmpSetPixel(&bits->p, x, y, BMP_BLACK);
                BmpSetPixel(&wide->p, x, y, BMP_BLACK);
            }
    ASSERT_TRUE(BmpIsBilevel(&bits->p));
}

void ExpectSamePicture(const PageBitmap& a, const PageBitmap& b)
{
    ASSERT_EQ(a.width, b.width);
    ASSERT_EQ(a.height, b.height);
    EXPECT_EQ(a.colorKind, b.colorKind);
    for (int y = 0; y < a.height; y++)
        for (int x = 0; x < a.width; x++)
            ASSERT_EQ(BmpGetPixel(&b, x, y), BmpGetPixel(&a, x, y)) << x << "," << y;
}

}  // namespace

TEST(Bitmap, BilevelPageBehavesLikeItsWideTwin)
{
    // Odd widths put the picture's edge inside a byte; fitting moves it by bits.
    for (int width : {21, 64, 1700}) {
        SCOPED_TRACE(width);
        Page bits, wide;
        BilevelTwins(&bits, &wide, width, 40, (unsigned)width);
        EXPECT_EQ(0, BmpColorKind(&bits.p));
        EXPECT_EQ(3, BmpBlankRows(&bits.p));
        EXPECT_EQ(BmpBlankRows(&wide.p), BmpBlankRows(&bits.p));
        // the bits beyond the width stay 0 whatever is set or filled
        BmpFill(&bits.p, BMP_BLACK);
        BmpFill(&wide.p, BMP_BLACK);
        ASSERT_TRUE(BmpIsBilevel(&bits.p));
        EXPECT_EQ(0, BmpBitRow(&bits.p, 0)[bits.p.bitStride - 1] & ~(0xFF00 >> (((width - 1) & 7) + 1)) & 0xFF);
        for (int y = 5; y < 40; y++)
            for (int x = (y * 7) % 5; x < width; x += 3) {
                BmpSetPixel(&bits.p, x, y, BMP_WHITE);
                BmpSetPixel(&wide.p, x, y, BMP_WHITE);
            }
        ASSERT_TRUE(BmpIsBilevel(&bits.p));
        ExpectSamePicture(bits.p, wide.p);
        // fitting without scaling keeps one bit a pixel and centres by bits
        ASSERT_EQ(1, BmpFit(&bits.p, width + 13, 51));
        ASSERT_EQ(1, BmpFit(&wide.p, width + 13, 51));
        EXPECT_TRUE(BmpIsBilevel(&bits.p));
        ExpectSamePicture(bits.p, wide.p);
    }

    // cut to its top rows when only white rows go, else scaled (then widened, grey)
    Page bits, wide;
    BilevelTwins(&bits, &wide, 120, 100, 7);
    ASSERT_EQ(1, BmpFit(&bits.p, 120, 97));
    ASSERT_EQ(1, BmpFit(&wide.p, 120, 97));
    EXPECT_TRUE(BmpIsBilevel(&bits.p));
    ExpectSamePicture(bits.p, wide.p);
    ASSERT_EQ(1, BmpFit(&bits.p, 100, 80));
    ASSERT_EQ(1, BmpFit(&wide.p, 100, 80));
    EXPECT_FALSE(BmpIsBilevel(&bits.p));
    EXPECT_EQ(1, bits.p.colorKind);
    ExpectSamePicture(bits.p, wide.p);

    // a value other than pure black or white widens the page first
    Page c, d;
    BilevelTwins(&c, &d, 30, 10, 3);
    BmpSetPixel(&c.p, 4, 4, Rgb(1, 2, 3));
    BmpSetPixel(&d.p, 4, 4, Rgb(1, 2, 3));
    EXPECT_FALSE(BmpIsBilevel(&c.p));
    ExpectSamePicture(c.p, d.p);
}

TEST(Bitmap, BilevelPagesDrawAfterWidening)
{
    Page a;
    ASSERT_EQ(1, BmpInitBilevel(&a.p, 40, 30, BMP_WHITE));
    BmpSetPixel(&a.p, 39, 29, BMP_BLACK);
    ASSERT_EQ(1, BmpCreateDC(&a.p));
    EXPECT_FALSE(BmpIsBilevel(&a.p));
    EXPECT_TRUE(IsBlack(a.p.pixels[39]));  // the bottom row is the first in memory
    cairo_set_source_rgb(a.p.dc, 0, 0, 0);
    cairo_rectangle(a.p.dc, 0, 0, 10, 5);
    cairo_fill(a.p.dc);
    cairo_surface_flush(a.p.bitmap);
    EXPECT_TRUE(IsBlack(BmpGetPixel(&a.p, 9, 4)));
    // pixels a drawing context holds are never taken away from it
    BmpToBilevel(&a.p);
    EXPECT_FALSE(BmpIsBilevel(&a.p));

    // a bilevel page drawn into another page lands where a wide one would
    Page src, dst;
    ASSERT_EQ(1, BmpInitBilevel(&src.p, 6, 6, BMP_WHITE));
    BmpSetPixel(&src.p, 1, 2, BMP_BLACK);
    BmpInit(&dst.p, 20, 20, BMP_WHITE);
    ASSERT_EQ(1, BmpCreateDC(&dst.p));
    ASSERT_EQ(1, BmpDraw(dst.p.dc, 5, 7, &src.p));
    EXPECT_TRUE(IsBlack(BmpGetPixel(&dst.p, 6, 9)));
    EXPECT_EQ(1, (int)std::count_if(dst.p.pixels, dst.p.pixels + 400, IsBlack));
}

TEST(Bitmap, BilevelConversionLeavesOneBitAPixel)
{
    Page a;
    BmpInit(&a.p, 13, 3, Rgb(128, 128, 128));
    BmpSetPixel(&a.p, 12, 2, Rgb(10, 10, 10));
    BmpToBilevel(&a.p);
    ASSERT_TRUE(BmpIsBilevel(&a.p));
    EXPECT_EQ(nullptr, a.p.pixels);
    for (int x = 0; x < 12; x++)
        EXPECT_EQ(x % 2 ? BMP_BLACK : BMP_WHITE, BmpGetPixel(&a.p, x, 0)) << x;
    EXPECT_EQ(BMP_BLACK, BmpGetPixel(&a.p, 12, 2));
    BmpToBilevel(&a.p);  // nothing left to do
    EXPECT_EQ(BMP_WHITE, BmpGetPixel(&a.p, 0, 0));
}
