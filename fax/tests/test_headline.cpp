// Headlines on outgoing pages, checked by where black ink lands (not glyph shapes).
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "fax.h"
#include "headline.h"
#include "helper_fax.h"
#include "helper_ink.h"
#include "platform.h"
#include "sff.h"
#include "tiffpng.h"
#include "timevalue.h"

namespace {

// 14.03.2017 09:05:00 local time.
TimeValue FixedNow()
{
    struct tm t = {};
    t.tm_year = 117;
    t.tm_mon = 2;
    t.tm_mday = 14;
    t.tm_hour = 9;
    t.tm_min = 5;
    t.tm_isdst = -1;
    return (TimeValue)mktime(&t);
}

struct ClockFixture : ::testing::Test {
    void SetUp() override { TimeSetNowHook(FixedNow); }
    void TearDown() override { TimeSetNowHook(nullptr); }
};

// The headline of a page of the given first-page width: sender from x 100, page text
// ending at W - 100, receiver centred between them, all in the top band from row 7.
void ExpectHeadline(const PageBitmap* page, int firstWidth)
{
    std::vector<InkRun> runs = InkRuns(page, 0, page->width - 1, 0, 60);
    ASSERT_EQ(3u, runs.size());
    const InkRun &sender = runs[0], &receiver = runs[1], &pageText = runs[2];
    EXPECT_GE(sender.x0, 100);
    EXPECT_LE(sender.x0, 106);
    EXPECT_LE(pageText.x1, firstWidth - 100 - 1);
    EXPECT_GE(pageText.x1, firstWidth - 100 - 8);
    const int leftGap = receiver.x0 - sender.x1, rightGap = pageText.x0 - receiver.x1;
    EXPECT_NEAR(leftGap, rightGap, 8) << "receiver not centred";
    for (const InkRun& r : runs) {
        EXPECT_GE(r.top, 7);
        EXPECT_LE(r.top, 7 + 14);
        EXPECT_LE(r.bottom, 7 + 40);
    }
}

std::string WriteTiff(const char* name, std::vector<PageBitmap>& pages)
{
    std::string path = TestDir() + name;
    EXPECT_EQ(1, TiffWritePages(path.c_str(), pages.data(), (int)pages.size()));
    return path;
}

// White fax pages with a black box lower down that must survive the stamping.
std::vector<PageBitmap> BoxPages(int count)
{
    std::vector<PageBitmap> pages(count);
    for (auto& p : pages) {
        BmpInit(&p, 1728, 2200, BMP_WHITE);
        for (int y = 500; y < 540; y++)
            for (int x = 300; x < 700; x++)
                BmpSetPixel(&p, x, y, BMP_BLACK);
    }
    return pages;
}

void FreeAll(std::vector<PageBitmap>& pages)
{
    for (auto& p : pages)
        BmpFree(&p);
}

}  // namespace

using Headline = ClockFixture;

TEST_F(Headline, StampedAtTheDesignedPlacesOnEveryPage)
{
    // the second page is wider: the first page's width still rules the layout
    PageBitmap pages[3];
    BmpInit(&pages[0], 1728, 2200, BMP_WHITE);
    BmpInit(&pages[1], 2048, 2200, BMP_WHITE);
    BmpInit(&pages[2], 1728, 1100, BMP_WHITE);
    ASSERT_EQ(1, FaxStampHeadline(pages, 3, "+49301234567", "Empfaenger"));
    for (int i = 0; i < 3; i++) {
        SCOPED_TRACE(i);
        ExpectHeadline(&pages[i], 1728);
        EXPECT_EQ(0, InkedRows(&pages[i], 60, pages[i].height - 1));  // nothing below the band
    }
    // same texts and width: the headline lands identically, apart from the page number
    std::vector<InkRun> a = InkRuns(&pages[0], 0, 1727, 0, 60), c = InkRuns(&pages[2], 0, 1727, 0, 60);
    EXPECT_EQ(a[0].x0, c[0].x0);
    EXPECT_EQ(a[1].x0, c[1].x0);
    EXPECT_EQ(a[2].x1, c[2].x1);
    for (auto& p : pages)
        BmpFree(&p);
}

