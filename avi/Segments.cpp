// Segment rollover: whether a chunk still fits, and the end of a segment with its indexes and size
// patches, placed as one unit.
#include <algorithm>
#include <cstring>
#include <memory>

#include "avi/Recorder.h"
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

bool SegmentTakesChunk(bool inFirst, std::uint64_t inSegmentBytes, std::uint64_t inChunks, std::uint64_t inChunkBytes) {
    const std::uint64_t indexes = 8 * inChunks + kIndexHeaderBytes;
    // The first segment holds "idx1" too, 16 bytes a chunk.
    if (inFirst) return inSegmentBytes + 16 * inChunks + indexes + inChunkBytes + kSegmentMargin <= kFirstSegmentLimit;
    return inSegmentBytes + indexes + inChunkBytes + kSegmentMargin <= kSegmentLimit;
}

bool Recorder::NeedsNewSegment(std::uint64_t inChunkBytes) const {
    return !SegmentTakesChunk(mState.segmentNumber == 1, mState.segmentBytes,
                              mState.videoIndex.size() + mState.audioIndex.size(), inChunkBytes);
}

bool ChunkFitsAnySegment(std::uint64_t inChunkBytes, std::uint32_t inAlignment) {
    // An empty further segment holds its start block (at most one alignment unit) and its index headers.
    return inAlignment + kIndexHeaderBytes + inChunkBytes + kSegmentMargin <= kSegmentLimit;
}

bool Recorder::CanTakeChunk(std::uint64_t inChunkBytes) const {
    if (!ChunkFitsAnySegment(inChunkBytes, mState.streams.alignment)) return false;
    if (!NeedsNewSegment(inChunkBytes)) return true;
    // A rollover adds the current segment's super index entry now and the new one's at Close.
    return HeaderContentBytes(mState.videoSuperIndex.size() + 2, mState.streams.hasAudio,
                              mState.audioSuperIndex.size() + 2, mState.streams.alignment,
                              PropertyBytes(mProperties)) <= mState.streams.headerReserve;
}

void Recorder::CountSegment() {
    const std::uint64_t held = mState.heldBlockValid ? mState.streams.diskBlockSize : 0;
    mState.segmentBytes = static_cast<std::uint32_t>(mState.fileEnd + held -
                                               (mState.currentRiffPatch.offset - 4));
}

SuperIndexEntry Recorder::SuperIndexEntryOf(std::uint64_t inPlace, const std::vector<IndexEntry>& inEntries,
                                            bool inIsAudio) const {
    const std::uint32_t duration =
        inIsAudio ? AudioDuration(inEntries, mState.streams.bytesPerSample * mState.streams.channels)
                  : static_cast<std::uint32_t>(inEntries.size());
    return {inPlace, StdIndexChunkBytes(inEntries.size()), duration};
}

