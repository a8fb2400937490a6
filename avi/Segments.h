// What ends a segment, laid out by AddSegmentEnd and recorded by CommitSegmentEnd once placed.
#pragma once

#include <memory>
#include <vector>

#include "avi/Recorder.h"
#include "avi/AlignedBuffer.h"

namespace AVIWriter {

// The rollover rule: a segment (inFirst: the RIFF "AVI " one) that holds inSegmentBytes from its start
// to the end of its held block, and inChunks chunks, takes a chunk whose unit is inChunkBytes when the
// segment stays below its limit with it, its indexes and a margin; otherwise the chunk opens a new one.
bool SegmentTakesChunk(bool inFirst, std::uint64_t inSegmentBytes, std::uint64_t inChunks, std::uint64_t inChunkBytes);

// True when a chunk of inChunkBytes fits an empty further segment, by the rollover rule.
bool ChunkFitsAnySegment(std::uint64_t inChunkBytes, std::uint32_t inAlignment);

struct SegmentEnd {
    std::unique_ptr<AlignedBuffer> videoIndex, audioIndex, legacyIndex, startBlock;
    bool withIndexes = false;
    SuperIndexEntry video, audio;
    SizePatch movi, riff;
    bool startNext = false;
    SizePatch nextRiff, nextMovi;  // offsets of the next segment's size fields
};

// The state, and the bytes of the buffers the recorder owns that the placing of chunks changes: both
// held blocks (the state says which is which) and what earlier calls staged.
struct Recorder::Checkpoint {
    State state;
    std::vector<unsigned char> heldBlocks[2];
    std::vector<unsigned char> staged;
};

}  // namespace AVIWriter
