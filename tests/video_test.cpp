// WriteVideo: in-place framing, the argument contracts, and failed writes.
#include <gtest/gtest.h>

#include "ByteView.h"
#include "WriterFixture.h"

namespace writertest {
namespace {

// Checks how WriteVideo frames a host buffer in place, which calls it refuses and what a refusal
// leaves unchanged. The first two tests share mWriter, which Start has to open before the first
// write; the last two build their own Writer. Apart from the WAV test, they snapshot the writer's
// state, write, snapshot again and compare, then Close the writer and parse the finished file with
// ReadValid.
class VideoTest : public WriterTest {
protected:
    // A writer with alignment and block 512, so that small frames show the framing.
    void Start(std::uint32_t inAlignment = 512, std::uint32_t inBlock = 512) {
        mPath = NewPath();
        Recording rec;
        rec.alignment = inAlignment;
        rec.blockSize = inBlock;
        ASSERT_EQ(Init(mWriter, mPath, rec), 0);
    }
    // Returned by value, so a snapshot taken before a write can be held against one taken after
    // it.
    AVIWriterTestAccess::State State() const { return AVIWriterTestAccess::Snapshot(mWriter); }

    Writer mWriter;
    std::string mPath;
};

TEST_F(VideoTest, FramesAreFramedInPlaceAndComeBackUnchanged) {
    struct Case {
        std::uint32_t frame, buffer, junkAt;  // the filler begins behind the frame made even
    };
    // 501 and 491 are odd and need a pad byte. 491 in 512 leaves 21 bytes, the least room the ">
    // 20" contract accepts. 0 is an empty frame, whose filler starts at the first byte of the
    // buffer.
    const Case cases[] = {{501, 1024, 502}, {491, 512, 492}, {0, 512, 0}, {1000, 1536, 1000}, {4096, 8192, 4096}};
    Start();
    std::vector<std::vector<unsigned char>> frames;
    std::uint32_t largest = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.frame);
        HostBuffer buffer(c.buffer, 512);
        buffer.Fill(c.frame, c.frame);
        // Copied before the call, because WriteVideo writes its framing into this same buffer.
        frames.emplace_back(buffer.data(), buffer.data() + c.frame);
        const auto before = State();
        ASSERT_EQ(mWriter.WriteVideo(buffer.data(), c.frame, c.buffer), 0);
        const auto after = State();
        largest = std::max(largest, c.frame);
        EXPECT_EQ(after.maxVideoChunk, largest) << "the unpadded size";
        EXPECT_EQ(after.segmentBytes, before.segmentBytes + c.buffer);
        ASSERT_EQ(after.videoIndex.size(), before.videoIndex.size() + 1);
        // The writer keeps the last block back, so a write first puts out that held block of 512
        // bytes and the frame's data starts right after it. The new buffer's own last block is
        // then held in turn, which is why fileEnd grows by exactly c.buffer.
        EXPECT_EQ(after.videoIndex.back().offset, before.fileEnd + 512) << "data lands behind the flushed block";
        EXPECT_EQ(after.videoIndex.back().size, c.frame) << "the true size, the pad byte uncounted";
        EXPECT_EQ(after.fileEnd, before.fileEnd + c.buffer) << "the previous block plus all but the last block";
        // The host's buffer carries the framing: a zero pad byte behind an odd frame, "JUNK" behind the
        // even frame, an empty "JUNK" at its end.
        if (c.junkAt != c.frame) {
            EXPECT_EQ(buffer.data()[c.frame], 0) << "pad byte";
        }
        EXPECT_EQ(bytes::Tag(buffer.data(), c.junkAt), "JUNK");
        // The 16 bytes are the two 8-byte chunk headers, this filler's and the empty one's. For
        // 501 in 1024: 1024 - 502 - 16 = 506, and 502 + 8 + 506 = 1016, where the closing header
        // begins.
        EXPECT_EQ(bytes::U32(buffer.data(), c.junkAt + 4), c.buffer - c.junkAt - 16);
        EXPECT_EQ(bytes::Tag(buffer.data(), c.buffer - 8), "JUNK");
        EXPECT_EQ(bytes::U32(buffer.data(), c.buffer - 4), 0u);
    }
    ASSERT_GE(mWriter.Close(), 0);

