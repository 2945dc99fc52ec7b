// The request layer's calls; see httpapi.h.
#include "httpapi.h"

#include <strings.h>

namespace {
// HttpVerbName indexes this table directly by verb number, so verb 4 gives "GET", and inserting or
// moving an entry renames every verb after it.
const char* const kVerbNames[] = {"Unparsed", "Unknown", "Invalid", "OPTIONS", "GET", "HEAD", "POST",
                                  "PUT", "DELETE", "TRACE", "CONNECT", "TRACK", "MOVE", "COPY",
                                  "PROPFIND", "PROPPATCH", "MKCOL", "LOCK", "UNLOCK", "SEARCH"};
}

const char* HttpVerbName(uint32_t verb)
{
    // A verb at or above HttpVerbMaximum gets "Unknown", the same text as entry 1.
    return verb < HttpVerbMaximum ? kVerbNames[verb] : "Unknown";
}

const char* HttpRequestHeaderValue(const HttpRequest* request, const char* name)
{
    // A linear scan with a case-insensitive name compare: the first matching header wins, so a
    // repeated header yields only its first value. The request must not be null, since its fields
    // are read directly.
    for (uint32_t i = 0; i < request->headerCount; i++)
        if (strcasecmp(request->headers[i].name, name) == 0)
            return request->headers[i].value;
    return nullptr;
}

// Initialization and every create call report not initialized, and each call taking a session, URL
// group, queue or request handle reports an invalid handle for any value. Terminate and the
// close-free calls report success.
uint32_t HttpInitialize(uint32_t, uint32_t, void*) { return HTTPAPI_ERROR_NOT_INITIALIZED; }
uint32_t HttpTerminate(uint32_t, void*) { return HTTPAPI_OK; }
uint32_t HttpCreateServerSession(uint32_t, HttpServerSessionId*, uint32_t) { return HTTPAPI_ERROR_NOT_INITIALIZED; }
uint32_t HttpCloseServerSession(HttpServerSessionId) { return HTTPAPI_ERROR_INVALID_HANDLE; }
uint32_t HttpCreateUrlGroup(HttpServerSessionId, HttpUrlGroupId*, uint32_t) { return HTTPAPI_ERROR_INVALID_HANDLE; }
uint32_t HttpCloseUrlGroup(HttpUrlGroupId) { return HTTPAPI_ERROR_INVALID_HANDLE; }
uint32_t HttpSetUrlGroupProperty(HttpUrlGroupId, uint32_t, const void*, uint32_t) { return HTTPAPI_ERROR_INVALID_HANDLE; }
uint32_t HttpAddUrlToUrlGroup(HttpUrlGroupId, const char*, HttpUrlContext, uint32_t) { return HTTPAPI_ERROR_INVALID_HANDLE; }
uint32_t HttpRemoveUrlFromUrlGroup(HttpUrlGroupId, const char*, uint32_t) { return HTTPAPI_ERROR_INVALID_HANDLE; }
uint32_t HttpCreateRequestQueue(uint32_t, const char*, void*, uint32_t, HttpQueueHandle*) { return HTTPAPI_ERROR_NOT_INITIALIZED; }
uint32_t HttpShutdownRequestQueue(HttpQueueHandle) { return HTTPAPI_ERROR_INVALID_HANDLE; }
uint32_t HttpCloseRequestQueue(HttpQueueHandle) { return HTTPAPI_ERROR_INVALID_HANDLE; }
uint32_t HttpReceiveHttpRequest(HttpQueueHandle, HttpRequestId, uint32_t, HttpRequest*, uint32_t, uint32_t*, void*) { return HTTPAPI_ERROR_INVALID_HANDLE; }
uint32_t HttpReceiveRequestEntityBody(HttpQueueHandle, HttpRequestId, uint32_t, void*, uint32_t, uint32_t*, void*) { return HTTPAPI_ERROR_INVALID_HANDLE; }
uint32_t HttpSendHttpResponse(HttpQueueHandle, HttpRequestId, uint32_t, const HttpResponse*, void*, uint32_t*, void*, uint32_t, void*, void*) { return HTTPAPI_ERROR_INVALID_HANDLE; }
uint32_t HttpCancelHttpRequest(HttpQueueHandle, HttpRequestId, void*) { return HTTPAPI_ERROR_INVALID_HANDLE; }
// Loading reports 1 while HttpApiInit reports 0.
int HttpApiLoad(void) { return 1; }
int HttpApiInit(void) { return 0; }
void HttpApiTerm(void) {}
void HttpApiSetTimeouts(const HttpApiTimeouts*) {}
// The port and certificate name are ignored, yet the call returns HTTPAPI_OK.
uint32_t HttpSetTlsCertificate(uint16_t, const char*) { return HTTPAPI_OK; }
// Always 0, since no connection is ever accepted here.
int HttpApiConnectionCount(void) { return 0; }
