// HTTP helpers shared by the web servers, the CGI runner and the SSDP responder:
// status responses with error pages, HTTP dates, http.log and .htaccess rules.
#pragma once
#include <cstddef>
#include <cstdint>

typedef struct ssl_st SSL;

// Sends a complete status response; errorPageFolder is the host's document root, or
// NULL for no error pages. Returns status.
int HttpSendError(int sock, SSL* tls, const char* errorPageFolder, int status);
const char* HttpStatusText(int status);
char* HttpFormatNow(char* buffer, size_t size);
// fileTime: 100-ns units since 1601, UTC.
char* HttpFormatFileTime(uint64_t fileTime, char* buffer, size_t size);
char* HttpFormatFileDate(const char* path, char* buffer, size_t size);
uint64_t FileGetModTime(const char* path);
uint64_t HttpParseDate(const char* text);

// http.log lines are queued and written in batches within a short delay, in the order
// logged; HttpLogFlush returns once every line logged before it is in the file (the web
// server flushes at its stop, and the queue at the process's exit).
void HttpLogFlush(void);
// One http.log line; peer may be NULL.
void HttpLog(const char* peer, const char* format, ...) __attribute__((format(printf, 2, 3)));
// One http.log line without a peer: "[time] message".
void HttpLogPlain(const char* format, ...) __attribute__((format(printf, 1, 2)));

int HtaccessRewrite(const char* htaccessPath, const char* url, char* result, size_t size);
int HtaccessCharset(const char* htaccessPath, const char* filePath, char* charset, size_t size);
int HtaccessErrorDocument(const char* htaccessPath, int status, char* result, size_t size);
int RegexMatch(const char* text, const char* pattern);
int RegexReplace(char* result, size_t size, const char* text, const char* pattern,
                 const char* replacement);