TEST_F(Headline, TextWidthsAndAlignment)
{
    PageBitmap page;
    BmpInit(&page, 1728, 200, BMP_WHITE);
    ASSERT_EQ(1, BmpCreateDC(&page));
    EXPECT_EQ(0, FaxTextWidth(page.dc, "abc"));  // no font selected yet
    ASSERT_EQ(1, FaxSelectFont(page.dc, FAXFONT_HEADLINE));
    // fixed pitch: width grows by the same step per character
    const int one = FaxTextWidth(page.dc, "0"), ten = FaxTextWidth(page.dc, "0123456789");
    EXPECT_GT(one, 10);
    EXPECT_NEAR(ten, 10 * one, 2);
    EXPECT_EQ(FaxTextWidth(page.dc, "iiii"), FaxTextWidth(page.dc, "WWWW"));
    // a Latin-1 name is drawn as the same letters as in UTF-8
    EXPECT_EQ(FaxTextWidth(page.dc, "M\xC3\xBCller"), FaxTextWidth(page.dc, "M\xFCller"));
    ASSERT_EQ(1, FaxSelectFont(page.dc, FAXFONT_REPORT));
    EXPECT_LT(FaxTextWidth(page.dc, "iiii"), FaxTextWidth(page.dc, "WWWW"));  // proportional
    EXPECT_EQ(0, FaxSelectFont(page.dc, 99));

    FaxDrawText(page.dc, 800, 20, "Mitte", FAXTEXT_CENTER);
    FaxDrawText(page.dc, 600, 100, "rechts", FAXTEXT_RIGHT);
    FaxDrawText(page.dc, 1000, 100, "links", FAXTEXT_LEFT);
    std::vector<InkRun> top = InkRuns(&page, 0, 1727, 0, 80), bottom = InkRuns(&page, 0, 1727, 90, 199);
    ASSERT_EQ(1u, top.size());
    EXPECT_NEAR((top[0].x0 + top[0].x1) / 2.0, 800, 4);
    ASSERT_EQ(2u, bottom.size());
    EXPECT_LE(bottom[0].x1, 599);
    EXPECT_GE(bottom[0].x1, 592);
    EXPECT_GE(bottom[1].x0, 1000);
    EXPECT_LE(bottom[1].x0, 1006);
    BmpFree(&page);
}

TEST_F(Headline, CopyTiffStampsEveryPageAndKeepsTheContent)
{
    std::vector<PageBitmap> in = BoxPages(2);
    std::string src = WriteTiff("copy-in.tif", in);
    FreeAll(in);
    std::string dst = TestDir() + "copy-out.tif";
    ASSERT_EQ(1, CopyTIFFWithHeadline(dst.c_str(), src.c_str(), "Absender", "0301234"));
    PageBitmap* pages = nullptr;
    ASSERT_EQ(2, TiffReadPages(&pages, dst.c_str()));
    for (int i = 0; i < 2; i++) {
        SCOPED_TRACE(i);
        ExpectHeadline(&pages[i], 1728);
        EXPECT_TRUE(InkBlack(BmpGetPixel(&pages[i], 300, 500)));
        EXPECT_TRUE(InkBlack(BmpGetPixel(&pages[i], 699, 539)));
        EXPECT_EQ(40, InkedRows(&pages[i], 60, pages[i].height - 1));
    }
    BmpFreePages(pages, 2);

    std::string missing = TestDir() + "no-such.tif";
    size_t mark = LogMark();
    EXPECT_EQ(0, CopyTIFFWithHeadline(dst.c_str(), missing.c_str(), "a", "b"));
    EXPECT_TRUE(LogSince(mark, ("CopyTIFFWithHeadline: can't open <" + missing + ">").c_str()));
}

