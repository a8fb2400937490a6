// The core library's UTF-16 string type and its conversions from and to UTF-8.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "quillon/Export.h"

namespace quillon {
namespace utility {
namespace SmallBlockAllocator {

// The core library's allocator for small blocks; here a thin layer over operator new.
template <class T>
class STLAllocator {
public:
    using value_type = T;

    STLAllocator() noexcept = default;
    template <class U>
    STLAllocator(const STLAllocator<U>&) noexcept {}

    T* allocate(std::size_t inCount) { return std::allocator<T>().allocate(inCount); }
    void deallocate(T* inBlock, std::size_t inCount) noexcept { std::allocator<T>().deallocate(inBlock, inCount); }

    template <class U>
    bool operator==(const STLAllocator<U>&) const noexcept { return true; }
    template <class U>
    bool operator!=(const STLAllocator<U>&) const noexcept { return false; }
};

}  // namespace SmallBlockAllocator
}  // namespace utility

// A string of UTF-16 code units, as the host passes paths.
using UTF16String = std::basic_string<unsigned short, std::char_traits<unsigned short>,
                                      utility::SmallBlockAllocator::STLAllocator<unsigned short>>;

// UTF-8 to UTF-16. Returns false (and leaves outText empty) on malformed UTF-8.
QUILLON_API bool FromUTF8(std::string_view inText, UTF16String& outText);
// Convenience form for literals and trusted text; malformed input gives an empty string.
QUILLON_API UTF16String FromUTF8(std::string_view inText);
// UTF-16 to UTF-8. Returns false on an unpaired surrogate.
QUILLON_API bool ToUTF8(const UTF16String& inText, std::string& outText);

}  // namespace quillon
