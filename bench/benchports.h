// Ports of a benchmark's servers and peers, taken as the tests take theirs
// (testsupport/portclaim.h): outside the system's range for outgoing connections (a
// load generator's connections never take one before the server binds it), none of the
// demo's, and claimed among the build's tests and benchmarks while the benchmark runs.
#pragma once
#include <unistd.h>

#include <string>

#include "../testsupport/portclaim.h"

// A free loopback port below 32768 (the web server's host profiles take no higher one);
// 0 when none is free.
inline int BenchPort()
{
    return portclaim::Take(std::string(ORVA_BINARY_DIR) + "/testtmp/ports", getpid(), 32767);
}

// The profile sections that give every listener of a server the benchmark starts a port
// of its own, so that it never takes the demo's or the defaults.
inline std::string BenchListenerPorts()
{
    return "[mwtp]\nport=" + std::to_string(BenchPort()) + "\nsslport=" + std::to_string(BenchPort()) +
           "\n[mwtp2]\nport=" + std::to_string(BenchPort()) + "\nsslport=" + std::to_string(BenchPort()) +
           "\n[webrtc]\nport=" + std::to_string(BenchPort()) + "\n[smtpd]\nport=" + std::to_string(BenchPort()) +
           "\nsslport=" + std::to_string(BenchPort()) + "\n";
}
