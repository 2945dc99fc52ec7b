// Audio formats and codecs: the AudioType word, per-sample readers and writers,
// G.711 tables, buffer and file conversion, WAV headers, silence and MP3 output.
#pragma once
#include <cstddef>
#include <cstdint>

// High byte the encoding, low byte the rate in kHz (11, 22, 44 stand for 11025,
// 22050 and 44100 Hz where an exact rate is needed). A 32-bit argument that carries
// an AudioType uses its low 16 bits.
typedef uint16_t AudioType;

enum AudioEncoding {
  AudioPcm16 = 1,         // 16-bit signed linear, little-endian, mono
  AudioAlaw = 2,          // G.711 A-law
  AudioUlaw = 3,          // G.711 mu-law
  AudioAlawReversed = 4,  // A-law, bits of each byte reversed (ISDN B-channel order)
  AudioPcm16Stereo = 5,   // 16-bit linear stereo, left then right
  AudioMp3 = 6            // MPEG layer 3, written only (as a conversion target)
};

inline unsigned AudioTypeEncoding(uint32_t type) { return (type >> 8) & 0xFF; }
inline unsigned AudioTypeKhz(uint32_t type) { return type & 0xFF; }
inline uint32_t AudioTypeMake(unsigned encoding, unsigned khz) {
  return ((encoding & 0xFF) << 8) | (khz & 0xFF);
}

// Reads one sample at p and returns it as 16-bit linear.
typedef int16_t (*AudioSampleReadFn)(const uint8_t* p);
// Writes one 16-bit linear sample at p in the encoding.
typedef void (*AudioSampleWriteFn)(uint8_t* p, int16_t sample);

// G.711 per-sample codecs (the reference algorithm) the tables are built from.
uint8_t PcmToAlaw(int16_t sample);
int16_t AlawToPcm(uint8_t code);
uint8_t PcmToUlaw(int16_t sample);  // never 0x00 or 0x01 (both become 0x02)
int16_t UlawToPcm(uint8_t code);
uint8_t BitReverseByte(uint8_t value);

// Builds the three 256-entry decoders and three 65536-entry encoders once.
void AudioTablesInit();
// Table access for callers that convert in bulk; builds the tables when needed.
// Encoders are indexed by the sample's 16-bit two's-complement pattern.
const int16_t* AudioDecodeTable(unsigned encoding);   // encodings 2..4, else nullptr
const uint8_t* AudioEncodeTable(unsigned encoding);   // encodings 2..4, else nullptr

uint32_t AudioBytesToSamples(uint32_t type, uint32_t bytes);
AudioSampleReadFn AudioSampleReader(uint32_t type, int* bytesPerSample);
AudioSampleWriteFn AudioSampleWriter(uint32_t type, int* bytesPerSample);

// 1 done (also for count 0 or a NULL buffer: nothing written); 0 when the rates
// differ or an encoding has no reader (source) or writer (target).
int AudioFormatConvert(void* target, uint32_t targetType, const void* source,
                       uint32_t sourceType, int count);

// Converts a file with level normalising and rate change; sourceType 0 reads it
// from the WAV header. NULL paths: only tests that both encodings are supported.
int AudioFileConvert(const char* targetPath, uint32_t targetType, const char* sourcePath,
                     uint32_t sourceType);
// Keeps half a second before the first and after the last sound; threshold -1
// takes SilenceClipValue(). 1 rewritten (or empty), 0 on failure.
int AudioFileTrimSilence(const char* path, uint32_t type, int threshold);
// Writes at least ms of silence, rounded up to blocks of 512 samples.
int AudioFileWriteSilence(const char* path, uint32_t type, int milliseconds);
// Silence at the end of the buffer in ms, continuing silenceMs.
int AudioSilenceDuration(int silenceMs, const void* samples, int count, int threshold,
                         uint32_t type);
// Mean absolute sample value; 0 for no data or an unknown encoding.
unsigned AudioMeanLevel(const void* samples, int count, uint32_t type);

// [main] silence_clip_value, read once per process: below 1 gives 1500, above 32767 32767.
int SilenceClipValue();
// Forget the kept value so the next call reads the profile again (tests).
void SilenceClipValueReset();
// 1 when the sample counts as sound against the threshold.
inline int AudioSampleIsSound(int16_t sample, int threshold) {
  unsigned u = (uint16_t)sample;
  return (unsigned)threshold < u && u < 65535u - (unsigned)threshold;
}

// AudioType of a WAV file's samples (0 when no supported WAV file); the position of
// its sample data through dataOffset when given.
uint32_t WavHeaderRead(const char* path, long* dataOffset);
// Fills the 44-byte header for data of the given type and size (bytes written: 44).
size_t WavHeaderWrite(uint8_t header[44], uint32_t type, uint32_t dataBytes);

// 16-bit samples (encoding 1 or 5; count of 16-bit values) to MP3 through LAME.
// Returns a malloc'ed buffer (free with free()) and its size, or NULL.
uint8_t* PcmToMp3(const int16_t* samples, uint32_t type, uint32_t count, uint32_t* bytes);
