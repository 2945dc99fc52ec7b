// MWTP server: plain and TLS listeners, one session thread per connection, jobs
// handed to the dialog engine through its event callback, and the status stream
// back to the client.
#pragma once
#include <cstdint>

#include "mwtp/mwtp_util.h"

typedef int32_t (*MwtpInfoCallback)(int32_t connection, int32_t code, int32_t value,
                                    int32_t length, void* data);

extern "C" {
int MwtpStart(void);
int MwtpStop(void);
int MwtpSetInfoCallback(MwtpInfoCallback callback);
int32_t MWTPInfoCBWrap(int32_t connection, int32_t code, int32_t value, int32_t length, void* data);
// Listens on the port for family 1 (IPv4), 2 (IPv6) or 3 (both at once, one error line
// for what fails); 1 when an accept thread runs.
int MwtpListen(uint32_t family, uint16_t port, int tls);
// Routes a job a dialog built to the plug-in named by target. The job (malloc'ed, the
// dialog API's MemAlloc) belongs to this call from here on.
int MwtpInternalRequest(const char* source, const char* target, MwtpJob* job);
}

int MwtpIsRunning(void);
// Session threads alive now.
int MwtpSessionCount(void);

// Offers a job to the dialogs as a session does (ring with up to five tries, data and
// call hand-over); peerText is the calling number, target the called one. 0 when a
// dialog took the job (it holds the job from then), else the status to answer.
int MwtpOfferJob(MwtpJob* job, const char* peerText, const char* target);
// Protocol time (ms) and sleep, both under the time scale below.
int64_t MwtpProtoMs(void);
void MwtpProtoSleep(int64_t ms);
// Sleeps until the job's status is no longer seen (MwtpJobSetStatus wakes it) or ms of
// protocol time passed, whichever comes first.
void MwtpJobWaitStatus(MwtpJob* job, int32_t seen, int64_t ms);

// ---- seams for tests ----
// Runs the time rules (ring retries, the 60 s watch, "100 Continue" every 10 s) that
// many times faster; the environment variable ORVA_MWTP_TIME_SCALE sets it for a
// whole server process.
void MwtpSetTimeScale(double scale);
