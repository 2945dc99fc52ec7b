// Stand-ins for the HTTP helpers the CGI runner and the database pages call, until
// the real ones land; just enough for their tests.
#include "httputil.h"

#include <cstdarg>
#include <cstdio>
#include <ctime>

#include "log.h"
#include "netsocket.h"

// The error page folder is ignored. The reply is a bare head with no body. The status is returned
// so that callers can pass it on as their own result.
int HttpSendError(int sock, SSL* tls, const char* errorPageFolder, int status)
{
    (void)errorPageFolder;
    // Only 408 and 500 get a reason phrase. Any other status is sent as "Unknown".
    const char* text = status == 408 ? "Request timeout" : status == 500 ? "Internal Server Error" : "Unknown";
    char line[128];
    int n = snprintf(line, sizeof line, "HTTP/1.1 %d %s\r\nContent-Length: 0\r\n\r\n", status, text);
    NetSend(sock, tls, line, n);
    return status;
}

char* HttpFormatNow(char* buffer, size_t size)
{
    time_t now = time(nullptr);
    struct tm t;
    gmtime_r(&now, &t);
    // Formats the time as an HTTP date in UTC. A buffer that is too small leaves the contents
    // unspecified.
    strftime(buffer, size, "%a, %d %b %Y %H:%M:%S GMT", &t);
    return buffer;
}

void HttpLog(const char* peer, const char* format, ...)
{
    char message[1024];
    va_list args;
    va_start(args, format);
    vsnprintf(message, sizeof message, format, args);
    va_end(args);
    char path[4096];
    // The file is opened and closed for each entry, so lines are appended in order even across
    // restarts. A file that cannot be opened drops the entry silently.
    FILE* f = fopen(LogFilePath(path, sizeof path, "http.log"), "a");
    if (!f)
        return;
    time_t now = time(nullptr);
    struct tm t;
    localtime_r(&now, &t);
    // The timestamp is local time as day.month.year, for example [05.03.2024 14:07:09].
    fprintf(f, "[%02d.%02d.%04d %02d:%02d:%02d] %s\t%s\n", t.tm_mday, t.tm_mon + 1, t.tm_year + 1900, t.tm_hour,
            t.tm_min, t.tm_sec, peer ? peer : "", message);
    fclose(f);
}
