// SMTP server for mail to fax: plain and implicit-TLS listeners over IPv4 and IPv6,
// one thread per connection, STARTTLS, AUTH PLAIN and LOGIN, one mail per connection
// handed to the mail-to-fax step, and the dialogue in smtp_server.log.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "mwtp/mwtpjob.h"

typedef struct ssl_st SSL;

typedef int32_t (*SmtpdInfoCallback)(int32_t connection, int32_t code, int32_t value,
                                     int32_t length, void* data);

// Limits of the protocol.
enum {
    SMTPD_MAX_LINE = 1020,          // characters before CR LF
    SMTPD_MAX_SIZE = 51200000,      // bytes of one mail
    SMTPD_LINE_MS = 30000,
};

// Connection ids of SMTP jobs in the event callback.
enum { SMTPD_ID_FIRST = 0x30000, SMTPD_ID_LAST = 0x3FFFF };

// 1 when the server runs afterwards or is not wanted ([smtpd] online), 0 when no
// port could be opened.
int SmtpdStart(void);
// Stops the accept loops; connections under way finish on their own. Returns 1.
int SmtpdStop(void);
int SmtpdIsRunning(void);
// Stores the event callback jobs are injected through; 0 for a pointer that is no code.
int SmtpdSetInfoCallback(SmtpdInfoCallback callback);
// Calls the registered callback under the SMTP server lock; 0 when none is registered.
int32_t SmtpdInfoCall(int32_t connection, int32_t code, int32_t value, int32_t length, void* data);
// 0x30000 .. 0x3FFFF in turn.
int32_t SmtpdNewJobId(void);
// One line "[time] text" appended to smtp_server.log.
void SmtpdLog(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Text of a reply code for the answer to the end of the mail data ("" when none).
const char* SmtpReplyText(int code);

// One connection: socket, TLS session, peer text and the read buffer of its lines.
struct SmtpdConn {
    int sock = -1;
    SSL* tls = nullptr;
    char peer[64] = "";
    char buf[16384];
    size_t head = 0, tail = 0;  // unread bytes are buf[head, tail)
};

// Formats a reply (at most 1023 characters), logs it and sends it with CR LF.
int SmtpdReply(SmtpdConn* c, const char* format, ...) __attribute__((format(printf, 2, 3)));
// One line without CR LF into buf (at most size - 1 characters, else NET_TOOLONG);
// its length or a NET_ code. Failures are logged, except a line too long: the
// caller skips it and answers.
int SmtpdReadLine(SmtpdConn* c, char* buf, int size, int ms = SMTPD_LINE_MS);
// Reads one more line; a QUIT is answered and gives 1.
int SmtpdAwaitQuit(SmtpdConn* c);

// Turns the received mail into a fax job for copyout.obd and waits for its verdict;
// the SMTP reply code (250, 421, 451, 452, 530 or 554). peer prefixes the log lines.
int SmtpdMailToFax(const char* peer, const std::string& domain, MwtpJob* job,
                   const std::vector<std::string>& lines);

// ---- seams for tests ----
// Runs the ring pauses and the 60 s verdict watch that many times faster; the
// environment variable ORVA_SMTPD_TIME_SCALE sets it for a whole process.
void SmtpdSetTimeScale(double scale);
// Connection threads alive now.
int SmtpdSessionCount(void);
// Restarts the job-id counter.
void SmtpdNewJobIdReset(uint32_t next);
// Redirects smtp_server.log; NULL goes back to the log folder.
void SmtpdLogSetPath(const char* path);
// Time in milliseconds on the scaled clock, and a sleep on it.
int64_t SmtpdClockMs(void);
void SmtpdSleepMs(int64_t ms);
