// Fax buffers, format recognition and conversion between the document formats.
#include <cairo.h>
#include <gtest/gtest.h>
#include <png.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <tiffio.h>
#include <unistd.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <ctime>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include "fax.h"
#include "outfile.h"
#include "smalldisk.h"
#include "helper_fax.h"
#include "pdfwrite.h"
#include "sff.h"
#include "tiffpng.h"

namespace {

using Pages = OwnedPages;
using Page = OwnedPage;

// SffEncode returns a malloc'd buffer and stores its length in n. The bytes are copied into the
// vector so that the buffer can be freed before returning.
std::vector<uint8_t> SffOf(const PageBitmap* pages, int count)
{
    size_t n = 0;
    uint8_t* d = SffEncode(pages, count, &n);
    std::vector<uint8_t> v(d, d + n);
    free(d);
    return v;
}

// Every call reuses the one file tiffof.tif in the test folder, so its bytes are read back at
// once, before a later call overwrites it.
std::vector<uint8_t> TiffOf(const PageBitmap* pages, int count)
{
    std::string path = TestDir() + "tiffof.tif";
    TiffWritePages(path.c_str(), pages, count);
    return ReadBytes(path);
}

// Runs fn in a child whose files may not grow beyond limit bytes; its result.
int UnderFileSizeLimit(rlim_t limit, const std::function<int()>& fn)
{
    // The child ignores SIGXFSZ, so a write past the limit fails with an error that fn must
    // handle, instead of killing the process. A nonzero result from fn exits with 1 and zero exits
    // with 0. A child ended by a signal gives -1. The limit and anything fn changes in memory stay
    // in the child.
    pid_t pid = fork();
    if (pid == 0) {
        signal(SIGXFSZ, SIG_IGN);
        rlimit r{limit, limit};
        setrlimit(RLIMIT_FSIZE, &r);
        _exit(fn() ? 1 : 0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Every entry counts, subfolders included, without recursing into them.
// std::filesystem::directory_iterator throws if dir does not exist.
bool FolderHasOnly(const std::string& dir, size_t files)
{
    size_t n = 0;
    for (auto& e : std::filesystem::directory_iterator(dir)) {
        (void)e;
        n++;
    }
    return n == files;
}

}  // namespace

// FaxAlloc hands out the lowest free slot, so a fresh FaxInit yields 0 up to FAX_SLOTS-1 in order.
// After freeing 17, the next allocation gets 17 back. Frees of 300 and -1 lie outside the slot
// range and must change nothing.
TEST(FaxBuffer, AllocFreeAndExhaustion)
{
    FaxInit();
    for (int i = 0; i < FAX_SLOTS; i++)
        ASSERT_EQ(i, FaxAlloc());
    // LogMark records the current end of the log, so LogSince only searches messages written after
    // that point.
    size_t mark = LogMark();
    EXPECT_EQ(-1, FaxAlloc());
    EXPECT_TRUE(LogSince(mark, "fax error: no resources available"));
    FaxFree(17);
    FaxFree(300);  // out of range: nothing
    FaxFree(-1);
    EXPECT_EQ(17, FaxAlloc());
    for (int i = 0; i < FAX_SLOTS; i++)
        FaxFree(i);
    EXPECT_EQ(0, FaxAlloc());
    FaxFree(0);
}

TEST(FaxBuffer, AppendStartsAtTheMagic)
{
    FaxInit();
    int slot = FaxAlloc();
    ASSERT_GE(slot, 0);
    std::vector<uint8_t> noise(100, 'x');
    // Before the SFF magic appears, incoming bytes are dropped, yet the append still reports
    // success with 1.
    EXPECT_EQ(1, FaxAppend(slot, noise.data(), noise.size()));
    EXPECT_EQ(0u, FaxSlotGet(slot)->used);
    std::vector<uint8_t> chunk(100, 'y');
    memcpy(&chunk[37], "Sfff", 4);
    EXPECT_EQ(1, FaxAppend(slot, chunk.data(), chunk.size()));
    // The magic starts at offset 37 of a 100-byte chunk, so 100 - 37 = 63 bytes are kept,
    // beginning with the magic.
    EXPECT_EQ(63u, FaxSlotGet(slot)->used);
    EXPECT_EQ(0, memcmp(FaxSlotGet(slot)->data, "Sfff", 4));
    // Once the magic has been seen, chunks are stored whole: 63 + 100 = 163.
    EXPECT_EQ(1, FaxAppend(slot, noise.data(), noise.size()));  // later chunks whole
    EXPECT_EQ(163u, FaxSlotGet(slot)->used);
    EXPECT_EQ(16384u, FaxSlotGet(slot)->capacity);
    // a slot can never be made to exceed its cap; nothing is read past that check
    EXPECT_EQ(0, FaxAppend(slot, noise.data(), FAX_SLOT_MAX_BYTES));
    EXPECT_EQ(163u, FaxSlotGet(slot)->used);
    EXPECT_EQ(0, FaxAppend(FAX_SLOTS, noise.data(), 1));
    // Right after FaxInit only slot was allocated, so slot + 1 is free and appending to it must
    // fail.
    EXPECT_EQ(0, FaxAppend(slot + 1, noise.data(), 1));  // not in use
    FaxFree(slot);

    // the magic as the last bytes of a chunk is kept too
    slot = FaxAlloc();
    std::vector<uint8_t> tail(20, 'z');
    // The magic fills bytes 16 to 19 of a 20-byte chunk, so exactly 4 bytes are kept.
    memcpy(&tail[16], "Sfff", 4);
    EXPECT_EQ(1, FaxAppend(slot, tail.data(), tail.size()));
    EXPECT_EQ(4u, FaxSlotGet(slot)->used);
    FaxFree(slot);
}

TEST(FaxBuffer, ConvertSlotHoldingAReceivedFax)
{
    FaxInit();
    Page page;
    MakeBwPage(&page.p, 1728, 2292, 31);
    auto sff = SffOf(&page.p, 1);
    int slot = FaxAlloc();
    ASSERT_GE(slot, 0);
    std::string dir = TestSubDir("slot");
    int pages = -1;
    // An empty slot converts to nothing, returns 0 and leaves the page count untouched at -1.
    EXPECT_EQ(0, FaxConvertSlot(slot, (dir + "fax").c_str(), FAXCONV_PDF, &pages));
    EXPECT_EQ(-1, pages);  // empty slot: page count not written
    // The SFF arrives in 2048-byte chunks, with a shorter last one. The first chunk starts with
    // the magic, so nothing is dropped.
    for (size_t at = 0; at < sff.size(); at += 2048)
        ASSERT_EQ(1, FaxAppend(slot, sff.data() + at, std::min<size_t>(2048, sff.size() - at)));
    // The result is the set of output bits actually written, and the SFF output is byte for byte
    // the received data.
    EXPECT_EQ(FAXCONV_SFF | FAXCONV_PDF, FaxConvertSlot(slot, (dir + "fax").c_str(), FAXCONV_SFF | FAXCONV_PDF, &pages));
    EXPECT_EQ(1, pages);
    EXPECT_EQ(sff, ReadBytes(dir + "fax.sff"));
    FaxFree(slot);
}

// A dialog converts its slot while the line still delivers data: the conversion
// must see a consistent copy, never the buffer an append is moving.
TEST(FaxBuffer, ConvertSlotWhileAppending)
{
    FaxInit();
    Page page;
    // A single 800-pixel black run on row 10 keeps the encoded SFF small, so the appended tail
    // soon outweighs it.
    BmpInit(&page.p, 1728, 100, BMP_WHITE);
    std::fill(BmpRow(&page.p, 10), BmpRow(&page.p, 10) + 800, BMP_BLACK);
    auto sff = SffOf(&page.p, 1);
    std::string dir = TestSubDir("race");
    // in a child, so a fault shows as a failed exit instead of ending the tests
    pid_t pid = fork();
    if (pid == 0) {
        int slot = FaxAlloc();
        // Exit codes tell the failures apart: 2 means setup failed, 3 means the conversion failed
        // or counted pages wrong, 4 means a wrong head or a partial chunk, and 5 means a corrupted
        // tail chunk.
        if (slot < 0 || FaxAppend(slot, sff.data(), sff.size()) != 1)
            _exit(2);
        std::atomic<bool> stop{false};
        std::vector<uint8_t> tail(16384);
        // The pattern i*7+1 differs at every offset within a chunk, so a torn or shifted chunk
        // cannot match.
        for (size_t i = 0; i < tail.size(); i++)
            tail[i] = (uint8_t)(i * 7 + 1);
        // Every append grows the buffer by one step, so every one reallocates; up
        // to 2 MiB per slot, then the line waits for the next slot.
        auto deliver = [&] {
            // stop is shared with the converting thread. It is checked before each append, so
            // setting it ends delivery after at most the append in progress.
            for (int i = 0; i < 128 && !stop; i++)
                FaxAppend(slot, tail.data(), tail.size());
        };
        std::thread line(deliver);
        int bad = 0;
        for (int round = 0; round < 40 && !bad; round++) {
            int pages = 0;
            if (FaxConvertSlot(slot, (dir + "fax").c_str(), FAXCONV_SFF, &pages) != FAXCONV_SFF || pages != 1) {
                bad = 3;
                break;
            }
            // what was written is the document plus whole chunks of the tail
            auto out = ReadBytes(dir + "fax.sff");
            // A consistent copy is the SFF followed by a whole number of 16384-byte tail chunks.
            // For example, an SFF of size s plus 3 chunks gives s + 49152.
            if (out.size() < sff.size() || (out.size() - sff.size()) % tail.size() != 0 ||
                memcmp(out.data(), sff.data(), sff.size()) != 0)
                bad = 4;
            for (size_t at = sff.size(); !bad && at < out.size(); at += tail.size())
                if (memcmp(out.data() + at, tail.data(), tail.size()) != 0)
                    bad = 5;
            if (round % 5 == 4) {  // start small again, so the buffer keeps moving
                // Delivery must stop and the thread must be joined before FaxFree, so that no
                // append reaches a freed slot. stop is cleared only after the new slot is ready;
                // the new thread would quit at once if it still found stop set.
                stop = true;
                line.join();
                FaxFree(slot);
                slot = FaxAlloc();
                FaxAppend(slot, sff.data(), sff.size());
                stop = false;
                line = std::thread(deliver);
            }
        }
        stop = true;
        line.join();
        FaxFree(slot);
        // The child's verdict becomes its exit status, which the parent reads below.
        _exit(bad);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    // A crash in the child shows here as a signal instead of an exit.
    ASSERT_TRUE(WIFEXITED(status)) << "the converting child died of signal " << WTERMSIG(status);
    EXPECT_EQ(0, WEXITSTATUS(status));
}

TEST(FaxConvert, RecognisesFormats)
{
    // Only the first four bytes decide the kind. TIFF is recognised in both byte orders, while
    // "%PDF" is classed as FAXKIND_OTHER by FaxDataKind.
    struct Case { const char* bytes; int kind; } cases[] = {
        {"Sfff", FAXKIND_SFF}, {"II*\0", FAXKIND_TIFF}, {"MM\0*", FAXKIND_TIFF},
        {"%PDF", FAXKIND_OTHER}, {"II+\0", FAXKIND_OTHER}, {"GIF8", FAXKIND_OTHER},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.kind, FaxDataKind(c.bytes)) << c.bytes;

    std::string dir = TestSubDir("kinds");
    size_t mark = LogMark();
    int pages = -1;
    // 15 asks for all four outputs; SffToAllFormats reads back .sff, .tif, .png and .pdf for it.
    // Unknown input returns 0, sets the page count to 0 and logs why.
    EXPECT_EQ(0, FaxConvert("GIF89a.........", 15, (dir + "x").c_str(), 15, &pages));
    EXPECT_EQ(0, pages);
    EXPECT_TRUE(LogSince(mark, "fax error: input is not TIFF, SFF or PDF"));
    // Empty input and a negative length are refused as well.
    EXPECT_EQ(0, FaxConvert("", 0, (dir + "x").c_str(), 15, &pages));
    EXPECT_EQ(0, FaxConvert("Sfff", -5, (dir + "x").c_str(), 15, &pages));

    mark = LogMark();
    // The magic followed by a header the SFF reader rejects counts as bad SFF, not as an unknown
    // format.
    EXPECT_EQ(0, FaxConvert("Sfff\x02...............", 20, (dir + "x").c_str(), 15, &pages));
    EXPECT_TRUE(LogSince(mark, "fax error: bad SFF format"));
    mark = LogMark();
    EXPECT_EQ(0, FaxConvert("II*\0 not really a tiff", 22, (dir + "x").c_str(), 15, &pages));
    EXPECT_TRUE(LogSince(mark, "fax error: bad TIFF format"));
    // None of the failed conversions may leave a file in the folder.
    EXPECT_TRUE(FolderHasOnly(dir, 0));
}

TEST(FaxConvert, SffToAllFormats)
{
    Page src[2];
    MakeBwPage(&src[0].p, 1728, 2292, 41);
    MakeBwPage(&src[1].p, 1728, 2292, 42);
    PageBitmap pages[2] = {src[0].p, src[1].p};
    auto sff = SffOf(pages, 2);
    std::string dir = TestSubDir("all");
    int count = 0;
    // The length parameter is long long, hence the cast from size_t.
    ASSERT_EQ(15, FaxConvert(sff.data(), (long long)sff.size(), (dir + "fax").c_str(), 15, &count));
    EXPECT_EQ(2, count);
    EXPECT_EQ(sff, ReadBytes(dir + "fax.sff"));  // SFF input is kept unchanged

    Pages tif;
    tif.n = TiffReadPages(&tif.p, (dir + "fax.tif").c_str());
    ASSERT_EQ(2, tif.n);
    for (int i = 0; i < 2; i++)
        for (int y = 0; y < 2292; y++)
            ASSERT_EQ(0, memcmp(BmpRow(&pages[i], y), BmpRow(&tif.p[i], y), 1728 * 4)) << y;
    PageBitmap* png = nullptr;
    ASSERT_EQ(1, PngReadImage(&png, (dir + "fax.png").c_str()));
    EXPECT_EQ(216, png->width);   // 1728 / 8
    EXPECT_EQ(286, png->height);  // 2292 / 8
    BmpDelete(png);
    int rc = 0;
    // The external checks run only when the tool is installed. Otherwise rc stays 0 and the check
    // below still holds.
    if (HaveProgram("qpdf"))
        EXPECT_EQ("", RunCommand("qpdf --check '" + dir + "fax.pdf' >/dev/null", &rc));
    EXPECT_EQ(0, rc);
    if (HaveProgram("pngcheck")) {
        std::string out = RunCommand("pngcheck -q '" + dir + "fax.png'", &rc);
        EXPECT_EQ(0, rc) << out;
    }
}

TEST(FaxConvert, TiffInputEitherByteOrderIsFittedAndCentred)
{
    Page page;
    MakeBwPage(&page.p, 1700, 2200, 51);
    std::string dir = TestSubDir("tiff");
    // libtiff's "l" and "b" mode letters select little- and big-endian files, which the first byte
    // check below confirms.
    for (const char* mode : {"wl", "wb"}) {
        std::string in = dir + "in.tif";
        TIFF* tif = TIFFOpen(in.c_str(), mode);
        ASSERT_TRUE(tif);
        TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, 1700);
        TIFFSetField(tif, TIFFTAG_IMAGELENGTH, 2200);
        TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 1);
        TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_CCITTFAX4);
        TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISWHITE);
        // 1700 pixels at one bit each need 212.5 bytes, rounded up to 213.
        std::vector<uint8_t> line(213);
        for (int y = 0; y < 2200; y++) {
            std::fill(line.begin(), line.end(), 0);
            for (int x = 0; x < 1700; x++)
                if (BmpGetPixel(&page.p, x, y) == BMP_BLACK)
                    line[x / 8] |= (uint8_t)(0x80 >> (x % 8));
            TIFFWriteScanline(tif, line.data(), y, 0);
        }
        TIFFClose(tif);
        auto bytes = ReadBytes(in);
        ASSERT_EQ(mode[1] == 'b' ? 'M' : 'I', bytes[0]);
        int count = 0;
        ASSERT_EQ(FAXCONV_TIFF | FAXCONV_SFF,
                  FaxConvert(bytes.data(), (long long)bytes.size(), (dir + "out.x").c_str(), FAXCONV_TIFF | FAXCONV_SFF, &count));
        EXPECT_EQ(1, count);
        Pages out;
        out.n = TiffReadPages(&out.p, (dir + "out.tif").c_str());
        ASSERT_EQ(1, out.n);
        EXPECT_EQ(1728, out.p[0].width);
        // The 1700x2200 image is placed on a 1728x2338 page. It is offset by (1728-1700)/2 = 14
        // across and (2338-2200)/2 = 69 down.
        EXPECT_EQ(2338, out.p[0].height);
        for (int y = 0; y < 2200; y += 7)
            for (int x = 0; x < 1700; x += 3)
                ASSERT_EQ(BmpGetPixel(&page.p, x, y), BmpGetPixel(&out.p[0], x + 14, y + 69)) << x << "," << y;
        // Column 13 lies just left of the offset image, so it must be white margin.
        EXPECT_EQ(BMP_WHITE, BmpGetPixel(&out.p[0], 13, 100));
        // and the SFF of it shows the same picture
        auto sff = ReadBytes(dir + "out.sff");
        Pages back;
        back.n = SffDecodePages(&back.p, sff.data(), sff.size());
        ASSERT_EQ(1, back.n);
        // Rows are compared at the same page position, so the SFF must carry the centred page
        // unchanged.
        for (int y = 0; y < 2200; y += 5)
            ASSERT_EQ(0, memcmp(BmpRow(&out.p[0], y + 69), BmpRow(&back.p[0], y + 69), 1728 * 4)) << y;
    }
}

