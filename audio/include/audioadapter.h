/* Contract between the server and an audio adapter library (".oba").
 *
 * The server loads one adapter by file name, binds the exports below by name
 * (dlsym) and drives every telephone line through them; the adapter reports
 * what happens on the lines through one registered event callback. Network job
 * sources of the server (MWTP, mail to fax) use the same codes and records.
 *
 * Only C types cross this boundary: fixed-width integers, NUL-terminated 8-bit
 * texts and native pointers. Every size that the contract passes as a number
 * (the second integer of AUDIOCB_RING/CALL/REDIRECT/HANGUP) is sizeof the record.
 */
#ifndef ORVA_AUDIOADAPTER_H
#define ORVA_AUDIOADAPTER_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Exports carry default visibility even though the build hides everything else. */
#define AUDIO_EXPORT __attribute__((visibility("default")))

/* ---- module kind written by GetInfo ------------------------------------------ */
#define MODULE_KIND_DIALOG 0
#define MODULE_KIND_AUDIO 1
#define MODULE_KIND_RECOG 2
#define MODULE_KIND_TTS 3

/* ---- connection ids ---------------------------------------------------------- */
/* An adapter numbers its connections 0..n-1; -1 means the adapter as a whole in
 * AudioSetParam/AudioGetParam. The ranges above belong to the server's jobs. */
#define AUDIO_ADAPTER_ALL (-1)
#define AUDIO_CONN_ADAPTER_LAST 0xFFFF
#define AUDIO_CONN_MWTP_FIRST 0x10000
#define AUDIO_CONN_MWTP_LAST 0x1FFFF
#define AUDIO_CONN_SMTP_FIRST 0x30000
#define AUDIO_CONN_SMTP_LAST 0x3FFFF

/* ---- AudioErrorCode: negative results of the exports -------------------------- */
enum AudioErrorCode {
  AUDIO_OK = 0,
  AUDIO_ERR_ACTIVE = -1,          /* already active (AudioOpen on an open adapter) */
  AUDIO_ERR_NOT_ACTIVE = -2,      /* adapter not open */
  AUDIO_ERR_RESOURCE = -3,        /* no free connection, line, channel or thread */
  AUDIO_ERR_MEMORY = -4,          /* out of memory */
  AUDIO_ERR_PARAM = -5,           /* wrong argument, handle, index, kind or dial string */
  AUDIO_ERR_STATE = -6,           /* connection in the wrong state */
  AUDIO_ERR_POINTER = -7,         /* unreadable/too long string, callback not code */
  AUDIO_ERR_UNSUPPORTED = -8,     /* not supported by the line or controller */
  AUDIO_ERR_FILE = -9,            /* file cannot be opened or read */
  AUDIO_ERR_READONLY = -10,       /* value is read-only */
  AUDIO_ERR_DRIVER_MISSING = -20, /* line driver library not found */
  AUDIO_ERR_NO_CONTROLLER = -21,  /* no line controller or driver present */
  AUDIO_ERR_DRIVER_INIT = -22,    /* initialisation of the line driver failed */
  AUDIO_ERR_DRIVER_VERSION = -23, /* wrong line driver version */
  /* Call errors other adapters may report; the server only prints their texts. */
  AUDIO_ERR_CALL = -100,
  AUDIO_ERR_LINE_UNAVAILABLE = -101,
  AUDIO_ERR_BUSY = -102,
  AUDIO_ERR_NO_ANSWER = -103,
  AUDIO_ERR_WRONG_NUMBER = -104,
  AUDIO_ERR_NO_DIALTONE = -105,
  AUDIO_ERR_DISCONNECTED = -106,
  AUDIO_ERR_INCOMPATIBLE = -107,
  AUDIO_ERR_NOT_CONNECTED = -108
};

/* ---- SpeechType: kind of a call ---------------------------------------------- */
enum SpeechType {
  SPEECH_VOICE = 1,
  SPEECH_DATA = 2,
  SPEECH_FAX = 3,       /* Group 3, carried as SFF page data */
  SPEECH_NETJOB = 4,    /* server-internal: network job routed by the rules */
  SPEECH_NETQUIET = 5   /* server-internal: quiet request to a plug-in by name */
};

/* ---- AudioState bits (AudioGetState) ------------------------------------------ */
enum AudioState {
  AUDIO_STATE_IDLE = 0,
  AUDIO_STATE_SETUP = 1,
  AUDIO_STATE_RINGING = 2,   /* offered to the server, or alerting at the far end */
  AUDIO_STATE_CONNECTED = 4,
  AUDIO_STATE_SENDING = 8,   /* added while AudioSendFile data is still queued */
  AUDIO_STATE_HELD = 16
};

