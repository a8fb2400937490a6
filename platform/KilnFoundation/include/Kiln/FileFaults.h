// Test-only fault seam of Kiln::File: makes one chosen call fail.
#pragma once

#include "Kiln/Export.h"
#include "Kiln/Types.h"

namespace Kiln {
namespace FileFaults {

// Counts every Create, SetFilePointer and Write of any Kiln::File; the call whose 1-based number is
// inCallNumber fails (kFileErrorIO). 0 disarms. Arming resets the count.
KILN_API void FailCall(UInt64 inCallNumber);
// Calls counted since the last FailCall or Reset.
KILN_API UInt64 CallCount();
KILN_API void Reset();

}  // namespace FileFaults
}  // namespace Kiln
