// Call handling of the ISDN adapter: the handlers the message thread dispatches to,
// the ring thread of an offered call, audio data and DTMF (capidata.cpp) and the
// supplementary services (capisupp.cpp).
#pragma once
#include "capimsg.h"

// A CONNECT_IND on the message thread: the offer's record is taken and filled, then its
// ring thread (ReplyConnectInd) rings and answers it; the message thread never waits.
void OfferConnectInd(const uint8_t* msg, const CapiHeader* h);
void ReplyConnectInd(void* job); // ring thread body
// Refuses an offer that no ring thread can take (user busy), so it never hangs.
void RejectOffer(const uint8_t* msg, const CapiHeader* h);

// ---- calls (capicalls.cpp) ---------------------------------------------------------------
void HandleAlertConf(const uint8_t* msg, const CapiHeader* h);
void HandleConnectConf(const uint8_t* msg, const CapiHeader* h);
void HandleConnectActiveInd(const uint8_t* msg, const CapiHeader* h);
void HandleDisconnectConf(const uint8_t* msg, const CapiHeader* h);
void HandleDisconnectInd(const uint8_t* msg, const CapiHeader* h);
void HandleInfoConf(const uint8_t* msg, const CapiHeader* h);
void ReplyInfoInd(const uint8_t* msg, const CapiHeader* h);
void HandleSelectBProtocolConf(const uint8_t* msg, const CapiHeader* h);
void HandleConnectB3Conf(const uint8_t* msg, const CapiHeader* h);
void HandleConnectB3Ind(const uint8_t* msg, const CapiHeader* h);
void HandleConnectB3ActiveInd(const uint8_t* msg, const CapiHeader* h);
void HandleDisconnectB3Conf(const uint8_t* msg, const CapiHeader* h);
void HandleDisconnectB3Ind(const uint8_t* msg, const CapiHeader* h);

// Dialled number: target_prefix before numbers of at least needs_prefix_len characters.
void DialPrefix(const char* number, char* out, size_t size);
// Listening controller with the most free B-channels (first on a tie); 0 when none.
int FindController();
void LogConnectionStatistics(int index);
// Sends AUDIOCB_CALL with the record's numbers (public state 4, start time set).
void ReportCallConnected(int index);

// Divisor of the ring waits (test seam: ORVA_CAPI_TIME_SCALE, default 1).
double CapiTimeScale();

// ---- data and DTMF (capidata.cpp) ----------------------------------------------------------
void HandleDataB3Conf(const uint8_t* msg, const CapiHeader* h);
void HandleDataB3Ind(const uint8_t* msg, const CapiHeader* h);
// Stops a connection's send-file output (AudioSendFile with no path).
void SendFileStop(int index);
// Forgets the prompts kept in the line format (the adapter closes).
void PromptCacheClear();
// The same without waiting for the sender to end; SendFileStopped waits for it later.
void SendFileStopSoon(int index);
// Waits (at most 1000 ms) for a sender that SendFileStopSoon left ending.
void SendFileStopped(int index);
// Frees the send-file buffer under the connection's send lock.
void SendFileReset(int index);
// Starts DTMF listening on a voice call whose B3 link just became active.
void DtmfListenStart(int index);
void HandleDtmfConf(int conn, uint16_t info, const uint8_t* param, size_t length);
void ReplyDtmfInd(const uint8_t* msg, const CapiHeader* h, uint32_t address, const uint8_t* param, size_t length);
// Line bytes to 16-bit samples with the receive volume, and back with the send volume.
void AlawToLinear(int conn, const uint8_t* line, int16_t* target, int count);
void LinearToAlaw(int conn, const int16_t* samples, uint8_t* target, int count);
// AudioSendData without the export's handle checks; used by the sender thread.
int32_t SendDataBlock(int conn, const void* data, int32_t count, uint32_t audioType);

// ---- supplementary services (capisupp.cpp) -------------------------------------------------
void HandleFacilityConf(const uint8_t* msg, const CapiHeader* h);
void ReplyFacilityInd(const uint8_t* msg, const CapiHeader* h);
void HandleManufacturerConf(const uint8_t* msg, const CapiHeader* h);
void ReplyManufacturerInd(const uint8_t* msg, const CapiHeader* h);
