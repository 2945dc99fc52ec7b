// PDF writer: every page one A4 page showing its bitmap as a full-page image.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <ctime>

#include "bitmap.h"

int PdfWritePages(const char* path, const PageBitmap* pages, int count);
// One formatted text of at most 1023 characters; the number of bytes written.
int PdfPrintf(FILE* file, const char* format, ...) __attribute__((format(printf, 2, 3)));
// The page's image data, compressed (malloc'd), with its length; NULL when memory
// is short.
uint8_t* PdfImageData(const PageBitmap* page, int* colorKind, size_t* length);
// "D:YYYYMMDDHHMMSS+HH'MM'" for the local time t, with the zone's standard offset.
char* PdfDateText(char* buf, size_t size, time_t t);
