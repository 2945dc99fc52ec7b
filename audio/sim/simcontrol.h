// Control socket of the simulated line: text commands, one reply line each.
#pragma once
#include <cstdint>
#include <vector>

// Listens on a Unix socket at path (owner-only); 1 when listening.
int SimControlStart(const char* path);
// Stops listening, ends every session and removes the socket file.
void SimControlStop();

// Everything sent on a connection so far and its unit (2 voice samples, 1 bytes).
int SimSentBytes(int conn, std::vector<uint8_t>& out, int* unit);
