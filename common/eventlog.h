// Reports to the system log (syslog, ident "ORVABOX", facility daemon) and the
// message table of the event ids and categories every program reports with.
#pragma once
#include <cstddef>
#include <cstdint>

// Entry types.
enum {
    EVENTLOG_ERROR_TYPE = 0x0001,
    EVENTLOG_WARNING_TYPE = 0x0002,
    EVENTLOG_INFORMATION_TYPE = 0x0004,
};

// Categories.
enum {
    EVCAT_SERVER = 1,
    EVCAT_WATCH = 2,
    EVCAT_CLIENT = 3,
    EVCAT_GENERIC = 4,
};

// Event ids: severity in the top two bits, facility 2, code in the low 16 bits.
#define EVMSG_WATCH_STARTED 0x400203E8u
#define EVMSG_WATCH_STOPPED 0x400203E9u
#define EVMSG_SERVER_STARTED 0x400203EAu
#define EVMSG_SERVER_STOPPED 0x400203EBu
#define EVMSG_SERVER_RESTART 0x400203ECu
#define EVMSG_CREATE_PROCESS_FAILED 0xC00203F2u
#define EVMSG_LOGIN_FAILED 0x800203F3u
#define EVMSG_LOG_WRITE_ERROR 0xC00203F5u

// Languages of the message table.
enum {
    EVLANG_ENGLISH = 1033,
    EVLANG_GERMAN = 1031,
};

struct EventMessage {
    uint32_t id;
    const char* english;  // "%1" stands for the reporting program's text
    const char* german;
};
extern const EventMessage EventMessageTable[];
extern const size_t EventMessageCount;

// Message text of an event id in a language, NULL for an unknown id.
const char* EventMessageText(uint32_t id, int language);
// Name of a category (1-4) in a language, NULL for an unknown one.
const char* EventCategoryName(int category, int language);
// The message with "%1" replaced by text ("?" for NULL); returns buf.
char* EventMessageFormat(char* buf, size_t size, uint32_t id, const char* text, int language);

// Writes one entry to the system log. 1 when it was handed over, 0 otherwise (the
// first failure of a process is logged once).
int SystemEventReport(uint32_t type, uint32_t category, uint32_t eventId, const char* text);

// Test seam: the datagram socket the reports go to (NULL restores "/dev/log").
void SystemEventSetSocket(const char* path);
