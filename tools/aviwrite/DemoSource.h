// Test material for the demo recording: 4:2:2 colour bars with a moving box and the frame number, and a
// sine tone in any of the sample formats the writer takes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "Numbers.h"
#include "Recording.h"

namespace aviwrite {

class ColourBars {
public:
    // inFourCC is YUY2 or UYVY; the width must be even.
    ColourBars(std::uint32_t inFourCC, FrameSize inSize);
    std::uint32_t FrameBytes() const { return static_cast<std::uint32_t>(mBackground.size()); }
    // Draws frame inIndex (0-based) at outFrame, FrameBytes() long.
    void Draw(std::uint64_t inIndex, unsigned char* outFrame) const;

private:
    void FillRect(unsigned char* ioFrame, int inX, int inY, int inW, int inH, unsigned char inLuma) const;
    void DrawNumber(unsigned char* ioFrame, std::uint64_t inNumber) const;

    FrameSize mSize;
    int mLumaAt, mUAt, mVAt;  // byte positions within a 4-byte pair of pixels
    std::vector<unsigned char> mBackground;
};

// The same tone on every channel, at -12 dBFS, without end.
class Tone : public AudioSource {
public:
    Tone(const AudioFormat& inFormat, double inHertz);
    std::size_t Read(unsigned char* outData, std::size_t inMaxFrames) override;

private:
    AudioFormat mFormat;
    double mHertz;
    std::uint64_t mNext = 0;  // sample frames given so far
};

}  // namespace aviwrite
