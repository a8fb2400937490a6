// Close in AVI mode: the header region's values, the size patches in file order, and its failures.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>

#include "ByteView.h"
#include "Kiln/File.h"
#include "WriterFixture.h"

namespace writertest {
namespace {

// Both the alignment and the unit of expected offsets in the one-frame header test. It is 64-bit
// like the file offsets it is compared with, hence the casts where 32-bit values are set or
// passed.
constexpr std::uint64_t A = 65536;

class CloseTest : public WriterTest {};

// With no frames the file is still complete: 80 blocks of header region, one more block in front
// of the movi data, then one block each for the standard index and idx1, which makes 83.
TEST_F(CloseTest, EmptyRecordingStillGetsIndexesAndAHeader) {
    Writer writer;
    const std::string path = NewPath();
    Recording rec;
    rec.alignment = rec.blockSize = 4096;
    ASSERT_EQ(Init(writer, path, rec), 0);
    ASSERT_GE(writer.Close(), 0);

    const riffcheck::AviFile file = ReadValid(path);
    EXPECT_EQ(file.fileLength, 83u * 4096);
    ASSERT_EQ(file.segments.size(), 1u);
    // A RIFF size field leaves out its own eight bytes, the tag and the size.
    EXPECT_EQ(file.segments[0].sizeField, 83u * 4096 - 8);
    EXPECT_EQ(file.segments[0].moviListOffset, 81u * 4096 - 20);
    // The list header starts 20 bytes before block 81 and its size counts from 8 bytes later, so
    // 12 bytes precede the boundary and the index block adds 4096.
    EXPECT_EQ(file.segments[0].moviSizeField, 4096u + 12);
    ASSERT_EQ(file.stdIndexes.size(), 1u);
    EXPECT_EQ(file.stdIndexes[0].chunk.offset, 81u * 4096);
    EXPECT_EQ(file.idx1.chunk.offset, 82u * 4096);
    ASSERT_EQ(file.streams.size(), 1u);
    ASSERT_EQ(file.streams[0].indx.entries.size(), 1u);
    EXPECT_EQ(file.streams[0].indx.entries[0].qwOffset, 81u * 4096);
    // The bare index header with its chunk header, as there are no entries; one frame makes it 40.
    EXPECT_EQ(file.streams[0].indx.entries[0].dwSize, 32u);
    EXPECT_EQ(file.streams[0].indx.entries[0].dwDuration, 0u);
    EXPECT_EQ(file.avih.dwTotalFrames, 0u);
    EXPECT_EQ(file.avih.dwMaxBytesPerSec, 0u);
    EXPECT_EQ(file.odml.list.offset, 4096u + 212);
    EXPECT_EQ(file.closingJunk.offset, 4096u + 480);
    // The junk fills the header region to its end: its 8-byte chunk header begins at 4096 + 480,
    // so the payload starts at 4096 + 488 and stops at block 80.
    EXPECT_EQ(file.closingJunk.size, 80u * 4096 - (4096 + 488));
    EXPECT_EQ(writer.Close(), -1) << "a second Close";
}

// One frame lasts 1/25 s, so every per-second value can be worked out by hand from the file
// length. Running with and without audio shows which offsets the second stream moves.
TEST_F(CloseTest, HeaderValuesOfOneFrameWithAndWithoutAudio) {
    for (bool hasAudio : {false, true}) {
        SCOPED_TRACE(hasAudio);
        Writer writer;
        const std::string path = NewPath();
        Recording rec;
        rec.alignment = static_cast<std::uint32_t>(A);
        rec.hasAudio = hasAudio;
        rec.sampleType = Writer::kAudioSampleFloat;
        rec.bytesPerSample = 4;
        rec.audioRate = 250.7f;
        rec.width = 640;
        rec.height = 480;
        ASSERT_EQ(Init(writer, path, rec), 0);
        HostBuffer frame(A, A);
        ASSERT_EQ(writer.WriteVideo(frame.data(), 60001, static_cast<std::uint32_t>(A)), 0);
        if (hasAudio) {
            // 800 bytes at 8 bytes per sample frame, which gives the stream length of 100 expected
            // below.
            std::vector<unsigned char> audio(8 * 100, 7);
            ASSERT_EQ(writer.WriteAudio(audio.data(), static_cast<unsigned>(audio.size())), 0);
        }
        ASSERT_GE(writer.Close(), 0);

        const riffcheck::AviFile file = ReadValid(path);
        const std::uint64_t length = hasAudio ? 12 * A : 9 * A;  // with audio: a chunk, its trailing block, ix01
        EXPECT_EQ(file.fileLength, length);
        EXPECT_EQ(file.avih.dwMicroSecPerFrame, 1000000u / 25);
        // The whole file, headers and indexes included, counts as the data of a single frame time:
        // 9 * 65536 * 25 = 14745600 without audio.
        EXPECT_EQ(file.avih.dwMaxBytesPerSec, 25 * length);
        EXPECT_EQ(file.avih.dwPaddingGranularity, A);
        EXPECT_EQ(file.avih.dwFlags, 0x810u) << "one segment is not interleaved";
        EXPECT_EQ(file.avih.dwStreams, hasAudio ? 2u : 1u);
        EXPECT_EQ(file.avih.dwSuggestedBufferSize, 60001u) << "the unpadded frame";
        EXPECT_EQ(file.avih.dwWidth, 640u);
        EXPECT_EQ(file.avih.dwHeight, 480u);
        ASSERT_EQ(file.streams.size(), hasAudio ? 2u : 1u);
        const auto& video = file.streams[0];
        EXPECT_EQ(video.list.size, A + 116);
        EXPECT_EQ(video.strh.fccHandler, "YUY2");
        EXPECT_EQ(video.strh.dwLength, 1u);
        EXPECT_EQ(video.strh.rcRight, 640);
        EXPECT_EQ(video.bitmap.biBitCount, 16);
        EXPECT_EQ(video.bitmap.biSizeImage, 60001u);
        EXPECT_EQ(video.indx.chunk.offset, 212u);
        // The index chunk takes exactly one alignment unit with its 8-byte header, so the video
        // stream list ends at A + 212, where the audio list or odml follows.
        EXPECT_EQ(video.indx.chunk.size, A - 8);
        ASSERT_EQ(video.indx.entries.size(), 1u);
        // The audio chunk and its trailing block sit before the video index and push it back by
        // two units; ix01 comes after it and does not.
        EXPECT_EQ(video.indx.entries[0].qwOffset, hasAudio ? 9 * A : 7 * A);
        EXPECT_EQ(video.indx.entries[0].dwSize, 40u);
        EXPECT_EQ(video.indx.entries[0].dwDuration, 1u);
        EXPECT_EQ(file.odml.dwTotalFrames, 1u);
        // Each stream list occupies A + 124 bytes with its header, so the audio stream moves odml
        // from A + 212 to 2 * A + 336.
        const std::uint64_t odml = hasAudio ? 2 * A + 336 : A + 212;
        EXPECT_EQ(file.odml.list.offset, odml);
        EXPECT_EQ(file.closingJunk.offset, odml + 268);
        EXPECT_EQ(file.closingJunk.size, 5 * A - (odml + 276));
        if (hasAudio) {
            const auto& audio = file.streams[1];
            EXPECT_EQ(audio.list.offset, A + 212);
            EXPECT_EQ(audio.list.size, A + 116);
            EXPECT_EQ(audio.indx.chunk.offset, A + 336);
            EXPECT_EQ(audio.strh.dwRate, 250u) << "truncated, not rounded";
            EXPECT_EQ(audio.strh.dwLength, 100u);
            EXPECT_EQ(audio.strh.dwSampleSize, 8u);
            EXPECT_EQ(audio.wave.nSamplesPerSec, 250u);
            EXPECT_EQ(audio.wave.wBitsPerSample, 32);
            EXPECT_EQ(audio.wave.subFormat[0], 3) << "IEEE float";
        }
    }
}

TEST_F(CloseTest, FrameDurationIsTruncated) {
    struct Case {
        int rate, scale;
        std::uint32_t microSeconds;
    };
    // The duration is 1000000 * scale / rate in whole microseconds: 2000000 / 3 gives 666666, not
    // 666667. A rate of zero must yield 0 instead of dividing.
    for (const Case& c : {Case{3, 2, 666666}, Case{30000, 1001, 33366}, Case{25, 1, 40000}, Case{0, 1, 0}}) {
        SCOPED_TRACE(c.rate);
        Writer writer;
        const std::string path = NewPath();
        Recording rec;
        rec.rate = c.rate;
        rec.scale = c.scale;
        ASSERT_EQ(Init(writer, path, rec), 0);
        ASSERT_GE(writer.Close(), 0);
        EXPECT_EQ(riffcheck::ReadAvi(path).avih.dwMicroSecPerFrame, c.microSeconds);
    }
}

TEST_F(CloseTest, SizePatchesAreStoredInAscendingFileOrderAndTheMarkLast) {
#if defined(_WIN32)
    GTEST_SKIP() << "the seam's journal follows the POSIX file API";
#else
    // The writes of Close behind the data region, as the file API saw them: the size fields in
    // ascending file order, the header behind the file's first 12 bytes, and those 12 bytes last.
    struct Writes final : FileFaults::Journal {
        std::vector<std::pair<std::uint64_t, std::uint64_t>> small;  // offset and size of each write below 64 KiB
        void Wrote(HANDLE, std::uint64_t inOffset, const void*, std::uint64_t inSize) override {
            if (inSize < 65536) small.emplace_back(inOffset, inSize);
        }
        void Flushed(HANDLE) override {}
        void Cut(HANDLE, std::uint64_t) override {}
    };
    Writer writer;
    const std::string path = NewPath();
    ASSERT_EQ(Init(writer, path, Recording{}), 0);
    // Three segments without writing gigabytes: each segment is made to look full before the next frame.
    ASSERT_EQ(WriteFrame(writer, 100, 4096), 0);
    AVIWriterTestAccess::SetSegmentBytes(writer, 0x3F000000u - 300000);
    ASSERT_EQ(WriteFrame(writer, 100, 4096), 0);
    AVIWriterTestAccess::SetSegmentBytes(writer, 0x7F000000u - 300000);
    ASSERT_EQ(WriteFrame(writer, 100, 4096), 0);
    Writes writes;
    FileFaults::SetJournal(&writes);
    EXPECT_GE(writer.Close(), 0);
    FileFaults::SetJournal(nullptr);
    const auto state = AVIWriterTestAccess::Snapshot(writer);
    ASSERT_EQ(state.riffSizePatches.size() + state.moviSizePatches.size(), 6u);

    std::vector<std::uint64_t> expected;
    for (const auto* list : {&state.riffSizePatches, &state.moviSizePatches})
        for (const auto& patch : *list) expected.push_back(patch.offset);
    std::sort(expected.begin(), expected.end());
    expected.erase(expected.begin());  // the first segment's RIFF size at 4 goes with the mark
    std::vector<std::uint64_t> patched;
    for (const auto& [offset, size] : writes.small)
        if (size == 4) patched.push_back(offset);
    EXPECT_EQ(patched, expected);
    ASSERT_GE(writes.small.size(), 2u);
    EXPECT_EQ(writes.small[writes.small.size() - 2].first, 12u) << "the header but its mark";
    EXPECT_EQ(writes.small.back(), (std::pair<std::uint64_t, std::uint64_t>{0, 12})) << "the mark last";
    ReadValid(path);
#endif
}

// Close's finishing of the last segment is one write: the held block, the standard indexes and "idx1".
// When it fails twice, Close takes the last chunk back and writes the indexes over its blocks (a full
// disk has no room for more), and failing that, ends the segment without indexes, with the held block
// or without: the header always describes what the file holds, and Close says it failed. A chunk that
// opened its segment cannot be taken back alone: that segment then ends without indexes.
TEST_F(CloseTest, AFailedFinishKeepsTheHeaderTrueToTheFile) {
    struct Case {
        const char* what;
        std::uint64_t failing;  // calls from the first of Close that fail
        std::uint32_t frames;   // the file holds then
        std::size_t indexedSegments;
        bool idx1;
    };
    const std::vector<Case> oneSegment = {
        {"the finishing write once", 1, 3, 1, true},
        {"the finishing write twice", 2, 2, 1, true},
        {"the finishing writes", 3, 2, 0, false},
        {"every write but the cut", 4, 2, 0, false},
        {"every write and the cut", 5, 2, 0, false},
    };
    // A last chunk that opened its segment cannot be taken back; when its held block cannot go out
    // either, that segment ends in front of it.
    const std::vector<Case> lastOpensASegment = {
        {"the finishing write once", 1, 3, 2, true},
        {"the finishing write twice", 2, 3, 1, true},
        {"the finishing writes", 3, 2, 1, true},
        {"every write but the cut", 4, 2, 1, true},
        {"every write and the cut", 5, 2, 1, true},
    };
    struct Frames {
        const char* what;
        std::uint32_t bytes[3];
        const std::vector<Case>* cases;
        bool refusedAudio = false;  // an audio call of two chunks and more is refused after the frames
    };
    const Frames recordings[] = {
        {"three equal frames", {5000, 5000, 5000}, &oneSegment},
        {"the largest frame last", {5000, 4000, 9000}, &oneSegment},
        {"the last frame opening a segment", {5000, 9000, 4000}, &lastOpensASegment},
        // The refused call took its placed chunk back: the last frame is taken back with the blocks it
        // was placed with.
        {"three frames and a refused call of audio chunks", {5000, 6000, 7000}, &oneSegment, true},
    };
    for (const Frames& r : recordings) {
        for (const Case& c : *r.cases) {
            SCOPED_TRACE(testing::Message() << r.what << ", " << c.what);
            Writer writer;
            const std::string path = NewPath();
            Recording rec;
            rec.hasAudio = r.refusedAudio;
            ASSERT_EQ(Init(writer, path, rec), 0);
            for (unsigned i = 0; i < 3; ++i) {
                if (i == 2 && r.cases == &lastOpensASegment)
                    AVIWriterTestAccess::SetSegmentBytes(writer, 0x3F000000u - 300000);
                ASSERT_EQ(WriteFrame(writer, r.bytes[i], 4096, i), 0);
            }
            if (r.refusedAudio) {
                // Two and a half chunks: the first is placed, the second fails.
                const std::vector<unsigned char> audio(AVIWriterTestAccess::Snapshot(writer).audioChunkBytes * 5 / 2, 0x5A);
                FileFaults::FailCalls(2, 1);
                ASSERT_EQ(writer.WriteAudio(audio.data(), static_cast<unsigned>(audio.size())), -1);
                FileFaults::Reset();
            }
            FileFaults::FailCalls(1, c.failing);
            EXPECT_EQ(writer.Close(), -1);
            FileFaults::Reset();
            const riffcheck::AviFile file = riffcheck::ReadAvi(path);
            EXPECT_EQ(file.avih.dwTotalFrames, c.frames);
            EXPECT_EQ(file.streams.at(0).strh.dwLength, c.frames);
            EXPECT_EQ(file.avih.dwSuggestedBufferSize, *std::max_element(r.bytes, r.bytes + c.frames))
                << "the largest frame the file holds";
            EXPECT_EQ(file.idx1.present, c.idx1);
            EXPECT_EQ(file.streams.at(0).indx.entries.size(), c.indexedSegments);
            const auto frames = file.ChunksWithId("00db");
            ASSERT_EQ(frames.size(), c.frames);
            ASSERT_FALSE(file.segments.empty());
            for (std::uint32_t i = 0; i < c.frames; ++i) {
                EXPECT_LE(frames[i].offset + 8 + frames[i].size, file.segments.back().End());
                HostBuffer written(r.bytes[i], 4096);
                written.Fill(r.bytes[i], i);
                EXPECT_EQ(riffcheck::ReadChunkData(file, frames[i]),
                          std::vector<unsigned char>(written.data(), written.data() + r.bytes[i]))
                    << "frame " << i;
            }
            if (c.idx1 && file.segments.size() == 1) {
                EXPECT_EQ(file.idx1.entries.size(), c.frames);
            }
            if (c.indexedSegments == file.segments.size()) {
                EXPECT_TRUE(riffcheck::ValidateAvi(file).empty()) << riffcheck::JoinProblems(riffcheck::ValidateAvi(file));
            }
        }
    }
}

}  // namespace
}  // namespace writertest
