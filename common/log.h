// Diagnostic log: one text file per program, each line appended with one write so that
// other programs can read it at any time; packed into a zip archive and started afresh
// at a program's first line once it has grown too large.
#pragma once
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>
#include <sys/types.h>

// Log modes: where the log folder lies.
enum {
    LOGMODE_COMMON = 1,   // common data folder + "log/"
    LOGMODE_USER = 2,     // per-user data folder + "log/"
    LOGMODE_PROGRAM = 3,  // the program's own folder
    LOGMODE_OFF = 4,      // logging off (also silences programs that start meanwhile)
};

// Longest message kept whole; longer ones are cut to 219 characters + " ...".
#define LOG_MESSAGE_MAX 223

// Sets the log mode. LOGMODE_OFF also holds the per-user "MutexNoLog" lock until
// the process ends, so that any program writing its first line meanwhile stays silent.
void LogSetMode(int mode);
int LogGetMode();

// Log folder of the current mode, ending with '/', created when missing. Returns buf.
char* LogDir(char* buf, size_t size);
// The same for the given mode (event records always use LOGMODE_COMMON's). Returns buf.
char* LogDirOfMode(int mode, char* buf, size_t size);

// LogDir + name; with name NULL LogDir + the program's name + ".log". Returns buf.
char* LogFilePath(char* buf, size_t size, const char* name);

// A log file kept open between lines: each line is one write to its end, so the file
// holds every line the moment it was written, without an open and a close per line.
// A file moved aside (rotated, also by another program) or deleted is left for a new
// file at the next line: an inotify watch on the open file reports it (the name is
// looked up per line where inotify is unavailable). Not locked: one writer at a time.
// Its destructor closes the file without a lock: one that threads may still write to
// while the process exits is made never to be destroyed.
struct KeptLogFile {
    std::string path;
    int fd = -1;
    dev_t dev = 0;
    ino_t ino = 0;
    int watch = -1;      // inotify watch on the open file; -1: the name is stat'ed per line
    uint64_t events = 0; // the watch's event count when the file was opened
    ~KeptLogFile();
};
// The descriptor to append to path, opened (created with mode) when needed; -1 with
// errno set when the file cannot be opened.
int KeptLogFileFd(KeptLogFile* kept, const char* path, unsigned mode);

// A busy protocol log (http.log, mwtp.log): lines wait in memory and one writer thread
// appends them in batches through a KeptLogFile, in the order they were queued, at most
// a short delay after the first of a batch. A request costs a copy under a short lock
// instead of a write under the file's lock. Lines still waiting when the process that
// queued them exits are written then (a forked child's copy of them is not).
struct LogBatch;
// A new batch writer whose files are created with mode. Never freed: its writer thread
// may outlive main, and the flush at exit still needs it.
LogBatch* LogBatchNew(unsigned mode);
// Queues one whole line (with its line end) for the file at path. Lines for another
// path than the waiting ones (the log folder changed) go after those.
void LogBatchLine(LogBatch* batch, const char* path, const char* line, size_t len);
// Returns once every line queued before it is in its file.
void LogBatchFlush(LogBatch* batch);

// The line "[dd.mm.yyyy hh:mm:ss] text\n" of the local time now into line, cut to fit
// (a cut line keeps no line end); its length, or -1.
int LogStampLine(char* line, size_t size, time_t now, const char* text);

// Formats, stamps and appends one line "[dd.mm.yyyy hh:mm:ss] message" to the log.
// Appends "[dd.mm.yyyy hh:mm:ss] text" to a protocol log of its own
// (smtp_server.log): one open, write and close per line, so lines of parallel
// connections never mix.
void LogAppendLine(const char* path, const char* text);

void LogPrintf(const char* format, ...) __attribute__((format(printf, 1, 2)));
void LogVPrintf(const char* format, va_list args) __attribute__((format(printf, 1, 0)));

// Packs the file into "<path>.YYYY_MM_DD_hh_mm.zip" and removes it when it is larger
// than [main] maxlogfilesize (0 = 2097152, negative = never). 1 when packed away.
int LogRotate(const char* path);

// Reports a failed log write to the system log, once per run of equal codes.
void LogWriteError(uint32_t code);

// Writes pending event records at once; called before a program exits.
void LogFlush();

// Test seam: the clock for line stamps and archive names (NULL restores time()).
void LogSetClock(time_t (*now)());
