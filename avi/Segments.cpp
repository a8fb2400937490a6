// Segment rollover: whether a chunk still fits, and closing a segment with its indexes and size patches.
#include <memory>

#include "Src/AVIWriter.h"
#include "avi/AlignedBuffer.h"
#include "avi/HeaderRegion.h"
#include "avi/Layout.h"
#include "avi/Riff.h"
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

int AVIWriter::RollOverIfNeeded(std::uint64_t inChunkBytes) {
    return NeedsNewSegment(inChunkBytes) ? FinishSegment(true) : 0;
}

int AVIWriter::FinishSegment(bool inStartNext) {
    int result = 0;
    const auto fail = [&result] { result = -1; };

    if (mHeldSectorValid && FlushHeldSector(false, 0, false) == 0) {
        // Before a rollover nothing is lost yet: the block stays held for the next attempt. At Close the
        // segment is finished without it.
        if (inStartNext) return -1;
        fail();
    }
    mHeldSectorValid = false;
    // A standard index whose write failed keeps its place (zeros inside the "movi" list), so that what
    // follows, and every super index entry, stays where the indexes say.
    bool trailingSkip = false;
    const auto skipFailed = [&](std::uint32_t inBytes) {
        fail();
        trailingSkip = true;
        SeekTo(mFilePosition + inBytes);
        if (mFilePosition > mFileEnd) mFileEnd = mFilePosition;
        CountSegment();
    };
    const auto wrote = [&] { trailingSkip = false; };

    const bool firstSegment = mVideoSuperIndex.empty();
    const std::uint64_t base = mCurrentRiffPatch.offset - 4;

    const auto writeStdIndex = [&](std::vector<IndexEntry>& ioEntries, std::uint32_t inIndexId,
                                   std::uint32_t inChunkId, std::uint32_t inDuration,
                                   std::vector<SuperIndexEntry>& ioSuperIndex) {
        const std::uint32_t bytes = StdIndexBytes(ioEntries.size(), mAlignment);
        ioSuperIndex.push_back({mFileEnd, StdIndexChunkBytes(ioEntries.size()), inDuration});
        AlignedBuffer unit(bytes, mDiskBlockSize);
        std::uint32_t written = 0;
        if (!unit.Valid() || !LayOutStdIndex(unit.Start(), bytes, inIndexId, inChunkId, base, ioEntries) ||
            WriteThrough(unit.Start(), bytes, written) == 0)
            skipFailed(bytes);
        else
            wrote();
        CountSegment();
        if (!firstSegment) ioEntries.clear();
    };

    writeStdIndex(mVideoIndex, fourcc::kIx00, fourcc::kVideoChunk, static_cast<std::uint32_t>(mVideoIndex.size()),
                  mVideoSuperIndex);
    if (mHasAudio)
        writeStdIndex(mAudioIndex, fourcc::kIx01, fourcc::kAudioChunk,
                      AudioDuration(mAudioIndex, mBytesPerSample * mNumAudioChannels), mAudioSuperIndex);

    mCurrentMoviPatch.value =
        static_cast<std::uint32_t>(mCurrentRiffPatch.offset - mCurrentMoviPatch.offset) + mSegmentBytes - 8;
    mMoviSizePatches.push_back(mCurrentMoviPatch);

    if (firstSegment) {
        const std::uint32_t bytes = LegacyIndexBytes(mVideoIndex.size() + mAudioIndex.size(), mAlignment);
        AlignedBuffer unit(bytes, mAlignment);
        std::uint32_t written = 0;
        // Nothing names the legacy index's place: a failed one leaves the segment without it.
        if (!unit.Valid() || !LayOutLegacyIndex(unit.Start(), bytes, base, mVideoIndex, mAudioIndex) ||
            WriteThrough(unit.Start(), bytes, written) == 0)
            fail();
        else
            wrote();
        CountSegment();
        mVideoIndex.clear();
        mAudioIndex.clear();
    }

    // A kept place at the very end of the file becomes part of it, as zeros, so that the sizes end where
    // the file does. Growing a file so takes no space, which matters on a full disk.
    if (trailingSkip && !inStartNext && SeekTo(mFileEnd) != 0) SetEndOfFile(static_cast<HANDLE>(mAviFile));
    mCurrentRiffPatch.value = mSegmentBytes - 8;
    mRiffSizePatches.push_back(mCurrentRiffPatch);
    ++mSegmentNumber;
    mSegmentBytes = 0;

    if (inStartNext) {
        mCurrentRiffPatch.offset = mFileEnd + 4;
        std::uint64_t end = mFileEnd + mDiskBlockSize;
        while (end % mAlignment != 0) end += mDiskBlockSize;
        const auto bytes = static_cast<std::uint32_t>(end - mFileEnd);
        AlignedBuffer block(bytes, mDiskBlockSize);
        std::uint32_t accepted = 0;
        if (!block.Valid() || !LayOutStartBlock(block.Start(), bytes) ||
            WriteAndHold(block.Start(), bytes, accepted) == 0)
            fail();
        CountSegment();
        mCurrentMoviPatch.offset = mCurrentRiffPatch.offset + bytes - 20;
    }
    return result;
}

}  // namespace AVIWriter
