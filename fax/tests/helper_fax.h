// Shared fixtures of the fax tests: a private folder per test process (log,
// application data and temporary files inside it), log inspection, page makers and
// a runner for the outside checkers.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "bitmap.h"
#include "testenv.h"

// The process's own folder, ending with '/'; made on first use.
const std::string& TestDir();
// A new empty folder inside TestDir(), ending with '/'.
std::string TestSubDir(const char* name);

// Size of the log file now, for LogSince.
size_t LogMark();
// 1 when the log lines written since mark contain text.
bool LogSince(size_t mark, const char* text);
std::string LogText(size_t mark = 0);

// Runs a shell command line (arguments quoted by the caller), output and errors
// together; rc receives the exit code.
std::string RunCommand(const std::string& command, int* rc);
bool HaveProgram(const char* name);

// Black-and-white test page: a pattern of black boxes, lines and text-like strokes
// that depends on seed, white elsewhere.
void MakeBwPage(PageBitmap* page, int width, int height, unsigned seed);

// Pages a test owns, freed when it leaves the scope.
struct OwnedPages {
    PageBitmap* p = nullptr;
    int n = 0;
    ~OwnedPages() { BmpFreePages(p, n > 0 ? n : 0); }
};
struct OwnedPage {
    PageBitmap p{};
    ~OwnedPage() { BmpFree(&p); }
};

using testenv::ReadBytes;
using testenv::WriteBytes;

// Writes a PNG file with libpng: rows of channel bytes as given (bit depth 8 or 16).
void WritePngFile(const std::string& path, int width, int height, int colorType, int bitDepth,
                  const std::vector<uint8_t>& rows, const std::vector<uint8_t>* palette = nullptr,
                  const std::vector<uint8_t>* trns = nullptr);
