// WebRTC signalling server: browser clients sign in with a name, hold one long-poll
// request open for messages, send session descriptions to each other by peer id and
// sign out. One thread serves every socket.
#pragma once
#include <cstdint>

// Starts the server when [webrtc] online is yes and it does not run yet; returns 1.
int WebRtcStart(void);
// Ends the server thread (closing every socket); returns 1.
int WebRtcStop(void);
// 1 while the server listens.
int WebRtcIsRunning(void);
// The port it listens on (0 while it does not).
uint16_t WebRtcPort(void);

// Test seam: the peer time-out (30 s) and the idle-connection time-out (30 s) in ms;
// 0 keeps a value.
void WebRtcSetTimeouts(int peerMs, int idleMs);
