// Audio formats and codecs. Plain functions over module-level tables; the tables
// are built once per process so every sample costs one look-up.
#include "audioformat.h"

#include <lame/lame.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <strings.h>
#include <vector>

#include "log.h"
#include "profile.h"

namespace {

// Converts mono 16-bit samples to and from 16-bit PCM, stereo PCM, A-law, mu-law and bit-reversed
// A-law, using 8-bit decode and 64K-entry encode tables that buildTables fills once per process
// under tablesOnce. AudioSampleReader and AudioSampleWriter pick a per-sample function from a
// type's encoding, so every conversion passes through one int16_t value. AudioFileConvert chains
// them: it reads a WAV or raw file, lifts its level, resamples, and writes raw, WAV or
// LAME-encoded MP3 data. The silence helpers trim, write and measure quiet stretches against a
// threshold cached in clipValue. The table readers and writers read garbage until AudioTablesInit
// has run; the getters that hand them out call it first.
int16_t alawDecode[256];
int16_t ulawDecode[256];
int16_t alawRevDecode[256];
uint8_t alawEncode[65536];
uint8_t ulawEncode[65536];
uint8_t alawRevEncode[65536];
std::once_flag tablesOnce;

// Largest magnitude each of the eight segments holds, for A-law 13-bit and mu-law biased 14-bit
// magnitudes; each end doubles the one before.
const int16_t alawSegEnd[8] = {0x1F, 0x3F, 0x7F, 0xFF, 0x1FF, 0x3FF, 0x7FF, 0xFFF};
const int16_t ulawSegEnd[8] = {0x3F, 0x7F, 0xFF, 0x1FF, 0x3FF, 0x7FF, 0xFFF, 0x1FFF};

// Index of the first segment whose end is at least value, or 8 when value is past all of them;
// 0x50 with the A-law ends gives 2.
int segmentOf(int value, const int16_t* ends) {
  for (int i = 0; i < 8; i++)
    if (value <= ends[i]) return i;
  return 8;
}

void buildTables() {
  for (int c = 0; c < 256; c++) {
    alawDecode[c] = AlawToPcm((uint8_t)c);
    ulawDecode[c] = UlawToPcm((uint8_t)c);
    // Reversed-A-law codes decode like the A-law code whose bits they mirror.
    alawRevDecode[BitReverseByte((uint8_t)c)] = alawDecode[c];
  }
  for (int i = 0; i < 65536; i++) {
    // i runs over every 16-bit pattern, so the encode tables are indexed by the sample
    // reinterpreted as unsigned.
    int16_t s = (int16_t)(uint16_t)i;
    alawEncode[i] = PcmToAlaw(s);
    ulawEncode[i] = PcmToUlaw(s);
    alawRevEncode[i] = BitReverseByte(alawEncode[i]);
  }
}

// Samples are little-endian whatever the host order.
inline int16_t load16(const uint8_t* p) { return (int16_t)(uint16_t)(p[0] | (p[1] << 8)); }
inline void store16(uint8_t* p, int16_t s) {
  p[0] = (uint8_t)((uint16_t)s & 0xFF);
  p[1] = (uint8_t)((uint16_t)s >> 8);
}

int16_t readPcm16(const uint8_t* p) { return load16(p); }
int16_t readAlaw(const uint8_t* p) { return alawDecode[*p]; }
int16_t readUlaw(const uint8_t* p) { return ulawDecode[*p]; }
int16_t readAlawRev(const uint8_t* p) { return alawRevDecode[*p]; }
// Stereo frames are four bytes; the two channels are averaged into one mono sample.
int16_t readStereo(const uint8_t* p) { return (int16_t)(((int)load16(p) + load16(p + 2)) / 2); }

void writePcm16(uint8_t* p, int16_t s) { store16(p, s); }
void writeAlaw(uint8_t* p, int16_t s) { *p = alawEncode[(uint16_t)s]; }
void writeUlaw(uint8_t* p, int16_t s) { *p = ulawEncode[(uint16_t)s]; }
void writeAlawRev(uint8_t* p, int16_t s) { *p = alawRevEncode[(uint16_t)s]; }
// Mono is written back to stereo by duplicating it into both channels.
void writeStereo(uint8_t* p, int16_t s) {
  store16(p, s);
  store16(p + 2, s);
}

// The dot must follow the last slash, so "dir.wav/take" does not count; the match ignores case.
int hasWavExtension(const char* path) {
  if (!path) return 0;
  const char* dot = strrchr(path, '.');
  const char* slash = strrchr(path, '/');
  return dot && (!slash || dot > slash) && strcasecmp(dot + 1, "wav") == 0;
}

// Returns 0 when the file cannot be opened (out is left as it was) or a read error occurs; an
// empty file gives 1 with out empty.
int readWholeFile(const char* path, std::vector<uint8_t>& out) {
  FILE* f = fopen(path, "rb");
  if (!f) return 0;
  out.clear();
  uint8_t buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.insert(out.end(), buf, buf + n);
  int ok = !ferror(f);
  fclose(f);
  return ok;
}

// Truncates or creates the file; a failing fclose also counts as failure, since buffered data may
// not have reached the file.
int writeWholeFile(const char* path, const uint8_t* head, size_t headBytes, const uint8_t* data,
                   size_t dataBytes) {
  FILE* f = fopen(path, "wb");
  if (!f) return 0;
  int ok = 1;
  if (headBytes && fwrite(head, 1, headBytes, f) != headBytes) ok = 0;
  if (ok && dataBytes && fwrite(data, 1, dataBytes, f) != dataBytes) ok = 0;
  if (fclose(f) != 0) ok = 0;
  return ok;
}

// Byte that each table encoding yields for a zero sample: PcmToAlaw(0) is 0 ^ 0xD5, PcmToUlaw(0)
// is 0 ^ 0xFF, and 0xAB is 0xD5 bit-reversed; PCM silence is zero bytes.
uint8_t silenceCode(unsigned encoding) {
  switch (encoding) {
    case AudioAlaw: return 0xD5;
    case AudioUlaw: return 0xFF;
    case AudioAlawReversed: return 0xAB;
    default: return 0;
  }
}

// Types carry whole kHz, so the three rates that are not whole kHz are restored here for LAME.
unsigned exactRate(unsigned khz) {
  switch (khz) {
    case 11: return 11025;
    case 22: return 22050;
    case 44: return 44100;
    default: return khz * 1000;
  }
}

// Cached threshold for SilenceClipValue; 0 means not yet read from the profile.
std::atomic<int> clipValue{0};

}  // namespace

