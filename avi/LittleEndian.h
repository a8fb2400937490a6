// Little-endian stores: into a raw byte pointer, and through a bounded writer that every structure uses;
// and the loads that read them back.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace AVIWriter {

inline void Store16(unsigned char* outBytes, std::uint16_t inValue) {
    outBytes[0] = static_cast<unsigned char>(inValue);
    outBytes[1] = static_cast<unsigned char>(inValue >> 8);
}

inline void Store32(unsigned char* outBytes, std::uint32_t inValue) {
    for (int i = 0; i < 4; ++i) outBytes[i] = static_cast<unsigned char>(inValue >> (8 * i));
}

inline void Store64(unsigned char* outBytes, std::uint64_t inValue) {
    for (int i = 0; i < 8; ++i) outBytes[i] = static_cast<unsigned char>(inValue >> (8 * i));
}

inline std::uint16_t Load16(const unsigned char* inBytes) {
    return static_cast<std::uint16_t>(inBytes[0] | inBytes[1] << 8);
}

inline std::uint32_t Load32(const unsigned char* inBytes) {
    return std::uint32_t(inBytes[0]) | std::uint32_t(inBytes[1]) << 8 | std::uint32_t(inBytes[2]) << 16 |
           std::uint32_t(inBytes[3]) << 24;
}

inline std::uint64_t Load64(const unsigned char* inBytes) {
    return Load32(inBytes) | std::uint64_t(Load32(inBytes + 4)) << 32;
}

// A FourCC as the 32-bit value whose little-endian bytes are the four characters.
constexpr std::uint32_t MakeFourCC(const char (&inText)[5]) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(inText[0])) |
           static_cast<std::uint32_t>(static_cast<unsigned char>(inText[1])) << 8 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(inText[2])) << 16 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(inText[3])) << 24;
}

// Writes fields one after another into a buffer of fixed capacity. A write past the end is dropped
// and marks the writer as overflowed, so a wrong layout is caught instead of corrupting memory.
class ByteWriter {
public:
    ByteWriter(unsigned char* inBuffer, std::size_t inCapacity) : mBuffer(inBuffer), mCapacity(inCapacity) {}

    ByteWriter& U8(std::uint8_t inValue) {
        if (Room(1)) mBuffer[mPos] = inValue;
        return Advance(1);
    }
    ByteWriter& U16(std::uint16_t inValue) {
        if (Room(2)) Store16(mBuffer + mPos, inValue);
        return Advance(2);
    }
    ByteWriter& U32(std::uint32_t inValue) {
        if (Room(4)) Store32(mBuffer + mPos, inValue);
        return Advance(4);
    }
    ByteWriter& U64(std::uint64_t inValue) {
        if (Room(8)) Store64(mBuffer + mPos, inValue);
        return Advance(8);
    }
    ByteWriter& FourCC(std::uint32_t inCode) { return U32(inCode); }
    ByteWriter& Zero(std::size_t inCount) {
        if (Room(inCount)) std::memset(mBuffer + mPos, 0, inCount);
        return Advance(inCount);
    }
    ByteWriter& Bytes(const void* inData, std::size_t inCount) {
        if (Room(inCount) && inCount != 0) std::memcpy(mBuffer + mPos, inData, inCount);
        return Advance(inCount);
    }
    // Moves to an absolute position within the buffer; the bytes passed over keep their content.
    ByteWriter& Seek(std::size_t inPos) {
        if (inPos > mCapacity) mOverflow = true;
        else mPos = inPos;
        return *this;
    }

    std::size_t Pos() const { return mPos; }
    bool Overflowed() const { return mOverflow; }
    // True when exactly inExpected bytes were written and nothing overflowed.
    bool Wrote(std::size_t inExpected) const { return !mOverflow && mPos == inExpected; }

private:
    bool Room(std::size_t inCount) const { return !mOverflow && inCount <= mCapacity - mPos; }
    ByteWriter& Advance(std::size_t inCount) {
        if (!Room(inCount)) mOverflow = true;
        else mPos += inCount;
        return *this;
    }

    unsigned char* mBuffer;
    std::size_t mCapacity;
    std::size_t mPos = 0;
    bool mOverflow = false;
};

}  // namespace AVIWriter
