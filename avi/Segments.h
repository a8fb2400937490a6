// What ends a segment, laid out by AddSegmentEnd and recorded by CommitSegmentEnd once placed.
#pragma once

#include <memory>
#include <vector>

#include "Src/Recorder.h"
#include "avi/AlignedBuffer.h"

namespace AVIWriter {

struct SegmentEnd {
    std::unique_ptr<AlignedBuffer> videoIndex, audioIndex, legacyIndex, startBlock;
    bool withIndexes = false;
    SuperIndexEntry video, audio;
    SizePatch movi, riff;
    bool startNext = false;
    SizePatch nextRiff, nextMovi;  // offsets of the next segment's size fields
};

struct Recorder::Checkpoint {
    std::uint64_t filePosition = 0, fileEnd = 0;
    bool heldSectorValid = false;
    std::vector<unsigned char> heldSector, previousHeld;
    std::vector<IndexEntry> videoIndex, audioIndex;
    std::size_t riffSizePatches = 0, moviSizePatches = 0, videoSuperIndex = 0, audioSuperIndex = 0;
    SizePatch currentRiffPatch, currentMoviPatch;
    std::uint32_t segmentNumber = 0, segmentBytes = 0, maxVideoChunk = 0;
    std::uint64_t videoFrameCount = 0, audioFrameCount = 0;
    PlacedChunk lastChunk;
    std::vector<unsigned char> staged;  // the stage's bytes from earlier calls
};

}  // namespace AVIWriter
