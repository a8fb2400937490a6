// The command's failure type and the parsing of the numbers and names users type.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

namespace aviwrite {

// A failure the command reports as one line with a non-zero exit.
class Failure : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct FrameSize {
    int width = 0;
    int height = 0;
};

struct FrameRate {
    std::uint32_t num = 0;  // frames ...
    std::uint32_t den = 1;  // ... per this many seconds
};

// "WxH", each side 1 to 32768.
FrameSize ParseSize(const std::string& inText, const std::string& inOption);
// "NUM/DEN", "NUM" or a decimal such as "29.97"; positive and below 1000000 frames a second.
FrameRate ParseRate(const std::string& inText, const std::string& inOption);
// "W:H", each term 1 to 65535: the shape of a pixel.
FrameRate ParseAspect(const std::string& inText, const std::string& inOption);
// One to four printable ASCII characters, padded with spaces; the file's little-endian word.
std::uint32_t ParseFourCC(const std::string& inText, const std::string& inOption);
std::string FourCCText(std::uint32_t inFourCC);

// inValue within [inMin, inMax], else a Failure naming the option.
std::int64_t CheckRange(std::int64_t inValue, std::int64_t inMin, std::int64_t inMax, const std::string& inOption);
// A power of two from 512 up to 64 MiB.
std::uint32_t CheckAlignment(std::int64_t inValue);

// Bytes of one frame for FourCCs whose frames have a fixed size (YUY2, UYVY, I420, ...), 0 for any other.
// A size those frames cannot have (an odd width for 4:2:2) is a Failure.
std::uint64_t UncompressedFrameBytes(std::uint32_t inFourCC, FrameSize inSize);

// The usual speaker mask for 1 to 8 channels (mono is front centre).
std::uint32_t DefaultChannelMask(unsigned inChannels);

// inValue rounded up to a multiple of the power of two inUnit.
inline std::uint64_t RoundUp(std::uint64_t inValue, std::uint64_t inUnit) {
    return (inValue + inUnit - 1) & ~(inUnit - 1);
}

// A number as a user would write it: 0.5, 2, -1.
std::string Decimal(double inValue);

// The text of errno value inError, for messages.
std::string ErrorText(int inError);

}  // namespace aviwrite
