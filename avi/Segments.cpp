// Segment rollover: whether a chunk still fits, and the end of a segment with its indexes and size
// patches, placed as one unit.
#include <algorithm>
#include <memory>

#include "Src/AVIWriter.h"
#include "avi/AlignedBuffer.h"
#include "avi/HeaderRegion.h"
#include "avi/Layout.h"
#include "avi/OutputChannel.h"
#include "avi/Riff.h"
#include "avi/Segments.h"
#include "avi/StreamCheck.h"
#include "platform/FileApi.h"

namespace AVIWriter {
namespace {

constexpr std::uint64_t kFirstSegmentLimit = 0x3F000000u;
constexpr std::uint64_t kSegmentLimit = 0x7F000000u;
constexpr std::uint64_t kSegmentMargin = 320000;
constexpr std::uint64_t kIndexHeaderBytes = 64;  // two standard index headers, also without audio

std::uint32_t AudioDuration(const std::vector<IndexEntry>& inEntries, std::uint32_t inFrameBytes) {
    std::uint32_t bytes = 0;
    for (const IndexEntry& entry : inEntries) bytes += entry.size;
    return inFrameBytes == 0 ? 0 : bytes / inFrameBytes;
}

}  // namespace

bool AVIWriter::NeedsNewSegment(std::uint64_t inChunkBytes) const {
    const std::uint64_t chunks = mVideoIndex.size() + mAudioIndex.size();
    const std::uint64_t indexes = 8 * chunks + kIndexHeaderBytes;
    if (mSegmentNumber == 1)
        return mSegmentBytes + 16 * chunks + indexes + inChunkBytes + kSegmentMargin > kFirstSegmentLimit;
    return mSegmentBytes + indexes + inChunkBytes + kSegmentMargin > kSegmentLimit;
}

bool ChunkFitsAnySegment(std::uint64_t inChunkBytes, std::uint32_t inAlignment) {
    // An empty further segment holds its start block (at most one alignment unit) and its index headers.
    return inAlignment + kIndexHeaderBytes + inChunkBytes + kSegmentMargin <= kSegmentLimit;
}

bool AVIWriter::ChunkCanEverFit(std::uint64_t inChunkBytes) const {
    return ChunkFitsAnySegment(inChunkBytes, mAlignment);
}

bool AVIWriter::CanTakeChunk(std::uint64_t inChunkBytes) const {
    if (!ChunkCanEverFit(inChunkBytes)) return false;
    if (!NeedsNewSegment(inChunkBytes)) return true;
    // A rollover adds the current segment's super index entry now and the new one's at Close.
    return HeaderContentBytes(mVideoSuperIndex.size() + 2, mHasAudio, mAudioSuperIndex.size() + 2, mAlignment) <=
           mHeaderReserve;
}

void AVIWriter::CountSegment() {
    mSegmentBytes = static_cast<std::uint32_t>(mFileEnd + (mHeldSectorValid ? mDiskBlockSize : 0) -
                                               (mCurrentRiffPatch.offset - 4));
}

bool AVIWriter::AddSegmentEnd(Unit& ioUnit, SegmentEnd& outEnd, bool inStartNext, bool inWithIndexes) {
    const std::uint64_t base = mCurrentRiffPatch.offset - 4;
    outEnd.withIndexes = inWithIndexes;
    outEnd.startNext = inStartNext;
    // The held block closes the "movi" list with the empty "JUNK" its producer left in its last 8 bytes.
    AddHeader(ioUnit, 0, 0);

    const auto addUnit = [&](std::unique_ptr<AlignedBuffer>& outBuffer, std::uint32_t inBytes, std::uint32_t inAlign,
                             const auto& inLayOut) {
        outBuffer = std::make_unique<AlignedBuffer>(inBytes, inAlign);
        if (!outBuffer->Valid() || !inLayOut(outBuffer->Start())) return false;
        AddPiece(ioUnit, outBuffer->Start(), inBytes);
        return true;
    };
    const auto addStdIndex = [&](std::unique_ptr<AlignedBuffer>& outBuffer, const std::vector<IndexEntry>& inEntries,
                                 std::uint32_t inIndexId, std::uint32_t inChunkId, std::uint32_t inDuration,
                                 SuperIndexEntry& outEntry) {
        const std::uint32_t bytes = StdIndexBytes(inEntries.size(), mAlignment);
        outEntry = {ioUnit.End(), StdIndexChunkBytes(inEntries.size()), inDuration};
        return addUnit(outBuffer, bytes, mDiskBlockSize, [&](unsigned char* outUnit) {
            return LayOutStdIndex(outUnit, bytes, inIndexId, inChunkId, base, inEntries);
        });
    };

    if (inWithIndexes) {
        if (!addStdIndex(outEnd.videoIndex, mVideoIndex, fourcc::kIx00, fourcc::kVideoChunk,
                         static_cast<std::uint32_t>(mVideoIndex.size()), outEnd.video))
            return false;
        if (mHasAudio && !addStdIndex(outEnd.audioIndex, mAudioIndex, fourcc::kIx01, fourcc::kAudioChunk,
                                      AudioDuration(mAudioIndex, mBytesPerSample * mNumAudioChannels), outEnd.audio))
            return false;
    }
    // The "movi" list ends behind the standard indexes; the legacy index follows it inside the RIFF.
    outEnd.movi = {mCurrentMoviPatch.offset, static_cast<std::uint32_t>(ioUnit.End() - (mCurrentMoviPatch.offset + 4))};
    if (inWithIndexes && mVideoSuperIndex.empty()) {
        const std::uint32_t bytes = LegacyIndexBytes(mVideoIndex.size() + mAudioIndex.size(), mAlignment);
        if (!addUnit(outEnd.legacyIndex, bytes, mAlignment, [&](unsigned char* outUnit) {
                return LayOutLegacyIndex(outUnit, bytes, base, mVideoIndex, mAudioIndex);
            }))
            return false;
    }
    outEnd.riff = {mCurrentRiffPatch.offset, static_cast<std::uint32_t>(ioUnit.End() - base - 8)};

    if (inStartNext) {
        const std::uint64_t start = ioUnit.End();
        std::uint64_t end = start + mDiskBlockSize;
        while (end % mAlignment != 0) end += mDiskBlockSize;
        const auto bytes = static_cast<std::uint32_t>(end - start);
        outEnd.startBlock = std::make_unique<AlignedBuffer>(bytes, mDiskBlockSize);
        if (!outEnd.startBlock->Valid() || !LayOutStartBlock(outEnd.startBlock->Start(), bytes)) return false;
        AddAndHold(ioUnit, outEnd.startBlock->Start(), bytes);
        outEnd.nextRiff = {start + 4, 0};
        outEnd.nextMovi = {start + bytes - 16, 0};  // the "movi" list's size field
    }
    return !ioUnit.overflow;
}

void AVIWriter::CommitSegmentEnd(SegmentEnd& ioEnd) {
    if (ioEnd.withIndexes) {
        mVideoSuperIndex.push_back(ioEnd.video);
        if (mHasAudio) mAudioSuperIndex.push_back(ioEnd.audio);
    }
    mMoviSizePatches.push_back(ioEnd.movi);
    mRiffSizePatches.push_back(ioEnd.riff);
    mVideoIndex.clear();
    mAudioIndex.clear();
    ++mSegmentNumber;
    mSegmentBytes = 0;
    if (ioEnd.startNext) {
        mCurrentRiffPatch = ioEnd.nextRiff;
        mCurrentMoviPatch = ioEnd.nextMovi;
        CountSegment();
    }
}

std::uint64_t AVIWriter::BeginChunk(Unit& outUnit, SegmentEnd& outEnd, std::uint64_t inChunkBytes,
                                    std::uint32_t inChunkId, std::uint32_t inChunkSize) {
    BeginUnit(outUnit);
    // The chunk's header travels in the held block; without one there is no place for it.
    if (!mHeldSectorValid) return 0;
    // A rollover and the chunk that needs it are one unit: refused together, tried again together.
    if (NeedsNewSegment(inChunkBytes) && !AddSegmentEnd(outUnit, outEnd, true)) return 0;
    return AddHeader(outUnit, inChunkId, inChunkSize);
}

void AVIWriter::ChunkPlaced(const Unit& inUnit, SegmentEnd& ioEnd, bool inIsAudio, const IndexEntry& inEntry,
                            std::uint32_t inFrameSize, std::uint64_t inSampleFrames) {
    if (ioEnd.startNext) CommitSegmentEnd(ioEnd);
    const std::uint32_t maxBefore = mMaxVideoChunk;
    if (inIsAudio) {
        mAudioIndex.push_back(inEntry);
        mAudioFrameCount += inSampleFrames;
    } else {
        mVideoIndex.push_back(inEntry);
        ++mVideoFrameCount;
        mMaxVideoChunk = std::max(mMaxVideoChunk, inFrameSize);
    }
    CountSegment();
    // A chunk placed with a rollover cannot be taken back alone.
    if (!ioEnd.startNext) mLastChunk = {true, inIsAudio, inUnit.start, maxBefore, inSampleFrames};
}

int AVIWriter::FinishSegment(bool inStartNext) {
    Unit unit;
    BeginUnit(unit);
    SegmentEnd end;
    if (!AddSegmentEnd(unit, end, inStartNext) || PlaceUnit(unit) == 0) return -1;
    CommitSegmentEnd(end);
    return 0;
}

int AVIWriter::FinishLastSegment() {
    if (FinishSegment(false) == 0) return 0;
    // Once more, as a failure may pass; Close still reports it.
    if (FinishSegment(false) == 0) return -1;
    // On a full disk the last chunk's held block cannot go out: taking that chunk back leaves its
    // blocks, already the file's, for the indexes.
    const bool heldOnDisk = UnplaceLastChunk();
    if (heldOnDisk && FinishSegment(false) == 0) return -1;
    // Then the segment without indexes: the held block alone.
    Unit unit;
    BeginUnit(unit);
    SegmentEnd end;
    if (AddSegmentEnd(unit, end, false, false) && PlaceUnit(unit) != 0) {
        CommitSegmentEnd(end);
        return -1;
    }
    // Nothing more can be written: the segment ends where what is on disk of it does. A held block
    // that went out with the chunk taken back is there but for its last 8 bytes, which name that chunk.
    BeginUnit(unit);
    unit.tail = nullptr;
    SegmentEnd bare;
    AddSegmentEnd(unit, bare, false, false);
    PlaceUnit(unit);
    if (heldOnDisk) {
        bare.movi.value += mDiskBlockSize - 8;
        bare.riff.value += mDiskBlockSize - 8;
        mFileEnd = mFilePosition + mDiskBlockSize - 8;
    }
    CommitSegmentEnd(bare);
    return -1;
}

}  // namespace AVIWriter