/* ---- AudioParam indexes (AudioSetParam/AudioGetParam) ---------------------------- */
enum AudioParam {
  AUDIOPARAM_RX_VOLUME = 0,      /* percent, received voice -> 16-bit linear; default 100 */
  AUDIOPARAM_TX_VOLUME = 1,      /* percent, 16-bit linear -> line; default 100 */
  AUDIOPARAM_BLOCKSIZE = 2,      /* largest AudioSendData block in bytes; default 2048 */
  AUDIOPARAM_TRANSFER_TYPE = 3,  /* default AudioCallTransfer method (0..5) */
  AUDIOPARAM_SEND_PENDING = 4    /* per connection: unconfirmed blocks; read-only there */
};
#define AUDIOPARAM_LAST AUDIOPARAM_SEND_PENDING

/* ---- RingAnswer: callback result for AUDIOCB_RING of an offered call ------------- */
/* Negative: no decision yet, keep ringing and ask again. 0: accept as offered.
 * 1..5: accept as that SpeechType. Any other value is a line-specific rejection
 * passed to the line as it is. */
enum RingAnswer {
  RING_ACCEPT = 0,
  RING_DEFLECT = 32,       /* to the number written into AudioCallInfo.called */
  RING_BUSY = 33,          /* reject: user busy */
  RING_REFUSED = 34,       /* reject: normal clearing, the dialog refused the call */
  RING_CALLBACK = 35,      /* reject: normal clearing, a call-back is pending */
  RING_IGNORE = 36         /* leave the call to other equipment, send nothing */
};
#define RING_ASK_LATER (-1)

/* ---- AudioServiceRequest requests ------------------------------------------------ */
enum AudioServiceCode {
  AUDIO_SERVICE_HOLD = 1,
  AUDIO_SERVICE_RETRIEVE = 2,
  AUDIO_SERVICE_RESERVE = 3,   /* reserve one more channel for a later outgoing call */
  AUDIO_SERVICE_RELEASE = 4    /* give back a channel reserved with 3 */
};

/* ---- AudioCallTransfer methods ------------------------------------------------- */
enum AudioTransferMethod {
  AUDIO_TRANSFER_DEFAULT = 0,   /* AUDIOPARAM_TRANSFER_TYPE; 0 there: implicit */
  AUDIO_TRANSFER_EXPLICIT = 1,  /* explicit call transfer by the network */
  AUDIO_TRANSFER_IMPLICIT = 2,  /* implicit call transfer by the network */
  AUDIO_TRANSFER_LINE = 3,      /* line interconnect inside the controller */
  AUDIO_TRANSFER_3PTY = 4,      /* three-party conference turned into a transfer */
  AUDIO_TRANSFER_LOOPBACK = 5   /* the adapter relays each side's data to the other */
};
#define AUDIO_TRANSFER_LAST AUDIO_TRANSFER_LOOPBACK

/* ---- event codes of AudioInfoCallback --------------------------------------------- */
enum AudioCallbackCode {
  AUDIOCB_CALL = 1,            /* SpeechType, sizeof(AudioCallInfo), AudioCallInfo */
  AUDIOCB_HANGUP = 2,          /* 0, end reason, AudioCallInfo or NULL */
  AUDIOCB_DATA = 3,            /* AudioType, samples (voice) or bytes, block */
  AUDIOCB_SENDFILE_END = 4,    /* 0, 0, NULL */
  AUDIOCB_SENDFILE_LEVEL = 5,  /* 0, bytes still queued, NULL */
  AUDIOCB_CHARGE = 6,          /* 0, charge units, NULL */
  AUDIOCB_RING = 7,            /* SpeechType, sizeof(AudioCallInfo), AudioCallInfo */
  AUDIOCB_DTMF = 8,            /* 0, characters (<= 31), keys; 'X' CNG, 'Y' CED */
  AUDIOCB_HOLD = 9,            /* 0, 0 or the line's failure value, NULL */
  AUDIOCB_RETRIEVE = 10,       /* 0, 0 or failure value, NULL; AUDIOCB_CALL follows */
  AUDIOCB_ECT = 11,            /* 0, 0 or failure value, NULL */
  AUDIOCB_3PTY_BEGIN = 12,     /* 0, 0 or failure value, NULL */
  AUDIOCB_3PTY_END = 13,       /* 0, 0 or failure value, NULL */
  AUDIOCB_DATETIME = 14,       /* 0, 5, year (2 digits), month, day, hour, minute */
  AUDIOCB_REDIRECT = 15,       /* SpeechType, sizeof(AudioCallInfo), AudioCallInfo */
  AUDIOCB_MWTP_DATA = 16,      /* server-internal: 0, sizeof(MwtpJob), MwtpJob */
  AUDIOCB_DISPLAYMSG = 17      /* 0, 0, NUL-terminated text for the server's log */
};
#define AUDIOCB_FIRST AUDIOCB_CALL
#define AUDIOCB_LAST AUDIOCB_DISPLAYMSG

