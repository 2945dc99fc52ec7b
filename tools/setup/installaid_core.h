// The logic behind the installer exports, for the library and its tests.
#pragma once
#include <cstdint>
#include <string>

// Message-box styles and answers as the setup program knows them.
enum : uint32_t {
    IA_MB_OK = 0x00,
    IA_MB_YESNO = 0x04,
    IA_MB_ICONERROR = 0x10,
    IA_MB_ICONQUESTION = 0x20,
    IA_MB_ICONWARNING = 0x30,
    IA_MB_ICONINFORMATION = 0x40,
};
enum : int32_t { IA_IDOK = 1, IA_IDYES = 6, IA_IDNO = 7 };

// Shows a message box. There is no setup window to own one here: the box is written
// to standard output, and a Yes/No box reads its answer from standard input ("j" or
// "y" at the start of the line is Yes; anything else, or no input, is No).
typedef int32_t (*InstallAidBoxFn)(void* window, const char* text, const char* caption, uint32_t style);
int32_t InstallAidMessageBox(void* window, const char* text, const char* caption, uint32_t style);
// Test seam: the function that shows boxes (NULL restores the terminal box).
void InstallAidSetBox(InstallAidBoxFn box);

// The icon style of an icon name ("MB_ICONINFORMATION", ... without case); 0 for
// any other name or NULL.
uint32_t InstallAidIconStyle(const char* name);

// The update notice's search: the first line of the update file for the product
// whose version is newer than this one. 1 found (its message, '~' not yet turned,
// in *message), 0 none, -1 the file cannot be opened.
int InstallAidFindUpdate(const char* file, const char* product, std::string* message);

// Ends every running program with that file name (without case; a trailing ".exe"
// of the name is ignored): asked to end first, forced after ms when it did not.
// 1 when a process ended within its wait, 0 otherwise.
int KillProcess(const char* name, uint32_t ms);

// The text the setup shows for an action this system has no counterpart for, written
// to standard error: "<alias>: not supported on this system".
void InstallAidNotSupported(const char* alias);
