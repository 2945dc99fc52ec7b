// The HTTP request layer of orva: server sessions, URL groups and request queues in
// this process, on our own listeners (IPv4 and IPv6, TLS through netssl). A program
// registers URLs ("http://+:8668/", "https://*:8669/", "http://host:80/path/") in a
// URL group bound to a request queue, takes whole request heads from the queue,
// reads their bodies (chunked bodies arrive decoded) and sends each one response.
// The layer keeps the limits a kernel listener keeps for its programs: at most 16 KiB
// of request head, time limits for idle connections, heads and bodies, and a 400 for a
// request it cannot parse, after which it goes on serving. Negotiate authentication
// (Kerberos through GSSAPI, a keytab as the service's key) is done by the layer; the
// program sees the outcome with each request. NTLM is not offered.
//
// All calls return 0 or an error code (numbers as a Windows program would log them).
#pragma once
#include <cstddef>
#include <cstdint>

#include "net/netsocket.h"

// ---- error codes ----
enum : uint32_t {
    HTTPAPI_OK = 0,
    HTTPAPI_ERROR_ACCESS_DENIED = 5,
    HTTPAPI_ERROR_INVALID_HANDLE = 6,
    HTTPAPI_ERROR_NOT_ENOUGH_MEMORY = 8,
    HTTPAPI_ERROR_SHARING_VIOLATION = 32,   // the port is held by another program
    HTTPAPI_ERROR_HANDLE_EOF = 38,          // the request body has been read whole
    HTTPAPI_ERROR_INVALID_PARAMETER = 87,
    HTTPAPI_ERROR_ALREADY_EXISTS = 183,     // the URL is registered already
    HTTPAPI_ERROR_MORE_DATA = 234,          // the request does not fit the buffer
    HTTPAPI_ERROR_OPERATION_ABORTED = 995,  // the queue was shut down or closed
    HTTPAPI_ERROR_NOT_FOUND = 1168,         // no such request (answered, cancelled)
    HTTPAPI_ERROR_CONNECTION_INVALID = 1229,  // the client's connection is gone
    HTTPAPI_ERROR_NOT_INITIALIZED = 21,     // HttpInitialize was not called
};

// ---- versions and flags ----
#define HTTPAPI_VERSION_2 0x0200u
#define HTTP_INITIALIZE_SERVER 0x1u
#define HTTP_INITIALIZE_CONFIG 0x2u

typedef uint64_t HttpServerSessionId;
typedef uint64_t HttpUrlGroupId;
typedef uint64_t HttpQueueHandle;  // 0 is never a valid queue
typedef uint64_t HttpRequestId;
typedef uint64_t HttpConnectionId;
typedef uint64_t HttpUrlContext;

// ---- verbs, in the classic API's order ----
enum HttpVerb : uint32_t {
    HttpVerbUnparsed = 0,
    HttpVerbUnknown,
    HttpVerbInvalid,
    HttpVerbOPTIONS,
    HttpVerbGET,
    HttpVerbHEAD,
    HttpVerbPOST,
    HttpVerbPUT,
    HttpVerbDELETE,
    HttpVerbTRACE,
    HttpVerbCONNECT,
    HttpVerbTRACK,
    HttpVerbMOVE,
    HttpVerbCOPY,
    HttpVerbPROPFIND,
    HttpVerbPROPPATCH,
    HttpVerbMKCOL,
    HttpVerbLOCK,
    HttpVerbUNLOCK,
    HttpVerbSEARCH,
    HttpVerbMaximum
};
// "GET", ...; "Unknown" for a number beyond the list.
const char* HttpVerbName(uint32_t verb);

// ---- authentication ----
#define HTTP_AUTH_ENABLE_BASIC 0x1u
#define HTTP_AUTH_ENABLE_DIGEST 0x2u
#define HTTP_AUTH_ENABLE_NTLM 0x4u       // accepted in the property, never offered
#define HTTP_AUTH_ENABLE_NEGOTIATE 0x8u
#define HTTP_AUTH_EX_FLAG_ENABLE_KERBEROS_CREDENTIAL_CACHING 0x1u  // once per connection
#define HTTP_AUTH_EX_FLAG_CAPTURE_CREDENTIAL 0x2u

