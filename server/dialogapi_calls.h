// Dialog API, the part that handles lines and resources: further legs, connecting,
// transferring, holding and hanging up, recording received audio, the dialog's
// database connection, the directory profile of its rule, and fax sending.
#pragma once
#include <cstdint>

#include "dialogapi.h"
#include "mwtp/mwtpjob.h"

// Fills this module's slots of the API table (the dialog table's template).
void DialogApiCallsRegister(DialogApiTable* table);

const char* CallResultText(int code);
int CallNumber(DialogRecord* rec, const char* calling, const char* called, int restrictId);
int CallNumberTimeout(DialogRecord* rec, const char* calling, const char* called, int restrictId,
                      int seconds);
int ConnectCall(DialogRecord* rec, const char* called, int restrictId);
int ConnectCallTimeout(DialogRecord* rec, const char* called, int restrictId, int seconds);
int TransferCall(DialogRecord* rec);
int HangupCall(DialogRecord* rec);
int HoldCall(DialogRecord* rec);
int RetrieveCall(DialogRecord* rec);
int RecordOpen(DialogRecord* rec, const char* file, int append);
int RecordClose(DialogRecord* rec);
int DbQuery(DialogRecord* rec, const char* sql, const char* const* params, int count);
int DbExec(DialogRecord* rec, const char* sql, const char* const* params, int count);
int DialogAdGetAttribute(DialogRecord* rec, const char* sid, const char* attribute, char* buf,
                         int size);
int DialogAdSearch(DialogRecord* rec, struct AdSearchResult* results, int maximum,
                   const char* attribute, const char* value);
int DialogAdStatus(DialogRecord* rec);
int SendFax(DialogRecord* rec, const char* number, int restrictId, MwtpJob* job);

// ---- internal ----
// A further leg in the first free entry: the entry index, or -1 (end reason set).
int ConnectFreeSlot(DialogRecord* rec, const char* calling, const char* called, int restrictId,
                    int speechType, const char* stationId);
// Waits for the entry's leg to connect (negative seconds: ringing is enough).
int WaitConnected(DialogRecord* rec, int entry, int seconds);
// 0 for the end reasons of a fax call that ended normally.
int FaxEndReasonIsError(uint32_t reason);
// Hands the primary connection of a dialog to the dialog of the internal rule that
// takes the called number; 1 when that dialog started.
int DialogRedirect(int32_t connection, const char* called, const char* remote, const char* local,
                   int speechType);

// End reasons the server writes itself.
#define DIALOG_REASON_NO_LINE 0x34A2
#define DIALOG_REASON_BAD_NUMBER 0x3481
#define DIALOG_REASON_NO_ANSWER 0x3492
#define DIALOG_REASON_NOT_HELD 0x3603
