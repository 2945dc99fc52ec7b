// Reading HTTP requests on a connection, shared by the web server and the SSDP
// responder: a buffer per connection (a body or the next request read along with a head
// is not lost), waits with deadlines and a stop signal, and opening names strictly
// beneath a folder.
#pragma once
#include <cstddef>
#include <cstdint>

typedef struct ssl_st SSL;
struct HttpHeadState;

// Longest request or header line.
const size_t kHttpLineMax = 4092;

struct HttpReader {
    int sock = -1;
    SSL* tls = nullptr;
    int stopFd = -1;  // readable once the server stops; -1 for none
    int answered = 0; // requests answered on the connection
    // The connection can wait for its bytes without a thread: a read that finds nothing
    // returns HTTP_READ_NOTHING instead of waiting.
    bool nowait = false;
    // Where a request head (and its body) read in part stays while the connection
    // waits without a thread; NULL when it is read on one thread to its end.
    HttpHeadState* head = nullptr;
    size_t pos = 0, len = 0;
    char buf[16384];
};

// What a read of a nowait reader returns when nothing is there.
enum { HTTP_READ_NOTHING = -100 };

int64_t HttpNowMs();
// 1 ready, NET_TIMEOUT, NET_ERROR, or NET_CLOSED when the stop signal came (watchStop).
int HttpReaderWait(HttpReader& c, short want, int64_t deadline, bool watchStop);
// What is there into dst (at most n): bytes, NET_CLOSED, NET_ERROR or NET_TIMEOUT.
int HttpReaderRaw(HttpReader& c, char* dst, size_t n, int64_t deadline, bool watchStop);
// One line (LF or CR LF ended, the end removed): its length or a NET_ code; a line with
// a NUL in it starts with '\x01', so callers refuse it as a control byte.
int HttpReadLine(HttpReader& c, char* line, size_t size, int64_t deadline, bool watchStop);

// openat2 beneath dirFd without magic links; -1 (errno ENOENT) without a folder.
int HttpOpenBeneath(int dirFd, const char* rest, int flags);
// 1 when rest names a regular file beneath the folder.
bool HttpRegularBeneath(int dirFd, const char* rest);
// The path part of a URL is served only as plain names below its folder: 400 for a
// backslash or control byte, 404 for "." and ".." parts and for hidden names, else 0.
int HttpCheckUrlPath(const char* url);
