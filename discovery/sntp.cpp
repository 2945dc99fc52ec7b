// SNTP client (RFC 4330, NTP version 3 packets): one short thread at start-up.
#include "discovery/sntp.h"

#include "files.h"
#include "log.h"
#include "net/netsocket.h"
#include "profile.h"

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <sys/random.h>
#include <thread>
#include <unistd.h>

namespace {

const double kUnixTo1900 = 2208988800.0;  // seconds from 1900 to 1970
// Offsets larger in magnitude than this many seconds are logged as an error and never applied;
// offsets from kMinimum up to this bound are stepped into the clock, smaller ones are only logged.
const double kLimit = 900.0;
const double kMinimum = 0.1;

// Set by SntpSetClockStep and SntpSetPrivilegeCheck; null selects the built-in behaviour. Atomic,
// so a test can set them while the query thread runs.
std::atomic<SntpClockStepFn> g_step{nullptr};
std::atomic<SntpPrivilegeFn> g_privilege{nullptr};
std::atomic<uint16_t> g_port{123};

// g_threadRunning is read and written only under g_threadMutex: SntpStart sets it and ThreadMain
// clears it, so at most one query thread exists at a time and SntpWaitEnd can wait on
// g_threadEnded.
std::mutex g_threadMutex;
std::condition_variable g_threadEnded;
bool g_threadRunning = false;

int HasClockRight()
{
    // A non-zero hook result counts as the right granted.
    SntpPrivilegeFn fn = g_privilege.load();
    if (fn)
        return fn();
    return PrivilegeEnable("SeSystemtimePrivilege", 1);
}

// The nonce that identifies the reply: random, so no other host can guess it.
void Nonce(uint32_t* a, uint32_t* b)
{
    uint32_t v[2] = {0, 0};
    // A failed or short read of the random source falls back to mixing the monotonic clock with
    // the process id.
    if (getrandom(v, sizeof v, 0) != (ssize_t)sizeof v) {
        struct timespec ts;
        clock_gettime(CLOCK_MONOTONIC, &ts);
        v[0] = (uint32_t)ts.tv_nsec ^ (uint32_t)getpid();
        v[1] = (uint32_t)ts.tv_sec * 2654435761u ^ (uint32_t)ts.tv_nsec;
    }
    *a = v[0];
    *b = v[1];
}

void SntpThread()
{
    bool answered = false;
    // Tries profile keys server0 to server9 in order. It stops at the first server that answers or
    // at a local network failure; results -2 and -3 move on to the next key.
    for (int n = 0; n < 10 && !answered; n++) {
        char key[16], server[256];
        snprintf(key, sizeof key, "server%d", n);
        ProfileGetString("sntp", key, server, sizeof server);
        // An unset or empty key is skipped.
        if (!server[0])
            continue;
        double offset = 0;
        int rc = SntpQuery(server, &offset);
        if (rc == 0) {
            answered = true;
            // Example: an offset of 0.05 s is only logged, -3.2 s steps the clock back, and 1200 s
            // is refused.
            if (fabs(offset) > kLimit)
                LogPrintf("SNTP error: time adjustment to great (%.3f seconds)", offset);
            else if (fabs(offset) < kMinimum)
                LogPrintf("SNTP: no time adjustment necessary (%.3f seconds)", offset);
            else if (SntpAdjustClock(offset))
                LogPrintf("SNTP: system time adjusted by %.3f seconds", offset);
            else
                LogPrintf("SNTP error: can't adjust system time");
        } else if (rc == -1) {
            LogPrintf("SNTP: local network error");
            answered = true;  // ends without the warning below
        }
    }
    // Reached when no key is set or every configured server gave -2 or -3.
    if (!answered)
        LogPrintf("warning: can't connect to SNTP server");
}

void ThreadMain()
{
    SntpThread();
    // Clearing under the mutex means the clear cannot run before SntpStart has set the flag, even
    // when the query ends at once.
    std::lock_guard<std::mutex> g(g_threadMutex);
    g_threadRunning = false;
    g_threadEnded.notify_all();
}

} // namespace

void SntpPacketToNet(SntpPacket* p)
{
    // Converts each of the twelve words in place; the packet travels as raw bytes.
    for (uint32_t& w : p->word)
        w = htonl(w);
}

void SntpPacketToHost(SntpPacket* p)
{
    for (uint32_t& w : p->word)
        w = ntohl(w);
}

double SntpTimestamp(uint32_t seconds, uint32_t fraction)
{
    // The fraction counts units of 1/2^32 s, so 0x80000000 adds 0.5 s.
    return (double)seconds + (double)fraction / 4294967296.0;
}

double SntpNow(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    // Shifted to the 1900 epoch, so it compares directly with the server's timestamps.
    return (double)ts.tv_sec + kUnixTo1900 + (double)ts.tv_nsec / 1e9;
}

