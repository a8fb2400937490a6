// Asks a volume for its efficient unbuffered I/O unit.
#pragma once

#include "Kiln/Export.h"
#include "Kiln/Types.h"
#include "quillon/String.h"

namespace Kiln {
namespace DiskUtils {

// Block size for unbuffered I/O on the volume holding inPath (or, when inPath does not exist, its directory):
// a non-zero multiple of the volume's direct-I/O alignment, at least its preferred I/O size.
// Returns 0 with outSize set, or a negative status (outSize untouched) when the volume cannot be asked.
KILN_API SInt32 GetEfficientDiskBufferSizeFromPath(const quillon::UTF16String& inPath, UInt32& outSize);

// Test-only: makes every successful query report inSize instead (0 restores the real answer).
KILN_API void OverrideEfficientDiskBufferSizeForTesting(UInt32 inSize);

}  // namespace DiskUtils
}  // namespace Kiln
