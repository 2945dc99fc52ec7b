/* Tables the server shares with other programs (the console reads and edits them):
 * the rule table "shared_dialog_info" and the dialog table "orvaSharedDialogList".
 *
 * Both are byte-exact cross-process formats in the original 32-bit layout. They
 * carry no pointers and no function addresses: every field that held one in the
 * live records is a 32-bit zero here. Integers are little-endian; texts are
 * NUL-terminated in fixed arrays.
 */
#ifndef ORVA_DIALOGSHARED_H
#define ORVA_DIALOGSHARED_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---- rule flags (DialogRule.flags, the plug-ins' GetInfo flag word) ---------- */
#define DLGF_SECONDLINE 0x00000001u /* reserve a second channel when a call is taken */
#define DLGF_AUDIO 0x00000002u      /* needs the audio adapter */
#define DLGF_RECOG 0x00000004u      /* needs a recognition handle per dialog */
#define DLGF_TTS 0x00000008u        /* needs text-to-speech */
#define DLGF_ODBC 0x00000010u       /* needs a database connection */
#define DLGF_FAX 0x00000040u        /* needs the fax module */
#define DLGF_ACTIVE 0x00000100u     /* rule enabled */
#define DLGF_INCOMING 0x00000200u   /* takes incoming calls and network jobs */
#define DLGF_SOURCE 0x00000400u     /* console only: source is editable */
#define DLGF_SCHEDULED 0x00000800u  /* started by the scheduler */
#define DLGF_REDIRECT 0x00001000u   /* calls are deflected to source; no plug-in */
#define DLGF_SYSTEM 0x00002000u     /* system dialog: not counted, not logged, one at a time */
#define DLGF_DIRECTORY 0x00004000u  /* console only: directory profile selectable */
#define DLGF_SPEECH 0x00020000u     /* takes voice calls */
#define DLGF_DATA 0x00040000u       /* takes data calls */
#define DLGF_FAXCALL 0x00080000u    /* takes fax calls */
#define DLGF_BYNAME 0x00100000u     /* takes network jobs addressed to the plug-in's file */
#define DLGF_REQUEST 0x00200000u    /* serves quiet network requests by file name */
#define DLGF_MISSING 0x10000000u    /* plug-in not found; the rule never matches */
#define DLGF_FIRSTRUN 0x20000000u   /* set at module start, cleared at the next preparation */
/* Bits 28..31 describe the running system and never reach the profile. */
#define DLGF_STORED_MASK 0x0FFFFFFFu

/* ---- the rule table -------------------------------------------------------------- */
#define DIALOG_RULES_MAX 100
#define DIALOG_RULES_SHM_NAME "shared_dialog_info"

typedef struct DialogRule {
  char name[128];      /* display name of the plug-in serving the rule */
  char source[128];    /* number presented by outgoing legs; deflection target */
  char target[128];    /* called-number pattern '=' rewrite */
  uint32_t flags;      /* DLGF_ bits */
  uint16_t startTime;  /* window start, minutes after local midnight, 0..1439 */
  uint16_t endTime;    /* window end (exclusive), minutes, 1..1440 */
  uint8_t weekDayMask; /* bit 0 Sunday .. bit 6 Saturday */
  uint8_t reserved1;
  uint16_t repeat;     /* minutes between scheduled starts; 0 never */
  uint32_t nextStart;  /* earliest next scheduled start, minutes since 1970 UTC */
  uint32_t fOnce;      /* at most one dialog of this plug-in at a time */
  uint16_t delay;      /* seconds an incoming call rings before the rule may take it */
  char dsn[128];       /* own data source; empty = the server's default */
  char dsnuser[128];
  char dsnpass[128];   /* plain here only because the console edits it in place */
  uint8_t reserved2[2];
  uint32_t adindex;    /* directory profile, 1-based; 0 = [ad] standard */
  char resource[260];  /* path handed to the plug-in */
} DialogRule;

typedef struct DialogRuleTable {
  uint32_t count;    /* rules in use, in matching order */
  uint32_t capacity; /* 0 in a fresh mapping, 100 once loaded */
  DialogRule rules[DIALOG_RULES_MAX];
} DialogRuleTable;

/* ---- the dialog table mirror ------------------------------------------------------- */
#define DIALOG_SLOTS 256
#define DIALOG_TABLE_SHM_NAME "orvaSharedDialogList"
#define DIALOG_SHARED_RECORD_SIZE 2392
#define DIALOG_API_SLOTS 57

