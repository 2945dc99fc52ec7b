// The ISDN adapter's own protocol log (a permanent and a temporary file beside the
// library), the text tables that name CAPI values, and small helpers used across the
// adapter.
#pragma once
#include <cstddef>
#include <cstdint>

// Log state; set at load from the profile, level changed by AudioDebug.
void CapiLogSetLevel(int level);
int CapiLogLevel();
void CapiLogSetTmpDays(int days);
int CapiLogTmpDays();
// Folder of the library, ending with '/'; the log files and the temporary-log purge use it.
void CapiLogSetFolder(const char* folder);
const char* CapiLogFolder();
// Paths of the two files ("" until the first line made them).
const char* CapiLogPermanentPath();
const char* CapiLogTemporaryPath();
// Test seam: the clock of the file names and line stamps (NULL restores time()).
void CapiLogSetClock(uint32_t (*now)());

// One log line of the given level for a connection (-1: the adapter as a whole).
void CapiLog(int level, int connection, const char* format, ...) __attribute__((format(printf, 3, 4)));
// While one is open on a thread, that thread's lines are collected and written when the
// outermost one closes, with one system call per file: an offer's dozen lines must not
// cost the message thread a write each. Only around a stretch that hands nothing to
// another thread, whose lines would otherwise land before this thread's earlier ones.
struct CapiLogGroup {
    CapiLogGroup();
    ~CapiLogGroup();
    CapiLogGroup(const CapiLogGroup&) = delete;
    CapiLogGroup& operator=(const CapiLogGroup&) = delete;
};
// "<name> struct: [n] xx xx ..." (level 1); nothing for length 0.
void LogStruct(int connection, const char* name, size_t length, const uint8_t* bytes);
// Deletes temporary logs of the library's folder older than tmplog_days days.
void PurgeTempLogs();

// The lowest bits (at most 31) as '0'/'1', highest first; one shared buffer.
const char* BitMaskText(uint32_t value, int bits);
// 1 when text is NULL, limit <= 0, or text has limit or more characters.
int StrInvalid(const char* text, int limit);
// 1 for a non-empty text of 0-9, #, *, + only.
int IsDialString(const char* text);
// Part after the last '\', '/' or ':'.
const char* FileNamePart(const char* path);
// The system error report: adapter log, program log, standard error, and a modal
// dialog when a display is present. Text "%s: (%d) %s" (caption, code, system text).
void SystemErrorBox(void* window, int code, const char* caption);

// A modal error report with its own text and caption (same channels as above).
void CapiErrorBox(const char* text, const char* caption);

// Text tables.
const char* CipName(unsigned cip);
const char* CapiStateName(int state);
const char* PublicStateName(unsigned state);
const char* NumberTypeText(unsigned typePlan);
const char* PresentationText(unsigned presentation);
const char* RedirectReasonText(unsigned reason);
const char* FacilityName(unsigned selector, unsigned function);
const char* CfKindName(unsigned procedure);
const char* T30ErrorName(unsigned code);
const char* CapiInfoText(int code);
// "%dT " days, "%02d:" hours, "%02d:%02d" minutes and seconds; one shared buffer.
const char* FormatDuration(uint32_t seconds);
