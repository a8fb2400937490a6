// Basic integer names of the foundation library.
#pragma once

#include <cstdint>

namespace Kiln {
using SInt32 = std::int32_t;
using UInt32 = std::uint32_t;
using SInt64 = std::int64_t;
using UInt64 = std::uint64_t;
}  // namespace Kiln
