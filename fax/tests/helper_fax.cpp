// Fixtures shared by the fax tests.
#include "helper_fax.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <gtest/gtest.h>
#include <fstream>
#include <png.h>
#include <random>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

#include "log.h"

namespace {

std::string MakeTestDir()
{
    std::string dir = testenv::MakeTempDir("faxtest-");
    if (dir.empty())
        throw std::runtime_error("mkdtemp failed");
    std::filesystem::create_directories(dir + "appdata");
    testenv::UseFolders(dir + "appdata", dir + "tmp");
    testenv::UsePrivateShm("faxtest");
    return dir;
}

// Made before any test runs, so the log and temporary files never land elsewhere;
// removed when the process ends unless ORVA_TEST_KEEP is set.
const std::string& dirAtStart = TestDir();
// Built after dirAtStart has forced TestDir's static folder name into existence, so this
// destructor runs at exit while that string is still alive.
struct Cleanup {
    ~Cleanup()
    {
        if (!getenv("ORVA_TEST_KEEP")) {
            std::error_code ec;
            std::filesystem::remove_all(dirAtStart, ec);
        }
    }
} cleanup;

}  // namespace

const std::string& TestDir()
{
    static const std::string dir = MakeTestDir();
    return dir;
}

std::string TestSubDir(const char* name)
{
    static int counter = 0;
    // The counter keeps names unique within the process even when the same name is asked for
    // twice: "sff" gives "sff1/", then "sff2/".
    std::string dir = TestDir() + name + std::to_string(++counter) + "/";
    std::filesystem::create_directories(dir);
    return dir;
}

size_t LogMark()
{
    std::error_code ec;
    auto n = std::filesystem::file_size(testenv::LogPath(), ec);
    // With no log file yet the mark is 0, so LogSince then searches the whole log.
    return ec ? 0 : (size_t)n;
}

std::string LogText(size_t mark)
{
    std::string all = testenv::LogText();
    // A mark at or beyond the log's current length yields an empty text rather than throwing.
    return mark < all.size() ? all.substr(mark) : std::string();
}

bool LogSince(size_t mark, const char* text)
{
    return LogText(mark).find(text) != std::string::npos;
}

std::string RunCommand(const std::string& command, int* rc)
{
    // Appending "2>&1" merges the command's error output into the returned text.
    return testenv::Shell(command + " 2>&1", rc);
}

bool HaveProgram(const char* name)
{
    int rc = 0;
    // "command -v" fails with a nonzero exit code when the name is not found; its output is thrown
    // away.
    RunCommand(std::string("command -v ") + name + " >/dev/null", &rc);
    // The checkers are listed in scripts/packages.txt: a missing one must not let a
    // test pass without its check.
    if (rc != 0)
        ADD_FAILURE() << name << " is not installed";
    return rc == 0;
}

void MakeBwPage(PageBitmap* page, int width, int height, unsigned seed)
{
    BmpInit(page, width, height, BMP_WHITE);
    std::mt19937 rng(seed);
    // boxes of all sizes, so runs of every length (and the make-up codes) occur
    for (int i = 0; i < 60; i++) {
        // The first five boxes may span up to the full width and later ones at most 200 pixels, so
        // both very long and short runs occur; every box is cut at the page edges.
        int w = 1 + (int)(rng() % (i < 5 ? width : 200));
        int h = 1 + (int)(rng() % 60);
        int x = (int)(rng() % width), y = (int)(rng() % height);
        for (int yy = y; yy < std::min(height, y + h); yy++)
            for (int xx = x; xx < std::min(width, x + w); xx++)
                BmpSetPixel(page, xx, yy, BMP_BLACK);
    }
    // a band of noise: short runs of both colours
    int band = (int)(rng() % std::max(1, height - 40));
    for (int y = band; y < std::min(height, band + 40); y++)
        for (int x = 0; x < width; x++)
            if (rng() % 3 == 0)
                BmpSetPixel(page, x, y, BMP_BLACK);
    page->colorKind = 0;
}

void WritePngFile(const std::string& path, int width, int height, int colorType, int bitDepth,
                  const std::vector<uint8_t>& rows, const std::vector<uint8_t>* palette,
                  const std::vector<uint8_t>* trns)
{
    FILE* f = fopen(path.c_str(), "wb");
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    // libpng reports an error by jumping back here, which turns it into an exception.
    if (setjmp(png_jmpbuf(png)))
        throw std::runtime_error("png write failed");
    png_init_io(png, f);
    png_set_IHDR(png, info, width, height, bitDepth, colorType, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    if (palette)
        png_set_PLTE(png, info, (png_const_colorp)palette->data(), (int)palette->size() / 3);
    if (trns)
        png_set_tRNS(png, info, trns->data(), (int)trns->size(), nullptr);
    png_write_info(png, info);
    // Row length comes from the buffer size, so rows must hold exactly height equal rows: width
    // 10, RGB at 8 bits gives 30 bytes each.
    size_t rowBytes = rows.size() / height;
    for (int y = 0; y < height; y++)
        png_write_row(png, rows.data() + rowBytes * y);
    png_write_end(png, info);
    png_destroy_write_struct(&png, &info);
    fclose(f);
}