// Swaps nibbles, then bit pairs, then neighbouring bits; 0xD5 becomes 0xAB.
uint8_t BitReverseByte(uint8_t v) {
  v = (uint8_t)(((v & 0xF0) >> 4) | ((v & 0x0F) << 4));
  v = (uint8_t)(((v & 0xCC) >> 2) | ((v & 0x33) << 2));
  v = (uint8_t)(((v & 0xAA) >> 1) | ((v & 0x55) << 1));
  return v;
}

uint8_t PcmToAlaw(int16_t sample) {
  // Negative values are mapped to -value-1, so -1 shares magnitude 0 with 0 and the sign lives
  // only in the mask.
  int value = sample >> 3;  // 13 bits
  int mask;
  if (value >= 0) {
    mask = 0xD5;
  } else {
    mask = 0x55;
    value = -value - 1;
  }
  int seg = segmentOf(value, alawSegEnd);
  if (seg >= 8) return (uint8_t)(0x7F ^ mask);
  int code = seg << 4;
  // Segments 0 and 1 share the same step size; higher segments drop seg bits. Sample 1000 gives
  // value 125, segment 2, mantissa 15, code 0x2F ^ 0xD5 = 0xFA.
  code |= seg < 2 ? (value >> 1) & 0x0F : (value >> seg) & 0x0F;
  return (uint8_t)(code ^ mask);
}

