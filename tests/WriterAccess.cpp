// Snapshot of the writer's state for tests.
#include "WriterAccess.h"

#include "avi/AlignedBuffer.h"
#include "avi/OutputChannel.h"
#include "platform/FileApi.h"
#include "platform/Sink.h"

namespace AVIWriter {

// Copies values out of the recorder, so the result stays as it was while the writer goes on. It
// takes no lock itself.
AVIWriterTestAccess::State AVIWriterTestAccess::Snapshot(const AVIWriter& inWriter) {
    const Recorder& recorder = Of(inWriter);
    const Recorder::State& kept = recorder.mState;
    State state{};
    state.alignment = kept.streams.alignment;
    state.diskBlockSize = kept.streams.diskBlockSize;
    state.headerReserve = kept.streams.headerReserve;
    state.segmentBytes = kept.segmentBytes;
    state.segmentNumber = kept.segmentNumber;
    state.maxVideoChunk = kept.maxVideoChunk;
    state.audioChunkBytes = kept.streams.audioChunkBytes;
    state.audioFill = kept.audioFill;
    state.filePosition = kept.filePosition;
    state.fileEnd = kept.fileEnd;
    state.videoFrameCount = kept.videoFrameCount;
    state.audioFrameCount = kept.audioFrameCount;
    state.wavDataBytes = kept.wavDataBytes;
    state.heldBlockValid = kept.heldBlockValid;
    // An open sink counts for exactly one of the two flags: hasVideo makes it the AVI file,
    // otherwise it is the buffered one. With no sink both are false.
    state.aviFileOpen = recorder.mSink != nullptr && kept.hasVideo;
    state.bufferedFileOpen = recorder.mSink != nullptr && !kept.hasVideo;
    state.currentRiffPatch = kept.currentRiffPatch;
    state.currentMoviPatch = kept.currentMoviPatch;
    state.riffSizePatches = kept.riffSizePatches;
    state.moviSizePatches = kept.moviSizePatches;
    state.videoIndex = kept.videoIndex;
    state.audioIndex = kept.audioIndex;
    state.videoSuperIndex = kept.videoSuperIndex;
    state.audioSuperIndex = kept.audioSuperIndex;
    // Without an allocated block at that index, state.heldBlock stays empty; otherwise it gets one
    // full disk block.
    if (recorder.mHeldBlocks[kept.heldBlock])
        state.heldBlock.assign(recorder.HeldBlock(), recorder.HeldBlock() + kept.streams.diskBlockSize);
    return state;
}

// Returns the sink that was in place, possibly null. The caller owns it and can swap it back
// later.
std::unique_ptr<Sink> AVIWriterTestAccess::SwapSink(AVIWriter& ioWriter, std::unique_ptr<Sink> inSink) {
    std::swap(Of(ioWriter).mSink, inSink);
    return inSink;
}

// Builds one unit in file order, header before payload, and returns PlaceUnit's result.
// inChunkSize goes into the header and inSize is the payload handed over, so the two may differ.
// With inSize 0 the unit is a header alone and inData is not used.
int AVIWriterTestAccess::Place(AVIWriter& ioWriter, std::uint32_t inChunkId, std::uint32_t inChunkSize,
                               const unsigned char* inData, std::uint32_t inSize, bool inHold) {
    Unit unit;
    Of(ioWriter).BeginUnit(unit);
    Of(ioWriter).AddHeader(unit, inChunkId, inChunkSize);
    if (inSize != 0 && inHold) Of(ioWriter).AddAndHold(unit, inData, inSize);
    else if (inSize != 0) Of(ioWriter).AddPiece(unit, inData, inSize);
    return Of(ioWriter).PlaceUnit(unit);
}

}  // namespace AVIWriter
