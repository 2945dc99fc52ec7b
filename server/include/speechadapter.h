/* Contracts between the server and its speech adapters (".oba" libraries):
 * a speech-recognition adapter (module kind 2) named by [recog] dll, and the
 * text-to-speech adapters (module kind 3) that the program-folder scan finds.
 * The server binds every export by name; only C types cross.
 */
#ifndef ORVA_SPEECHADAPTER_H
#define ORVA_SPEECHADAPTER_H

#include <stddef.h>
#include <stdint.h>

#include "dialogshared.h" /* TtsVoiceAttributes */
#ifndef __cplusplus
#include <uchar.h>
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ---- speech recognition ------------------------------------------------------------ */
/* Handles are small integers the adapter hands out; -1 means none. */
typedef void (*RecEventCallback)(int32_t handle, int32_t event);

typedef int32_t (*RecInitFn)(void);                 /* nonzero: recognition available */
typedef int32_t (*RecCloseFn)(void);
typedef int32_t (*RecGetFreeHandlesFn)(void);
typedef int32_t (*RecGetHandleFn)(void);            /* -1 when none is free */
typedef int32_t (*RecCloseHandleFn)(int32_t h);
typedef int32_t (*RecSetParamFn)(int32_t h, int32_t index, int32_t value); /* 5: time-out ms */
typedef int32_t (*RecSetGrammarFn)(int32_t h, const char* grammar);
typedef int32_t (*RecSetRuleFn)(int32_t h, const char* rule);             /* nonzero: ok */
typedef int32_t (*RecAddRulePatternFn)(int32_t h, const char* rule, const char* pattern,
                                       const char* value);
typedef int32_t (*RecTransferAudioDataFn)(int32_t h, const void* data, int32_t samples,
                                          uint32_t audioType);
typedef uint32_t (*RecAudiotypeFn)(void);
typedef int32_t (*RecStartFn)(int32_t h);           /* nonzero: started */
typedef int32_t (*RecAbortFn)(int32_t h);
typedef int32_t (*RecSetCallbackFn)(int32_t h, RecEventCallback callback);
typedef int32_t (*RecGetStateFn)(int32_t h);        /* 2 and 3: busy */
typedef int32_t (*RecGetNumResultsFn)(int32_t h);
typedef int32_t (*RecGetResultConfFn)(int32_t h, int32_t index);
typedef const char* (*RecGetUtteranceFn)(int32_t h, int32_t index);       /* NULL = "" */
typedef const char* (*RecGetKeyValueFn)(int32_t h, int32_t index, const char* key,
                                        const char* defaultValue);

#define REC_PARAM_TIMEOUT 5
#define REC_STATE_BUSY1 2
#define REC_STATE_BUSY2 3

/* The 19 exports in the order the server binds them. */
#define RECOG_ADAPTER_EXPORTS(X) \
  X(RecInit) X(RecClose) X(RecGetFreeHandles) X(RecGetHandle) X(RecCloseHandle) \
  X(RecSetParam) X(RecSetGrammar) X(RecSetRule) X(RecAddRulePattern) \
  X(RecTransferAudioData) X(RecAudiotype) X(RecStart) X(RecAbort) X(RecSetCallback) \
  X(RecGetState) X(RecGetNumResults) X(RecGetResultConf) X(RecGetUtterance) X(RecGetKeyValue)
#define RECOG_ADAPTER_EXPORT_COUNT 19

/* ---- text to speech ------------------------------------------------------------------ */
/* One voice as the adapter describes it (2192 bytes). */
typedef struct TtsVoiceInfo {
  char16_t name[564];          /* NUL-terminated wide text */
  TtsVoiceAttributes attributes;
  uint8_t unused[1048];
} TtsVoiceInfo;

typedef int32_t (*TtsInitFn)(void);                 /* nonzero: ready */
typedef int32_t (*TtsCloseFn)(void);
typedef int32_t (*TtsOutputFn)(const char* text, const char* path);
typedef uint32_t (*TtsAudiotypeFn)(void);
/* With NULL and 0: the number of voices; else fills count records. */
typedef int32_t (*TtsGetVoicesFn)(TtsVoiceInfo* voices, int32_t count);
typedef int32_t (*TtsOutputExFn)(const char* text, const char* path,
                                 const TtsVoiceAttributes* wanted);

/* The six exports the server requires, in binding order. */
#define TTS_ADAPTER_EXPORTS(X) \
  X(TtsInit) X(TtsClose) X(TtsOutput) X(TtsAudiotype) X(TtsGetVoices) X(TtsOutputEx)
#define TTS_ADAPTER_EXPORT_COUNT 6

#ifdef __cplusplus
static_assert(sizeof(TtsVoiceInfo) == 2192, "TtsVoiceInfo is 2192 bytes");
static_assert(offsetof(TtsVoiceInfo, attributes) == 1128, "TtsVoiceInfo.attributes");
}
#endif

#endif /* ORVA_SPEECHADAPTER_H */
