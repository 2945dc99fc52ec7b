// MWTP, the system's own job protocol: status texts, service names, version words,
// the request header parser, the final response, job ids and mwtp.log. Shared by the
// socket server, the console and the plug-ins.
#pragma once
#include <cstddef>
#include <cstdint>

#include "mwtp/mwtpjob.h"
#include "net/netsocket.h"

typedef struct ssl_st SSL;

// Service numbers the session keeps per request and the client list shows.
enum MwtpService {
    MWTP_SERVICE_NONE = 0,
    MWTP_SERVICE_STATUS = 1,
    MWTP_SERVICE_UNKNOWN = 100,
    MWTP_SERVICE_FAX = 101,
    MWTP_SERVICE_REDIAL = 102,
};

// Version words of requests (major * 16 + minor).
enum { MWTP_V09 = 0x09, MWTP_V10 = 0x10, MWTP_V11 = 0x11, MWTP_V20 = 0x20 };

// Job ids stand where an audio adapter would give a connection handle.
enum { MWTP_ID_FIRST = 0x10000, MWTP_ID_END = 0x20000 };

// Server identification of every answer.
#define MWTP_SERVER_LINE "Server: ORVABOX/3.0.15-20"

extern "C" {
const char* MwtpStatusText(int status);
const char* MwtpStatusTextDe(int status);
const char* MwtpServiceName(int service);
int MwtpStatusRetryable(int status);
int MwtpStatusBusy(int status);
char* MwtpQuoteReplace(char* text);
void MwtpLog(const char* format, ...) __attribute__((format(printf, 1, 2)));
int MwtpNextId(void);
const char* MwtpVersionName(uint32_t version);
int MwtpSendResponse(int sock, SSL* tls, MwtpJob* job);
}

// Version word of a request line's third word: 0x09 when it is not "mwtp/D.D",
// at most 0x20.
uint32_t MwtpParseVersion(const char* word);

// Splits a request line into method (16 bytes), target (260) and version (16).
void MwtpSplitRequestLine(const char* line, char* method, char* target, char* version);

// Result of one header line.
struct MwtpHeaderResult {
    int status;          // 0 taken or ignored, 400 refused
    const char* field;   // name for the size error line ("from", "content-type", ...)
    size_t length;       // length of the refused value
    int contentLength;   // 1 when the line set bodyLength
    int contentTooLarge; // 1 when content-length was not a number within the limit
};

// Parses one header line into the job. maxContent caps content-length.
MwtpHeaderResult MwtpParseHeader(MwtpJob* job, const char* line, uint64_t maxContent);

// Status of a job refused for lack of disk space: a server-side condition the client
// may try again later.
enum { MWTP_STATUS_NO_SPACE = 507 };
// 1 when the fax.out folder's file system has room for a queued job of a document of
// that many bytes and its converted copies (also when the folder is not configured or
// its space cannot be told), 0 when it is full.
int MwtpFaxOutHasRoom(uint32_t documentBytes);

// Compares two passwords in time that depends only on the length of the expected one.
int MwtpPasswordEqual(const char* given, const char* expected);

// ---- job records shared between a session and a dialog ----
// A new zero-filled job that one holder owns.
MwtpJob* MwtpJobNew(void);
// One more holder.
void MwtpJobHold(MwtpJob* job);
// Gives up one hold (also declared in mwtpjob.h for the dialog side); the last frees
// the job, its body and its reply. 1 when the job was one of ours.
int MwtpJobDrop(MwtpJob* job);
// The login guard's turn for the password this job carries (net/loginguard.h): 1 when
// the job may go to a dialog, 0 when the peer's turn lies too far ahead. A job let in
// notes its login's outcome in the guard exactly once (MwtpJobNoteLogin), at the
// latest when the dialog lets go of it, whatever became of the connection.
int MwtpJobEnterLogin(MwtpJob* job, const NetAddress* peer, const char* service);
// Notes the outcome of the job's login once it is known: the password accepted, a
// status of 401 or 403, or another final status (no password was checked). ended:
// the dialog is done with the job, so what it left is the outcome. 1 when the job
// carries no open login any more.
int MwtpJobNoteLogin(MwtpJob* job, int ended);
// Moves a job allocated on the server heap (malloc) into a record of ours; the
// original is freed. The copy has one holder.
MwtpJob* MwtpJobAdopt(MwtpJob* job);
// Number of job records alive (tests).
int MwtpJobCount(void);

// Redirects mwtp.log (tests); NULL goes back to the log folder.
void MwtpLogSetPath(const char* path);
// Restarts the id counter (tests).
void MwtpNextIdReset(uint32_t next);