TEST(FaxConvert, GreyInputStillShowsInTheSff)
{
    // dark grey text is not pure black; it must not vanish from the fax
    Page grey;
    BmpInit(&grey.p, 1728, 2338, BMP_WHITE);
    for (int y = 100; y < 200; y++)
        for (int x = 100; x < 400; x++)
            BmpSetPixel(&grey.p, x, y, 0xFF303030);
    grey.p.colorKind = 1;
    auto tiff = TiffOf(&grey.p, 1);
    std::string dir = TestSubDir("grey");
    ASSERT_EQ(FAXCONV_SFF | FAXCONV_TIFF,
              FaxConvert(tiff.data(), (long long)tiff.size(), (dir + "g").c_str(), FAXCONV_SFF | FAXCONV_TIFF, nullptr));
    auto sff = ReadBytes(dir + "g.sff");
    Pages back;
    back.n = SffDecodePages(&back.p, sff.data(), sff.size());
    ASSERT_EQ(1, back.n);
    int black = 0;
    for (int y = 100; y < 200; y++)
        for (int x = 100; x < 400; x++)
            black += BmpGetPixel(&back.p[0], x, y) == BMP_BLACK;
    // More than three quarters of the 300x100 = 30000 grey pixels, that is more than 22500, must
    // arrive as black.
    EXPECT_GT(black, 300 * 100 * 3 / 4);
    // the TIFF written before keeps its grey
    Pages tif;
    tif.n = TiffReadPages(&tif.p, (dir + "g.tif").c_str());
    ASSERT_EQ(1, tif.n);
    // The TIFF output keeps the exact grey value and is not thresholded.
    EXPECT_EQ(0xFF303030u, BmpGetPixel(&tif.p[0], 150, 150));

    // 16-bit grey counts as black and white by its bits per pixel, yet its dark grey
    // must reach the fax all the same
    const std::string deep = dir + "deep.tif";
    TIFF* t = TIFFOpen(deep.c_str(), "w");
    ASSERT_TRUE(t);
    TIFFSetField(t, TIFFTAG_IMAGEWIDTH, 1728);
    TIFFSetField(t, TIFFTAG_IMAGELENGTH, 2338);
    TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 16);
    TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 1);
    TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
    TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, 64);
    std::vector<uint16_t> row(1728);
    for (uint32_t y = 0; y < 2338; y++) {
        for (int x = 0; x < 1728; x++)
            row[x] = y >= 100 && y < 200 && x >= 100 && x < 400 ? 0x3030 : 0xFFFF;
        ASSERT_EQ(1, TIFFWriteScanline(t, row.data(), y, 0));
    }
    TIFFClose(t);
    auto deepData = ReadBytes(deep);
    ASSERT_EQ(FAXCONV_SFF, FaxConvert(deepData.data(), (long long)deepData.size(), (dir + "deep").c_str(),
                                      FAXCONV_SFF, nullptr));
    sff = ReadBytes(dir + "deep.sff");
    Pages deepBack;
    deepBack.n = SffDecodePages(&deepBack.p, sff.data(), sff.size());
    ASSERT_EQ(1, deepBack.n);
    black = 0;
    for (int y = 100; y < 200; y++)
        for (int x = 100; x < 400; x++)
            black += BmpGetPixel(&deepBack.p[0], x, y) == BMP_BLACK;
    EXPECT_GT(black, 300 * 100 * 3 / 4);
}