#define AUDIO_DTMF_MAX_EVENT 31       /* characters per AUDIOCB_DTMF */
#define AUDIO_DIAL_MAX 127            /* characters of a dial string */
#define AUDIO_CALLED_BUFFER 128       /* writable called-number buffer with AUDIOCB_RING */
#define AUDIO_DTMF_MAX_SEND 127       /* AudioSendDTMF string length */
#define AUDIO_PATH_MAX_SEND 259       /* AudioSendFile path length */
#define AUDIO_SENDDATA_MAX 2048       /* samples/bytes per AudioSendData block */

/* ---- records ------------------------------------------------------------------- */
/* Finished fax transfer. */
typedef struct AudioFaxResult {
  uint16_t bitRate;     /* bit/s */
  uint16_t resolution;  /* 0 standard, 1 high */
  uint16_t format;      /* 0 SFF */
  uint16_t pages;
} AudioFaxResult;

/* Call data passed with AUDIOCB_RING, _CALL, _REDIRECT and _HANGUP. The adapter
 * owns the record and its texts; they are valid during the callback only. */
typedef struct AudioCallInfo {
  const char* calling;     /* calling number, "" when not known */
  char* called;            /* called number; with AUDIOCB_RING a writable buffer of
                              AUDIO_CALLED_BUFFER bytes for the deflection target */
  const char* redirecting; /* redirecting number, "" when not redirected */
  const char* info;        /* fourth number, kept by the server as information text */
  const char* faxId;       /* remote fax station id, "" when not known */
  uint32_t offerTime;      /* AUDIOCB_RING: TimeValue of the offer; else 0 */
  int32_t rings;           /* AUDIOCB_RING: rings of this offer counting this one; else 0 */
  int32_t serverWord;      /* AUDIOCB_RING: written by the server, kept across rings */
  AudioFaxResult* faxResult; /* AUDIOCB_HANGUP of a fax call; else NULL */
} AudioCallInfo;

/* ---- the event callback --------------------------------------------------------- */
typedef int32_t (*AudioInfoCallback)(int32_t connection, int32_t code, int32_t value1,
                                     int32_t value2, void* data);

/* ---- exports, as typedefs for binding and as prototypes for the adapter ---------- */
typedef const char* (*GetInfoFn)(int32_t* kind);
typedef int32_t (*AudioOpenFn)(void);
typedef int32_t (*AudioCloseFn)(void);
typedef const char* (*AudioGetVerboseInfoFn)(int32_t code);
typedef int32_t (*AudioHangupFn)(int32_t connection);
typedef int32_t (*AudioConnectFn)(const char* called, const char* calling, int32_t restrictId,
                                  int32_t nearConnection, int32_t speechType,
                                  const char* faxId);
typedef int32_t (*AudioReconnectFn)(int32_t connection, int32_t speechType, const char* faxId);
typedef int32_t (*AudioDebugFn)(int32_t level);
typedef int32_t (*AudioSendDataFn)(int32_t connection, const void* data, int32_t count,
                                   uint32_t audioType);
typedef int32_t (*AudioSendFileFn)(int32_t connection, const char* path, uint32_t audioType);
typedef int32_t (*AudioSendDTMFFn)(int32_t connection, const char* digits);
typedef int32_t (*AudioServiceRequestFn)(int32_t connection, uint32_t request);
typedef int32_t (*AudioCallTransferFn)(int32_t held, int32_t active, int32_t method);
typedef int32_t (*AudioConferenceFn)(int32_t held, int32_t active, int32_t begin);
typedef int32_t (*AudioSetParamFn)(int32_t connection, uint32_t index, int32_t value);
typedef int32_t (*AudioGetParamFn)(int32_t connection, uint32_t index);
typedef int32_t (*AudioGetStateFn)(int32_t connection);
typedef int32_t (*AudioSetCallbackFn)(AudioInfoCallback callback);

