// CAPI messages of the ISDN adapter: the writer that builds requests and responses,
// the reader that takes parameters from received messages without ever reading past
// the message or an element, the shared message-number counter, and one builder per
// request and response.
#pragma once
#include "capiadapter.h"

#include <cstddef>
#include <cstdint>
#include <vector>

// ---- writer --------------------------------------------------------------------------------
// A message grows with its content; its length field is written when it is finished.
struct CapiWriter {
    std::vector<uint8_t> bytes;
};
void CwBegin(CapiWriter* w, unsigned applId, uint8_t command, uint8_t subcommand, uint16_t number);
void CwByte(CapiWriter* w, uint8_t v);
void CwWord(CapiWriter* w, uint16_t v);
void CwDword(CapiWriter* w, uint32_t v);
void CwQword(CapiWriter* w, uint64_t v);
void CwStruct(CapiWriter* w, const void* data, size_t length); // escaped length from 255 on
void CwEmpty(CapiWriter* w);
void CwAppendStruct(CapiWriter* w, const CapiWriter* inner);   // inner's bytes as a struct
uint8_t* CwFinish(CapiWriter* w);                               // sets the length, returns the message

// ---- reader ---------------------------------------------------------------------------------
struct CapiReader {
    const uint8_t* data;
    size_t length;   // never read at or past this
    size_t pos;
    int bad;         // set once anything was missing; later reads give 0 and empty
};
void CrInit(CapiReader* r, const uint8_t* data, size_t length);
// Starts after the 8-byte header of a whole message; its length field bounds it.
void CrMessage(CapiReader* r, const uint8_t* message);
uint8_t CrByte(CapiReader* r);
uint16_t CrWord(CapiReader* r);
uint32_t CrDword(CapiReader* r);
uint64_t CrQword(CapiReader* r);
// Copies a struct into buf (cut to size - 1) and NUL-terminates; returns the struct's
// full length. A struct that runs past the message marks the reader bad and gives 0.
size_t CrStruct(CapiReader* r, void* buf, size_t size);
// Steps into a struct: sub reads only that struct's contents. Returns its length.
size_t CrSubStruct(CapiReader* r, CapiReader* sub);
size_t CrSkipStruct(CapiReader* r);

// Header fields of a received message.
struct CapiHeader {
    uint16_t length, applId;
    uint8_t command, subcommand;
    uint16_t number;
};
int CapiReadHeader(const uint8_t* message, CapiHeader* h); // 0 when shorter than a header

// ---- message numbers --------------------------------------------------------------------------
// 1024 at load; after 0xFFFF the next is 1024 again. Numbers below 1024 are record indexes.
uint16_t CapiNextMessageNumber();
void CapiSetMessageNumber(uint16_t next); // test seam

// ---- putting ---------------------------------------------------------------------------------
// Under the put lock; the driver's result (0 accepted).
unsigned CapiPutMessage(unsigned applId, uint8_t* message);

// ---- structures --------------------------------------------------------------------------------
// B protocol struct of a triple (NULL: voice) with the local fax station id.
void CapiWriteBProtocol(CapiWriter* w, const CapiTriple* triple, const char* faxId);
// Facility request parameter of a selector/function (value: mask or PLCI; text: digits or number).
void CapiWriteFacilityParameter(CapiWriter* w, uint16_t selector, uint16_t function, uint32_t value,
                                const char* text);

// ---- requests ----------------------------------------------------------------------------------
// Results: 0 sent; a positive driver refusal; or the builder's own refusal (negative
// AudioErrorCode, or CAPI_INFO_QUEUE_FULL for a full send window).
int32_t MakeAlertReq(int conn);
int32_t MakeConnectReq(int conn, int controller, int speechType, const char* called, const char* calling,
                       int restrict);
int32_t MakeConnectB3Req(int conn);
int32_t MakeDataB3Req(int conn, const void* data, size_t length);
int32_t MakeDisconnectB3Req(int conn);
int32_t MakeDisconnectReq(int conn);
int32_t MakeListenReq(int controller);
int32_t MakeSelectBProtocolReq(int conn, int speechType);
int32_t MakeFacilityReq(uint32_t address, uint16_t selector, uint16_t function, uint32_t value, const char* text);
// request 0: listen for extended fax information (TE-SYSTEMS extension)
int32_t MakeManufacturerReq(int controller, int request);

// Send slots of a connection (window of CAPI_SEND_WINDOW unconfirmed blocks).
int SendSlotTake(CapiConnection* c, const void* data, size_t length); // slot index, or -1
void SendSlotFree(CapiConnection* c, unsigned slot);                 // 0 when not in use
int SendSlotFreeChecked(CapiConnection* c, unsigned slot);
// A link that is gone confirms nothing more: its window is empty again.
void SendSlotsClear(CapiConnection* c);

// ---- responses (message number of the indication) ----------------------------------------------
int32_t ReplyConnectIndMsg(uint16_t number, uint32_t plci, uint16_t reject, const CapiTriple* triple,
                           const char* faxId);
int32_t ReplyConnectActiveIndMsg(uint16_t number, uint32_t plci);
int32_t ReplyConnectB3IndMsg(uint16_t number, uint32_t ncci);
int32_t ReplyConnectB3ActiveIndMsg(uint16_t number, uint32_t ncci);
int32_t ReplyDataB3IndMsg(uint16_t number, uint32_t ncci, uint16_t handle);
int32_t ReplyInfoIndMsg(uint16_t number, uint32_t plci);
int32_t ReplyDisconnectB3IndMsg(uint16_t number, uint32_t ncci);
int32_t ReplyDisconnectIndMsg(uint16_t number, uint32_t plci);
int32_t ReplyFacilityIndMsg(uint16_t number, uint32_t address, uint16_t selector, uint16_t function);
int32_t ReplyManufacturerIndMsg(uint16_t number, uint32_t controller, uint32_t manufacturerId);
