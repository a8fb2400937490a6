// Reading an untrusted RIFF file: bounded reads through one forward window over a source of bytes,
// and chunk headers held against what contains them. Header-only: the tools read through it too,
// each with a source of its own.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "avi/LittleEndian.h"

namespace AVIWriter {

// Where the bytes come from.
class ReadSource {
public:
    virtual ~ReadSource() = default;
    virtual std::uint64_t Length() const = 0;
    // Up to inCount bytes at inOffset; fewer at the end of the file or on a failure.
    virtual std::size_t ReadAt(std::uint64_t inOffset, unsigned char* outData, std::size_t inCount) = 0;
};

// Small reads served from one large window, refilled forward from the read that missed it: a walk
// through a file costs one read per window, whatever the file states.
class ReadWindow {
public:
    static constexpr std::uint32_t kBytes = 1u << 20;

    explicit ReadWindow(ReadSource& ioSource) : mSource(ioSource), mLength(ioSource.Length()) {}

    std::uint64_t Length() const { return mLength; }

    // inCount bytes (at most kBytes) at inOffset, valid until the next call; null when the file ends
    // before them or they cannot be read.
    const unsigned char* At(std::uint64_t inOffset, std::uint32_t inCount) {
        if (inCount > kBytes || inOffset > mLength || inCount > mLength - inOffset) return nullptr;
        if (inOffset < mStart || inOffset + inCount > mStart + mWindow.size()) {
            mWindow.resize(static_cast<std::size_t>(std::min<std::uint64_t>(kBytes, mLength - inOffset)));
            mWindow.resize(mSource.ReadAt(inOffset, mWindow.data(), mWindow.size()));
            mStart = inOffset;
            if (mWindow.size() < inCount) return nullptr;
        }
        return mWindow.data() + (inOffset - mStart);
    }

    // True when the inCount bytes at inOffset lie in the file and equal inExpected (null: all zero).
    bool Holds(std::uint64_t inOffset, const unsigned char* inExpected, std::uint64_t inCount) {
        for (std::uint64_t done = 0; done < inCount;) {
            const auto piece = static_cast<std::uint32_t>(std::min<std::uint64_t>(4096, inCount - done));
            const unsigned char* bytes = At(inOffset + done, piece);
            if (bytes == nullptr) return false;
            for (std::uint32_t i = 0; i < piece; ++i) {
                if (bytes[i] != (inExpected != nullptr ? inExpected[done + i] : 0)) return false;
            }
            done += piece;
        }
        return true;
    }

private:
    ReadSource& mSource;
    const std::uint64_t mLength;
    std::vector<unsigned char> mWindow;
    std::uint64_t mStart = 0;
};

// A chunk header as read, and where the chunk's data and its pad byte end.
struct ChunkHead {
    std::uint64_t at = 0;
    std::uint32_t id = 0;
    std::uint32_t size = 0;
    std::uint64_t DataEnd() const { return at + 8 + size; }
    std::uint64_t End() const { return DataEnd() + (size & 1u); }
};

enum class ChunkFit {
    kFits,        // header and data lie inside the container (a last chunk may leave out its pad byte)
    kNoHeader,    // the header itself does not fit, or cannot be read
    kRunsPast,    // the header fits and its size runs past the container's end
};

// The chunk header at inAt inside a container that ends at inEnd (at most the file's end).
inline ChunkFit ReadChunkHead(ReadWindow& ioFile, std::uint64_t inAt, std::uint64_t inEnd, ChunkHead& outHead) {
    outHead.at = inAt;
    const unsigned char* bytes = inAt <= inEnd && inEnd - inAt >= 8 ? ioFile.At(inAt, 8) : nullptr;
    if (bytes == nullptr) return ChunkFit::kNoHeader;
    outHead.id = Load32(bytes);
    outHead.size = Load32(bytes + 4);
    return outHead.DataEnd() > inEnd ? ChunkFit::kRunsPast : ChunkFit::kFits;
}

// Top-level RIFF chunks one behind the other from the start of the file: an AVI file's segments.
inline unsigned CountRiffChunks(ReadWindow& ioFile) {
    unsigned count = 0;
    ChunkHead chunk;
    for (std::uint64_t at = 0; ReadChunkHead(ioFile, at, ioFile.Length(), chunk) != ChunkFit::kNoHeader &&
                               chunk.id == MakeFourCC("RIFF");
         at = chunk.End())
        ++count;
    return count;
}

}  // namespace AVIWriter
