// The writer against the in-memory sink: the layout does not depend on where units go, and a sink
// that runs out of room refuses the call that cannot be kept, on every platform, while Close completes.
#include <gtest/gtest.h>

#include <algorithm>

#include "WriterFixture.h"
#include "platform/Sink.h"
#include "support/RealReaders.h"

namespace writertest {
namespace {

using AVIWriter::MemorySink;

// Lends the test's memory sink to the writer, which destroys its sink at Close.
struct Lent final : AVIWriter::Sink {
    explicit Lent(MemorySink& inTarget) : target(inTarget) {}
    bool Place(std::uint64_t inOffset, const AVIWriter::GatherPiece* inPieces, std::uint32_t inCount) override {
        return target.Place(inOffset, inPieces, inCount);
    }
    bool WriteAt(std::uint64_t inOffset, const void* inData, std::uint32_t inSize) override {
        return target.WriteAt(inOffset, inData, inSize);
    }
    bool Reserve(std::uint64_t inEnd) override { return target.Reserve(inEnd); }
    bool Flush() override { return target.Flush(); }
    bool Cut(std::uint64_t inLength) override { return target.Cut(inLength); }
    MemorySink& target;
};

class SinkTest : public WriterTest {
protected:
    // Moves the writer's recording so far into ioMemory, which it writes on to.
    void IntoMemory(Writer& ioWriter, const std::string& inPath, MemorySink& ioMemory) {
        const auto sofar = testfiles::ReadBytes(inPath, 0, ~0ull);
        EXPECT_TRUE(ioMemory.WriteAt(0, sofar.data(), static_cast<std::uint32_t>(sofar.size())));
        AVIWriterTestAccess::SwapSink(ioWriter, std::make_unique<Lent>(ioMemory));
    }