TEST(FaxConvert, OutputPaths)
{
    Page page;
    MakeBwPage(&page.p, 1728, 2292, 61);
    auto sff = SffOf(&page.p, 1);
    // The dot in the folder name "a.d" must not be taken for an extension of the base name.
    std::string dir = TestSubDir("a.d");
    int count = 0;
    ASSERT_EQ(FAXCONV_PDF | FAXCONV_PNG,
              FaxConvert(sff.data(), (long long)sff.size(), (dir + "fax").c_str(), FAXCONV_PDF | FAXCONV_PNG, &count));
    EXPECT_TRUE(std::filesystem::exists(dir + "fax.pdf"));
    EXPECT_TRUE(std::filesystem::exists(dir + "fax.png"));
    // The extension of the base name is replaced by the output's own, so doc.old becomes doc.tif.
    ASSERT_EQ(FAXCONV_TIFF, FaxConvert(sff.data(), (long long)sff.size(), (dir + "doc.old").c_str(), FAXCONV_TIFF, &count));
    EXPECT_TRUE(std::filesystem::exists(dir + "doc.tif"));
    EXPECT_FALSE(std::filesystem::exists(dir + "doc.old"));
    // an output that cannot be written only lacks its bit
    EXPECT_EQ(0, FaxConvert(sff.data(), (long long)sff.size(), (dir + "missing/fax").c_str(), 15, &count));
    EXPECT_EQ(1, count);
}

