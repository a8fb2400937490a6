// The read layer repair, check and the tools read files through: window bounds and chunk headers
// held against their container.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "avi/ReadWindow.h"

namespace {

using AVIWriter::ChunkFit;
using AVIWriter::ReadWindow;

// Bytes in memory, counting the reads that reach them.
class MemorySource : public AVIWriter::ReadSource {
public:
    explicit MemorySource(std::vector<unsigned char> inBytes) : mBytes(std::move(inBytes)) {}
    std::uint64_t Length() const override { return mBytes.size(); }
    // Gives what there is: of 10 bytes, a read of 4 at offset 8 returns 2, and one at or past the
    // end returns 0.
    std::size_t ReadAt(std::uint64_t inOffset, unsigned char* outData, std::size_t inCount) override {
        // Counted before the length is looked at, so a read that yields nothing counts too.
        ++reads;
        const std::size_t count = inOffset >= mBytes.size() ? 0 : std::min<std::size_t>(inCount, mBytes.size() - inOffset);
        std::memcpy(outData, mBytes.data() + inOffset, count);
        return count;
    }
    int reads = 0;

private:
    std::vector<unsigned char> mBytes;
};

// The i / 251 term keeps the pattern from repeating every 256 bytes: byte 0 is 0 and byte 256 is
// 1, so data served from a wrong offset shows.
std::vector<unsigned char> Pattern(std::size_t inCount) {
    std::vector<unsigned char> bytes(inCount);
    for (std::size_t i = 0; i < inCount; ++i) bytes[i] = static_cast<unsigned char>(i * 7 + i / 251);
    return bytes;
}

TEST(ReadWindow, ServesBytesInsideTheFileOnlyAndRefillsForwardOnce) {
    // One full window and a shorter second one, so the loop has to cross a refill and the last
    // fill meets the end of the file.
    const std::size_t length = ReadWindow::kBytes + 5000;
    const std::vector<unsigned char> bytes = Pattern(length);
    MemorySource source(bytes);
    ReadWindow file(source);
    ASSERT_EQ(file.Length(), length);
    // Reads forward through the whole file cost a read per window.
    for (std::uint64_t at = 0; at + 16 <= length; at += 16) {
        const unsigned char* got = file.At(at, 16);
        ASSERT_NE(got, nullptr) << at;
        ASSERT_EQ(std::memcmp(got, bytes.data() + at, 16), 0) << at;
    }
    // One read fills the window and one fetches the remaining 5000 bytes; the 16-byte steps in
    // between cost none.
    EXPECT_EQ(source.reads, 2);
    // A read across the window's end comes whole.
    const unsigned char* across = file.At(ReadWindow::kBytes - 3, 8);
    ASSERT_NE(across, nullptr);
    EXPECT_EQ(std::memcmp(across, bytes.data() + ReadWindow::kBytes - 3, 8), 0);
    // Four bytes from length - 4 end exactly at the end of the file, the last position that is
    // still served.
    EXPECT_EQ(file.At(length - 4, 4)[3], bytes.back());
    EXPECT_EQ(file.At(length - 3, 4), nullptr) << "past the end";
    // The offset plus 4 wraps round to 1, so comparing the sum with the length would let it
    // through.
    EXPECT_EQ(file.At(~0ull - 2, 4), nullptr) << "an offset that wraps";
    EXPECT_EQ(file.At(0, ReadWindow::kBytes + 1), nullptr) << "more than a window";
    EXPECT_TRUE(file.Holds(100, bytes.data() + 100, 9000));
    // The expected bytes are shifted by one, so a comparison has to fail although the range lies
    // in the file.
    EXPECT_FALSE(file.Holds(100, bytes.data() + 101, 9000));
    // The vector ends after 10 of these 11 bytes, so the length has to be refused before any
    // comparison.
    EXPECT_FALSE(file.Holds(length - 10, bytes.data() + length - 10, 11)) << "past the end holds nothing";
}

TEST(ReadWindow, ChunkHeadersAreHeldAgainstTheirContainer) {
    // "RIFF" of 30 bytes: "abcd" of 5 (and its pad byte), "efgh" of 4; then a header cut short.
    std::vector<unsigned char> bytes(12 + 14 + 12, 0);
    // 0x1E is 30: 4 for "WAVE", 14 for the first chunk with its pad byte and 12 for the second.
    std::memcpy(bytes.data(), "RIFF\x1E\0\0\0WAVE", 12);
    std::memcpy(bytes.data() + 12, "abcd\x05\0\0\0", 8);
    std::memcpy(bytes.data() + 26, "efgh\x04\0\0\0", 8);
    // Five bytes of a further header, three short of the eight that an id and a size take.
    bytes.insert(bytes.end(), {'R', 'I', 'F', 'F', 1});
    MemorySource source(bytes);
    ReadWindow file(source);
    struct Case {
        std::uint64_t at, end;
        ChunkFit fit;
        std::uint64_t next;
    };
    // A header has to lie whole before the container's end: from 26 to 33 there are only 7 bytes.
    // With an end of 37 the header is read but its data ends at 38, one too far. An offset of 40
    // behind an end of 30 must not wrap into a huge remainder.
    for (const Case& c : {Case{12, 38, ChunkFit::kFits, 26}, Case{26, 38, ChunkFit::kFits, 38},
                          Case{26, 37, ChunkFit::kRunsPast, 38}, Case{26, 33, ChunkFit::kNoHeader, 0},
                          Case{38, bytes.size(), ChunkFit::kNoHeader, 0}, Case{40, 30, ChunkFit::kNoHeader, 0}}) {
        SCOPED_TRACE(c.at);
        AVIWriter::ChunkHead head;
        EXPECT_EQ(AVIWriter::ReadChunkHead(file, c.at, c.end, head), c.fit);
        // A chunk that runs past its container still has a readable header, so its end is checked
        // as well.
        if (c.fit != ChunkFit::kNoHeader) {
            EXPECT_EQ(head.End(), c.next);
        }
    }
    EXPECT_EQ(AVIWriter::CountRiffChunks(file), 1u) << "the cut header behind the segment is none";
}

}  // namespace
