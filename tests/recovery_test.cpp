// Crash recovery: recordings cut short by a kill, a failing device or a damaged record, then repaired.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>
#if !defined(_WIN32)
#include <sys/wait.h>
#endif

#include <algorithm>
#include <array>
#include <cstring>
#include <fstream>
#include <functional>
#include <tuple>

#include "ByteView.h"
#include "WriterFixture.h"
#include "avi/Crc32c.h"
#include "avi/Layout.h"
#include "avi/Recovery.h"
#include "avi/Segments.h"
#include "avi/RecoveryRecord.h"
#include "avi/StreamCheck.h"
#include "support/RealReaders.h"

namespace writertest {
namespace {

using AVIWriter::RepairStatus;

// A deterministic capture: frames of one size, audio after each frame.
struct Capture {
    // Host buffers are rounded up to this size. With 65536 the first block starts at 5 * 65536,
    // the reserve that several tests below use as a fixed offset.
    std::uint32_t alignment = 65536;
    std::uint32_t blockSize = 4096;
    // With the 21 spare bytes this takes two alignment units, 131072 bytes, leaving a long stretch
    // of filler behind the frame.
    std::uint32_t frameBytes = 100000;
    unsigned frames = 12;
    // This comes to 7680 bytes. Zero makes Describe leave out the audio stream altogether.
    std::uint32_t audioPerFrame = 48000 * 4 / 25;  // 48 kHz stereo 16-bit at 25 frames per second
};

// A chunk of a file: where its data ends, where the checksum the writer stores behind it ends, and the
// MD5 of its data.
struct Chunk {
    std::uint64_t dataEnd;
    std::uint64_t checksumEnd;
    std::string md5;
};

class RecoveryTest : public WriterTest {
protected:
    // Shared by Run and by the tests that call Init alone, so both open a recording with the same
    // settings. The picture size is fixed and independent of frameBytes.
    Recording Describe(const Capture& inCapture) const {
        Recording rec;
        rec.alignment = inCapture.alignment;
        rec.blockSize = inCapture.blockSize;
        rec.hasAudio = inCapture.audioPerFrame != 0;
        rec.width = 320;
        rec.height = 240;
        return rec;
    }

    // Runs the capture; without audio per frame it has no audio stream.
    void Run(const Capture& inCapture, const std::string& inPath, bool inClose) {
        // The writer lives in this scope only. Without inClose it is destroyed with the recording
        // unfinished, which stands in for the crash.
        Writer writer;
        ASSERT_GE(Init(writer, inPath, Describe(inCapture)), 0);
        // Published only after Init has succeeded, so a hook that sees a non-null pointer never
        // inspects a writer that is still being set up.
        mWriter = &writer;
        // Both 100000 and 130000 bytes give a buffer of 131072. The first ends well before the
        // last 4096-byte block, which begins at 126976; the second ends inside it.
        const std::uint32_t buffer = (inCapture.frameBytes + 21 + inCapture.alignment - 1) / inCapture.alignment *
                                     inCapture.alignment;
        HostBuffer frame(buffer, inCapture.alignment);
        std::vector<unsigned char> audio(inCapture.audioPerFrame);
        for (unsigned i = 0; i < inCapture.frames; ++i) {
            frame.Fill(inCapture.frameBytes, i);
            // A failed write ends the capture quietly instead of failing the test, because the
            // fault tests provoke exactly that.
            if (writer.WriteVideo(frame.data(), inCapture.frameBytes, buffer) != 0) break;
            // The bytes depend only on the frame number and the position, so a repeated capture
            // can be compared with the reference by checksum.
            for (std::size_t b = 0; b < audio.size(); ++b) audio[b] = static_cast<unsigned char>(i * 3 + b * 5);
            if (!audio.empty() && writer.WriteAudio(audio.data(), inCapture.audioPerFrame) != 0) break;
        }
        if (inClose) {
            EXPECT_GE(writer.Close(), 0);
        }
        // Cleared before the writer goes out of scope, so that a hook called during its
        // destruction finds no writer.
        mWriter = nullptr;
    }

    struct FileChunks {
        std::vector<Chunk> video, audio;
    };
    // Every stream chunk of a valid file recorded at inAlignment, read once.
    static FileChunks ReadChunks(const std::string& inPath, std::uint32_t inAlignment = Capture{}.alignment) {
        const riffcheck::AviFile file = ReadValid(inPath);
        FileChunks chunks;
        for (const auto& [id, list] : {std::pair{"00db", &chunks.video}, std::pair{"01wb", &chunks.audio}}) {
            const bool video = list == &chunks.video;
            for (const auto& chunk : file.ChunksWithId(id)) {
                const std::uint32_t size = static_cast<std::uint32_t>(chunk.size);
                const AVIWriter::ChunkFraming framing = video ? AVIWriter::VideoFraming(size, size + 22)
                                                              : AVIWriter::AudioFraming(size, inAlignment);
                list->push_back({chunk.dataOffset + chunk.size, chunk.dataOffset + framing.ChecksumAt() + 4,
                                 realreaders::Md5Hex(riffcheck::ReadChunkData(file, chunk))});
            }
        }
        return chunks;
    }