enum HttpAuthStatus : uint32_t {
    HttpAuthStatusSuccess = 0,
    HttpAuthStatusNotAuthenticated = 1,
    HttpAuthStatusFailure = 2,
};

// What the layer found out about a request's caller (present only when the URL group
// has authentication enabled).
struct HttpRequestAuthInfo {
    uint32_t present;
    uint32_t status;       // HttpAuthStatus
    uint32_t scheme;       // HTTP_AUTH_ENABLE_NEGOTIATE when authenticated
    const char* principal; // "alice@EXAMPLE.ORG" when authenticated, else ""
    const char* account;   // "alice"
    const char* domain;    // "EXAMPLE.ORG"
};

// ---- URL group properties ----
enum HttpServerProperty : uint32_t {
    HttpServerAuthenticationProperty = 0,
    HttpServerBindingProperty = 7,
};

struct HttpServerAuthenticationInfo {
    uint32_t present;      // 0 switches authentication off
    uint32_t authSchemes;  // HTTP_AUTH_ENABLE_*
    uint32_t exFlags;      // HTTP_AUTH_EX_FLAG_*
    uint32_t disableNtlmCredentialCaching;
    const char* keytab;    // the service's keytab file; NULL or "": the default keytab
};

struct HttpBindingInfo {
    uint32_t present;
    HttpQueueHandle queue;
};

// ---- the request as a program receives it ----
struct HttpRequestHeader {
    const char* name;   // as sent
    const char* value;  // leading and trailing blanks removed
};

#define HTTP_REQUEST_FLAG_MORE_ENTITY_BODY_EXISTS 0x1u
#define HTTP_REQUEST_FLAG_SECURE 0x2u

struct HttpRequest {
    uint32_t flags;             // HTTP_REQUEST_FLAG_*
    HttpConnectionId connectionId;
    HttpRequestId requestId;
    HttpUrlContext urlContext;  // the context its URL was registered with
    uint16_t versionMajor, versionMinor;
    uint32_t verb;              // HttpVerb
    const char* verbText;       // the verb as sent
    const char* rawUrl;         // the request target as sent
    const char* host;           // the Host header, "" without one
    NetAddress remoteAddress;
    uint16_t remotePort;
    NetAddress localAddress;
    uint16_t localPort;
    uint32_t headerCount;
    const HttpRequestHeader* headers;
    int64_t contentLength;      // -1 for a chunked body, 0 for none
    HttpRequestAuthInfo auth;
};
// The first value of a header (name compared without case), or NULL.
const char* HttpRequestHeaderValue(const HttpRequest* request, const char* name);

// Receive buffer size a program of the classic API uses.
#define HTTP_REQUEST_BUFFER_SIZE 16384u

// ---- the response ----
struct HttpResponseHeader {
    const char* name;
    const char* value;
};

enum HttpDataChunkType : uint32_t {
    HttpDataChunkFromMemory = 0,
    HttpDataChunkFromFileHandle = 1,
};
#define HTTP_BYTE_RANGE_TO_EOF UINT64_MAX

struct HttpDataChunk {
    uint32_t type;          // HttpDataChunkType
    const void* buffer;     // memory
    uint64_t bufferLength;
    int fd;                 // file: an open descriptor, left open
    uint64_t startingOffset;
    uint64_t length;        // HTTP_BYTE_RANGE_TO_EOF: to the end of the file
};

// A response: the headers are sent in their order, and a name may come more than once
// (WWW-Authenticate, Set-Cookie). Content-Length is counted by the layer from the
// chunks unless the program gives one; Connection and Transfer-Encoding are the
// layer's own and are dropped. An empty reason takes the status's standard text.
struct HttpResponse {
    uint16_t statusCode;
    const char* reason;
    uint32_t headerCount;
    const HttpResponseHeader* headers;
    uint32_t chunkCount;
    const HttpDataChunk* chunks;
};

#define HTTP_SEND_RESPONSE_FLAG_DISCONNECT 0x1u  // close the connection after it

// ---- the calls ----
uint32_t HttpInitialize(uint32_t version, uint32_t flags, void* reserved);
uint32_t HttpTerminate(uint32_t flags, void* reserved);

