// TIFF fax pages (fax/tiffpng): the input is a TIFF file as a client sends it in a
// job, read from memory as the fax path does, and from a file as the queue does. The
// pages read are written as the fax path writes them; what that file reads back must
// survive being written and read once more unchanged (size, kind, text and every
// pixel).
#include "fuzzsupport.h"
#include "tiffpng.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    FuzzQuiet();
    return 0;
}

namespace {

void CheckSamePages(const PageBitmap* a, const PageBitmap* b, int count)
{
    for (int i = 0; i < count; i++) {
        const PageBitmap& p = a[i];
        const PageBitmap& q = b[i];
        std::string page = "page " + std::to_string(i + 1) + ": ";
        FUZZ_CHECK(p.width == q.width && p.height == q.height,
                   page + std::to_string(p.width) + "x" + std::to_string(p.height) + " read back as " +
                       std::to_string(q.width) + "x" + std::to_string(q.height));
        FUZZ_CHECK(p.colorKind == q.colorKind, page + "colour kind changed");
        FUZZ_CHECK((!p.text && !q.text) || (p.text && q.text && strcmp(p.text, q.text) == 0),
                   page + "text changed");
        std::vector<uint32_t> sa((size_t)p.width), sb((size_t)p.width);
        for (int y = 0; y < p.height; y++) {
            const uint32_t* ra = BmpRowPixels(&p, y, sa.data());
            const uint32_t* rb = BmpRowPixels(&q, y, sb.data());
            FUZZ_CHECK(memcmp(ra, rb, (size_t)p.width * 4) == 0, page + "row " + std::to_string(y) + " changed");
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    PageBitmap* pages = nullptr;
    int count = TIFFParse(&pages, data, size, 1, 4);
    if (count > 0)
        BmpFreePages(pages, count);
    std::string path = FuzzWriteFile("in.tif", data, size);
    pages = nullptr;
    count = TiffReadPages(&pages, path.c_str(), 1, 4);
    TiffPageCount(path.c_str());
    free(TiffReadTexts(path.c_str()));
    if (count <= 0)
        return 0;

    std::string once = FuzzDir() + "once.tif", twice = FuzzDir() + "twice.tif";
    FUZZ_CHECK(TiffWritePages(once.c_str(), pages, count) == 1, "pages read cannot be written");
    BmpFreePages(pages, count);
    PageBitmap* first = nullptr;
    int firstCount = TiffReadPages(&first, once.c_str());
    FUZZ_CHECK(firstCount == count, "wrote " + std::to_string(count) + " pages, read back " +
                                        std::to_string(firstCount));
    FUZZ_CHECK(TiffWritePages(twice.c_str(), first, firstCount) == 1, "pages read back cannot be written");
    PageBitmap* second = nullptr;
    int secondCount = TiffReadPages(&second, twice.c_str());
    FUZZ_CHECK(secondCount == firstCount, "pages written again read back as " + std::to_string(secondCount));
    CheckSamePages(first, second, firstCount);
    BmpFreePages(first, firstCount);
    BmpFreePages(second, secondCount);
    remove(once.c_str());
    remove(twice.c_str());
    return 0;
}
