// Crash recovery: recordings cut short by a kill, a failing device or a damaged record, then repaired.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>
#if !defined(_WIN32)
#include <sys/wait.h>
#endif

#include <functional>

#include "ByteView.h"
#include "WriterFixture.h"
#include "avi/Recovery.h"
#include "support/RealReaders.h"

namespace writertest {
namespace {

using AVIWriter::RepairRecording;
using AVIWriter::RepairStatus;

// A deterministic capture: frames of one size, audio after each frame.
struct Capture {
    std::uint32_t alignment = 65536;
    std::uint32_t blockSize = 4096;
    std::uint32_t frameBytes = 100000;
    unsigned frames = 12;
    std::uint32_t audioPerFrame = 48000 * 4 / 25;  // 48 kHz stereo 16-bit at 25 frames per second
};

// A chunk of a file: where its data ends and the checksum of its data.
struct Chunk {
    std::uint64_t dataEnd;
    std::string md5;
};

class RecoveryTest : public WriterTest {
protected:
    Recording Describe(const Capture& inCapture) const {
        Recording rec;
        rec.alignment = inCapture.alignment;
        rec.blockSize = inCapture.blockSize;
        rec.hasAudio = true;
        rec.width = 320;
        rec.height = 240;
        return rec;
    }

    // Runs the capture; inBeforeEachCall (may be empty) runs before every write and positioning.
    void Run(const Capture& inCapture, const std::string& inPath, bool inClose) {
        Writer writer;
        ASSERT_GE(Init(writer, inPath, Describe(inCapture)), 0);
        mWriter = &writer;
        const std::uint32_t buffer = (inCapture.frameBytes + 21 + inCapture.alignment - 1) / inCapture.alignment *
                                     inCapture.alignment;
        HostBuffer frame(buffer, inCapture.alignment);
        std::vector<unsigned char> audio(inCapture.audioPerFrame);
        for (unsigned i = 0; i < inCapture.frames; ++i) {
            frame.Fill(inCapture.frameBytes, i);
            if (writer.WriteVideo(frame.data(), inCapture.frameBytes, buffer) != 0) break;
            for (std::size_t b = 0; b < audio.size(); ++b) audio[b] = static_cast<unsigned char>(i * 3 + b * 5);
            if (writer.WriteAudio(audio.data(), inCapture.audioPerFrame) != 0) break;
        }
        if (inClose) {
            EXPECT_GE(writer.Close(), 0);
        }
        mWriter = nullptr;
    }

    struct FileChunks {
        std::vector<Chunk> video, audio;
    };
    // Every stream chunk of a valid file, read once.
    static FileChunks ReadChunks(const std::string& inPath) {
        const riffcheck::AviFile file = ReadValid(inPath);
        FileChunks chunks;
        for (const auto& [id, list] : {std::pair{"00db", &chunks.video}, std::pair{"01wb", &chunks.audio}}) {
            for (const auto& chunk : file.ChunksWithId(id))
                list->push_back({chunk.dataOffset + chunk.size, realreaders::Md5Hex(riffcheck::ReadChunkData(file, chunk))});
        }
        return chunks;
    }

