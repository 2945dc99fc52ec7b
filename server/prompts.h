// Prompts as audio files: recorded prompts from two folders ([tts] pcm_static and
// pcm_record), everything else synthesised by a text-to-speech adapter into the
// folder [tts] pcm_dynamic and kept there in a prompt cache, so that a text in one
// audio type and voice is synthesised once. "cache3.list" keeps the cache across
// restarts.
#pragma once
#include <cstddef>
#include <cstdint>

#include "modules.h"
#include "speechadapter.h"

// Voice wanted by dialogs that name none (German, female, 30, all required), and
// the one PromptFind uses for a NULL wish (German required, the rest preferred).
extern const TtsVoiceAttributes TtsVoiceDefault;
extern const TtsVoiceAttributes TtsVoicePreferred;

// Start of the text-to-speech part of the dialog module: adapters, folders, cache.
// 1 when the cache list could be written (also without any adapter).
int TtsStart();
// Deletes temporary cache files, frees the cache, closes the adapters.
void TtsStop();

// The prompt file for a text: a recorded one, a cached one, a pause ("@500") or a
// new synthesis. keep 0 makes new entries temporary. The path goes into buf;
// returns buf, or NULL when there is none.
char* PromptFind(const char* text, uint32_t type, int keep, const TtsVoiceAttributes* wanted,
                 char* buf, size_t size);

// The folders as TtsStart found them, each ending in '/'; "" when not set.
const char* TtsFolderStatic();
const char* TtsFolderRecord();
const char* TtsFolderDynamic();

// ---- the cache ----
// Kind bits of an entry.
#define TTS_KIND_TEMP 1u
#define TTS_KIND_KEPT 2u

// Loads the list of the folder (which must end in '/'; "" = no cache folder).
void TtsCacheInit(const char* folder);
// Reads "cache3.list", else the older "cache.list"; the number of entries taken.
int TtsCacheLoad();
// Writes "cache3.list" whole; 1 when written.
int TtsCacheWrite();
// Cached file for text, type and voice (converted from another type when only that
// is cached); path into buf, or NULL.
char* TtsCacheFind(const char* text, uint32_t type, const TtsVoiceAttributes* wanted, int keep,
                   char* buf, size_t size);
// Enters a file (an existing entry for the same file wins); the stored path into buf.
char* TtsCacheAdd(const char* file, const char* text, uint32_t type, uint32_t kind,
                  const TtsVoiceAttributes* voice, char* buf, size_t size);
// Deletes the files of all entries whose kind & mask == value and drops them; rewrites.
void TtsCacheFlush(uint32_t value, uint32_t mask);
void TtsCacheFlushTemp();
void TtsCacheFree();
int TtsCacheCount();

// A new empty file "<pcm_dynamic><number>.<voice>.<type>" in buf; NULL on failure.
char* TtsCacheFileName(char* buf, size_t size, uint32_t type, const TtsVoiceAttributes* voice);
// "de-DE"-style name of a language id, "%04x" when there is none.
const char* LocaleNameA(uint16_t langId, char* buf, size_t size);

// ---- voices ----
// Best voice index of the list for the wish (-1 none) and its score.
int TtsVoiceSelect(const TtsVoiceInfo* voices, int count, const TtsVoiceAttributes* wanted,
                   int* score);
// Score of a present voice against a wish; 0 when rejected.
int TtsVoiceScore(const TtsVoiceAttributes* present, const TtsVoiceAttributes* wanted);

// 1 when the text can stand as a file name inside a prompt folder.
int PromptIsPlainName(const char* text);

// Test seam: where PromptFind takes its adapters from (NULL restores modules.h).
void TtsSetAdapterSource(int (*count)(), TtsAdapter* (*at)(int));
