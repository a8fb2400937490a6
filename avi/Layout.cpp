// Byte layout of the data region's structures.
#include "avi/Layout.h"

#include <algorithm>
#include <cstring>

#include "avi/Crc32c.h"
#include "avi/RecoveryRecord.h"
#include "avi/Riff.h"

namespace AVIWriter {

bool LayOutFirstBlock(unsigned char* outBlock, std::uint32_t inAlignment, const StreamDescription& inRecord) {
    ByteWriter out(outBlock, inAlignment);
    // The payload ends at inAlignment - 20, where the 12-byte list header and the 8-byte empty
    // "JUNK" just fit. With 512, it runs from 8 to 492, the list header from 492 to 504.
    ChunkHeader(out, fourcc::kJUNK, inAlignment - 28);
    WriteRecoveryRecord(out, inRecord);  // readers skip "JUNK" payloads
    out.Seek(inAlignment - 20);
    ListHeader(out, kMoviSizePlaceholder, fourcc::kMovi);
    ChunkHeader(out, fourcc::kJUNK, 0);
    return out.Wrote(inAlignment);
}

namespace {

// Stamps a framing's pad byte, fillers, the data's checksum inCrc and the empty slot; inAt gives the
// address of a byte of the unit by its offset from the data's start.
template <typename At>
void StampFraming(const ChunkFraming& inFraming, std::uint32_t inDataBytes, std::uint32_t inCrc, At inAt) {
    // The header states the true size; an odd chunk's pad byte follows uncounted, and is ours.
    if (inFraming.padded != inDataBytes) *inAt(inDataBytes) = 0;
    const FillerHeaders fillers = Fillers(inFraming);
    for (std::uint32_t i = 0; i < fillers.count; ++i) {
        Store32(inAt(fillers.header[i].at), fourcc::kJUNK);
        Store32(inAt(fillers.header[i].at + 4), fillers.header[i].size);
    }
    Store32(inAt(inFraming.ChecksumAt()), inCrc);
    StampEmptyJunk(inAt(inFraming.slot));
}

// The framing of a unit whose data starts ioFront and whose bytes from inSplit on lie in ioBack.
void LayOutFraming(const ChunkFraming& inFraming, std::uint32_t inDataBytes, unsigned char* ioFront,
                   std::uint32_t inSplit, unsigned char* ioBack, bool inWithChecksum) {
    const std::uint32_t crc = inWithChecksum ? Crc32c(ioFront, inDataBytes) : 0;
    StampFraming(inFraming, inDataBytes, crc, [&](std::uint32_t inOffset) {
        return inOffset < inSplit ? ioFront + inOffset : ioBack + (inOffset - inSplit);
    });
}

std::uint32_t Padded(std::uint32_t inDataBytes) { return inDataBytes + (inDataBytes & 1u); }

}  // namespace

FillerHeaders Fillers(const ChunkFraming& inFraming) {
    FillerHeaders fillers;
    const std::uint32_t gap = inFraming.gapEnd - inFraming.padded;
    // As JunkFiller fills a gap: 8 bytes take an empty "JUNK", more one that spans up to it.
    if (gap >= 16) fillers.header[fillers.count++] = {inFraming.padded, gap - 16};
    if (gap >= 8) fillers.header[fillers.count++] = {inFraming.gapEnd - 8, 0};
    fillers.header[fillers.count++] = {inFraming.gapEnd, inFraming.slot - inFraming.gapEnd - 8};
    return fillers;
}

ChunkFraming VideoFraming(std::uint32_t inFrameSize, std::uint32_t inBufferSize) {
    const std::uint32_t padded = Padded(inFrameSize);
    return {padded, padded, inBufferSize - 8};
}

std::uint32_t AudioChunkSpan(std::uint32_t inDataBytes, std::uint32_t inAlignment) {
    const std::uint64_t padded = Padded(inDataBytes);
    std::uint64_t span = RoundUp(padded, inAlignment);
    const std::uint64_t gap = span - padded;
    // A gap that cannot hold whole RIFF chunks grows by one unit.
    if (gap != 0 && gap != 8 && gap < 16) span += inAlignment;
    return static_cast<std::uint32_t>(span);
}

ChunkFraming AudioFraming(std::uint32_t inDataBytes, std::uint32_t inAlignment) {
    const std::uint32_t span = AudioChunkSpan(inDataBytes, inAlignment);
    return {Padded(inDataBytes), span, span + inAlignment - 8};
}

std::uint32_t FrameVideoBuffer(unsigned char* ioBuffer, std::uint32_t inFrameSize, std::uint32_t inBufferSize,
                               bool inWithChecksum) {
    LayOutFraming(VideoFraming(inFrameSize, inBufferSize), inFrameSize, ioBuffer, inBufferSize, nullptr, inWithChecksum);
    return inFrameSize;
}

void FrameAudioChunk(unsigned char* ioStage, std::uint32_t inDataBytes, unsigned char* outTrailing,
                     std::uint32_t inAlignment, bool inWithChecksum) {
    const ChunkFraming framing = AudioFraming(inDataBytes, inAlignment);
    // The stage holds the previous chunk's bytes behind the data.
    std::memset(ioStage + inDataBytes, 0, framing.gapEnd - inDataBytes);
    std::memset(outTrailing, 0, inAlignment);
    LayOutFraming(framing, inDataBytes, ioStage, framing.gapEnd, outTrailing, inWithChecksum);
}

void LayOutChunkTail(const ChunkFraming& inFraming, std::uint32_t inDataBytes, std::uint32_t inCrc,
                     unsigned char* outTail, std::uint32_t inTailAt) {
    std::memset(outTail + inTailAt, 0, inFraming.UnitBytes() - inDataBytes);
    StampFraming(inFraming, inDataBytes, inCrc,
                 [&](std::uint32_t inOffset) { return outTail + inTailAt + (inOffset - inDataBytes); });
}

std::uint32_t StdIndexBytes(std::size_t inEntries, std::uint32_t inAlignment) {
    // The chunk itself takes 8n + 32. With an alignment that is a multiple of 8, the 44 leaves at
    // least the 16 bytes LayOutStdIndex demands: 58 entries give 508, rounded to 512, behind a
    // 496-byte chunk.
    return static_cast<std::uint32_t>(RoundUp(8 * static_cast<std::uint64_t>(inEntries) + 44, inAlignment));
}

// Recovery lays the index out again with this function and compares the chunk's bytes with the
// file, so a changed field makes it reject indexes already written.
bool LayOutStdIndex(unsigned char* outUnit, std::uint32_t inUnitBytes, std::uint32_t inIndexId,
                    std::uint32_t inChunkId, std::uint64_t inBaseOffset, const std::vector<IndexEntry>& inEntries) {
    const auto n = static_cast<std::uint32_t>(inEntries.size());
    ByteWriter out(outUnit, inUnitBytes);
    ChunkHeader(out, inIndexId, 8 * n + 24);  // cb
    out.U16(2)                                 // wLongsPerEntry
        .U8(0)                                 // bIndexSubType
        .U8(1)                                 // bIndexType: AVI_INDEX_OF_CHUNKS
        .U32(n)                                // nEntriesInUse
        .FourCC(inChunkId)                     // dwChunkId
        .U64(inBaseOffset)                     // qwBaseOffset
        .U32(0);                               // dwReserved
    for (const IndexEntry& entry : inEntries) {
        // Only the low 32 bits are kept, so the data must lie less than 4 GiB behind the base.
        out.U32(static_cast<std::uint32_t>(entry.offset - inBaseOffset))  // dwOffset: of the data
            .U32(entry.size);                                              // dwSize: bit 31 clear, key frame
    }
    const std::size_t end = out.Pos();
    if (out.Overflowed() || inUnitBytes - end < 16) return false;
    JunkFiller(outUnit, static_cast<std::uint32_t>(end), inUnitBytes);
    return true;
}

std::uint32_t LegacyIndexBytes(std::size_t inEntries, std::uint32_t inAlignment) {
    // 31 entries take 504 bytes and leave 8 in a 512-byte unit, the least LayOutLegacyIndex
    // accepts; 32 entries need 1024.
    return static_cast<std::uint32_t>(RoundUp(16 * static_cast<std::uint64_t>(inEntries) + 8, inAlignment));
}

std::vector<LegacyEntry> StreamByStreamEntries(const std::vector<IndexEntry>& inVideo,
                                               const std::vector<IndexEntry>& inAudio) {
    std::vector<LegacyEntry> entries;
    entries.reserve(inVideo.size() + inAudio.size());
    for (const IndexEntry& entry : inVideo) entries.push_back({fourcc::kVideoChunk, entry});
    for (const IndexEntry& entry : inAudio) entries.push_back({fourcc::kAudioChunk, entry});
    return entries;
}

std::vector<LegacyEntry> LegacyIndexEntries(const std::vector<IndexEntry>& inVideo, const std::vector<IndexEntry>& inAudio) {
    std::vector<LegacyEntry> entries = StreamByStreamEntries(inVideo, inAudio);
    // Each stream's list is in file order already.
    std::inplace_merge(entries.begin(), entries.begin() + static_cast<std::ptrdiff_t>(inVideo.size()), entries.end(),
                       [](const LegacyEntry& inA, const LegacyEntry& inB) { return inA.chunk.offset < inB.chunk.offset; });
    return entries;
}

bool LayOutLegacyIndex(unsigned char* outUnit, std::uint32_t inUnitBytes, std::uint64_t inSegmentStart,
                       const std::vector<IndexEntry>& inVideo, const std::vector<IndexEntry>& inAudio) {
    const std::vector<LegacyEntry> entries = LegacyIndexEntries(inVideo, inAudio);
    ByteWriter out(outUnit, inUnitBytes);
    ChunkHeader(out, fourcc::kIdx1, static_cast<std::uint32_t>(16 * entries.size()));
    for (const LegacyEntry& entry : entries) {
        out.FourCC(entry.chunkId)                                                          // dwChunkId
            .U32(0x10)                                                                     // dwFlags: AVIIF_KEYFRAME, PCM too
            .U32(static_cast<std::uint32_t>(entry.chunk.offset - inSegmentStart - 8))      // dwOffset: of the header
            .U32(entry.chunk.size);                                                        // dwSize
    }
    const std::size_t end = out.Pos();
    if (out.Overflowed() || inUnitBytes - end < 8) return false;
    JunkFiller(outUnit, static_cast<std::uint32_t>(end), inUnitBytes);
    return true;
}

bool LayOutStartBlock(unsigned char* outBlock, std::uint32_t inBytes) {
    ByteWriter out(outBlock, inBytes);
    out.FourCC(fourcc::kRIFF).U32(0).FourCC(fourcc::kAVIX);  // RIFF size: stored at Close
    // The 12-byte RIFF header and this 8-byte one put the payload's end at inBytes - 20. Recovery
    // compares this size with the alignment less 40.
    ChunkHeader(out, fourcc::kJUNK, inBytes - 40);
    out.Seek(inBytes - 20);
    ListHeader(out, 0, fourcc::kMovi);  // "movi" size: stored at Close
    ChunkHeader(out, fourcc::kJUNK, 0);
    return out.Wrote(inBytes);
}

}  // namespace AVIWriter
