// Call handling of the ISDN adapter: the handlers the message thread dispatches to and
// the ring thread of an offered call.
#pragma once
#include "capimsg.h"

#include <atomic>

// Start record of a ring thread: a copy of the CONNECT_IND (the thread frees it and the
// record) and the flag that releases the message thread.
struct RingStart {
    uint8_t* message;
    std::atomic<int> handedOver;
};
void ReplyConnectInd(void* start); // ring thread body

void HandleAlertConf(const uint8_t* msg, const CapiHeader* h);
void HandleConnectConf(const uint8_t* msg, const CapiHeader* h);
void HandleConnectActiveInd(const uint8_t* msg, const CapiHeader* h);
void HandleDisconnectConf(const uint8_t* msg, const CapiHeader* h);
void HandleDisconnectInd(const uint8_t* msg, const CapiHeader* h);
void HandleInfoConf(const uint8_t* msg, const CapiHeader* h);
void ReplyInfoInd(const uint8_t* msg, const CapiHeader* h);
void HandleSelectBProtocolConf(const uint8_t* msg, const CapiHeader* h);
void HandleFacilityConf(const uint8_t* msg, const CapiHeader* h);
void ReplyFacilityInd(const uint8_t* msg, const CapiHeader* h);
void HandleConnectB3Conf(const uint8_t* msg, const CapiHeader* h);
void HandleConnectB3Ind(const uint8_t* msg, const CapiHeader* h);
void HandleConnectB3ActiveInd(const uint8_t* msg, const CapiHeader* h);
void HandleDisconnectB3Conf(const uint8_t* msg, const CapiHeader* h);
void HandleDisconnectB3Ind(const uint8_t* msg, const CapiHeader* h);
void HandleDataB3Conf(const uint8_t* msg, const CapiHeader* h);
void HandleDataB3Ind(const uint8_t* msg, const CapiHeader* h);
void HandleManufacturerConf(const uint8_t* msg, const CapiHeader* h);
void ReplyManufacturerInd(const uint8_t* msg, const CapiHeader* h);

// Stops a connection's send-file output (AudioSendFile with no path).
void SendFileStop(int index);
// Frees the send-file buffer under the connection's send lock.
void SendFileReset(int index);
