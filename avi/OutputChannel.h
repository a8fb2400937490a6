// A unit of the data region, as the output channel places it: the held block and the pieces behind it,
// in file order, written as one gathered write.
#pragma once

#include <cstdint>

#include "platform/FileApi.h"

namespace AVIWriter {

struct Unit {
    static constexpr std::uint32_t kMaxPieces = 8;
    GatherPiece pieces[kMaxPieces];
    std::uint32_t count = 0;
    std::uint64_t start = 0;  // file offset of the first piece: the channel's position
    std::uint64_t bytes = 0;  // of all pieces
    // The block that carries the next chunk header and is not part of the unit yet: the held block, or
    // the last block of the latest piece added with AddAndHold. Null when there is none.
    unsigned char* tail = nullptr;
    bool tailIsHeld = false;
    bool stampedHeld = false;  // a header went into the held block: taken out again if the unit is refused
    bool overflow = false;     // more pieces than a unit holds: refused
    // Bytes the file must have room for behind the unit, taken before it is written (0: none asked).
    std::uint64_t room = 0;
    // The CRC-32C of a chunk's bytes, stored at `at` when the unit is placed: computed while the unit is
    // written when `at` lies in the tail, which goes out with the next unit; else before. Null: none.
    struct Checksum {
        const unsigned char* data = nullptr;
        std::uint32_t bytes = 0;
        unsigned char* at = nullptr;
    } checksum;

    std::uint64_t End() const { return start + bytes; }
};

}  // namespace AVIWriter
