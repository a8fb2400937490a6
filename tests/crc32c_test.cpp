// CRC-32C of chunk data: the published check values, and every way of computing it equal to the tables
// at every length, offset and continuation.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "avi/Crc32c.h"

namespace {

TEST(Crc32c, GivesTheCheckValuesOfTheCastagnoliPolynomial) {
    const auto* digits = reinterpret_cast<const unsigned char*>("123456789");
    EXPECT_EQ(AVIWriter::Crc32c(digits, 9), 0xE3069283u);
    EXPECT_EQ(AVIWriter::Crc32cBy(AVIWriter::Crc32cWay::kTables, digits, 9), 0xE3069283u);
    EXPECT_EQ(AVIWriter::Crc32c(digits, 0), 0u);
    // 32 zero bytes and 32 bytes of 0xFF, as storage standards list them.
    const std::vector<unsigned char> zeros(32, 0), ones(32, 0xFF);
    EXPECT_EQ(AVIWriter::Crc32c(zeros.data(), zeros.size()), 0x8A9136AAu);
    EXPECT_EQ(AVIWriter::Crc32c(ones.data(), ones.size()), 0x62A8AB43u);
}

TEST(Crc32c, EveryWayAgreesWithTheTablesAtEveryLengthOffsetAndSplit) {
    // Long enough for the interleaved blocks of both sizes, with every tail.
    std::vector<unsigned char> bytes(3 * 8192 * 2 + 3 * 256 + 64);
    std::uint32_t seed = 12345;
    for (unsigned char& b : bytes) {
        seed = seed * 1103515245u + 12345u;
        b = static_cast<unsigned char>(seed >> 16);
    }
    const std::vector<std::size_t> lengths = {0, 1, 7, 8, 9, 767, 768, 769, 1023, 1024, 1025, 24575, 24576, 24577,
                                              bytes.size() - 8};
    for (std::size_t offset : {0, 1, 3, 7}) {
        for (const std::size_t length : lengths) {
            SCOPED_TRACE(testing::Message() << length << " at " << offset);
            const unsigned char* data = bytes.data() + offset;
            const std::uint32_t expected = AVIWriter::Crc32cBy(AVIWriter::Crc32cWay::kTables, data, length);
            for (const auto way : {AVIWriter::Crc32cWay::kFolding, AVIWriter::Crc32cWay::kInstruction}) {
                EXPECT_EQ(AVIWriter::Crc32cBy(way, data, length), expected);
                const std::size_t third = length / 3;
                EXPECT_EQ(AVIWriter::Crc32cBy(way, data + third, length - third, AVIWriter::Crc32cBy(way, data, third)),
                          expected)
                    << "continued";
            }
        }
    }
}

}  // namespace
