// Small-block allocator of the foundation library, over the C heap.
#include "Kiln/Allocator.h"

#include <cstdlib>

#include "Kiln/AllocatorFaults.h"

namespace Kiln {

namespace AllocatorFaults {
namespace {
thread_local bool tFail = false;
}  // namespace

void FailAllocations(bool inFail) { tFail = inFail; }

bool Failing() { return tFail; }

}  // namespace AllocatorFaults

void* Allocator::Allocate(std::size_t inSize) {
    if (AllocatorFaults::Failing()) return nullptr;
    // malloc(0) may answer null; ask for one byte so null only ever means the heap is exhausted.
    return std::malloc(inSize != 0 ? inSize : 1);
}

void Allocator::Dispose(void* inBlock, std::size_t inSize) {
    (void)inSize;  // the C heap remembers the size itself
    std::free(inBlock);
}

}  // namespace Kiln
