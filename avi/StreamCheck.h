// The one set of rules a stream description must meet: Init applies them to what the host asks for,
// repair to a recovery record read from a file.
#pragma once

#include <cstdint>

#include "avi/RecoveryRecord.h"

namespace AVIWriter {

enum class DescriptionFault {
    kNone,
    kAlignment,       // not a power of two of at least 512
    kHeaderReserve,   // not the reserve the alignment implies, or too small for the header
    kBlockSize,       // below 512 bytes, or not dividing the alignment
    kAudioFields,     // channels, bits or a sample frame beyond the format record's 16-bit fields
    kAudioRate,       // no whole sample frame a second, or no bytes in a sample frame
    kAudioChunk,      // an audio chunk capacity no segment can hold, or not of whole units and frames
};

// The smallest alignment, and the smallest disk block size, the writer takes.
constexpr std::uint32_t kSmallestAlignment = 512;

// The header reserve Init chooses for an alignment: 326000 rounded up to it.
std::uint32_t HeaderReserveFor(std::uint32_t inAlignment);

// Init's checks, one each, in the order Init meets them.
DescriptionFault CheckAudioFields(const StreamDescription& inDescription);
DescriptionFault CheckAlignment(std::uint32_t inAlignment, bool inHasAudio);
DescriptionFault CheckBlockSize(std::uint32_t inAlignment, std::uint32_t inBlockSize);
DescriptionFault CheckAudioChunk(const StreamDescription& inDescription);

// All of them, for a description that Init did not make here: the block size it records and the one
// the volume reports now (inVolumeBlockSize) must both suit the alignment.
DescriptionFault CheckDescription(const StreamDescription& inDescription, std::uint32_t inVolumeBlockSize);

// What the fault means, for a message.
const char* DescriptionFaultText(DescriptionFault inFault);

}  // namespace AVIWriter
