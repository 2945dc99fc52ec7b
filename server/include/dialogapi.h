/* Contract between the server and its dialog plug-ins (".obd" libraries).
 *
 * A plug-in exports GetInfo, Start and optionally StartRequest, and reaches the
 * server only through the DialogRecord it is given: the call's data and the table
 * of server functions (the dialog API) at the record's end. The record stays in
 * the server's memory; it keeps the original field order with native pointers,
 * and a plug-in checks it with
 *     rec->CheckVersion(rec, DIALOG_VERSION, sizeof(DialogRecord));
 * Memory that crosses the boundary belongs to the server's heap: allocate it with
 * MemAlloc/MemStrdup, free what the server hands out with MemFree.
 */
#ifndef ORVA_DIALOGAPI_H
#define ORVA_DIALOGAPI_H

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include "dialogshared.h"

#ifdef __cplusplus
extern "C" {
#endif

#define DIALOG_EXPORT __attribute__((visibility("default")))
#define DIALOG_VERSION 25

/* ---- DialogState: the record's state ------------------------------------------- */
enum DialogState {
  DIALOG_FREE = 0,
  DIALOG_ALLOCATED = 1,   /* prepared, running or idle */
  DIALOG_CONNECTING = 2,  /* an outgoing connection is being set up */
  DIALOG_WAITING = 3,     /* waiting for it to connect */
  DIALOG_FAX_DATA = 4,    /* the fax document is being sent */
  DIALOG_FAX_DONE = 5,    /* waiting for the fax call to end */
  DIALOG_HANGING_UP = 6,
  DIALOG_RETRIEVING = 7,
  DIALOG_TRANSFERRING = 8
};

/* StartRequest results. */
enum DialogRequestResult {
  DIALOG_REQUEST_ACCEPT = 0,
  DIALOG_REQUEST_REFUSE = 1,
  DIALOG_REQUEST_CALLBACK = 2,
  DIALOG_REQUEST_PASS = 3,
  DIALOG_REQUEST_UNLOADABLE = 5  /* the server could not load the plug-in */
};

#define DIALOG_DTMF_RING 128

typedef struct DialogRecord DialogRecord;
struct MwtpJob;
struct MailMessage;
struct StringList;
struct FaxReportInfo;
struct AdSearchResult;
struct ThreadHandle;

/* ---- the dialog API slots ---------------------------------------------------------- */
typedef void (*CheckVersionFn)(DialogRecord* rec, uint32_t version, uint32_t size);
typedef void (*WaitForAbortFn)(DialogRecord* rec);
typedef void (*ExitDialogFn)(DialogRecord* rec);
typedef const char* (*CallResultTextFn)(int code);
typedef int (*DbQueryFn)(DialogRecord* rec, const char* sql, const char* const* params, int count);
typedef int (*DbExecFn)(DialogRecord* rec, const char* sql, const char* const* params, int count);
typedef int (*DbCloseFn)(int cursor);
typedef const char* (*DbGetStringFn)(int cursor, const char* column);
typedef const char* (*DbGetTextFn)(int cursor, const char* column);
typedef int (*DbGetIntFn)(int cursor, const char* column);
typedef double (*DbGetDoubleFn)(int cursor, const char* column);
typedef uint32_t (*DbGetUIntFn)(int cursor, const char* column);
typedef int (*DbSetTextFn)(int cursor, const char* column, const char* text);
typedef int (*DbFetchFn)(int cursor);
typedef int (*SayFn)(DialogRecord* rec, const char* text);
typedef void (*SetOutputVolumeFn)(DialogRecord* rec, int percent);
typedef void (*WaitPromptFn)(DialogRecord* rec);
typedef int (*WaitSilenceFn)(DialogRecord* rec, int silenceMs, int timeoutMs);
typedef int (*RecordOpenFn)(DialogRecord* rec, const char* file, int append);
typedef int (*RecordCloseFn)(DialogRecord* rec);
typedef void (*RecognizeFn)(DialogRecord* rec, const char* rule, int timeoutMs);
typedef int32_t (*DialogRecSetParamFn)(DialogRecord* rec, int32_t index, int32_t value);
typedef int32_t (*DialogRecAddRulePatternFn)(DialogRecord* rec, const char* rule,
                                             const char* pattern, const char* value);
typedef int32_t (*DialogRecGetNumResultsFn)(DialogRecord* rec);
typedef int32_t (*DialogRecGetResultConfFn)(DialogRecord* rec, int32_t index);
typedef const char* (*DialogRecGetUtteranceFn)(DialogRecord* rec, int32_t index);
typedef const char* (*DialogRecGetKeyValueFn)(DialogRecord* rec, int32_t index, const char* key,
                                              const char* defaultValue);
typedef int32_t (*DialogRecSetGrammarFn)(DialogRecord* rec, const char* grammar);
typedef int (*GetDtmfFn)(DialogRecord* rec);
typedef int (*GetDtmfWaitFn)(DialogRecord* rec, int ms);
typedef int (*PeekDtmfFn)(DialogRecord* rec);
typedef void (*FlushDtmfFn)(DialogRecord* rec);
typedef int (*CallNumberFn)(DialogRecord* rec, const char* calling, const char* called,
                            int restrictId);
typedef int (*CallNumberTimeoutFn)(DialogRecord* rec, const char* calling, const char* called,
                                   int restrictId, int seconds);
typedef int (*ConnectCallFn)(DialogRecord* rec, const char* called, int restrictId);
typedef int (*ConnectCallTimeoutFn)(DialogRecord* rec, const char* called, int restrictId,
                                    int seconds);
typedef int (*TransferCallFn)(DialogRecord* rec);
typedef int (*HangupCallFn)(DialogRecord* rec);
typedef int (*HoldCallFn)(DialogRecord* rec);
typedef int (*RetrieveCallFn)(DialogRecord* rec);
typedef struct MailMessage* (*MailCreateFn)(const char* from, const char* to, const char* subject);
typedef int (*MailSendFn)(struct MailMessage* mail, char* path, size_t size);
typedef int (*MailAddPartFn)(struct MailMessage* mail, int parent, const char* contentType,
                             const char* text, uint32_t flags);
typedef void (*MailFreeFn)(struct MailMessage* mail);
typedef int (*Pop3FetchFn)(struct StringList* ids, const char* host, int port, const char* user,
                           const char* password, int tls);
typedef int (*Pop3MailPathFn)(char* buf, size_t size, const char* id);
typedef int (*FaxConvertSlotFn)(int index, const char* path, int flags, int* pageCount);
typedef int (*FaxConvertFn)(const void* data, long long length, const char* path, int flags,
                            int* pageCount);
typedef int (*FaxReportPdfFn)(const struct FaxReportInfo* info, const void* data,
                              long long length, const char* path);
typedef int (*FaxPrintFn)(int index, const char* printer, const char* title);
typedef int (*SendFaxFn)(DialogRecord* rec, const char* number, int restrictId,
                         struct MwtpJob* job);
typedef void* (*MemAllocFn)(size_t size);
typedef char* (*MemStrdupFn)(const char* text);
typedef void (*MemFreeFn)(void* p);
typedef int (*MwtpInternalRequestFn)(const char* source, const char* target, struct MwtpJob* job);
typedef int (*DialogAdGetAttributeFn)(DialogRecord* rec, const char* sid, const char* attribute,
                                      char* buf, int size);
typedef int (*DialogAdSearchFn)(DialogRecord* rec, struct AdSearchResult* results, int maximum,
                                const char* attribute, const char* value);
typedef int (*DialogAdStatusFn)(DialogRecord* rec);

/* The 57 slots in their designed order; DialogApiTable is the record's tail. */
#define DIALOG_API_FUNCTIONS(X) \
  X(WaitForAbort) X(ExitDialog) X(CallResultText) X(DbQuery) X(DbExec) X(DbClose) \
  X(DbGetString) X(DbGetText) X(DbGetInt) X(DbGetDouble) X(DbGetUInt) X(DbSetText) \
  X(DbFetch) X(Say) X(SetOutputVolume) X(WaitPrompt) X(WaitSilence) X(RecordOpen) \
  X(RecordClose) X(Recognize) X(DialogRecSetParam) X(DialogRecAddRulePattern) \
  X(DialogRecGetNumResults) X(DialogRecGetResultConf) X(DialogRecGetUtterance) \
  X(DialogRecGetKeyValue) X(DialogRecSetGrammar) X(GetDtmf) X(GetDtmfWait) X(PeekDtmf) \
  X(FlushDtmf) X(CallNumber) X(CallNumberTimeout) X(ConnectCall) X(ConnectCallTimeout) \
  X(TransferCall) X(HangupCall) X(HoldCall) X(RetrieveCall) X(MailCreate) X(MailSend) \
  X(MailAddPart) X(MailFree) X(Pop3Fetch) X(Pop3MailPath) X(FaxConvertSlot) X(FaxConvert) \
  X(FaxReportPdf) X(FaxPrint) X(SendFax) X(MemAlloc) X(MemStrdup) X(MemFree) \
  X(MwtpInternalRequest) X(DialogAdGetAttribute) X(DialogAdSearch) X(DialogAdStatus)

typedef struct DialogApiTable {
#define DIALOG_API_SLOT(n) n##Fn n;
  DIALOG_API_FUNCTIONS(DIALOG_API_SLOT)
#undef DIALOG_API_SLOT
} DialogApiTable;

/* ---- the live record ----------------------------------------------------------------- */
struct DialogRecord {
  uint32_t version;            /* DIALOG_VERSION */
  uint32_t size;               /* sizeof(DialogRecord) */
  CheckVersionFn CheckVersion;
  uint32_t state;              /* DialogState; accessed atomically */
  uint32_t abort;              /* 1: the dialog must end; only goes 0 -> 1 */
  uint32_t allocated;          /* TimeValue of the preparation */
  uint32_t started;            /* TimeValue of the thread start, 0 = no thread */
  uint32_t alive;              /* TimeValue stamped by the dialog API */
  struct ThreadHandle* thread; /* NULL = none */
  uint32_t threadId;           /* kernel id of the dialog thread */
  void* module;                /* the plug-in library of this dialog */
  char path[260];              /* full path of the plug-in file */
  char name[128];              /* the rule's name */
  char resource[260];          /* the rule's resource text */
  int32_t recognition;         /* recognition handle, -1 none */
  int32_t faxSlot;             /* fax buffer slot, -1 none */
  int32_t odbc;                /* ODBC connection index, -1 none */
  uint32_t adIndex;            /* directory profile, 1-based; 0 = [ad] standard */
  uint32_t flags;              /* rule flags at preparation */
  char dtmf[DIALOG_DTMF_RING]; /* key ring */
  uint32_t dtmfRead;
  uint32_t dtmfWrite;          /* equal indexes = empty; holds 127 keys */
  FILE* recordFile;            /* open recording, NULL none */
  char recordPath[260];
  DialogConnection connections[4];
  int32_t PromptBytesQueued;   /* prompt bytes still queued (8 bytes = 1 ms) */
  int32_t SilenceMs;           /* current silence in ms, -1 = not measured */
  uint8_t reserved[8];
  uint32_t incoming;           /* 1: started by an incoming call or job */
  uint32_t callbackPending;    /* 1: call-back waits for the caller's hang-up */
  char localNumber[128];
  char remoteNumber[128];
  char sourceNumber[128];
  char redirectingNumber[128];
  char callInfo[128];
  char stationId[128];
  char remoteStationId[128];
  TtsVoiceAttributes DialogVoice; /* all zero = the default voice */
  struct MwtpJob* job;         /* job of a network dialog, NULL otherwise */
  DialogApiTable api;
};

/* The record keeps the designed field order; only pointer widths differ from the
 * shared mirror, so every text and word sits in the same sequence. */
#ifdef __cplusplus
static_assert(offsetof(DialogRecord, CheckVersion) == 8, "CheckVersion follows version, size");
static_assert(offsetof(DialogRecord, state) == 8 + sizeof(void*), "state after CheckVersion");
static_assert(offsetof(DialogRecord, path) < offsetof(DialogRecord, name), "field order");
static_assert(offsetof(DialogRecord, connections) < offsetof(DialogRecord, localNumber), "field order");
static_assert(offsetof(DialogRecord, remoteStationId) + 128 == offsetof(DialogRecord, DialogVoice),
              "DialogVoice follows the numbers");
static_assert(sizeof(DialogApiTable) == DIALOG_API_SLOTS * sizeof(void*), "57 API slots");
static_assert(offsetof(DialogRecord, api) + sizeof(DialogApiTable) == sizeof(DialogRecord),
              "the API table ends the record");
static_assert(offsetof(DialogApiTable, DialogAdStatus) == 56 * sizeof(void*), "last API slot");
static_assert(offsetof(DialogApiTable, MemAlloc) == 50 * sizeof(void*), "MemAlloc slot");
#endif

/* ---- plug-in exports ------------------------------------------------------------------ */
/* GetInfo writes the default flag word and returns the display name (<= 128 used). */
typedef const char* (*DialogGetInfoFn)(int32_t* flags);
/* 0 accept, 1 refuse, 2 call back after hang-up, 3 next rule, other: ignore. */
typedef int32_t (*DialogStartRequestFn)(DialogRecord* rec);
typedef int32_t (*DialogStartFn)(DialogRecord* rec);

#ifdef ORVA_DIALOG_PLUGIN_IMPLEMENTATION
DIALOG_EXPORT const char* GetInfo(int32_t* flags);
DIALOG_EXPORT int32_t StartRequest(DialogRecord* rec);
DIALOG_EXPORT int32_t Start(DialogRecord* rec);
#endif

#ifdef __cplusplus
}
#endif

#endif /* ORVA_DIALOGAPI_H */
