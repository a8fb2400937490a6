// The data region's structures, one function each: first block, video framing, audio filler,
// trailing block, standard index, legacy index and the start block of a further segment.
#pragma once

#include <cstdint>
#include <vector>

#include "avi/Recorder.h"

namespace AVIWriter {

constexpr std::uint32_t kMoviSizePlaceholder = 0xFEDCBA90u;

// Smallest multiple of inUnit that is at least inValue (64-bit, no wrap for 32-bit inputs).
constexpr std::uint64_t RoundUp(std::uint64_t inValue, std::uint64_t inUnit) {
    return (inValue + inUnit - 1) / inUnit * inUnit;
}

// A host's frame buffer holds the frame and at least this many bytes behind it: a pad byte and the
// fillers that carry the checksum and end in the next chunk's header.
constexpr std::uint32_t kFrameBufferRoom = 21;
constexpr bool HasFramingRoom(std::uint64_t inBufferSize, std::uint64_t inFrameSize) {
    return inBufferSize >= inFrameSize + kFrameBufferRoom;
}
// The smallest buffer the writer takes for a frame of inFrameSize at inAlignment.
constexpr std::uint64_t SmallestFrameBuffer(std::uint64_t inFrameSize, std::uint64_t inAlignment) {
    return RoundUp(inFrameSize + kFrameBufferRoom, inAlignment);
}

// Each LayOut function fills a zeroed unit in place and returns true when every field landed
// exactly where its table puts it.

struct StreamDescription;

// First block, inAlignment bytes at the header reserve: "JUNK" carrying the recovery record, then the
// "movi" list header, and an empty "JUNK" in the last 8 bytes for the first chunk's header.
bool LayOutFirstBlock(unsigned char* outBlock, std::uint32_t inAlignment, const StreamDescription& inRecord);

// Where the bytes behind a chunk's data go, as offsets from its first data byte: the data and its
// pad byte end at padded; fillers of [padded, gapEnd) follow (JunkFiller's rule), then one "JUNK" from
// gapEnd up to the slot, the unit's last 8 bytes, where the next chunk's header goes. That last filler
// always has payload, which readers skip: its first 4 bytes hold the CRC-32C of the chunk's data.
struct ChunkFraming {
    std::uint32_t padded;
    std::uint32_t gapEnd;
    std::uint32_t slot;
    std::uint32_t UnitBytes() const { return slot + 8; }
    std::uint32_t ChecksumAt() const { return gapEnd + 8; }
};

// The "JUNK" headers of a framing in file order, the one up to the slot last.
struct FillerHeaders {
    struct Header {
        std::uint32_t at, size;
    } header[3];
    std::uint32_t count = 0;
    const Header& Last() const { return header[count - 1]; }
};
FillerHeaders Fillers(const ChunkFraming& inFraming);

// A frame of inFrameSize in a host buffer of inBufferSize (> inFrameSize + 20): its filler starts
// right behind the pad byte.
ChunkFraming VideoFraming(std::uint32_t inFrameSize, std::uint32_t inBufferSize);

// Bytes an audio chunk of inDataBytes occupies before its trailing block: the data, a pad byte when
// odd, and fillers up to a multiple of inAlignment that leaves room for whole RIFF chunks (a gap of 0,
// 8, or at least 16 bytes).
std::uint32_t AudioChunkSpan(std::uint32_t inDataBytes, std::uint32_t inAlignment);

// Audio of inDataBytes: fillers up to AudioChunkSpan, then the trailing block of inAlignment bytes.
ChunkFraming AudioFraming(std::uint32_t inDataBytes, std::uint32_t inAlignment);

// Frames a host video buffer in place behind a frame of inFrameSize bytes: a zero pad byte behind an
// odd frame, then the fillers and the frame's checksum. The caller guarantees inBufferSize > inFrameSize + 20. Returns the
// chunk size, the frame's own size. Without inWithChecksum the checksum's place is left for the channel,
// which computes it while the frame is written.
std::uint32_t FrameVideoBuffer(unsigned char* ioBuffer, std::uint32_t inFrameSize, std::uint32_t inBufferSize,
                               bool inWithChecksum = true);

// Frames inDataBytes of audio at the start of ioStage: zeros and fillers up to AudioChunkSpan, and the
// trailing block outTrailing of inAlignment bytes behind them, zeros but for its filler and the checksum
// (left for the channel without inWithChecksum).
void FrameAudioChunk(unsigned char* ioStage, std::uint32_t inDataBytes, unsigned char* outTrailing,
                     std::uint32_t inAlignment, bool inWithChecksum = true);

// What the writer puts behind a chunk's inDataBytes of data in its unit, up to the unit's end (pad byte,
// fillers, the checksum inCrc, the empty "JUNK" in the slot), into outTail from its byte inTailAt on,
// which stands for the unit's byte inDataBytes: repair completes a cut recording's last unit with it.
void LayOutChunkTail(const ChunkFraming& inFraming, std::uint32_t inDataBytes, std::uint32_t inCrc,
                     unsigned char* outTail, std::uint32_t inTailAt);

// Standard index chunk ("ix00"/"ix01") of n entries: 8n + 44 rounded up to inAlignment.
std::uint32_t StdIndexBytes(std::size_t inEntries, std::uint32_t inAlignment);
bool LayOutStdIndex(unsigned char* outUnit, std::uint32_t inUnitBytes, std::uint32_t inIndexId,
                    std::uint32_t inChunkId, std::uint64_t inBaseOffset, const std::vector<IndexEntry>& inEntries);
// What the stream's super index records of such a chunk: header and entries, not the filler.
constexpr std::uint32_t StdIndexChunkBytes(std::size_t inEntries) {
    return static_cast<std::uint32_t>(8 * inEntries + 32);
}

// An "idx1" entry: a stream chunk of the segment.
struct LegacyEntry {
    std::uint32_t chunkId;
    IndexEntry chunk;
};
// The segment's chunks each stream's after the other, as earlier versions of the writer listed them.
std::vector<LegacyEntry> StreamByStreamEntries(const std::vector<IndexEntry>& inVideo,
                                               const std::vector<IndexEntry>& inAudio);
// The segment's chunks in file order, as "idx1" lists them: players that read it as the order of
// interleaving misplay a list of one stream after the other.
std::vector<LegacyEntry> LegacyIndexEntries(const std::vector<IndexEntry>& inVideo, const std::vector<IndexEntry>& inAudio);

// Legacy index "idx1" of N entries: 16N + 8 rounded up to inAlignment.
std::uint32_t LegacyIndexBytes(std::size_t inEntries, std::uint32_t inAlignment);
bool LayOutLegacyIndex(unsigned char* outUnit, std::uint32_t inUnitBytes, std::uint64_t inSegmentStart,
                       const std::vector<IndexEntry>& inVideo, const std::vector<IndexEntry>& inAudio);

// Start block of a further segment, inBytes long: "RIFF" ? "AVIX", "JUNK", "LIST" ? "movi", and an
// empty "JUNK" in the last 8 bytes for the first chunk's header. The two sizes are stored at Close.
bool LayOutStartBlock(unsigned char* outBlock, std::uint32_t inBytes);

}  // namespace AVIWriter
