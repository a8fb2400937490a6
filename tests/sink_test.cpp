// The writer against the in-memory sink: the layout does not depend on where units go, and a sink
// that runs out of room refuses the call that cannot be kept, on every platform, while Close completes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#if defined(__linux__)
#include <linux/magic.h>
#include <sys/vfs.h>
#endif
#if !defined(_WIN32)
#include <sys/wait.h>
#include <unistd.h>
#endif

#include "WriterFixture.h"
#include "platform/PathUnits.h"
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

// Threads of this process; 0 where the system does not list them.
std::size_t Threads() {
    std::size_t count = 0;
#if defined(__linux__)
    for (auto it = std::filesystem::directory_iterator("/proc/self/task"); it != std::filesystem::directory_iterator(); ++it)
        ++count;
#endif
    return count;
}

// A unit's work: where it ran, and that it ran to its end, long enough to outlast a failing write.
struct Probe final : AVIWriter::Sink::Work {
    void Run() override {
        thread = std::this_thread::get_id();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        done = true;
    }
    std::thread::id thread;
    std::atomic<bool> done{false};
};

// Below the size of a write in flight, a unit's work runs on the sink's helper thread while the calling
// thread writes (on Windows, where every write is synchronous, at every size from the same threshold),
// and the call returns only with both done, also when the write fails; small units, and a sink refused a
// thread, run it on the calling thread. The thread is made at its first use and goes with the sink.
TEST_F(WriterTest, ASinkRunsAUnitsWorkBesideItsWriteAndReturnsWithBothDone) {
#if defined(__linux__)
    struct statfs volume {};
    ASSERT_EQ(statfs(testfiles::ScratchDir().c_str(), &volume), 0);
    if (volume.f_type == TMPFS_MAGIC) GTEST_SKIP() << "on a memory filesystem the work follows the write";
#endif
    constexpr std::uint32_t kKiB = 1024;
    struct Case {
        const char* name;
        std::uint32_t bytes;
        bool refused;          // the sink may make no thread
        std::uint32_t failing; // ~0u: the write goes through; else it fails after these bytes
        bool beside;           // the work runs on the helper thread
    } const cases[] = {
        {"small unit", 256 * kKiB, false, ~0u, false},
        {"from the threshold", 512 * kKiB, false, ~0u, true},
        {"1 MiB", 1024 * kKiB, false, ~0u, true},
        {"no thread to be had", 1024 * kKiB, true, ~0u, false},
        {"a failing write", 1024 * kKiB, false, 0, true},
        {"a write failing after a block", 1024 * kKiB, false, 4 * kKiB, true},
    };
    HostBuffer unit(1024 * kKiB, 4096);
    unit.Fill(unit.size(), 7);
    const std::vector<unsigned char> bytes(unit.data(), unit.data() + unit.size());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Per case: a sanitizer's runtime may start a thread of its own with the first thread made.
        const std::size_t before = Threads();
        const std::string path = NewPath("bin");
        FileFaults::Reset();
        FileFaults::RefuseHelperThread(c.refused);
        std::unique_ptr<AVIWriter::Sink> sink = AVIWriter::CreateFileSink(AVIWriter::PathUnits(quillon::FromUTF8(path)), true);
        ASSERT_NE(sink, nullptr);
        const AVIWriter::GatherPiece piece{unit.data(), c.bytes};
        if (c.failing != ~0u) FileFaults::FailCalls(1, 1, c.failing);
        Probe work;
        errno = 0;
        const bool placed = sink->PlaceWhile(0, &piece, 1, work);
        EXPECT_EQ(placed, c.failing == ~0u);
#if !defined(_WIN32)
        if (!placed) {
            EXPECT_EQ(errno, ENOSPC) << "why the write failed";
        }
#endif
        EXPECT_TRUE(work.done) << "the call returned before its work";
        EXPECT_EQ(work.thread != std::this_thread::get_id(), c.beside);
        const std::size_t during = Threads();
        if (!c.beside) {
            EXPECT_EQ(during, before) << "a thread made where none was needed";
        }
        // The sink writes on as before, its next unit over whatever the failed one left.
        FileFaults::Reset();
        Probe next;
        ASSERT_TRUE(sink->PlaceWhile(0, &piece, 1, next));
        EXPECT_TRUE(next.done);
        sink.reset();
        EXPECT_EQ(Threads(), during - (c.beside && during != 0 ? 1 : 0)) << "the helper thread outlived its sink";
        EXPECT_TRUE(testfiles::ReadBytes(path, 0, ~0ull) ==
                    std::vector<unsigned char>(bytes.begin(), bytes.begin() + c.bytes));
    }
}

#if !defined(_WIN32)
// A host that forks and records on in the child: the helper thread stayed with the parent, so the child
// runs the work itself instead of waiting for a thread it does not have.
TEST_F(WriterTest, AChildForkedAfterTheHelperThreadWasMadeRunsTheWorkItself) {
#if defined(__linux__)
    struct statfs volume {};
    ASSERT_EQ(statfs(testfiles::ScratchDir().c_str(), &volume), 0);
    if (volume.f_type == TMPFS_MAGIC) GTEST_SKIP() << "on a memory filesystem the work follows the write";
#endif
    HostBuffer unit(1024 * 1024, 4096);
    unit.Fill(unit.size(), 9);
    const std::string path = NewPath("bin");
    std::unique_ptr<AVIWriter::Sink> sink = AVIWriter::CreateFileSink(AVIWriter::PathUnits(quillon::FromUTF8(path)), true);
    ASSERT_NE(sink, nullptr);
    const AVIWriter::GatherPiece piece{unit.data(), static_cast<std::uint32_t>(unit.size())};
    Probe first;
    ASSERT_TRUE(sink->PlaceWhile(0, &piece, 1, first));
    ASSERT_NE(first.thread, std::this_thread::get_id()) << "the first unit made no helper thread";

    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        alarm(30);  // a child waiting for the parent's thread ends here instead of hanging the suite
        Probe next;
        const bool placed = sink->PlaceWhile(unit.size(), &piece, 1, next);
        const bool itself = next.done && next.thread == std::this_thread::get_id();
        sink.reset();
        _exit(placed && itself ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << (WIFSIGNALED(status) ? "the child was stopped by signal " + std::to_string(WTERMSIG(status)) : "the child failed");
    // The parent's thread serves it as before.
    Probe again;
    ASSERT_TRUE(sink->PlaceWhile(2 * unit.size(), &piece, 1, again));
    EXPECT_NE(again.thread, std::this_thread::get_id());
    sink.reset();
    EXPECT_EQ(testfiles::ReadBytes(path, 0, ~0ull).size(), 3 * unit.size());
}
#endif

}  // namespace
}  // namespace writertest
