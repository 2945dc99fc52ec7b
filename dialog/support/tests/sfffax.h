// A received fax as the line delivers it: SFF with the given number of pages, each with a
// black bar that moves right from page to page.
#pragma once

#include "bitmap.h"
#include "sff.h"

#include <cstdint>
#include <cstdlib>
#include <vector>

inline std::vector<uint8_t> SffFax(int pages)
{
    std::vector<PageBitmap> p((size_t)pages);
    for (int i = 0; i < pages; i++) {
        BmpInit(&p[(size_t)i], 1728, 400, BMP_WHITE);
        for (int y = 50; y < 150; y++)
            for (int x = 100 + i * 50; x < 600; x++)
                BmpSetPixel(&p[(size_t)i], x, y, BMP_BLACK);
        p[(size_t)i].colorKind = 0;
    }
    size_t n = 0;
    uint8_t* d = SffEncode(p.data(), pages, &n);
    std::vector<uint8_t> data(d, d + n);
    free(d);
    for (auto& page : p)
        BmpFree(&page);
    return data;
}
