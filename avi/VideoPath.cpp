// The video frame path: frames the host's buffer in place and places it as one unit with the held
// block in front, without copying the frame.
#include "avi/Recorder.h"
#include "avi/Layout.h"
#include "avi/OutputChannel.h"
#include "avi/Riff.h"
#include "avi/Segments.h"
#include "avi/StreamCheck.h"

namespace AVIWriter {

int Recorder::WriteVideoAvi(const unsigned char* inVideoData, unsigned int inFrameSize, unsigned int inBufferSize) {
    // Without an open file (a failed Init, or after Close) there is no alignment to check against.
    if (mSink == nullptr) return Refuse(AVIWriter::kErrorContract, "no file is open");
    const bool aligned = CheckInputContract(
        reinterpret_cast<std::uintptr_t>(inVideoData) % mState.streams.alignment == 0,
        "reinterpret_cast<Kiln::SInt32>(inVideoData) % mAlignment == 0", 812,
        "the frame buffer does not start at a multiple of the alignment");
    const bool whole = CheckInputContract(inBufferSize % mState.streams.alignment == 0, "inBufferSize % mAlignment == 0", 813,
                                          "the frame buffer is not a whole multiple of the alignment long");
    const bool roomy = CheckInputContract(HasFramingRoom(inBufferSize, inFrameSize), "inBufferSize - inFrameSize > 20",
                                          814, "the frame buffer has less than 21 bytes behind the frame");
    // The raiser returned: framing such a buffer would read or write outside it, or put a header into
    // the file for a frame whose write then fails.
    if (!aligned || !whole || !roomy) return -1;
    if (inVideoData == nullptr) return Refuse(AVIWriter::kErrorContract, "the frame buffer is null");
    if (!ChunkFitsAnySegment(inBufferSize, mState.streams.alignment))
        return Refuse(AVIWriter::kErrorContract, "the frame is too large for a segment");
    if (!CanTakeChunk(inBufferSize))
        return Refuse(AVIWriter::kErrorFileSizeLimit, "the header has no room to index another segment");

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
    if (!PlaceUnit(unit)) return -1;

    ChunkPlaced(unit, end, false, {data, chunkSize}, inFrameSize, 0);
    return 0;
}

}  // namespace AVIWriter
