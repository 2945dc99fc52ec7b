// SFF fax documents with MH coded lines (fax/sff): the input is a received SFF file.
// The pages decoded, written as SFF again, decode to as many pages.
#include <cstdlib>
#include <cstring>

#include "fuzzsupport.h"
#include "sff.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    PageBitmap* pages = nullptr;
    int count = SffDecodePages(&pages, data, size);
    if (count <= 0) {
        if (pages)
            BmpFreePages(pages, 0);
        return 0;
    }
    size_t length = 0;
    uint8_t* again = SffEncode(pages, count, &length);
    if (again) {
        PageBitmap* pages2 = nullptr;
        int count2 = SffDecodePages(&pages2, again, length);
        // Lines are coded 1728 pixels wide and trailing white rows are not written, so
        // only the pages themselves must stay.
        FUZZ_CHECK(count2 == count, "page count changes when written again");
        BmpFreePages(pages2, count2);
        free(again);
    }
    BmpFreePages(pages, count);
    return 0;
}
