// One run of the web server, from HttpStart to HttpStop: the profile table and what
// belongs to it. Connection threads hold a reference, so a connection that outlives
// HttpStop keeps reading the table of its own run while a new start builds another.
#pragma once
#include <atomic>
#include <memory>

#include "web/http_server.h"
#include "stopsignal.h"

typedef struct ssl_ctx_st SSL_CTX;

struct HttpRun {
    HttpProfile profiles[HTTP_PROFILE_COUNT] = {};
    int rootFd[HTTP_PROFILE_COUNT];       // O_PATH descriptor of each document root, or -1
    int ownConnection[HTTP_PROFILE_COUNT] = {};  // the profile opened its connection itself
    SSL_CTX* tls = nullptr;               // shared by all TLS profiles
    int defaultConnection = -1;
    int debug = 0;
    StopSignal stop;                      // raised once the run has stopped
    std::atomic<int> stopped{0};
    std::atomic<int> parking{0};          // connections handing themselves to NetPark now

    HttpRun();
    ~HttpRun();
    HttpRun(const HttpRun&) = delete;
    HttpRun& operator=(const HttpRun&) = delete;
};

// The run in progress (empty when the web server is stopped).
std::shared_ptr<HttpRun> HttpCurrentRun();

// Serves one accepted connection of the run; owns and closes the socket.
void HttpServeConnection(int sock, std::shared_ptr<HttpRun> run);
// Puts a new plain connection among those waiting for a request, so that its first
// request, like every later one, is served by a worker of the web server: 1 when taken
// (the socket is then owned), 0 when it must be served by HttpServeConnection (a TLS
// port, or no workers to be had).
int HttpParkNewConnection(int sock, const std::shared_ptr<HttpRun>& run);
// Ends the run's connections that wait between requests (after its stop).
void HttpEndParkedConnections(const HttpRun* run);
// Connections open now and the limit on them.
extern std::atomic<int> g_httpConnections;
extern std::atomic<int> g_httpConnectionLimit;