bool Recorder::AddSegmentEnd(Unit& ioUnit, SegmentEnd& outEnd, bool inStartNext, bool inWithIndexes) {
    const std::uint64_t base = mState.currentRiffPatch.offset - 4;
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
                                 std::uint32_t inIndexId, std::uint32_t inChunkId, bool inIsAudio,
                                 SuperIndexEntry& outEntry) {
        const std::uint32_t bytes = StdIndexBytes(inEntries.size(), mState.streams.alignment);
        outEntry = SuperIndexEntryOf(ioUnit.End(), inEntries, inIsAudio);
        return addUnit(outBuffer, bytes, mState.streams.diskBlockSize, [&](unsigned char* outUnit) {
            return LayOutStdIndex(outUnit, bytes, inIndexId, inChunkId, base, inEntries);
        });
    };

    if (inWithIndexes) {
        if (!addStdIndex(outEnd.videoIndex, mState.videoIndex, fourcc::kIx00, fourcc::kVideoChunk, false,
                         outEnd.video))
            return false;
        if (mState.streams.hasAudio && !addStdIndex(outEnd.audioIndex, mState.audioIndex, fourcc::kIx01,
                                                    fourcc::kAudioChunk, true, outEnd.audio))
            return false;
    }
    // The "movi" list ends behind the standard indexes; the legacy index follows it inside the RIFF.
    const std::uint64_t movi = mState.currentMoviPatch.offset;
    outEnd.movi = {movi, static_cast<std::uint32_t>(ioUnit.End() - (movi + 4))};
    if (inWithIndexes && mState.videoSuperIndex.empty()) {
        const std::uint32_t bytes =
            LegacyIndexBytes(mState.videoIndex.size() + mState.audioIndex.size(), mState.streams.alignment);
        if (!addUnit(outEnd.legacyIndex, bytes, mState.streams.alignment, [&](unsigned char* outUnit) {
                return LayOutLegacyIndex(outUnit, bytes, base, mState.videoIndex, mState.audioIndex);
            }))
            return false;
    }
    outEnd.riff = {mState.currentRiffPatch.offset, static_cast<std::uint32_t>(ioUnit.End() - base - 8)};

    if (inStartNext) {
        const std::uint64_t start = ioUnit.End();
        std::uint64_t end = start + mState.streams.diskBlockSize;
        while (end % mState.streams.alignment != 0) end += mState.streams.diskBlockSize;
        const auto bytes = static_cast<std::uint32_t>(end - start);
        outEnd.startBlock = std::make_unique<AlignedBuffer>(bytes, mState.streams.diskBlockSize);
        if (!outEnd.startBlock->Valid() || !LayOutStartBlock(outEnd.startBlock->Start(), bytes)) return false;
        AddAndHold(ioUnit, outEnd.startBlock->Start(), bytes);
        outEnd.nextRiff = {start + 4, 0};
        outEnd.nextMovi = {start + bytes - 16, 0};  // the "movi" list's size field
    }
    return !ioUnit.overflow;
}

void Recorder::CommitSegmentEnd(SegmentEnd& ioEnd) {
    if (ioEnd.withIndexes) {
        mState.videoSuperIndex.push_back(ioEnd.video);
        if (mState.streams.hasAudio) mState.audioSuperIndex.push_back(ioEnd.audio);
    }
    mState.moviSizePatches.push_back(ioEnd.movi);
    mState.riffSizePatches.push_back(ioEnd.riff);
    mState.videoIndex.clear();
    mState.audioIndex.clear();
    ++mState.segmentNumber;
    mState.segmentBytes = 0;
    if (ioEnd.startNext) {
        mState.currentRiffPatch = ioEnd.nextRiff;
        mState.currentMoviPatch = ioEnd.nextMovi;
        CountSegment();
    }
}

std::uint64_t Recorder::BeginChunk(Unit& outUnit, SegmentEnd& outEnd, std::uint64_t inChunkBytes,
                                    std::uint32_t inChunkId, std::uint32_t inChunkSize) {
    BeginUnit(outUnit);
    // The chunk's header travels in the held block; without one there is no place for it.
    if (!mState.heldBlockValid) return 0;
    // A rollover and the chunk that needs it are one unit: refused together, tried again together.
    if (NeedsNewSegment(inChunkBytes) && !AddSegmentEnd(outUnit, outEnd, true)) return 0;
    return AddHeader(outUnit, inChunkId, inChunkSize);
}

void Recorder::ChunkPlaced(const Unit& inUnit, SegmentEnd& ioEnd, bool inIsAudio, const IndexEntry& inEntry,
                            std::uint32_t inFrameSize, std::uint64_t inSampleFrames) {
    if (ioEnd.startNext) CommitSegmentEnd(ioEnd);
    const std::uint32_t maxBefore = mState.maxVideoChunk;
    if (inIsAudio) {
        mState.audioIndex.push_back(inEntry);
        mState.audioFrameCount += inSampleFrames;
    } else {
        mState.videoIndex.push_back(inEntry);
        ++mState.videoFrameCount;
        mState.maxVideoChunk = std::max(mState.maxVideoChunk, inFrameSize);
    }
    CountSegment();
    mState.lastChunk = {true, ioEnd.startNext, inIsAudio, inUnit.start, maxBefore, inSampleFrames};
}

int Recorder::FinishSegment(bool inStartNext) {
    Unit unit;
    BeginUnit(unit);
    SegmentEnd end;
    if (!AddSegmentEnd(unit, end, inStartNext) || !PlaceUnit(unit)) return -1;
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
    if (!AddSegmentEnd(unit, end, false, false) || !PlaceUnit(unit)) return false;
    CommitSegmentEnd(end);
    return true;
}

