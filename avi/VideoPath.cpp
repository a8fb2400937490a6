// The video frame path: frames the host's buffer in place and places it as one unit with the held
// block in front, without copying the frame.
#include "Src/Recorder.h"
#include "avi/Layout.h"
#include "avi/OutputChannel.h"
#include "avi/Riff.h"
#include "avi/Segments.h"

namespace AVIWriter {

int Recorder::WriteVideoAvi(const unsigned char* inVideoData, unsigned int inFrameSize, unsigned int inBufferSize) {
    // Without an open file (a failed Init, or after Close) there is no alignment to check against.
    if (mSink == nullptr) return -1;
    const bool aligned = CheckInputContract(
        reinterpret_cast<std::uintptr_t>(inVideoData) % mState.streams.alignment == 0,
        "reinterpret_cast<Kiln::SInt32>(inVideoData) % mAlignment == 0", 812);
    const bool whole =
        CheckInputContract(inBufferSize % mState.streams.alignment == 0, "inBufferSize % mAlignment == 0", 813);
    // Wide arithmetic: a frame at or above the buffer size must fail, not wrap around.
    const bool roomy = CheckInputContract(static_cast<std::uint64_t>(inBufferSize) >
                                              static_cast<std::uint64_t>(inFrameSize) + 20,
                                          "inBufferSize - inFrameSize > 20", 814);
    // The raiser returned: framing such a buffer would read or write outside it, or put a header into
    // the file for a frame whose write then fails.
    if (!aligned || !whole || !roomy || inVideoData == nullptr) return -1;
    if (!CanTakeChunk(inBufferSize)) return -1;

    auto* buffer = const_cast<unsigned char*>(inVideoData);  // the host lends the room behind the frame
    const std::uint32_t chunkSize = FrameVideoBuffer(buffer, inFrameSize, inBufferSize, false);
    Unit unit;
    SegmentEnd end;
    const std::uint64_t data = BeginChunk(unit, end, inBufferSize, fourcc::kVideoChunk, chunkSize);
    if (data == 0) return -1;
    AddAndHold(unit, buffer, inBufferSize);
    unit.checksum = {buffer, inFrameSize, buffer + VideoFraming(inFrameSize, inBufferSize).ChecksumAt()};
    // Refused when the disk has no room left for what Close would need behind this frame.
    unit.room = CloseRoom(1);
    if (PlaceUnit(unit) == 0) return -1;

    ChunkPlaced(unit, end, false, {data, chunkSize}, inFrameSize, 0);
    return 0;
}

}  // namespace AVIWriter