    const riffcheck::AviFile file = ReadValid(mPath);
    const auto chunks = file.ChunksWithId("00db");
    ASSERT_EQ(chunks.size(), std::size(cases));
    for (std::size_t i = 0; i < chunks.size(); ++i) {
        EXPECT_EQ(chunks[i].size, cases[i].frame);
        // Data starts on a block boundary, so the 8-byte "00db" header in front of it occupies the
        // end of the preceding block, the place where the previous buffer carried its empty
        // "JUNK".
        EXPECT_EQ(chunks[i].dataOffset % 512, 0u);
        EXPECT_EQ(riffcheck::ReadChunkData(file, chunks[i]), frames[i]) << "frame " << i;
    }
}

TEST_F(VideoTest, ContractViolationsAreReportedAndTheFrameRefused) {
    struct Case {
        const char* expression;
        int line;
        std::size_t offset;  // from an aligned address
        std::uint32_t frame, buffer;
    };
    // Each row breaks one contract only, since exactly one report is expected below. The line
    // numbers are those the writer reports, so they shift when lines are added above its checks.
    // In the 5000 row an unsigned 4096 - 5000 would wrap to 4294966392 and pass as ample room; the
    // row demands that it be refused.
    const Case cases[] = {
        {"reinterpret_cast<Kiln::SInt32>(inVideoData) % mAlignment == 0", 812, 512, 100, 4096},
        {"inBufferSize % mAlignment == 0", 813, 0, 100, 4096 + 512},
        {"inBufferSize - inFrameSize > 20", 814, 0, 4096 - 20, 4096},  // exactly 20 bytes of room
        {"inBufferSize - inFrameSize > 20", 814, 0, 5000, 4096},       // frame longer than the buffer
        {"inBufferSize - inFrameSize > 20", 814, 0, 4096, 4096},
    };
    Start(4096, 512);
    HostBuffer buffer(3 * 4096, 4096);
    // Throwing comes first because it relies on the default raiser; RaiserReturns replaces that
    // and nothing in the loop puts it back.
    for (bool throws : {true, false}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(testing::Message() << c.line << " " << c.frame << (throws ? " throwing" : " returning"));
            mContracts.clear();
            mErrors.clear();
            if (!throws) RaiserReturns();
            const auto before = State();
            const auto fileBefore = testfiles::FileSize(mPath);
            const unsigned char* data = buffer.data() + c.offset;
            if (throws) {
                try {
                    mWriter.WriteVideo(data, c.frame, c.buffer);
                    ADD_FAILURE() << "the default raiser throws";
                } catch (const quillon::config::Error& error) {
                    // Stored by hand here, so that the checks on mErrors below serve both modes.
                    mErrors.push_back(error.Report());
                }
            } else {
                EXPECT_EQ(mWriter.WriteVideo(data, c.frame, c.buffer), -1);
            }
            ASSERT_EQ(mContracts.size(), 1u);
            EXPECT_EQ(mContracts[0].expression, c.expression);
            EXPECT_EQ(mContracts[0].line, c.line);
            EXPECT_NE(mContracts[0].file.find("Src/AVIWriter"), std::string::npos) << mContracts[0].file;
            ASSERT_EQ(mErrors.size(), 1u);
            EXPECT_EQ(mErrors[0].level, 0);
            EXPECT_EQ(mErrors[0].key,
                      "$$$/quillon/utility/Error/Contract/InputContractViolation=An input contract violation has occurred!");
            EXPECT_EQ(mErrors[0].number, 105u);
            EXPECT_EQ(mErrors[0].code, 25);
            EXPECT_TRUE(mErrors[0].flag);
            // Nothing written, nothing counted.
            const auto after = State();
            EXPECT_EQ(after.videoFrameCount, before.videoFrameCount);
            EXPECT_EQ(after.videoIndex.size(), before.videoIndex.size());
            EXPECT_EQ(after.fileEnd, before.fileEnd);
            EXPECT_EQ(after.maxVideoChunk, before.maxVideoChunk);
            EXPECT_EQ(testfiles::FileSize(mPath), fileBefore);
        }
    }
    // The writer goes on normally afterwards.
    EXPECT_EQ(WriteFrame(mWriter, 1000, 4096), 0);
    ASSERT_GE(mWriter.Close(), 0);
    ReadValid(mPath);
}

