// Reads the audio of a WAV file for mux: integer PCM or float, plain or extensible; its format record
// gives the audio parameters of the recording.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "Recording.h"

namespace aviwrite {

class WavReader : public AudioSource {
public:
    // Opens and checks the file; a Failure says what is wrong with it.
    explicit WavReader(const std::string& inPath);
    ~WavReader() override;
    WavReader(const WavReader&) = delete;
    WavReader& operator=(const WavReader&) = delete;

    const AudioFormat& Format() const { return mFormat; }
    std::uint64_t TotalFrames() const { return mTotalFrames; }
    std::uint64_t FramesLeft() const { return mTotalFrames - mFramesRead; }
    // Up to inMaxFrames sample frames into outData; the number read, 0 at the end.
    std::size_t Read(unsigned char* outData, std::size_t inMaxFrames) override;

private:
    void ParseFormat(const unsigned char* inRecord, std::uint32_t inSize);

    std::string mPath;
    std::FILE* mFile = nullptr;
    AudioFormat mFormat;
    std::uint64_t mTotalFrames = 0;
    std::uint64_t mFramesRead = 0;
};

}  // namespace aviwrite
