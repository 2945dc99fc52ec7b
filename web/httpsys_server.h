// The second web server: host profiles with serverType 1 served through the request
// layer (web/httpapi), with Negotiate authentication. Static files, CGI programs and
// PHP; no database pages and no byte ranges.
#pragma once
#include <cstdint>

#include "web/cgi.h"
#include "web/http_server.h"
#include "web/httpapi.h"

struct HttpSysServer;

// The web server's hooks for this server (HttpSetSysServer).
const HttpSysServer* HttpSysServerHooks(void);

// Where PHP programs find an AD profile's directory cache (PDO_AD). The directory
// synchronisation lives above the web rooms, so the server start hands it in.
typedef int (*HttpSysAdFileFn)(int profile, char* buf, int size);
void HttpSysSetAdFile(HttpSysAdFileFn fn);

// The reason phrases of answers to programs and static files (the job protocol's status
// table, which lives in a room above); NULL: the web server's own.
typedef const char* (*HttpSysStatusTextFn)(int status);
void HttpSysSetStatusText(HttpSysStatusTextFn fn);

struct HttpSysState;  // one per web server start

HttpSysState* HttpSysStart(void);
int HttpSysAddUrl(HttpSysState* server, const char* host, uint32_t port, uint32_t usessl, uint32_t profileIndex);
int HttpSysStartThread(HttpSysState* server);
void HttpSysStop(HttpSysState* server);
int HttpSysSendStatus(HttpSysState* server, const HttpRequest* request, int status);
int HttpSysCgiRun(HttpSysState* server, const HttpRequest* request, CgiVars* variables, const char* commandLine);
// One http.log line of this server: status 0 leaves out the request part.
void HttpSysLog(const HttpRequest* request, int status, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
