// Audio in AVI mode: staging of the host's bytes and "01wb" chunks written straight from the stage.
#include <cstring>
#include <numeric>

#include "Kiln/Allocator.h"
#include "avi/Recorder.h"
#include "avi/AlignedBuffer.h"
#include "avi/HeaderRegion.h"
#include "avi/Layout.h"
#include "avi/OutputChannel.h"
#include "avi/Riff.h"
#include "avi/Segments.h"
#include "avi/StreamCheck.h"
#include "platform/FileApi.h"

namespace AVIWriter {
namespace {

std::uint32_t* NewCount() {
    auto* count = static_cast<std::uint32_t*>(Kiln::Allocator::Allocate(sizeof(std::uint32_t)));
    if (count != nullptr) *count = 1;
    return count;
}

}  // namespace

bool StagingHandle::Take(AlignedBuffer* inBuffer) {
    std::uint32_t* count = NewCount();
    if (count == nullptr) {
        // Without its reference count the buffer has no owner.
        delete inBuffer;
        return false;
    }
    StagingHandle before;
    std::swap(before.mCount, mCount);
    std::swap(before.mBuffer, mBuffer);
    mCount = count;
    mBuffer = inBuffer;
    return true;
}

void StagingHandle::Release() {
    if (mCount != nullptr && __atomic_sub_fetch(mCount, 1u, __ATOMIC_ACQ_REL) == 0) {
        Kiln::Allocator::Dispose(mCount, sizeof(std::uint32_t));
        delete mBuffer;
    }
    mCount = nullptr;
    mBuffer = nullptr;
}

bool Recorder::SizeAudioStaging(unsigned int inAudioChunkSeconds) {
    const std::uint32_t alignment = mState.streams.alignment;
    const std::uint64_t frameBytes =
        static_cast<std::uint64_t>(mState.streams.bytesPerSample) * mState.streams.channels;
    const std::uint64_t second = static_cast<std::uint64_t>(TruncatedRate(mState.streams.audioRate)) * frameBytes;
    const std::uint64_t wanted = second * inAudioChunkSeconds;
    if (frameBytes == 0 || frameBytes > 0xFFFFFFFFu || wanted == 0 || wanted > 0xFFFFFFFFu) return false;
    // The smallest common multiple of the alignment and the sample frame that holds the seconds asked for.
    const std::uint64_t unit = alignment / std::gcd<std::uint64_t>(alignment, frameBytes) * frameBytes;
    const std::uint64_t capacity = RoundUp(wanted, unit);
    if (capacity > 0xFFFFFFFFu) return false;
    mState.streams.audioChunkBytes = static_cast<std::uint32_t>(capacity);
    // The rule a recovery record's capacity is held to: room for the last chunk's filler in a segment.
    if (CheckAudioChunk(mState.streams) != DescriptionFault::kNone) return false;

    auto* buffer = new AlignedBuffer(mState.streams.audioChunkBytes + alignment, alignment);
    if (!mAudioStaging.Take(buffer)) return false;
    mState.audioFill = 0;
    return buffer->Valid();
}

int Recorder::WriteAudioAvi(const unsigned char* inAudioData, unsigned int inAudioSize) {
    if (mSink == nullptr || mAudioStaging.Buffer() == nullptr) return -1;
    if (inAudioSize == 0) return 0;
    if (inAudioData == nullptr) return -1;
    unsigned char* stage = mAudioStaging.Buffer()->Start();
    // A call may bring more than the free room: each full stage becomes a chunk in turn. A refused call
    // leaves nothing of itself: the chunks it placed before are taken back, and the stage keeps what
    // earlier calls staged. Only a call that places more than one chunk has anything to take back.
    const bool several = static_cast<std::uint64_t>(inAudioSize) >
                         static_cast<std::uint64_t>(mState.streams.audioChunkBytes - mState.audioFill) +
                             mState.streams.audioChunkBytes;
    Checkpoint before;
    if (several) Keep(before);
    while (inAudioSize > mState.streams.audioChunkBytes - mState.audioFill) {
        const std::uint32_t room = mState.streams.audioChunkBytes - mState.audioFill;
        std::memcpy(stage + mState.audioFill, inAudioData, room);
        const int result = WriteAudioChunk(mState.streams.audioChunkBytes, true);
        if (result < 0) {
            if (several) TakeBack(before);
            return result;
        }
        inAudioData += room;
        inAudioSize -= room;
    }
    std::memcpy(stage + mState.audioFill, inAudioData, inAudioSize);
    mState.audioFill += inAudioSize;
    return 0;
}

int Recorder::WriteAudioChunk(std::uint32_t inDataBytes, bool inKeepRoom) {
    const std::uint32_t span = AudioChunkSpan(inDataBytes, mState.streams.alignment);
    if (!CanTakeChunk(span))
        return Refuse(AVIWriter::kErrorFileSizeLimit, "the header has no room to index another segment");
    unsigned char* stage = mAudioStaging.Buffer()->Start();
    AlignedBuffer trailing(mState.streams.alignment, mState.streams.alignment);
    if (!trailing.Valid()) return Refuse(AVIWriter::kErrorDeviceError, "out of memory");
    FrameAudioChunk(stage, inDataBytes, trailing.Start(), mState.streams.alignment, false);

    // The chunk and its trailing block are one unit, with the end of the segment in front if need be.
    Unit unit;
    SegmentEnd end;
    const std::uint64_t data = BeginChunk(unit, end, span, fourcc::kAudioChunk, inDataBytes);
    if (data == 0) return -1;
    AddPiece(unit, stage, span);
    AddAndHold(unit, trailing.Start(), mState.streams.alignment);
    const ChunkFraming framing = AudioFraming(inDataBytes, mState.streams.alignment);
    unit.checksum = {stage, inDataBytes, trailing.Start() + (framing.ChecksumAt() - framing.gapEnd)};
    if (inKeepRoom) unit.room = CloseRoom(1);
    if (!PlaceUnit(unit)) return -1;

    mState.audioFill = 0;
    const std::uint32_t frameBytes = mState.streams.bytesPerSample * mState.streams.channels;
    ChunkPlaced(unit, end, true, {data, inDataBytes}, 0, inDataBytes / frameBytes);
    return 0;
}

}  // namespace AVIWriter
