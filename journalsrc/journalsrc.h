// journalsrc: the event-log source library. The watchdog loads it at start; loading
// it registers the source "ORVABOX". The message table it stands for lives with the
// common library's event texts (eventlog.h), which every program reports with.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

// Registers the event source for the message file at path; 1 on success. Reports go
// to syslog here, which needs no registration, so this always succeeds.
int InitEventSource(const char* path);

#ifdef __cplusplus
}
#endif