TEST(FaxConvert, PdfWithoutRasteriser)
{
    // this test program never binds docraster
    std::string dir = TestSubDir("nopdf");
    size_t mark = LogMark();
    int count = 5;
    const char pdf[] = "%PDF-1.4\n%%EOF\n";
    EXPECT_EQ(0, FaxConvert(pdf, sizeof(pdf) - 1, (dir + "x").c_str(), 15, &count));
    // count is set to 0 on failure, overwriting the 5 it started with.
    EXPECT_EQ(0, count);
    EXPECT_TRUE(LogSince(mark, "fax error: no PDF support"));
}

TEST(FaxConvert, WriteErrorsAreNeverReportedAsDone)
{
    Page src[2];
    MakeBwPage(&src[0].p, 1728, 2292, 71);
    // The second page gets a varying colour pattern so that it cannot compress into a few bytes.
    // That ensures each writer passes the 20000-byte limit.
    BmpInit(&src[1].p, 1728, 2292, 0xFF7F7F7F);
    for (int y = 0; y < 2292; y++)
        for (int x = 0; x < 1728; x++)
            BmpSetPixel(&src[1].p, x, y, 0xFF000000u | ((x * 7 + y * 13) & 0xFF) << 8 | ((x ^ y) & 0xFF));
    src[1].p.colorKind = 2;
    PageBitmap pages[2] = {src[0].p, src[1].p};
    std::string dir = TestSubDir("full");
    struct Case { const char* name; std::function<int(const std::string&)> write; } cases[] = {
        {"x.pdf", [&](const std::string& p) { return PdfWritePages(p.c_str(), pages, 2); }},
        {"x.tif", [&](const std::string& p) { return TiffWritePages(p.c_str(), pages, 2); }},
        {"x.png", [&](const std::string& p) { return PngWritePages(p.c_str(), &pages[1], 0, 0); }},
        {"x.sff", [&](const std::string& p) { return SffWrite(p.c_str(), pages, 2); }},
    };
    for (const Case& c : cases) {
        std::string path = dir + c.name;
        // a disk that fills up after 20000 bytes
        EXPECT_EQ(0, UnderFileSizeLimit(20000, [&] { return c.write(path); })) << c.name;
        EXPECT_FALSE(std::filesystem::exists(path)) << c.name;
        EXPECT_TRUE(FolderHasOnly(dir, 0)) << c.name;  // no temporary left behind
        // Without the limit the same write succeeds. Removing the file lets the next case start
        // from an empty folder.
        EXPECT_EQ(1, c.write(path)) << c.name;
        std::filesystem::remove(path);
    }
}

