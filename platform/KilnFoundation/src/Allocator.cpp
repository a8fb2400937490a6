// Small-block allocator of the foundation library, over the C heap.
#include "Kiln/Allocator.h"

#include <cstdlib>

namespace Kiln {

void* Allocator::Allocate(std::size_t inSize) {
    // malloc(0) may answer null; ask for one byte so null only ever means the heap is exhausted.
    return std::malloc(inSize != 0 ? inSize : 1);
}

void Allocator::Dispose(void* inBlock, std::size_t inSize) {
    (void)inSize;  // the C heap remembers the size itself
    std::free(inBlock);
}

}  // namespace Kiln