// A frame whose write fails, with nothing or part of it on disk, is refused whole: not counted, not
// indexed; the next frame takes its place and every accepted frame reads back exactly.
TEST_F(VideoTest, ARefusedFrameLeavesNoTraceAndTheNextTakesItsPlace) {
    for (std::uint32_t partial : {0u, 4096u, 8192u}) {
        SCOPED_TRACE(partial);
        Writer writer;
        const std::string path = NewPath();
        Recording rec;
        rec.alignment = 4096;
        ASSERT_EQ(Init(writer, path, rec), 0);
        // The last argument seeds the frame's content; the comparison at the end rebuilds the same
        // bytes with Fill. Seeds 1, 2 and 3 differ, so remains of the refused frame would show up.
        ASSERT_EQ(WriteFrame(writer, 5000, 4096, 1), 0);
        const auto before = AVIWriterTestAccess::Snapshot(writer);
        FileFaults::FailCalls(1, 1, partial);
        // At 9000 bytes this is the largest frame, so a maximum updated despite the failure would
        // show in maxVideoChunk and in dwSuggestedBufferSize, which both have to stay at 5000.
        EXPECT_EQ(WriteFrame(writer, 9000, 4096, 2), -1);
        // Faults are lifted before the next frame and Close, which need working writes.
        FileFaults::Reset();
        const auto after = AVIWriterTestAccess::Snapshot(writer);
        EXPECT_EQ(after.videoFrameCount, 1u);
        EXPECT_EQ(after.videoIndex.size(), 1u);
        EXPECT_EQ(after.maxVideoChunk, 5000u);
        EXPECT_EQ(after.segmentBytes, before.segmentBytes);
        EXPECT_EQ(after.filePosition, before.filePosition);
        EXPECT_EQ(after.heldBlock, before.heldBlock);

        ASSERT_EQ(WriteFrame(writer, 300, 4096, 3), 0);
        ASSERT_GE(writer.Close(), 0);
        const riffcheck::AviFile file = ReadValid(path);
        EXPECT_EQ(file.avih.dwTotalFrames, 2u);
        EXPECT_EQ(file.avih.dwSuggestedBufferSize, 5000u);
        EXPECT_EQ(file.fileLength % 4096, 0u) << "cut at the end of what was placed";
        const auto frames = file.ChunksWithId("00db");
        ASSERT_EQ(frames.size(), 2u);
        HostBuffer first(5000, 4096), third(300, 4096);
        first.Fill(5000, 1);
        third.Fill(300, 3);
        EXPECT_EQ(riffcheck::ReadChunkData(file, frames[0]), std::vector<uint8_t>(first.data(), first.data() + 5000));
        EXPECT_EQ(riffcheck::ReadChunkData(file, frames[1]), std::vector<uint8_t>(third.data(), third.data() + 300));
    }
}

TEST_F(VideoTest, RefusedInWavModeWithoutAReport) {
    Writer writer;
    Recording rec;
    rec.hasVideo = false;
    rec.hasAudio = true;
    ASSERT_EQ(Init(writer, NewPath("wav"), rec), 0);
    HostBuffer buffer(4096, 4096);
    // A misaligned pointer, a buffer size of 7 and a frame longer than its buffer would violate
    // the contracts tested above. That no contract is recorded shows that the mode is checked
    // before the arguments.
    EXPECT_EQ(writer.WriteVideo(buffer.data() + 1, 5000, 7), -1);
    EXPECT_TRUE(mContracts.empty());
}

}  // namespace
}  // namespace writertest