// Undoes the even-bit inversion, then rebuilds the segment midpoint. Code 0xFA gives a = 0xAF, t =
// 0xF0 + 0x108 = 0x1F8 shifted once to 1008, positive since bit 7 is set.
int16_t AlawToPcm(uint8_t code) {
  int a = code ^ 0x55;
  int t = (a & 0x0F) << 4;
  int seg = (a & 0x70) >> 4;
  switch (seg) {
    case 0: t += 8; break;
    case 1: t += 0x108; break;
    default: t += 0x108; t <<= seg - 1;
  }
  return (int16_t)((a & 0x80) ? t : -t);
}

uint8_t PcmToUlaw(int16_t sample) {
  // Magnitudes are clipped at 8159 and biased by 33 so each segment boundary falls on a power of
  // two. Sample 1000 gives 250 + 33 = 283, segment 3, mantissa 283 >> 4 & 0x0F = 1, code 0x31 ^
  // 0xFF = 0xCE.
  int value = sample >> 2;  // 14 bits
  int mask;
  if (value < 0) {
    value = -value;
    mask = 0x7F;
  } else {
    mask = 0xFF;
  }
  if (value > 8159) value = 8159;
  value += 33;
  int seg = segmentOf(value, ulawSegEnd);
  int code = seg >= 8 ? 0x7F ^ mask : ((seg << 4) | ((value >> (seg + 1)) & 0x0F)) ^ mask;
  // Zero-code suppression: the line must never see an all-zero (or near) code word.
  if (code < 0x02) code = 0x02;
  return (uint8_t)code;
}

// Removes the inversion and the 0x84 bias: code 0xCE gives u = 0x31, t = (8 + 0x84) << 3 = 1120,
// result 1120 - 0x84 = 988.
int16_t UlawToPcm(uint8_t code) {
  int u = ~code & 0xFF;
  int t = ((u & 0x0F) << 3) + 0x84;
  t <<= (u & 0x70) >> 4;
  return (int16_t)((u & 0x80) ? 0x84 - t : t - 0x84);
}

// Safe to call from any thread and any number of times; only the first call builds.
void AudioTablesInit() { std::call_once(tablesOnce, buildTables); }

// Only the three companded encodings have tables; PCM and other encodings give nullptr.
const int16_t* AudioDecodeTable(unsigned encoding) {
  AudioTablesInit();
  switch (encoding) {
    case AudioAlaw: return alawDecode;
    case AudioUlaw: return ulawDecode;
    case AudioAlawReversed: return alawRevDecode;
    default: return nullptr;
  }
}

const uint8_t* AudioEncodeTable(unsigned encoding) {
  AudioTablesInit();
  switch (encoding) {
    case AudioAlaw: return alawEncode;
    case AudioUlaw: return ulawEncode;
    case AudioAlawReversed: return alawRevEncode;
    default: return nullptr;
  }
}

// Unknown encodings, and MP3, count one sample per byte.
uint32_t AudioBytesToSamples(uint32_t type, uint32_t bytes) {
  switch (AudioTypeEncoding(type)) {
    case AudioPcm16: return bytes / 2;
    case AudioPcm16Stereo: return bytes / 4;
    default: return bytes;
  }
}

AudioSampleReadFn AudioSampleReader(uint32_t type, int* bytesPerSample) {
  // The table readers are useless before the tables exist, so build them here.
  AudioTablesInit();
  int bps = 0;
  AudioSampleReadFn fn = nullptr;
  switch (AudioTypeEncoding(type)) {
    case AudioPcm16: fn = readPcm16; bps = 2; break;
    case AudioAlaw: fn = readAlaw; bps = 1; break;
    case AudioUlaw: fn = readUlaw; bps = 1; break;
    case AudioAlawReversed: fn = readAlawRev; bps = 1; break;
    case AudioPcm16Stereo: fn = readStereo; bps = 4; break;
    default: break;
  }
  if (bytesPerSample) *bytesPerSample = bps;
  return fn;
}

