// Event record file (<program>.binlog): compact binary records of the server's
// important state changes, queued by the caller and appended by a low-priority thread.
#pragma once
#include <cstddef>
#include <cstdint>

// Event codes.
enum {
    BINLOG_SERVER_STARTED = 1,
    BINLOG_SERVER_STOPPED = 2,
    BINLOG_SERVER_KILLED = 3,
    BINLOG_SERVER_RESTART = 4,
    BINLOG_DIALOGS_STARTED = 0x1000001,
    BINLOG_DIALOGS_STOPPED = 0x1000002,
};

// Every entry starts with this header: 6 bytes of local-time milliseconds since 1970
// (little-endian) and the entry's whole length (u16, header included).
#pragma pack(push, 1)
struct BinLogEntry {
    uint8_t time[6];
    uint16_t length;
};
struct BinLogEventEntry {
    BinLogEntry header;
    uint32_t code;
};
#pragma pack(pop)
static_assert(sizeof(BinLogEntry) == 8, "binlog header is 8 bytes");
static_assert(sizeof(BinLogEventEntry) == 12, "binlog event entry is 12 bytes");

// Queues a 12-byte event entry.
void BinLogEvent(uint32_t code);
// Stamps the time into the entry's first 6 bytes and queues a copy of its length bytes.
void BinLogWrite(BinLogEntry* entry);
// Writes every queued entry now, on the calling thread.
void BinLogFlush();
// Folder of the event record file, ending with '/', created when missing. Returns buf.
char* BinLogDir(char* buf, size_t size);
