// MWTP/2: the MWTP job protocol carried in HTTP requests through the in-process
// HTTP Server API layer (web/httpapi). Job fields come from "X-MW-" request headers;
// each job is answered once, with its final status, when the dialog has ended it.
#pragma once
#include <cstddef>
#include <cstdint>

#include "mwtp/mwtpjob.h"

struct Mwtp2Transport;

extern "C" {
// The transport, or NULL after logging the step that failed.
Mwtp2Transport* Mwtp2Start(void);
// Adds "http[s]://host:port/" (or "http[s]://*:port/" without a host); 1 on success.
// error, when given, gets the layer's error code of a failure.
int Mwtp2AddUrl(Mwtp2Transport* transport, const char* host, int port, int tls, uint64_t context,
                uint32_t* error = nullptr);
// Starts the request thread, which hands each request to a thread of its own; 1 on
// success.
int Mwtp2StartThread(Mwtp2Transport* transport);
// Closes the queue, waits for the request thread and the requests under way, closes
// group and session and frees the record; 1 (0 for NULL).
int Mwtp2Stop(Mwtp2Transport* transport);
}

// ---- the parts of a request that need no transport (tests use them directly) ----

// Bits of authType and of the X-MW-Auth header.
enum { MWTP2_AUTH_PASSWORD = 1, MWTP2_AUTH_ACCOUNT = 2 };

// What the request's headers ask beyond the job fields.
struct Mwtp2Request {
    uint32_t requiredAuth;   // X-MW-Auth
    uint64_t contentLength;  // Content-Length
    int badContentLength;    // Content-Length not a plain decimal number
};

// Copies a request header's name and value, each cut to its buffer's size less one.
struct HttpRequestHeader;
void Mwtp2GetHeader(const HttpRequestHeader* header, char* name, size_t nameSize, char* value, size_t valueSize);

// Takes one request header into the job (names compared without case; values cut to
// 255 characters, then to the field). Unknown headers are ignored.
void Mwtp2TakeHeader(MwtpJob* job, Mwtp2Request* request, const char* name, const char* value);

// Result of the account authentication the layer did for a request.
enum Mwtp2AccountState {
    MWTP2_ACCOUNT_NONE = 0,    // no credentials offered
    MWTP2_ACCOUNT_OK = 1,      // authenticated: account and domain known
    MWTP2_ACCOUNT_FAILED = 2,  // credentials offered and refused
};

// Decides a job request's authentication: 0 to go on, else 401 or 403. account()
// is asked only when the request needs it; on success it has filled account,
// domain and sid of the job.
int Mwtp2Authorize(MwtpJob* job, uint32_t requiredAuth, Mwtp2AccountState (*account)(void* ctx, MwtpJob* job),
                   void* ctx);

// The client list's row name: user, "domain/account" or account.
void Mwtp2ClientName(const MwtpJob* job, char* name, size_t size);

// 1 when the path names a job target: service 101 or 102 in *service, else 100.
int Mwtp2Target(const char* target, uint32_t* service);