AudioSampleWriteFn AudioSampleWriter(uint32_t type, int* bytesPerSample) {
  AudioTablesInit();
  int bps = 0;
  AudioSampleWriteFn fn = nullptr;
  switch (AudioTypeEncoding(type)) {
    case AudioPcm16: fn = writePcm16; bps = 2; break;
    case AudioAlaw: fn = writeAlaw; bps = 1; break;
    case AudioUlaw: fn = writeUlaw; bps = 1; break;
    case AudioAlawReversed: fn = writeAlawRev; bps = 1; break;
    case AudioPcm16Stereo: fn = writeStereo; bps = 4; break;
    case AudioMp3: fn = writePcm16; bps = 2; break;  // MP3 is encoded from 16-bit later
    default: break;
  }
  if (bytesPerSample) *bytesPerSample = bps;
  return fn;
}

// Converts count samples between buffers at the same rate; rates differ means 0, since no
// resampling happens here. The target must hold count times the writer's bytes per sample.
int AudioFormatConvert(void* target, uint32_t targetType, const void* source,
                       uint32_t sourceType, int count) {
  if (AudioTypeKhz(targetType) != AudioTypeKhz(sourceType)) return 0;
  int inBps, outBps;
  AudioSampleReadFn rd = AudioSampleReader(sourceType, &inBps);
  AudioSampleWriteFn wr = AudioSampleWriter(targetType, &outBps);
  if (!rd || !wr) return 0;
  // With null buffers or no samples the call only answers whether both encodings are supported.
  if (!target || !source || count <= 0) return 1;
  const uint8_t* in = (const uint8_t*)source;
  uint8_t* out = (uint8_t*)target;
  for (int i = 0; i < count; i++, in += inBps, out += outBps) wr(out, rd(in));
  return 1;
}

// Fills a 44-byte canonical header: tag 1 for PCM, 6 for A-law, 7 for mu-law, else 0. The rate is
// kHz times 1000, so 8 kHz PCM16 writes 8000 Hz, 16000 bytes per second, block align 2, 16 bits.
size_t WavHeaderWrite(uint8_t h[44], uint32_t type, uint32_t dataBytes) {
  unsigned enc = AudioTypeEncoding(type);
  unsigned tag = 0, channels = 1, align, bits;
  switch (enc) {
    case AudioPcm16: case AudioPcm16Stereo: tag = 1; break;
    case AudioAlaw: tag = 6; break;
    case AudioUlaw: tag = 7; break;
    default: tag = 0; break;
  }
  if (enc == AudioPcm16Stereo) {
    channels = 2;
    align = 4;
    bits = 16;
  } else {
    align = enc == AudioPcm16 ? 2 : 1;  // MP3 data counts as bytes
    bits = 8 * align;
  }
  unsigned rate = AudioTypeKhz(type) * 1000;
  auto put32 = [&](int off, uint32_t v) {
    h[off] = (uint8_t)v; h[off + 1] = (uint8_t)(v >> 8);
    h[off + 2] = (uint8_t)(v >> 16); h[off + 3] = (uint8_t)(v >> 24);
  };
  auto put16 = [&](int off, unsigned v) { h[off] = (uint8_t)v; h[off + 1] = (uint8_t)(v >> 8); };
  memcpy(h, "RIFF", 4);
  // The RIFF size counts everything after its own field: the 36 header bytes that follow plus the
  // data.
  put32(4, dataBytes + 36);
  memcpy(h + 8, "WAVE", 4);
  memcpy(h + 12, "fmt ", 4);
  put32(16, 16);
  put16(20, tag);
  put16(22, channels);
  put32(24, rate);
  put32(28, rate * align);
  put16(32, align);
  put16(34, bits);
  memcpy(h + 36, "data", 4);
  put32(40, dataBytes);
  return 44;
}

