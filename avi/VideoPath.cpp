// The video frame path: frames the host's buffer in place and writes it without copying the frame.
#include "Src/AVIWriter.h"
#include "avi/Layout.h"
#include "platform/FileApi.h"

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

    if (inFrameSize > mMaxVideoChunk) mMaxVideoChunk = inFrameSize;
    const int rollover = RollOverIfNeeded(inBufferSize);
    if (rollover < 0) return rollover;

    int result = 0;
    auto* buffer = const_cast<unsigned char*>(inVideoData);  // the host lends the room behind the frame
    const std::uint32_t chunkSize = FrameVideoBuffer(buffer, inFrameSize, inBufferSize);
    if (FlushHeldSector(true, chunkSize, false) == 0) {
        // The held block is the previous chunk's tail: it stays held, with the place of the next header
        // restored, and the frame is refused rather than written behind a lost block.
        ForgetHeader();
        return -1;
    }
    mVideoIndex.push_back({mFileEnd, chunkSize});
    std::uint32_t accepted = 0;
    if (WriteAndHold(buffer, inBufferSize, accepted) == 0) result = -1;
    CountSegment();
    ++mVideoFrameCount;
    return result;
}

}  // namespace AVIWriter
