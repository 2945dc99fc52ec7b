// The program-folder scan for dialog plug-ins (.obd) and adapters (.oba), the
// binding of the audio, speech-recognition and text-to-speech adapters by export
// name, named shared memory for the engine's tables, and adapter error texts.
// Libraries once loaded stay loaded for the life of the process.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "audioadapter.h"
#include "shm.h"
#include "speechadapter.h"

#define MODULE_KINDS 7

// Rebuilds the module lists from the program folder (ModuleDir). Files and folders
// writable by group or others, folders starting with '.' and "htdocs" are skipped.
void ModuleScan();
// Scans another folder instead of the program folder (tests); NULL restores it.
void ModuleScanSetFolder(const char* folder);
// Entries of the module lists of a kind (0..6).
int ModuleListCount(int kind);
const char* ModuleListName(int kind, int index);
const char* ModuleListPath(int kind, int index);

// Loads the library and calls its GetInfo with a word starting at 0. The name is
// copied into buf (at most size) and buf returned, or the library's own text when
// buf is NULL; NULL when not loadable or without GetInfo.
const char* ModuleGetInfo(const char* path, char* buf, size_t size, int32_t* flags);
// The same, passing the caller's argument to GetInfo (the console).
const char* DialogModuleInfo(const char* path, int32_t* arg, char* buf, size_t size);
// Path of the first dialog plug-in with exactly this display name, or NULL.
const char* DialogModulePath(const char* name);

// Named shared memory (POSIX, mode 0660; the name gets the "Global\" treatment).
struct SharedMem {
    ShmObject obj;
    void* view;
    size_t size;
};
#define SHAREDMEM_TOO_SMALL 0x20000001u
// 1 on success; 0 with errno set (SharedMemLastError() is 0x20000001 when an existing
// mapping has another size).
int SharedMemOpen(SharedMem* mem, const char* name, size_t size);
// As SharedMemOpen; init fills a mapping this call created before any other program
// can open it (the rule table's first load).
int SharedMemOpenInit(SharedMem* mem, const char* name, size_t size, int (*init)(void* view));
void SharedMemClose(SharedMem* mem);
uint32_t SharedMemLastError();

// ---- audio adapter ----
struct AudioAdapterApi {
#define AUDIO_API_SLOT(n) n##Fn n;
    AUDIO_ADAPTER_EXPORTS(AUDIO_API_SLOT)
#undef AUDIO_API_SLOT
};
// The bound exports; all NULL while no adapter is loaded.
extern AudioAdapterApi Audio;
// 1 when the adapter of [audio] dll is loaded and all 17 exports are bound.
int AudioAdapterLoad();
// AudioClose, then forgets the adapter.
void AudioAdapterUnload();
int AudioAdapterLoaded();

// ---- speech-recognition adapter ----
struct RecogAdapterApi {
#define RECOG_API_SLOT(n) n##Fn n;
    RECOG_ADAPTER_EXPORTS(RECOG_API_SLOT)
#undef RECOG_API_SLOT
};
extern RecogAdapterApi Recog;
// Binds [recog] dll; RecInit's result when all 19 exports are bound, else 0.
int RecogAdapterLoad();
void RecogAdapterUnload();
int RecogAdapterLoaded();

// ---- text-to-speech adapters ----
struct TtsAdapter {
    char name[129];
    std::string path;
    void* library;
#define TTS_API_SLOT(n) n##Fn n;
    TTS_ADAPTER_EXPORTS(TTS_API_SLOT)
#undef TTS_API_SLOT
    std::vector<TtsVoiceInfo> voices;
};
// Opens one adapter file: version, GetInfo kind 3, six exports, TtsInit, voices.
int TtsAdapterOpen(const char* path, TtsAdapter* adapter);
// TtsClose and forget; the library stays loaded.
void TtsAdapterClose(TtsAdapter* adapter);
// Opens every kind-3 module of the scan; a later adapter of the same name replaces
// an earlier one. The number open afterwards.
int TtsAdaptersLoad();
void TtsAdaptersUnload();
// The open adapters in name order.
int TtsAdapterCount();
TtsAdapter* TtsAdapterAt(int index);

// ---- texts and ids ----
const char* AudioErrorText(int code);
// 1 adapter connection, 2 MWTP job, 3 0x20000 range, 4 SMTP job, 0 anything else.
int ConnectionKind(int32_t connection);
