// Ports the tests and benchmarks hand to servers and peers. A port the kernel calls free
// now is bound by the server only later, so two things must not take it in between:
// - a program that lets the system pick a port (another test's server, a peer, a load
//   generator, an outgoing connection): the ports handed out lie outside the system's
//   range for those (/proc/sys/net/ipv4/ip_local_port_range), where the system never
//   picks one;
// - another program doing the same: each port handed out is claimed by a file in the
//   build's claims folder naming the program that holds it. The claim holds while that
//   program lives (and a while after, for connections of the port still in TIME_WAIT);
//   claims are taken under a lock, so programs running side by side never share a port
//   (testsupport/testports.py claims the same way for the Python peers).
// The demo's ports are never handed out: a running demo and the tests must not meet.
#pragma once
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <iterator>
#include <mutex>
#include <random>
#include <string>
#include <vector>

namespace portclaim {

const int kDemoPorts[] = {8080, 8090, 7667, 7668, 8668, 8669, 8888, 2525, 2587};
constexpr int kAfterLifeSec = 120;

inline void LocalPortRange(int* low, int* high)
{
    *low = 32768;
    *high = 60999;
    FILE* f = fopen("/proc/sys/net/ipv4/ip_local_port_range", "r");
    if (!f)
        return;
    int a = 0, b = 0;
    if (fscanf(f, "%d %d", &a, &b) == 2 && a > 0 && b >= a) {
        *low = a;
        *high = b;
    }
    fclose(f);
}

struct Span {
    int first, last;
};

// Where the ports come from: up to ceiling, outside the system's range, from 20000 up
// (clear of the usual services) unless that leaves too few.
inline std::vector<Span> Spans(int ceiling)
{
    int low, high;
    LocalPortRange(&low, &high);
    std::vector<Span> spans;
    for (int floor : {20000, 1024}) {
        spans.clear();
        int total = 0;
        auto add = [&](int a, int b) {
            if (a <= b) {
                spans.push_back({a, b});
                total += b - a + 1;
            }
        };
        add(floor, std::min(low - 1, ceiling));
        add(std::max(high + 1, floor), ceiling);
        if (total >= 1000)
            break;
    }
    return spans;
}

inline bool Bindable(int af, int port)
{
    int s = socket(af, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0)
        return af == AF_INET6;  // no IPv6 at all: nothing to collide with
    int one = 1;
    setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    bool ok;
    if (af == AF_INET) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons((uint16_t)port);
        ok = bind(s, (sockaddr*)&a, sizeof a) == 0;
    } else {
        setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
        sockaddr_in6 a{};
        a.sin6_family = AF_INET6;
        a.sin6_port = htons((uint16_t)port);
        ok = bind(s, (sockaddr*)&a, sizeof a) == 0;
    }
    close(s);
    return ok;
}

inline bool Alive(long pid)
{
    return pid > 0 && (kill((pid_t)pid, 0) == 0 || errno == EPERM);
}

// Claims the port in folder for the program owner; false when another one holds it.
inline bool Claim(const std::string& folder, int port, pid_t owner)
{
    size_t slash = folder.rfind('/');
    if (slash != std::string::npos && slash > 0)
        mkdir(folder.substr(0, slash).c_str(), 0700);
    mkdir(folder.c_str(), 0700);
    int lock = open((folder + "/.lock").c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600);
    if (lock < 0)
        return true;  // nowhere to claim it: the kernel's word alone
    while (flock(lock, LOCK_EX) != 0 && errno == EINTR) {
    }
    std::string file = folder + "/" + std::to_string(port);
    bool taken = false;
    struct stat st;
    if (stat(file.c_str(), &st) == 0) {
        long holder = 0;
        if (FILE* f = fopen(file.c_str(), "r")) {
            if (fscanf(f, "%ld", &holder) != 1)
                holder = 0;
            fclose(f);
        }
        taken = Alive(holder) || time(nullptr) - st.st_mtime < kAfterLifeSec;
    }
    if (!taken) {
        if (FILE* f = fopen(file.c_str(), "w")) {
            fprintf(f, "%ld\n", (long)owner);
            fclose(f);
        }
    }
    close(lock);  // ends the lock
    return !taken;
}

// A port up to ceiling, free now in both families, claimed for owner; 0 when none was found.
inline int Take(const std::string& folder, pid_t owner, int ceiling)
{
    static std::mutex mutex;
    static std::mt19937 rng((unsigned)getpid() * 7919u + (unsigned)time(nullptr));
    std::vector<Span> spans = Spans(ceiling);
    int total = 0;
    for (const Span& s : spans)
        total += s.last - s.first + 1;
    for (int i = 0; total > 0 && i < 1000; i++) {
        int pick;
        {
            std::lock_guard<std::mutex> g(mutex);
            pick = (int)(rng() % (unsigned)total);
        }
        int port = 0;
        for (const Span& s : spans) {
            if (pick <= s.last - s.first) {
                port = s.first + pick;
                break;
            }
            pick -= s.last - s.first + 1;
        }
        if (std::find(std::begin(kDemoPorts), std::end(kDemoPorts), port) != std::end(kDemoPorts))
            continue;
        if (Bindable(AF_INET, port) && Bindable(AF_INET6, port) && Claim(folder, port, owner))
            return port;
    }
    return 0;
}

}  // namespace portclaim
