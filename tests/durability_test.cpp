// A power loss at any moment: the file-API calls are recorded through the seam, and every file the
// device could hold at each point is built (what the last completed flush made durable, plus any subset
// of the 4 KiB sectors written since, the file's length over the lost ones or not). Each must finish,
// as it is or through repair, with every call the last completed flush covers.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <random>

#include "WriterAccess.h"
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

// Every file a power loss could leave, from inBefore (durable when the journal began) on: after each
// record, none, all, and random subsets of the sectors written since the last completed flush, half of
// them with the length the lost writes gave the file. inImage gets the point (records done) and the file.
void ForEachLossImage(const std::vector<unsigned char>& inBefore, const Journal& inJournal,
                      const std::function<void(std::size_t, const std::vector<unsigned char>&)>& inImage) {
    std::vector<unsigned char> durable = inBefore;
    std::size_t pendingFrom = 0;
    std::mt19937 random(7);
    for (std::size_t point = 0; point <= inJournal.ops.size(); ++point) {
        // Lost: the ops after the last flush completed by this point; the cache holds them all.
        std::vector<unsigned char> cached = durable;
        for (std::size_t i = pendingFrom; i < point; ++i) Apply(cached, inJournal.ops[i]);
        std::vector<std::uint64_t> sectors;
        bool cutPending = false;
        std::uint64_t cutTo = 0;
        for (std::size_t i = pendingFrom; i < point; ++i) {
            const Journal::Op& op = inJournal.ops[i];
            if (op.kind == Journal::Op::kCut) cutPending = true, cutTo = op.offset;
            if (op.kind != Journal::Op::kWrite || op.bytes.empty()) continue;
            for (std::uint64_t s = op.offset / kSector; s * kSector < op.offset + op.bytes.size(); ++s) sectors.push_back(s);
        }
        std::sort(sectors.begin(), sectors.end());
        sectors.erase(std::unique(sectors.begin(), sectors.end()), sectors.end());

        for (int subset = 0; subset < (sectors.empty() && !cutPending ? 1 : 10); ++subset) {
            SCOPED_TRACE(testing::Message() << "power lost after call " << point << " of " << inJournal.ops.size()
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
            // The length landed, the data behind the old end not (zeros there).
            if (subset > 1 && subset % 2 == 0 && image.size() < cached.size()) image.resize(cached.size());
            if (cutPending && subset % 2 == 1) image.resize(cutTo);
            inImage(point, image);
            if (testing::Test::HasFatalFailure()) return;
        }
        if (point < inJournal.ops.size() && inJournal.ops[point].kind == Journal::Op::kFlush) {
            durable = cached;
            Apply(durable, inJournal.ops[point]);
            pendingFrom = point + 1;
        }
    }
}

// inPrefix's elements are the first of inAll's, equal.
template <typename T>
bool StartsWith(const std::vector<T>& inAll, const std::vector<T>& inPrefix) {
    return inAll.size() >= inPrefix.size() && std::equal(inPrefix.begin(), inPrefix.end(), inAll.begin());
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

        ForEachLossImage(before, journal, [&](std::size_t, const std::vector<unsigned char>& inImage) {
            ASSERT_TRUE(testfiles::WriteFile(scratch, inImage));
            Content found;
            ASSERT_TRUE(Finish(scratch, found, why)) << why;
            ASSERT_GE(found.frames.size(), kept.frames.size());
            EXPECT_TRUE(StartsWith(found.frames, kept.frames)) << "a frame on disk before Close is lost";
            EXPECT_TRUE(StartsWith(found.audio, kept.audio)) << "audio on disk before Close is lost";
            if (found.frames.size() > kept.frames.size()) {
                EXPECT_EQ(found.frames, whole.frames);
            }
        });
        if (realreaders::Available()) {
            const realreaders::FrameMd5Result packets = realreaders::FrameMd5(path);
            ASSERT_TRUE(packets.ok) << packets.error;
        }
    }
#endif
}

