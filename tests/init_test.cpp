// Init in AVI mode and the output channel, on real files written through the unbuffered path.
#include <gtest/gtest.h>

#include "ByteView.h"
#include "Kiln/AllocatorFaults.h"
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
        EXPECT_EQ(writer.LastError(), Writer::kErrorAlignment) << writer.LastErrorText();
        EXPECT_FALSE(testfiles::Exists(path));
        EXPECT_EQ(writer.Close(), -1);
        EXPECT_EQ(writer.LastError(), Writer::kErrorContract) << "no file is open";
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
        ASSERT_TRUE(state.heldBlockValid);
        // The held block is the first block's tail: "LIST" size "movi", then the empty "JUNK".
        const auto& held = state.heldBlock;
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

TEST_F(InitTest, AFailedWriteLeavesNoFileAndInitCanBeRetried) {
    // Init places the header region's reservation and the first block as one write; it fails with nothing
    // written or part of it written.
    for (std::uint32_t partial : {0u, 4096u, 5u * 65536}) {
        SCOPED_TRACE(partial);
        Recording rec;
        rec.alignment = 65536;
        Writer writer;
        const std::string path = NewPath();
        FileFaults::FailCalls(1, 1, partial);
        EXPECT_EQ(Init(writer, path, rec), -1);
        FileFaults::Reset();
        EXPECT_FALSE(testfiles::Exists(path));
        EXPECT_EQ(WriteFrame(writer, 100, 65536), -1);
        EXPECT_EQ(writer.Close(), -1);
        // The same object and path start the recording afresh.
        ASSERT_EQ(Init(writer, path, rec), 0);
        ASSERT_EQ(WriteFrame(writer, 100, 65536, 3), 0);
        ASSERT_GE(writer.Close(), 0);
        EXPECT_EQ(ReadValid(path).ChunksWithId("00db").size(), 1u);
    }
}

// A heap that has nothing for the audio staging handle's count: Init fails, leaving no file and, under
// the leak checker, no buffer behind.
TEST_F(InitTest, AFailedStagingHandleIsRefusedWithoutALeak) {
    Recording rec;
    rec.hasAudio = true;
    Writer writer;
    const std::string path = NewPath();
    Kiln::AllocatorFaults::FailAllocations(true);
    EXPECT_EQ(Init(writer, path, rec), -1);
    Kiln::AllocatorFaults::FailAllocations(false);
    EXPECT_FALSE(testfiles::Exists(path));
    EXPECT_EQ(writer.WriteAudio(reinterpret_cast<const unsigned char*>("abcd"), 4), -1);
}

