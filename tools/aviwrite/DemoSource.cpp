// Draws the demo pictures straight into the frame buffer and computes the tone sample by sample.
#include "DemoSource.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace aviwrite {

namespace {

struct Yuv {
    unsigned char y, u, v;
};

// 75% bars in studio range: white, yellow, cyan, green, magenta, red, blue, black.
constexpr Yuv kBars[8] = {{180, 128, 128}, {162, 44, 142}, {131, 156, 44}, {112, 72, 58},
                          {84, 184, 198},  {65, 100, 212}, {35, 212, 114}, {16, 128, 128}};

// Digits 0 to 9, five columns by seven rows, one bit a column (bit 4 is the left one).
constexpr unsigned char kDigits[10][7] = {
    {0x0E, 0x11, 0x13, 0x15, 0x19, 0x11, 0x0E}, {0x04, 0x0C, 0x04, 0x04, 0x04, 0x04, 0x0E},
    {0x0E, 0x11, 0x01, 0x02, 0x04, 0x08, 0x1F}, {0x1F, 0x02, 0x04, 0x02, 0x01, 0x11, 0x0E},
    {0x02, 0x06, 0x0A, 0x12, 0x1F, 0x02, 0x02}, {0x1F, 0x10, 0x1E, 0x01, 0x01, 0x11, 0x0E},
    {0x06, 0x08, 0x10, 0x1E, 0x11, 0x11, 0x0E}, {0x1F, 0x01, 0x02, 0x04, 0x08, 0x08, 0x08},
    {0x0E, 0x11, 0x11, 0x0E, 0x11, 0x11, 0x0E}, {0x0E, 0x11, 0x11, 0x0F, 0x01, 0x02, 0x0C}};

constexpr unsigned char kWhite = 235;
constexpr unsigned char kBlack = 16;

}  // namespace

ColourBars::ColourBars(std::uint32_t inFourCC, FrameSize inSize) : mSize(inSize) {
    const bool uyvy = FourCCText(inFourCC) == "UYVY";
    mLumaAt = uyvy ? 1 : 0;
    mUAt = uyvy ? 0 : 1;
    mVAt = uyvy ? 2 : 3;
    const std::size_t stride = std::size_t(mSize.width) * 2;
    mBackground.resize(stride * std::size_t(mSize.height));
    // Bars over the top two thirds, black below, where the box travels.
    const int barsHeight = mSize.height * 2 / 3;
    for (int y = 0; y < mSize.height; ++y) {
        unsigned char* row = mBackground.data() + stride * std::size_t(y);
        for (int x = 0; x < mSize.width; x += 2) {
            const Yuv colour = y < barsHeight ? kBars[std::min(7, x * 8 / mSize.width)] : kBars[7];
            unsigned char* pair = row + std::size_t(x) * 2;
            pair[mLumaAt] = pair[mLumaAt + 2] = colour.y;
            pair[mUAt] = colour.u;
            pair[mVAt] = colour.v;
        }
    }
}

void ColourBars::FillRect(unsigned char* ioFrame, int inX, int inY, int inW, int inH, unsigned char inLuma) const {
    // Whole pixel pairs only, so no pair gets half its chroma.
    const int x0 = std::max(0, inX) & ~1;
    const int x1 = std::min(mSize.width, (inX + inW + 1) & ~1);
    const int y0 = std::max(0, inY);
    const int y1 = std::min(mSize.height, inY + inH);
    const std::size_t stride = std::size_t(mSize.width) * 2;
    for (int y = y0; y < y1; ++y) {
        unsigned char* row = ioFrame + stride * std::size_t(y);
        for (int x = x0; x < x1; x += 2) {
            unsigned char* pair = row + std::size_t(x) * 2;
            pair[mLumaAt] = pair[mLumaAt + 2] = inLuma;
            pair[mUAt] = pair[mVAt] = 128;
        }
    }
}

void ColourBars::DrawNumber(unsigned char* ioFrame, std::uint64_t inNumber) const {
    const std::string text = std::to_string(inNumber);
    const int dot = std::max(1, mSize.height / 90);  // 8 pixels a dot at 720 lines
    const int margin = 2 * dot;
    const int advance = 6 * dot;
    FillRect(ioFrame, margin, margin, int(text.size()) * advance + 2 * dot, 9 * dot, kBlack);
    for (std::size_t i = 0; i < text.size(); ++i) {
        const unsigned char* glyph = kDigits[text[i] - '0'];
        const int left = margin + 2 * dot + int(i) * advance;
        for (int row = 0; row < 7; ++row) {
            for (int column = 0; column < 5; ++column) {
                if (glyph[row] & (0x10 >> column))
                    FillRect(ioFrame, left + column * dot, margin + dot + row * dot, dot, dot, kWhite);
            }
        }
    }
}

void ColourBars::Draw(std::uint64_t inIndex, unsigned char* outFrame) const {
    std::memcpy(outFrame, mBackground.data(), mBackground.size());
    // The box crosses the lower third and back in about four seconds at 30 frames a second.
    const int box = std::max(2, mSize.height / 6);
    const int travel = std::max(1, mSize.width - box);
    const int step = std::max(1, travel / 60);
    const std::uint64_t position = (inIndex * std::uint64_t(step)) % (2 * std::uint64_t(travel));
    const int x = int(position < std::uint64_t(travel) ? position : 2 * std::uint64_t(travel) - position);
    const int lower = mSize.height * 2 / 3;
    FillRect(outFrame, x, lower + (mSize.height - lower - box) / 2, box, box, kWhite);
    DrawNumber(outFrame, inIndex);
}

Tone::Tone(const AudioFormat& inFormat, double inHertz) : mFormat(inFormat), mHertz(inHertz) {}

std::size_t Tone::Read(unsigned char* outData, std::size_t inMaxFrames) {
    constexpr double kLevel = 0.25;  // -12 dBFS
    const double pi2 = 2.0 * std::acos(-1.0);
    const unsigned bytes = mFormat.bytesPerSample;
    for (std::size_t i = 0; i < inMaxFrames; ++i) {
        // The phase from the sample number itself, so pieces of any length join without a seam.
        const double cycles = std::fmod(double(mNext + i) * mHertz / double(mFormat.sampleRate), 1.0);
        const double value = kLevel * std::sin(pi2 * cycles);
        unsigned char sample[8] = {};
        if (mFormat.isFloat && bytes == 4) {
            const float f = static_cast<float>(value);
            std::memcpy(sample, &f, 4);
        } else if (mFormat.isFloat) {
            std::memcpy(sample, &value, 8);
        } else if (bytes == 1) {
            sample[0] = static_cast<unsigned char>(std::lround(128.0 + value * 127.0));
        } else {
            const double full = double((std::uint64_t(1) << (8 * bytes - 1)) - 1);
            const std::int64_t level = std::llround(value * full);
            for (unsigned b = 0; b < bytes; ++b)
                sample[b] = static_cast<unsigned char>(std::uint64_t(level) >> (8 * b));
        }
        for (unsigned c = 0; c < mFormat.channels; ++c)
            std::memcpy(outData + (i * mFormat.channels + c) * bytes, sample, bytes);
    }
    mNext += inMaxFrames;
    return inMaxFrames;
}

}  // namespace aviwrite
