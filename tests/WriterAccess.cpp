// Snapshot of the writer's state for tests.
#include "WriterAccess.h"

#include "avi/AlignedBuffer.h"
#include "avi/OutputChannel.h"
#include "platform/FileApi.h"
#include "platform/Sink.h"

namespace AVIWriter {

AVIWriterTestAccess::State AVIWriterTestAccess::Snapshot(const AVIWriter& inWriter) {
    State state{};
    state.alignment = Of(inWriter).mAlignment;
    state.diskBlockSize = Of(inWriter).mDiskBlockSize;
    state.headerReserve = Of(inWriter).mHeaderReserve;
    state.segmentBytes = Of(inWriter).mSegmentBytes;
    state.segmentNumber = Of(inWriter).mSegmentNumber;
    state.maxVideoChunk = Of(inWriter).mMaxVideoChunk;
    state.audioChunkBytes = Of(inWriter).mAudioChunkBytes;
    state.audioFill = Of(inWriter).mAudioFill;
    state.filePosition = Of(inWriter).mFilePosition;
    state.fileEnd = Of(inWriter).mFileEnd;
    state.videoFrameCount = Of(inWriter).mVideoFrameCount;
    state.audioFrameCount = Of(inWriter).mAudioFrameCount;
    state.wavDataBytes = Of(inWriter).mWavDataBytes;
    state.heldSectorValid = Of(inWriter).mHeldSectorValid;
    state.aviFileOpen = Of(inWriter).mSink != nullptr && Of(inWriter).mHasVideo;
    state.bufferedFileOpen = Of(inWriter).mSink != nullptr && !Of(inWriter).mHasVideo;
    state.currentRiffPatch = Of(inWriter).mCurrentRiffPatch;
    state.currentMoviPatch = Of(inWriter).mCurrentMoviPatch;
    state.riffSizePatches = Of(inWriter).mRiffSizePatches;
    state.moviSizePatches = Of(inWriter).mMoviSizePatches;
    state.videoIndex = Of(inWriter).mVideoIndex;
    state.audioIndex = Of(inWriter).mAudioIndex;
    state.videoSuperIndex = Of(inWriter).mVideoSuperIndex;
    state.audioSuperIndex = Of(inWriter).mAudioSuperIndex;
    if (Of(inWriter).mHeldSector)
        state.heldSector.assign(Of(inWriter).mHeldSector->Start(), Of(inWriter).mHeldSector->Start() + Of(inWriter).mDiskBlockSize);
    return state;
}

std::unique_ptr<Sink> AVIWriterTestAccess::SwapSink(AVIWriter& ioWriter, std::unique_ptr<Sink> inSink) {
    std::swap(Of(ioWriter).mSink, inSink);
    return inSink;
}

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