// Returns the type of a mono/stereo 16-bit PCM or mono 8-bit A-law or mu-law WAV, or 0; dataOffset
// is set only on success.
uint32_t WavHeaderRead(const char* path, long* dataOffset) {
  if (!path) return 0;
  FILE* f = fopen(path, "rb");
  if (!f) return 0;
  uint8_t h[36];
  uint32_t result = 0;
  auto get32 = [](const uint8_t* p) {
    return (uint32_t)p[0] | ((uint32_t)p[1] << 8) | ((uint32_t)p[2] << 16) | ((uint32_t)p[3] << 24);
  };
  auto get16 = [](const uint8_t* p) { return (unsigned)(p[0] | (p[1] << 8)); };
  // The fmt chunk must come first, right after the RIFF header at offset 12, and be at least 16
  // bytes.
  if (fread(h, 1, 36, f) == 36 && memcmp(h, "RIFF", 4) == 0 && memcmp(h + 8, "WAVE", 4) == 0 &&
      memcmp(h + 12, "fmt ", 4) == 0 && get32(h + 16) >= 16) {
    unsigned tag = get16(h + 20), channels = get16(h + 22), bits = get16(h + 34);
    uint32_t rate = get32(h + 24);
    // Chunk walk starts after the fmt chunk and stops at the first "data" chunk or at end of file.
    long pos = 20 + (long)get32(h + 16);
    long offset = -1;
    uint8_t ch[8];
    while (fseek(f, pos, SEEK_SET) == 0 && fread(ch, 1, 8, f) == 8) {
      uint32_t size = get32(ch + 4);
      if (memcmp(ch, "data", 4) == 0) {
        offset = pos + 8;
        break;
      }
      // RIFF pads chunks of odd size to an even length.
      pos += 8 + (long)size + (long)(size & 1);
    }
    unsigned enc = 0;
    if (tag == 1 && bits == 16 && channels == 1) enc = AudioPcm16;
    else if (tag == 1 && bits == 16 && channels == 2) enc = AudioPcm16Stereo;
    else if (tag == 6 && channels == 1 && bits == 8) enc = AudioAlaw;
    else if (tag == 7 && channels == 1 && bits == 8) enc = AudioUlaw;
    if (offset >= 0 && enc) {
      // Rate is rounded to whole kHz: 44100 gives 44, 22050 gives 22.
      result = AudioTypeMake(enc, ((rate + 500) / 1000) & 0xFF);
      if (dataOffset) *dataOffset = offset;
    }
  }
  fclose(f);
  return result;
}

