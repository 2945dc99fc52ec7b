// The listener core of the servers (web, MWTP, SMTP): a port bound on every address
// family the machine has, one accept thread per socket that waits in poll() on the
// listener and the service's stop signal, a cap on the connections served at once, and
// one thread per connection, started with a start record the service makes. The check of
// a non-local peer stays with each session: it answers in the session's protocol, after
// the TLS handshake, and for the web server by the host profile a request names.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>

struct StopSignal;
typedef struct ssl_ctx_st SSL_CTX;
typedef struct ssl_st SSL;
struct ThreadHandle;

// Families to bind; the values are the NetAddress family codes as bits.
enum { NET_LISTEN_IPV4 = 1, NET_LISTEN_IPV6 = 2, NET_LISTEN_BOTH = 3 };

// What the listeners of one service share; a static table of the service.
struct NetService {
    const char* name;            // begins its error lines: "MWTP error", "SMTP server error"
    int acceptNice;              // nice value of the accept threads
    int noDelay;                 // TCP_NODELAY on every accepted connection
    // The accept loops run while the flag is set and wake when the stop signal is
    // raised; a service whose runs each have their own gives the two hooks instead.
    std::atomic<int>* running;
    StopSignal* stopSignal;
    int (*active)(void* context);
    StopSignal* (*stop)(void* context);
    std::atomic<int>* sessions;  // connections served now; NULL: not counted
    int (*limit)(void);          // most connections at once; NULL or <= 0: no cap
    // Answers a connection over the cap; the core closes it afterwards. May be NULL.
    void (*refuse)(int sock, int tls);
    // Body of the accept threads: calls NetAcceptLoop with its parameter.
    uint32_t (*acceptThread)(void* start);
    // The start record of a connection's thread, or NULL to close it unserved.
    void* (*sessionStart)(int sock, int tls, void* context);
    // Thread body of a connection: frees its start record, closes the socket and, when
    // connections are counted, counts itself out.
    void (*sessionThread)(void* record);
    // Frees a start record whose thread could not be started.
    void (*sessionDrop)(void* record);
    // Each accept thread gets its own copy of the listener's context and frees it at
    // its end (for a context that is a reference); NULL: the context is shared as is.
    void* (*contextCopy)(void* context);
    void (*contextFree)(void* context);
    // Takes the connection without a thread of its own (it waits for its first request
    // where the service keeps its idle connections): 1 when taken, 0 to start a thread as
    // usual. Runs on the accept thread, so it must not wait. May be NULL.
    int (*sessionInline)(int sock, int tls, void* context);
};

// Start record of an accept thread (allocated by NetListen, freed by NetAcceptLoop).
struct NetAcceptStart {
    const NetService* service;
    int sock;
    uint32_t family;
    int tls;
    void* context;
};

// The start record of a connection that needs only its socket and the TLS context:
// NetSessionStartNew takes a reference on ctx (NULL: none) for the session, NULL when
// it cannot; NetSessionStartFree gives it up with the record.
struct NetSessionStart {
    int sock;
    int tls;
    SSL_CTX* ctx;
};
NetSessionStart* NetSessionStartNew(int sock, int tls, SSL_CTX* ctx);
void NetSessionStartFree(void* record);

// Binds the port on the families asked for (both share one retry window while the port
// is in use), and starts an accept thread for each socket bound. A family that cannot
// be bound is reported in one error line for the port, "<name>: unable to bind to port
// %d (ipv4[, ipv6]): <reason>", naming the program that holds the port when it can be
// found; a family the machine does not have is left out without a word. threads, when
// given, receives the IPv4 and the IPv6 accept thread (NULL where none). Returns the
// number of families now listening.
int NetListen(const NetService* service, void* context, uint16_t port, uint32_t families, int tls,
              ThreadHandle* threads[2]);

// The accept loop of one listening socket; closes it when the service stops.
uint32_t NetAcceptLoop(void* start);

// Waits for an accept thread to end (they end at once when the stop is raised) and
// gives up its handle; NULL is ignored.
void NetAcceptThreadEnd(ThreadHandle* thread);

