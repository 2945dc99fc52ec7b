// Audio formats and codecs, checked against independent peers: python3's audioop
// for G.711, sox/soxi for WAV files, mpg123 for MP3 output.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "audioformat.h"
#include "profile.h"
#include "testenv.h"

namespace {

using testenv::Shell;

void WriteFile(const std::string& path, const void* data, size_t size) {
  FILE* f = fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  if (size) {
    ASSERT_EQ(fwrite(data, 1, size, f), size);
  }
  fclose(f);
}

void WriteSamples(const std::string& path, const std::vector<int16_t>& s) {
  WriteFile(path, s.data(), s.size() * 2);
}

std::vector<int16_t> ReadSamples(const std::string& path, size_t offset = 0) {
  std::vector<uint8_t> raw = testenv::ReadBytes(path);
  std::vector<int16_t> s;
  for (size_t i = offset; i + 1 < raw.size(); i += 2) s.push_back((int16_t)(raw[i] | (raw[i + 1] << 8)));
  return s;
}

uint32_t Get32(const std::vector<uint8_t>& h, size_t off) {
  return h[off] | (h[off + 1] << 8) | (h[off + 2] << 16) | ((uint32_t)h[off + 3] << 24);
}
unsigned Get16(const std::vector<uint8_t>& h, size_t off) { return h[off] | (h[off + 1] << 8); }

class AudioFormatTest : public ::testing::Test {
 protected:
  std::string dir = testenv::MakeTempDir("audiofmt.");
  void SetUp() override { ASSERT_FALSE(dir.empty()); }
  void TearDown() override { testenv::RemoveTree(dir); }
};

// --- G.711 against python3's audioop (all 65536 samples, all 256 codes) ---

TEST_F(AudioFormatTest, G711TablesMatchIndependentEncoder) {
  std::string all = dir + "all.raw";
  std::vector<int16_t> samples(65536);
  for (int i = 0; i < 65536; i++) samples[i] = (int16_t)(uint16_t)i;
  WriteSamples(all, samples);
  std::string codes = dir + "codes.raw";
  std::vector<uint8_t> c(256);
  for (int i = 0; i < 256; i++) c[i] = (uint8_t)i;
  WriteFile(codes, c.data(), c.size());
  std::string script =
      "import warnings,sys\n"
      "warnings.simplefilter('ignore')\n"
      "import audioop\n"
      "d=sys.argv[1]\n"
      "s=open(d+'all.raw','rb').read(); k=open(d+'codes.raw','rb').read()\n"
      "open(d+'a.enc','wb').write(audioop.lin2alaw(s,2))\n"
      "open(d+'u.enc','wb').write(audioop.lin2ulaw(s,2))\n"
      "open(d+'a.dec','wb').write(audioop.alaw2lin(k,2))\n"
      "open(d+'u.dec','wb').write(audioop.ulaw2lin(k,2))\n";
  WriteFile(dir + "g711.py", script.data(), script.size());
  int rc = -1;
  Shell("python3 '" + dir + "g711.py' '" + dir + "'", &rc);
  ASSERT_EQ(rc, 0);
  std::vector<uint8_t> aEnc = testenv::ReadBytes(dir + "a.enc"), uEnc = testenv::ReadBytes(dir + "u.enc");
  std::vector<int16_t> aDec = ReadSamples(dir + "a.dec"), uDec = ReadSamples(dir + "u.dec");
  ASSERT_EQ(aEnc.size(), 65536u);
  ASSERT_EQ(uEnc.size(), 65536u);
  ASSERT_EQ(aDec.size(), 256u);
  ASSERT_EQ(uDec.size(), 256u);

  const uint8_t* aTab = AudioEncodeTable(AudioAlaw);
  const uint8_t* uTab = AudioEncodeTable(AudioUlaw);
  const uint8_t* rTab = AudioEncodeTable(AudioAlawReversed);
  int aBad = 0, uBad = 0, rBad = 0, uTrapped = 0;
  for (int i = 0; i < 65536; i++) {
    if (aTab[i] != aEnc[i]) aBad++;
    // The encoder suppresses the code words 0x00 and 0x01; everything else is G.711.
    uint8_t expect = uEnc[i] < 2 ? 2 : uEnc[i];
    if (uEnc[i] < 2) uTrapped++;
    if (uTab[i] != expect || uTab[i] < 2) uBad++;
    if (rTab[i] != BitReverseByte(aEnc[i])) rBad++;
  }
  EXPECT_EQ(aBad, 0);
  EXPECT_EQ(uBad, 0);
  EXPECT_EQ(rBad, 0);
  EXPECT_GT(uTrapped, 0);  // the peer does produce them, so the check above is real

  const int16_t* aD = AudioDecodeTable(AudioAlaw);
  const int16_t* uD = AudioDecodeTable(AudioUlaw);
  const int16_t* rD = AudioDecodeTable(AudioAlawReversed);
  for (int code = 0; code < 256; code++) {
    EXPECT_EQ(aD[code], aDec[code]) << code;
    EXPECT_EQ(uD[code], uDec[code]) << code;
    EXPECT_EQ(rD[BitReverseByte((uint8_t)code)], aDec[code]) << code;
  }
  EXPECT_EQ(PcmToAlaw(0), 0xD5);
  EXPECT_EQ(PcmToUlaw(0), 0xFF);
  EXPECT_EQ(rTab[0], 0xAB);
}

// --- samples, readers and buffer conversion ---

TEST_F(AudioFormatTest, SampleCountsReadersAndWriters) {
  EXPECT_EQ(AudioBytesToSamples(0x0108, 1600), 800u);
  EXPECT_EQ(AudioBytesToSamples(0x0508, 1600), 400u);
  EXPECT_EQ(AudioBytesToSamples(0x0208, 1600), 1600u);

  struct { uint32_t type; int readBps; int writeBps; } cases[] = {
      {0x0108, 2, 2}, {0x0208, 1, 1}, {0x0308, 1, 1}, {0x0408, 1, 1},
      {0x0508, 4, 4}, {0x0608, 0, 2}, {0x0708, 0, 0}, {0x0008, 0, 0},
  };
  for (auto& c : cases) {
    int rb = -1, wb = -1;
    AudioSampleReadFn r = AudioSampleReader(c.type, &rb);
    AudioSampleWriteFn w = AudioSampleWriter(c.type, &wb);
    EXPECT_EQ(r != nullptr, c.readBps != 0) << std::hex << c.type;
    EXPECT_EQ(w != nullptr, c.writeBps != 0) << std::hex << c.type;
    if (r) {
      EXPECT_EQ(rb, c.readBps);
    }
    if (w) {
      EXPECT_EQ(wb, c.writeBps);
    }
  }
  // Stereo reads the mean of both channels and writes the sample to both.
  uint8_t frame[4] = {0xE8, 0x03, 0x18, 0xFC};  // 1000, -1000 -> 0
  EXPECT_EQ(AudioSampleReader(0x0508, nullptr)(frame), 0);
  uint8_t frame2[4] = {0x10, 0x27, 0x20, 0x4E};  // 10000, 20000 -> 15000
  EXPECT_EQ(AudioSampleReader(0x0508, nullptr)(frame2), 15000);
  AudioSampleWriter(0x0508, nullptr)(frame, -2);
  EXPECT_EQ(memcmp(frame, "\xFE\xFF\xFE\xFF", 4), 0);
}

TEST_F(AudioFormatTest, FormatConvertChecksRatesAndEncodes) {
  int16_t in[3] = {0, 1000, -1000};
  uint8_t out[8] = {0};
  EXPECT_EQ(AudioFormatConvert(out, 0x0210, in, 0x0108, 3), 0);  // rates differ
  EXPECT_EQ(AudioFormatConvert(out, 0x0708, in, 0x0108, 3), 0);  // no writer
  EXPECT_EQ(AudioFormatConvert(out, 0x0108, in, 0x0608, 3), 0);  // MP3 is not read
  EXPECT_EQ(AudioFormatConvert(out, 0x0408, in, 0x0108, 0), 1);
  EXPECT_EQ(AudioFormatConvert(nullptr, 0x0408, in, 0x0108, 3), 1);
  EXPECT_EQ(out[0], 0);  // nothing written so far
  ASSERT_EQ(AudioFormatConvert(out, 0x0408, in, 0x0108, 3), 1);
  EXPECT_EQ(out[0], 0xAB);
  EXPECT_EQ(out[1], BitReverseByte(PcmToAlaw(1000)));
  // And back: line format to 16-bit linear gives the A-law decoded values.
  int16_t back[3];
  ASSERT_EQ(AudioFormatConvert(back, 0x0108, out, 0x0408, 3), 1);
  EXPECT_EQ(back[1], AlawToPcm(PcmToAlaw(1000)));
  EXPECT_EQ(back[2], AlawToPcm(PcmToAlaw(-1000)));
}

// --- file conversion ---

TEST_F(AudioFormatTest, FileConvertResamplesAndNormalises) {
  std::string src = dir + "ramp.raw", dst = dir + "ramp16.raw";
  WriteSamples(src, {0, 16000, 32000});
  ASSERT_EQ(AudioFileConvert(dst.c_str(), 0x0110, src.c_str(), 0x0108), 1);
  EXPECT_EQ(ReadSamples(dst), (std::vector<int16_t>{3500, 11500, 19500, 27500, 0}));

  // Down from 16 to 8 kHz: output count = n * 8 / 16 - 1, mean of pairs of values.
  WriteSamples(src, {0, 2000, 4000, 6000, 8000, 10000, 12000, 30000});
  ASSERT_EQ(AudioFileConvert(dst.c_str(), 0x0108, src.c_str(), 0x0110), 1);
  EXPECT_EQ(ReadSamples(dst), (std::vector<int16_t>{1875, 5875, 9875}));

  // Quiet material is brought up to a peak of 28000; loud material keeps its level.
  WriteSamples(src, {0, 7000, -14000, 3500, 0});
  ASSERT_EQ(AudioFileConvert(dst.c_str(), 0x0108, src.c_str(), 0x0108), 1);
  EXPECT_EQ(ReadSamples(dst), (std::vector<int16_t>{0, 14000, -28000, 7000}));
  WriteSamples(src, {0, 30000, -15000, 100});
  ASSERT_EQ(AudioFileConvert(dst.c_str(), 0x0108, src.c_str(), 0x0108), 1);
  EXPECT_EQ(ReadSamples(dst), (std::vector<int16_t>{0, 30000, -15000}));

  // Failures: missing file, no samples, rate 0, unsupported encodings.
  EXPECT_EQ(AudioFileConvert(dst.c_str(), 0x0108, (dir + "none.raw").c_str(), 0x0108), 0);
  WriteFile(src, "", 0);
  EXPECT_EQ(AudioFileConvert(dst.c_str(), 0x0108, src.c_str(), 0x0108), 0);
  WriteSamples(src, {1, 2, 3});
  EXPECT_EQ(AudioFileConvert(dst.c_str(), 0x0100, src.c_str(), 0x0108), 0);
  EXPECT_EQ(AudioFileConvert(dst.c_str(), 0x0708, src.c_str(), 0x0108), 0);
  EXPECT_EQ(AudioFileConvert(nullptr, 0x0610, nullptr, 0x0108), 1);
  EXPECT_EQ(AudioFileConvert(nullptr, 0x0708, nullptr, 0x0108), 0);
  EXPECT_EQ(AudioFileConvert(nullptr, 0x0108, nullptr, 0x0608), 0);
}

TEST_F(AudioFormatTest, WavFilesAreAcceptedBySox) {
  // A 440 Hz tone as source; each target is checked by soxi and decoded by sox.
  std::vector<int16_t> tone(8000);
  for (size_t i = 0; i < tone.size(); i++) tone[i] = (int16_t)((i % 18 < 9) ? 20000 : -20000);
  std::string src = dir + "tone.raw";
  WriteSamples(src, tone);
  struct { uint32_t type; const char* rate; const char* channels; const char* encoding; } cases[] = {
      {0x0108, "8000", "1", "Signed Integer PCM"},
      {0x0208, "8000", "1", "A-law"},
      {0x0308, "8000", "1", "u-law"},
      {0x0510, "16000", "2", "Signed Integer PCM"},
  };
  for (auto& c : cases) {
    std::string wav = dir + "out.wav";
    ASSERT_EQ(AudioFileConvert(wav.c_str(), c.type, src.c_str(), 0x0108), 1);
    int rc = -1;
    std::string info = Shell("soxi '" + wav + "' 2>&1", &rc);
    EXPECT_EQ(rc, 0) << info;
    EXPECT_NE(info.find(std::string("Sample Rate    : ") + c.rate), std::string::npos) << info;
    EXPECT_NE(info.find(std::string("Channels       : ") + c.channels), std::string::npos) << info;
    EXPECT_NE(info.find(c.encoding), std::string::npos) << info;
    // Our own reader agrees with what we wrote.
    long offset = -1;
    EXPECT_EQ(WavHeaderRead(wav.c_str(), &offset), c.type);
    EXPECT_EQ(offset, 44);
  }
  // sox decodes our A-law data to what our table says.
  std::string wav = dir + "alaw.wav", raw = dir + "alaw_sox.raw";
  ASSERT_EQ(AudioFileConvert(wav.c_str(), 0x0208, src.c_str(), 0x0108), 1);
  int rc = -1;
  Shell("sox '" + wav + "' -t raw -e signed -b 16 -L '" + raw + "' 2>&1", &rc);
  ASSERT_EQ(rc, 0);
  std::vector<uint8_t> data = testenv::ReadBytes(wav);
  std::vector<int16_t> decoded = ReadSamples(raw);
  ASSERT_EQ(decoded.size() + 44, data.size());
  for (size_t i = 0; i < decoded.size(); i++) ASSERT_EQ(decoded[i], AlawToPcm(data[44 + i])) << i;

  // The designed header for A-law at 11 kHz: tag 6, rate 11000, align 1, bits 8.
  ASSERT_EQ(AudioFileConvert(wav.c_str(), 0x020b, src.c_str(), 0x0108), 1);
  std::vector<uint8_t> h = testenv::ReadBytes(wav);
  ASSERT_GE(h.size(), 44u);
  EXPECT_EQ(memcmp(h.data(), "RIFF", 4), 0);
  EXPECT_EQ(Get32(h, 4), h.size() - 8);
  EXPECT_EQ(Get16(h, 20), 6u);
  EXPECT_EQ(Get16(h, 22), 1u);
  EXPECT_EQ(Get32(h, 24), 11000u);
  EXPECT_EQ(Get32(h, 28), 11000u);
  EXPECT_EQ(Get16(h, 32), 1u);
  EXPECT_EQ(Get16(h, 34), 8u);
  EXPECT_EQ(Get32(h, 40), h.size() - 44);
}

TEST_F(AudioFormatTest, WavHeaderReadFindsDataAndRejectsOthers) {
  // sox writes a 22050 Hz 16-bit stereo file: rate byte 22, encoding 5.
  std::string st = dir + "st.wav";
  int rc = -1;
  Shell("sox -n -r 22050 -c 2 -b 16 -e signed '" + st + "' synth 0.05 sine 440 2>&1", &rc);
  ASSERT_EQ(rc, 0);
  EXPECT_EQ(WavHeaderRead(st.c_str(), nullptr), 0x0516u);

  // A LIST chunk (odd size, padded) between format and data is skipped.
  std::vector<uint8_t> f(44);
  WavHeaderWrite(f.data(), 0x0108, 4);
  std::vector<uint8_t> withList(f.begin(), f.begin() + 36);
  const uint8_t list[] = {'L', 'I', 'S', 'T', 5, 0, 0, 0, 'I', 'N', 'F', 'O', 'x', 0};
  withList.insert(withList.end(), list, list + sizeof list);
  withList.insert(withList.end(), f.begin() + 36, f.end());
  const uint8_t data[] = {1, 0, 2, 0};
  withList.insert(withList.end(), data, data + 4);
  std::string p = dir + "list.wav";
  WriteFile(p, withList.data(), withList.size());
  long offset = -1;
  EXPECT_EQ(WavHeaderRead(p.c_str(), &offset), 0x0108u);
  EXPECT_EQ(offset, 36 + (long)sizeof list + 8);
  std::string out = dir + "list.raw";
  ASSERT_EQ(AudioFileConvert(out.c_str(), 0x0108, p.c_str(), 0), 1);

  // "fmt " not at 12, no data chunk, other format tags: not a supported file.
  std::vector<uint8_t> bad = f;
  memcpy(bad.data() + 12, "junk", 4);
  WriteFile(p, bad.data(), bad.size());
  EXPECT_EQ(WavHeaderRead(p.c_str(), nullptr), 0u);
  WriteFile(p, f.data(), 36);
  EXPECT_EQ(WavHeaderRead(p.c_str(), nullptr), 0u);
  bad = f;
  bad[20] = 3;  // IEEE float
  WriteFile(p, bad.data(), bad.size());
  EXPECT_EQ(WavHeaderRead(p.c_str(), nullptr), 0u);
  EXPECT_EQ(WavHeaderRead((dir + "missing.wav").c_str(), nullptr), 0u);
}

TEST_F(AudioFormatTest, Mp3OutputDecodes) {
  std::vector<int16_t> tone(16000);
  for (size_t i = 0; i < tone.size(); i++) tone[i] = (int16_t)((i % 40 < 20) ? 12000 : -12000);
  std::string src = dir + "tone16.raw", mp3 = dir + "msg.mp3";
  WriteSamples(src, tone);
  ASSERT_EQ(AudioFileConvert(mp3.c_str(), 0x0610, src.c_str(), 0x0110), 1);
  int rc = -1;
  std::string out = Shell("mpg123 -t '" + mp3 + "' 2>&1", &rc);
  EXPECT_EQ(rc, 0) << out;
  std::string info = Shell("soxi '" + mp3 + "' 2>&1", &rc);
  EXPECT_EQ(rc, 0) << info;
  EXPECT_NE(info.find("Sample Rate    : 16000"), std::string::npos) << info;
  EXPECT_NE(info.find("Channels       : 1"), std::string::npos) << info;

  // From an 8 kHz WAV with a .wav target the MP3 data sits behind a header.
  std::string wav8 = dir + "v8.wav", wavmp3 = dir + "v.wav";
  ASSERT_EQ(AudioFileConvert(wav8.c_str(), 0x0108, src.c_str(), 0x0108), 1);
  ASSERT_EQ(AudioFileConvert(wavmp3.c_str(), 0x0610, wav8.c_str(), 0), 1);
  std::vector<uint8_t> h = testenv::ReadBytes(wavmp3);
  ASSERT_GT(h.size(), 44u + 100);
  EXPECT_EQ(Get16(h, 20), 0u);
  EXPECT_EQ(Get16(h, 32), 1u);
  EXPECT_EQ(Get32(h, 40), h.size() - 44);
  EXPECT_EQ(h[44], 0xFF);  // an MPEG frame sync follows the header

  uint32_t n = 77;
  EXPECT_EQ(PcmToMp3(nullptr, 0x0110, 10, &n), nullptr);
  EXPECT_EQ(PcmToMp3(tone.data(), 0x0110, 0, &n), nullptr);
  EXPECT_EQ(PcmToMp3(tone.data(), 0x0210, 100, &n), nullptr);
  uint8_t* st = PcmToMp3(tone.data(), 0x052c, (uint32_t)tone.size(), &n);  // 44.1 kHz stereo
  ASSERT_NE(st, nullptr);
  EXPECT_GT(n, 0u);
  free(st);
}

// --- silence ---

TEST_F(AudioFormatTest, WriteSilenceRoundsToBlocks) {
  struct { uint32_t type; size_t bytes; uint8_t fill; } cases[] = {
      {0x0108, 2048, 0}, {0x0508, 4096, 0}, {0x0408, 1024, 0xAB},
      {0x0208, 1024, 0xD5}, {0x0308, 1024, 0xFF},
  };
  std::string p = dir + "sil.raw";
  for (auto& c : cases) {
    ASSERT_EQ(AudioFileWriteSilence(p.c_str(), c.type, 100), 1);
    std::vector<uint8_t> d = testenv::ReadBytes(p);
    ASSERT_EQ(d.size(), c.bytes) << std::hex << c.type;
    for (uint8_t b : d) ASSERT_EQ(b, c.fill);
  }
  ASSERT_EQ(AudioFileWriteSilence(p.c_str(), 0x0108, 0), 1);
  EXPECT_EQ(testenv::ReadBytes(p).size(), 0u);
  WriteFile(p, "xyz", 3);
  EXPECT_EQ(AudioFileWriteSilence(p.c_str(), 0x0608, 100), 0);
  struct stat st;
  ASSERT_EQ(stat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 0);
  EXPECT_EQ(AudioFileWriteSilence((dir + "no/such/dir.raw").c_str(), 0x0108, 100), 0);
}

TEST_F(AudioFormatTest, TrimKeepsHalfSecondAroundSound) {
  // 2 s quiet, 0.25 s sound, 2 s quiet at 8 kHz 16-bit; threshold 1000.
  std::vector<int16_t> s(16000, 100);
  for (int i = 0; i < 2000; i++) s.push_back((i & 1) ? 5000 : -5000);
  s.insert(s.end(), 16000, -200);
  std::string p = dir + "trim.raw";
  WriteSamples(p, s);
  ASSERT_EQ(AudioFileTrimSilence(p.c_str(), 0x0108, 1000), 1);
  std::vector<int16_t> t = ReadSamples(p);
  ASSERT_EQ(t.size(), 4000u + 2000u - 1u + 4000u);  // last sound sample + 0.5 s (end excluded)
  EXPECT_EQ(t[0], 100);
  EXPECT_EQ(t[3999], 100);
  EXPECT_EQ(t[4000], -5000);
  EXPECT_EQ(t.back(), -200);

  // Sound to the very end: the last sample goes, as the end is clamped.
  WriteSamples(p, {0, 0, 3000, 3000});
  ASSERT_EQ(AudioFileTrimSilence(p.c_str(), 0x0108, 1000), 1);
  EXPECT_EQ(ReadSamples(p), (std::vector<int16_t>{0, 0, 3000}));

  // A bad threshold fails and leaves the file untouched; an empty file is fine.
  WriteSamples(p, s);
  EXPECT_EQ(AudioFileTrimSilence(p.c_str(), 0x0108, -2), 0);
  EXPECT_EQ(testenv::ReadBytes(p).size(), s.size() * 2);
  EXPECT_EQ(AudioFileTrimSilence(p.c_str(), 0x0708, 1000), 0);
  WriteFile(p, "", 0);
  EXPECT_EQ(AudioFileTrimSilence(p.c_str(), 0x0108, 1000), 1);
  EXPECT_EQ(AudioFileTrimSilence((dir + "missing").c_str(), 0x0108, 1000), 0);
}

TEST_F(AudioFormatTest, TrimWithoutSoundCutsAtWholeSample) {
  // No sample counts as sound: half a second is kept, ending on a sample boundary.
  struct { uint32_t type; int bps; } cases[] = {{0x0108, 2}, {0x0508, 4}, {0x0208, 1}};
  std::string p = dir + "quiet.raw";
  for (auto& c : cases) {
    std::vector<uint8_t> quiet((size_t)(8000 * c.bps * 2), 0);
    if (c.type == 0x0208) memset(quiet.data(), 0xD5, quiet.size());
    WriteFile(p, quiet.data(), quiet.size());
    ASSERT_EQ(AudioFileTrimSilence(p.c_str(), c.type, 1000), 1);
    size_t size = testenv::ReadBytes(p).size();
    EXPECT_EQ(size % (size_t)c.bps, 0u) << std::hex << c.type;
    EXPECT_EQ(size, (size_t)(4000 * c.bps)) << std::hex << c.type;
  }
  // A short quiet file with a trailing odd byte still ends on a whole sample.
  std::vector<uint8_t> shortq(101, 0);
  WriteFile(p, shortq.data(), shortq.size());
  ASSERT_EQ(AudioFileTrimSilence(p.c_str(), 0x0108, 1000), 1);
  EXPECT_EQ(testenv::ReadBytes(p).size(), 98u);
}

TEST_F(AudioFormatTest, SilenceDurationAndMeanLevel) {
  std::vector<int16_t> quiet(800, 10), loud(80, 20000);
  // 100 ms quiet, then another 100 ms: 200 ms across blocks.
  int ms = AudioSilenceDuration(0, quiet.data(), 800, 1000, 0x0108);
  EXPECT_EQ(ms, 100);
  ms = AudioSilenceDuration(ms, quiet.data(), 800, 1000, 0x0108);
  EXPECT_EQ(ms, 200);
  // A sound resets the count; quiet after it counts from there.
  std::vector<int16_t> mixed(loud);
  mixed.insert(mixed.end(), 160, -5);
  EXPECT_EQ(AudioSilenceDuration(ms, mixed.data(), (int)mixed.size(), 1000, 0x0108), 20);
  // Both sides of the threshold: -(t+1) is quiet, -(t+2) is sound.
  int16_t edge[2] = {-1001, 1000};
  EXPECT_EQ(AudioSilenceDuration(7, edge, 2, 1000, 0x0108), 7);
  int16_t edge2[1] = {-1002};
  EXPECT_EQ(AudioSilenceDuration(7, edge2, 1, 1000, 0x0108), 0);
  // Unusable arguments give the count back.
  EXPECT_EQ(AudioSilenceDuration(55, nullptr, 10, 1000, 0x0108), 55);
  EXPECT_EQ(AudioSilenceDuration(55, quiet.data(), 0, 1000, 0x0108), 55);
  EXPECT_EQ(AudioSilenceDuration(55, quiet.data(), 10, -2, 0x0108), 55);
  EXPECT_EQ(AudioSilenceDuration(55, quiet.data(), 10, 1000, 0x0708), 55);
  EXPECT_EQ(AudioSilenceDuration(55, quiet.data(), 10, 1000, 0x0100), 55);

  int16_t lv[4] = {100, -300, 0, 200};
  EXPECT_EQ(AudioMeanLevel(lv, 4, 0x0108), 150u);
  uint8_t al[2] = {0xD5, 0xD5};
  EXPECT_EQ(AudioMeanLevel(al, 2, 0x0208), 8u);  // A-law's smallest step
  EXPECT_EQ(AudioMeanLevel(lv, 0, 0x0108), 0u);
  EXPECT_EQ(AudioMeanLevel(lv, 4, 0x0908), 0u);
}

TEST_F(AudioFormatTest, SilenceClipValueFromProfile) {
  struct { const char* value; int expect; } cases[] = {
      {"0", 1500}, {"", 1500}, {"-5", 1500}, {"40000", 32767}, {"2500", 2500}};
  std::string profile = dir + "orva.obp";
  ProfileSetFileName(profile.c_str());
  for (auto& c : cases) {
    std::string text = std::string("[main]\nsilence_clip_value=") + c.value + "\n";
    WriteFile(profile, text.data(), text.size());
    SilenceClipValueReset();
    EXPECT_EQ(SilenceClipValue(), c.expect) << c.value;
  }
  // Kept for the process: a changed key is not seen without a reset.
  WriteFile(profile, "[main]\nsilence_clip_value=700\n", 30);
  EXPECT_EQ(SilenceClipValue(), 2500);
  // -1 takes the kept threshold: 2000 counts as quiet against 2500.
  int16_t s[8] = {2000, -2000, 2000, -2000, 2000, -2000, 2000, -2000};
  EXPECT_EQ(AudioSilenceDuration(0, s, 8, -1, 0x0108), 1);
  SilenceClipValueReset();
}

}  // namespace
