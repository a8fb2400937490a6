// A heap block whose usable start is rounded up to a power-of-two alignment.
#pragma once

#include <cstdint>

namespace AVIWriter {

class AlignedBuffer {
public:
    // inAlignment must be a power of two. The memory is zero-filled, so no stale heap bytes reach a file.
    AlignedBuffer(std::uint32_t inSize, std::uint32_t inAlignment);
    ~AlignedBuffer();
    AlignedBuffer(const AlignedBuffer&) = delete;
    AlignedBuffer& operator=(const AlignedBuffer&) = delete;

    // The aligned start, or null when the heap gave nothing.
    unsigned char* Start() const { return mStart; }
    std::uint32_t Size() const { return mSize; }
    bool Valid() const { return mStart != nullptr; }

private:
    unsigned char* mStart = nullptr;
    unsigned char* mBlock = nullptr;
    std::uint32_t mSize = 0;
};

}  // namespace AVIWriter
