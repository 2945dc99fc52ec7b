/* Control interface of simaudio.oba, the simulated line adapter.
 *
 * Besides the audio adapter exports, simaudio.oba exports these functions so that
 * a test in the same process can play the far end of the line. The same actions are
 * reachable as text commands through SimAudioCommand and through the adapter's Unix
 * control socket ([simaudio] control_socket), which simaudioctl speaks.
 *
 * Times are simulated milliseconds; the adapter runs them time_scale times faster.
 */
#ifndef ORVA_SIMAUDIO_H
#define ORVA_SIMAUDIO_H

#include <stdint.h>

#include "audioadapter.h"

#ifdef __cplusplus
extern "C" {
#endif

/* End reasons the simulated network reports with AUDIOCB_HANGUP (CAPI form of
 * the Q.850 causes). */
#define SIMAUDIO_REASON_LOCAL 0x0000      /* we cleared the call ourselves */
#define SIMAUDIO_REASON_NORMAL 0x3490     /* normal call clearing */
#define SIMAUDIO_REASON_BUSY 0x3491       /* user busy */
#define SIMAUDIO_REASON_NO_ANSWER 0x3493  /* no answer from user (alerted) */
#define SIMAUDIO_REASON_REJECTED 0x3495   /* call rejected */
#define SIMAUDIO_REASON_UNALLOCATED 0x3481 /* unallocated number */
#define SIMAUDIO_REASON_INCOMPATIBLE 0x34D8 /* incompatible destination */

/* Result of AudioSendData when the line's window of unconfirmed blocks is full. */
#define SIMAUDIO_WINDOW_FULL 0x1103
#define SIMAUDIO_WINDOW 8

/* Uses this profile file for the adapter's settings (before AudioOpen). */
typedef void (*SimAudioSetProfileFn)(const char* path);
/* Runs time this many times faster than real time (> 0; 1 = real time). */
typedef void (*SimAudioSetTimeScaleFn)(double scale);
/* Offers an incoming call; the handle, or a negative AudioErrorCode. */
typedef int32_t (*SimAudioOfferCallFn)(const char* calling, const char* called, int32_t kind,
                                       const char* redirecting);
/* The far end hangs up with this reason. */
typedef int32_t (*SimAudioRemoteHangupFn)(int32_t connection, int32_t reason);
/* The far end presses keys ('X' fax calling tone, 'Y' fax answer tone). */
typedef int32_t (*SimAudioInjectDTMFFn)(int32_t connection, const char* digits);
/* Queues what the far end says: a file (type 0: from its WAV header) or a tone. */
typedef int32_t (*SimAudioReceiveFileFn)(int32_t connection, const char* path, uint32_t type);
typedef int32_t (*SimAudioReceiveToneFn)(int32_t connection, int32_t hz, int32_t ms,
                                         int32_t level);
/* Number table entry for outgoing calls: action "answer", "busy", "noanswer",
 * "reject" or "invalid"; ringMs before the answer, talkMs until the far end hangs
 * up after answering (0: never). Pattern: exact number, prefix ending in '*', or "*". */
typedef int32_t (*SimAudioSetNumberFn)(const char* pattern, const char* action, int32_t ringMs,
                                       int32_t talkMs);
/* What was sent on a connection (voice: 16-bit linear 8 kHz samples; data and fax:
 * bytes), kept until the handle is used again. Returns the whole count; copies at
 * most max units. */
typedef int32_t (*SimAudioGetSentFn)(int32_t connection, void* buffer, int32_t max);
/* Outcome of the next hold, retrieve, transfer or conference request of the given
 * event code (AUDIOCB_HOLD ...); 0 succeeds. */
typedef int32_t (*SimAudioSetServiceResultFn)(int32_t code, int32_t value);
/* Sends any event on a connection as the line would (AUDIOCB_CHARGE, _DATETIME,
 * _DISPLAYMSG, _REDIRECT). */
typedef int32_t (*SimAudioInjectFn)(int32_t connection, int32_t code, int32_t value,
                                    const char* text);
/* Event log of the simulated line: index of the first line at or after `from` that
 * contains text, waiting up to timeoutMs (real time); -1 when none came. */
typedef int32_t (*SimAudioWaitLogFn)(const char* text, int32_t from, int32_t timeoutMs);
/* Number of log lines so far, and one line by index (NULL outside). */
typedef int32_t (*SimAudioLogCountFn)(void);
typedef int32_t (*SimAudioLogLineFn)(int32_t index, char* buffer, int32_t size);
/* Runs one text command as the control socket does; the reply goes into buffer. */
typedef int32_t (*SimAudioCommandFn)(const char* line, char* buffer, int32_t size);

#ifdef ORVA_AUDIO_ADAPTER_IMPLEMENTATION
AUDIO_EXPORT void SimAudioSetProfile(const char* path);
AUDIO_EXPORT void SimAudioSetTimeScale(double scale);
AUDIO_EXPORT int32_t SimAudioOfferCall(const char* calling, const char* called, int32_t kind,
                                       const char* redirecting);
AUDIO_EXPORT int32_t SimAudioRemoteHangup(int32_t connection, int32_t reason);
AUDIO_EXPORT int32_t SimAudioInjectDTMF(int32_t connection, const char* digits);
AUDIO_EXPORT int32_t SimAudioReceiveFile(int32_t connection, const char* path, uint32_t type);
AUDIO_EXPORT int32_t SimAudioReceiveTone(int32_t connection, int32_t hz, int32_t ms,
                                         int32_t level);
AUDIO_EXPORT int32_t SimAudioSetNumber(const char* pattern, const char* action, int32_t ringMs,
                                       int32_t talkMs);
AUDIO_EXPORT int32_t SimAudioGetSent(int32_t connection, void* buffer, int32_t max);
AUDIO_EXPORT int32_t SimAudioSetServiceResult(int32_t code, int32_t value);
AUDIO_EXPORT int32_t SimAudioInject(int32_t connection, int32_t code, int32_t value,
                                    const char* text);
AUDIO_EXPORT int32_t SimAudioWaitLog(const char* text, int32_t from, int32_t timeoutMs);
AUDIO_EXPORT int32_t SimAudioLogCount(void);
AUDIO_EXPORT int32_t SimAudioLogLine(int32_t index, char* buffer, int32_t size);
AUDIO_EXPORT int32_t SimAudioCommand(const char* line, char* buffer, int32_t size);
#endif

#ifdef __cplusplus
}
#endif

#endif /* ORVA_SIMAUDIO_H */
