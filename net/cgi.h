// CGI runner: the request's name/value list, the query-string parser, the program's
// environment and the run that turns a program's output into an HTTP response. Used by
// both web servers and the SSDP responder.
#pragma once
#include <cstddef>
#include <cstdint>

typedef struct ssl_st SSL;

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
void NameValueSet(CgiVars* list, const char* name, const void* value, uint32_t size);
void NameValueSetInt(CgiVars* list, const char* name, int64_t number);
const char* NameValueGet(const CgiVars* list, const char* name, uint32_t* size);
const char* NameValueGetText(const CgiVars* list, const char* name);
void NameValueMerge(CgiVars* destination, const CgiVars* source);
void NameValueDump(const CgiVars* list);
void NameValueToLatin1(CgiVars* list);

void QueryStringParse(CgiVars* list, const char* query);
void CgiMapPathVars(CgiVars* list);
// NULL-terminated environment for execve; free with CgiFreeEnvironment.
char** CgiBuildEnvironment(const CgiVars* list);
void CgiFreeEnvironment(char** environment);
size_t BufReadLine(const char* data, size_t length, char* line, size_t lineSize);

// Runs argv[0] (no shell; argv[1..] may be NULL-terminated extra arguments) with the
// list as its environment and body on standard input, and answers the request on
// sock/tls. Returns the status (200, 408 or 500).
int CgiRunProcess(int sock, SSL* tls, CgiVars* list, const char* const* argv, const void* body,
                  size_t bodyLength);