TEST_F(DurabilityTest, APowerLossDuringTheRecordingKeepsEveryCallBeforeTheLastSync) {
#if defined(_WIN32)
    GTEST_SKIP() << "the seam's journal follows the POSIX file API";
#else
    // Frames whose padded size ends at every even residue of the last 32 bytes of a unit, odd and even,
    // one and two units long; with audio behind each, staged and in full chunks, or none; a rollover; a
    // Sync after every third call. Whatever the device holds after a loss repairs to every call before
    // the last Sync that returned 0, byte for byte, and to nothing those calls did not hand over.
    for (const bool withAudio : {true, false}) {
        SCOPED_TRACE(withAudio ? "video and audio" : "video: each Sync writes the held block alone");
        Recording rec;
        rec.alignment = 8192;  // two disk blocks: the held block is half a unit
        rec.blockSize = 4096;
        rec.hasAudio = withAudio;
        Writer writer;
        const std::string path = NewPath();
        Journal journal;
        FileFaults::SetJournal(&journal);
        ASSERT_EQ(Init(writer, path, rec), 0);

        struct Synced {
            std::size_t records;  // journal records up to and including the Sync's flush
            std::size_t frames, audioBytes;
        };
        std::vector<Synced> synced;
        Content accepted;
        unsigned calls = 0;
        const auto maybeSync = [&] {
            if (++calls % 3 != 0) return;
            ASSERT_EQ(writer.Sync(), 0);
            synced.push_back({journal.ops.size(), accepted.frames.size(), accepted.audio.size()});
        };
        unsigned seed = 0;
        for (std::uint32_t padded = rec.alignment - 32; padded <= rec.alignment; padded += 2) {
            for (const std::uint32_t size : {padded - 1, padded + rec.alignment}) {
                ASSERT_EQ(WriteFrame(writer, size, rec.alignment, seed), 0);
                std::vector<unsigned char> frame(size);  // HostBuffer's pattern
                for (std::size_t b = 0; b < size; ++b) frame[b] = static_cast<unsigned char>(b * 31 + seed * 7 + 1);
                accepted.frames.push_back(std::move(frame));
                ++seed;
                maybeSync();
                if (!withAudio) continue;
                std::vector<unsigned char> audio(48000 * 4 / 8 + 4 * seed);  // an eighth of a second and a bit
                for (std::size_t b = 0; b < audio.size(); ++b) audio[b] = static_cast<unsigned char>(seed * 7 + b * 3);
                ASSERT_EQ(writer.WriteAudio(audio.data(), static_cast<unsigned>(audio.size())), 0);
                accepted.audio.insert(accepted.audio.end(), audio.begin(), audio.end());
                maybeSync();
            }
            if (padded == rec.alignment - 16) {
                ASSERT_EQ(AVIWriterTestAccess::FinishSegment(writer, true), 0);
            }
        }
        FileFaults::SetJournal(nullptr);
        ASSERT_GE(AVIWriterTestAccess::Snapshot(writer).segmentNumber, 2u);
        ASSERT_GE(writer.Close(), 0);

        const std::string scratch = NewPath();
        std::size_t checked = 0;
        ForEachLossImage({}, journal, [&](std::size_t inPoint, const std::vector<unsigned char>& inImage) {
            const Synced* last = nullptr;
            for (const Synced& s : synced) {
                if (s.records <= inPoint) last = &s;
            }
            if (last == nullptr) return;  // nothing was promised yet
            ASSERT_TRUE(testfiles::WriteFile(scratch, inImage));
            Content found;
            std::string why;
            ASSERT_TRUE(Finish(scratch, found, why)) << why;
            ++checked;
            const std::vector<std::vector<unsigned char>> promisedFrames(accepted.frames.begin(),
                                                                         accepted.frames.begin() + last->frames);
            const std::vector<unsigned char> promisedAudio(accepted.audio.begin(), accepted.audio.begin() + last->audioBytes);
            EXPECT_TRUE(StartsWith(found.frames, promisedFrames))
                << found.frames.size() << " frames kept, " << last->frames << " synced";
            EXPECT_TRUE(StartsWith(found.audio, promisedAudio))
                << found.audio.size() << " audio bytes kept, " << last->audioBytes << " synced";
            EXPECT_TRUE(StartsWith(accepted.frames, found.frames)) << "a frame kept that was not handed over";
            EXPECT_TRUE(StartsWith(accepted.audio, found.audio)) << "audio kept that was not handed over";
        });
        EXPECT_GT(checked, synced.size());
    }
#endif
}

TEST_F(DurabilityTest, ASyncThatFailsReturnsMinusOneAndTheRecordingGoesOn) {
    // Each of a Sync's file-API calls fails in turn (placing the staged audio, writing the held block,
    // the flush): Sync says so, and the recording goes on to a file with every call that returned 0.
    for (const bool withAudio : {true, false}) {
        for (std::uint64_t failing = 1;; ++failing) {
            SCOPED_TRACE(testing::Message() << (withAudio ? "video and audio" : "video") << ", call " << failing);
            ASSERT_LT(failing, 16u) << "a Sync of a few calls";
            Recording rec;
            rec.hasAudio = withAudio;
            Writer writer;
            const std::string path = NewPath();
            ASSERT_EQ(Init(writer, path, rec), 0);
            std::vector<unsigned char> audio(6000, 0x3C);
            ASSERT_EQ(WriteFrame(writer, 5001, rec.alignment, 0), 0);
            if (withAudio) {
                ASSERT_EQ(writer.WriteAudio(audio.data(), static_cast<unsigned>(audio.size())), 0);
            }
            FileFaults::FailCall(failing);
            const int synced = writer.Sync();
            FileFaults::Reset();
            ASSERT_EQ(WriteFrame(writer, 7000, rec.alignment, 1), 0);
            if (withAudio) {
                ASSERT_EQ(writer.WriteAudio(audio.data(), static_cast<unsigned>(audio.size())), 0);
            }
            ASSERT_GE(writer.Close(), 0);
            const riffcheck::AviFile file = ReadValid(path);
            EXPECT_EQ(file.ChunksWithId("00db").size(), 2u);
            EXPECT_EQ(AudioOf(file).size(), withAudio ? 2 * audio.size() : 0u);
            if (synced == 0) break;
            EXPECT_EQ(synced, -1);
        }
    }
}

}  // namespace
}  // namespace writertest
