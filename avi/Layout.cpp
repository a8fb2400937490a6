// Byte layout of the data region's structures.
#include "avi/Layout.h"

#include <cstring>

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

std::uint32_t FrameVideoBuffer(unsigned char* ioBuffer, std::uint32_t inFrameSize, std::uint32_t inBufferSize) {
    // The header states the true size; an odd frame's pad byte follows uncounted, and is ours.
    const std::uint32_t even = inFrameSize + (inFrameSize & 1u);
    // The host's buffer may hold anything here, and the recovery walk stops at an odd chunk whose
    // pad byte is not zero.
    if (even != inFrameSize) ioBuffer[inFrameSize] = 0;
    Store32(ioBuffer + even, fourcc::kJUNK);
    // The filler ends where the last 8 bytes begin. A 1001-byte frame in a 1536-byte buffer gives
    // even = 1002 and a payload of 518, from 1010 to 1528. The caller's size guarantee keeps this
    // subtraction from wrapping.
    Store32(ioBuffer + even + 4, inBufferSize - even - 16);
    StampEmptyJunk(ioBuffer + inBufferSize - 8);
    return inFrameSize;
}

std::uint32_t AudioChunkSpan(std::uint32_t inDataBytes, std::uint32_t inAlignment) {
    const std::uint64_t padded = inDataBytes + (inDataBytes & 1u);
    std::uint64_t span = RoundUp(padded, inAlignment);
    // With an alignment of 512, 504 bytes leave a gap of 8 and keep span 512, while 500 bytes
    // leave 12 and grow to 1024.
    const std::uint64_t gap = span - padded;
    // A gap that cannot hold whole RIFF chunks grows by one unit.
    if (gap != 0 && gap != 8 && gap < 16) span += inAlignment;
    return static_cast<std::uint32_t>(span);
}

void LayOutAudioFiller(unsigned char* ioChunk, std::uint32_t inDataBytes, std::uint32_t inSpan) {
    if (inSpan == inDataBytes) return;
    // Clears the pad byte too, so 511 bytes in a span of 512 need nothing more.
    std::memset(ioChunk + inDataBytes, 0, inSpan - inDataBytes);
    const std::uint32_t padded = inDataBytes + (inDataBytes & 1u);
    if (inSpan != padded) JunkFiller(ioChunk, padded, inSpan);
}

bool LayOutTrailingBlock(unsigned char* outBlock, std::uint32_t inAlignment) {
    ByteWriter out(outBlock, inAlignment);
    // Recovery accepts a trailing block only with exactly this size, so the two must change
    // together.
    ChunkHeader(out, fourcc::kJUNK, inAlignment - 16);
    out.Seek(inAlignment - 8);
    ChunkHeader(out, fourcc::kJUNK, 0);
    return out.Wrote(inAlignment);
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

bool LayOutLegacyIndex(unsigned char* outUnit, std::uint32_t inUnitBytes, std::uint64_t inSegmentStart,
                       const std::vector<IndexEntry>& inVideo, const std::vector<IndexEntry>& inAudio) {
    const auto count = static_cast<std::uint32_t>(inVideo.size() + inAudio.size());
    ByteWriter out(outUnit, inUnitBytes);
    ChunkHeader(out, fourcc::kIdx1, 16 * count);
    const auto entries = [&](const std::vector<IndexEntry>& inList, std::uint32_t inId, std::uint32_t inFlags) {
        for (const IndexEntry& entry : inList) {
            out.FourCC(inId)                                                         // dwChunkId
                .U32(inFlags)                                                        // dwFlags
                .U32(static_cast<std::uint32_t>(entry.offset - inSegmentStart - 8))  // dwOffset: of the header
                .U32(entry.size);                                                    // dwSize
        }
    };
    // All video entries precede the audio ones, whatever their order in the file; recovery checks
    // them in this order.
    entries(inVideo, fourcc::kVideoChunk, 0x10);  // AVIIF_KEYFRAME
    entries(inAudio, fourcc::kAudioChunk, 0x10);  // every PCM chunk is a key frame too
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
