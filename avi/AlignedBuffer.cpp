// AlignedBuffer: malloc'd block, start rounded up past the block's own address.
#include "avi/AlignedBuffer.h"

#include <cstdlib>
#include <cstring>

namespace AVIWriter {

// Allocates one alignment more than asked and hands out an aligned start inside the block; the
// destructor frees the block, not the start. A failed malloc leaves the start null and the size 0.
AlignedBuffer::AlignedBuffer(std::uint32_t inSize, std::uint32_t inAlignment) {
    const std::size_t total = static_cast<std::size_t>(inSize) + inAlignment;
    mBlock = static_cast<unsigned char*>(std::malloc(total));
    if (mBlock == nullptr) return;
    const std::uintptr_t mask = ~(static_cast<std::uintptr_t>(inAlignment) - 1);
    // With alignment 0x1000, blocks at 0x1010 and at 0x1000 both start at 0x2000; the extra bytes
    // cover the shift.
    mStart = reinterpret_cast<unsigned char*>((reinterpret_cast<std::uintptr_t>(mBlock) + inAlignment) & mask);
    mSize = inSize;
    std::memset(mStart, 0, inSize);
}

AlignedBuffer::~AlignedBuffer() { std::free(mBlock); }

}  // namespace AVIWriter
