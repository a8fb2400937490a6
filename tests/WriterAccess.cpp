// Snapshot of the writer's state for tests.
#include "WriterAccess.h"

#include "avi/AlignedBuffer.h"
#include "avi/OutputChannel.h"
#include "platform/FileApi.h"

namespace AVIWriter {

// Copies the writer's private counters, indexes and held sector into plain values, and pushes one
// chunk through the writer's own unit calls. Snapshot only reads, so a test can take one before
// and one after an operation and compare them. Place changes the writer and runs its steps in a
// fixed order: begin, header, data, place.
AVIWriterTestAccess::State AVIWriterTestAccess::Snapshot(const AVIWriter& inWriter) {
    State state{};
    state.alignment = inWriter.mAlignment;
    state.diskBlockSize = inWriter.mDiskBlockSize;
    state.headerReserve = inWriter.mHeaderReserve;
    state.segmentBytes = inWriter.mSegmentBytes;
    state.segmentNumber = inWriter.mSegmentNumber;
    state.maxVideoChunk = inWriter.mMaxVideoChunk;
    state.audioChunkBytes = inWriter.mAudioChunkBytes;
    state.audioFill = inWriter.mAudioFill;
    state.filePosition = inWriter.mFilePosition;
    state.fileEnd = inWriter.mFileEnd;
    state.videoFrameCount = inWriter.mVideoFrameCount;
    state.audioFrameCount = inWriter.mAudioFrameCount;
    state.wavDataBytes = inWriter.mWavDataBytes;
    state.heldSectorValid = inWriter.mHeldSectorValid;
    state.aviFileOpen = inWriter.mAviFile != INVALID_HANDLE_VALUE;
    state.bufferedFileOpen = inWriter.mBufferedFile != INVALID_HANDLE_VALUE;
    state.currentRiffPatch = inWriter.mCurrentRiffPatch;
    state.currentMoviPatch = inWriter.mCurrentMoviPatch;
    state.riffSizePatches = inWriter.mRiffSizePatches;
    state.moviSizePatches = inWriter.mMoviSizePatches;
    state.videoIndex = inWriter.mVideoIndex;
    state.audioIndex = inWriter.mAudioIndex;
    state.videoSuperIndex = inWriter.mVideoSuperIndex;
    state.audioSuperIndex = inWriter.mAudioSuperIndex;
    // Without a buffer the copy stays empty. With one, a whole disk block is copied even when
    // heldSectorValid is false, so a test must look at that flag before it trusts the bytes.
    if (inWriter.mHeldSector)
        state.heldSector.assign(inWriter.mHeldSector->Start(), inWriter.mHeldSector->Start() + inWriter.mDiskBlockSize);
    return state;
}

int AVIWriterTestAccess::Place(AVIWriter& ioWriter, std::uint32_t inChunkId, std::uint32_t inChunkSize,
                               const unsigned char* inData, std::uint32_t inSize, bool inHold) {
    Unit unit;
    ioWriter.BeginUnit(unit);
    ioWriter.AddHeader(unit, inChunkId, inChunkSize);
    // A size of 0 adds neither kind of piece, so inHold has no effect then and inData is not used.
    if (inSize != 0 && inHold) ioWriter.AddAndHold(unit, inData, inSize);
    else if (inSize != 0) ioWriter.AddPiece(unit, inData, inSize);
    return ioWriter.PlaceUnit(unit);
}

}  // namespace AVIWriter
