// Repair's way back into the writer: the members Init and the writing calls would have set, from what
// the walk found, then the tail of the last unit, so that Close finishes the file as it would have.
#include "avi/Resume.h"

#include <algorithm>

#include "avi/AlignedBuffer.h"
#include "avi/Layout.h"
#include "avi/OutputChannel.h"
#include "avi/Riff.h"
#include "platform/FileApi.h"

namespace AVIWriter {

int Recorder::Resume(ResumePoint& ioFound) {
    const ResumePoint& inFound = ioFound;
    mPath = inFound.path;
    mHasVideo = true;
    TakeDescription(inFound.description);
    mSink = std::move(ioFound.file);
    const std::uint32_t frameBytes = mNumAudioChannels * mBytesPerSample;
    const std::vector<FoundSegment>& segments = inFound.segments;
    for (std::size_t i = 0; i < segments.size(); ++i) {
        const FoundSegment& segment = segments[i];
        mVideoFrameCount += segment.video.size();
        for (const IndexEntry& entry : segment.video) mMaxVideoChunk = std::max(mMaxVideoChunk, entry.size);
        std::uint32_t audioBytes = 0;
        for (const IndexEntry& entry : segment.audio) audioBytes += entry.size;
        if (mHasAudio) mAudioFrameCount += audioBytes / frameBytes;
        if (i + 1 == segments.size()) break;
        // A finished segment is taken as it is: its indexes are on disk, only its sizes are owed.
        mVideoSuperIndex.push_back({segment.videoIndex, StdIndexChunkBytes(segment.video.size()),
                                    static_cast<std::uint32_t>(segment.video.size())});
        if (mHasAudio)
            mAudioSuperIndex.push_back(
                {segment.audioIndex, StdIndexChunkBytes(segment.audio.size()), audioBytes / frameBytes});
        mRiffSizePatches.push_back({segment.start + 4, static_cast<std::uint32_t>(segments[i + 1].start - segment.start - 8)});
        mMoviSizePatches.push_back({segment.moviFourCC - 4, static_cast<std::uint32_t>(segment.indexEnd - segment.moviFourCC)});
    }
    const FoundSegment& last = segments.back();
    mVideoIndex = last.video;
    mAudioIndex = last.audio;
    mSegmentNumber = static_cast<std::uint32_t>(segments.size());
    mCurrentRiffPatch.offset = last.start + 4;
    mCurrentMoviPatch.offset = last.moviFourCC - 4;

    if (mSink == nullptr || !MakeHeldBlocks()) return 0;
    // Each write is a unit the channel places at its position: nothing is held before the tail's.
    bool written = true;
    const auto place = [&](std::uint64_t inAt, const unsigned char* inData, std::uint32_t inBytes, bool inHold) {
        mFilePosition = mFileEnd = inAt;
        Unit unit;
        BeginUnit(unit);
        if (inHold) AddAndHold(unit, inData, inBytes);
        else AddPiece(unit, inData, inBytes);
        written = written && PlaceUnit(unit) != 0;
    };
    // A finished segment's index place that a failed write left as zeros gets its index now.
    const auto fillPlace = [&](std::uint64_t inPlace, std::uint32_t inIndexId, std::uint32_t inChunkId,
                               std::uint64_t inBase, const std::vector<IndexEntry>& inEntries) {
        const std::uint32_t bytes = StdIndexBytes(inEntries.size(), mAlignment);
        AlignedBuffer unit(bytes, mDiskBlockSize);
        if (!unit.Valid() || !LayOutStdIndex(unit.Start(), bytes, inIndexId, inChunkId, inBase, inEntries)) written = false;
        else place(inPlace, unit.Start(), bytes, false);
    };
    for (std::size_t i = 0; i + 1 < segments.size(); ++i) {
        const FoundSegment& segment = segments[i];
        if (segment.videoIndexZeroed)
            fillPlace(segment.videoIndex, fourcc::kIx00, fourcc::kVideoChunk, segment.start, segment.video);
        if (segment.audioIndexZeroed)
            fillPlace(segment.audioIndex, fourcc::kIx01, fourcc::kAudioChunk, segment.start, segment.audio);
        if (segment.legacyIndex != 0) {
            const std::uint32_t bytes = LegacyIndexBytes(segment.video.size() + segment.audio.size(), mAlignment);
            AlignedBuffer unit(bytes, mDiskBlockSize);
            if (!unit.Valid() || !LayOutLegacyIndex(unit.Start(), bytes, segment.start, segment.video, segment.audio))
                written = false;
            else
                place(segment.legacyIndex, unit.Start(), bytes, false);
        }
    }
    if (written) place(inFound.tailStart, inFound.tail, inFound.tailBytes, true);
    CountSegment();
    return written ? 1 : 0;
}

}  // namespace AVIWriter
