// The connection code of the own HTTP/1.1 server, for every server that answers like
// it: reading the requests of a connection (keep-alive), and answering one request from
// a document root with a static file, a database page, a CGI program, PHP or a status.
// A server says what differs in a plain record of values and hooks.
#pragma once
#include <cstddef>
#include <cstdint>

#include "web/cgi.h"
#include "web/http_reader.h"
#include "web/http_server.h"
#include "net/netsocket.h"

typedef struct ssl_st SSL;

enum HttpFileKind { HTTP_KIND_STATIC, HTTP_KIND_DBPAGE, HTTP_KIND_CGI, HTTP_KIND_PHP };

// A missing name ending in from is tried again ending in to, and served as kind.
struct HttpReplacement {
    const char* from;
    const char* to;
    HttpFileKind kind;
};

// What one request is answered from.
struct HttpSite {
    const char* root;        // absolute document root ending with '/'
    int rootFd;              // O_PATH descriptor of root, or -1 to open it for the request
    const char* errorPages;  // folder of the status pages (404.html ...), or NULL for none
    int databasePages;       // 0: .dbhtml, .dbxml and .dbxsl files are sent as they are
    int splitQuery;          // the query's parameters also become variables of their own
    int phpMissingStatus;    // the answer to a PHP page while [http] php-cgi is empty
    int32_t connection;      // ODBC connection of the database pages
    const HttpReplacement* replacements;
    size_t replacementCount;
    const void* context;     // for the hooks
    // Adds the site's own variables for a program or page (php: for PHP); may be NULL.
    void (*programVars)(const HttpSite* site, CgiVars* vars, int php);
    // Answers a name missing from the document root itself (rest: below root); the
    // status sent, or 0 for the plain 404. May be NULL.
    int (*missing)(const HttpSite* site, int sock, SSL* tls, const char* rest, int closeFlag);
};

// Answers one request from the site; the status sent, 0 when nothing was sent. url
// (1024 bytes) is rewritten in place.
int HttpServeSite(int sock, SSL* tls, const NetAddress* peer, CgiVars* variables, char* url,
                  const HttpSite* site, uint64_t ifModifiedSince, const HttpRange* range, int close,
                  const char* body, size_t bodyLength);

// What a server adds to reading and answering the requests of a connection.
struct HttpConnHooks {
    void* context;
    int debug;  // every request line and header goes to the server log
    // Fills in the site for a request with this Host value from this peer: 0, or the
    // status to answer instead.
    int (*site)(void* context, const char* host, const NetAddress* peer, HttpSite* site);
    // The line of one answered request ("%d %4s %s%s": status, method, Host, URL).
    void (*log)(void* context, const NetAddress* peer, const char* peerText, const char* line);
    // Nonzero once the server stops: no further request is read.
    int (*stopped)(void* context);
    // Called when a connection has nothing, or no more, of its next request's head or
    // body yet: 1 when the connection was handed over to wait without its thread (it comes
    // back through the server's own code; what was read stays in the reader's head), 2
    // when bytes or the end came meanwhile and are to be read first, 0 to wait here. May
    // be NULL.
    int (*park)(void* context);
};

// Reads and answers the requests of one connection until one closes it or it is parked;
// the reader holds the socket, its TLS session, the stop signal and the count of answered
// requests. Returns 1 when the connection was parked (the reader then belongs to the
// park hook's side), else 0; the socket stays open either way.
int HttpServeRequests(HttpReader& reader, const NetAddress* peer, const HttpConnHooks* hooks);
