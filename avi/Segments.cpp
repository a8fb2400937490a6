// Segment rollover: whether a chunk still fits, and the end of a segment with its indexes and size
// patches, placed as one unit.
#include <algorithm>
#include <cstring>
#include <memory>

#include "Src/Recorder.h"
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

bool Recorder::NeedsNewSegment(std::uint64_t inChunkBytes) const {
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

bool Recorder::ChunkCanEverFit(std::uint64_t inChunkBytes) const {
    return ChunkFitsAnySegment(inChunkBytes, mAlignment);
}

bool Recorder::CanTakeChunk(std::uint64_t inChunkBytes) const {
    if (!ChunkCanEverFit(inChunkBytes)) return false;
    if (!NeedsNewSegment(inChunkBytes)) return true;
    // A rollover adds the current segment's super index entry now and the new one's at Close.
    return HeaderContentBytes(mVideoSuperIndex.size() + 2, mHasAudio, mAudioSuperIndex.size() + 2, mAlignment,
                              PropertyBytes(mProperties)) <= mHeaderReserve;
}

void Recorder::CountSegment() {
    mSegmentBytes = static_cast<std::uint32_t>(mFileEnd + (mHeldSectorValid ? mDiskBlockSize : 0) -
                                               (mCurrentRiffPatch.offset - 4));
}

bool Recorder::AddSegmentEnd(Unit& ioUnit, SegmentEnd& outEnd, bool inStartNext, bool inWithIndexes) {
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

void Recorder::CommitSegmentEnd(SegmentEnd& ioEnd) {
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

std::uint64_t Recorder::BeginChunk(Unit& outUnit, SegmentEnd& outEnd, std::uint64_t inChunkBytes,
                                    std::uint32_t inChunkId, std::uint32_t inChunkSize) {
    BeginUnit(outUnit);
    // The chunk's header travels in the held block; without one there is no place for it.
    if (!mHeldSectorValid) return 0;
    // A rollover and the chunk that needs it are one unit: refused together, tried again together.
    if (NeedsNewSegment(inChunkBytes) && !AddSegmentEnd(outUnit, outEnd, true)) return 0;
    return AddHeader(outUnit, inChunkId, inChunkSize);
}

void Recorder::ChunkPlaced(const Unit& inUnit, SegmentEnd& ioEnd, bool inIsAudio, const IndexEntry& inEntry,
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
    mLastChunk = {true, ioEnd.startNext, inIsAudio, inUnit.start, maxBefore, inSampleFrames};
}

int Recorder::FinishSegment(bool inStartNext) {
    Unit unit;
    BeginUnit(unit);
    SegmentEnd end;
    if (!AddSegmentEnd(unit, end, inStartNext) || PlaceUnit(unit) == 0) return -1;
    CommitSegmentEnd(end);
    return 0;
}

int Recorder::FinishLastSegment() {
    if (FinishSegment(false) == 0) return 0;
    // Once more, as a failure may pass; Close still reports it.
    if (FinishSegment(false) == 0) return -1;
    // On a full disk the last chunk's held block cannot go out: taking that chunk back leaves its
    // blocks, already the file's, for the indexes.
    const bool heldOnDisk = UnplaceLastChunk();
    if (heldOnDisk && FinishSegment(false) == 0) return -1;
    if (!FinishWithoutIndexes()) EndWhereTheDiskHoldsIt(heldOnDisk);
    return -1;
}

bool Recorder::FinishWithoutIndexes() {
    Unit unit;
    BeginUnit(unit);
    SegmentEnd end;
    if (!AddSegmentEnd(unit, end, false, false) || PlaceUnit(unit) == 0) return false;
    CommitSegmentEnd(end);
    return true;
}

void Recorder::EndWhereTheDiskHoldsIt(bool inHeldOnDisk) {
    // A held block that went out with the chunk taken back is there but for its last 8 bytes, which
    // name that chunk. A chunk that opened the segment ends in the held block that never went out: the
    // segment ends in front of its header, which the start block carries.
    if (!inHeldOnDisk && mLastChunk.valid && mLastChunk.opensSegment) {
        const std::vector<IndexEntry>& index = mLastChunk.isAudio ? mAudioIndex : mVideoIndex;
        mFilePosition = index.back().offset - 8;
        UncountLastChunk(mLastChunk);
        mLastChunk.valid = false;
    }
    Unit unit;
    BeginUnit(unit);
    unit.tail = nullptr;
    SegmentEnd bare;
    AddSegmentEnd(unit, bare, false, false);
    PlaceUnit(unit);
    if (inHeldOnDisk) {
        bare.movi.value += mDiskBlockSize - 8;
        bare.riff.value += mDiskBlockSize - 8;
        mFileEnd = mFilePosition + mDiskBlockSize - 8;
    }
    CommitSegmentEnd(bare);
}

std::uint64_t Recorder::CloseRoom(std::uint64_t inChunks) const {
    const std::uint64_t video = mVideoIndex.size() + inChunks;
    const std::uint64_t audio = mHasAudio ? mAudioIndex.size() + inChunks + 1 : 0;
    std::uint64_t room = mDiskBlockSize + StdIndexBytes(video, mAlignment);
    if (mVideoSuperIndex.empty()) room += LegacyIndexBytes(video + audio, mAlignment);
    if (mHasAudio) {
        // The staged audio as a last chunk with its trailing block, and the rollover it may need: a
        // start block, and a segment end of its own with the held block and two small indexes.
        room += AudioChunkSpan(mAudioChunkBytes, mAlignment) + mAlignment + StdIndexBytes(audio, mAlignment);
        room += mAlignment + mDiskBlockSize + StdIndexBytes(0, mAlignment) + StdIndexBytes(1, mAlignment);
    }
    return room;
}

void Recorder::Keep(Checkpoint& outPoint) const {
    outPoint.filePosition = mFilePosition;
    outPoint.fileEnd = mFileEnd;
    outPoint.heldSectorValid = mHeldSectorValid;
    outPoint.heldSector.assign(mHeldSector->Start(), mHeldSector->Start() + mDiskBlockSize);
    outPoint.previousHeld.assign(mPreviousHeld->Start(), mPreviousHeld->Start() + mDiskBlockSize);
    outPoint.videoIndex = mVideoIndex;
    outPoint.audioIndex = mAudioIndex;
    outPoint.riffSizePatches = mRiffSizePatches.size();
    outPoint.moviSizePatches = mMoviSizePatches.size();
    outPoint.videoSuperIndex = mVideoSuperIndex.size();
    outPoint.audioSuperIndex = mAudioSuperIndex.size();
    outPoint.currentRiffPatch = mCurrentRiffPatch;
    outPoint.currentMoviPatch = mCurrentMoviPatch;
    outPoint.segmentNumber = mSegmentNumber;
    outPoint.segmentBytes = mSegmentBytes;
    outPoint.maxVideoChunk = mMaxVideoChunk;
    outPoint.videoFrameCount = mVideoFrameCount;
    outPoint.audioFrameCount = mAudioFrameCount;
    outPoint.lastChunk = mLastChunk;
    const unsigned char* stage = mAudioStaging.buffer->Start();
    outPoint.staged.assign(stage, stage + mAudioFill);
}

void Recorder::TakeBack(const Checkpoint& inPoint) {
    // The next unit goes where the first chunk taken back went, over whatever of them is on disk.
    mFilePosition = inPoint.filePosition;
    mFileEnd = inPoint.fileEnd;
    mHeldSectorValid = inPoint.heldSectorValid;
    std::memcpy(mHeldSector->Start(), inPoint.heldSector.data(), mDiskBlockSize);
    std::memcpy(mPreviousHeld->Start(), inPoint.previousHeld.data(), mDiskBlockSize);
    mVideoIndex = inPoint.videoIndex;
    mAudioIndex = inPoint.audioIndex;
    mRiffSizePatches.resize(inPoint.riffSizePatches);
    mMoviSizePatches.resize(inPoint.moviSizePatches);
    mVideoSuperIndex.resize(inPoint.videoSuperIndex);
    mAudioSuperIndex.resize(inPoint.audioSuperIndex);
    mCurrentRiffPatch = inPoint.currentRiffPatch;
    mCurrentMoviPatch = inPoint.currentMoviPatch;
    mSegmentNumber = inPoint.segmentNumber;
    mSegmentBytes = inPoint.segmentBytes;
    mMaxVideoChunk = inPoint.maxVideoChunk;
    mVideoFrameCount = inPoint.videoFrameCount;
    mAudioFrameCount = inPoint.audioFrameCount;
    mLastChunk = inPoint.lastChunk;
    // An empty stage's copy has no data to point at.
    if (!inPoint.staged.empty())
        std::memcpy(mAudioStaging.buffer->Start(), inPoint.staged.data(), inPoint.staged.size());
    mAudioFill = static_cast<std::uint32_t>(inPoint.staged.size());
}

bool Recorder::UnplaceLastChunk() {
    if (!mLastChunk.valid || mLastChunk.opensSegment) return false;
    const PlacedChunk chunk = mLastChunk;
    mLastChunk.valid = false;
    std::swap(mHeldSector, mPreviousHeld);
    StampEmptyJunk(mHeldSector->Start() + mDiskBlockSize - 8);
    mHeldSectorValid = true;
    mFilePosition = mFileEnd = chunk.start;
    UncountLastChunk(chunk);
    CountSegment();
    return true;
}

void Recorder::UncountLastChunk(const PlacedChunk& inChunk) {
    if (inChunk.isAudio) {
        mAudioIndex.pop_back();
        mAudioFrameCount -= inChunk.sampleFrames;
    } else {
        mVideoIndex.pop_back();
        --mVideoFrameCount;
        mMaxVideoChunk = inChunk.maxVideoChunk;
    }
}

}  // namespace AVIWriter