uint32_t HttpCreateServerSession(uint32_t version, HttpServerSessionId* session, uint32_t reserved);
uint32_t HttpCloseServerSession(HttpServerSessionId session);

uint32_t HttpCreateUrlGroup(HttpServerSessionId session, HttpUrlGroupId* group, uint32_t reserved);
uint32_t HttpCloseUrlGroup(HttpUrlGroupId group);
uint32_t HttpSetUrlGroupProperty(HttpUrlGroupId group, uint32_t property, const void* info,
                                 uint32_t length);
// url: "http[s]://host|+|*:port/path/"; "+" takes every host name before any named
// host, "*" only what no named host takes. Binds the port's listeners on first use
// (HTTPAPI_ERROR_SHARING_VIOLATION when another program holds it).
uint32_t HttpAddUrlToUrlGroup(HttpUrlGroupId group, const char* url, HttpUrlContext context,
                              uint32_t reserved);
uint32_t HttpRemoveUrlFromUrlGroup(HttpUrlGroupId group, const char* url, uint32_t flags);

// name must be NULL (unnamed queues only).
uint32_t HttpCreateRequestQueue(uint32_t version, const char* name, void* security, uint32_t flags,
                                HttpQueueHandle* queue);
// Stops taking requests: waiting and later receives end with
// HTTPAPI_ERROR_OPERATION_ABORTED, requests not yet received are answered 503.
// Requests already received may still be answered.
uint32_t HttpShutdownRequestQueue(HttpQueueHandle queue);
// Shuts the queue down, ends the connections of its unanswered requests and frees it.
uint32_t HttpCloseRequestQueue(HttpQueueHandle queue);

// Waits for the next request and copies it into buffer (the HttpRequest with its texts
// behind it). A request that does not fit gives HTTPAPI_ERROR_MORE_DATA with the size
// it needs in *bytesReturned and stays first in the queue. flags: 0.
uint32_t HttpReceiveHttpRequest(HttpQueueHandle queue, HttpRequestId requestId, uint32_t flags,
                                HttpRequest* buffer, uint32_t bufferLength, uint32_t* bytesReturned,
                                void* overlapped);
// Reads the next piece of a request's body (at most bufferLength bytes, waiting for at
// least one). HTTPAPI_ERROR_HANDLE_EOF with 0 bytes once the body has been read;
// HTTPAPI_ERROR_CONNECTION_INVALID when the client broke off or sent a bad chunk.
uint32_t HttpReceiveRequestEntityBody(HttpQueueHandle queue, HttpRequestId requestId, uint32_t flags,
                                      void* buffer, uint32_t bufferLength, uint32_t* bytesReturned,
                                      void* overlapped);
// Sends the one response of a request (a HEAD request gets the head only).
uint32_t HttpSendHttpResponse(HttpQueueHandle queue, HttpRequestId requestId, uint32_t flags,
                              const HttpResponse* response, void* cachePolicy, uint32_t* bytesSent,
                              void* reserved1, uint32_t reserved2, void* overlapped, void* logData);
// Ends a request without an answer (its connection is closed).
uint32_t HttpCancelHttpRequest(HttpQueueHandle queue, HttpRequestId requestId, void* overlapped);

// ---- binding the API (all calls are linked in, so binding cannot fail) ----
// 1 when the version-2 calls are there.
int HttpApiLoad(void);
// Binds on first use and initialises the server use of the API; 1 on success, else 0
// after the log line "network error: HttpInitialize() failed: %u".
int HttpApiInit(void);
void HttpApiTerm(void);

// ---- settings of the layer (process-wide) ----
// Time limits in ms: an idle kept-alive connection (default 120000), a request head
// from its first byte (120000), a stalled body (120000), a stalled send (120000), the
// TLS handshake (30000). NULL restores the defaults.
struct HttpApiTimeouts {
    int idleConnection;
    int headerWait;
    int entityBody;
    int send;
    int handshake;
};
void HttpApiSetTimeouts(const HttpApiTimeouts* timeouts);
// The certificate of TLS URLs on port: the profile section's certfile, keyfile,
// rootfile and secret (see SslServerContext). A TLS port without one takes [http]'s.
uint32_t HttpSetTlsCertificate(uint16_t port, const char* section);
// Connections open now (tests wait for them to be gone).
int HttpApiConnectionCount(void);