int AudioFileConvert(const char* targetPath, uint32_t targetType, const char* sourcePath,
                     uint32_t sourceType) {
  AudioTablesInit();
  // Only the low 16 bits hold the encoding and rate used here.
  targetType &= 0xFFFF;
  sourceType &= 0xFFFF;
  if (!targetPath || !sourcePath) {
    // Only the question whether both encodings are supported; type 0 is read later.
    return (sourceType == 0 || AudioSampleReader(sourceType, nullptr)) &&
           AudioSampleWriter(targetType, nullptr) != nullptr;
  }
  long offset = 0;
  // A .wav name or type 0 means the format comes from the header, which also gives where the
  // samples begin.
  if (hasWavExtension(sourcePath) || sourceType == 0) {
    sourceType = WavHeaderRead(sourcePath, &offset);
    if (!sourceType) return 0;
  }
  int inBps, outBps;
  AudioSampleReadFn rd = AudioSampleReader(sourceType, &inBps);
  AudioSampleWriteFn wr = AudioSampleWriter(targetType, &outBps);
  if (!rd || !wr) return 0;
  int sk = (int)AudioTypeKhz(sourceType), tk = (int)AudioTypeKhz(targetType);
  if (sk == 0 || tk == 0) return 0;

  std::vector<uint8_t> raw;
  if (!readWholeFile(sourcePath, raw)) return 0;
  if ((size_t)offset > raw.size()) return 0;
  // A trailing partial sample is ignored; fewer than one whole sample fails.
  long count = (long)((raw.size() - (size_t)offset) / (size_t)inBps);
  if (count < 1) return 0;
  std::vector<int16_t> in((size_t)count);
  for (long i = 0; i < count; i++) in[(size_t)i] = rd(raw.data() + offset + i * inBps);
  raw.clear();
  raw.shrink_to_fit();

  // Bring quiet material up to a common level; loud or silent files stay as they are.
  int peak = 0;
  // peak ends as the largest magnitude; with peak 14000 every sample is doubled, and full-scale or
  // all-zero input is left alone.
  for (int16_t s : in)
    if (s > peak || s < -peak) peak = s < 0 ? -(int)s : s;
  if (peak >= 1 && peak < 28000)
    for (int16_t& s : in) s = (int16_t)((int)s * 28000 / peak);

  // Output is one sample short of the scaled length: 8000 samples from 8 to 16 kHz give 15999.
  long outCount = count * tk / sk - 1;
  if (outCount < 0) outCount = 0;
  std::vector<int16_t> out((size_t)outCount, 0);
  // At equal rates the first outCount samples are copied, one fewer than were read.
  if (sk == tk) {
    for (long i = 0; i < outCount; i++) out[(size_t)i] = in[(size_t)i];
  } else {
    // Interpolate tk values between neighbours, then average groups of sk of them.
    long produced = 0;
    int64_t sum = 0;
    int inGroup = 0;
    for (long i = 0; i + 1 < count && produced < outCount; i++) {
      int a = in[(size_t)i];
      // From 8 to 16 kHz each input step yields 16 interpolated points, averaged in eights into
      // two outputs; the last input sample only serves as an end point.
      int step = (in[(size_t)i + 1] - a) / tk;
      for (int j = 0; j < tk && produced < outCount; j++) {
        sum += a + j * step;
        if (++inGroup == sk) {
          out[(size_t)produced++] = (int16_t)(sum / sk);
          sum = 0;
          inGroup = 0;
        }
      }
    }
  }

  std::vector<uint8_t> data;
  uint8_t* mp3 = nullptr;
  const uint8_t* payload;
  size_t payloadBytes;
  // MP3 goes through LAME from 16-bit mono at the target rate; its buffer is malloc'd and freed
  // after writing.
  if (AudioTypeEncoding(targetType) == AudioMp3) {
    if (outCount < 1) return 0;
    uint32_t mp3Bytes = 0;
    mp3 = PcmToMp3(out.data(), AudioTypeMake(AudioPcm16, (unsigned)tk), (uint32_t)outCount,
                   &mp3Bytes);
    if (!mp3) return 0;
    payload = mp3;
    payloadBytes = mp3Bytes;
  } else {
    data.resize((size_t)outCount * (size_t)outBps);
    for (long i = 0; i < outCount; i++) wr(data.data() + i * outBps, out[(size_t)i]);
    payload = data.data();
    payloadBytes = data.size();
  }
  uint8_t header[44];
  size_t headerBytes = 0;
  // Only a .wav target name gets a header; other names get bare sample data or MP3 frames.
  if (hasWavExtension(targetPath)) headerBytes = WavHeaderWrite(header, targetType, (uint32_t)payloadBytes);
  int ok = writeWholeFile(targetPath, header, headerBytes, payload, payloadBytes);
  free(mp3);
  return ok;
}

