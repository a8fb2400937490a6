// The video frame path: frames the host's buffer in place and places it as one unit with the held
// block in front, without copying the frame.
#include <algorithm>

#include "Src/AVIWriter.h"
#include "avi/Layout.h"
#include "avi/OutputChannel.h"
#include "avi/Riff.h"
#include "avi/Segments.h"

namespace AVIWriter {

int AVIWriter::WriteVideoAvi(const unsigned char* inVideoData, unsigned int inFrameSize, unsigned int inBufferSize) {
    // Without an open file (a failed Init, or after Close) there is no alignment to check against.
    if (mAviFile == INVALID_HANDLE_VALUE) return -1;
    const bool aligned = CheckInputContract(
        reinterpret_cast<std::uintptr_t>(inVideoData) % mAlignment == 0,
        "reinterpret_cast<Kiln::SInt32>(inVideoData) % mAlignment == 0", 812);
    const bool whole = CheckInputContract(inBufferSize % mAlignment == 0, "inBufferSize % mAlignment == 0", 813);
    // Wide arithmetic: a frame at or above the buffer size must fail, not wrap around.
    const bool roomy = CheckInputContract(static_cast<std::uint64_t>(inBufferSize) >
                                              static_cast<std::uint64_t>(inFrameSize) + 20,
                                          "inBufferSize - inFrameSize > 20", 814);
    // The raiser returned: framing such a buffer would read or write outside it, or put a header into
    // the file for a frame whose write then fails.
    if (!aligned || !whole || !roomy || inVideoData == nullptr) return -1;
    if (!CanTakeChunk(inBufferSize)) return -1;

    auto* buffer = const_cast<unsigned char*>(inVideoData);  // the host lends the room behind the frame
    const std::uint32_t chunkSize = FrameVideoBuffer(buffer, inFrameSize, inBufferSize);
    // A rollover and the chunk that needs it are one unit: refused together, retried together.
    Unit unit;
    BeginUnit(unit);
    SegmentEnd end;
    const bool rollover = NeedsNewSegment(inBufferSize);
    if (rollover && !AddSegmentEnd(unit, end, true)) return -1;
    const std::uint64_t start = unit.start;
    const std::uint64_t data = AddHeader(unit, fourcc::kVideoChunk, chunkSize);
    AddAndHold(unit, buffer, inBufferSize);
    if (PlaceUnit(unit) == 0) return -1;

    if (rollover) CommitSegmentEnd(end);
    const std::uint32_t maxBefore = mMaxVideoChunk;
    mVideoIndex.push_back({data, chunkSize});
    ++mVideoFrameCount;
    mMaxVideoChunk = std::max(mMaxVideoChunk, inFrameSize);
    CountSegment();
    if (!rollover) mLastChunk = {true, false, start, maxBefore, 0};
    return 0;
}

}  // namespace AVIWriter
