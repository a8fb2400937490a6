// The rules of a stream description, shared by Init and repair.
#include "avi/StreamCheck.h"

#include <numeric>

#include "avi/HeaderRegion.h"
#include "avi/Layout.h"
#include "avi/Segments.h"

namespace AVIWriter {
namespace {

constexpr std::uint32_t kHeaderReserveBase = 326000;

bool IsPowerOfTwo(std::uint32_t inValue) { return inValue != 0 && (inValue & (inValue - 1)) == 0; }

}  // namespace

std::uint32_t HeaderReserveFor(std::uint32_t inAlignment) {
    return static_cast<std::uint32_t>(RoundUp(kHeaderReserveBase, inAlignment));
}

DescriptionFault CheckAudioFields(const StreamDescription& inDescription) {
    // nChannels, wBitsPerSample and nBlockAlign are 16-bit fields: a description they cannot hold would
    // give a format record that contradicts the data.
    const std::uint64_t frameBytes = static_cast<std::uint64_t>(inDescription.channels) * inDescription.bytesPerSample;
    if (inDescription.channels > 0xFFFF || 8ull * inDescription.bytesPerSample > 0xFFFF || frameBytes > 0xFFFF)
        return DescriptionFault::kAudioFields;
    return DescriptionFault::kNone;
}

DescriptionFault CheckAlignment(std::uint32_t inAlignment, bool inHasAudio) {
    // Buffers are rounded to the alignment by masking, which needs a power of two.
    if (inAlignment < kSmallestAlignment || !IsPowerOfTwo(inAlignment)) return DescriptionFault::kAlignment;
    // The header must fit its reserve with one super index entry per stream.
    if (HeaderContentBytes(1, inHasAudio, 1, inAlignment) > HeaderReserveFor(inAlignment))
        return DescriptionFault::kHeaderReserve;
    return DescriptionFault::kNone;
}

DescriptionFault CheckBlockSize(std::uint32_t inAlignment, std::uint32_t inBlockSize) {
    // No volume has sectors below 512 bytes, and a block must hold a chunk header in its last 8 bytes.
    if (inBlockSize < kSmallestAlignment || inAlignment < inBlockSize || inAlignment % inBlockSize != 0)
        return DescriptionFault::kBlockSize;
    return DescriptionFault::kNone;
}

DescriptionFault CheckAudioChunk(const StreamDescription& inDescription) {
    const std::uint64_t frameBytes = static_cast<std::uint64_t>(inDescription.channels) * inDescription.bytesPerSample;
    if (frameBytes == 0 || TruncatedRate(inDescription.audioRate) == 0) return DescriptionFault::kAudioRate;
    // The capacity Init chooses: whole alignment units of whole sample frames, and room for the last
    // chunk's filler in a segment.
    const std::uint64_t unit = inDescription.alignment / std::gcd<std::uint64_t>(inDescription.alignment, frameBytes) *
                               frameBytes;
    const std::uint64_t capacity = inDescription.audioChunkBytes;
    if (capacity == 0 || capacity % unit != 0 || !ChunkFitsAnySegment(capacity + inDescription.alignment,
                                                                      inDescription.alignment))
        return DescriptionFault::kAudioChunk;
    return DescriptionFault::kNone;
}

DescriptionFault CheckDescription(const StreamDescription& inDescription, std::uint32_t inVolumeBlockSize) {
    DescriptionFault fault = DescriptionFault::kNone;
    if (inDescription.hasAudio && (fault = CheckAudioFields(inDescription)) != DescriptionFault::kNone) return fault;
    if ((fault = CheckAlignment(inDescription.alignment, inDescription.hasAudio)) != DescriptionFault::kNone)
        return fault;
    if (inDescription.headerReserve != HeaderReserveFor(inDescription.alignment))
        return DescriptionFault::kHeaderReserve;
    if ((fault = CheckBlockSize(inDescription.alignment, inDescription.diskBlockSize)) != DescriptionFault::kNone ||
        (fault = CheckBlockSize(inDescription.alignment, inVolumeBlockSize)) != DescriptionFault::kNone)
        return fault;
    if (inDescription.hasAudio) return CheckAudioChunk(inDescription);
    return DescriptionFault::kNone;
}

const char* DescriptionFaultText(DescriptionFault inFault) {
    switch (inFault) {
        case DescriptionFault::kNone: return "holds";
        case DescriptionFault::kAlignment: return "the alignment is not a power of two of at least 512";
        case DescriptionFault::kHeaderReserve: return "the header reserve does not suit the alignment";
        case DescriptionFault::kBlockSize:
            return "the disk block size does not suit the alignment (or the volume the file is on now)";
        case DescriptionFault::kAudioFields: return "the audio format exceeds what a format record can state";
        case DescriptionFault::kAudioRate: return "the audio has no sample frames a second";
        case DescriptionFault::kAudioChunk: return "the audio chunk capacity is not one the writer chooses";
    }
    return "does not hold";
}

}  // namespace AVIWriter