// A full disk is told from other write failures, for each writer, also when the
// library that wrote (libtiff) reports no cause of its own.
TEST(FaxConvert, FullDiskIsToldApart)
{
    Page src;
    MakeBwPage(&src.p, 1728, 2292, 71);
    std::vector<uint8_t> sff = SffOf(&src.p, 1);
    std::string folder = TestSubDir("smalldisk");
    SmallDisk disk;
    if (!disk.Make(folder, 256))
        GTEST_SKIP() << "no user namespaces here for a file system of the test's own";
    std::string doc = disk.path + "/doc";
    disk.Fill();
    for (int kind : {FAXCONV_PDF, FAXCONV_TIFF, FAXCONV_PNG, FAXCONV_SFF}) {
        // errno is cleared first so that a leftover ENOSPC cannot satisfy the check.
        errno = 0;
        EXPECT_EQ(0, FaxConvert(sff.data(), (long long)sff.size(), doc.c_str(), kind, nullptr)) << kind;
        EXPECT_EQ(errno, ENOSPC) << kind;
        // Each failed kind must leave nothing but the filler file.
        EXPECT_TRUE(FolderHasOnly(disk.path, 1)) << kind;  // the filler alone
    }
    disk.Empty();
    // Room again: written, and errno says no write failed.
    errno = EBADF;
    EXPECT_EQ(15, FaxConvert(sff.data(), (long long)sff.size(), doc.c_str(), 15, nullptr));
    EXPECT_EQ(errno, 0);
    // A folder that is not there is no full disk.
    std::string gone = disk.path + "/gone/doc";
    // A missing folder must report ENOENT, not ENOSPC.
    EXPECT_EQ(0, FaxConvert(sff.data(), (long long)sff.size(), gone.c_str(), 15, nullptr));
    EXPECT_EQ(errno, ENOENT);
    disk.End();
}