/* One connection entry as the console sees it (same as the live one). */
typedef struct DialogConnection {
  int32_t handle;       /* connection id, -1 = entry free */
  uint32_t state;       /* last AudioState bits seen */
  uint32_t endReason;   /* clearing reason */
  uint32_t speechType;  /* SpeechType */
  uint32_t primary;     /* 1 for the connection that started the dialog */
  uint16_t faxResult[4];/* bit rate, resolution, format, pages */
} DialogConnection;

/* Wanted or offered voice of a text-to-speech adapter. */
typedef struct TtsVoiceAttributes {
  uint16_t language;    /* primary language id, 7 = German */
  uint16_t sublanguage;
  uint16_t gender;      /* 1 female, 2 male */
  uint16_t age;
  uint8_t unused[6];
  uint8_t flags;        /* bit 0: the adapter's default voice */
  uint8_t unused2;
} TtsVoiceAttributes;

/* A dialog record in the original 32-bit layout; pointer fields hold 0. */
typedef struct SharedDialogRecord {
  uint32_t version;
  uint32_t size;
  uint32_t checkVersion; /* 0 */
  uint32_t state;
  uint32_t abort;
  uint32_t allocated;
  uint32_t started;
  uint32_t alive;
  uint32_t thread;       /* 0; started tells whether a thread runs */
  uint32_t threadId;
  uint32_t module;       /* 0 */
  char path[260];
  char name[128];
  char resource[260];
  int32_t recognition;
  int32_t faxSlot;
  int32_t odbc;
  uint32_t adIndex;
  uint32_t flags;
  char dtmf[128];
  uint32_t dtmfRead;
  uint32_t dtmfWrite;
  uint32_t recordFile;   /* 0 */
  char recordPath[260];
  DialogConnection connections[4];
  int32_t PromptBytesQueued;
  int32_t SilenceMs;
  /* Odd while the server rewrites this record; a reader keeps a copy only when it was
     even before and unchanged after (in the record's reserved bytes). */
  uint32_t mirrorSeq;
  uint8_t reserved[4];
  uint32_t incoming;
  uint32_t callbackPending;
  char localNumber[128];
  char remoteNumber[128];
  char sourceNumber[128];
  char redirectingNumber[128];
  char callInfo[128];
  char stationId[128];
  char remoteStationId[128];
  TtsVoiceAttributes DialogVoice;
  uint32_t job;          /* 0 */
  uint32_t functions[DIALOG_API_SLOTS]; /* 0 */
} SharedDialogRecord;

/* ---- layout checks: other programs rely on these offsets ------------------------- */
#ifdef __cplusplus
#define DLG_STATIC_ASSERT static_assert
#else
#define DLG_STATIC_ASSERT _Static_assert
#endif
DLG_STATIC_ASSERT(offsetof(DialogRule, source) == 128, "DialogRule.source");
DLG_STATIC_ASSERT(offsetof(DialogRule, target) == 256, "DialogRule.target");
DLG_STATIC_ASSERT(offsetof(DialogRule, flags) == 384, "DialogRule.flags");
DLG_STATIC_ASSERT(offsetof(DialogRule, startTime) == 388, "DialogRule.startTime");
DLG_STATIC_ASSERT(offsetof(DialogRule, endTime) == 390, "DialogRule.endTime");
DLG_STATIC_ASSERT(offsetof(DialogRule, weekDayMask) == 392, "DialogRule.weekDayMask");
DLG_STATIC_ASSERT(offsetof(DialogRule, repeat) == 394, "DialogRule.repeat");
DLG_STATIC_ASSERT(offsetof(DialogRule, nextStart) == 396, "DialogRule.nextStart");
DLG_STATIC_ASSERT(offsetof(DialogRule, fOnce) == 400, "DialogRule.fOnce");
DLG_STATIC_ASSERT(offsetof(DialogRule, delay) == 404, "DialogRule.delay");
DLG_STATIC_ASSERT(offsetof(DialogRule, dsn) == 406, "DialogRule.dsn");
DLG_STATIC_ASSERT(offsetof(DialogRule, dsnuser) == 534, "DialogRule.dsnuser");
DLG_STATIC_ASSERT(offsetof(DialogRule, dsnpass) == 662, "DialogRule.dsnpass");
DLG_STATIC_ASSERT(offsetof(DialogRule, adindex) == 792, "DialogRule.adindex");
DLG_STATIC_ASSERT(offsetof(DialogRule, resource) == 796, "DialogRule.resource");
DLG_STATIC_ASSERT(sizeof(DialogRule) == 1056, "DialogRule is 1056 bytes");
DLG_STATIC_ASSERT(offsetof(DialogRuleTable, rules) == 8, "rule table header");
DLG_STATIC_ASSERT(sizeof(DialogRuleTable) == 105608, "rule table is 105608 bytes");

