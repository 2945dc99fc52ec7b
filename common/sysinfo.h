// System information for the start banner and crash reports, error texts, process
// statistics for the process table, and the log snapshot for support.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstdio>

// "CPU: <name>" or "CPU: <n> x <name>", with " (virtualized)" under a hypervisor; at
// most 63 characters. Written into the report as a line when given, else logged;
// copied into buf when given. Nothing without a processor name.
void SysInfoCpu(FILE* report, char* buf, size_t size);
// The operating system's name with the kernel release in brackets: into the report,
// else logged as "running on %s"; copied into buf. Nothing without a name.
void SysInfoOs(FILE* report, char* buf, size_t size);
// Host and user: report "host\user", else log "logged in as host\user"; buf "User: host\user".
void SysInfoUser(FILE* report, char* buf, size_t size);
// 1 when the processor reports a hypervisor.
int CpuIsVirtualized();

// The system's message text for an error code, trimmed ("" when none); returns buf.
char* ErrorText(uint32_t code, char* buf, size_t size);
// Logs "<text> <code> <message>" ("%08x" for codes above 0x80000000).
void LogSystemError(const char* text, uint32_t code);
// (major << 8) | minor of the running kernel, read once.
uint32_t OsVersion();

// CPU use of the own process since the previous call in percent of one processor,
// capped at 99; 0 at the first call; the previous result when no time has passed.
uint32_t ProcessCpuPercent();
// Resident memory of the own process in bytes, 0 when unavailable.
uint64_t ProcessMemoryUsage();
// Minutes with UTC = local time + bias, for the current moment.
int32_t TimeZoneBias();

// Size of a shared-memory object open on fd, 0 when unknown.
uint64_t SectionSize(int fd);

// Packs what support needs into one zip archive in the temporary folder and puts its
// path into buf; 1/0. Files are taken relative to the current folder (the program
// folder) and from the data folder; the comment, when given, travels as
// "log/_comment.txt".
int LogSnapshotCreate(char* buf, size_t size, const char* comment);

// Test seam: clocks for ProcessCpuPercent, returning microseconds (NULL restores the
// real ones: monotonic time and the process's CPU time).
void ProcessCpuSetClocks(uint64_t (*wallUs)(), uint64_t (*cpuUs)());
