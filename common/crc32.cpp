// CRC-32 as zip, PNG and zlib compute it. The table is the published one for the
// reflected polynomial 0xEDB88320, built at compile time.
#include "crc32.h"

#include <array>

namespace {

// Builds each entry by shifting its byte value right eight times, XORing in the polynomial
// whenever the bit shifted out is 1.
constexpr std::array<uint32_t, 256> MakeTable()
{
    std::array<uint32_t, 256> t{};
    for (uint32_t n = 0; n < 256; n++) {
        uint32_t c = n;
        for (int k = 0; k < 8; k++)
            c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        t[n] = c;
    }
    return t;
}

constexpr std::array<uint32_t, 256> kTable = MakeTable();
// Two known entries of the standard table: a wrong table stops the build.
static_assert(kTable[1] == 0x77073096u && kTable[255] == 0x2D02EF8Du);

}  // namespace

extern const uint32_t Crc32Table[256];
// Exports the compile-time table as a plain array; each R(i) expands to the eight entries from i
// to i + 7.
const uint32_t Crc32Table[256] = {
#define R(i) kTable[i], kTable[i + 1], kTable[i + 2], kTable[i + 3], kTable[i + 4], kTable[i + 5], kTable[i + 6], kTable[i + 7]
    R(0), R(8), R(16), R(24), R(32), R(40), R(48), R(56),
    R(64), R(72), R(80), R(88), R(96), R(104), R(112), R(120),
    R(128), R(136), R(144), R(152), R(160), R(168), R(176), R(184),
    R(192), R(200), R(208), R(216), R(224), R(232), R(240), R(248),
#undef R
};

uint32_t Crc32Update(uint32_t crc, const void* data, size_t length)
{
    // NULL data returns 0 whatever crc was passed in.
    if (!data)
        return 0;
    const uint8_t* p = static_cast<const uint8_t*>(data);
    // The inversion before and after lets a result be passed back in as crc to continue over more
    // data; starting from 0 gives the standard CRC-32.
    crc = ~crc;
    while (length--)
        crc = Crc32Table[(crc ^ *p++) & 0xFF] ^ (crc >> 8);
    return ~crc;
}
