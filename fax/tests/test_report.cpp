// Fax send report: its texts, its layout on the page and the PDF it is written as.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <string>

#include "fax.h"
#include "helper_fax.h"
#include "helper_ink.h"
#include "report.h"
#include "sff.h"
#include "tiffpng.h"
#include "timevalue.h"

namespace {

// Converts local calendar fields to a TimeValue through mktime. The year is counted from 1900 and
// the month from 0, so the offsets are taken here. A tm_isdst of -1 lets mktime decide whether
// summer time applies, so the report's formatted clock time comes back exactly as given.
TimeValue LocalTime(int year, int month, int day, int hour, int minute, int second)
{
    struct tm t = {};
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = minute;
    t.tm_sec = second;
    t.tm_isdst = -1;
    return (TimeValue)mktime(&t);
}

// Report data shared by the report tests. The whole struct is zeroed first, so fields not set
// here, such as endReason, are 0 and every string is terminated. The expectations in
// FieldsAsDesigned depend on these exact values.
FaxReportInfo SampleInfo()
{
    FaxReportInfo info;
    memset(&info, 0, sizeof(info));
    info.start = LocalTime(2017, 3, 1, 14, 5, 9);
    info.end = LocalTime(2017, 3, 1, 14, 7, 30);
    strcpy(info.sender, "+49301234567");
    strcpy(info.receiver, "0401112233");
    strcpy(info.receiverId, "+49 40 1112233");
    info.bitRate = 14400;
    info.resolution = 1;
    info.pages = 3;
    strcpy(info.clip, "0309999");
    return info;
}

// Pages with a black bar at rows 10..19 so the move down can be seen; SFF or TIFF.
std::vector<uint8_t> Document(int count, bool tiff)
{
    // Every page is 1728 by 1100 white, with a black bar over columns 200..399 and rows 10..19.
    // The layout tests look for that bar below the report box.
    std::vector<PageBitmap> pages(count);
    for (auto& p : pages) {
        BmpInit(&p, 1728, 1100, BMP_WHITE);
        for (int y = 10; y < 20; y++)
            for (int x = 200; x < 400; x++)
                BmpSetPixel(&p, x, y, BMP_BLACK);
    }
    std::vector<uint8_t> data;
    // TiffWritePages writes to a path, so the TIFF form is read back from a file. The SFF form is
    // encoded in memory and its malloc'd buffer is released with free after copying.
    if (tiff) {
        std::string path = TestDir() + "doc.tif";
        EXPECT_EQ(1, TiffWritePages(path.c_str(), pages.data(), count));
        data = ReadBytes(path);
    } else {
        size_t n = 0;
        uint8_t* sff = SffEncode(pages.data(), count, &n);
        data.assign(sff, sff + n);
        free(sff);
    }
    // The bitmaps are released once encoded, because the returned vector holds its own copy of the
    // bytes.
    for (auto& p : pages)
        BmpFree(&p);
    return data;
}

}  // namespace

TEST(ReportTexts, FieldsAsDesigned)
{
    // Three parsed pages against info.pages of 3, so the size line has no "übertragen" note.
    // Resolution 1 reads as "hohe Auflösung", and the receiver id is added in quotes inside
    // parentheses.
    FaxReportInfo info = SampleInfo();
    FaxReportLine lines[FAXREPORT_LINES];
    FaxReportTexts(&info, 3, lines);
    const char* labels[] = {"Von:", "An:", "Beginn:", "Ende:", "Umfang:", "Übertragung:", "Status:"};
    // The labels array has seven entries, matching one per report line.
    for (int i = 0; i < FAXREPORT_LINES; i++)
        EXPECT_STREQ(labels[i], lines[i].label);
    EXPECT_STREQ("+49301234567", lines[0].value);
    EXPECT_STREQ("0401112233 ('+49 40 1112233')", lines[1].value);
    EXPECT_STREQ("1. März 2017, 14:05:09 Uhr", lines[2].value);
    EXPECT_STREQ("1. März 2017, 14:07:30 Uhr", lines[3].value);
    EXPECT_STREQ("3 Seiten", lines[4].value);
    EXPECT_STREQ("14400 bps, hohe Auflösung", lines[5].value);
    EXPECT_STREQ("OK", lines[6].value);
}

