// Linux stand-ins for the program folder, the private temporary folder and the
// application-data folders. Everything above this layer speaks in these terms only.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

// Full path of the running executable (/proc/self/exe), "" when unknown.
std::string PlatformProgramPath();
// Folder of the running executable, ending with '/'.
std::string PlatformProgramFolder();
// File name of the running executable without folder ("orva", "orvagui", ...).
std::string PlatformProgramName();

// Per-user private temporary folder ending with '/': $TMPDIR when set, else
// /tmp/orvabox-<uid>/ created 0700 and checked to be ours and not a link.
// "" when no safe folder can be had.
std::string PlatformTempFolder();

// Common application-data folder ending with '/': $ORVA_APPDATA, else /var/lib/orvabox/.
// Per-user form: $XDG_DATA_HOME/orvabox/ (default ~/.local/share/orvabox/).
// Neither is created here.
std::string PlatformCommonDataFolder();
std::string PlatformUserDataFolder();

// Makes the path variables of the environment (ORVA_APPDATA, TMPDIR, the ODBC files,
// CAPISIM_SOCKET, XDG_DATA_HOME, XDG_CONFIG_HOME) absolute against the current folder.
// Every program calls it first thing in main, before it changes into its program folder,
// so a relative value means what it meant where the program was started; its children
// inherit the absolute values.
void PlatformEnvPathsAbsolute();

// For the tools: when ORVA_APPDATA is not set and the program folder (or the one above
// a tools/ folder) holds the server orva and a data folder data/ of its own, as a demo
// folder does, that data folder becomes ORVA_APPDATA and its odbc/ files ODBCSYSINI and
// ODBCINI (where not set), so a tool started there meets the server's data source.
void PlatformEnvFromProgramFolder();

// Gives the free memory of the allocator's heaps back to the system. The allocator keeps
// the room that freed blocks leave between blocks still in use, in every arena the
// process's threads (a dialog's each) have used: a long-running server's resident size
// would creep up with it.
void PlatformReleaseFreeMemory();

// Has the allocator keep at most `arenas` heaps, unless MALLOC_ARENA_MAX sets another
// number. By default it makes a heap for each thread up to eight a core, and each call's
// thread leaves its freed room in a heap of its own: the resident size then creeps up
// over the hours. Call it before any thread is started.
void PlatformLimitHeapArenas(int arenas);

// Creates a folder and its parents with the given mode; 1 when it exists afterwards.
int PlatformMakeFolders(const std::string& path, unsigned mode);

// Writes size bytes to fd, going on after interrupted and partial writes; the number
// written, less than size when a write failed (errno tells why).
size_t PlatformWriteAll(int fd, const void* data, size_t size);

// Turns every '\' into '/', in place; for paths read from a profile or a page.
char* PathSlashes(char* path);
std::string PathSlashes(std::string path);

// a + '/' + b with exactly one separator between them.
std::string PathJoin(const std::string& a, const std::string& b);

// 1 when path names an absolute location.
int PathIsAbsolute(const char* path);

// Name of a shared-memory object: "/" + $ORVA_SHM_PREFIX + name, any '\' or '/' in
// name turned into '_' ("Global\x" style names keep their last part only).
std::string PlatformShmName(const char* name);

// A text naming this run of this process (boot, pid and the process's start tick), so
// files a process leaves can be told from those of an earlier run that was killed.
std::string PlatformRunId();

// Wall-clock time (seconds since 1970) at which this process started; 0 when unknown.
int64_t PlatformProcessStartTime();
