// Parsing of sizes, rates, FourCCs and ranges, with messages that name the option at fault.
#include "Numbers.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <numeric>

namespace aviwrite {

namespace {

// A whole decimal number made of digits only (no sign, no spaces), or false.
bool ParseDigits(const std::string& inText, std::uint64_t& outValue) {
    // Twelve digits at most keep the value far below the 64-bit limit, so the loop needs no
    // overflow check, even after ParseRate scales it by 1000000. outValue is written only on
    // success.
    if (inText.empty() || inText.size() > 12) return false;
    std::uint64_t value = 0;
    for (char c : inText) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    outValue = value;
    return true;
}

}  // namespace

// The text is split at the first x of either case. A second one lands in the height and fails the
// digit check, so 1280x720x2 is refused, as is a missing side.
FrameSize ParseSize(const std::string& inText, const std::string& inOption) {
    const std::size_t x = inText.find_first_of("xX");
    std::uint64_t w = 0, h = 0;
    if (x == std::string::npos || !ParseDigits(inText.substr(0, x), w) || !ParseDigits(inText.substr(x + 1), h))
        throw Failure(inOption + ": '" + inText + "' is not a size like 1280x720");
    // These bounds make the casts to int exact and keep width times height well inside 64 bits for
    // the frame size sums.
    if (w < 1 || h < 1 || w > 32768 || h > 32768)
        throw Failure(inOption + ": " + inText + " is out of range (each side 1 to 32768)");
    return {static_cast<int>(w), static_cast<int>(h)};
}

// The two terms are returned as typed, not reduced as ParseRate does: 20:22 stays 20:22.
FrameRate ParseAspect(const std::string& inText, const std::string& inOption) {
    const std::size_t colon = inText.find(':');
    std::uint64_t w = 0, h = 0;
    if (colon == std::string::npos || !ParseDigits(inText.substr(0, colon), w) ||
        !ParseDigits(inText.substr(colon + 1), h))
        throw Failure(inOption + ": '" + inText + "' is not a pixel aspect ratio like 10:11");
    if (w < 1 || h < 1 || w > 65535 || h > 65535)
        throw Failure(inOption + ": " + inText + " is out of range (each term 1 to 65535)");
    return {static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h)};
}

// A slash is looked for first, so in 30000/1001.5 the dot counts as a bad digit and the text is
// refused.
FrameRate ParseRate(const std::string& inText, const std::string& inOption) {
    std::uint64_t num = 0, den = 1;
    const std::size_t slash = inText.find('/');
    const std::size_t dot = inText.find('.');
    bool ok = false;
    if (slash != std::string::npos) {
        ok = ParseDigits(inText.substr(0, slash), num) && ParseDigits(inText.substr(slash + 1), den);
    } else if (dot != std::string::npos) {
        // A decimal rate becomes an exact fraction: 29.97 is 2997/100.
        std::uint64_t whole = 0, part = 0;
        const std::string fraction = inText.substr(dot + 1);
        // A leading dot counts as zero whole frames, so .5 becomes 5/10. A trailing dot leaves an
        // empty fraction, which ParseDigits refuses.
        ok = ParseDigits(dot == 0 ? "0" : inText.substr(0, dot), whole) && fraction.size() <= 6 &&
             ParseDigits(fraction, part);
        if (ok) {
            den = 1;
            for (std::size_t i = 0; i < fraction.size(); ++i) den *= 10;
            num = whole * den + part;
        }
    } else {
        ok = ParseDigits(inText, num);
    }
    if (!ok) throw Failure(inOption + ": '" + inText + "' is not a rate like 25, 30000/1001 or 29.97");
    // Zero has to be turned away before the reduction: for 0/0 the common divisor would be 0 and
    // the divisions below would fail.
    if (num == 0 || den == 0) throw Failure(inOption + ": " + inText + " is not a positive rate");
    // Reducing comes before the range check, so only the lowest terms have to fit:
    // 3000000000/100000000 passes as 30/1.
    const std::uint64_t common = std::gcd(num, den);
    num /= common;
    den /= common;
    // Both go into signed 32-bit stream header fields.
    if (num > 0x7FFFFFFF || den > 0x7FFFFFFF || num >= 1000000ull * den)
        throw Failure(inOption + ": " + inText + " is out of range");
    return {static_cast<std::uint32_t>(num), static_cast<std::uint32_t>(den)};
}