TEST_F(Headline, TiffToSffStampsWithoutLetterhead)
{
    // no letterhead beside this program: the pages are still stamped and encoded
    ASSERT_FALSE(std::filesystem::exists(PlatformProgramPath() + ".png"));
    std::vector<PageBitmap> in = BoxPages(2);
    std::string src = WriteTiff("sff-in.tif", in);
    FreeAll(in);
    size_t length = 0;
    int count = 0;
    uint8_t* sff = TiffToSffWithHeadline(src.c_str(), &length, &count, "Absender", "0301234");
    ASSERT_TRUE(sff);
    EXPECT_EQ(2, count);
    PageBitmap* pages = nullptr;
    ASSERT_EQ(2, SffDecodePages(&pages, sff, length));
    free(sff);
    for (int i = 0; i < 2; i++) {
        SCOPED_TRACE(i);
        ExpectHeadline(&pages[i], 1728);
        EXPECT_TRUE(InkBlack(BmpGetPixel(&pages[i], 500, 520)));
    }
    BmpFreePages(pages, 2);

    std::string missing = TestDir() + "gone.tif";
    size_t mark = LogMark();
    EXPECT_EQ(nullptr, TiffToSffWithHeadline(missing.c_str(), &length, &count, "a", "b"));
    EXPECT_EQ(0u, length);
    EXPECT_EQ(0, count);
    EXPECT_TRUE(LogSince(mark, ("error: can't open <" + missing + ">").c_str()));
}

TEST_F(Headline, TextCellsAreOpaqueOverPageContent)
{
    // a page black all over: the headline shows as black text in white cells
    PageBitmap page;
    BmpInit(&page, 1728, 300, BMP_BLACK);
    ASSERT_EQ(1, FaxStampHeadline(&page, 1, "Absender", "0301234"));
    ASSERT_EQ(1, FaxSelectFont(page.dc, FAXFONT_HEADLINE));
    const int S = FaxTextWidth(page.dc, "Absender");
    int white = 0, cells = 0;
    for (int y = 7; y < 7 + 32; y++)
        for (int x = 100; x < 100 + S; x++, cells++)
            white += !InkBlack(BmpGetPixel(&page, x, y));
    EXPECT_GT(white, cells / 2);  // mostly background, some glyph ink
    EXPECT_LT(white, cells);
    for (int y : {0, 6, 60, 299})
        for (int x : {0, 99, 900, 1727})
            EXPECT_TRUE(InkBlack(BmpGetPixel(&page, x, y))) << x << "," << y;
    BmpFree(&page);
}

// A black-and-white page keeps one bit a pixel through the stamping and shows the
// headline as its 32-bit twin does, also when it is black all over or shorter than
// the strip drawn in 32 bits.
TEST_F(Headline, BilevelPagesAreStampedWithoutWidening)
{
    struct Shape { int height; uint32_t fill; } shapes[] = {{2200, BMP_WHITE}, {300, BMP_BLACK}, {40, BMP_WHITE}};
    std::vector<PageBitmap> wide, bits;
    for (const Shape& sh : shapes) {
        PageBitmap w, b;
        BmpInit(&w, 1728, sh.height, sh.fill);
        BmpInitBilevel(&b, 1728, sh.height, sh.fill);
        for (int y = 20; y < std::min(sh.height, 540); y++)
            for (int x = 300; x < 700; x += 3) {
                BmpSetPixel(&w, x, y, sh.fill ^ 0x00FFFFFF);
                BmpSetPixel(&b, x, y, sh.fill ^ 0x00FFFFFF);
            }
        wide.push_back(w);
        bits.push_back(b);
    }
    ASSERT_EQ(1, FaxStampHeadline(wide.data(), 3, "+49301234567", "Empfaenger"));
    ASSERT_EQ(1, FaxStampHeadline(bits.data(), 3, "+49301234567", "Empfaenger"));
    for (int i = 0; i < 3; i++) {
        SCOPED_TRACE(i);
        EXPECT_TRUE(BmpIsBilevel(&bits[i]));
        for (int y = 0; y < bits[i].height; y++)
            for (int x = 0; x < 1728; x++)
                ASSERT_EQ(InkBlack(BmpGetPixel(&wide[i], x, y)), InkBlack(BmpGetPixel(&bits[i], x, y))) << x << "," << y;
    }
    FreeAll(wide);
    FreeAll(bits);
}