TEST(ReportTexts, PagesReceiverIdResolutionAndStatus)
{
    // parsed is the page count handed to FaxReportTexts and sent is stored in info.pages. When the
    // two differ, the size line also names the sent count. An empty receiverId drops the quoted
    // part. End reasons 0x3490, 0x3315 and 0 still read "OK", while 0x3314 gives its code and
    // text.
    struct Case {
        int parsed, sent;
        const char* receiverId;
        int resolution;
        uint32_t endReason;
        const char *size, *to, *transfer, *status;
    } cases[] = {
        {3, 2, "", 0, 0x3490, "3 Seiten (2 Seiten übertragen)", "0401112233", "9600 bps, normale Auflösung", "OK"},
        {3, 3, "ID", 1, 0, "3 Seiten", "0401112233 ('ID')", "9600 bps, hohe Auflösung", "OK"},
        {1, 1, "", 0, 0x3314, "1 Seite", "0401112233", "9600 bps, normale Auflösung",
         "3314/Verbindungsabbau während der Übertragung (Abbruch Gegenstelle)"},
        {2, 1, "", 0, 0x3315, "2 Seiten (1 Seite übertragen)", "0401112233", "9600 bps, normale Auflösung", "OK"},
        {1, 0, "", 0, 0, "1 Seite (0 Seiten übertragen)", "0401112233", "9600 bps, normale Auflösung", "OK"},
    };
    for (const Case& c : cases) {
        // The size text is unique per case, so it names the failing case.
        SCOPED_TRACE(c.size);
        FaxReportInfo info = SampleInfo();
        info.pages = (uint16_t)c.sent;
        strcpy(info.receiverId, c.receiverId);
        info.resolution = (uint16_t)c.resolution;
        info.bitRate = 9600;
        info.endReason = c.endReason;
        FaxReportLine lines[FAXREPORT_LINES];
        FaxReportTexts(&info, c.parsed, lines);
        EXPECT_STREQ(c.to, lines[1].value);
        EXPECT_STREQ(c.size, lines[4].value);
        EXPECT_STREQ(c.transfer, lines[5].value);
        EXPECT_STREQ(c.status, lines[6].value);
    }
}

// Each field is filled to its full size with no terminating NUL, and the texts must stop at the
// field's end. The expected strings hold only if sender and receiver are 128 bytes and receiverId
// is 32.
TEST(ReportTexts, FullFieldsWithoutTerminatorStayInTheirField)
{
    FaxReportInfo info = SampleInfo();
    memset(info.sender, 'S', sizeof(info.sender));
    memset(info.receiver, 'R', sizeof(info.receiver));
    memset(info.receiverId, 'I', sizeof(info.receiverId));
    FaxReportLine lines[FAXREPORT_LINES];
    FaxReportTexts(&info, 3, lines);
    EXPECT_EQ(std::string(128, 'S'), lines[0].value);
    EXPECT_EQ(std::string(128, 'R') + " ('" + std::string(32, 'I') + "')", lines[1].value);
}

// The extension after the last dot of the file name is replaced by ".report.pdf". A dot in a
// directory name is not taken as an extension, and a name without one simply gets the suffix
// appended.
TEST(ReportPath, ExtensionBecomesReportPdf)
{
    const char* cases[][2] = {
        {"/var/fax/job17.pdf", "/var/fax/job17.report.pdf"},
        {"/var/fax/job17.sff", "/var/fax/job17.report.pdf"},
        {"/var/fax.d/job17", "/var/fax.d/job17.report.pdf"},
        {"job", "job.report.pdf"},
    };
    for (auto& c : cases) {
        char buf[256];
        EXPECT_STREQ(c[1], FaxReportPath(c[0], buf, sizeof(buf)));
    }
}