// One object writes one file at a time: Init is refused while a file is open, and changes nothing of
// it; after Close, Init starts a new file that is the same as a new object's.
TEST_F(InitTest, InitWhileOpenIsRefusedAndAfterCloseStartsAfresh) {
    RaiserReturns();  // a second WAV opening is also reported as a broken contract
    for (bool avi : {true, false}) {
        SCOPED_TRACE(avi ? "AVI" : "WAV");
        Recording rec;
        rec.hasVideo = avi;
        rec.hasAudio = true;
        const std::string ext = avi ? "avi" : "wav";
        const std::vector<unsigned char> audio(4000, 9);
        const auto record = [&](Writer& ioWriter, const std::string& inPath, bool inInterrupt) {
            ASSERT_EQ(Init(ioWriter, inPath, rec), 0);
            if (avi) {
                ASSERT_EQ(WriteFrame(ioWriter, 5000, 4096, 1), 0);
            }
            ASSERT_EQ(ioWriter.WriteAudio(audio.data(), 4000), 0);
            if (inInterrupt) {
                EXPECT_EQ(Init(ioWriter, inPath, rec), -1) << "the same path";
                EXPECT_EQ(Init(ioWriter, NewPath(ext), rec), -1) << "another path";
                EXPECT_FALSE(testfiles::Exists(mPaths.back()));
            }
            if (avi) {
                ASSERT_EQ(WriteFrame(ioWriter, 300, 4096, 2), 0);
            }
            ASSERT_GE(ioWriter.Close(), 0);
        };
        Writer fresh;
        const std::string expected = NewPath(ext);
        record(fresh, expected, false);

        Writer writer;
        const std::string first = NewPath(ext);
        record(writer, first, true);
        EXPECT_EQ(testfiles::ReadBytes(first, 0, ~0ull), testfiles::ReadBytes(expected, 0, ~0ull));
        const std::string second = NewPath(ext);
        record(writer, second, false);
        EXPECT_EQ(testfiles::ReadBytes(second, 0, ~0ull), testfiles::ReadBytes(expected, 0, ~0ull));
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

TEST_F(ChannelTest, AUnitWritesAllButTheLastBlockAndHoldsIt) {
    // The first block is held; a unit of one more block writes it and holds the new one.
    HostBuffer one(4096, 4096);
    ASSERT_EQ(AVIWriterTestAccess::Place(mWriter, 0, 0, one.data(), 4096, true), 1);
    EXPECT_EQ(State().filePosition, kReserve + 4096);
    EXPECT_EQ(testfiles::FileSize(mPath), kReserve + 4096);

    HostBuffer three(3 * 4096, 4096);
    three.Fill(3 * 4096, 5);
    ASSERT_EQ(AVIWriterTestAccess::Place(mWriter, 0, 0, three.data(), 3 * 4096, true), 1);
    EXPECT_EQ(State().filePosition, kReserve + 4 * 4096);
    EXPECT_EQ(State().fileEnd, kReserve + 4 * 4096);
    EXPECT_EQ(testfiles::ReadBytes(mPath, kReserve + 2 * 4096, 2 * 4096),
              std::vector<uint8_t>(three.data(), three.data() + 2 * 4096));
    EXPECT_EQ(State().heldBlock, std::vector<unsigned char>(three.data() + 2 * 4096, three.data() + 3 * 4096));
    EXPECT_TRUE(State().heldBlockValid);
}

TEST_F(ChannelTest, TheHeldBlockCarriesTheChunkHeader) {
    struct Case {
        std::uint32_t id;
        const char* tag;
        std::uint32_t size;
    };
    std::uint64_t at = kReserve;
    for (const Case& c : {Case{AVIWriter::MakeFourCC("01wb"), "01wb", 1000}, Case{AVIWriter::MakeFourCC("00db"), "00db", 77},
                          Case{0, "JUNK", 0}}) {
        SCOPED_TRACE(c.tag);
        HostBuffer block(4096, 4096);
        AVIWriter::Store32(block.data() + 4088, AVIWriter::MakeFourCC("JUNK"));
        AVIWriter::Store32(block.data() + 4092, 0);
        if (at != kReserve) {
            ASSERT_EQ(AVIWriterTestAccess::Place(mWriter, 0, 0, block.data(), 4096, true), 1);
        }
        // The held block alone, with the header: nothing held behind it.
        ASSERT_EQ(AVIWriterTestAccess::Place(mWriter, c.id, c.size, nullptr, 0, false), 1);
        const auto tail = testfiles::ReadBytes(mPath, at + 4088, 8);
        EXPECT_EQ(Tag(tail.data(), 0), c.tag);
        EXPECT_EQ(U32(tail.data(), 4), c.size);
        at += 4096;
        EXPECT_EQ(State().filePosition, at);
        EXPECT_FALSE(State().heldBlockValid);
    }
    // Nothing held: nothing written, whatever the header.
    ASSERT_EQ(AVIWriterTestAccess::Place(mWriter, 5, 5, nullptr, 0, false), 1);
    EXPECT_EQ(testfiles::FileSize(mPath), at);
}

// A refused unit, whether nothing or part of it reached the disk, leaves the channel as it was, and the
// next unit goes to the same place over whatever part of it was written.
TEST_F(ChannelTest, ARefusedUnitLeavesTheChannelAsItWas) {
    HostBuffer data(3 * 4096, 4096);
    data.Fill(3 * 4096, 1);
    const auto before = State();
    for (std::uint32_t partial : {0u, 4096u, 2u * 4096}) {
        SCOPED_TRACE(partial);
        FileFaults::FailCalls(1, 1, partial);
        EXPECT_EQ(AVIWriterTestAccess::Place(mWriter, AVIWriter::MakeFourCC("00db"), 10, data.data(), 3 * 4096, true), 0);
        const auto after = State();
        EXPECT_EQ(after.filePosition, before.filePosition);
        EXPECT_EQ(after.fileEnd, before.fileEnd);
        EXPECT_TRUE(after.heldBlockValid);
        EXPECT_EQ(after.heldBlock, before.heldBlock) << "the empty JUNK is back where the header went";
    }
    FileFaults::Reset();
    HostBuffer other(2 * 4096, 4096);
    other.Fill(2 * 4096, 9);
    ASSERT_EQ(AVIWriterTestAccess::Place(mWriter, AVIWriter::MakeFourCC("01wb"), 20, other.data(), 2 * 4096, true), 1);
    EXPECT_EQ(State().filePosition, before.filePosition + 2 * 4096);
    const auto written = testfiles::ReadBytes(mPath, before.filePosition, 2 * 4096);
    EXPECT_EQ(Tag(written.data(), 4088), "01wb");
    EXPECT_EQ(U32(written, 4092), 20u);
    EXPECT_EQ(std::vector<uint8_t>(written.begin() + 4096, written.end()),
              std::vector<uint8_t>(other.data(), other.data() + 4096));
}

}  // namespace
}  // namespace writertest
