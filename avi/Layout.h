// The data region's structures, one function each: first block, video framing, audio filler,
// trailing block, standard index, legacy index and the start block of a further segment.
#pragma once

#include <cstdint>
#include <vector>

#include "Src/AVIWriter.h"

namespace AVIWriter {

constexpr std::uint32_t kMoviSizePlaceholder = 0xFEDCBA90u;

// Smallest multiple of inUnit that is at least inValue (64-bit, no wrap for 32-bit inputs).
constexpr std::uint64_t RoundUp(std::uint64_t inValue, std::uint64_t inUnit) {
    return (inValue + inUnit - 1) / inUnit * inUnit;
}

// Each LayOut function fills a zeroed unit in place and returns true when every field landed
// exactly where its table puts it.

struct StreamDescription;

// First block, inAlignment bytes at the header reserve: "JUNK" carrying the recovery record, then the
// "movi" list header, and an empty "JUNK" in the last 8 bytes for the first chunk's header.
bool LayOutFirstBlock(unsigned char* outBlock, std::uint32_t inAlignment, const StreamDescription& inRecord);

// Frames a host video buffer in place behind a frame of inFrameSize bytes: a zero pad byte behind an
// odd frame, then the fillers. The caller guarantees inBufferSize > inFrameSize + 20. Returns the
// chunk size, the frame's own size.
std::uint32_t FrameVideoBuffer(unsigned char* ioBuffer, std::uint32_t inFrameSize, std::uint32_t inBufferSize);

// Bytes an audio chunk of inDataBytes occupies before its trailing block: the data, a pad byte when
// odd, and fillers up to a multiple of inAlignment that leaves room for whole RIFF chunks (a gap of 0,
// 8, or at least 16 bytes).
std::uint32_t AudioChunkSpan(std::uint32_t inDataBytes, std::uint32_t inAlignment);

// Writes the pad byte and fillers behind inDataBytes of audio, up to inSpan (from AudioChunkSpan).
void LayOutAudioFiller(unsigned char* ioChunk, std::uint32_t inDataBytes, std::uint32_t inSpan);

// The block of inAlignment bytes behind every audio chunk: "JUNK" over it and an empty "JUNK" at its end.
bool LayOutTrailingBlock(unsigned char* outBlock, std::uint32_t inAlignment);

// Standard index chunk ("ix00"/"ix01") of n entries: 8n + 44 rounded up to inAlignment.
std::uint32_t StdIndexBytes(std::size_t inEntries, std::uint32_t inAlignment);
bool LayOutStdIndex(unsigned char* outUnit, std::uint32_t inUnitBytes, std::uint32_t inIndexId,
                    std::uint32_t inChunkId, std::uint64_t inBaseOffset, const std::vector<IndexEntry>& inEntries);
// What the stream's super index records of such a chunk: header and entries, not the filler.
constexpr std::uint32_t StdIndexChunkBytes(std::size_t inEntries) {
    return static_cast<std::uint32_t>(8 * inEntries + 32);
}

// Legacy index "idx1" of N entries: 16N + 8 rounded up to inAlignment.
std::uint32_t LegacyIndexBytes(std::size_t inEntries, std::uint32_t inAlignment);
bool LayOutLegacyIndex(unsigned char* outUnit, std::uint32_t inUnitBytes, std::uint64_t inSegmentStart,
                       const std::vector<IndexEntry>& inVideo, const std::vector<IndexEntry>& inAudio);

// Start block of a further segment, inBytes long: "RIFF" ? "AVIX", "JUNK", "LIST" ? "movi", and an
// empty "JUNK" in the last 8 bytes for the first chunk's header. The two sizes are stored at Close.
bool LayOutStartBlock(unsigned char* outBlock, std::uint32_t inBytes);

}  // namespace AVIWriter
