// Repair's way back into the writer: the state Init and the writing calls would have left, recorded
// through the same members from what the walk found, then the tail of the last unit, so that Close
// finishes the file as it would have.
#include "avi/Resume.h"

#include "avi/AlignedBuffer.h"
#include "avi/Layout.h"
#include "avi/OutputChannel.h"
#include "avi/Riff.h"
#include "avi/Segments.h"
#include "platform/FileApi.h"

namespace AVIWriter {

bool Recorder::Resume(ResumePoint& ioFound) {
    const ResumePoint& inFound = ioFound;
    mState.path = inFound.path;
    mState.hasVideo = true;
    mState.streams = inFound.description;
    mProperties = inFound.properties;
    // The header is rebuilt whole: nothing the file held behind it stays.
    mState.reserveToClear = mState.streams.headerReserve;
    mSink = std::move(ioFound.file);
    // The chunks and segment ends found, recorded as the writing calls record what they placed.
    const std::uint32_t frameBytes = mState.streams.channels * mState.streams.bytesPerSample;
    const std::vector<FoundSegment>& segments = inFound.segments;
    mState.segmentNumber = 1;
    mState.currentRiffPatch = {segments.front().start + 4, 0};
    mState.currentMoviPatch = {segments.front().moviFourCC - 4, 0};
    for (std::size_t i = 0; i < segments.size(); ++i) {
        const FoundSegment& segment = segments[i];
        const Unit earlier{};
        SegmentEnd none;
        for (const IndexEntry& entry : segment.video) ChunkPlaced(earlier, none, false, entry, entry.size, 0);
        for (const IndexEntry& entry : segment.audio)
            ChunkPlaced(earlier, none, true, entry, 0, entry.size / frameBytes);
        if (i + 1 == segments.size()) break;
        // A finished segment is taken as it is: its indexes are on disk, only its sizes are owed.
        const FoundSegment& next = segments[i + 1];
        SegmentEnd end;
        end.withIndexes = true;
        end.video = SuperIndexEntryOf(segment.videoIndex, segment.video, false);
        end.audio = SuperIndexEntryOf(segment.audioIndex, segment.audio, true);
        end.movi = {segment.moviFourCC - 4, static_cast<std::uint32_t>(segment.indexEnd - segment.moviFourCC)};
        end.riff = {segment.start + 4, static_cast<std::uint32_t>(next.start - segment.start - 8)};
        end.startNext = true;
        end.nextRiff = {next.start + 4, 0};
        end.nextMovi = {next.moviFourCC - 4, 0};
        CommitSegmentEnd(end);
    }

    if (mSink == nullptr || !MakeHeldBlocks()) return 0;
    // Each write is a unit the channel places at its position: nothing is held before the tail's.
    bool written = true;
    const auto place = [&](std::uint64_t inAt, const unsigned char* inData, std::uint32_t inBytes, bool inHold) {
        MoveChannel(inAt, inAt);
        Unit unit;
        BeginUnit(unit);
        if (inHold) AddAndHold(unit, inData, inBytes);
        else AddPiece(unit, inData, inBytes);
        written = written && PlaceUnit(unit);
    };
    // A finished segment's index place that a failed write left as zeros gets its index now.
    const auto fillPlace = [&](std::uint64_t inPlace, std::uint32_t inIndexId, std::uint32_t inChunkId,
                               std::uint64_t inBase, const std::vector<IndexEntry>& inEntries) {
        const std::uint32_t bytes = StdIndexBytes(inEntries.size(), mState.streams.alignment);
        AlignedBuffer unit(bytes, mState.streams.diskBlockSize);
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
            const std::uint32_t bytes =
                LegacyIndexBytes(segment.video.size() + segment.audio.size(), mState.streams.alignment);
            AlignedBuffer unit(bytes, mState.streams.diskBlockSize);
            if (!unit.Valid() || !LayOutLegacyIndex(unit.Start(), bytes, segment.start, segment.video, segment.audio))
                written = false;
            else
                place(segment.legacyIndex, unit.Start(), bytes, false);
        }
    }
    if (written) place(inFound.tailStart, inFound.tail, inFound.tailBytes, true);
    CountSegment();
    return written;
}

}  // namespace AVIWriter
