// CGI runner: the request's name/value list, the query-string parser, the program's
// environment and the run that turns a program's output into an HTTP response. Used by
// both web servers and the SSDP responder.
#pragma once
#include <cstddef>
#include <cstdint>

typedef struct ssl_st SSL;
struct ByteBuffer;

// Name/value list owned by one request. values[i] NULL: present without value.
// sizes[i] 0: text value; otherwise a binary value of that many bytes.
struct CgiVars {
    uint32_t count;
    char** names;
    char** values;
    uint32_t* sizes;
};

void NameValueInit(CgiVars* list);
void NameValueFree(CgiVars* list);
// Replacing an entry (names compared without case) keeps its place and takes the new
// spelling of the name with the new value.
void NameValueSet(CgiVars* list, const char* name, const void* value, uint32_t size);
void NameValueSetInt(CgiVars* list, const char* name, int64_t number);
const char* NameValueGet(const CgiVars* list, const char* name, uint32_t* size);
const char* NameValueGetText(const CgiVars* list, const char* name);
void NameValueMerge(CgiVars* destination, const CgiVars* source);
void NameValueDump(const CgiVars* list);
void NameValueToLatin1(CgiVars* list);

// Adds the query's parameters straight to the request's list (not through a list of
// their own and NameValueMerge): only names matching [a-z][a-z0-9_]{0,31} are taken,
// and a parameter never replaces a variable the server set (only an earlier
// parameter of the same spelling), so a request cannot set PHPRC, LD_PRELOAD or a
// header variable of the program's environment.
void QueryStringParse(CgiVars* list, const char* query);
void CgiMapPathVars(CgiVars* list);
// NULL-terminated environment for execve; free with CgiFreeEnvironment. It holds the
// variables of our own environment that programs need (SpawnEnvironment) followed by
// the list; a list variable never replaces or shadows one of our own.
char** CgiBuildEnvironment(const CgiVars* list);
void CgiFreeEnvironment(char** environment);
size_t BufReadLine(const char* data, size_t length, char* line, size_t lineSize);

// Runs argv[0] (no shell; argv[1..] may be NULL-terminated extra arguments) with the
// list as its environment and body on standard input, and answers the request on
// sock/tls. Returns the status (200, 408 or 500).
int CgiRunProcess(int sock, SSL* tls, CgiVars* list, const char* const* argv, const void* body,
                  size_t bodyLength);

// 1 when a request parameter may have this name: [a-z][a-z0-9_]{0,31}, and not ending
// in "_proxy".
int CgiParamNameValid(const char* name);

// Most output a program may give; a program that writes more is ended (500).
#define CGI_OUTPUT_LIMIT ((size_t)256 << 20)

// The run of CgiRunProcess without the answer, for a server that answers in its own
// way: starts the program, feeds it the body while collecting its standard output and
// standard error into output, and ends it at the idle limit. 200, 408 (idle limit) or
// 500 (not started, output over the limit, an interim 1xx status or a malformed status
// line in the program's head, or output without a head); the http.log lines are written here, with the peer's address (REMOTE_ADDR)
// when peerInLog is not 0, else without a peer column.
int CgiCollectOutput(const CgiVars* list, const char* const* argv, const void* body, size_t bodyLength,
                     ByteBuffer* output, int peerInLog);
// Whether a program's output is no answer a client can take: the 1xx code it names, -1
// for a status line that is not "HTTP/1.x nnn" or "Status: nnn", -2 for output that does
// not begin with a head (header lines up to an empty line; empty output and output that
// begins with the empty line have an empty one), 0 when it is fine (CgiCollectOutput
// answers 500 for all others).
int CgiOutputStatusError(const void* data, size_t length);
// Sends a collected output as the HTTP response: the program's status line or header
// lines, the Content-Length the server counts, Content-Type, Server, Date and the body.
// 1 when everything was sent.
int CgiSendOutput(int sock, SSL* tls, const void* data, size_t length);

// Test seams: the summed idle time after which a program is ended (0 = 120000 ms), and
// the output limit (0 = CGI_OUTPUT_LIMIT).
void CgiSetIdleLimit(uint32_t ms);
void CgiSetOutputLimit(size_t bytes);
