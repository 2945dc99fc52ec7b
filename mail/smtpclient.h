// SMTP client: one dialogue that hands a spool file to a mail server (EHLO,
// opportunistic STARTTLS, AUTH, envelope, data), its transcript beside the spool file,
// and the ring of recipient domains whose mail exchanger failed lately.
#pragma once
#include <cstdint>
#include <cstdio>
#include <openssl/ssl.h>

// Results of a dialogue (SmtpResultText gives the German text).
enum {
    SMTP_OK = 0,
    SMTP_CONNECT = 1,   // server not reachable (set by the callers)
    SMTP_TIMEOUT = 2,   // no reply in time, connection closed or receive error
    SMTP_PROTOCOL = 3,  // unexpected reply code
    SMTP_TLS = 4,       // TLS handshake failed, or authentication would go unencrypted
    SMTP_AUTH = 5,      // authentication refused
    SMTP_SENDER = 6,    // sender refused
    SMTP_RECIPIENT = 7, // recipient refused
    SMTP_REJECTED = 8,  // EHLO answered with 550
    SMTP_NOSTARTTLS = -1,  // no reply to STARTTLS
};

const char* SmtpResultText(int code);

// Client context for the mail servers ([smtp] rootfile, else the system's trusted
// store); NULL when [smtp] no_ssl is set or the context cannot be made (logged).
SSL_CTX* SmtpClientTlsInit(void);
// The same context for the POP3 client, never switched off by no_ssl.
SSL_CTX* MailClientTlsContext(void);

// What the SMTP and POP3 clients share. A monotonic clock in ms.
uint32_t MailNowMs(void);
// Receives what arrived (up to size bytes), waiting for the socket while nothing has,
// until ms after start; the bytes received, else NET_CLOSED, NET_ERROR or NET_TIMEOUT.
int MailRecvSome(int sock, SSL* tls, void* buf, int size, uint32_t start, int ms);
// Client handshake on a connected socket within ms that checks the chain and, unless
// host is NULL, that the certificate names host. NULL on failure, with the library's
// reasons written to the transcript when one is given.
SSL* MailClientHandshake(SSL_CTX* ctx, int sock, const char* host, int ms, FILE* transcript);

// TLS-off: set by the first TLS failure, cleared by SmtpStart and MailTest; while set,
// no dialogue offers STARTTLS.
void SmtpTlsOffSet(int off);
int SmtpTlsOff(void);

// Reads reply lines until one whose fourth character is not '-'; its code, or the
// negative receive error. Each line goes to the transcript when one is given.
int SmtpReadReply(int sock, SSL* tls, int ms, FILE* transcript);
// Writes the line to the transcript (masked when secret is set) and sends it with
// CR LF; bytes sent, or a negative error.
int SmtpSendLine(int sock, SSL* tls, const char* line, FILE* transcript, int secret = 0);
// Sends the spool file's lines (dot-stuffing pieces of long lines that were cut);
// the number of lines, -1 when the file cannot be read, -2 when sending failed.
int SmtpSendData(int sock, SSL* tls, const char* path);

// One dialogue on a connected socket to host (the name the certificate must carry).
// Delivers the spool file from sender to recipient, with AUTH when auth is set and
// [smtp] user is not empty. *secure is 1 when the dialogue ran under TLS. Writes the
// transcript "<spool>.log" (deleted after success) and always closes the socket.
int SmtpSession(int sock, SSL_CTX* ctx, const char* host, const char* sender,
                const char* recipient, const char* path, int auth, int* secure);

// Connects to the relay "host[:port]": that port, else 25 and then 587. The socket or
// -1; host gets the host part, *port the port connected (or the one given), 0 when
// 25 and 587 both failed.
int SmtpConnectRelay(const char* mailer, char* host, size_t size, int* port);

// Domains whose delivery by mail exchanger failed within the last hour (32 at most,
// the oldest pushed out).
void MxFailureAdd(const char* domain);
int MxFailureContains(const char* domain);
void MxFailureClear(void);

// Test seam: reply limits in ms (0 restores the default: 30 s per reply line,
// 10 min for the reply to the final dot).
void SmtpSetTimeLimitsForTest(int replyMs, int finalMs);
