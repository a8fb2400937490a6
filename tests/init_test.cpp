// Init in AVI mode and the output channel, on real files written through the unbuffered path.
#include <gtest/gtest.h>

#include "ByteView.h"
#include "WriterFixture.h"
#include "avi/LittleEndian.h"

namespace writertest {
namespace {

using bytes::Tag;
using bytes::U32;

class InitTest : public WriterTest {};

TEST_F(InitTest, RefusalsLeaveNoFile) {
    struct Case {
        const char* what;
        std::uint32_t alignment, blockSize;
        bool hasAudio;
    };
    const Case cases[] = {
        {"below 512", 511, 512, false},
        {"smaller than the block", 512, 4096, false},
        {"not a multiple of the block", 1536, 1024, false},
        {"not a power of two", 3 * 4096, 4096, false},
        {"a block smaller than any sector", 512, 256, false},
        {"header cannot fit one super index entry", 1u << 19, 4096, false},
        {"header with audio cannot fit", 1u << 18, 4096, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Recording rec;
        rec.alignment = c.alignment;
        rec.blockSize = c.blockSize;
        rec.hasAudio = c.hasAudio;
        Writer writer;
        const std::string path = NewPath();
        EXPECT_EQ(Init(writer, path, rec), -1);
        EXPECT_FALSE(testfiles::Exists(path));
        EXPECT_EQ(writer.Close(), -1);
        EXPECT_EQ(WriteFrame(writer, 100, 512), -1);
    }
}

TEST_F(InitTest, AcceptsTheSmallestAlignmentAndTheLargestHeaderThatFits) {
    for (std::uint32_t alignment : {512u, 1u << 18}) {
        SCOPED_TRACE(alignment);
        Recording rec;
        rec.alignment = alignment;
        rec.blockSize = 512;
        Writer writer;
        EXPECT_EQ(Init(writer, NewPath(), rec), 0);
    }
}

TEST_F(InitTest, ExistingFileIsRefusedAndLeftUntouched) {
    const std::string path = NewPath();
    ASSERT_TRUE(testfiles::WriteFile(path, {1, 2, 3}));
    Writer writer;
    EXPECT_EQ(Init(writer, path, Recording{}), -1);
    EXPECT_EQ(testfiles::ReadBytes(path, 0, 10), (std::vector<uint8_t>{1, 2, 3}));
}

TEST_F(InitTest, MissingDirectoryGivesTheQueryStatus) {
    Writer writer;
    const std::string path = testfiles::ScratchDir() + "/no-such-directory/rec.avi";
    Recording rec;
    rec.blockSize = 0;  // the real query
    EXPECT_LT(Init(writer, path, rec), 0);
    EXPECT_FALSE(testfiles::Exists(path));
}

TEST_F(InitTest, PathsThatWouldNameAnotherFileAreRefused) {
    const std::string base = NewPath();
    quillon::UTF16String unpaired = quillon::FromUTF8(base);
    unpaired.push_back(0xD800);
    quillon::UTF16String embeddedNul = quillon::FromUTF8(base);
    embeddedNul.push_back(0);
    embeddedNul.push_back('x');
    for (const auto& path : {unpaired, embeddedNul}) {
        Writer writer;
        Kiln::DiskUtils::OverrideEfficientDiskBufferSizeForTesting(4096);
        EXPECT_LT(writer.Init(path, false, 0, 0, 0, Writer::kAudioSampleInteger, true, kYUY2, 25, 1,
                              Kiln::ParamDimension<Kiln::CSize>(16, 16), 0.0f, 4096, 0, false),
                  0);
        EXPECT_FALSE(testfiles::Exists(base));
    }
}

TEST_F(InitTest, RealBlockSizeOfTheBuildDisk) {
    Recording rec;
    rec.blockSize = 0;
    rec.alignment = 65536;
    Writer writer;
    const std::string path = NewPath();
    EXPECT_EQ(Init(writer, path, rec), 0);
    const auto state = AVIWriterTestAccess::Snapshot(writer);
    EXPECT_GE(state.diskBlockSize, 512u);
    EXPECT_EQ(state.diskBlockSize % 512, 0u);
}

// The state and the file right after Init, for the alignment equal to the block and larger than it.
TEST_F(InitTest, FirstBlockIsWrittenAtTheHeaderReserveWithItsLastBlockHeld) {
    struct Case {
        std::uint32_t alignment, blockSize, headerReserve;
    };
    for (const Case& c : {Case{4096, 4096, 80 * 4096}, Case{65536, 4096, 5 * 65536}, Case{512, 512, 637 * 512}}) {
        SCOPED_TRACE(c.alignment);
        Recording rec;
        rec.alignment = c.alignment;
        rec.blockSize = c.blockSize;
        Writer writer;
        const std::string path = NewPath();
        ASSERT_EQ(Init(writer, path, rec), 0);
        const auto state = AVIWriterTestAccess::Snapshot(writer);
        const std::uint64_t written = c.headerReserve + c.alignment - c.blockSize;
        EXPECT_EQ(state.headerReserve, c.headerReserve);
        EXPECT_EQ(state.filePosition, written);
        EXPECT_EQ(state.fileEnd, written);
        // The header region's blocks are taken at once (zeros until Close), then the first block but its tail.
        EXPECT_EQ(testfiles::FileSize(path), written);
        EXPECT_EQ(state.segmentBytes, c.headerReserve + c.alignment);
        EXPECT_EQ(state.segmentNumber, 1u);
        EXPECT_EQ(state.currentMoviPatch.offset, c.headerReserve + c.alignment - 16);
        EXPECT_EQ(state.currentRiffPatch.offset, 4u);
        ASSERT_TRUE(state.heldSectorValid);
        // The held block is the first block's tail: "LIST" size "movi", then the empty "JUNK".
        const auto& held = state.heldSector;
        EXPECT_EQ(Tag(held.data(), c.blockSize - 20), "LIST");
        EXPECT_EQ(U32(held, c.blockSize - 16), 0xFEDCBA90u);
        EXPECT_EQ(Tag(held.data(), c.blockSize - 12), "movi");
        EXPECT_EQ(Tag(held.data(), c.blockSize - 8), "JUNK");
        EXPECT_EQ(U32(held, c.blockSize - 4), 0u);
        if (c.alignment != c.blockSize) {
            const auto head = testfiles::ReadBytes(path, c.headerReserve, 8);
            EXPECT_EQ(Tag(head.data(), 0), "JUNK");
            EXPECT_EQ(U32(head.data(), 4), c.alignment - 28);
            EXPECT_EQ(testfiles::ReadBytes(path, 0, 16), std::vector<uint8_t>(16, 0)) << "header region unwritten";
        }
    }
}

TEST_F(InitTest, FailedWritesAreReported) {
    // Calls: the header region's reservation (positioning, write), the positioning to the reserve,
    // and the first block's write.
    for (std::uint64_t failing : {1u, 2u, 3u, 4u}) {
        SCOPED_TRACE(failing);
        Recording rec;
        rec.alignment = 65536;
        Writer writer;
        const std::string path = NewPath();
        FileFaults::FailCall(failing);
        EXPECT_EQ(Init(writer, path, rec), -1);
        FileFaults::Reset();
        EXPECT_TRUE(testfiles::Exists(path));
        const auto state = AVIWriterTestAccess::Snapshot(writer);
        EXPECT_EQ(state.segmentBytes, 6u * 65536);
        EXPECT_EQ(state.fileEnd, failing <= 2 ? 0u : 5u * 65536);
    }
}

// The channel's operations on a live writer whose whole first block is held (alignment = block).
class ChannelTest : public WriterTest {
protected:
    void SetUp() override {
        WriterTest::SetUp();
        mPath = NewPath();
        Recording rec;
        rec.alignment = rec.blockSize = 4096;
        ASSERT_EQ(Init(mWriter, mPath, rec), 0);
    }
    AVIWriterTestAccess::State State() const { return AVIWriterTestAccess::Snapshot(mWriter); }

    Writer mWriter;
    std::string mPath;
    static constexpr std::uint64_t kReserve = 80 * 4096;
};

TEST_F(ChannelTest, WriteAndHoldWritesAllButTheLastBlock) {
    HostBuffer one(4096, 4096);
    std::uint32_t accepted = 0;
    ASSERT_EQ(AVIWriterTestAccess::WriteAndHold(mWriter, one.data(), 4096, accepted), 1);
    EXPECT_EQ(accepted, 4096u);
    EXPECT_EQ(State().filePosition, kReserve);
    EXPECT_EQ(testfiles::FileSize(mPath), kReserve) << "only the reserved header region";

    HostBuffer three(3 * 4096, 4096);
    three.Fill(3 * 4096, 5);
    ASSERT_EQ(AVIWriterTestAccess::WriteAndHold(mWriter, three.data(), 3 * 4096, accepted), 1);
    EXPECT_EQ(accepted, 3u * 4096);
    EXPECT_EQ(State().filePosition, kReserve + 2 * 4096);
    EXPECT_EQ(State().fileEnd, kReserve + 2 * 4096);
    EXPECT_EQ(testfiles::ReadBytes(mPath, kReserve, 2 * 4096), std::vector<uint8_t>(three.data(), three.data() + 2 * 4096));
    EXPECT_EQ(State().heldSector, std::vector<unsigned char>(three.data() + 2 * 4096, three.data() + 3 * 4096));
}

TEST_F(ChannelTest, FlushStampsTheChunkHeaderIntoTheHeldBlock) {
    struct Case {
        bool withHeader, isAudio;
        const char* id;
        std::uint32_t size;
    };
    std::uint64_t at = kReserve;
    for (const Case& c : {Case{true, true, "01wb", 1000}, Case{true, false, "00db", 77}, Case{false, true, "JUNK", 0}}) {
        SCOPED_TRACE(c.id);
        HostBuffer block(4096, 4096);
        AVIWriter::Store32(block.data() + 4088, AVIWriter::MakeFourCC("JUNK"));
        std::uint32_t accepted = 0;
        ASSERT_EQ(AVIWriterTestAccess::WriteAndHold(mWriter, block.data(), 4096, accepted), 1);
        ASSERT_EQ(AVIWriterTestAccess::FlushHeldSector(mWriter, c.withHeader, c.size, c.isAudio), 1);
        const auto tail = testfiles::ReadBytes(mPath, at + 4088, 8);
        EXPECT_EQ(Tag(tail.data(), 0), c.id);
        EXPECT_EQ(U32(tail.data(), 4), c.size);
        at += 4096;
        EXPECT_EQ(State().filePosition, at);
        EXPECT_FALSE(State().heldSectorValid);
    }
    // Nothing held: nothing written, whatever the arguments.
    EXPECT_EQ(AVIWriterTestAccess::FlushHeldSector(mWriter, true, 5, false), 1);
    EXPECT_EQ(testfiles::FileSize(mPath), at);
}

TEST_F(ChannelTest, FailedWritesLeavePositionsAndOutputsAsTheyWere) {
    HostBuffer data(2 * 4096, 4096);
    std::uint32_t written = 12345;
    const auto before = State();
    FileFaults::FailCall(2);  // WriteThrough positions first, then writes
    EXPECT_EQ(AVIWriterTestAccess::WriteThrough(mWriter, data.data(), 2 * 4096, written), 0);
    EXPECT_EQ(written, 12345u);
    EXPECT_EQ(State().filePosition, before.filePosition);
    EXPECT_EQ(State().fileEnd, before.fileEnd);

    FileFaults::FailCall(1);  // a failed positioning counts as a failed write
    EXPECT_EQ(AVIWriterTestAccess::WriteThrough(mWriter, data.data(), 2 * 4096, written), 0);
    EXPECT_EQ(written, 12345u);

    FileFaults::FailCall(1);
    EXPECT_EQ(AVIWriterTestAccess::FlushHeldSector(mWriter, true, 10, false), 0);
    EXPECT_TRUE(State().heldSectorValid) << "a failed flush keeps the block";
    EXPECT_EQ(State().filePosition, before.filePosition);

    FileFaults::Reset();
    ASSERT_EQ(AVIWriterTestAccess::WriteThrough(mWriter, data.data(), 2 * 4096, written), 1);
    EXPECT_EQ(written, 2u * 4096);
    EXPECT_EQ(State().filePosition, before.filePosition + 2 * 4096);
}

}  // namespace
}  // namespace writertest
