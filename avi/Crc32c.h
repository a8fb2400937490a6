// CRC-32C (Castagnoli) of chunk data: the processor's CRC instruction where there is one, tables
// elsewhere. Both give the same value.
#pragma once

#include <cstddef>
#include <cstdint>

namespace AVIWriter {

// The CRC-32C of inCount bytes, continued from inCrc (0 to start): Crc32c(b, Crc32c(a)) is the CRC of a then b.
std::uint32_t Crc32c(const unsigned char* inBytes, std::size_t inCount, std::uint32_t inCrc = 0);

// The ways there are, for tests and benchmarks: each gives the same value; a way this processor lacks
// (or a run too short for folding) takes the next one.
enum class Crc32cWay { kFolding, kInstruction, kTables };
std::uint32_t Crc32cBy(Crc32cWay inWay, const unsigned char* inBytes, std::size_t inCount, std::uint32_t inCrc = 0);

}  // namespace AVIWriter