    // Frame inStep and a third of a second of audio; true when every call returned 0.
    static bool Step(Writer& ioWriter, unsigned inStep, bool inAudio, std::vector<std::vector<unsigned char>>& ioFrames,
                     std::vector<unsigned char>& ioAudio) {
        const std::uint32_t bytes = 50000 + 1111 * inStep;
        HostBuffer buffer((bytes + 21 + 4095) / 4096 * 4096, 4096);
        buffer.Fill(bytes, inStep);
        bool accepted = ioWriter.WriteVideo(buffer.data(), bytes, static_cast<unsigned>(buffer.size())) == 0;
        if (accepted) ioFrames.emplace_back(buffer.data(), buffer.data() + bytes);
        if (inAudio) {
            std::vector<unsigned char> audio(64000);
            for (std::size_t k = 0; k < audio.size(); ++k) audio[k] = static_cast<unsigned char>(k * 5 + inStep);
            const bool took = ioWriter.WriteAudio(audio.data(), static_cast<unsigned>(audio.size())) == 0;
            if (took) ioAudio.insert(ioAudio.end(), audio.begin(), audio.end());
            accepted = accepted && took;
        }
        return accepted;
    }
};

TEST_F(SinkTest, ARecordingInMemoryHoldsTheBytesOfTheSameRecordingOnDisk) {
    for (const bool audio : {false, true}) {
        SCOPED_TRACE(audio ? "video and audio" : "video");
        Recording rec;
        rec.hasAudio = audio;
        std::vector<std::vector<unsigned char>> frames;
        std::vector<unsigned char> samples;
        Writer onDisk;
        const std::string reference = NewPath();
        ASSERT_EQ(Init(onDisk, reference, rec), 0);
        for (unsigned i = 0; i < 12; ++i) ASSERT_TRUE(Step(onDisk, i, audio, frames, samples));
        ASSERT_EQ(onDisk.Close(), 0);

        MemorySink memory;
        Writer inMemory;
        const std::string path = NewPath();
        ASSERT_EQ(Init(inMemory, path, rec), 0);
        IntoMemory(inMemory, path, memory);
        for (unsigned i = 0; i < 12; ++i) ASSERT_TRUE(Step(inMemory, i, audio, frames, samples));
        ASSERT_EQ(inMemory.Close(), 0);
        EXPECT_TRUE(memory.Bytes() == testfiles::ReadBytes(reference, 0, ~0ull));
        EXPECT_EQ(memory.Reserved(), memory.Bytes().size()) << "Close gives the room back";
    }
}

// A disk of a few MiB, as small as the tests like and on every platform: the call whose room is not
// there is refused, whatever else the disk still has, and Close completes every accepted call.
TEST_F(SinkTest, ASinkOutOfRoomRefusesTheCallAndCloseCompletesTheFile) {
    for (const bool audio : {false, true}) {
        for (const std::uint64_t capacity : {1u << 20, 3u << 20}) {
            SCOPED_TRACE(testing::Message() << (audio ? "video and audio, " : "video, ") << capacity << " bytes");
            Recording rec;
            rec.hasAudio = audio;
            MemorySink memory(capacity);
            Writer writer;
            const std::string path = NewPath();
            ASSERT_EQ(Init(writer, path, rec), 0);
            IntoMemory(writer, path, memory);
            std::vector<std::vector<unsigned char>> frames;
            std::vector<unsigned char> samples;
            unsigned refused = 0;
            for (unsigned i = 0; i < 200 && refused < 3; ++i) refused += Step(writer, i, audio, frames, samples) ? 0 : 1;
            ASSERT_EQ(refused, 3u) << "the sink never filled";
            // Not a byte more than the room taken so far.
            memory.SetCapacity(std::max<std::uint64_t>(memory.Reserved(), memory.Bytes().size()));
            ASSERT_EQ(writer.Close(), 0);

            ASSERT_TRUE(testfiles::WriteFile(path, memory.Bytes()));
            const riffcheck::AviFile file = ReadValid(path);
            const auto chunks = file.ChunksWithId("00db");
            ASSERT_EQ(chunks.size(), frames.size());
            for (std::size_t i = 0; i < chunks.size(); ++i) EXPECT_TRUE(riffcheck::ReadChunkData(file, chunks[i]) == frames[i]) << i;
            const std::vector<unsigned char> found = AudioOf(file);
            EXPECT_TRUE(found == samples) << found.size() << " audio bytes, " << samples.size() << " accepted";
            EXPECT_EQ(file.avih.dwTotalFrames, frames.size());
        }
    }
}

// Where the filesystem cannot preallocate, the room is written as zero blocks behind the end (on POSIX;
// Windows filesystems all preallocate, so there the file keeps its length), and Close cuts them off.
TEST_F(SinkTest, WithoutPreallocationTheRoomIsWrittenAheadAndCutAtClose) {
    Recording rec;
    rec.hasAudio = true;
    Writer writer;
    const std::string path = NewPath();
    FileFaults::RefuseAllocation(true);
    ASSERT_EQ(Init(writer, path, rec), 0);
    std::vector<std::vector<unsigned char>> frames;
    std::vector<unsigned char> samples;
    for (unsigned i = 0; i < 6; ++i) ASSERT_TRUE(Step(writer, i, true, frames, samples));
    const auto state = AVIWriterTestAccess::Snapshot(writer);
#if defined(_WIN32)
    EXPECT_EQ(testfiles::FileSize(path), state.fileEnd);
#else
    EXPECT_GE(testfiles::FileSize(path), 16u << 20) << "the room, written ahead";
    EXPECT_EQ(testfiles::ReadBytes(path, state.fileEnd + state.diskBlockSize, 4096), std::vector<unsigned char>(4096, 0));
#endif
    ASSERT_EQ(writer.Close(), 0);
    FileFaults::Reset();
    const riffcheck::AviFile file = ReadValid(path);
    EXPECT_EQ(file.segments.back().End(), testfiles::FileSize(path)) << "nothing behind the last segment";
    EXPECT_EQ(file.ChunksWithId("00db").size(), frames.size());
}

}  // namespace
}  // namespace writertest