    // The repaired file holds exactly the reference's chunks whose data and checksum lay in the cut file.
    static void ExpectRepairedPrefix(const FileChunks& inReference, const FileChunks& inRepaired,
                                     std::uint64_t inCutLength) {
        const auto expect = [inCutLength](const std::vector<Chunk>& inAll, const std::vector<Chunk>& inKept,
                                          const char* inWhat) {
            std::vector<std::string> expected, found;
            for (const Chunk& chunk : inAll) {
                if (chunk.checksumEnd <= inCutLength) expected.push_back(chunk.md5);
            }
            for (const Chunk& chunk : inKept) found.push_back(chunk.md5);
            EXPECT_EQ(found, expected) << inWhat << ": kept chunks are the reference's, byte for byte";
        };
        expect(inReference.video, inRepaired.video, "video");
        expect(inReference.audio, inRepaired.audio, "audio");
    }

public:
    // Public because the hook in the kill test reaches it through a RecoveryTest pointer, which a
    // derived class may not do with a protected member.
    Writer* mWriter = nullptr;  // the capture in progress, for a kill hook
};

TEST_F(RecoveryTest, RecordingsCutByAFailingDeviceAreCompleted) {
    const Capture capture;
    const std::string referencePath = NewPath();
    Run(capture, referencePath, true);
    const FileChunks reference = ReadChunks(referencePath);
    // Counting restarts here so that the total below belongs to this one unclosed capture and not
    // to the reference run.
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
        // Taken while the writer is still alive, so the count holds the calls of Init and none
        // that its destruction might make.
        initCalls = FileFaults::CallCount();
    }
    // The first call after Init. An earlier failure would make Init itself fail, and Run treats
    // that as a test failure.
    const std::uint64_t first = initCalls + 1;
    // The cuts are dense just after Init, where the first block and the first frames are written,
    // then one falls halfway and two at the very end.
    for (std::uint64_t cut : std::vector<std::uint64_t>{first, first + 1, first + 2, first + 6, first + 11, first + 17,
                                                         calls / 2, calls - 1, calls}) {
        SCOPED_TRACE(cut);
        const std::string path = NewPath();
        FileFaults::FailFrom(cut);
        Run(capture, path, false);
        // Faults must be off before the file is measured and repaired, or the repair would run
        // into the injected failures too.
        FileFaults::Reset();
        // Measured before the repair, which changes the length; both the summary and the expected
        // chunks are judged by the length at the cut.
        const std::uint64_t cutLength = testfiles::FileSize(path);
        const auto result = RepairRecording(quillon::FromUTF8(path), false);
        ASSERT_EQ(result.status, RepairStatus::kRepaired);
        EXPECT_EQ(result.summary.originalLength, cutLength);
        EXPECT_EQ(result.summary.repairedLength, testfiles::FileSize(path));
        ExpectRepairedPrefix(reference, ReadChunks(path), cutLength);
        // A second repair must find nothing left to do, which shows that the first one finished
        // the file.
        EXPECT_EQ(RepairRecording(quillon::FromUTF8(path), false).status, RepairStatus::kAlreadyComplete);
    }
}

TEST_F(RecoveryTest, AFileWhoseCloseLandedOnlyInPartIsCompletedWithEveryChunk) {
    // A power loss during Close: of its header region only the first sector landed, or the header
    // region landed and the first segment's "movi" size did not.
    const Capture capture;
    const std::string complete = NewPath();
    Run(capture, complete, true);
    const FileChunks reference = ReadChunks(complete);
    const std::uint32_t reserve = 5 * 65536;
    const std::vector<uint8_t> bytes = testfiles::ReadBytes(complete, 0, testfiles::FileSize(complete));
    std::vector<uint8_t> firstSector = bytes;
    std::fill(firstSector.begin() + 4096, firstSector.begin() + reserve, 0);
    std::vector<uint8_t> moviSize = bytes;
    AVIWriter::Store32(moviSize.data() + reserve + 65536 - 16, AVIWriter::kMoviSizePlaceholder);
    for (const auto& [what, damaged] : {std::pair{"first sector", &firstSector}, std::pair{"movi size", &moviSize}}) {
        SCOPED_TRACE(what);
        const std::string path = NewPath();
        ASSERT_TRUE(testfiles::WriteFile(path, *damaged));
        ASSERT_EQ(RepairRecording(quillon::FromUTF8(path), false).status, RepairStatus::kRepaired);
        ExpectRepairedPrefix(reference, ReadChunks(path), bytes.size());
    }
    EXPECT_EQ(RepairRecording(quillon::FromUTF8(complete), false).status, RepairStatus::kAlreadyComplete);
}

TEST_F(RecoveryTest, DryRunReportsAndChangesNothing) {
    Capture capture;
    const std::string path = NewPath();
    // Late enough that at least one whole frame is on disk, as the frame count below requires, and
    // early enough that the recording stays in its first segment.
    FileFaults::FailFrom(30);
    Run(capture, path, false);
    FileFaults::Reset();
    const auto before = testfiles::ReadBytes(path, 0, testfiles::FileSize(path));
    // The second argument asks for a dry run, which reports kWouldRepair where a real run would
    // report kRepaired.
    const auto result = RepairRecording(quillon::FromUTF8(path), true);
    EXPECT_EQ(result.status, RepairStatus::kWouldRepair);
    EXPECT_GT(result.summary.videoFrames, 0u);
    EXPECT_EQ(result.summary.segments, 1u);
    EXPECT_EQ(testfiles::ReadBytes(path, 0, testfiles::FileSize(path)), before);
}

TEST_F(RecoveryTest, OddFramesKeepTheirTrueSizeAndAZeroPadByte) {
    Capture capture;
    // An odd size calls for a pad byte behind the data, as RIFF keeps chunks on even offsets; the
    // chunk's stated size must stay 100001.
    capture.frameBytes = 100001;
    capture.frames = 4;
    const std::string referencePath = NewPath();
    Run(capture, referencePath, true);
    const FileChunks reference = ReadChunks(referencePath);
    const std::string unclosed = NewPath();
    Run(capture, unclosed, false);
    // Where a crash right after the third frame leaves it (the block held for the next header not on
    // disk; the pad byte shares a block with the frame's last byte), and where this crash left it.
    const std::uint64_t frameEnd = reference.video.at(2).dataEnd;
    // Rounding the frame's end up gives the end of its buffer, since frame data starts on an
    // alignment boundary. One disk block before that is where the held block begins.
    const std::uint64_t afterFrame = (frameEnd + capture.alignment - 1) / capture.alignment * capture.alignment;
    for (std::uint64_t cut : {afterFrame - capture.blockSize, testfiles::FileSize(unclosed)}) {
        SCOPED_TRACE(cut);
        const std::string path = NewPath();
        // Both cuts are copied from the same unclosed recording, so the repair of one cannot
        // affect the other.
        ASSERT_TRUE(testfiles::WriteFile(path, testfiles::ReadBytes(unclosed, 0, cut)));
        ASSERT_EQ(RepairRecording(quillon::FromUTF8(path), false).status, RepairStatus::kRepaired);
        // Validation covers the pad bytes and the largest frame as the suggested buffer size.
        const riffcheck::AviFile file = ReadValid(path);
        for (const auto& chunk : file.ChunksWithId("00db")) EXPECT_EQ(chunk.size, capture.frameBytes);
        ExpectRepairedPrefix(reference, ReadChunks(path), cut);
    }
}

TEST_F(RecoveryTest, EveryPlacedFrameIsKeptWhereverItsPaddedSizeEndsInAUnit) {
    // Frames whose padded size ends anywhere in the last 32 bytes of a unit (one and two units long,
    // odd and even), among small ones; each recording is dropped without Close, once behind such a
    // frame and once behind a small one.
    for (const auto& [alignment, block] : {std::pair{4096u, 512u}, std::pair{65536u, 4096u}}) {
        for (std::uint32_t padded = alignment - 32; padded <= alignment; padded += 2) {
            for (const std::uint32_t size : {padded - 1, padded}) {
                const std::vector<std::uint32_t> frames = {1000, size, size + alignment, size, 1000};
                for (const std::size_t count : {frames.size() - 1, frames.size()}) {
                    SCOPED_TRACE(testing::Message() << count << " frames, " << size << " at alignment " << alignment);
                    Recording rec;
                    rec.alignment = alignment;
                    rec.blockSize = block;
                    const std::string path = NewPath();
                    std::vector<std::string> expected;
                    {
                        Writer writer;
                        ASSERT_GE(Init(writer, path, rec), 0);
                        for (unsigned i = 0; i < count; ++i) {
                            ASSERT_EQ(WriteFrame(writer, frames[i], alignment, i), 0);
                            // The last frame is kept when it and its checksum end before the block held
                            // for the next header.
                            const std::uint32_t buffer = (frames[i] + 21 + alignment - 1) / alignment * alignment;
                            const std::uint32_t checksumEnd = AVIWriter::VideoFraming(frames[i], buffer).ChecksumAt() + 4;
                            if (i + 1 == count && checksumEnd > buffer - block) break;
                            std::vector<unsigned char> data(frames[i]);
                            for (std::size_t b = 0; b < data.size(); ++b)
                                data[b] = static_cast<unsigned char>(b * 31 + i * 7 + 1);
                            expected.push_back(realreaders::Md5Hex(data));
                        }
                    }
                    ASSERT_EQ(RepairRecording(quillon::FromUTF8(path), false).status, RepairStatus::kRepaired);
                    std::vector<std::string> kept;
                    for (const Chunk& chunk : ReadChunks(path).video) kept.push_back(chunk.md5);
                    EXPECT_EQ(kept, expected);
                }
            }
        }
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
        // Killed right after Init at an alignment of one disk block: the whole first block was held.
        {"a recording stopped before its first block left memory", RepairStatus::kTruncatedFirstBlock,
         [&](const std::string& p) { testfiles::WriteFile(p, std::vector<uint8_t>(327680, 0)); }},
        {"a tagged recording stopped there, its properties in the reserve", RepairStatus::kTruncatedFirstBlock,
         [&](const std::string& p) {
             Writer writer;
             ASSERT_EQ(writer.SetTag(Writer::kTagTitle, "t"), 0);
             Recording rec;  // alignment and block of 4096
             ASSERT_GE(Init(writer, p, rec), 0);
         }},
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

// A recording as a crash can leave it: everything written, the header region still zeros.
std::vector<uint8_t> Headless(const std::string& inComplete, std::uint32_t inReserve) {
    std::vector<uint8_t> bytes = testfiles::ReadBytes(inComplete, 0, testfiles::FileSize(inComplete));
    // Only the bytes before the first block are cleared. Nothing moves, so chunk offsets read from
    // the complete file stay valid for this copy.
    std::fill(bytes.begin(), bytes.begin() + inReserve, 0);
    return bytes;
}

// The recovery record of a file's first block, changed by inChange and stored with a valid checksum.
void RewriteRecord(std::vector<uint8_t>& ioBytes, std::uint32_t inReserve,
                   const std::function<void(AVIWriter::StreamDescription&)>& inChange) {
    AVIWriter::StreamDescription record;
    // ASSERT needs a function returning void and leaves only this one. On failure the bytes stay
    // unchanged, and the test that called goes on with a recorded failure.
    ASSERT_EQ(AVIWriter::ReadRecoveryRecord(ioBytes.data() + inReserve + 8, AVIWriter::kRecoveryRecordBytes, record),
              AVIWriter::RecordState::kValid);
    inChange(record);
    AVIWriter::ByteWriter out(ioBytes.data() + inReserve + 8, AVIWriter::kRecoveryRecordBytes);
    // Storing the record anew also renews its checksum, so a later refusal comes from the changed
    // field and not from a checksum mismatch.
    AVIWriter::WriteRecoveryRecord(out, record);
}

TEST_F(RecoveryTest, ACutAnywhereKeepsExactlyTheChunksWhoseDataAndChecksumAreInTheFile) {
    // A finished recording without its header, cut at every 512 bytes over its last units: wherever a
    // cut falls, in a unit, a held block or a block, the chunks kept are those that verify.
    struct Case {
        std::uint32_t alignment, block, frameBytes;
    };
    for (const Case& c : {Case{4096, 512, 4093}, Case{65536, 4096, 100001}, Case{8192, 4096, 30000}}) {
        SCOPED_TRACE(testing::Message() << "alignment " << c.alignment << ", frames of " << c.frameBytes);
        Capture capture;
        capture.alignment = c.alignment;
        capture.blockSize = c.block;
        capture.frameBytes = c.frameBytes;
        capture.frames = 24;
        capture.audioPerFrame = 48000;  // an audio chunk every fourth frame
        const std::string complete = NewPath();
        Run(capture, complete, true);
        const FileChunks reference = ReadChunks(complete, c.alignment);
        const std::uint64_t indexes = ReadValid(complete).ChunksWithId("ix00").at(0).offset;
        const std::vector<uint8_t> headless = Headless(complete, AVIWriter::HeaderReserveFor(c.alignment));
        const std::uint64_t span = std::max<std::uint64_t>(3 * c.alignment, 64 * 1024);
        const std::string path = NewPath();
        for (std::uint64_t cut = indexes - span; cut <= indexes + c.alignment; cut += 512) {
            SCOPED_TRACE(cut);
            ASSERT_TRUE(testfiles::WriteFile(path, std::vector<uint8_t>(headless.begin(), headless.begin() + cut)));
            const auto result = RepairRecording(quillon::FromUTF8(path), false);
            ASSERT_EQ(result.status, RepairStatus::kRepaired);
            EXPECT_EQ(result.summary.tornChunk, 0u) << "a cut tears no chunk: it leaves chunks out";
            ExpectRepairedPrefix(reference, ReadChunks(path, c.alignment), cut);
            testfiles::RemoveFile(path);
        }
    }
}

TEST_F(RecoveryTest, DamagedAndHostileFilesAreRefusedUntouchedOrRepairedIntoFilesReadersOpen) {
    // Frames of 100000 bytes end well before the last block of their 131072-byte buffer; frames of
    // 130000 bytes end inside it, in the block held back for the next chunk's header.
    Capture early;
    Capture late;
    late.frameBytes = 130000;
    Capture videoOnly;
    videoOnly.audioPerFrame = 0;
    const std::uint32_t reserve = 5 * 65536;
    const std::uint32_t block = 4096;
    struct Source {
        std::vector<uint8_t> bytes;
        std::vector<riffcheck::ChunkRef> frames;
        FileChunks chunks;
    };
    const auto source = [&](const Capture& inCapture) {
        Source made;
        const std::string path = NewPath();
        Run(inCapture, path, true);
        made.bytes = Headless(path, reserve);
        made.frames = riffcheck::ReadAvi(path).ChunksWithId("00db");
        made.chunks = ReadChunks(path);
        return made;
    };
    Capture odd;
    odd.frameBytes = 100001;
    const Source withAudio = source(early), lateFrames = source(late), silent = source(videoOnly), oddFrames = source(odd);
    // The cases below reach into the first seven frames of each.
    for (const Source* made : {&withAudio, &lateFrames, &silent, &oddFrames}) ASSERT_GE(made->frames.size(), 7u);
    // The end of frame k's buffer: where the next chunk's data begins.
    const auto unitEnd = [](const Source& inSource, std::size_t inFrame) {
        return inSource.frames[inFrame + 1].dataOffset;
    };
    const auto cut = [](std::vector<uint8_t> inBytes, std::uint64_t inLength) {
        inBytes.resize(inLength);
        return inBytes;
    };
    const auto foreignBlockAt = [&](std::vector<uint8_t> inBytes, std::uint64_t inAt) {
        inBytes.resize(inAt);
        inBytes.resize(inAt + block, 0xAB);
        return inBytes;
    };

    struct Case {
        const char* what;
        const Source* source;
        std::vector<uint8_t> bytes;
        RepairStatus status;
        int frames;  // kept, when repaired; -1: every frame and the audio
        AVIWriter::DescriptionFault fault = AVIWriter::DescriptionFault::kNone;
    };
    std::vector<Case> cases;
    cases.push_back({"every unit written, the header not", &withAudio, withAudio.bytes, RepairStatus::kRepaired, -1});
    cases.push_back({"cut where a frame's held block begins", &withAudio,
                     cut(withAudio.bytes, unitEnd(withAudio, 5) - block), RepairStatus::kRepaired, 6});
    cases.push_back({"cut inside a frame's data", &withAudio, cut(withAudio.bytes, withAudio.frames[5].dataOffset + 5000),
                     RepairStatus::kRepaired, 5});
    cases.push_back({"a frame and its checksum followed by a partial block", &withAudio,
                     cut(withAudio.bytes, unitEnd(withAudio, 5) - block + 100), RepairStatus::kRepaired, 6});
    cases.push_back({"foreign bytes in the held block behind a frame that ends before it", &withAudio,
                     foreignBlockAt(withAudio.bytes, unitEnd(withAudio, 5) - block), RepairStatus::kRepaired, 6});
    cases.push_back({"foreign bytes in the held block that holds a frame's last bytes", &lateFrames,
                     foreignBlockAt(lateFrames.bytes, unitEnd(lateFrames, 5) - block), RepairStatus::kRepaired, 5});
    cases.push_back({"a frame's last bytes in a held block that never reached the disk", &lateFrames,
                     cut(lateFrames.bytes, unitEnd(lateFrames, 5) - block), RepairStatus::kRepaired, 5});
    {
        // A video-only recording in which a chunk claims to be audio.
        std::vector<uint8_t> bytes = silent.bytes;
        std::memcpy(bytes.data() + silent.frames[3].offset, "01wb", 4);
        cases.push_back({"an audio chunk id in a video-only recording", &silent, bytes, RepairStatus::kRepaired, 3});
    }
    {
        // The writer's pad bytes are zeros and its fillers even: anything else is not its layout.
        std::vector<uint8_t> bytes = oddFrames.bytes;
        bytes.at(oddFrames.frames[3].dataOffset + odd.frameBytes) = 0x25;
        cases.push_back({"an odd frame whose pad byte is not zero", &oddFrames, bytes, RepairStatus::kRepaired, 3});
        bytes = withAudio.bytes;
        bytes.at(withAudio.frames[3].dataOffset + early.frameBytes + 4) -= 1;  // one byte less, its pad byte a stray one
        bytes.at(unitEnd(withAudio, 3) - 9) = 0x25;
        cases.push_back({"an odd-sized filler behind a frame", &withAudio, bytes, RepairStatus::kRepaired, 3});
        // A chain of empty fillers instead of the one behind a frame is not the writer's framing.
        bytes = withAudio.bytes;
        const std::uint64_t filler = withAudio.frames[3].dataOffset + early.frameBytes;
        for (std::uint64_t at = filler; at + 8 < unitEnd(withAudio, 3); at += 8) std::memcpy(bytes.data() + at, "JUNK\0\0\0\0", 8);
        cases.push_back({"a chain of empty fillers behind a frame", &withAudio, bytes, RepairStatus::kRepaired, 3});
    }
    {
        std::vector<uint8_t> bytes = withAudio.bytes;
        bytes[reserve + 65536 - 10] ^= 1;  // "movi" becomes "mnvi"
        cases.push_back({"a damaged movi list header in the first block", &withAudio, bytes,
                         RepairStatus::kDamagedFirstBlock, 0});
    }
    using Fault = AVIWriter::DescriptionFault;
    const std::vector<std::tuple<const char*, Fault, std::function<void(AVIWriter::StreamDescription&)>>> records = {
        {"a record of 65535-channel audio", Fault::kAudioFields, [](auto& r) { r.channels = 65535; }},
        {"a record of 8-byte disk blocks", Fault::kBlockSize, [](auto& r) { r.diskBlockSize = 8; }},
        {"a record of a block size above the alignment", Fault::kBlockSize, [](auto& r) { r.diskBlockSize = 131072; }},
        {"a record of an alignment that is not a power of two", Fault::kAlignment, [](auto& r) { r.alignment = 65535; }},
        {"a record of an alignment other than where it lies", Fault::kHeaderReserve,
         [](auto& r) { r.alignment = 1u << 18; r.headerReserve = 1u << 18; }},
        {"a record without an audio chunk capacity", Fault::kAudioChunk, [](auto& r) { r.audioChunkBytes = 0; }},
        {"a record of a capacity no segment holds", Fault::kAudioChunk,
         [](auto& r) { r.audioChunkBytes = 0x7F000000u; }},
        {"a record of audio with no samples a second", Fault::kAudioRate, [](auto& r) { r.audioRate = 0.5f; }},
        {"a record of audio with no bytes a sample", Fault::kAudioRate, [](auto& r) { r.bytesPerSample = 0; }},
    };
    for (const auto& [what, fault, change] : records) {
        std::vector<uint8_t> bytes = withAudio.bytes;
        RewriteRecord(bytes, reserve, change);
        cases.push_back({what, &withAudio, bytes, RepairStatus::kUnsuitableRecord, 0, fault});
    }

    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = NewPath();
        ASSERT_TRUE(testfiles::WriteFile(path, c.bytes));
        const auto dry = RepairRecording(quillon::FromUTF8(path), true);
        EXPECT_EQ(testfiles::ReadBytes(path, 0, testfiles::FileSize(path)), c.bytes) << "a dry run changes nothing";
        const auto result = RepairRecording(quillon::FromUTF8(path), false);
        ASSERT_EQ(result.status, c.status);
        EXPECT_EQ(result.recordFault, c.fault);
        if (c.status != RepairStatus::kRepaired) {
            EXPECT_EQ(dry.status, c.status) << "the dry run refuses what the real run refuses";
            EXPECT_EQ(testfiles::ReadBytes(path, 0, testfiles::FileSize(path)), c.bytes) << "a refusal changes nothing";
            continue;
        }
        EXPECT_EQ(dry.status, RepairStatus::kWouldRepair);
        EXPECT_EQ(dry.summary.videoFrames, result.summary.videoFrames) << "the dry run predicts the frames";
        EXPECT_EQ(dry.summary.audioSampleFrames, result.summary.audioSampleFrames);
        EXPECT_EQ(dry.summary.segments, result.summary.segments);
        const FileChunks repaired = ReadChunks(path);
        const FileChunks& all = c.source->chunks;
        const std::size_t frames = c.frames < 0 ? all.video.size() : std::size_t(c.frames);
        ASSERT_EQ(repaired.video.size(), frames);
        for (std::size_t i = 0; i < frames; ++i) EXPECT_EQ(repaired.video[i].md5, all.video[i].md5) << "frame " << i;
        if (c.frames < 0) {
            EXPECT_EQ(repaired.audio.size(), all.audio.size());
        }
        if (realreaders::Available()) {
            const auto probe = realreaders::ProbeStreams(path);
            EXPECT_TRUE(probe.ok) << probe.error;
        }
    }
}

TEST_F(RecoveryTest, ARecordPassesExactlyWhenInitTakesItsFields) {
    // Each case changes one field, as Init is asked for it and as a record states it; Init refuses what
    // the check refuses.
    Capture capture;
    capture.frames = 1;
    const std::string base = NewPath();
    Run(capture, base, true);
    // Reads just the record, which starts at 5 * 65536 + 8 = 327688, behind the header reserve and
    // the first 8 bytes of the first block.
    std::vector<uint8_t> bytes = testfiles::ReadBytes(base, 5 * 65536 + 8, AVIWriter::kRecoveryRecordBytes);
    AVIWriter::StreamDescription valid;
    ASSERT_EQ(AVIWriter::ReadRecoveryRecord(bytes.data(), bytes.size(), valid), AVIWriter::RecordState::kValid);
    // The unchanged record has to pass on a volume of 4096-byte blocks; otherwise the faults
    // expected below could come from something other than the changed field.
    EXPECT_EQ(AVIWriter::CheckDescription(valid, 4096), AVIWriter::DescriptionFault::kNone);

    using Fault = AVIWriter::DescriptionFault;
    // The two functions of a case must describe the same setting, one in the terms of Init and one
    // in the terms of the record. Where the alignment changes, the record's reserve has to change
    // with it, or a different rule could be the one that fails.
    struct Case {
        const char* what;
        std::function<void(Recording&)> ask;
        std::function<void(AVIWriter::StreamDescription&)> state;
        Fault fault;
    };
    // The last case works out as 12000 seconds of 192000 bytes, 2304000000 in all. That is
    // 35156.25 units of 65536 and rounds up to 35157, a product that still fits in 32 unsigned
    // bits.
    const std::vector<Case> cases = {
        {"65535 channels", [](Recording& r) { r.channels = 65535; }, [](auto& d) { d.channels = 65535; },
         Fault::kAudioFields},
        {"samples of 8192 bytes", [](Recording& r) { r.bytesPerSample = 8192; }, [](auto& d) { d.bytesPerSample = 8192; },
         Fault::kAudioFields},
        {"an alignment below 512", [](Recording& r) { r.alignment = 256; r.blockSize = 256; },
         [](auto& d) { d.alignment = 256; d.headerReserve = AVIWriter::HeaderReserveFor(256); }, Fault::kAlignment},
        {"2^18 alignment with audio", [](Recording& r) { r.alignment = 1u << 18; },
         [](auto& d) { d.alignment = 1u << 18; d.headerReserve = AVIWriter::HeaderReserveFor(1u << 18); },
         Fault::kHeaderReserve},
        {"8-byte disk blocks", [](Recording& r) { r.blockSize = 8; }, [](auto& d) { d.diskBlockSize = 8; },
         Fault::kBlockSize},
        {"disk blocks above the alignment", [](Recording& r) { r.blockSize = 131072; },
         [](auto& d) { d.diskBlockSize = 131072; }, Fault::kBlockSize},
        {"no whole sample frame a second", [](Recording& r) { r.audioRate = 0.5f; }, [](auto& d) { d.audioRate = 0.5f; },
         Fault::kAudioRate},
        {"audio chunks no segment holds", [](Recording& r) { r.chunkSeconds = 12000; },
         [](auto& d) { d.audioChunkBytes = 35157u * 65536; }, Fault::kAudioChunk},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Built anew for each case, so that exactly one setting differs from a recording Init
        // accepts.
        Recording asked = Describe(capture);
        c.ask(asked);
        const std::string path = NewPath();
        {
            Writer writer;
            EXPECT_LT(Init(writer, path, asked), 0) << "Init refuses it";
        }
        AVIWriter::StreamDescription stated = valid;
        c.state(stated);
        EXPECT_EQ(AVIWriter::CheckDescription(stated, 4096), c.fault) << "and so does the check";
    }
    // The volume the file is on now counts too: a record of 4096-byte blocks on a volume of 131072.
    EXPECT_EQ(AVIWriter::CheckDescription(valid, 131072), Fault::kBlockSize);
}

// Appends a further segment as the writer lays it out: its start block, one frame of inFrameBytes and
// its standard index; or, with inFrameBytes 0, an empty segment.
void AppendSegment(std::vector<uint8_t>& ioBytes, std::uint32_t inAlignment, std::uint32_t inFrameBytes,
                   unsigned inSeed) {
    // The segment goes at the current end, which must already be a multiple of the alignment for
    // the offsets inside it to be aligned.
    const std::uint64_t start = ioBytes.size();
    ioBytes.resize(start + inAlignment);
    ASSERT_TRUE(AVIWriter::LayOutStartBlock(ioBytes.data() + start, inAlignment));
    std::vector<AVIWriter::IndexEntry> entries;
    if (inFrameBytes != 0) {
        const std::uint32_t buffer = (inFrameBytes + 21 + inAlignment - 1) / inAlignment * inAlignment;
        const std::uint64_t data = ioBytes.size();
        ioBytes.resize(data + buffer);
        for (std::uint32_t i = 0; i < inFrameBytes; ++i) ioBytes[data + i] = static_cast<uint8_t>(i * 31 + inSeed * 7 + 1);
        // Returns the size that goes into both the chunk header and the index entry, so the two
        // agree.
        const std::uint32_t size = AVIWriter::FrameVideoBuffer(ioBytes.data() + data, inFrameBytes, buffer);
        // The frame's header takes the last 8 bytes of the start block, directly before its data.
        // It is written after the block was laid out so that the layout cannot overwrite it.
        AVIWriter::Store32(ioBytes.data() + data - 8, AVIWriter::MakeFourCC("00db"));
        AVIWriter::Store32(ioBytes.data() + data - 4, size);
        entries.push_back({data, size});
    }
    // The unit's size depends on the number of entries, so it is worked out only after the frame
    // has been added. An empty segment gets an index of no entries.
    const std::uint32_t unit = AVIWriter::StdIndexBytes(entries.size(), inAlignment);
    const std::uint64_t at = ioBytes.size();
    ioBytes.resize(at + unit);
    // The address is taken after the resize, which may have moved the vector's storage. Entries
    // hold absolute file offsets, and the segment's start is passed along with them.
    ASSERT_TRUE(AVIWriter::LayOutStdIndex(ioBytes.data() + at, unit, AVIWriter::MakeFourCC("ix00"),
                                          AVIWriter::MakeFourCC("00db"), start, entries));
}

TEST_F(RecoveryTest, LaterSegmentsAreKeptBehindAnIndexPlaceKeptAsZeros) {
    // A video-only recording finished but for its header, then further segments: one with a frame, and
    // many empty ones. The first segment's standard index is a place of zeros, as a failed write leaves it.
    Capture capture;
    capture.audioPerFrame = 0;
    const std::string complete = NewPath();
    Run(capture, complete, true);
    const riffcheck::AviFile file = riffcheck::ReadAvi(complete);
    const auto indexes = file.ChunksWithId("ix00");
    // A short recording has one segment and so one standard index; the code below clears exactly
    // that one.
    ASSERT_EQ(indexes.size(), 1u);
    std::vector<uint8_t> bytes = Headless(complete, 5 * 65536);
    // Clears the index header as well, so nothing in the place says how long it is. The repair has
    // to get past 65536 zeros to find the segments behind them.
    std::fill(bytes.begin() + indexes[0].offset, bytes.begin() + indexes[0].offset + 65536, 0);
    // 90000 bytes differ from the 100000 of the other frames, and the seed sets the content.
    AppendSegment(bytes, 65536, 90000, 77);
    constexpr int kEmpty = 40;
    for (int i = 0; i < kEmpty; ++i) AppendSegment(bytes, 65536, 0, 0);
    const std::string path = NewPath();
    ASSERT_TRUE(testfiles::WriteFile(path, bytes));

    const auto result = RepairRecording(quillon::FromUTF8(path), false);
    ASSERT_EQ(result.status, RepairStatus::kRepaired);
    // The original segment, the one with a single frame and the 40 empty ones make 42.
    EXPECT_EQ(result.summary.segments, 2u + kEmpty);
    EXPECT_EQ(result.summary.videoFrames, capture.frames + 1);
    const riffcheck::AviFile repaired = ReadValid(path);
    EXPECT_EQ(repaired.segments.size(), 2u + kEmpty);
    const FileChunks chunks = ReadChunks(path);
    ASSERT_EQ(chunks.video.size(), capture.frames + 1);
    const FileChunks before = ReadChunks(complete);
    // The added frame is the thirteenth and is only counted; its bytes are not compared here.
    for (unsigned i = 0; i < capture.frames; ++i) EXPECT_EQ(chunks.video[i].md5, before.video[i].md5);
    if (!realreaders::Available()) return;
    const auto packets = realreaders::FrameMd5(path);
    ASSERT_TRUE(packets.ok) << packets.error;
    // There is no audio stream, so the packets of the whole file are the video frames alone.
    EXPECT_EQ(packets.packets.size(), capture.frames + 1);
}

TEST_F(RecoveryTest, AChunkBelongsToItsSegmentExactlyWhenTheWritersRolloverRuleTakesIt) {
#if defined(_WIN32)
    GTEST_SKIP() << "builds a sparse file of 2 GiB, which the Windows file API writes out whole";
#else
    // A video-only recording at 256 KiB, then a second segment whose one frame fills it up to the
    // writer's limit: the largest unit the rule takes there is kept, one unit more is not the writer's.
    constexpr std::uint32_t A = 1u << 18;
    Capture capture;
    capture.alignment = A;
    capture.audioPerFrame = 0;
    capture.frames = 3;
    const std::string complete = NewPath();
    Run(capture, complete, true);
    const std::vector<uint8_t> first = Headless(complete, AVIWriter::HeaderReserveFor(A));
    std::uint64_t largest = 0;
    while (AVIWriter::SegmentTakesChunk(false, A, 0, largest + A)) largest += A;
    ASSERT_GT(largest, 0x7E000000u) << "a unit near the segment limit";
    for (const std::uint64_t unit : {largest, largest + A}) {
        SCOPED_TRACE(unit);
        // The start block, the frame's header in its slot, the frame's data left a hole of zeros, and
        // the framing behind it with the frame's checksum: only the last unit is written.
        const std::string path = NewPath();
        ASSERT_TRUE(testfiles::WriteFile(path, first));
        const std::uint64_t start = first.size(), data = start + A;
        const auto frame = static_cast<std::uint32_t>(unit - 22);
        std::vector<uint8_t> block(A);
        ASSERT_TRUE(AVIWriter::LayOutStartBlock(block.data(), A));
        AVIWriter::Store32(block.data() + A - 8, AVIWriter::MakeFourCC("00db"));
        AVIWriter::Store32(block.data() + A - 4, frame);
        const std::vector<uint8_t> zeros(1u << 20);
        std::uint32_t crc = 0;
        for (std::uint64_t done = 0; done < frame;) {
            const auto piece = static_cast<std::uint32_t>(std::min<std::uint64_t>(zeros.size(), frame - done));
            crc = AVIWriter::Crc32c(zeros.data(), piece, crc);
            done += piece;
        }
        std::vector<uint8_t> tail(A);
        const std::uint32_t tailAt = static_cast<std::uint32_t>(unit - A);
        AVIWriter::LayOutChunkTail(AVIWriter::VideoFraming(frame, static_cast<std::uint32_t>(unit)), frame, crc, tail.data(),
                                   frame - tailAt);
        {
            std::fstream out(path, std::ios::in | std::ios::out | std::ios::binary);
            out.seekp(static_cast<std::streamoff>(start));
            out.write(reinterpret_cast<const char*>(block.data()), A);
            out.seekp(static_cast<std::streamoff>(data + tailAt));
            out.write(reinterpret_cast<const char*>(tail.data()), A);
            ASSERT_TRUE(out.good());
        }
        const auto result = RepairRecording(quillon::FromUTF8(path), false);
        ASSERT_EQ(result.status, RepairStatus::kRepaired);
        EXPECT_EQ(result.summary.segments, 2u);
        EXPECT_EQ(result.summary.videoFrames, capture.frames + (unit == largest ? 1 : 0));
        ReadValid(path);
        testfiles::RemoveFile(path);
    }
#endif
}

// The record as version 1 wrote it, without the flags that say the chunks carry checksums: an older
// recording. Its CRC-32 is the record's own (zlib's polynomial).
void MakeRecordVersionOne(std::vector<uint8_t>& ioBytes, std::uint32_t inReserve) {
    unsigned char* record = ioBytes.data() + inReserve + 8;
    AVIWriter::Store32(record + 8, 1);
    AVIWriter::Store32(record + 12, 80);
    std::uint32_t crc = 0xFFFFFFFFu;
    for (int i = 0; i < 76; ++i) {
        crc ^= record[i];
        for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    AVIWriter::Store32(record + 76, ~crc);
    std::fill(record + 80, record + 84, 0);
}

TEST_F(RecoveryTest, ATornSectorEndsTheWalkAtItsChunkWhenTheChunksCarryChecksums) {
    // A finished recording whose header never landed, with one 4 KiB sector of a frame, of an audio
    // chunk, of a standard index or of the header region zero or holding foreign bytes, as a power
    // loss leaves it; once as this version records it, once as an older one without checksums.
    Capture capture;
    capture.audioPerFrame = 48000;  // an audio chunk every fourth frame
    const std::string complete = NewPath();
    Run(capture, complete, true);
    const FileChunks reference = ReadChunks(complete);
    const riffcheck::AviFile file = ReadValid(complete);
    const std::uint32_t reserve = 5 * 65536;
    const auto sectorIn = [](const riffcheck::ChunkRef& inChunk) { return (inChunk.dataOffset + 4095) / 4096 * 4096 + 4096; };
    struct Target {
        const char* what;
        std::uint64_t sector;
        bool chunkData;  // a stream chunk's data: only checksums tell it torn
    };
    const std::vector<Target> targets = {
        {"a frame", sectorIn(file.ChunksWithId("00db").at(5)), true},
        {"an audio chunk", sectorIn(file.ChunksWithId("01wb").at(1)), true},
        {"a standard index", file.ChunksWithId("ix00").at(0).offset, false},
        {"the header region", 16 * 4096, false},
    };
    const std::vector<uint8_t> headless = Headless(complete, reserve);
    const std::vector<uint8_t> closed = testfiles::ReadBytes(complete, 0, testfiles::FileSize(complete));
    for (const Target& target : targets) {
        for (const bool foreign : {false, true}) {
            for (const bool checksums : {true, false}) {
                SCOPED_TRACE(testing::Message() << target.what << (foreign ? ", foreign bytes" : ", zeros")
                                                << (checksums ? "" : ", an older recording"));
                // The header region's sector lands in a finished file; the rest in one cut short.
                std::vector<uint8_t> bytes = target.sector < reserve ? closed : headless;
                for (std::uint64_t i = 0; i < 4096; ++i) bytes[target.sector + i] = foreign ? static_cast<uint8_t>(i * 13 + 5) : 0;
                if (!checksums) MakeRecordVersionOne(bytes, reserve);
                const std::string path = NewPath();
                ASSERT_TRUE(testfiles::WriteFile(path, bytes));
                const auto result = RepairRecording(quillon::FromUTF8(path), false);
                ASSERT_EQ(result.status, RepairStatus::kRepaired);
                const FileChunks repaired = ReadChunks(path);
                if (target.chunkData && checksums) {
                    // Every chunk before the torn one, byte for byte, and nothing from it on.
                    ExpectRepairedPrefix(reference, repaired, target.sector);
                    EXPECT_NE(result.summary.tornChunk, 0u);
                } else {
                    EXPECT_EQ(repaired.video.size(), reference.video.size());
                    EXPECT_EQ(repaired.audio.size(), reference.audio.size());
                    EXPECT_EQ(result.summary.tornChunk, 0u);
                }
                EXPECT_EQ(result.summary.chunkChecksums, checksums);
            }
        }
    }
}

TEST_F(RecoveryTest, AnIdx1OfEachStreamAfterTheOtherStillLeadsToTheNextSegment) {
    // Earlier versions listed all video entries, then all audio ones; the walk takes that order and
    // file order, and nothing else, to go on to the second segment.
    const Capture capture;
    const std::string complete = NewPath();
    {
        Writer writer;
        ASSERT_GE(Init(writer, complete, Describe(capture)), 0);
        std::vector<unsigned char> audio(96000, 0x11);  // a chunk every second frame
        for (unsigned i = 0; i < 8; ++i) {
            if (i == 4) {
                ASSERT_EQ(AVIWriterTestAccess::FinishSegment(writer, true), 0);
            }
            ASSERT_EQ(WriteFrame(writer, capture.frameBytes, capture.alignment, i), 0);
            ASSERT_EQ(writer.WriteAudio(audio.data(), static_cast<unsigned>(audio.size())), 0);
        }
        ASSERT_GE(writer.Close(), 0);
    }
    const riffcheck::AviFile file = ReadValid(complete);
    ASSERT_EQ(file.segments.size(), 2u);
    const std::uint64_t entries = file.idx1.chunk.dataOffset;
    std::vector<uint8_t> headless = Headless(complete, 5 * 65536);
    // Sorted by chunk id: video first, each stream in file order.
    std::vector<std::array<uint8_t, 16>> list(file.idx1.entries.size());
    std::memcpy(list.data(), headless.data() + entries, 16 * list.size());
    const auto fileOrder = list;
    std::vector<uint8_t> streamByStream = headless;
    std::stable_sort(list.begin(), list.end(), [](const auto& inA, const auto& inB) { return inA[1] < inB[1]; });
    ASSERT_NE(list, fileOrder) << "file order interleaves the streams";
    std::memcpy(streamByStream.data() + entries, list.data(), 16 * list.size());
    std::vector<uint8_t> swapped = headless;
    std::swap_ranges(swapped.begin() + entries, swapped.begin() + entries + 16, swapped.begin() + entries + 16);
    for (const auto& [what, bytes, segments] : {std::tuple{"file order", &headless, 2u},
                                                std::tuple{"stream by stream", &streamByStream, 2u},
                                                std::tuple{"two entries swapped", &swapped, 1u}}) {
        SCOPED_TRACE(what);
        const std::string path = NewPath();
        ASSERT_TRUE(testfiles::WriteFile(path, *bytes));
        const auto result = RepairRecording(quillon::FromUTF8(path), false);
        ASSERT_EQ(result.status, RepairStatus::kRepaired);
        EXPECT_EQ(result.summary.segments, segments);
        // A finished segment keeps its index as it is.
        if (bytes != &streamByStream) ReadValid(path);
    }
}

// The host's properties as a recording sets them before Init.
struct Properties {
    unsigned parX = 0, parY = 0;
    std::vector<std::pair<Writer::Tag, std::string>> tags;
};

// A tag of the longest text SetTag takes, several bytes a character.
std::string LongestTag(char inLast) {
    std::string text;
    while (text.size() + 3 <= Writer::kMaxTagBytes - 1) text += "\xE2\x82\xAC";
    text.resize(Writer::kMaxTagBytes, inLast);
    return text;
}

// What a file's header says of the properties, by the project's parser: the "vprp" and the "INFO" list.
std::string HeaderProperties(const riffcheck::AviFile& inFile) {
    std::string said;
    if (!inFile.streams.empty() && inFile.streams[0].vprp.present) {
        const riffcheck::VideoProperties& vprp = inFile.streams[0].vprp;
        said += "vprp " + std::to_string(vprp.AspectX()) + ":" + std::to_string(vprp.AspectY()) + " " +
                std::to_string(vprp.dwFrameWidthInPixels) + "x" + std::to_string(vprp.dwFrameHeightInLines) + " at " +
                std::to_string(vprp.dwVerticalRefreshRate) + "; ";
    }
    for (const auto& tag : inFile.info.tags) said += tag.chunk.id.Str() + "=" + tag.text + (tag.terminated ? "; " : " (open); ");
    return said;
}

// What ffprobe reads of them: the stream's sample aspect ratio and the container's tags.
std::string ProbedProperties(const std::string& inPath) {
    const realreaders::ProbeResult probe = realreaders::ProbeStreams(inPath);
    if (!probe.ok) return "ffprobe: " + probe.error;
    std::string said = "sar " + (probe.streams.empty() ? std::string("-") : probe.streams[0].sampleAspectRatio) + "; ";
    for (const auto& [name, text] : probe.tags) said += name + "=" + text + "; ";
    return said;
}

class PropertiesRecoveryTest : public RecoveryTest {
protected:
    // The capture's frames (and audio) with inProperties set before Init, then Sync; closed when inClose, else
    // dropped as a crash leaves it.
    void Record(const Capture& inCapture, const Properties& inProperties, const std::string& inPath, bool inClose) {
        Writer writer;
        if (inProperties.parX != 0) {
            ASSERT_EQ(writer.SetPixelAspectRatio(inProperties.parX, inProperties.parY), 0);
        }
        for (const auto& [tag, text] : inProperties.tags) ASSERT_EQ(writer.SetTag(tag, text.c_str()), 0);
        ASSERT_GE(Init(writer, inPath, Describe(inCapture)), 0);
        // The smallest buffer, zeros behind the frame: repair frames the last chunk as the writer does.
        const auto buffer = static_cast<std::uint32_t>(AVIWriter::SmallestFrameBuffer(inCapture.frameBytes, inCapture.alignment));
        HostBuffer frame(buffer, inCapture.alignment);
        for (unsigned i = 0; i < inCapture.frames; ++i) {
            std::memset(frame.data(), 0, buffer);
            frame.Fill(inCapture.frameBytes, i);
            ASSERT_EQ(writer.WriteVideo(frame.data(), inCapture.frameBytes, buffer), 0);
            std::vector<unsigned char> audio(inCapture.audioPerFrame, static_cast<unsigned char>(i));
            if (!audio.empty()) {
                ASSERT_EQ(writer.WriteAudio(audio.data(), inCapture.audioPerFrame), 0);
            }
        }
        ASSERT_EQ(writer.Sync(), 0);
        if (inClose) {
            ASSERT_EQ(writer.Close(), 0);
        }
    }
    static std::vector<uint8_t> Bytes(const std::string& inPath) { return testfiles::ReadBytes(inPath, 0, ~0ull); }
};

TEST_F(PropertiesRecoveryTest, ARepairedRecordingStatesThePixelAspectRatioAndTagsOfAClosedOne) {
    // Cut anywhere behind its first block, a recording is repaired with the properties Close would
    // have written; repaired whole, it is the closed file byte for byte.
    struct Case {
        const char* what;
        Capture capture;
        Properties properties;
    };
    Capture wide;
    wide.frames = 6;
    Capture small;
    small.alignment = 4096;
    small.blockSize = 512;
    small.frameBytes = 3001;
    small.frames = 10;
    small.audioPerFrame = 0;
    Capture oneBlock = small;  // the whole first block is held back
    oneBlock.blockSize = 4096;
    const std::vector<Case> cases = {
        {"a pixel aspect ratio and two tags, with audio", wide,
         {16, 15, {{Writer::kTagTitle, "Caf\xC3\xA9 \xE2\x80\x94 take 2"}, {Writer::kTagComment, "odd"}}}},
        {"the longest tags, every one", small,
         {1, 1,
          {{Writer::kTagTitle, LongestTag('T')}, {Writer::kTagArtist, LongestTag('A')}, {Writer::kTagComment, LongestTag('C')},
           {Writer::kTagCreationDate, LongestTag('D')}, {Writer::kTagSoftware, LongestTag('S')}}}},
        {"a pixel aspect ratio alone, the first block held", oneBlock, {64, 45, {}}},
        {"a tag alone, the library named", oneBlock, {0, 0, {{Writer::kTagArtist, "A. Host"}}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string closed = NewPath();
        Record(c.capture, c.properties, closed, true);
        const riffcheck::AviFile reference = ReadValid(closed);
        const std::string expected = HeaderProperties(reference);
        ASSERT_NE(expected, "");
        const std::string crashed = NewPath();
        Record(c.capture, c.properties, crashed, false);
        const std::vector<uint8_t> image = Bytes(crashed);
        // The first block, and the recovery record in it, are those of a recording without properties:
        // earlier versions of repair read it as they always did.
        const std::string plain = NewPath();
        Record(c.capture, {}, plain, false);
        const std::uint32_t reserve = AVIWriter::HeaderReserveFor(c.capture.alignment);
        EXPECT_EQ(testfiles::ReadBytes(plain, reserve, c.capture.alignment),
                  std::vector<uint8_t>(image.begin() + reserve, image.begin() + reserve + c.capture.alignment));

        const auto result = RepairRecording(quillon::FromUTF8(crashed), false);
        ASSERT_EQ(result.status, RepairStatus::kRepaired);
        EXPECT_EQ(result.summary.properties, AVIWriter::RecordState::kValid);
        EXPECT_TRUE(Bytes(crashed) == Bytes(closed)) << "repaired whole, the file is the closed one";
        if (realreaders::Available()) {
            EXPECT_EQ(ProbedProperties(crashed), ProbedProperties(closed));
        }

        const std::uint64_t firstBlockEnd = reserve + c.capture.alignment;
        const std::uint64_t step = std::max<std::uint64_t>(c.capture.blockSize, (image.size() - firstBlockEnd) / 40);
        const std::string path = NewPath();
        for (std::uint64_t cut = firstBlockEnd; cut < image.size(); cut += step) {
            SCOPED_TRACE(cut);
            ASSERT_TRUE(testfiles::WriteFile(path, std::vector<uint8_t>(image.begin(), image.begin() + cut)));
            ASSERT_EQ(RepairRecording(quillon::FromUTF8(path), false).status, RepairStatus::kRepaired);
            EXPECT_EQ(HeaderProperties(ReadValid(path)), expected);
            testfiles::RemoveFile(path);
        }
    }
}

TEST_F(PropertiesRecoveryTest, DamagedPropertiesAreLeftOutAndEveryFrameIsKept) {
    // A flipped byte anywhere in the properties record, or fields its checksum covers that SetTag and
    // SetPixelAspectRatio would have refused: the file is repaired with every frame, without them.
    Capture capture;
    capture.alignment = 4096;
    capture.frames = 8;
    capture.frameBytes = 5000;
    const Properties properties{16, 15, {{Writer::kTagTitle, "take"}, {Writer::kTagSoftware, "host"}}};
    const std::string crashed = NewPath();
    Record(capture, properties, crashed, false);
    const std::vector<uint8_t> image = Bytes(crashed);
    const std::uint32_t reserve = AVIWriter::HeaderReserveFor(capture.alignment);
    // The record: three fields, two tags ("INAM" "take", "ISFT" "host"), the trailer.
    const std::uint32_t fields = 12 + 2 * (8 + 4);
    const std::uint32_t start = reserve - AVIWriter::kPropertiesTrailerBytes - fields;
    const auto crc = [&](std::vector<uint8_t>& ioBytes) {
        AVIWriter::Store32(ioBytes.data() + reserve - 4,
                           AVIWriter::Crc32c(ioBytes.data() + start, fields + AVIWriter::kPropertiesTrailerBytes - 4));
    };
    ASSERT_EQ(AVIWriter::Load32(image.data() + reserve - 8), fields);
    std::vector<uint8_t> recomputed = image;
    crc(recomputed);
    ASSERT_EQ(recomputed, image) << "the record where the test expects it";

    using State = AVIWriter::RecordState;
    struct Case {
        const char* what;
        std::function<void(std::vector<uint8_t>&)> damage;
        State state;
    };
    const auto flip = [&](std::uint32_t inAt) { return [=](std::vector<uint8_t>& ioBytes) { ioBytes[inAt] ^= 0x10; }; };
    const auto field = [&](std::uint32_t inAt, std::uint32_t inValue) {
        return [=](std::vector<uint8_t>& ioBytes) {
            AVIWriter::Store32(ioBytes.data() + inAt, inValue);
            crc(ioBytes);
        };
    };
    const std::vector<Case> cases = {
        {"a flipped byte in a tag's text", flip(start + 12 + 8 + 1), State::kDamaged},
        {"a flipped byte in the aspect ratio", flip(start), State::kDamaged},
        {"a flipped byte in the checksum", flip(reserve - 2), State::kDamaged},
        {"a record length past the reserve", field(reserve - 8, reserve), State::kDamaged},
        {"a flipped byte in the magic", flip(reserve - 20), State::kMissing},
        {"a later version", field(reserve - 12, 2), State::kNewer},
        {"text that is not UTF-8, checksummed", field(start + 12 + 8, 0x656B61C0), State::kDamaged},
        {"a NUL in a tag, checksummed", field(start + 12 + 8, 0x656B6100), State::kDamaged},
        {"a tag the class does not have, checksummed", field(start + 12, 7), State::kDamaged},
        {"a tag twice, checksummed", field(start + 12 + 12, 0), State::kDamaged},
        {"one zero term of the aspect ratio, checksummed", field(start + 4, 0), State::kDamaged},
        {"more tags than the record holds, checksummed", field(start + 8, 3), State::kDamaged},
        {"no record, as earlier versions left the reserve",
         [&](std::vector<uint8_t>& ioBytes) { std::fill(ioBytes.begin() + start, ioBytes.begin() + reserve, 0); },
         State::kMissing},
    };
    const std::string whole = NewPath();
    ASSERT_TRUE(testfiles::WriteFile(whole, image));
    ASSERT_EQ(RepairRecording(quillon::FromUTF8(whole), false).status, RepairStatus::kRepaired);
    const FileChunks all = ReadChunks(whole, capture.alignment);
    ASSERT_EQ(all.video.size(), capture.frames);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<uint8_t> bytes = image;
        c.damage(bytes);
        const std::string path = NewPath();
        ASSERT_TRUE(testfiles::WriteFile(path, bytes));
        const auto dry = RepairRecording(quillon::FromUTF8(path), true);
        EXPECT_EQ(dry.summary.properties, c.state) << "the dry run says so too";
        const auto result = RepairRecording(quillon::FromUTF8(path), false);
        ASSERT_EQ(result.status, RepairStatus::kRepaired);
        EXPECT_EQ(result.summary.properties, c.state);
        const riffcheck::AviFile file = ReadValid(path);
        EXPECT_EQ(HeaderProperties(file), "");
        const FileChunks repaired = ReadChunks(path, capture.alignment);
        ASSERT_EQ(repaired.video.size(), all.video.size());
        for (std::size_t i = 0; i < all.video.size(); ++i) EXPECT_EQ(repaired.video[i].md5, all.video[i].md5);
        ASSERT_EQ(repaired.audio.size(), all.audio.size());
        // The header is rebuilt whole: nothing of the record stays behind it.
        const std::vector<uint8_t> after = Bytes(path);
        EXPECT_TRUE(std::all_of(after.begin() + static_cast<std::ptrdiff_t>(file.closingJunk.offset + 8),
                                after.begin() + reserve, [](uint8_t inByte) { return inByte == 0; }));
    }
}

// Kills a real recording process at the first write or positioning where inWhen holds.
struct KillPoint {
    const char* name;
    Capture capture;
    // Asked again at each hooked file call, so the process dies at the first call where it holds.
    // It should test a state that lasts until such a call is made.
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
    // 16 frames of 64 MiB make 1 GiB, so the 18 frames carry the capture into the second segment.
    capture.frameBytes = 64 << 20;  // 64 MiB frames fill the first segment in 16
    capture.frames = 18;
    // A full second of audio goes with each frame, 192000 bytes, without regard to the frame rate.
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
    const FileChunks reference = ReadChunks(referencePath, point.capture.alignment);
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
    const FileChunks repaired = ReadChunks(path, point.capture.alignment);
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

// The first point holds as soon as Init is done, since no frame has been counted yet. The others
// wait for five indexed frames, two indexed audio chunks, or a second segment whose beginning the
// file has already grown past.
const KillPoint kKillPoints[] = {
    {"inside_the_first_block", Capture{}, [](const auto& s) { return s.videoFrameCount == 0; }},
    {"between_a_header_and_its_frame", Capture{}, [](const auto& s) { return s.videoIndex.size() == 5; }},
    {"in_the_middle_of_an_audio_chunk", ManyAudioChunks(), [](const auto& s) { return s.audioIndex.size() == 2; }},
    {"right_after_a_rollover", Rollover(),
     [](const auto& s) { return s.segmentNumber == 2 && s.fileEnd > s.currentRiffPatch.offset; }},
};
// Each point's name ends up in the test name, so it may hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Points, KillTest, ::testing::ValuesIn(kKillPoints),
                         [](const auto& inInfo) { return std::string(inInfo.param.name); });

}  // namespace
}  // namespace writertest