// One SFF page is decoded and the report is drawn onto it in place. The page content must move
// down by 600 rows under a one-pixel box, with the title and the seven label/value lines inside
// the box.
TEST(ReportLayout, BoxTitleLabelsAndValuesAtTheirPlaces)
{
    std::vector<uint8_t> doc = Document(1, false);
    PageBitmap* pages = nullptr;
    ASSERT_EQ(1, SffDecodePages(&pages, doc.data(), doc.size()));
    PageBitmap* page = &pages[0];
    const int W = page->width, H = page->height;
    FaxReportInfo info = SampleInfo();
    ASSERT_EQ(1, FaxReportDraw(&info, page, 1));

    // the document moved 600 rows down
    EXPECT_TRUE(InkBlack(BmpGetPixel(page, 300, 615)));
    EXPECT_FALSE(InkBlack(BmpGetPixel(page, 300, 15)));
    // Exactly ten inked rows from row 600 down means only the bar appears there, keeping its
    // height.
    EXPECT_EQ(10, InkedRows(page, 600, H - 1));
    // Nothing is drawn above the box (rows 0..99) or in the gap between the box's bottom edge (row
    // 549) and the shifted page (rows 551..599).
    EXPECT_EQ(0, InkedRows(page, 0, 99));
    EXPECT_EQ(0, InkedRows(page, 551, 599));
    // the box border: columns 100 and W - 101, rows 100 and 549
    for (int y : {100, 300, 549}) {
        EXPECT_TRUE(InkBlack(BmpGetPixel(page, 100, y))) << y;
        EXPECT_TRUE(InkBlack(BmpGetPixel(page, W - 101, y))) << y;
        EXPECT_FALSE(InkBlack(BmpGetPixel(page, 99, y))) << y;
        EXPECT_FALSE(InkBlack(BmpGetPixel(page, W - 100, y))) << y;
    }
    for (int x : {100, 900, W - 101}) {
        EXPECT_TRUE(InkBlack(BmpGetPixel(page, x, 100))) << x;
        EXPECT_TRUE(InkBlack(BmpGetPixel(page, x, 549))) << x;
        EXPECT_FALSE(InkBlack(BmpGetPixel(page, x, 550))) << x;
    }
    // the title centred on x 370 from row 120
    std::vector<InkRun> title = InkRuns(page, 102, W - 103, 110, 175);
    ASSERT_EQ(1u, title.size());
    EXPECT_NEAR((title[0].x0 + title[0].x1) / 2.0, 370, 4);
    EXPECT_GE(title[0].top, 120);
    EXPECT_LE(title[0].top, 135);
    // seven lines 48 rows apart: labels end before x 360, values start at x 370
    for (int i = 0; i < FAXREPORT_LINES; i++) {
        SCOPED_TRACE(i);
        // Line i starts at FAXREPORT_FIRST_LINE + i * FAXREPORT_LINE_HEIGHT and is searched over
        // 48 rows. Labels are looked for left of column 366 and values from there on.
        const int y = FAXREPORT_FIRST_LINE + i * FAXREPORT_LINE_HEIGHT;
        std::vector<InkRun> label = InkRuns(page, 102, 365, y, y + 47, 400);
        std::vector<InkRun> value = InkRuns(page, 366, W - 103, y, y + 47, 400);
        ASSERT_EQ(1u, label.size());
        ASSERT_EQ(1u, value.size());
        // Labels are right-aligned, so their right edge lies at 350..359. Values are left-aligned,
        // so their left edge lies at 370..378.
        EXPECT_LE(label[0].x1, 359);
        EXPECT_GE(label[0].x1, 350);
        EXPECT_GE(value[0].x0, 370);
        EXPECT_LE(value[0].x0, 378);
        EXPECT_GE(label[0].top, y);
        EXPECT_LE(label[0].top, y + 14);
    }
    BmpFreePages(pages, 1);
}

TEST(ReportLayout, FullPageIsScaledWholeUnderTheBox)
{
    // a fine-resolution page inked to its last row: a black band over rows H-40..H-1
    OwnedPage doc;
    // A 1728 by 2200 page is too tall to simply be shifted down by 600 rows, so the report must
    // scale it.
    ASSERT_EQ(1, BmpInit(&doc.p, 1728, 2200, BMP_WHITE));
    const int W = doc.p.width, H = doc.p.height;
    for (int y = H - 40; y < H; y++)
        for (int x = 0; x < W; x++)
            BmpSetPixel(&doc.p, x, y, BMP_BLACK);
    FaxReportInfo info = SampleInfo();
    ASSERT_EQ(1, FaxReportDraw(&info, &doc.p, 1));

    // the page is scaled by (H - 600) / H into the rows under the box, centred
    const double scale = (double)(H - FAXREPORT_SHIFT) / H;
    const int width = (int)(W * scale), left = (W - width) / 2;
    const int bandTop = FAXREPORT_SHIFT + (int)((H - 40) * scale);
    // The search begins two rows below the computed top, leaving room for rounding in the drawing
    // code.
    std::vector<InkRun> band = InkRuns(&doc.p, 0, W - 1, bandTop + 2, H - 1);
    ASSERT_EQ(1u, band.size());
    EXPECT_NEAR(band[0].x0, left, 2);
    EXPECT_NEAR(band[0].x1, left + width - 1, 2);
    EXPECT_NEAR(band[0].top, bandTop, 2);
    // The scaled page ends exactly at the last row, because 600 + H * (H - 600) / H = H.
    EXPECT_EQ(H - 1, band[0].bottom);
    // nothing of the page lies between the box and the band's scaled place
    EXPECT_EQ(0, InkedRows(&doc.p, 551, bandTop - 3));
}

