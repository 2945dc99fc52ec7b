// Failed logins per peer: a wait that grows with each failure and ends with a success.
#include "net/loginguard.h"

#include "log.h"

#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>

namespace {

const int64_t kFirstWaitMs = 1000;
const int64_t kMaxWaitMs = 30000;   // the wait stops growing here
const int64_t kMaxQueueMs = 60000;  // a turn further ahead is refused at once
const int64_t kForgetMs = 15 * 60 * 1000;  // failures this old count no more
const size_t kMaxPeers = 4096;

struct Peer {
    uint32_t failures = 0;
    int64_t next = 0;  // the next login is checked no earlier
    int64_t last = 0;  // time of the last failure
};

std::mutex g_lock;
std::unordered_map<std::string, Peer> g_peers;

int64_t RealNow()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

void RealSleep(int64_t ms)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

int64_t (*g_now)(void) = RealNow;
void (*g_sleep)(int64_t) = RealSleep;

// IPv4 by its address, IPv6 by its /64: one host holds a whole /64.
std::string Key(const NetAddress* peer)
{
    if (!peer)
        return std::string();
    static const uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    if (peer->family == NET_FAMILY_IPV4)
        return std::string("4", 1) + std::string((const char*)peer->address, 4);
    if (peer->family == NET_FAMILY_IPV6) {
        if (memcmp(peer->address, kMapped, sizeof kMapped) == 0)
            return std::string("4", 1) + std::string((const char*)peer->address + 12, 4);
        return std::string("6", 1) + std::string((const char*)peer->address, 8);
    }
    return std::string();
}

int64_t WaitAfter(uint32_t failures)
{
    int64_t w = kFirstWaitMs;
    for (uint32_t i = 1; i < failures && w < kMaxWaitMs; ++i)
        w *= 2;
    return w < kMaxWaitMs ? w : kMaxWaitMs;
}

bool Stale(const Peer& p, int64_t now)
{
    return now - p.last > kForgetMs && p.next <= now;
}

// Room for one more peer: stale peers go first, then the one whose failure is oldest.
void MakeRoom(int64_t now)
{
    if (g_peers.size() < kMaxPeers)
        return;
    for (auto it = g_peers.begin(); it != g_peers.end();)
        it = Stale(it->second, now) ? g_peers.erase(it) : std::next(it);
    if (g_peers.size() < kMaxPeers)
        return;
    auto oldest = g_peers.begin();
    for (auto it = g_peers.begin(); it != g_peers.end(); ++it)
        if (it->second.last < oldest->second.last)
            oldest = it;
    g_peers.erase(oldest);
}

} // namespace

int LoginGuardEnter(const NetAddress* peer)
{
    int64_t wait;
    void (*sleep)(int64_t);
    {
        std::lock_guard<std::mutex> g(g_lock);
        auto it = g_peers.find(Key(peer));
        if (it == g_peers.end())
            return 1;
        int64_t now = g_now();
        Peer& p = it->second;
        if (Stale(p, now)) {
            g_peers.erase(it);
            return 1;
        }
        int64_t turn = p.next > now ? p.next : now;
        wait = turn - now;
        if (wait > kMaxQueueMs)
            return 0;
        // The next login waits for this one's outcome as if it failed too.
        p.next = turn + WaitAfter(p.failures);
        sleep = g_sleep;
    }
    if (wait > 0)
        sleep(wait);
    return 1;
}

void LoginGuardFailed(const NetAddress* peer, const char* what)
{
    uint32_t failures;
    int64_t wait;
    {
        std::lock_guard<std::mutex> g(g_lock);
        int64_t now = g_now();
        std::string key = Key(peer);
        auto it = g_peers.find(key);
        if (it == g_peers.end()) {
            MakeRoom(now);
            it = g_peers.emplace(key, Peer()).first;
        } else if (Stale(it->second, now)) {
            it->second = Peer();
        }
        Peer& p = it->second;
        if (p.failures < 1000)
            ++p.failures;
        p.last = now;
        wait = WaitAfter(p.failures);
        if (p.next < now + wait)
            p.next = now + wait;
        failures = p.failures;
    }
    char text[64] = "";
    if (peer)
        AddrToText(text, sizeof text, peer);
    LogPrintf("%s login failed from %s (%u in a row): its next login waits %u s", what ? what : "",
              text, failures, (unsigned)(wait / 1000));
}

void LoginGuardPassed(const NetAddress* peer)
{
    std::lock_guard<std::mutex> g(g_lock);
    g_peers.erase(Key(peer));
}

void LoginGuardNoteJob(const NetAddress* peer, int32_t status, const char* what)
{
    if (status == 401 || status == 403)
        LoginGuardFailed(peer, what);
    else if ((status >= 100 && status < 300) || (status >= 600 && status < 700))
        LoginGuardPassed(peer);
}

void LoginGuardSetClock(int64_t (*nowMs)(void), void (*sleepMs)(int64_t ms))
{
    std::lock_guard<std::mutex> g(g_lock);
    g_now = nowMs ? nowMs : RealNow;
    g_sleep = sleepMs ? sleepMs : RealSleep;
}

void LoginGuardReset(void)
{
    std::lock_guard<std::mutex> g(g_lock);
    g_peers.clear();
}
