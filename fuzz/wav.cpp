// WAV files (common/audioformat): the input is a WAV file a user put among the
// prompts or a client sent; its header is read and the file converted to the line's
// A-law and back to 16-bit PCM with silence trimming. A header written by us reads
// back as the type it was written for.
#include "audioformat.h"
#include "fuzzsupport.h"

#include <cstdio>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::string path = FuzzWriteFile("in.wav", data, size);
    long offset = 0;
    uint32_t type = WavHeaderRead(path.c_str(), &offset);
    std::string out = FuzzDir() + "out.wav";
    if (type) {
        AudioFileConvert(out.c_str(), AudioTypeMake(AudioAlaw, 8), path.c_str(), 0);
        AudioFileTrimSilence(out.c_str(), AudioTypeMake(AudioAlaw, 8), -1);
        remove(out.c_str());
    }
    // Our own header for the type read (or for the first bytes taken as a type).
    uint32_t want = type ? type : AudioTypeMake(1 + (size ? data[0] % 3 : 0), 8);
    uint8_t header[44];
    WavHeaderWrite(header, want, 0);
    std::string own = FuzzWriteFile("own.wav", header, sizeof header);
    FUZZ_CHECK(WavHeaderRead(own.c_str(), nullptr) == want, "own header reads back differently");
    return 0;
}