DLG_STATIC_ASSERT(sizeof(DialogConnection) == 28, "DialogConnection is 28 bytes");
DLG_STATIC_ASSERT(sizeof(TtsVoiceAttributes) == 16, "TtsVoiceAttributes is 16 bytes");
DLG_STATIC_ASSERT(offsetof(TtsVoiceAttributes, flags) == 14, "TtsVoiceAttributes.flags");
DLG_STATIC_ASSERT(offsetof(SharedDialogRecord, checkVersion) == 8, "record.CheckVersion");
DLG_STATIC_ASSERT(offsetof(SharedDialogRecord, state) == 12, "record.state");
DLG_STATIC_ASSERT(offsetof(SharedDialogRecord, started) == 24, "record.started");
DLG_STATIC_ASSERT(offsetof(SharedDialogRecord, thread) == 32, "record.thread");
DLG_STATIC_ASSERT(offsetof(SharedDialogRecord, path) == 44, "record.path");
DLG_STATIC_ASSERT(offsetof(SharedDialogRecord, name) == 304, "record.name");
DLG_STATIC_ASSERT(offsetof(SharedDialogRecord, resource) == 432, "record.resource");
DLG_STATIC_ASSERT(offsetof(SharedDialogRecord, recognition) == 692, "record.recognition");
DLG_STATIC_ASSERT(offsetof(SharedDialogRecord, flags) == 708, "record.flags");
DLG_STATIC_ASSERT(offsetof(SharedDialogRecord, dtmf) == 712, "record.dtmf");
DLG_STATIC_ASSERT(offsetof(SharedDialogRecord, dtmfRead) == 840, "record.dtmfRead");
DLG_STATIC_ASSERT(offsetof(SharedDialogRecord, recordFile) == 848, "record.recordFile");
DLG_STATIC_ASSERT(offsetof(SharedDialogRecord, recordPath) == 852, "record.recordPath");
DLG_STATIC_ASSERT(offsetof(SharedDialogRecord, connections) == 1112, "record.connections");
DLG_STATIC_ASSERT(offsetof(SharedDialogRecord, PromptBytesQueued) == 1224, "record.PromptBytesQueued");
DLG_STATIC_ASSERT(offsetof(SharedDialogRecord, SilenceMs) == 1228, "record.SilenceMs");
DLG_STATIC_ASSERT(offsetof(SharedDialogRecord, mirrorSeq) == 1232, "record.mirrorSeq");
DLG_STATIC_ASSERT(offsetof(SharedDialogRecord, incoming) == 1240, "record.incoming");
DLG_STATIC_ASSERT(offsetof(SharedDialogRecord, localNumber) == 1248, "record.localNumber");
DLG_STATIC_ASSERT(offsetof(SharedDialogRecord, remoteNumber) == 1376, "record.remoteNumber");
DLG_STATIC_ASSERT(offsetof(SharedDialogRecord, sourceNumber) == 1504, "record.sourceNumber");
DLG_STATIC_ASSERT(offsetof(SharedDialogRecord, redirectingNumber) == 1632, "record.redirectingNumber");
DLG_STATIC_ASSERT(offsetof(SharedDialogRecord, callInfo) == 1760, "record.callInfo");
DLG_STATIC_ASSERT(offsetof(SharedDialogRecord, stationId) == 1888, "record.stationId");
DLG_STATIC_ASSERT(offsetof(SharedDialogRecord, remoteStationId) == 2016, "record.remoteStationId");
DLG_STATIC_ASSERT(offsetof(SharedDialogRecord, DialogVoice) == 2144, "record.DialogVoice");
DLG_STATIC_ASSERT(offsetof(SharedDialogRecord, job) == 2160, "record.job");
DLG_STATIC_ASSERT(offsetof(SharedDialogRecord, functions) == 2164, "record.functions");
DLG_STATIC_ASSERT(sizeof(SharedDialogRecord) == DIALOG_SHARED_RECORD_SIZE, "record is 2392 bytes");
DLG_STATIC_ASSERT(DIALOG_SLOTS * sizeof(SharedDialogRecord) == 612352, "dialog table is 612352 bytes");

#ifdef __cplusplus
}
#endif

#endif /* ORVA_DIALOGSHARED_H */