// Temporary files of outputs a killed run left are removed; a file written during this
// run, one changed lately (maybe by another server sharing the folder) and any file of
// another name stay.
TEST(FaxOutFile, LeftoversOfAnEarlierRunAreRemoved)
{
    std::string dir = TestSubDir("leftovers");
    time_t now = time(nullptr);
    struct File {
        const char* name;
        int minutesAgo;
        bool gone;        // with this run started 30 minutes ago
        bool goneLater;   // with this run started now
    } files[] = {
        {"3f2a.pdf.part123-0", 120, true, true},
        {"3f2a.tif.part99999-17", 45, true, true},
        {"4b.pdf.part123-1", 20, false, true},   // written during this run
        {"5c.png.part123-2", 5, false, false},   // changed lately
        {"6d.pdf", 120, false, false},
        {"6d.part", 120, false, false},
        {"6d.pdf.part12-3x", 120, false, false},
        {"6d.pdf.part-3", 120, false, false},
        {"6d.pdf.part12-", 120, false, false},
    };
    for (const File& f : files) {
        std::string path = dir + f.name;
        FILE* out = fopen(path.c_str(), "wb");
        ASSERT_NE(out, nullptr);
        fputs("partial", out);
        fclose(out);
        // Both the access and modification times are set minutesAgo minutes back.
        timespec t[2] = {{now - f.minutesAgo * 60, 0}, {now - f.minutesAgo * 60, 0}};
        ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), t, 0), 0);
    }
    std::string folderLike = dir + "7e.pdf.part1-1";  // a folder of such a name is not touched
    ASSERT_EQ(mkdir(folderLike.c_str(), 0700), 0);
    timespec old[2] = {{now - 7200, 0}, {now - 7200, 0}};
    // The folder is given an old time too, so only its being a folder keeps it.
    utimensat(AT_FDCWD, folderLike.c_str(), old, 0);

    std::vector<std::string> removed;
    // The run started 30 minutes ago with a 10-minute grace period. Files from 120 and 45 minutes
    // ago predate the run and go. The 20-minute file was written during the run, and the 5-minute
    // file is within the grace period. Names that break the .part<digits>-<digits> ending stay.
    EXPECT_EQ(2, OutFileRemoveLeftovers(dir.c_str(), now - 30 * 60, 10 * 60, &removed));
    EXPECT_EQ(removed.size(), 2u);
    for (const File& f : files)
        EXPECT_EQ(!std::filesystem::exists(dir + f.name), f.gone) << f.name;
    // With the run starting now, the 20-minute file predates it and is past the grace period, so
    // it goes. The 5-minute file is still inside the 10 minutes.
    EXPECT_EQ(1, OutFileRemoveLeftovers(dir.c_str(), now, 10 * 60));
    for (const File& f : files)
        EXPECT_EQ(!std::filesystem::exists(dir + f.name), f.goneLater) << f.name;
    EXPECT_TRUE(std::filesystem::is_directory(folderLike));
    // A folder that does not exist removes nothing and returns 0.
    EXPECT_EQ(0, OutFileRemoveLeftovers((dir + "missing/").c_str(), now, 0));
}

