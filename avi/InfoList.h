// What a host adds to a recording besides its streams, the picture's shape and text tags, and the
// "INFO" list that carries the tags in AVI and WAV files alike.
#pragma once

#include <cstdint>
#include <string>

#include "Src/AVIWriter.h"
#include "avi/LittleEndian.h"

namespace AVIWriter {

// The class's Tag values run from 0 to the last, kTagSoftware.
constexpr int kTagCount = AVIWriter::kTagSoftware + 1;

struct RecordingProperties {
    // Width to height of a pixel, reduced; 0:0 when the host stated none.
    std::uint32_t pixelAspectNumerator = 0;
    std::uint32_t pixelAspectDenominator = 0;
    // UTF-8 text by the class's Tag values; empty: not set.
    std::string tags[kTagCount];

    bool HasPixelAspect() const { return pixelAspectNumerator != 0; }
    bool HasTags() const;
};

// The text the file gets for each tag: the host's, and "ISFT" naming this library when the host set
// other tags but not that one. Empty strings are not written.
void EffectiveTags(const RecordingProperties& inProperties, std::string (&outTags)[kTagCount]);

// True for text a tag takes: valid UTF-8 (no overlong forms, surrogates or values past U+10FFFF), no
// NUL, at most inMaxBytes bytes.
bool IsTagText(const char* inText, std::size_t inMaxBytes);

// Bytes of the "INFO" list, its "LIST" header included; 0 without tags.
std::uint32_t InfoListBytes(const RecordingProperties& inProperties);

// "LIST" "INFO" with one chunk per tag in Tag order, each text NUL-terminated and padded to an even size.
void WriteInfoList(ByteWriter& ioOut, const RecordingProperties& inProperties);

// The frame's shape, width to height, as the "vprp" header stores it: both terms at most 65535, the
// exact reduced ratio when it fits, otherwise the nearest one that does. 0:0 for an empty frame.
struct AspectRatio {
    std::uint32_t x = 0;
    std::uint32_t y = 0;
};
AspectRatio FrameAspectRatio(std::uint32_t inPixelNumerator, std::uint32_t inPixelDenominator,
                             std::uint32_t inWidth, std::uint32_t inHeight);

}  // namespace AVIWriter
