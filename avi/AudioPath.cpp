// Audio in AVI mode: staging of the host's bytes and "01wb" chunks written straight from the stage.
#include <cstring>
#include <numeric>

#include "Kiln/Allocator.h"
#include "Src/Recorder.h"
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

void ReleaseStaging(StagingHandle& ioHandle) {
    if (ioHandle.count != nullptr &&
        __atomic_sub_fetch(ioHandle.count, 1u, __ATOMIC_ACQ_REL) == 0) {
        Kiln::Allocator::Dispose(ioHandle.count, sizeof(std::uint32_t));
        delete ioHandle.buffer;
    }
    ioHandle = StagingHandle{};
}

bool Recorder::SizeAudioStaging(unsigned int inAudioChunkSeconds) {
    const std::uint64_t frameBytes = static_cast<std::uint64_t>(mBytesPerSample) * mNumAudioChannels;
    const std::uint64_t second = static_cast<std::uint64_t>(TruncatedRate(mAudioFrameRate)) * frameBytes;
    const std::uint64_t wanted = second * inAudioChunkSeconds;
    if (frameBytes == 0 || frameBytes > 0xFFFFFFFFu || wanted == 0 || wanted > 0xFFFFFFFFu) return false;
    // The smallest common multiple of the alignment and the sample frame that holds the seconds asked for.
    const std::uint64_t unit = mAlignment / std::gcd<std::uint64_t>(mAlignment, frameBytes) * frameBytes;
    const std::uint64_t capacity = RoundUp(wanted, unit);
    if (capacity > 0xFFFFFFFFu) return false;
    mAudioChunkBytes = static_cast<std::uint32_t>(capacity);
    // The rule a recovery record's capacity is held to: room for the last chunk's filler in a segment.
    if (CheckAudioChunk(DescribeStreams()) != DescriptionFault::kNone) return false;

    auto* buffer = new AlignedBuffer(mAudioChunkBytes + mAlignment, mAlignment);
    std::uint32_t* count = NewCount();
    if (count == nullptr) {
        // Without its reference count the buffer has no owner.
        delete buffer;
        return false;
    }
    StagingHandle fresh{count, buffer};
    std::swap(fresh, mAudioStaging);
    ReleaseStaging(fresh);
    mAudioFill = 0;
    return buffer->Valid();
}

int Recorder::WriteAudioAvi(const unsigned char* inAudioData, unsigned int inAudioSize) {
    if (mSink == nullptr || mAudioStaging.buffer == nullptr) return -1;
    if (inAudioSize == 0) return 0;
    if (inAudioData == nullptr) return -1;
    unsigned char* stage = mAudioStaging.buffer->Start();
    // A call may bring more than the free room: each full stage becomes a chunk in turn. A refused call
    // leaves nothing of itself: the chunks it placed before are taken back, and the stage keeps what
    // earlier calls staged. Only a call that places more than one chunk has anything to take back.
    const bool several = static_cast<std::uint64_t>(inAudioSize) >
                         static_cast<std::uint64_t>(mAudioChunkBytes - mAudioFill) + mAudioChunkBytes;
    Checkpoint before;
    if (several) Keep(before);
    while (inAudioSize > mAudioChunkBytes - mAudioFill) {
        const std::uint32_t room = mAudioChunkBytes - mAudioFill;
        std::memcpy(stage + mAudioFill, inAudioData, room);
        const int result = WriteAudioChunk(mAudioChunkBytes, true);
        if (result < 0) {
            if (several) TakeBack(before);
            return result;
        }
        inAudioData += room;
        inAudioSize -= room;
    }
    std::memcpy(stage + mAudioFill, inAudioData, inAudioSize);
    mAudioFill += inAudioSize;
    return 0;
}

int Recorder::WriteAudioChunk(std::uint32_t inDataBytes, bool inKeepRoom) {
    const std::uint32_t span = AudioChunkSpan(inDataBytes, mAlignment);
    if (!CanTakeChunk(span))
        return Refuse(AVIWriter::kErrorFileSizeLimit, "the header has no room to index another segment");
    unsigned char* stage = mAudioStaging.buffer->Start();
    AlignedBuffer trailing(mAlignment, mAlignment);
    if (!trailing.Valid()) return Refuse(AVIWriter::kErrorDeviceError, "out of memory");
    FrameAudioChunk(stage, inDataBytes, trailing.Start(), mAlignment, false);

    // The chunk and its trailing block are one unit, with the end of the segment in front if need be.
    Unit unit;
    SegmentEnd end;
    const std::uint64_t data = BeginChunk(unit, end, span, fourcc::kAudioChunk, inDataBytes);
    if (data == 0) return -1;
    AddPiece(unit, stage, span);
    AddAndHold(unit, trailing.Start(), mAlignment);
    const ChunkFraming framing = AudioFraming(inDataBytes, mAlignment);
    unit.checksum = {stage, inDataBytes, trailing.Start() + (framing.ChecksumAt() - framing.gapEnd)};
    if (inKeepRoom) unit.room = CloseRoom(1);
    if (PlaceUnit(unit) == 0) return -1;

    mAudioFill = 0;
    ChunkPlaced(unit, end, true, {data, inDataBytes}, 0, inDataBytes / (mBytesPerSample * mNumAudioChannels));
    return 0;
}

}  // namespace AVIWriter