TEST(FaxTiff, TiffToSffAndFriends)
{
    Page src[2];
    MakeBwPage(&src[0].p, 1728, 2292, 81);
    MakeBwPage(&src[1].p, 1728, 2292, 82);
    src[0].p.text = strdup("Seite eins");
    PageBitmap pages[2] = {src[0].p, src[1].p};
    auto tiff = TiffOf(pages, 2);
    std::string dir = TestSubDir("friends");
    std::string path = dir + "in.tif";
    WriteBytes(path, tiff);

    size_t n = 0;
    int count = 0;
    uint8_t* sff = TiffToSff(path.c_str(), &n, &count);
    ASSERT_TRUE(sff);
    EXPECT_EQ(2, count);
    Pages back;
    back.n = SffDecodePages(&back.p, sff, n);
    free(sff);
    ASSERT_EQ(2, back.n);
    for (int y = 0; y < 2292; y++)
        ASSERT_EQ(0, memcmp(BmpRow(&pages[1], y), BmpRow(&back.p[1], y), 1728 * 4)) << y;

    sff = TiffDataToSff(tiff.data(), tiff.size(), &n, &count);
    ASSERT_TRUE(sff);
    EXPECT_EQ(2, count);
    free(sff);

    size_t mark = LogMark();
    EXPECT_EQ(nullptr, TiffToSff((dir + "none.tif").c_str(), &n, &count));
    // The log names the path in angle brackets, and the page count is set to 0.
    EXPECT_TRUE(LogSince(mark, ("error: can't open <" + dir + "none.tif>").c_str()));
    EXPECT_EQ(0, count);

    char* texts = TiffPageTexts(tiff.data(), tiff.size());
    ASSERT_TRUE(texts);
    // Only the first page carries text, and the result ends with a space after it.
    EXPECT_STREQ("Seite eins ", texts);
    free(texts);
    // Data that is not TIFF gives null, and so does a TIFF without any page text.
    EXPECT_EQ(nullptr, TiffPageTexts("Sfff....", 8));
    auto plain = TiffOf(&pages[1], 1);
    EXPECT_EQ(nullptr, TiffPageTexts(plain.data(), plain.size()));

    // The raw file bytes come back unchanged, together with the page count.
    char* data = TiffFileLoad(path.c_str(), &n, &count);
    ASSERT_TRUE(data);
    EXPECT_EQ(tiff.size(), n);
    EXPECT_EQ(2, count);
    EXPECT_EQ(0, memcmp(data, tiff.data(), n));
    free(data);
    EXPECT_EQ(nullptr, TiffFileLoad((dir + "none.tif").c_str(), &n, &count));

    // The PNG is asked for at 216 by 292 pixels, and only the width is checked.
    ASSERT_EQ(1, TiffToPng(path.c_str(), (dir + "p.png").c_str(), 216, 292));
    PageBitmap* png = nullptr;
    ASSERT_EQ(1, PngReadImage(&png, (dir + "p.png").c_str()));
    EXPECT_EQ(216, png->width);
    BmpDelete(png);
    ASSERT_EQ(1, TiffToPdf(path.c_str(), (dir + "p.pdf").c_str()));
    mark = LogMark();
    EXPECT_EQ(0, TiffToPng((dir + "none.tif").c_str(), (dir + "q.png").c_str(), 0, 0));
    EXPECT_TRUE(LogSince(mark, "error: reading TIFF file <"));
}

