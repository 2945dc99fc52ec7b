// The web server of orva: host profiles [http] and http00..http07, the socket
// listeners and the own HTTP/1.1 implementation that serves static files, database
// pages, CGI programs and PHP pages.
#pragma once
#include <cstddef>
#include <cstdint>

#include "web/cgi.h"
#include "net/netsocket.h"

typedef struct ssl_st SSL;
struct ThreadHandle;

#define HTTP_SERVER_NAME "ORVABOX/3.0.15-20"

enum { HTTP_PROFILE_COUNT = 8 };

// Nice value of the accept and connection threads: below normal, so calls keep the
// machine first; the idle class would leave web clients waiting for seconds whenever
// the machine is busy.
const int kHttpNice = 5;

// One host profile (section "http%02d"); an unused or rejected one is all zeros.
struct HttpProfile {
    char docroot[260];   // as configured; see root for the folder served
    char host[128];
    uint32_t port;
    uint32_t serverType;
    uint32_t adProfile;
    uint32_t usessl;
    uint32_t acceptAll;
    uint32_t requLogin;
    char dsn[128];
    char dsnuser[128];
    char dsnpass[128];
    // runtime
    int32_t connection;  // ODBC connection of its database pages, or the default one
    uint32_t listening;
    ThreadHandle* acceptThread4;
    ThreadHandle* acceptThread6;
    char root[4096];     // absolute document root ending with '/'
};

// A byte range of a request; -1 where a bound was not given.
struct HttpRange {
    int64_t first;
    int64_t last;
};

int HttpStart(void);
int HttpStop(void);
int HttpIsRunning(void);
int HttpProfilesLoad(void);
int HttpListenersStart(void);
void HttpLogListening(const HttpProfile* profile);
// Accept loop of one listening socket (parameter: its NetAcceptStart record).
uint32_t HttpAcceptThread(void* start);
// Serves one connection (parameter: the socket as intptr_t); owns and closes it.
uint32_t HttpConnectionThread(void* socket);
// Answers one request that has passed the connection's checks; the status sent, 0
// when nothing was sent. url (1024 bytes) is rewritten in place.
int HttpServeFile(int sock, SSL* tls, const NetAddress* peer, CgiVars* variables, char* url,
                  const HttpProfile* profile, uint64_t ifModifiedSince, const HttpRange* range,
                  int close, const char* body, size_t bodyLength);
// Clamps a range to a file of size bytes: 1 with range set to the bytes to send, 0 for
// no range (the whole file), -1 when the range cannot be satisfied.
int HttpRangeResolve(HttpRange* range, uint64_t size);

// ---- sending with a deadline (a client that stops reading cannot hold a thread) ----
// 0 when everything was sent, else -1.
int HttpSendAll(int sock, SSL* tls, const void* data, size_t length);
// Sends count bytes of the open file from offset (sendfile on plain sockets); 0 or -1.
int HttpSendFd(int sock, SSL* tls, int fd, uint64_t offset, uint64_t count);

// ---- limits and seams ----
// Largest request body taken (default 64 MiB); larger ones are answered 413.
void HttpSetBodyLimit(size_t bytes);
// Connections served at once (default 1024); more are answered 503.
void HttpSetConnectionLimit(int count);
// Time limits in ms: waiting for a request on an open connection (default 100000), a
// header line (10000), the whole request head (100000), a body (100000), a stalled
// send (100000) and the TLS handshake (30000).
struct HttpTimeouts {
    int requestLine;
    int headerLine;
    int head;
    int body;
    int send;
    int handshake;
};
void HttpSetTimeouts(const HttpTimeouts* timeouts);  // NULL restores the defaults
// Connections open now.
int HttpConnectionCount(void);
// Connections waiting for a request, or the rest of its head or body, without a thread
// (tests).
int HttpWaitingCount(void);

// ---- the HTTP Server API web server ----
// Profiles with serverType 1 are served by it when it is present and its API version is
// 2; until one is set here, such profiles are served by the own sockets after a warning.
struct HttpSysServer {
    int (*start)(void);  // 1 when the server was created
    // Registers a profile's URL; context is the profile's index. 1 on success.
    int (*addUrl)(const char* host, uint32_t port, uint32_t usessl, uint32_t context);
    int (*startThread)(void);
    void (*stop)(void);
};
void HttpSetSysServer(const HttpSysServer* server);
