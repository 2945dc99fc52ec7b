// The server status panel: counters, run time and load graphs of the server, and the tail
// of its log file. The functions below beside ServerStatusPanelCreate (gui.h) are used by
// the panel itself and by its tests.
#pragma once

#include <stddef.h>
#include <stdint.h>

// One line of the log tail: the 19-character time text and the message.
struct LogTailEntry {
    char time[20];
    char text[236];
};
static_assert(sizeof(LogTailEntry) == 256);

enum { LOG_RING_SIZE = 512, LOG_LIST_MAX = 512, LOAD_GRAPH_POINTS = 144 };

// Load graph state, kept for the console's life.
struct LoadGraphState {
    int32_t points[LOAD_GRAPH_POINTS][3];  // {cpu percent, memory KB, active dialogs}
    int complete;                          // completed points, 0..144
    int inPoint;                           // readings already averaged into the current point
    int perPoint;                          // readings per point
    int32_t maxMemory;                     // largest memory reading (KB)
    int32_t maxDialogs;                    // largest dialog count (at least 1)
    int32_t latest[3];
};

void ServerStatusUpdate(void);
void LoadGraphAddSample(int cpuPercent, int memoryKb, int activeDialogs);
const LoadGraphState* LoadGraphGet(void);
// Back to the start state (tests; the console never resets the graphs).
void LoadGraphReset(void);

// Splits a trimmed log line "[dd.mm.yyyy hh:mm:ss] message" into an entry: 1 when the line
// is kept, 0 for an empty message or a continuation line (message begins with a blank).
int LogLineParse(const char* line, LogTailEntry* entry);
// Colour class of a message: 1 error, 2 warning, 0 other.
int LogLineClass(const char* message);
// "Laufzeit: ..." of a run time in seconds.
char* RunTimeText(uint32_t seconds, char* buf, size_t size);

// Appends an entry to the log list (GUI thread): index of the new item, 0 without a list.
int LogListAppend(const LogTailEntry* entry);
// Items of the log list (tests): count, and one item's columns and colour class.
int LogListCount(void);
int LogListGet(int index, char* time, size_t timeSize, char* text, size_t textSize, int* colourClass);
// Entries the log tail has handed to the GUI thread so far (tests wait on it).
unsigned LogTailDelivered(void);
// Passes the log tail has made over the file.
unsigned LogTailPasses(void);

// Control ids of the panel.
enum {
    IDC_STAT_LOGLIST = 1,
    IDC_STAT_DIALOGBOX = 20,
    IDC_STAT_RUNBOX = 21,
    IDC_STAT_ACTIVE = 31,
    IDC_STAT_INCOMING = 32,
    IDC_STAT_OUTGOING = 33,
    IDC_STAT_CLIENTS = 34,
    IDC_STAT_GRAPHS = 40,
};