TEST(FaxPng, DrawAtSizeOrCentredInABox)
{
    std::string path = TestDir() + "mark.png";
    // A 4x4 black RGB picture is the mark to be drawn.
    std::vector<uint8_t> black(4 * 4 * 3, 0);
    WritePngFile(path, 4, 4, PNG_COLOR_TYPE_RGB, 8, black);
    Page page;
    BmpInit(&page.p, 20, 20, BMP_WHITE);
    ASSERT_EQ(1, BmpCreateDC(&page.p));
    // The picture is centred at its own size, not scaled: (10-4)/2 = 3, so pixels 3 to 6 are black
    // and column 2 stays white.
    ASSERT_EQ(1, PngDrawFit(page.p.dc, 0, 0, 10, 10, path.c_str()));
    // The mark is drawn at its own size with its corner at 14,15, covering 14 to 17 across and 15
    // to 18 down.
    ASSERT_EQ(1, PngDraw(page.p.dc, 14, 15, path.c_str()));
    // a box smaller than the picture clips it
    ASSERT_EQ(1, PngDrawFit(page.p.dc, 0, 16, 2, 2, path.c_str()));
    // Flushing makes the cairo drawing visible to direct pixel reads.
    cairo_surface_flush(page.p.bitmap);
    int black_pixels = 0;
    for (int y = 0; y < 20; y++)
        for (int x = 0; x < 20; x++)
            black_pixels += (BmpGetPixel(&page.p, x, y) & 0xFFFFFF) == 0;
    // Two whole marks of 16 pixels plus the 4 pixels clipped to the 2x2 box.
    EXPECT_EQ(16 + 16 + 4, black_pixels);
    EXPECT_EQ(0u, BmpGetPixel(&page.p, 3, 3) & 0xFFFFFF);
    EXPECT_EQ(0u, BmpGetPixel(&page.p, 6, 6) & 0xFFFFFF);
    EXPECT_NE(0u, BmpGetPixel(&page.p, 2, 3) & 0xFFFFFF);
    EXPECT_EQ(0u, BmpGetPixel(&page.p, 17, 18) & 0xFFFFFF);
    EXPECT_EQ(0u, BmpGetPixel(&page.p, 1, 17) & 0xFFFFFF);
    // A missing PNG file makes the draw fail with 0.
    EXPECT_EQ(0, PngDraw(page.p.dc, 0, 0, (TestDir() + "none.png").c_str()));
}