#ifdef ORVA_AUDIO_ADAPTER_IMPLEMENTATION
/* Defined by an adapter library; the server binds them by name instead. */
AUDIO_EXPORT const char* GetInfo(int32_t* kind);
AUDIO_EXPORT int32_t AudioOpen(void);
AUDIO_EXPORT int32_t AudioClose(void);
AUDIO_EXPORT const char* AudioGetVerboseInfo(int32_t code);
AUDIO_EXPORT int32_t AudioHangup(int32_t connection);
AUDIO_EXPORT int32_t AudioConnect(const char* called, const char* calling, int32_t restrictId,
                                  int32_t nearConnection, int32_t speechType,
                                  const char* faxId);
AUDIO_EXPORT int32_t AudioReconnect(int32_t connection, int32_t speechType, const char* faxId);
AUDIO_EXPORT int32_t AudioDebug(int32_t level);
AUDIO_EXPORT int32_t AudioSendData(int32_t connection, const void* data, int32_t count,
                                   uint32_t audioType);
AUDIO_EXPORT int32_t AudioSendFile(int32_t connection, const char* path, uint32_t audioType);
AUDIO_EXPORT int32_t AudioSendDTMF(int32_t connection, const char* digits);
AUDIO_EXPORT int32_t AudioServiceRequest(int32_t connection, uint32_t request);
AUDIO_EXPORT int32_t AudioCallTransfer(int32_t held, int32_t active, int32_t method);
AUDIO_EXPORT int32_t AudioConference(int32_t held, int32_t active, int32_t begin);
AUDIO_EXPORT int32_t AudioSetParam(int32_t connection, uint32_t index, int32_t value);
AUDIO_EXPORT int32_t AudioGetParam(int32_t connection, uint32_t index);
AUDIO_EXPORT int32_t AudioGetState(int32_t connection);
AUDIO_EXPORT int32_t AudioSetCallback(AudioInfoCallback callback);
#endif

/* The 17 exports in the order the server binds them, then GetInfo, bound first by
 * the module scan. Contract tests and the server's binding table use this list. */
#define AUDIO_ADAPTER_EXPORTS(X) \
  X(AudioOpen) X(AudioClose) X(AudioGetVerboseInfo) X(AudioHangup) X(AudioConnect) \
  X(AudioReconnect) X(AudioDebug) X(AudioSendData) X(AudioSendFile) X(AudioSendDTMF) \
  X(AudioServiceRequest) X(AudioCallTransfer) X(AudioConference) X(AudioSetParam) \
  X(AudioGetParam) X(AudioGetState) X(AudioSetCallback)
#define AUDIO_ADAPTER_EXPORT_COUNT 17

/* ---- layout checks ----------------------------------------------------------------- */
#ifdef __cplusplus
#define AUDIO_STATIC_ASSERT static_assert
#else
#define AUDIO_STATIC_ASSERT _Static_assert
#endif
AUDIO_STATIC_ASSERT(sizeof(AudioFaxResult) == 8, "AudioFaxResult is four u16");
AUDIO_STATIC_ASSERT(offsetof(AudioFaxResult, pages) == 6, "AudioFaxResult.pages");
/* Native pointers, designed field order: five texts, three 32-bit words, one pointer. */
AUDIO_STATIC_ASSERT(offsetof(AudioCallInfo, calling) == 0, "AudioCallInfo.calling");
AUDIO_STATIC_ASSERT(offsetof(AudioCallInfo, faxId) == 4 * sizeof(void*), "AudioCallInfo.faxId");
AUDIO_STATIC_ASSERT(offsetof(AudioCallInfo, offerTime) == 5 * sizeof(void*),
                    "AudioCallInfo.offerTime");
AUDIO_STATIC_ASSERT(offsetof(AudioCallInfo, serverWord) == 5 * sizeof(void*) + 8,
                    "AudioCallInfo.serverWord");
AUDIO_STATIC_ASSERT(sizeof(void*) != 8 || sizeof(AudioCallInfo) == 64, "AudioCallInfo on LP64");
AUDIO_STATIC_ASSERT(sizeof(void*) != 4 || sizeof(AudioCallInfo) == 36, "AudioCallInfo on ILP32");
AUDIO_STATIC_ASSERT(sizeof(int32_t) == 4 && sizeof(uint32_t) == 4, "32-bit contract words");

#ifdef __cplusplus
}
#endif

#endif /* ORVA_AUDIOADAPTER_H */
