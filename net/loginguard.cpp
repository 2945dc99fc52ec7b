// Failed logins per peer: a wait that grows with each failure and ends with a login
// whose password was accepted.
#include "net/loginguard.h"

#include "log.h"

#include <chrono>
#include <condition_variable>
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
const int64_t kOutcomeWaitMs = 30000;      // longest wait for the outcome of a first login
const size_t kMaxPeers = 4096;

struct Peer {
    uint32_t failures = 0;
    int64_t next = 0;     // the next login is checked no earlier
    int64_t last = 0;     // time of the last outcome (or of the first login)
    uint32_t pending = 0; // logins let in whose outcome is not known yet
    bool trusted = false; // the last outcome was an accepted password
};

std::mutex g_lock;
std::condition_variable g_outcome;  // an outcome was noted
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

// The record of the peer with this key, made when it has none.
Peer& PeerMade(const std::string& key, int64_t now)
{
    auto it = g_peers.find(key);
    if (it == g_peers.end()) {
        MakeRoom(now);
        it = g_peers.emplace(key, Peer()).first;
    }
    return it->second;
}

} // namespace

int LoginGuardEnter(const NetAddress* peer)
{
    std::string key = Key(peer);
    std::unique_lock<std::mutex> g(g_lock);
    auto outcomeBy = std::chrono::steady_clock::now() + std::chrono::milliseconds(kOutcomeWaitMs);
    bool outcomeWaited = false;
    int64_t wait;
    for (;;) {
        int64_t now = g_now();
        auto it = g_peers.find(key);
        if (it == g_peers.end()) {
            MakeRoom(now);
            Peer& p = g_peers.emplace(key, Peer()).first->second;
            p.last = now;
            p.pending = 1;
            return 1;
        }
        Peer& p = it->second;
        if (Stale(p, now))
            p = Peer();
        if (p.failures == 0 && (p.trusted || p.pending == 0)) {
            ++p.pending;
            return 1;
        }
        if (p.failures == 0 && !outcomeWaited) {
            // The peer's first login is being checked: had the others gone along, a
            // burst would be checked in full before its first failure counted.
            outcomeWaited = g_outcome.wait_until(g, outcomeBy) == std::cv_status::timeout;
            continue;
        }
        int64_t turn = p.next > now ? p.next : now;
        wait = turn - now;
        if (wait > kMaxQueueMs)
            return 0;
        // The next login waits as if this one and all before it still open failed.
        p.next = turn + WaitAfter(p.failures + p.pending + 1);
        ++p.pending;
        break;
    }
    if (wait <= 0)
        return 1;
    if (g_sleep == RealSleep) {
        // An accepted password of the peer meanwhile ends the wait.
        g_outcome.wait_for(g, std::chrono::milliseconds(wait), [&] {
            auto it = g_peers.find(key);
            return it != g_peers.end() && it->second.trusted;
        });
        return 1;
    }
    void (*sleep)(int64_t) = g_sleep;
    g.unlock();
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
        Peer& p = PeerMade(Key(peer), now);
        if (Stale(p, now))
            p = Peer();
        if (p.failures < 1000)
            ++p.failures;
        if (p.pending)
            --p.pending;
        p.trusted = false;
        p.last = now;
        wait = WaitAfter(p.failures);
        if (p.next < now + wait)
            p.next = now + wait;
        failures = p.failures;
    }
    g_outcome.notify_all();
    char text[64] = "";
    if (peer)
        AddrToText(text, sizeof text, peer);
    LogPrintf("%s login failed from %s (%u in a row): its next login waits %u s", what ? what : "",
              text, failures, (unsigned)(wait / 1000));
}

void LoginGuardPassed(const NetAddress* peer)
{
    {
        std::lock_guard<std::mutex> g(g_lock);
        int64_t now = g_now();
        Peer& p = PeerMade(Key(peer), now);
        uint32_t pending = p.pending ? p.pending - 1 : 0;
        p = Peer();
        p.pending = pending;
        p.trusted = true;
        p.last = now;
    }
    g_outcome.notify_all();
}

void LoginGuardUnchecked(const NetAddress* peer)
{
    {
        std::lock_guard<std::mutex> g(g_lock);
        auto it = g_peers.find(Key(peer));
        if (it == g_peers.end())
            return;
        Peer& p = it->second;
        if (p.pending)
            --p.pending;
        // The turns reserved as if this login failed go back to the rule of the real
        // failures once no other login is open; a peer with nothing against it and
        // nothing open needs no record.
        if (!p.pending && p.failures)
            p.next = p.last + WaitAfter(p.failures);
        else if (!p.pending && !p.trusted)
            g_peers.erase(it);
    }
    g_outcome.notify_all();
}

void LoginGuardNoteJob(const NetAddress* peer, int32_t status, int passed, const char* what)
{
    if (passed)
        LoginGuardPassed(peer);
    else if (status == 401 || status == 403)
        LoginGuardFailed(peer, what);
    else
        LoginGuardUnchecked(peer);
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
