// Test-only fault seam of Kiln::File: makes one chosen call fail.
#pragma once

#include "Kiln/Export.h"
#include "Kiln/Types.h"

namespace Kiln {
namespace FileFaults {

// Counts every Create, SetFilePointer and Write of any Kiln::File; the call whose 1-based number is
// inCallNumber fails (kFileErrorIO). 0 disarms. Arming resets the count.
KILN_API void FailCall(UInt64 inCallNumber);
// The Write whose 1-based call number is inCallNumber comes back short once: its first system write
// takes only inBytes, and its loop writes the rest with the next. 0 disarms. Resets the count; a call
// armed to fail stays armed.
KILN_API void ShortenCall(UInt64 inCallNumber, UInt32 inBytes);
// Calls counted since the last FailCall, ShortenCall or Reset.
KILN_API UInt64 CallCount();
KILN_API void Reset();

}  // namespace FileFaults
}  // namespace Kiln