// The families (NET_FAMILY_*) that the last NetListen of this thread asked for and could
// not listen on for a reason other than the family's absence; 0 when none. The caller's
// listening line names the family that listens when the other one failed.
uint32_t NetListenFailedFamilies();

// The programs that hold a listening TCP socket on the port in the family (0: either),
// as "name (pid N)" joined by ", " (at most three); empty when none is found or their
// descriptors cannot be read. A child that holds the socket of its parent (a fork not
// yet or never turned into a program of its own) is left out; N is the pid as this
// process sees it, and "name (in another pid namespace)" stands for a holder it cannot
// see. Returns the length written.
size_t NetPortHolders(uint16_t port, uint32_t family, char* buffer, size_t size);

// Why the port is in use, in plain words for a failure line: "address in use by " and the
// holders (NetPortHolders), else, when the port lies in the system's range for outgoing
// connections (where any connection of the machine may hold it for a while), "address
// in use (port N lies in the range A-B of outgoing connections)", else "address in use".
// Returns the length written.
size_t NetInUseText(uint16_t port, uint32_t family, char* buffer, size_t size);

// A server closing a connection after its last answer shuts its sending side and reads
// and drops what the client still sends (a pipelined request, the rest of a body) for at
// most NET_LINGER_MS and NET_LINGER_BYTES: closed with such bytes unread, the kernel
// would reset the connection and drop what of the answer it has not sent yet.
enum { NET_LINGER_MS = 2000, NET_LINGER_BYTES = 1 << 20 };

// Reads and drops what has arrived on the lingering socket, without waiting, adding to
// *dropped: 1 when nothing more is there for now (wait for more and call again), 0 when
// the client closed its side, an error came or NET_LINGER_BYTES are dropped.
int NetLingerDrain(int sock, size_t* dropped);

// Why binding the port failed with errno err, in the words of the listeners' failure
// lines: NetInUseText for a port in use, else the reason in plain words ("permission
// denied", ...). Returns the length written.
size_t NetBindFailureText(int err, uint16_t port, uint32_t family, char* buffer, size_t size);

// The server side TLS handshake of a connection within ms of real time; the session,
// or NULL with what failed: stage 1 no session (SSL_new), 2 the socket not attached
// (SSL_set_fd), 3 the handshake, with the library's error kind and the first code of
// its error queue.
struct NetTlsFailure {
    int stage;
    int kind;
    unsigned long error;
};
SSL* NetSessionTlsAccept(SSL_CTX* ctx, int sock, int ms, NetTlsFailure* failure);

// The protocol clock of a service, which tests run faster: the scale set through the
// service's seam, else the environment variable named, else 1.
struct NetClock {
    const char* env;
    std::atomic<double> scale;
};
double NetClockScale(NetClock* clock);
void NetClockSetScale(NetClock* clock, double scale);  // 0 or less: 1
// Steady time in ms, times the scale; a sleep of ms on that clock.
int64_t NetClockMs(NetClock* clock);
void NetClockSleep(NetClock* clock, int64_t ms);

// Idle keep-alive connections wait in one epoll thread instead of a thread each, so an
// idle session costs its record and its socket, not a thread and its stack. NetPark
// hands the socket over and the caller's thread ends; resume runs on a thread of its
// own with ready 1 once the socket has data or was hung up, or with ready 0 when
// timeoutMs (real time) passed or NetParkEnd was called for it. Returns 0 when the
// socket could not be parked (the caller then waits on its own thread).
typedef void (*NetParkResume)(void* record, int ready);
int NetPark(int sock, int timeoutMs, NetParkResume resume, void* record);
// Resumes every record parked with this resume function with ready 0 (a service stop)
// and returns how many there were.
int NetParkEnd(NetParkResume resume);
// Connections parked now (tests).
int NetParkedCount(void);

// ---- seams for tests ----
// Makes every accept thread start fail, as when the system has no thread to give.
void NetListenFailThreadsForTest(int fail);
