// The foundation library's small-block allocator.
#pragma once

#include <cstddef>

#include "Kiln/Export.h"

namespace Kiln {

class KILN_API Allocator {
public:
    // A block of inSize bytes, or null when the heap has none.
    static void* Allocate(std::size_t inSize);
    // Takes back a block from Allocate; inSize is the size it was allocated with.
    static void Dispose(void* inBlock, std::size_t inSize);
};

}  // namespace Kiln
