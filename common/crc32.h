// The standard CRC-32 (reflected polynomial 0xEDB88320, as zlib and zip use it).
#pragma once
#include <cstddef>
#include <cstdint>

extern const uint32_t Crc32Table[256];

// CRC of data continued from crc (start with 0); 0 for NULL data.
uint32_t Crc32Update(uint32_t crc, const void* data, size_t length);