// The first character goes into the lowest byte: MJPG becomes 0x47504A4D. Short names are padded
// with spaces, which is why Y8 has to be compared as four characters later.
std::uint32_t ParseFourCC(const std::string& inText, const std::string& inOption) {
    if (inText.empty() || inText.size() > 4)
        throw Failure(inOption + ": '" + inText + "' is not a FourCC (one to four characters)");
    std::uint32_t word = 0;
    for (std::size_t i = 0; i < 4; ++i) {
        const char c = i < inText.size() ? inText[i] : ' ';
        if (c < 0x20 || c > 0x7E) throw Failure(inOption + ": '" + inText + "' has a character a FourCC cannot hold");
        word |= static_cast<std::uint32_t>(static_cast<unsigned char>(c)) << (8 * i);
    }
    return word;
}

// The inverse of ParseFourCC, lowest byte first. Padding spaces are kept, so the result is always
// four characters long.
std::string FourCCText(std::uint32_t inFourCC) {
    std::string text;
    for (int i = 0; i < 4; ++i) text += static_cast<char>((inFourCC >> (8 * i)) & 0xFF);
    return text;
}

std::int64_t CheckRange(std::int64_t inValue, std::int64_t inMin, std::int64_t inMax, const std::string& inOption) {
    if (inValue < inMin || inValue > inMax)
        throw Failure(inOption + ": " + std::to_string(inValue) + " is out of range (" + std::to_string(inMin) +
                      " to " + std::to_string(inMax) + ")");
    return inValue;
}

std::uint32_t CheckAlignment(std::int64_t inValue) {
    // A power of two shares no bit with the number below it: 4096 & 4095 is 0, while 6144 & 6143
    // leaves 4096. Zero would pass that test too, but the lower bound stops it.
    if (inValue < 512 || inValue > (64 << 20) || (inValue & (inValue - 1)) != 0)
        throw Failure("--alignment: " + std::to_string(inValue) + " is not a power of two from 512 to 67108864");
    return static_cast<std::uint32_t>(inValue);
}

// RunMux takes 0 as "no fixed size" and then needs --frame-bytes or a general limit, so an unknown
// FourCC is not an error here.
std::uint64_t UncompressedFrameBytes(std::uint32_t inFourCC, FrameSize inSize) {
    const std::string name = FourCCText(inFourCC);
    const std::uint64_t pixels = std::uint64_t(inSize.width) * std::uint64_t(inSize.height);
    if (name == "YUY2" || name == "YUYV" || name == "UYVY" || name == "YVYU" || name == "HDYC") {
        if (inSize.width % 2 != 0)
            throw Failure(name + " frames need an even width, not " + std::to_string(inSize.width));
        return pixels * 2;
    }
    if (name == "Y800" || name == "GREY" || name == "Y8  ") return pixels;
    if (name == "I420" || name == "IYUV" || name == "YV12" || name == "NV12" || name == "NV21") {
        if (inSize.width % 2 != 0 || inSize.height % 2 != 0)
            throw Failure(name + " frames need an even width and height, not " + std::to_string(inSize.width) + "x" +
                          std::to_string(inSize.height));
        // Both sides are even here, so the halving is exact: 1280x720 gives 921600 pixels and
        // 1382400 bytes.
        return pixels * 3 / 2;
    }
    return 0;
}

std::uint32_t DefaultChannelMask(unsigned inChannels) {
    // Mono, stereo, 3.0, quad, 5.0, 5.1, 6.1, 7.1.
    static const std::uint32_t kMasks[] = {0x4, 0x3, 0x7, 0x33, 0x37, 0x3F, 0x13F, 0x63F};
    // Each mask has as many bits set as there are channels, for example 0x3F for six. Zero
    // channels or more than eight give 0.
    return inChannels >= 1 && inChannels <= 8 ? kMasks[inChannels - 1] : 0;
}

std::string Decimal(double inValue) {
    char text[32];
    // %g keeps six significant digits and drops trailing zeros, so large values are rounded and
    // may turn to exponent form.
    std::snprintf(text, sizeof text, "%g", inValue);
    return text;
}

std::string ErrorText(int inError) {
    return std::strerror(inError);
}

}  // namespace aviwrite
