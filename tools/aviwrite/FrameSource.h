// Where mux finds its video: one ready-made frame per file, or a raw stream of fixed-size frames;
// both are read straight into the writer's aligned frame buffer.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Numbers.h"
#include "Recording.h"

namespace aviwrite {

// The frame files named by inInputs: one directory (its files in natural name order, hidden ones
// skipped), one printf-style pattern such as frames/%05d.jpg (from inStartNumber, or the first of 0 to 4
// that exists when it is negative, up to the first number missing), or the files themselves.
std::vector<std::string> ListFrameFiles(const std::vector<std::string>& inInputs, std::int64_t inStartNumber);

// Reads one frame file into ioBuffer and returns its size; a file above inMaxBytes is refused, the
// message ending with inLimitText (what the limit is).
std::uint32_t ReadFrameFile(const std::string& inPath, FrameBuffer& ioBuffer, std::uint32_t inMaxBytes,
                            const std::string& inLimitText);

// A Failure naming inPath unless inData is a whole JPEG as far as is cheap to see: it begins with a
// start-of-image marker, its marker segments up to the scan lie inside it and include a frame header
// of inStreamSize, and it ends with an end-of-image marker (zero padding behind it allowed).
void CheckJpegFrame(const unsigned char* inData, std::uint32_t inBytes, const std::string& inPath, FrameSize inStreamSize);

// The picture size a JPEG file states in its frame header; false when it is not a JPEG file.
bool JpegFrameSize(const std::string& inPath, FrameSize& outSize);

// Frames of inFrameBytes back to back in a file, or on standard input for "-".
class RawFrameReader {
public:
    RawFrameReader(const std::string& inPath, std::uint32_t inFrameBytes);
    ~RawFrameReader();
    RawFrameReader(const RawFrameReader&) = delete;
    RawFrameReader& operator=(const RawFrameReader&) = delete;

    // The next frame into ioBuffer: true, or false where the stream ends between frames.
    // A stream that ends inside a frame is a Failure.
    bool Next(FrameBuffer& ioBuffer);
    // Frames in a file; 0 when not known beforehand (a pipe).
    std::uint64_t TotalFrames() const { return mTotalFrames; }

private:
    void CheckLength();

    int mFd = -1;
    bool mOwnsFd = false;
    std::string mName;
    std::uint32_t mFrameBytes;
    std::uint64_t mFramesRead = 0;
    std::uint64_t mTotalFrames = 0;
};

}  // namespace aviwrite
