// Test access to the writer's internal operations and state.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "avi/Recorder.h"

namespace AVIWriter {

struct AVIWriterTestAccess {
    static Recorder& Of(AVIWriter& inWriter) { return *inWriter.mRecorder; }
    static const Recorder& Of(const AVIWriter& inWriter) { return *inWriter.mRecorder; }

    struct State {
        std::uint32_t alignment, diskBlockSize, headerReserve, segmentBytes, segmentNumber, maxVideoChunk;
        std::uint32_t audioChunkBytes, audioFill;
        std::uint64_t filePosition, fileEnd, videoFrameCount, audioFrameCount, wavDataBytes;
        bool heldBlockValid, aviFileOpen, bufferedFileOpen;
        SizePatch currentRiffPatch, currentMoviPatch;
        std::vector<SizePatch> riffSizePatches, moviSizePatches;
        std::vector<IndexEntry> videoIndex, audioIndex;
        std::vector<SuperIndexEntry> videoSuperIndex, audioSuperIndex;
        std::vector<unsigned char> heldBlock;
    };

    static State Snapshot(const AVIWriter& inWriter);

    // Places one unit as the chunk paths do: the held block (with the chunk header when inChunkId is not
    // 0), then inData (none when inSize is 0), its last block held when inHold. 1 placed, 0 refused.
    static int Place(AVIWriter& ioWriter, std::uint32_t inChunkId, std::uint32_t inChunkSize,
                     const unsigned char* inData, std::uint32_t inSize, bool inHold);
    static bool NeedsNewSegment(const AVIWriter& inWriter, std::uint64_t inChunkBytes) {
        return Of(inWriter).NeedsNewSegment(inChunkBytes);
    }
    static int FinishSegment(AVIWriter& ioWriter, bool inStartNext) { return Of(ioWriter).FinishSegment(inStartNext); }
    static int WriteAudioChunk(AVIWriter& ioWriter, std::uint32_t inDataBytes) {
        return Of(ioWriter).WriteAudioChunk(inDataBytes, true);
    }
    // Puts inSink in place of the writer's file; returns the file it wrote to.
    static std::unique_ptr<Sink> SwapSink(AVIWriter& ioWriter, std::unique_ptr<Sink> inSink);
    // Pretends the current segment already holds inBytes, to reach the size limits without writing them.
    static void SetSegmentBytes(AVIWriter& ioWriter, std::uint32_t inBytes) {
        Of(ioWriter).mState.segmentBytes = inBytes;
    }
    // Pretends inCount segments were finished before, as far as the super indexes go.
    static void AddFinishedSegments(AVIWriter& ioWriter, std::size_t inCount) {
        Recorder::State& state = Of(ioWriter).mState;
        state.videoSuperIndex.resize(state.videoSuperIndex.size() + inCount);
        if (state.streams.hasAudio) state.audioSuperIndex.resize(state.audioSuperIndex.size() + inCount);
    }
    static void AddVideoEntries(AVIWriter& ioWriter, std::size_t inCount) {
        Of(ioWriter).mState.videoIndex.resize(Of(ioWriter).mState.videoIndex.size() + inCount);
    }
};

}  // namespace AVIWriter
