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
    EXPECT_FALSE(state.heldSectorValid);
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

TEST_F(SegmentsTest, FailedIndexWritesStillRecordPatchesAndSuperIndexEntries) {
    // Calls of FinishSegment(true) here: the held block (1), ix00 (2, 3), ix01 (4, 5), idx1 (6, 7), start (8).
    for (std::uint64_t failing : {3u, 5u, 7u, 8u}) {
        SCOPED_TRACE(failing);
        Writer writer;
        Recording rec;
        rec.alignment = static_cast<std::uint32_t>(A);
        rec.hasAudio = true;
        ASSERT_EQ(Init(writer, NewPath(), rec), 0);
        ASSERT_EQ(WriteFrame(writer, 1000, static_cast<std::uint32_t>(A)), 0);
        FileFaults::FailCall(failing);
        EXPECT_EQ(AVIWriterTestAccess::FinishSegment(writer, true), -1);
        FileFaults::Reset();
        const auto state = AVIWriterTestAccess::Snapshot(writer);
        EXPECT_EQ(state.videoSuperIndex.size(), 1u);
        EXPECT_EQ(state.audioSuperIndex.size(), 1u);
        EXPECT_EQ(state.riffSizePatches.size(), 1u);
        EXPECT_EQ(state.moviSizePatches.size(), 1u);
        EXPECT_EQ(state.segmentNumber, 2u);
        EXPECT_TRUE(state.videoIndex.empty());
        // A failed index keeps its place: the next segment still starts on the alignment. The segment's
        // size is what the file will hold of it: only the held block when its start block failed.
        EXPECT_EQ(state.currentRiffPatch.offset % A, 4u);
        EXPECT_EQ(state.segmentBytes, failing == 8 ? 4096 : A);
        EXPECT_EQ(WriteFrame(writer, 1000, static_cast<std::uint32_t>(A)), 0) << "the next segment is open";
    }
}

TEST_F(SegmentsTest, FailedFlushBeforeARolloverLosesNothing) {
    Start();
    ASSERT_EQ(WriteFrame(mWriter, 1000, static_cast<std::uint32_t>(A), 1), 0);
    const auto before = State();
    FileFaults::FailCall(1);  // the held block: the first frame's tail
    EXPECT_EQ(AVIWriterTestAccess::FinishSegment(mWriter, true), -1);
    FileFaults::Reset();
    const auto after = State();
    EXPECT_EQ(after.segmentNumber, 1u) << "the segment is still open";
    EXPECT_TRUE(after.heldSectorValid);
    EXPECT_EQ(after.heldSector, before.heldSector) << "the block stays as it was for the next attempt";
    EXPECT_TRUE(after.videoSuperIndex.empty());
    ASSERT_EQ(WriteFrame(mWriter, 1000, static_cast<std::uint32_t>(A), 2), 0);
    ASSERT_GE(mWriter.Close(), 0);
    const riffcheck::AviFile file = ReadValid(mPath);
    EXPECT_EQ(file.ChunksWithId("00db").size(), 2u);
}

}  // namespace
}  // namespace writertest