TEST(ReportPdf, ValidOnePagePdfOfTheDrawnReport)
{
    // FaxReportPdf must accept SFF and TIFF documents alike.
    for (bool tiff : {false, true}) {
        SCOPED_TRACE(tiff ? "TIFF document" : "SFF document");
        std::vector<uint8_t> doc = Document(3, tiff);
        std::string dir = TestSubDir("report");
        FaxReportInfo info = SampleInfo();
        // info.pages is 2 while the data holds three pages. The image comparison below shows the
        // PDF reports the three pages parsed from the data.
        info.pages = 2;
        ASSERT_EQ(1, FaxReportPdf(&info, doc.data(), (long long)doc.size(), (dir + "job.pdf").c_str()));
        const std::string pdf = dir + "job.report.pdf";
        ASSERT_TRUE(std::filesystem::exists(pdf));
        // The PDF is named by FaxReportPath from the given path, and the given path itself is not
        // written.
        EXPECT_FALSE(std::filesystem::exists(dir + "job.pdf"));

        int rc = -1;
        std::string out = RunCommand("qpdf --check '" + pdf + "'", &rc);
        EXPECT_EQ(0, rc) << out;
        out = RunCommand("pdfinfo '" + pdf + "'", &rc);
        size_t at = out.find("Pages:");
        ASSERT_NE(std::string::npos, at) << out;
        // "Pages:" is six characters; atoi skips the blanks after it.
        EXPECT_EQ(1, atoi(out.c_str() + at + 6)) << out;

        // the page image in the file is the first page with the report drawn for
        // three parsed pages, pixel for pixel
        out = RunCommand("cd '" + dir + "' && pdfimages -png '" + pdf + "' img", &rc);
        ASSERT_EQ(0, rc) << out;
        PageBitmap* image = nullptr;
        ASSERT_EQ(1, PngReadImage(&image, (dir + "img-000.png").c_str()));
        PageBitmap* pages = nullptr;
        // The decoder must match the document's format: TIFFParse for TIFF and SffDecodePages for
        // SFF.
        int count = tiff ? TIFFParse(&pages, doc.data(), doc.size()) : SffDecodePages(&pages, doc.data(), doc.size());
        ASSERT_EQ(3, count);
        ASSERT_EQ(1, FaxReportDraw(&info, &pages[0], 3));
        ASSERT_EQ(pages[0].width, image->width);
        ASSERT_EQ(pages[0].height, image->height);
        int differ = 0;
        for (int y = 0; y < image->height; y++)
            for (int x = 0; x < image->width; x++)
                differ += InkBlack(BmpGetPixel(image, x, y)) != InkBlack(BmpGetPixel(&pages[0], x, y));
        EXPECT_EQ(0, differ);
        // a report for another page count differs in its "Umfang" line
        BmpFreePages(pages, count);
        // The same report is drawn onto a one-page document. Its size line, from x 370 on, must
        // differ from the PDF's image, showing the image was drawn with the parsed count.
        std::vector<uint8_t> single = Document(1, false);
        count = SffDecodePages(&pages, single.data(), single.size());
        ASSERT_EQ(1, count);
        ASSERT_EQ(1, FaxReportDraw(&info, &pages[0], 1));
        int line = FAXREPORT_FIRST_LINE + 4 * FAXREPORT_LINE_HEIGHT;
        differ = 0;
        for (int y = line; y < line + FAXREPORT_LINE_HEIGHT; y++)
            for (int x = 370; x < image->width; x++)
                differ += InkBlack(BmpGetPixel(image, x, y)) != InkBlack(BmpGetPixel(&pages[0], x, y));
        EXPECT_GT(differ, 0);
        BmpFreePages(pages, count);
        BmpDelete(image);
    }
}

TEST(ReportPdf, UnreadableDocumentOrUnwritablePathGiveZero)
{
    FaxReportInfo info = SampleInfo();
    std::string dir = TestSubDir("bad");
    const char garbage[] = "this is neither SFF nor TIFF data";
    size_t mark = LogMark();
    // Garbage, two bytes, and a null pointer with zero length must all return 0. At least one of
    // them must log the parse error, and no report file may appear.
    EXPECT_EQ(0, FaxReportPdf(&info, garbage, sizeof(garbage), (dir + "x.pdf").c_str()));
    EXPECT_EQ(0, FaxReportPdf(&info, garbage, 2, (dir + "x.pdf").c_str()));
    EXPECT_EQ(0, FaxReportPdf(&info, nullptr, 0, (dir + "x.pdf").c_str()));
    EXPECT_TRUE(LogSince(mark, "error writing fax report: can't parse data"));
    EXPECT_FALSE(std::filesystem::exists(dir + "x.report.pdf"));

    // an SFF header without pages parses to nothing
    std::vector<uint8_t> doc = Document(1, false);
    size_t n = 0;
    uint8_t* empty = SffEncode(nullptr, 0, &n);
    // The empty document is passed on only if SffEncode returned a buffer. In that case it must
    // also give 0.
    if (empty) {
        EXPECT_EQ(0, FaxReportPdf(&info, empty, (long long)n, (dir + "y.pdf").c_str()));
        free(empty);
    }

    mark = LogMark();
    // The document is valid, but the target folder does not exist, so only the PDF write fails.
    EXPECT_EQ(0, FaxReportPdf(&info, doc.data(), (long long)doc.size(), (dir + "missing/x.pdf").c_str()));
    EXPECT_TRUE(LogSince(mark, "error writing fax report: can't write pdf"));
}
