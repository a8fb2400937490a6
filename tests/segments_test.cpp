// Segment rollover: the size limits, closing a segment with its indexes and patches, opening "AVIX".
#include <gtest/gtest.h>

#include "ByteView.h"
#include "WriterFixture.h"

namespace writertest {
namespace {

constexpr std::uint64_t A = 65536;

class SegmentsTest : public WriterTest {
protected:
    void Start(bool inHasAudio = false) {
        mPath = NewPath();
        Recording rec;
        rec.alignment = static_cast<std::uint32_t>(A);
        rec.blockSize = 4096;
        rec.hasAudio = inHasAudio;
        ASSERT_EQ(Init(mWriter, mPath, rec), 0);
    }
    AVIWriterTestAccess::State State() const { return AVIWriterTestAccess::Snapshot(mWriter); }

    Writer mWriter;
    std::string mPath;
};

TEST_F(SegmentsTest, NeedsNewSegmentAtTheLimitsOfBothKinds) {
    Start();
    const std::uint64_t first = 0x3F000000u - 320000 - 64 - 6 * A;
    EXPECT_FALSE(AVIWriterTestAccess::NeedsNewSegment(mWriter, first));
    EXPECT_TRUE(AVIWriterTestAccess::NeedsNewSegment(mWriter, first + 1));
    // Each chunk already in the first segment costs 24 bytes of indexes (standard and legacy).
    AVIWriterTestAccess::AddVideoEntries(mWriter, 10);
    EXPECT_FALSE(AVIWriterTestAccess::NeedsNewSegment(mWriter, first - 240));
    EXPECT_TRUE(AVIWriterTestAccess::NeedsNewSegment(mWriter, first - 239));
    // Sums are wide: a chunk near 4 GiB is not wrapped into a small one.
    EXPECT_TRUE(AVIWriterTestAccess::NeedsNewSegment(mWriter, 0xFFFFFFF0u));

    Writer later;
    Recording rec;
    rec.alignment = static_cast<std::uint32_t>(A);
    ASSERT_EQ(Init(later, NewPath(), rec), 0);
    ASSERT_EQ(AVIWriterTestAccess::FinishSegment(later, true), 0);
    ASSERT_EQ(AVIWriterTestAccess::Snapshot(later).segmentBytes, A);
    AVIWriterTestAccess::AddVideoEntries(later, 10);
    const std::uint64_t next = 0x7F000000u - 320000 - 64 - 80 - A;
    EXPECT_FALSE(AVIWriterTestAccess::NeedsNewSegment(later, next));
    EXPECT_TRUE(AVIWriterTestAccess::NeedsNewSegment(later, next + 1));
}

TEST_F(SegmentsTest, ChunksThatFitNoSegmentAreRefusedBeforeAnythingIsWritten) {
    Start();
    const auto before = State();
    HostBuffer buffer(A, A);
    // A buffer that no empty segment can take: refused without a rollover.
    EXPECT_EQ(mWriter.WriteVideo(buffer.data(), 100, 0x7F000000u - 256 * 1024), -1);
    const auto after = State();
    EXPECT_EQ(after.segmentNumber, 1u);
    EXPECT_EQ(after.fileEnd, before.fileEnd);
    EXPECT_TRUE(after.videoSuperIndex.empty());
    EXPECT_EQ(after.maxVideoChunk, 0u);
    EXPECT_EQ(WriteFrame(mWriter, 100, static_cast<std::uint32_t>(A)), 0);
}

TEST_F(SegmentsTest, RolloverThatTheHeaderCouldNotIndexIsRefused) {
    // With audio, two super indexes of two units each fill the header reserve of 5 units: 8190 entries
    // per stream fit, one more segment would not.
    Start(true);
    AVIWriterTestAccess::AddFinishedSegments(mWriter, 8188);
    AVIWriterTestAccess::SetSegmentBytes(mWriter, 0x7F000000u - 300000);
    ASSERT_EQ(WriteFrame(mWriter, 1000, static_cast<std::uint32_t>(A)), 0) << "the 8190th segment still fits";
    const auto before = State();
    HostBuffer frame(A, A);
    AVIWriterTestAccess::SetSegmentBytes(mWriter, 0x7F000000u - 300000);
    EXPECT_EQ(mWriter.WriteVideo(frame.data(), 1000, static_cast<std::uint32_t>(A)), -1);
    const auto after = State();
    EXPECT_EQ(after.fileEnd, before.fileEnd) << "nothing written";
    EXPECT_EQ(after.videoSuperIndex.size(), before.videoSuperIndex.size());
    EXPECT_EQ(after.videoFrameCount, before.videoFrameCount);
    // Close still has room for the current segment's entry, and the header stays inside its reserve.
    EXPECT_GE(mWriter.Close(), 0);
    const auto first = testfiles::ReadBytes(mPath, 5 * A, 8);
    EXPECT_EQ(bytes::Tag(first, 0), "JUNK") << "the first block is not overwritten by the header";
    EXPECT_EQ(bytes::U32(first, 4), A - 28);
}

TEST_F(SegmentsTest, FinishingTheOnlySegmentRecordsItsIndexesAndSizes) {
    Start();
    HostBuffer frame(A, A);
    frame.Fill(1000, 1);
    ASSERT_EQ(mWriter.WriteVideo(frame.data(), 1000, static_cast<std::uint32_t>(A)), 0);
    ASSERT_EQ(AVIWriterTestAccess::FinishSegment(mWriter, false), 0);
    const auto state = State();
    ASSERT_EQ(state.videoSuperIndex.size(), 1u);
    EXPECT_EQ(state.videoSuperIndex[0].qwOffset, 7 * A);
    EXPECT_EQ(state.videoSuperIndex[0].dwSize, 40u);
    EXPECT_EQ(state.videoSuperIndex[0].dwDuration, 1u);
    ASSERT_EQ(state.moviSizePatches.size(), 1u);
    EXPECT_EQ(state.moviSizePatches[0].offset, 6 * A - 16);
    EXPECT_EQ(state.moviSizePatches[0].value, 2 * A + 12);
    ASSERT_EQ(state.riffSizePatches.size(), 1u);
    EXPECT_EQ(state.riffSizePatches[0].offset, 4u);
    EXPECT_EQ(state.riffSizePatches[0].value, 9 * A - 8);
    EXPECT_EQ(state.segmentNumber, 2u);
    EXPECT_EQ(state.segmentBytes, 0u);
    EXPECT_FALSE(state.heldBlockValid);
    EXPECT_TRUE(state.videoIndex.empty());
    EXPECT_EQ(testfiles::FileSize(mPath), 9 * A);

    const auto ix00 = testfiles::ReadBytes(mPath, 7 * A, 40);
    EXPECT_EQ(bytes::Tag(ix00, 0), "ix00");
    EXPECT_EQ(bytes::U32(ix00, 4), 32u);
    EXPECT_EQ(bytes::U32(ix00, 32), 6 * A) << "dwOffset: the data, from the segment start";
    const auto idx1 = testfiles::ReadBytes(mPath, 8 * A, 24);
    EXPECT_EQ(bytes::Tag(idx1, 0), "idx1");
    EXPECT_EQ(bytes::Tag(idx1, 8), "00db");
    EXPECT_EQ(bytes::U32(idx1, 12), 0x10u);
    EXPECT_EQ(bytes::U32(idx1, 16), 6 * A - 8) << "dwOffset: the header, absolute";
    EXPECT_EQ(bytes::U32(idx1, 20), 1000u);
    // The frame's held block went out with the empty "JUNK" that closes the list's data.
    const auto tail = testfiles::ReadBytes(mPath, 7 * A - 8, 8);
    EXPECT_EQ(bytes::Tag(tail, 0), "JUNK");
    EXPECT_EQ(bytes::U32(tail, 4), 0u);
}

TEST_F(SegmentsTest, RolloverOpensAnAvixSegmentWhoseIndexesCountFromItsStart) {
    Start(true);
    HostBuffer frame(A, A);
    ASSERT_EQ(mWriter.WriteVideo(frame.data(), 1000, static_cast<std::uint32_t>(A)), 0);
    ASSERT_EQ(AVIWriterTestAccess::FinishSegment(mWriter, true), 0);
    // Frame at 6A, ix00 at 7A, ix01 at 8A, idx1 at 9A, the start block at 10A.
    auto state = State();
    EXPECT_EQ(state.currentRiffPatch.offset, 10 * A + 4);
    EXPECT_EQ(state.currentMoviPatch.offset, 11 * A - 16);
    EXPECT_EQ(state.segmentBytes, A);
    EXPECT_EQ(state.fileEnd, 11 * A - 4096) << "all but the start block's last disk block";
    ASSERT_EQ(state.audioSuperIndex.size(), 1u);
    EXPECT_EQ(state.audioSuperIndex[0].qwOffset, 8 * A);
    EXPECT_EQ(state.audioSuperIndex[0].dwDuration, 0u);
    const auto start = testfiles::ReadBytes(mPath, 10 * A, 20);
    EXPECT_EQ(bytes::Tag(start, 0), "RIFF");
    EXPECT_EQ(bytes::Tag(start, 8), "AVIX");
    EXPECT_EQ(bytes::U32(start, 16), A - 40);

    ASSERT_EQ(mWriter.WriteVideo(frame.data(), 2000, static_cast<std::uint32_t>(A)), 0);
    state = State();
    ASSERT_EQ(state.videoIndex.size(), 1u);
    EXPECT_EQ(state.videoIndex[0].offset, 11 * A) << "the header sits in the start block's last 8 bytes";
    ASSERT_GE(mWriter.Close(), 0);
    const riffcheck::AviFile file = ReadValid(mPath);
    ASSERT_EQ(file.segments.size(), 2u);
    EXPECT_EQ(file.segments[1].offset, 10 * A);
    for (const auto& index : file.stdIndexes) {
        if (index.segment == 1) {
            EXPECT_EQ(index.qwBaseOffset, 10 * A);
        }
    }
    EXPECT_EQ(file.avih.dwFlags, 0x910u) << "audio and two segments: interleaved";
}

// A rollover is one step with the chunk that needs it: the held block, the indexes, "idx1", the start
// block and the chunk are one write. Refused, with nothing or part of it on disk, it leaves the segment
// open as it was; the next call rolls over in its place.
TEST_F(SegmentsTest, ARefusedRolloverLeavesTheSegmentOpenAndIsTriedAgain) {
    struct Case {
        const char* what;
        bool audio;               // the chunk that needs the rollover
        std::uint32_t partial;    // bytes of the failed write that reach the disk
    };
    const Case cases[] = {
        {"a frame, nothing written", false, 0},
        {"a frame, the held block written", false, 4096},
        {"a frame, up to the start block", false, 4 * A},
        {"a frame, all but its last bytes", false, 5 * A + 4096},
        {"an audio chunk, nothing written", true, 0},
        {"an audio chunk, up to its data", true, 4 * A + 4096},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Writer writer;
        Recording rec;
        rec.alignment = static_cast<std::uint32_t>(A);
        rec.hasAudio = true;
        rec.audioRate = 16384.0f;  // a second of audio is one 65536-byte chunk
        const std::string path = NewPath();
        ASSERT_EQ(Init(writer, path, rec), 0);
        ASSERT_EQ(WriteFrame(writer, 1000, static_cast<std::uint32_t>(A), 1), 0);
        const std::vector<unsigned char> second(65536, 0x5A);
        ASSERT_EQ(writer.WriteAudio(second.data(), 4000), 0);
        AVIWriterTestAccess::SetSegmentBytes(writer, 0x3F000000u - 300000);
        const auto before = AVIWriterTestAccess::Snapshot(writer);

        FileFaults::FailCalls(1, 1, c.partial);
        if (c.audio) {
            EXPECT_EQ(writer.WriteAudio(second.data(), 65536), -1);
        } else {
            EXPECT_EQ(WriteFrame(writer, 3000, static_cast<std::uint32_t>(A), 2), -1);
        }
        FileFaults::Reset();
        const auto after = AVIWriterTestAccess::Snapshot(writer);
        EXPECT_EQ(after.segmentNumber, 1u);
        EXPECT_TRUE(after.videoSuperIndex.empty() && after.audioSuperIndex.empty());
        EXPECT_TRUE(after.riffSizePatches.empty() && after.moviSizePatches.empty());
        EXPECT_EQ(after.videoIndex.size(), 1u);
        EXPECT_EQ(after.videoFrameCount, 1u);
        EXPECT_EQ(after.audioFill, 4000u) << "the staged audio of the accepted call stays";
        EXPECT_EQ(after.filePosition, before.filePosition);
        EXPECT_EQ(after.heldBlock, before.heldBlock);

        ASSERT_EQ(WriteFrame(writer, 5000, static_cast<std::uint32_t>(A), 3), 0) << "the rollover, tried again";
        EXPECT_EQ(AVIWriterTestAccess::Snapshot(writer).segmentNumber, 2u);
        ASSERT_GE(writer.Close(), 0);
        const riffcheck::AviFile file = ReadValid(path);
        EXPECT_EQ(file.segments.size(), 2u);
        const auto frames = file.ChunksWithId("00db");
        ASSERT_EQ(frames.size(), 2u);
        EXPECT_EQ(frames[0].size, 1000u);
        EXPECT_EQ(frames[1].size, 5000u);
        const auto audio = file.ChunksWithId("01wb");
        ASSERT_EQ(audio.size(), 1u);
        EXPECT_EQ(audio[0].size, 4000u) << "only the accepted call's samples";
    }
}

}  // namespace
}  // namespace writertest
