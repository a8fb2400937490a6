// A power loss at any moment of Close: the file-API calls of Close are recorded through the seam, and
// every file the device could hold at each point is built (what the last completed flush made durable,
// plus any subset of the 4 KiB sectors written since). Each is either the finished file or a recording
// that repair completes with every chunk that was on disk when Close began.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "WriterFixture.h"
#include "avi/Recovery.h"
#include "support/RealReaders.h"

namespace writertest {
namespace {

constexpr std::uint64_t kSector = 4096;

// What Close asked of the file, in order.
struct Journal final : FileFaults::Journal {
    struct Op {
        enum Kind { kWrite, kFlush, kCut } kind;
        std::uint64_t offset = 0;  // a write's, or the length a cut leaves
        std::vector<unsigned char> bytes;
    };
    std::vector<Op> ops;
    void Wrote(HANDLE, std::uint64_t inOffset, const void* inData, std::uint64_t inSize) override {
        const auto* bytes = static_cast<const unsigned char*>(inData);
        ops.push_back({Op::kWrite, inOffset, {bytes, bytes + inSize}});
    }
    void Flushed(HANDLE) override { ops.push_back({Op::kFlush, 0, {}}); }
    void Cut(HANDLE, std::uint64_t inLength) override { ops.push_back({Op::kCut, inLength, {}}); }
};

void Apply(std::vector<unsigned char>& ioFile, const Journal::Op& inOp) {
    if (inOp.kind == Journal::Op::kCut) {
        ioFile.resize(inOp.offset);
    } else if (inOp.kind == Journal::Op::kWrite) {
        if (ioFile.size() < inOp.offset + inOp.bytes.size()) ioFile.resize(inOp.offset + inOp.bytes.size());
        std::copy(inOp.bytes.begin(), inOp.bytes.end(), ioFile.begin() + static_cast<std::ptrdiff_t>(inOp.offset));
    }
}

// The frames and audio a file holds, by the project's parser.
struct Content {
    std::vector<std::vector<unsigned char>> frames;
    std::vector<unsigned char> audio;
};
Content ContentOf(const riffcheck::AviFile& inFile) {
    Content content;
    for (const auto& chunk : inFile.ChunksWithId("00db")) content.frames.push_back(riffcheck::ReadChunkData(inFile, chunk));
    content.audio = AudioOf(inFile);
    return content;
}

class DurabilityTest : public WriterTest {
protected:
    // The file at inPath, finished (whole) or repaired into one; false with a reason when neither.
    static bool Finish(const std::string& inPath, Content& outContent, std::string& outWhy) {
        riffcheck::AviFile file = riffcheck::ReadAvi(inPath);
        if (!file.avih.present) {
            const auto repaired = RepairRecording(quillon::FromUTF8(inPath), false);
            if (repaired.status != AVIWriter::RepairStatus::kRepaired) {
                outWhy = "repair refuses it (" + std::to_string(static_cast<int>(repaired.status)) + ")";
                return false;
            }
            file = riffcheck::ReadAvi(inPath);
        }
        const auto problems = riffcheck::ValidateAvi(file);
        if (!problems.empty()) {
            outWhy = riffcheck::JoinProblems(problems);
            return false;
        }
        outContent = ContentOf(file);
        return true;
    }
};

TEST_F(DurabilityTest, APowerLossDuringCloseLeavesTheFinishedFileOrOneRepairCompletes) {
#if defined(_WIN32)
    GTEST_SKIP() << "the seam's journal follows the POSIX file API";
#else
    struct Case {
        const char* what;
        bool audio;
        std::uint32_t stagedAtClose;  // audio bytes Close writes as a last chunk
    };
    for (const Case& c : {Case{"video", false, 0}, Case{"video and audio, some staged", true, 6000}}) {
        SCOPED_TRACE(c.what);
        Recording rec;
        rec.hasAudio = c.audio;
        Writer writer;
        const std::string path = NewPath();
        ASSERT_EQ(Init(writer, path, rec), 0);
        for (unsigned i = 0; i < 6; ++i) {
            ASSERT_EQ(WriteFrame(writer, 20000 + 4099 * i, 4096, i), 0);
            if (c.audio) {
                std::vector<unsigned char> audio(48000 * 4 / 3, static_cast<unsigned char>(i + 1));
                ASSERT_EQ(writer.WriteAudio(audio.data(), static_cast<unsigned>(audio.size())), 0);
            }
        }
        if (c.stagedAtClose != 0) {
            std::vector<unsigned char> staged(c.stagedAtClose, 0x5A);
            ASSERT_EQ(writer.WriteAudio(staged.data(), c.stagedAtClose), 0);
        }
        // What a crash before Close would keep: the baseline every power loss in Close must reach.
        const std::vector<unsigned char> before = testfiles::ReadBytes(path, 0, ~0ull);
        const std::string scratch = NewPath();
        ASSERT_TRUE(testfiles::WriteFile(scratch, before));
        Content kept;
        std::string why;
        ASSERT_TRUE(Finish(scratch, kept, why)) << why;
        // The held block of the last chunk is not on disk before Close: with audio that chunk is audio.
        ASSERT_EQ(kept.frames.size(), c.audio ? 6u : 5u);

        Journal journal;
        FileFaults::SetJournal(&journal);
        ASSERT_GE(writer.Close(), 0);
        FileFaults::SetJournal(nullptr);
        Content whole;
        ASSERT_TRUE(Finish(path, whole, why)) << why;
        ASSERT_EQ(std::count_if(journal.ops.begin(), journal.ops.end(),
                                [](const Journal::Op& inOp) { return inOp.kind == Journal::Op::kFlush; }),
                  3)
            << "data and indexes, then sizes and header, then the mark";
        EXPECT_EQ(journal.ops.back().kind, Journal::Op::kFlush) << "Close returns after its last flush";

        std::vector<unsigned char> durable = before;
        std::size_t pendingFrom = 0;
        std::mt19937 random(7);
        for (std::size_t point = 0; point <= journal.ops.size(); ++point) {
            // Lost: the ops after the last flush completed by this point; the cache holds them all.
            std::vector<unsigned char> cached = durable;
            for (std::size_t i = pendingFrom; i < point; ++i) Apply(cached, journal.ops[i]);
            std::vector<std::uint64_t> sectors;
            bool cutPending = false;
            std::uint64_t cutTo = 0;
            for (std::size_t i = pendingFrom; i < point; ++i) {
                const Journal::Op& op = journal.ops[i];
                if (op.kind == Journal::Op::kCut) cutPending = true, cutTo = op.offset;
                if (op.kind != Journal::Op::kWrite || op.bytes.empty()) continue;
                for (std::uint64_t s = op.offset / kSector; s * kSector < op.offset + op.bytes.size(); ++s) sectors.push_back(s);
            }
            std::sort(sectors.begin(), sectors.end());
            sectors.erase(std::unique(sectors.begin(), sectors.end()), sectors.end());

            // None of them, all of them, and torn subsets.
            for (int subset = 0; subset < (sectors.empty() && !cutPending ? 1 : 10); ++subset) {
                SCOPED_TRACE(testing::Message() << "power lost after call " << point << " of " << journal.ops.size()
                                                << ", subset " << subset << " of " << sectors.size() << " sectors");
                std::vector<unsigned char> image = durable;
                for (const std::uint64_t s : sectors) {
                    const bool landed = subset == 1 || (subset > 1 && random() % 2 == 0);
                    if (!landed) continue;
                    const std::uint64_t from = s * kSector, to = std::min<std::uint64_t>(from + kSector, cached.size());
                    if (from >= to) continue;
                    if (image.size() < to) image.resize(to);
                    std::copy(cached.begin() + static_cast<std::ptrdiff_t>(from), cached.begin() + static_cast<std::ptrdiff_t>(to),
                              image.begin() + static_cast<std::ptrdiff_t>(from));
                }
                if (cutPending && subset % 2 == 1) image.resize(cutTo);
                ASSERT_TRUE(testfiles::WriteFile(scratch, image));
                Content found;
                ASSERT_TRUE(Finish(scratch, found, why)) << why;
                ASSERT_GE(found.frames.size(), kept.frames.size());
                EXPECT_TRUE(std::equal(kept.frames.begin(), kept.frames.end(), found.frames.begin()))
                    << "a frame on disk before Close is lost";
                EXPECT_TRUE(found.audio.size() >= kept.audio.size() &&
                            std::equal(kept.audio.begin(), kept.audio.end(), found.audio.begin()))
                    << "audio on disk before Close is lost";
                if (found.frames.size() > kept.frames.size()) {
                    EXPECT_EQ(found.frames, whole.frames);
                }
            }
            if (point < journal.ops.size() && journal.ops[point].kind == Journal::Op::kFlush) {
                durable = cached;
                Apply(durable, journal.ops[point]);
                pendingFrom = point + 1;
            }
        }
        if (realreaders::Available()) {
            const realreaders::FrameMd5Result packets = realreaders::FrameMd5(path);
            ASSERT_TRUE(packets.ok) << packets.error;
        }
    }
#endif
}

}  // namespace
}  // namespace writertest