    // The repaired file holds exactly the reference's chunks that lay whole in the cut file.
    static void ExpectRepairedPrefix(const FileChunks& inReference, const FileChunks& inRepaired,
                                     std::uint64_t inCutLength) {
        const auto expect = [inCutLength](const std::vector<Chunk>& inAll, const std::vector<Chunk>& inKept,
                                          const char* inWhat) {
            std::vector<std::string> expected, found;
            for (const Chunk& chunk : inAll) {
                if (chunk.dataEnd <= inCutLength) expected.push_back(chunk.md5);
            }
            for (const Chunk& chunk : inKept) found.push_back(chunk.md5);
            EXPECT_EQ(found, expected) << inWhat << ": kept chunks are the reference's, byte for byte";
        };
        expect(inReference.video, inRepaired.video, "video");
        expect(inReference.audio, inRepaired.audio, "audio");
    }

public:
    Writer* mWriter = nullptr;  // the capture in progress, for a kill hook
};

TEST_F(RecoveryTest, RecordingsCutByAFailingDeviceAreCompleted) {
    const Capture capture;
    const std::string referencePath = NewPath();
    Run(capture, referencePath, true);
    const FileChunks reference = ReadChunks(referencePath);
    FileFaults::Reset();
    Run(capture, NewPath(), false);
    const std::uint64_t calls = FileFaults::CallCount();
    // From the first frame to Close: every call from N on fails, and the writer is
    // dropped without Close, as a crash leaves it.
    std::uint64_t initCalls = 0;
    {
        Writer writer;
        FileFaults::Reset();
        ASSERT_GE(Init(writer, NewPath(), Describe(capture)), 0);
        initCalls = FileFaults::CallCount();
    }
    const std::uint64_t first = initCalls + 1;
    for (std::uint64_t cut : std::vector<std::uint64_t>{first, first + 1, first + 2, first + 6, first + 11, first + 17,
                                                         calls / 2, calls - 1, calls}) {
        SCOPED_TRACE(cut);
        const std::string path = NewPath();
        FileFaults::FailFrom(cut);
        Run(capture, path, false);
        FileFaults::Reset();
        const std::uint64_t cutLength = testfiles::FileSize(path);
        const auto result = RepairRecording(quillon::FromUTF8(path), false);
        ASSERT_EQ(result.status, RepairStatus::kRepaired);
        EXPECT_EQ(result.summary.originalLength, cutLength);
        EXPECT_EQ(result.summary.repairedLength, testfiles::FileSize(path));
        ExpectRepairedPrefix(reference, ReadChunks(path), cutLength);
        EXPECT_EQ(RepairRecording(quillon::FromUTF8(path), false).status, RepairStatus::kAlreadyComplete);
    }
}

TEST_F(RecoveryTest, DryRunReportsAndChangesNothing) {
    Capture capture;
    const std::string path = NewPath();
    FileFaults::FailFrom(30);
    Run(capture, path, false);
    FileFaults::Reset();
    const auto before = testfiles::ReadBytes(path, 0, testfiles::FileSize(path));
    const auto result = RepairRecording(quillon::FromUTF8(path), true);
    EXPECT_EQ(result.status, RepairStatus::kWouldRepair);
    EXPECT_GT(result.summary.videoFrames, 0u);
    EXPECT_EQ(result.summary.segments, 1u);
    EXPECT_EQ(testfiles::ReadBytes(path, 0, testfiles::FileSize(path)), before);
}

TEST_F(RecoveryTest, OddFramesKeepTheirTrueSizeAndAZeroPadByte) {
    Capture capture;
    capture.frameBytes = 100001;
    capture.frames = 4;
    const std::string referencePath = NewPath();
    Run(capture, referencePath, true);
    const FileChunks reference = ReadChunks(referencePath);
    const std::string unclosed = NewPath();
    Run(capture, unclosed, false);
    // Behind a frame's data, with and without its pad byte, and where the crash left the recording.
    const std::uint64_t frameEnd = reference.video.at(2).dataEnd;
    for (std::uint64_t cut : {frameEnd, frameEnd + 1, testfiles::FileSize(unclosed)}) {
        SCOPED_TRACE(cut);
        const std::string path = NewPath();
        ASSERT_TRUE(testfiles::WriteFile(path, testfiles::ReadBytes(unclosed, 0, cut)));
        ASSERT_EQ(RepairRecording(quillon::FromUTF8(path), false).status, RepairStatus::kRepaired);
        // Validation covers the pad bytes and the largest frame as the suggested buffer size.
        const riffcheck::AviFile file = ReadValid(path);
        for (const auto& chunk : file.ChunksWithId("00db")) EXPECT_EQ(chunk.size, capture.frameBytes);
        ExpectRepairedPrefix(reference, ReadChunks(path), cut);
    }
}

TEST_F(RecoveryTest, FilesItCannotRepairAreRefusedUntouched) {
    Capture capture;
    capture.frames = 3;
    const std::uint32_t reserve = 5 * 65536;
    struct Case {
        const char* what;
        RepairStatus status;
        std::function<void(const std::string&)> make;
    };
    const auto interrupted = [&](const std::string& inPath) {
        FileFaults::FailFrom(12);
        Run(capture, inPath, false);
        FileFaults::Reset();
    };
    const std::vector<Case> cases = {
        {"a complete file", RepairStatus::kAlreadyComplete, [&](const std::string& p) { Run(capture, p, true); }},
        {"no recovery record", RepairStatus::kNoRecord,
         [&](const std::string& p) { testfiles::WriteFile(p, std::vector<uint8_t>(reserve + 65536, 0)); }},
        {"a short file of something else", RepairStatus::kNoRecord,
         [&](const std::string& p) { testfiles::WriteFile(p, std::vector<uint8_t>(1000, 'x')); }},
        {"a recording cut before its first block", RepairStatus::kTruncatedFirstBlock,
         [&](const std::string& p) {
             interrupted(p);
             testfiles::WriteFile(p, testfiles::ReadBytes(p, 0, reserve - 4096));
         }},
        {"a record with a bad checksum", RepairStatus::kDamagedRecord,
         [&](const std::string& p) {
             interrupted(p);
             auto bytes = testfiles::ReadBytes(p, 0, testfiles::FileSize(p));
             bytes[reserve + 8 + 20] ^= 0x40;
             testfiles::WriteFile(p, bytes);
         }},
        {"a truncated first block", RepairStatus::kTruncatedFirstBlock,
         [&](const std::string& p) {
             interrupted(p);
             auto bytes = testfiles::ReadBytes(p, 0, reserve + 40);
             testfiles::WriteFile(p, bytes);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = NewPath();
        c.make(path);
        const auto before = testfiles::ReadBytes(path, 0, testfiles::FileSize(path));
        EXPECT_EQ(RepairRecording(quillon::FromUTF8(path), false).status, c.status);
        EXPECT_EQ(testfiles::ReadBytes(path, 0, testfiles::FileSize(path)), before);
    }
}

// Kills a real recording process at the first write or positioning where inWhen holds.
struct KillPoint {
    const char* name;
    Capture capture;
    std::function<bool(const AVIWriterTestAccess::State&)> when;
};

class KillTest : public RecoveryTest, public ::testing::WithParamInterface<KillPoint> {};

Capture ManyAudioChunks() {
    Capture capture;
    capture.frames = 60;  // two and a half seconds: two full audio chunks on the way
    return capture;
}

Capture Rollover() {
    Capture capture;
    capture.alignment = 4096;
    capture.frameBytes = 64 << 20;  // 64 MiB frames fill the first segment in 16
    capture.frames = 18;
    capture.audioPerFrame = 48000 * 4;
    return capture;
}

TEST_P(KillTest, KilledRecordingIsRepairedWithEveryChunkWrittenBeforeTheKill) {
#if defined(_WIN32)
    GTEST_SKIP() << "kills a forked child mid-recording; Windows has no fork";
#else
    const KillPoint& point = GetParam();
    const std::string referencePath = NewPath();
    Run(point.capture, referencePath, true);
    const FileChunks reference = ReadChunks(referencePath);
    testfiles::RemoveFile(referencePath);
    const std::string path = NewPath();
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        static const KillPoint* sPoint = &point;
        static RecoveryTest* sTest = this;
        FileFaults::SetCallHook(
            [](std::uint64_t, void*) {
                if (sTest->mWriter != nullptr && sPoint->when(AVIWriterTestAccess::Snapshot(*sTest->mWriter)))
                    ::kill(::getpid(), SIGKILL);
            },
            nullptr);
        Run(point.capture, path, true);
        ::_exit(0);  // the kill point was never reached
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the recording was killed";

    const std::uint64_t cutLength = testfiles::FileSize(path);
    ASSERT_EQ(RepairRecording(quillon::FromUTF8(path), false).status, RepairStatus::kRepaired);
    const FileChunks repaired = ReadChunks(path);
    ExpectRepairedPrefix(reference, repaired, cutLength);
    if (!realreaders::Available()) return;
    // Real readers agree: the video packets are the kept frames, in order.
    const auto packets = realreaders::FrameMd5(path);
    ASSERT_TRUE(packets.ok) << packets.error;
    std::vector<std::string> video, kept;
    for (const auto& packet : packets.packets) {
        if (packet.stream == 0) video.push_back(packet.md5);
    }
    for (const Chunk& chunk : repaired.video) kept.push_back(chunk.md5);
    EXPECT_EQ(video, kept);
#endif
}

const KillPoint kKillPoints[] = {
    {"inside_the_first_block", Capture{}, [](const auto& s) { return s.videoFrameCount == 0; }},
    {"between_a_header_and_its_frame", Capture{}, [](const auto& s) { return s.videoIndex.size() == 5; }},
    {"in_the_middle_of_an_audio_chunk", ManyAudioChunks(), [](const auto& s) { return s.audioIndex.size() == 2; }},
    {"right_after_a_rollover", Rollover(),
     [](const auto& s) { return s.segmentNumber == 2 && s.fileEnd > s.currentRiffPatch.offset; }},
};
INSTANTIATE_TEST_SUITE_P(Points, KillTest, ::testing::ValuesIn(kKillPoints),
                         [](const auto& inInfo) { return std::string(inInfo.param.name); });

}  // namespace
}  // namespace writertest
