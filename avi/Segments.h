// What ends a segment, laid out by AddSegmentEnd and recorded by CommitSegmentEnd once placed.
#pragma once

#include <memory>

#include "Src/AVIWriter.h"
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

}  // namespace AVIWriter
