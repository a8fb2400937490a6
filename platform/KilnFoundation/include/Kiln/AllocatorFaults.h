// Test-only fault seam of Kiln::Allocator: makes its allocations fail, as an exhausted heap would.
#pragma once

#include "Kiln/Export.h"

namespace Kiln {
namespace AllocatorFaults {

// While on, every Allocate of the calling thread returns null.
KILN_API void FailAllocations(bool inFail);
// Internal: whether Allocate fails now.
bool Failing();

}  // namespace AllocatorFaults
}  // namespace Kiln
