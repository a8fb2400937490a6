// Reading little-endian fields out of raw bytes in tests, independent of the writer's serialiser.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace bytes {

// Where inCount bytes at inOffset begin; a field past the end throws, so a test of a short file fails
// instead of reading past what it read.
inline const unsigned char* At(const std::vector<unsigned char>& inBytes, std::size_t inOffset, std::size_t inCount) {
    if (inOffset > inBytes.size() || inBytes.size() - inOffset < inCount)
        throw std::out_of_range("a field of " + std::to_string(inCount) + " bytes at " + std::to_string(inOffset) +
                                " of " + std::to_string(inBytes.size()) + " bytes");
    return inBytes.data() + inOffset;
}

inline std::uint32_t U32(const unsigned char* inBytes, std::size_t inOffset) {
    const unsigned char* p = inBytes + inOffset;
    return p[0] | p[1] << 8 | p[2] << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}
inline std::uint32_t U32(const std::vector<unsigned char>& inBytes, std::size_t inOffset) {
    return U32(At(inBytes, inOffset, 4), 0);
}
inline std::uint16_t U16(const std::vector<unsigned char>& inBytes, std::size_t inOffset) {
    const unsigned char* p = At(inBytes, inOffset, 2);
    return static_cast<std::uint16_t>(p[0] | p[1] << 8);
}
inline std::uint64_t U64(const std::vector<unsigned char>& inBytes, std::size_t inOffset) {
    return U32(inBytes, inOffset) | static_cast<std::uint64_t>(U32(inBytes, inOffset + 4)) << 32;
}
inline std::string Tag(const unsigned char* inBytes, std::size_t inOffset) {
    return std::string(reinterpret_cast<const char*>(inBytes + inOffset), 4);
}
inline std::string Tag(const std::vector<unsigned char>& inBytes, std::size_t inOffset) {
    return Tag(At(inBytes, inOffset, 4), 0);
}

}  // namespace bytes