int AudioFileTrimSilence(const char* path, uint32_t type, int threshold) {
  AudioTablesInit();
  if (threshold == -1) threshold = SilenceClipValue();
  if (threshold < 0 || !path) return 0;
  int bps;
  AudioSampleReadFn rd = AudioSampleReader(type, &bps);
  if (!rd) return 0;
  std::vector<uint8_t> raw;
  if (!readWholeFile(path, raw)) return 0;
  if (raw.empty()) return 1;
  // first and last hold byte offsets of the first and last sample at or above the threshold.
  long samples = (long)raw.size() / bps;
  long whole = samples * bps;  // bytes of whole samples; a trailing fraction is dropped
  long first = -1, last = -1;
  for (long i = 0; i < samples; i++) {
    if (AudioSampleIsSound(rd(raw.data() + i * bps), threshold)) {
      if (first < 0) first = i * bps;
      last = i * bps;
    }
  }
  // Half a second in bytes: kHz times 500 samples times bytes per sample, 8000 bytes at 8 kHz
  // PCM16.
  long margin = (long)AudioTypeKhz(type) * bps * 500;
  long start, end;
  if (first < 0) {
    // No sound at all: keep the first half second, cut at a whole sample.
    start = 0;
    end = margin;
  } else {
    end = last + margin;
    if (first > end) end = first;
    start = first - margin;
    if (start < 0) start = 0;
  }
  // end is exclusive and kept at most one sample short of the last whole sample; a file shorter
  // than one sample ends up written empty.
  if (end >= whole) end = whole - bps;
  if (end < start) end = start;
  // The file is rewritten in place as raw samples from start to end, without any header.
  return writeWholeFile(path, nullptr, 0, raw.data() + start, (size_t)(end - start));
}

int AudioFileWriteSilence(const char* path, uint32_t type, int milliseconds) {
  if (!path) return 0;
  FILE* f = fopen(path, "wb");
  if (!f) return 0;
  unsigned enc = AudioTypeEncoding(type);
  // Rejects encodings outside the range from AudioPcm16 to AudioPcm16Stereo; the companded ones in
  // between use one byte per sample.
  if (enc < AudioPcm16 || enc > AudioPcm16Stereo) {
    fclose(f);
    return 0;
  }
  int bps = enc == AudioPcm16 ? 2 : enc == AudioPcm16Stereo ? 4 : 1;
  uint8_t block[2048];
  memset(block, silenceCode(enc), sizeof block);
  // Length is rounded up to 512-sample blocks: 100 ms at 8 kHz is 800 samples, written as 1024.
  long samples = milliseconds > 0 ? (long)milliseconds * (long)AudioTypeKhz(type) : 0;
  long blocks = (samples + 511) / 512;
  int ok = 1;
  for (long i = 0; i < blocks && ok; i++)
    if (fwrite(block, 1, (size_t)(512 * bps), f) != (size_t)(512 * bps)) ok = 0;
  if (fclose(f) != 0) ok = 0;
  return ok;
}

int AudioSilenceDuration(int silenceMs, const void* samples, int count, int threshold,
                         uint32_t type) {
  // Running silence counter across buffers: silenceMs is what earlier buffers left, and any
  // invalid input returns it unchanged.
  if (!samples || count <= 0) return silenceMs;
  if (threshold == -1) threshold = SilenceClipValue();
  if (threshold < 0) return silenceMs;
  int bps;
  AudioSampleReadFn rd = AudioSampleReader(type, &bps);
  unsigned khz = AudioTypeKhz(type);
  if (!rd || khz == 0) return silenceMs;
  const uint8_t* p = (const uint8_t*)samples;
  long quiet = 0;
  for (int i = 0; i < count; i++, p += bps) {
    if (AudioSampleIsSound(rd(p), threshold)) {
      quiet = 0;
      silenceMs = 0;
    } else {
      quiet++;
    }
  }
  // Any sound resets the count, so only quiet after the last sound adds; 1600 quiet samples at 8
  // kHz add 200 ms.
  return silenceMs + (int)(quiet / (long)khz);
}