void Recorder::EndWhereTheDiskHoldsIt(bool inHeldOnDisk) {
    // A held block that went out with the chunk taken back is there but for its last 8 bytes, which
    // name that chunk. A chunk that opened the segment ends in the held block that never went out: the
    // segment ends in front of its header, which the start block carries.
    if (!inHeldOnDisk && mState.lastChunk.valid && mState.lastChunk.opensSegment) {
        const std::vector<IndexEntry>& index = mState.lastChunk.isAudio ? mState.audioIndex : mState.videoIndex;
        MoveChannel(index.back().offset - 8, mState.fileEnd);
        UncountLastChunk(mState.lastChunk);
        mState.lastChunk.valid = false;
    }
    Unit unit;
    BeginUnit(unit);
    unit.tail = nullptr;
    SegmentEnd bare;
    AddSegmentEnd(unit, bare, false, false);
    PlaceUnit(unit);
    if (inHeldOnDisk) {
        bare.movi.value += mState.streams.diskBlockSize - 8;
        bare.riff.value += mState.streams.diskBlockSize - 8;
        MoveChannel(mState.filePosition, mState.filePosition + mState.streams.diskBlockSize - 8);
    }
    CommitSegmentEnd(bare);
}

std::uint64_t Recorder::CloseRoom(std::uint64_t inChunks) const {
    const StreamDescription& streams = mState.streams;
    const std::uint32_t alignment = streams.alignment;
    const std::uint64_t video = mState.videoIndex.size() + inChunks;
    const std::uint64_t audio = streams.hasAudio ? mState.audioIndex.size() + inChunks + 1 : 0;
    std::uint64_t room = streams.diskBlockSize + StdIndexBytes(video, alignment);
    if (mState.videoSuperIndex.empty()) room += LegacyIndexBytes(video + audio, alignment);
    if (streams.hasAudio) {
        // The staged audio as a last chunk with its trailing block, and the rollover it may need: a
        // start block, and a segment end of its own with the held block and two small indexes.
        room += AudioChunkSpan(streams.audioChunkBytes, alignment) + alignment + StdIndexBytes(audio, alignment);
        room += alignment + streams.diskBlockSize + StdIndexBytes(0, alignment) + StdIndexBytes(1, alignment);
    }
    return room;
}

void Recorder::Keep(Checkpoint& outPoint) const {
    outPoint.state = mState;
    for (int i = 0; i < 2; ++i)
        outPoint.heldBlocks[i].assign(mHeldBlocks[i]->Start(), mHeldBlocks[i]->Start() + mState.streams.diskBlockSize);
    const unsigned char* stage = mAudioStaging.Buffer()->Start();
    outPoint.staged.assign(stage, stage + mState.audioFill);
}

void Recorder::TakeBack(const Checkpoint& inPoint) {
    // The next unit goes where the first chunk taken back went, over whatever of them is on disk.
    mState = inPoint.state;
    for (int i = 0; i < 2; ++i)
        std::memcpy(mHeldBlocks[i]->Start(), inPoint.heldBlocks[i].data(), mState.streams.diskBlockSize);
    // An empty stage's copy has no data to point at.
    if (!inPoint.staged.empty())
        std::memcpy(mAudioStaging.Buffer()->Start(), inPoint.staged.data(), inPoint.staged.size());
}

bool Recorder::UnplaceLastChunk() {
    if (!mState.lastChunk.valid || mState.lastChunk.opensSegment) return false;
    const PlacedChunk chunk = mState.lastChunk;
    mState.lastChunk.valid = false;
    mState.heldBlock ^= 1u;
    StampEmptyJunk(HeldBlock() + mState.streams.diskBlockSize - 8);
    mState.heldBlockValid = true;
    MoveChannel(chunk.start, chunk.start);
    UncountLastChunk(chunk);
    CountSegment();
    return true;
}

void Recorder::UncountLastChunk(const PlacedChunk& inChunk) {
    if (inChunk.isAudio) {
        mState.audioIndex.pop_back();
        mState.audioFrameCount -= inChunk.sampleFrames;
    } else {
        mState.videoIndex.pop_back();
        --mState.videoFrameCount;
        mState.maxVideoChunk = inChunk.maxVideoChunk;
    }
}

}  // namespace AVIWriter
