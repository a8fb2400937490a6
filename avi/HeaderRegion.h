// The AVI header region (avih, stream lists with formats and super indexes, odml, closing JUNK) and the
// WAVEFORMATEXTENSIBLE record that the WAV mode shares.
#pragma once

#include <cstdint>
#include <vector>

#include "avi/Recorder.h"
#include "avi/InfoList.h"
#include "avi/LittleEndian.h"
#include "avi/RecoveryRecord.h"

namespace AVIWriter {

// What the audio format record is computed from.
struct AudioFormat {
    std::uint32_t channels = 0;
    float frameRate = 0.0f;
    std::uint32_t bytesPerSample = 0;
    std::uint32_t channelMask = 0;
    bool isFloat = false;
};

constexpr std::uint32_t kWaveFormatExtensibleBytes = 40;

// A float rate as the integer the formats store: truncated toward zero, low 32 bits; 0 when not finite
// or out of the 64-bit range.
std::uint32_t TruncatedRate(float inRate);

// WAVEFORMATEXTENSIBLE, 40 bytes.
void WriteWaveFormatExtensible(ByteWriter& ioOut, const AudioFormat& inFormat);

// Everything the header region is built from, taken from the writer at Close: the stream description
// and what the recording counted.
struct HeaderValues {
    StreamDescription description;
    std::uint64_t videoFrameCount = 0;
    std::uint32_t maxVideoChunk = 0;
    std::uint64_t fileEnd = 0;
    std::vector<SuperIndexEntry> videoSuperIndex;
    std::uint64_t audioFrameCount = 0;
    std::vector<SuperIndexEntry> audioSuperIndex;
    // What the host added: a "vprp" in the video stream's list, an "INFO" list behind "odml".
    RecordingProperties properties;
};

// Bytes the host's additions take in the header: the "vprp" chunk and the "INFO" list; 0 without them.
std::uint64_t PropertyBytes(const RecordingProperties& inProperties);

// The audio format record's inputs, from a stream description.
AudioFormat AudioFormatOf(const StreamDescription& inDescription);

// Size of a stream's "indx" chunk with n entries: 16n + 32 rounded up to the alignment.
std::uint64_t SuperIndexBytes(std::uint64_t inEntries, std::uint32_t inAlignment);

// Bytes the header content takes, up to and including the closing "JUNK" header (not its payload), with
// inPropertyBytes of the host's additions.
std::uint64_t HeaderContentBytes(std::uint64_t inVideoEntries, bool inHasAudio, std::uint64_t inAudioEntries,
                                 std::uint32_t inAlignment, std::uint64_t inPropertyBytes = 0);

// The header region from offset 0 up to the end of the closing "JUNK" header, RIFF size field left 0.
// Empty when the content does not fit in the header reserve.
std::vector<unsigned char> BuildHeaderRegion(const HeaderValues& inValues);

}  // namespace AVIWriter