int SntpQuery(const char* server, double* offset)
{
    if (!NetInit())
        return -1;
    int s = Ip4UdpOpen(0, 0);
    if (s < 0)
        return -1;
    uint32_t address = Ip4Resolve(server);
    if (address == 0) {
        close(s);
        return -2;
    }
    SntpPacket request;
    memset(&request, 0, sizeof request);
    request.word[0] = 0x1B000000;  // leap indicator 0, version 3, mode 3 (client)
    // The nonce fills the transmit timestamp (words 10 and 11), and a server copies that into the
    // originate timestamp (words 6 and 7) of its reply, checked below. The saved copies and the
    // converted reply are both in host order.
    Nonce(&request.word[10], &request.word[11]);
    uint32_t sent10 = request.word[10], sent11 = request.word[11];
    SntpPacketToNet(&request);
    uint16_t port = g_port.load();
    if (Ip4UdpSend(s, address, port, &request, (int)sizeof request) != (int)sizeof request) {
        close(s);
        return -1;
    }
    double t1 = SntpNow();

    SntpPacket reply;
    memset(&reply, 0, sizeof reply);
    uint32_t from = 0;
    uint16_t fromPort = 0;
    // Waits up to 3 s for one datagram; t1 and t4 bracket the round trip.
    int n = Ip4UdpRecvTimeout(s, &reply, (int)sizeof reply, 3, &from, &fromPort);
    double t4 = SntpNow();
    close(s);
    if (n <= 0)
        return -2;
    // A reply shorter than 48 bytes is rejected.
    if (n < (int)sizeof reply)
        return -3;
    SntpPacketToHost(&reply);
    // Top two bits are the leap indicator, then three bits version, three bits mode and eight bits
    // stratum; a reply starting 0x1C has leap 0, version 3, mode 4.
    unsigned leap = reply.word[0] >> 30, version = (reply.word[0] >> 27) & 7,
             mode = (reply.word[0] >> 24) & 7, stratum = (reply.word[0] >> 16) & 0xFF;
    // The reply must echo the nonce, come from the queried address and be a version 3 server
    // packet.
    if (reply.word[6] != sent10 || reply.word[7] != sent11 || from != address || mode != 4 ||
        version != 3)
        return -3;
    // An unsynchronised server, a kiss-of-death (stratum 0) or no transmit time is no
    // time to set the clock by.
    if (leap == 3 || stratum == 0 || (reply.word[10] == 0 && reply.word[11] == 0))
        return -3;
    // t2 is when the server received the request, t3 when it sent the reply.
    double t2 = SntpTimestamp(reply.word[8], reply.word[9]);
    double t3 = SntpTimestamp(reply.word[10], reply.word[11]);
    // With t1 100.0, t2 105.1, t3 105.2 and t4 100.3 the offset is (5.1 + 4.9) / 2 = 5.0, the
    // local clock being 5 s behind. A null offset pointer is allowed.
    if (offset)
        *offset = ((t2 - t1) + (t3 - t4)) / 2;
    return 0;
}

int SntpAdjustClock(double offset)
{
    // A hook replaces the clock change entirely, and its result is returned as is.
    SntpClockStepFn fn = g_step.load();
    if (fn)
        return fn(offset);
    struct timespec ts;
    if (clock_gettime(CLOCK_REALTIME, &ts) != 0)
        return 0;
    // Works in whole nanoseconds, so the carry into tv_sec is exact: tv_sec 10, tv_nsec 900000000
    // and offset 0.2 give 11100000000 ns, that is 11 s and 100000000 ns.
    int64_t ns = (int64_t)ts.tv_sec * 1000000000 + ts.tv_nsec + (int64_t)llround(offset * 1e9);
    ts.tv_sec = (time_t)(ns / 1000000000);
    ts.tv_nsec = (long)(ns % 1000000000);
    return clock_settime(CLOCK_REALTIME, &ts) == 0 ? 1 : 0;
}

int SntpStart(void)
{
    // With sync off it returns 0 without logging.
    if (!ProfileGetBool("sntp", "sync"))
        return 0;
    if (!HasClockRight()) {
        LogPrintf("SNTP: user has no priviliges to adjust system time");
        return 0;
    }
    std::lock_guard<std::mutex> g(g_threadMutex);
    // A second call while the thread runs reports success without starting another thread.
    if (g_threadRunning)
        return 1;
    try {
        // The thread is detached, so its end is seen only through g_threadRunning and SntpWaitEnd.
        std::thread(ThreadMain).detach();
    } catch (...) {
        // A failed thread creation leaves g_threadRunning false.
        return 0;
    }
    // Set under the same lock that ThreadMain needs in order to clear it.
    g_threadRunning = true;
    return 1;
}

int SntpWaitEnd(int ms)
{
    std::unique_lock<std::mutex> g(g_threadMutex);
    // True as soon as the flag is false, at once when no thread was started; false after ms
    // milliseconds.
    return g_threadEnded.wait_for(g, std::chrono::milliseconds(ms), [] { return !g_threadRunning; });
}

void SntpSetClockStep(SntpClockStepFn fn)
{
    g_step = fn;
}

void SntpSetPrivilegeCheck(SntpPrivilegeFn fn)
{
    g_privilege = fn;
}

void SntpSetServerPort(uint16_t port)
{
    // Port 0 restores the standard port.
    g_port = port ? port : 123;
}
