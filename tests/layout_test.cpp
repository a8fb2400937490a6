// Every structure of the data region, laid out in memory and read back field by field.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "ByteView.h"
#include "avi/Layout.h"
#include "avi/LittleEndian.h"
#include "avi/RecoveryRecord.h"

namespace {

using bytes::Tag;
using bytes::U32;
using Buffer = std::vector<unsigned char>;

// A chunk header expected at a position: id and size.
struct Header {
    std::size_t at;
    const char* id;
    std::uint32_t size;
};

// Checks just the listed positions, so an empty list passes without looking at the buffer; a
// chunk's payload starts 8 bytes behind its position.
void ExpectHeaders(const Buffer& inUnit, const std::vector<Header>& inHeaders) {
    for (const Header& header : inHeaders) {
        SCOPED_TRACE(testing::Message() << "at " << header.at);
        EXPECT_EQ(Tag(inUnit, header.at), header.id);
        EXPECT_EQ(U32(inUnit, header.at + 4), header.size);
    }
}

// For 512 the first JUNK has size 484 and its payload spans 8 to 492. LIST, its size and movi take
// the next 12 bytes to 504, and the empty JUNK header fills the last 8, so data after it starts on
// an aligned byte.
TEST(Layout, FirstBlockLeavesTheLastEightBytesForTheFirstHeader) {
    for (std::uint32_t alignment : {512u, 4096u, 65536u}) {
        SCOPED_TRACE(alignment);
        Buffer block(alignment);
        AVIWriter::StreamDescription record;
        record.videoCodec = 0x32595559;
        record.alignment = alignment;
        record.diskBlockSize = 512;
        // Rounds the reserve up to a multiple of the alignment: 637 * 512 = 326144, or 327680 for
        // both 4096 and 65536.
        record.headerReserve = static_cast<std::uint32_t>(AVIWriter::RoundUp(326000, alignment));
        ASSERT_TRUE(AVIWriter::LayOutFirstBlock(block.data(), alignment, record));
        AVIWriter::StreamDescription back;
        EXPECT_EQ(AVIWriter::ReadRecoveryRecord(block.data() + 8, alignment - 28, back), AVIWriter::RecordState::kValid)
            << "the recovery record rides in the JUNK payload";
        EXPECT_EQ(back.videoCodec, record.videoCodec);
        ExpectHeaders(block, {{0, "JUNK", alignment - 28}, {alignment - 20, "LIST", 0xFEDCBA90u},
                              {alignment - 8, "JUNK", 0}});
        EXPECT_EQ(Tag(block, alignment - 12), "movi");
    }
}

TEST(Layout, VideoFramingStatesTheTrueSizeAndPadsOddFramesWithAZero) {
    struct Case {
        std::uint32_t frame, buffer, junkAt, junkSize;
    };
    // The filler starts at the frame size rounded up to even and ends where the empty JUNK header
    // begins, 8 bytes before the buffer's end. For 501 in 1024 its header is at 502 and its
    // payload runs from 510 to 1016, hence 506.
    for (const Case& c : {Case{501, 1024, 502, 506}, Case{491, 512, 492, 4}, Case{0, 512, 0, 496},
                          Case{492, 1024, 492, 516}}) {
        SCOPED_TRACE(testing::Message() << c.frame << " in " << c.buffer);
        Buffer buffer(c.buffer, 0xAB);
        EXPECT_EQ(AVIWriter::FrameVideoBuffer(buffer.data(), c.frame, c.buffer), c.frame)
            << "the chunk size is the frame's own, the pad byte uncounted";
        ExpectHeaders(buffer, {{c.junkAt, "JUNK", c.junkSize}, {c.buffer - 8, "JUNK", 0}});
        // An empty frame has no last byte, and frame - 1 would wrap around to a huge unsigned
        // index.
        if (c.frame != 0) {
            EXPECT_EQ(buffer[c.frame - 1], 0xAB) << "the frame stays the host's";
        }
        if (c.frame % 2 != 0) {
            EXPECT_EQ(buffer[c.frame], 0) << "pad byte";
        }
    }
}

// The gap behind the padded data must be 0, 8 or at least 16 bytes, because a filler needs its own
// header and the last one. Any other gap adds a 512-byte unit: 1010 leaves 14 up to 1024, so the
// span becomes 1536 and the filler's size 1528 - 1018 = 510.
TEST(Layout, AudioFillerAndTrailingBlockFormWholeChunksUpToTheNextHeader) {
    struct Case {
        std::uint32_t data, span;
        std::vector<Header> headers;
    };
    const std::vector<Case> cases = {
        {1024, 1024, {}},                                  // full chunk: no filler
        {1000, 1024, {{1000, "JUNK", 8}, {1016, "JUNK", 0}}},
        {1016, 1024, {{1016, "JUNK", 0}}},                 // 8 bytes: one empty JUNK
        {1008, 1024, {{1008, "JUNK", 0}, {1016, "JUNK", 0}}},  // 16 bytes: two empty ones
        {1001, 1024, {{1002, "JUNK", 6}, {1016, "JUNK", 0}}},  // odd: pad byte, then filler
        {1023, 1024, {}},                                  // odd, the pad byte reaches the boundary
        {1020, 1536, {{1020, "JUNK", 500}, {1528, "JUNK", 0}}},  // 4 bytes: too small, one more unit
        {1010, 1536, {{1010, "JUNK", 510}, {1528, "JUNK", 0}}},  // 14 bytes: too small
        {1, 512, {{2, "JUNK", 494}, {504, "JUNK", 0}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.data);
        ASSERT_EQ(AVIWriter::AudioChunkSpan(c.data, 512), c.span);
        // The extra 512 bytes act as a guard: they make chunk[c.span] readable and show a write
        // that runs on past the span.
        Buffer chunk(c.span + 512, 0xCD);
        // Starts out nonzero, so the zeros expected in its payload have to come from
        // FrameAudioChunk.
        Buffer trailing(512, 0xEF);
        AVIWriter::FrameAudioChunk(chunk.data(), c.data, trailing.data(), 512);
        ExpectHeaders(chunk, c.headers);
        ExpectHeaders(trailing, {{0, "JUNK", 512 - 16}, {512 - 8, "JUNK", 0}});
        EXPECT_EQ(trailing[100], 0) << "the trailing block's payload is zeros";
        EXPECT_EQ(chunk[c.data - 1], 0xCD) << "audio data must stay intact";
        if (c.data % 2 != 0) {
            EXPECT_EQ(chunk[c.data], 0) << "pad byte";
        }
        EXPECT_EQ(chunk[c.span], 0xCD) << "nothing is written past the span";
    }
}

TEST(Layout, StandardIndexSizesAndFillersAtTheirBoundaries) {
    struct Case {
        std::size_t entries;
        std::uint32_t bytes, junkSize;
    };
    // An index takes 32 + 8 * n bytes and needs 16 more for two JUNK headers. 58 entries end at
    // 496 and fill 512 exactly; 59 end at 504, with room for one header, so the unit grows to 1024
    // and the filler has size 1016 - 512 = 504.
    for (const Case& c : {Case{0, 512, 464}, Case{58, 512, 0}, Case{59, 1024, 504}}) {
        SCOPED_TRACE(c.entries);
        // Lies above 4 GiB, so an absolute position would not fit the 32-bit entry offsets; the
        // base is stored once as 64 bits and the entries count from it.
        const std::uint64_t base = 0x123450000ull;
        std::vector<AVIWriter::IndexEntry> entries;
        for (std::size_t i = 0; i < c.entries; ++i) entries.push_back({base + 0x10000 * (i + 1), 100u + 2 * unsigned(i)});
        ASSERT_EQ(AVIWriter::StdIndexBytes(c.entries, 512), c.bytes);
        Buffer unit(c.bytes);
        ASSERT_TRUE(AVIWriter::LayOutStdIndex(unit.data(), c.bytes, AVIWriter::MakeFourCC("ix01"),
                                              AVIWriter::MakeFourCC("01wb"), base, entries));
        const auto n = static_cast<std::uint32_t>(c.entries);
        ExpectHeaders(unit, {{0, "ix01", 8 * n + 24}, {32 + 8 * n, "JUNK", c.junkSize}, {c.bytes - 8, "JUNK", 0}});
        EXPECT_EQ(bytes::U16(unit, 8), 2);  // wLongsPerEntry
        EXPECT_EQ(unit[10], 0);             // bIndexSubType
        EXPECT_EQ(unit[11], 1);             // bIndexType
        EXPECT_EQ(U32(unit, 12), n);
        EXPECT_EQ(Tag(unit, 16), "01wb");
        EXPECT_EQ(bytes::U64(unit, 20), base);
        EXPECT_EQ(U32(unit, 28), 0u);
        for (std::uint32_t i = 0; i < n; ++i) {
            EXPECT_EQ(U32(unit, 32 + 8 * i), 0x10000 * (i + 1)) << "offset of the data from the segment";
            EXPECT_EQ(U32(unit, 36 + 8 * i), 100 + 2 * i);
        }
        EXPECT_EQ(AVIWriter::StdIndexChunkBytes(c.entries), 8 * n + 32);
    }
}

TEST(Layout, LegacyIndexListsTheChunksInFileOrderWithHeaderOffsets) {
    struct Case {
        std::vector<std::uint64_t> video, audio;  // data offsets
        std::vector<Header> filler;
    };
    // Interleaved, audio first, one stream only, and nothing.
    const std::vector<Case> cases = {
        {{4096, 12288, 16384, 28672}, {8192, 20480, 24576}, {{120, "JUNK", 376}, {504, "JUNK", 0}}},
        {{20480}, {4096, 8192, 12288}, {{72, "JUNK", 424}, {504, "JUNK", 0}}},
        {{4096, 8192}, {}, {{40, "JUNK", 456}, {504, "JUNK", 0}}},
        {{}, {}, {{8, "JUNK", 488}, {504, "JUNK", 0}}},
    };
    // Entries take 16 bytes each behind the 8-byte idx1 header. Seven of them end at 8 + 112 =
    // 120, and the filler's payload from 128 to 504 has 376 bytes; with no entries the filler
    // starts at 8.
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.video.size() << "+" << c.audio.size());
        std::vector<AVIWriter::IndexEntry> video, audio;
        std::vector<std::pair<std::uint64_t, std::string>> expected;
        for (std::uint64_t at : c.video) video.push_back({at, 1000}), expected.push_back({at, "00db"});
        for (std::uint64_t at : c.audio) audio.push_back({at, 77}), expected.push_back({at, "01wb"});
        // Pairs compare by offset first, which merges the two per-stream lists into the file order
        // that the index must have.
        std::sort(expected.begin(), expected.end());
        const std::uint32_t size = AVIWriter::LegacyIndexBytes(expected.size(), 512);
        ASSERT_EQ(size, 512u);
        Buffer unit(size);
        ASSERT_TRUE(AVIWriter::LayOutLegacyIndex(unit.data(), size, 0, video, audio));
        EXPECT_EQ(Tag(unit, 0), "idx1");
        EXPECT_EQ(U32(unit, 4), 16 * expected.size());
        ExpectHeaders(unit, c.filler);
        for (std::size_t i = 0; i < expected.size(); ++i) {
            const bool isVideo = expected[i].second == "00db";
            EXPECT_EQ(Tag(unit, 8 + 16 * i), expected[i].second);
            EXPECT_EQ(U32(unit, 12 + 16 * i), 0x10u) << "every chunk is a key frame";
            EXPECT_EQ(U32(unit, 16 + 16 * i), expected[i].first - 8) << "offset of the chunk header";
            EXPECT_EQ(U32(unit, 20 + 16 * i), isVideo ? 1000u : 77u);
        }
    }
}

TEST(Layout, StartBlockOfAFurtherSegment) {
    // The second size, 61440, is a multiple of 4096 but not a power of two, so the layout may not
    // rely on one.
    for (std::uint32_t size : {65536u, 15u * 4096u}) {
        SCOPED_TRACE(size);
        Buffer block(size);
        ASSERT_TRUE(AVIWriter::LayOutStartBlock(block.data(), size));
        EXPECT_EQ(Tag(block, 0), "RIFF");
        EXPECT_EQ(Tag(block, 8), "AVIX");
        // The payload runs from 20 to size - 20, where LIST starts; for 65536 that is 65496 bytes.
        ExpectHeaders(block, {{12, "JUNK", size - 40}, {size - 8, "JUNK", 0}});
        EXPECT_EQ(Tag(block, size - 20), "LIST");
        EXPECT_EQ(Tag(block, size - 12), "movi");
    }
}

}  // namespace