// Mean absolute sample value over count samples, 0 for unusable input; each result is also logged.
unsigned AudioMeanLevel(const void* samples, int count, uint32_t type) {
  int bps;
  AudioSampleReadFn rd = AudioSampleReader(type, &bps);
  if (!samples || count <= 0 || !rd) return 0;
  const uint8_t* p = (const uint8_t*)samples;
  uint64_t sum = 0;
  for (int i = 0; i < count; i++, p += bps) {
    int s = rd(p);
    sum += (uint64_t)(s < 0 ? -s : s);
  }
  unsigned mean = (unsigned)(sum / (uint64_t)count);
  LogPrintf("%u", mean);
  return mean;
}

// Reads silence_clip_value from the profile once; values below 1 give 1500, above 32767 are
// capped. SilenceClipValueReset makes the next call read it again.
int SilenceClipValue() {
  int v = clipValue.load();
  if (v > 0) return v;
  v = ProfileGetInt(nullptr, "silence_clip_value");
  if (v < 1) v = 1500;
  if (v > 32767) v = 32767;
  clipValue.store(v);
  return v;
}

void SilenceClipValueReset() { clipValue.store(0); }

uint8_t* PcmToMp3(const int16_t* samples, uint32_t type, uint32_t count, uint32_t* bytes) {
  if (bytes) *bytes = 0;
  if (!samples || count == 0) return nullptr;
  unsigned enc = AudioTypeEncoding(type);
  if (enc != AudioPcm16 && enc != AudioPcm16Stereo) return nullptr;
  unsigned khz = AudioTypeKhz(type);
  if (khz == 0) return nullptr;
  // count is total samples, so stereo holds count/2 frames and an odd trailing sample is dropped.
  int channels = enc == AudioPcm16Stereo ? 2 : 1;
  uint32_t frames = count / (uint32_t)channels;
  if (frames == 0) return nullptr;

  lame_global_flags* gf = lame_init();
  if (!gf) return nullptr;
  lame_set_num_channels(gf, channels);
  // Same rate in and out, so LAME does no resampling.
  lame_set_in_samplerate(gf, (int)exactRate(khz));
  lame_set_out_samplerate(gf, (int)exactRate(khz));
  lame_set_mode(gf, channels == 1 ? MONO : JOINT_STEREO);
  // Plain frames only: no ID3 tag and no VBR info frame that nobody fills in later.
  lame_set_write_id3tag_automatic(gf, 0);
  lame_set_bWriteVbrTag(gf, 0);
  if (lame_init_params(gf) < 0) {
    lame_close(gf);
    return nullptr;
  }
  std::vector<uint8_t> out;
  const uint32_t chunk = 8192;  // frames per call keeps the work buffer small
  // Sized by the worst-case bound of 1.25 bytes per frame plus 7200 for one call of chunk frames.
  std::vector<uint8_t> buf(chunk * 5 / 4 + 7200);
  int ok = 1;
  for (uint32_t done = 0; done < frames && ok; done += chunk) {
    uint32_t n = frames - done < chunk ? frames - done : chunk;
    int got;
    if (channels == 1)
      got = lame_encode_buffer(gf, samples + done, nullptr, (int)n, buf.data(), (int)buf.size());
    else
      got = lame_encode_buffer_interleaved(gf, const_cast<short*>(samples) + done * 2, (int)n,
                                           buf.data(), (int)buf.size());
    if (got < 0) ok = 0;
    else out.insert(out.end(), buf.data(), buf.data() + got);
  }
  if (ok) {
    int got = lame_encode_flush(gf, buf.data(), (int)buf.size());
    if (got < 0) ok = 0;
    else out.insert(out.end(), buf.data(), buf.data() + got);
  }
  lame_close(gf);
  if (!ok || out.empty()) return nullptr;
  // Caller owns the result and releases it with free; empty output or any encoder error gives
  // nullptr with *bytes 0.
  uint8_t* result = (uint8_t*)malloc(out.size());
  if (!result) return nullptr;
  memcpy(result, out.data(), out.size());
  if (bytes) *bytes = (uint32_t)out.size();
  return result;
}
