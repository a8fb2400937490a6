// Failed writes and bad input: every write and positioning of representative recordings made to fail in
// turn, and refused calls; the writer keeps working, its books stay true, and nothing delivered is lost.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <sstream>
#include <tuple>

#include "ByteView.h"
#include "WriterFixture.h"
#include "support/RealReaders.h"

namespace writertest {
namespace {

using State = AVIWriterTestAccess::State;

constexpr std::size_t kNone = static_cast<std::size_t>(-1);
constexpr std::uint64_t kNoDifference = ~0ull;
constexpr std::uint32_t kMiB = 1024 * 1024;
constexpr std::uint64_t kWavHeaderBytes = 68;  // "RIFF", its size, "WAVE", the "fmt " chunk, the "data" header

namespace fs = std::filesystem;

// Open descriptors of this process: a writer must give back every one it took, on every path.
// Linux lists them; elsewhere the count is 0 and the check holds trivially.
std::size_t OpenDescriptors() {
    std::size_t count = 0;
#if defined(__linux__)
    for (auto it = fs::directory_iterator("/proc/self/fd"); it != fs::directory_iterator(); ++it) ++count;
#endif
    return count;
}

// The first offset in [inBegin, inEnd) where the two files differ, the 4-byte fields at inSkip aside;
// kNoDifference when they agree. A file that ends early differs where it ends.
std::uint64_t FirstDifference(const std::string& inA, const std::string& inB, std::uint64_t inBegin,
                              std::uint64_t inEnd, const std::vector<std::uint64_t>& inSkip) {
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> a(std::fopen(inA.c_str(), "rb"), std::fclose);
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> b(std::fopen(inB.c_str(), "rb"), std::fclose);
    if (!a || !b) return inBegin;
    std::vector<unsigned char> bufA(4 * kMiB), bufB(4 * kMiB);
    for (std::uint64_t at = inBegin; at < inEnd;) {
        const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(bufA.size(), inEnd - at));
        if (fseeko(a.get(), static_cast<off_t>(at), SEEK_SET) != 0 || fseeko(b.get(), static_cast<off_t>(at), SEEK_SET) != 0)
            return at;
        const std::size_t got = std::min(std::fread(bufA.data(), 1, want, a.get()), std::fread(bufB.data(), 1, want, b.get()));
        if (std::memcmp(bufA.data(), bufB.data(), got) != 0) {
            for (std::size_t i = 0; i < got; ++i) {
                const std::uint64_t offset = at + i;
                if (bufA[i] != bufB[i] && std::none_of(inSkip.begin(), inSkip.end(), [&](std::uint64_t inField) {
                        return offset >= inField && offset < inField + 4;
                    }))
                    return offset;
            }
        }
        if (got != want) return at + got;
        at += want;
    }
    return kNoDifference;
}

// A chunk header that an index names: where it is, its id and its size.
struct Named {
    std::uint64_t header;
    std::string id;
    std::uint32_t size;
};

// The entries of the standard index at inOffset, found as readers find it, through the super index (the
// movi walk may have stopped in front of it). Empty when no standard index inId is there.
std::vector<Named> StdIndexAt(const std::string& inPath, std::uint64_t inOffset, const std::string& inId) {
    const auto head = testfiles::ReadBytes(inPath, inOffset, 32);
    if (head.size() != 32 || bytes::Tag(head, 0) != inId || bytes::U16(head, 8) != 2) return {};
    const std::string chunkId = bytes::Tag(head, 16);
    const std::uint64_t base = bytes::U64(head, 20);
    const auto entries = testfiles::ReadBytes(inPath, inOffset + 32, 8ull * bytes::U32(head, 12));
    std::vector<Named> named;
    for (std::size_t i = 0; i + 8 <= entries.size(); i += 8)
        named.push_back({base + bytes::U32(entries, i) - 8, chunkId, bytes::U32(entries, i + 4) & 0x7FFFFFFFu});
    return named;
}

template <class... Parts>
void Problem(std::vector<std::string>& ioProblems, const Parts&... inParts) {
    std::ostringstream text;
    (text << ... << inParts);
    ioProblems.push_back(text.str());
}

// One call of a scripted recording.
struct Step {
    enum Kind { kVideo, kAudio, kClose } kind;
    std::uint32_t bytes = 0;   // the frame, or the audio
    std::uint32_t buffer = 0;  // video: the host's buffer around the frame
};
Step Video(std::uint32_t inFrame, std::uint32_t inBuffer) { return {Step::kVideo, inFrame, inBuffer}; }
Step Audio(std::uint32_t inBytes) { return {Step::kAudio, inBytes, 0}; }
Step CloseStep() { return {Step::kClose, 0, 0}; }

struct Scenario {
    const char* name;
    Recording rec;
    std::vector<Step> steps;  // the last is Close
    // A full first segment is ~1 GiB on disk, so a run costs seconds. Only the file API calls of the step
    // that rolls over and of Close's finishing of the second segment are swept (the small scenarios cover
    // every other kind of call, those of the buffered file included), and the data already on disk is
    // compared in the first block and near the failure only. Built into the large tests.
    bool large = false;
};
void PrintTo(const Scenario& inScenario, std::ostream* outStream) { *outStream << inScenario.name; }

std::vector<Scenario> Scenarios(bool inLarge) {
    std::vector<Scenario> all;
    Recording video;
    video.alignment = 4096;
    video.blockSize = 512;  // below the alignment: Init, frames and indexes write, besides the flushes
    all.push_back({"video_only", video,
                   {Video(5000, 8192), Video(4095, 8192), Video(0, 4096), Video(12000, 16384), Video(100, 4096),
                    CloseStep()}});

    Recording withAudio;
    withAudio.alignment = withAudio.blockSize = 4096;
    withAudio.hasAudio = true;
    withAudio.channels = 1;
    withAudio.channelMask = 4;
    withAudio.audioRate = 8000.0f;  // a 16000-byte second: chunks of 16384
    // Chunks between frames, one call that writes two chunks, and a short last chunk at Close.
    all.push_back({"video_and_audio", withAudio,
                   {Video(3000, 4096), Audio(10000), Video(7000, 8192), Audio(10000), Audio(40000), Video(4001, 8192),
                    Audio(1000), CloseStep()}});

    // 64 MiB buffers: the 16th no longer fits the first segment; Close writes the second's audio chunk.
    Recording big = withAudio;
    big.blockSize = 512;  // so that the start block has a write of its own
    const Step frame = Video(64 * kMiB - 4096, 64 * kMiB);
    std::vector<Step> steps{frame, Audio(20000)};
    steps.insert(steps.end(), 14, frame);
    for (const Step& step : {Audio(20000), frame, CloseStep()}) steps.push_back(step);
    all.push_back({"rollover", big, steps, true});

    Recording wav;
    wav.hasVideo = false;
    wav.hasAudio = true;
    all.push_back({"wav", wav, {Audio(1000), Audio(3), Audio(0), Audio(50000), CloseStep()}});
    all.erase(std::remove_if(all.begin(), all.end(), [&](const Scenario& inScenario) { return inScenario.large != inLarge; }),
              all.end());
    return all;
}

// Which call of which seam one run makes fail.
struct Fault {
    enum Seam { kNoFault, kFileApi, kKiln } seam = kNoFault;
    std::uint64_t call = 0;
};

std::ostream& operator<<(std::ostream& ioStream, const Fault& inFault) {
    if (inFault.seam == Fault::kNoFault) return ioStream << "no fault";
    return ioStream << (inFault.seam == Fault::kFileApi ? "file API call " : "buffered file call ") << inFault.call;
}

// What one run of a scenario did.
struct RunLog {
    int init = 0;
    std::vector<int> results;                // per step, as far as the script got
    bool closedTwice = false;
    bool headerAfterClose = false;           // AVI: the file began with "RIFF" right after the failed Close
    int secondClose = 0;
    std::vector<State> before;               // the writer's state in front of each step
    std::vector<std::uint64_t> callsBefore;  // file API calls counted in front of each step
    std::uint64_t fileApiCalls = 0;
    std::uint64_t kilnCalls = 0;             // Close alone uses the buffered file
    State last{};                            // the state the writer was destroyed with
    std::vector<unsigned char> wavAudio;     // WAV: the bytes of every successful append, in order
    std::vector<std::string> problems;
};

class FaultSweep : public WriterTest, public ::testing::WithParamInterface<Scenario> {
protected:
    const Scenario& S() const { return GetParam(); }
    bool IsAvi() const { return S().rec.hasVideo; }
    std::uint32_t Block() const { return S().rec.blockSize; }
    std::size_t CloseIndex() const { return S().steps.size() - 1; }

    // Host buffers, one per frame and buffer size, kept over the runs: framing rewrites the same bytes
    // behind the frame every time, so every run sends the same data.
    HostBuffer& VideoBuffer(const Step& inStep) {
        auto& slot = mVideoBuffers[{inStep.bytes, inStep.buffer}];
        if (!slot) {
            slot = std::make_unique<HostBuffer>(inStep.buffer, S().rec.alignment);
            slot->Fill(inStep.bytes, inStep.bytes % 251 + 1);
        }
        return *slot;
    }
    const std::vector<unsigned char>& AudioBytes(std::size_t inStep) {
        auto& slot = mAudio[inStep];
        if (slot.size() != S().steps[inStep].bytes) {
            slot.resize(S().steps[inStep].bytes);
            for (std::size_t i = 0; i < slot.size(); ++i) slot[i] = static_cast<unsigned char>(i * 7 + inStep * 13 + 3);
        }
        return slot;
    }

    RunLog Record(const std::string& inPath, Fault inFault) {
        RunLog log;
        mPathInUse = inPath;
        const std::size_t descriptors = OpenDescriptors();
        {
            Writer writer;
            FileFaults::FailCall(inFault.seam == Fault::kFileApi ? inFault.call : 0);
            Kiln::FileFaults::FailCall(inFault.seam == Fault::kKiln ? inFault.call : 0);
            log.init = Init(writer, inPath, S().rec);
            // Nothing but the destructor follows a failed Init.
            for (std::size_t i = 0; log.init >= 0 && i < S().steps.size(); ++i) {
                const Step& step = S().steps[i];
                log.before.push_back(AVIWriterTestAccess::Snapshot(writer));
                log.callsBefore.push_back(FileFaults::CallCount());
                int result = 0;
                if (step.kind == Step::kVideo) {
                    result = writer.WriteVideo(VideoBuffer(step).data(), step.bytes, step.buffer);
                } else if (step.kind == Step::kAudio) {
                    const auto& audio = AudioBytes(i);
                    result = writer.WriteAudio(audio.data(), static_cast<unsigned>(audio.size()));
                    if (result == 0 && !IsAvi()) log.wavAudio.insert(log.wavAudio.end(), audio.begin(), audio.end());
                } else {
                    result = writer.Close();
                    // The host closes once; one that tries again must be refused, the file untouched.
                    if (result < 0) {
                        log.closedTwice = true;
                        const auto head = testfiles::ReadBytes(inPath, 0, 4);
                        log.headerAfterClose = head.size() == 4 && bytes::Tag(head, 0) == "RIFF";
                        log.secondClose = writer.Close();
                    }
                }
                log.results.push_back(result);
                CheckBooks(AVIWriterTestAccess::Snapshot(writer), i, log);
            }
            log.fileApiCalls = FileFaults::CallCount();
            log.kilnCalls = Kiln::FileFaults::CallCount();
            log.last = AVIWriterTestAccess::Snapshot(writer);
            FileFaults::Reset();
            Kiln::FileFaults::Reset();
        }
        if (OpenDescriptors() != descriptors) Problem(log.problems, "the writer left a file descriptor open");
        return log;
    }

    // The writer's counts, indexes and patches against each other and against the file, after step inStep.
    void CheckBooks(const State& inState, std::size_t inStep, RunLog& ioLog) const {
        auto& problems = ioLog.problems;
        if (!IsAvi()) {
            const std::uint64_t appended = ioLog.wavAudio.size();
            if (inState.wavDataBytes != appended)
                Problem(problems, "step ", inStep, ": ", inState.wavDataBytes, " WAV bytes counted, ", appended, " appended");
            if (inState.bufferedFileOpen && testfiles::FileSize(mPathInUse) != kWavHeaderBytes + appended)
                Problem(problems, "step ", inStep, ": the WAV file holds ", testfiles::FileSize(mPathInUse),
                        " bytes for ", appended, " appended");
            return;
        }
        const std::uint64_t finished = inState.segmentNumber - 1;
        if (inState.riffSizePatches.size() != finished || inState.moviSizePatches.size() != finished ||
            inState.videoSuperIndex.size() != finished ||
            inState.audioSuperIndex.size() != (S().rec.hasAudio ? finished : 0))
            Problem(problems, "step ", inStep, ": patches and super index entries do not match ", finished,
                    " finished segments");
        std::uint64_t frames = inState.videoIndex.size();
        for (const auto& e : inState.videoSuperIndex) frames += e.dwDuration;
        if (frames != inState.videoFrameCount)
            Problem(problems, "step ", inStep, ": ", inState.videoFrameCount, " frames counted, ", frames, " indexed");
        if (S().rec.hasAudio) {
            std::uint64_t sampleFrames = 0;
            for (const auto& e : inState.audioSuperIndex) sampleFrames += e.dwDuration;
            for (const auto& e : inState.audioIndex) sampleFrames += e.size / (S().rec.channels * S().rec.bytesPerSample);
            if (sampleFrames != inState.audioFrameCount)
                Problem(problems, "step ", inStep, ": ", inState.audioFrameCount, " sample frames counted, ",
                        sampleFrames, " indexed");
        }
        if (inState.filePosition != inState.fileEnd || inState.fileEnd % Block() != 0)
            Problem(problems, "step ", inStep, ": the channel stands at ", inState.filePosition, " with its end at ",
                    inState.fileEnd);
        // The segment's size becomes its RIFF and movi sizes: it must be what the file holds of the segment.
        if (inState.aviFileOpen && inState.segmentBytes != 0) {
            const std::uint64_t holds =
                inState.fileEnd + (inState.heldSectorValid ? Block() : 0) - (inState.currentRiffPatch.offset - 4);
            if (inState.segmentBytes != holds)
                Problem(problems, "step ", inStep, ": the segment counts ", inState.segmentBytes,
                        " bytes, the file holds ", holds);
        }
    }

    // The fault-free run of the scenario, which the faulty ones are held against.
    struct Reference {
        std::string path;
        RunLog log;
        riffcheck::AviFile file;
        std::vector<std::uint64_t> patchFields;  // offsets of the size fields Close stores
    };

    // Whether the failed call belongs to Close's finishing of the last segment (or its buffered file),
    // which completes the file whatever failed, rather than to a chunk.
    bool Finishing(const Reference& inReference, Fault inFault) const {
        if (inFault.seam == Fault::kKiln) return true;
        // Staged audio first becomes the last chunk: the flush, a positioning and the data's write, and
        // the trailing block's write unless that block is a single disk block, which is only held.
        const State& atClose = inReference.log.before[CloseIndex()];
        const std::uint64_t lastChunkCalls = atClose.audioFill == 0 ? 0 : (S().rec.alignment == Block() ? 3 : 4);
        return inFault.call > inReference.log.callsBefore[CloseIndex()] + lastChunkCalls;
    }

    // The file of a run whose call in step inFailing failed, against the fault-free recording.
    void CheckAviFile(const Reference& inReference, const std::string& inPath, Fault inFault, std::size_t inFailing,
                      RunLog& ioRun) const {
        auto& problems = ioRun.problems;
        const State& atStep = inReference.log.before[inFailing];
        const bool finishing = inFailing == CloseIndex() && Finishing(inReference, inFault);
        if (inFailing == CloseIndex()) {
            // The host closes once: whatever failed inside Close, it completes the file as far as the disk
            // lets it (the header too, unless the buffered file failed) and a second Close is refused.
            if (!ioRun.closedTwice) Problem(problems, "Close did not fail");
            else if (ioRun.secondClose != -1) Problem(problems, "a second Close returned ", ioRun.secondClose);
            if (inFault.seam == Fault::kFileApi && !ioRun.headerAfterClose)
                Problem(problems, "Close returned without writing the header");
        }

        // Nothing that earlier calls delivered is lost: the data on disk in front of the failing step, and
        // the block it found held (the last of the chunk before, or the one with the movi list's header)
        // but for its last 8 bytes, where the next header goes. Close's finishing completes the file
        // without that block, as designed; a failure of the buffered file leaves the whole data region.
        std::uint64_t kept = atStep.fileEnd + (finishing || !atStep.heldSectorValid ? 0 : Block() - 8);
        if (inFault.seam == Fault::kKiln) kept = inReference.file.fileLength;
        const std::uint64_t reserve = atStep.headerReserve;
        std::vector<std::pair<std::uint64_t, std::uint64_t>> compared{{reserve, kept}};
        if (S().large)
            compared = {{reserve, reserve + S().rec.alignment}, {std::max(reserve, kept - 2 * S().steps[0].buffer), kept}};
        for (const auto& [from, to] : compared) {
            const std::uint64_t differs = FirstDifference(inReference.path, inPath, from, to, inReference.patchFields);
            if (differs != kNoDifference) Problem(problems, "byte ", differs, " of what earlier calls delivered is lost");
        }

        const riffcheck::AviFile file = riffcheck::ReadAvi(inPath);
        if (inFault.seam == Fault::kKiln) {
            // The size fields are stored in file order: those stored are the ones in front of the failure.
            std::vector<std::uint64_t> fields = inReference.patchFields;
            std::sort(fields.begin(), fields.end());
            bool gap = false;
            for (std::uint64_t field : fields) {
                const bool stored = testfiles::ReadBytes(inPath, field, 4) == testfiles::ReadBytes(inReference.path, field, 4);
                if (stored && gap) Problem(problems, "the size field at ", field, " is stored behind one that is not");
                gap = gap || !stored;
            }
            return;
        }

        // One of the writer's own writes failed: Close still completed the file, with the writer's counts.
        const State& last = ioRun.last;
        if (!file.avih.present || file.avih.dwTotalFrames != static_cast<std::uint32_t>(last.videoFrameCount) ||
            file.streams.size() != (S().rec.hasAudio ? 2u : 1u) ||
            file.streams[0].strh.dwLength != static_cast<std::uint32_t>(last.videoFrameCount) ||
            (S().rec.hasAudio && file.streams[1].strh.dwLength != static_cast<std::uint32_t>(last.audioFrameCount))) {
            Problem(problems, "the header does not give the writer's counts");
            return;
        }
        // Every segment begun before the failing step is found, and each found ends where the writer put
        // the next one (or the file ends).
        const std::size_t segments = last.segmentNumber - 1;
        if (file.segments.size() < atStep.segmentNumber)
            Problem(problems, "the parser finds ", file.segments.size(), " of ", segments, " segments");
        for (std::size_t k = 0; k < file.segments.size(); ++k) {
            const riffcheck::RiffSegment& seg = file.segments[k];
            const std::uint64_t next = k + 1 < segments ? last.riffSizePatches[k + 1].offset - 4 : file.fileLength;
            if (seg.End() != next) Problem(problems, "segment ", k, " ends at ", seg.End(), ", the next thing at ", next);
            const bool moviEndsInside = std::none_of(seg.topChunks.begin(), seg.topChunks.end(), [&](const auto& c) {
                return c.offset == seg.MoviEnd();
            });
            if (!seg.hasMovi || (seg.MoviEnd() != seg.End() && moviEndsInside))
                Problem(problems, "segment ", k, ": no movi list, or it ends inside another chunk");
        }

        // The parser walks the data as far as the writing got: every chunk delivered before the failing
        // step is where it was.
        std::vector<std::tuple<std::uint64_t, std::uint32_t, std::uint32_t>> walked;
        for (const auto& seg : file.segments)
            for (const auto& c : seg.moviChunks) walked.emplace_back(c.offset, c.id.Word(), c.size);
        std::sort(walked.begin(), walked.end());
        for (const auto& seg : inReference.file.segments)
            for (const auto& c : seg.moviChunks)
                if (c.End() <= kept && !std::binary_search(walked.begin(), walked.end(),
                                                           std::make_tuple(c.offset, c.id.Word(), c.size)))
                    Problem(problems, "the parser does not reach the ", c.id.Str(), " chunk at ", c.offset);

        // The super indexes name their streams' standard indexes (or no chunk at all: zeros, or past the
        // end), and every index entry names the header of its chunk.
        const auto lands = [&](const Named& inEntry) {
            const auto head = testfiles::ReadBytes(inPath, inEntry.header, 8);
            if (head.size() != 8 || bytes::Tag(head, 0) != inEntry.id || bytes::U32(head, 4) != inEntry.size)
                Problem(problems, "an index entry names no ", inEntry.id, " chunk of ", inEntry.size, " bytes at ",
                        inEntry.header);
        };
        for (std::size_t s = 0; s < file.streams.size(); ++s) {
            const std::string id = s == 0 ? "ix00" : "ix01";
            for (const auto& e : file.streams[s].indx.entries) {
                const auto head = testfiles::ReadBytes(inPath, e.qwOffset, 4);
                if (head.size() == 4 && bytes::U32(head, 0) != 0 && bytes::Tag(head, 0) != id)
                    Problem(problems, "stream ", s, "'s super index names a '", bytes::Tag(head, 0), "' chunk at ",
                            e.qwOffset);
                for (const Named& entry : StdIndexAt(inPath, e.qwOffset, id)) lands(entry);
            }
        }
        for (const auto& e : file.idx1.entries) lands({e.dwOffset, e.dwChunkId.Str(), e.dwSize});
    }

    void CheckWavFile(const std::string& inPath, bool inInitFailed, RunLog& ioRun) const {
        auto& problems = ioRun.problems;
        if (inInitFailed) {
            if (testfiles::Exists(inPath)) Problem(problems, "a failed Init left a file");
            return;
        }
        const riffcheck::WavFile file = riffcheck::ReadWav(inPath);
        auto audio = testfiles::ReadBytes(inPath, kWavHeaderBytes, ~0ull);
        // Odd audio ends in the pad byte when Close got to write it.
        const std::uint32_t pad = ioRun.wavAudio.size() % 2 != 0 && audio.size() == ioRun.wavAudio.size() + 1;
        if (pad != 0) {
            if (audio.back() != 0) Problem(problems, "the pad byte is ", int(audio.back()), ", not 0");
            audio.pop_back();
        }
        if (audio != ioRun.wavAudio || file.fileLength != kWavHeaderBytes + ioRun.wavAudio.size() + pad)
            Problem(problems, "the file holds ", audio.size(), " audio bytes of ", ioRun.wavAudio.size(), " appended");
        const auto size = static_cast<std::uint32_t>(ioRun.wavAudio.size());
        if (ioRun.results.back() == 0) {
            const auto found = riffcheck::ValidateWav(file);
            if (!found.empty()) Problem(problems, riffcheck::JoinProblems(found));
        } else if ((file.dataSize != size && file.dataSize != 0) ||
                   (file.riffSize != size + pad + 60 && file.riffSize != 0)) {
            Problem(problems, "a size field holds neither its value nor 0: ", file.dataSize, ", ", file.riffSize);
        }
    }

    std::map<std::pair<std::uint32_t, std::uint32_t>, std::unique_ptr<HostBuffer>> mVideoBuffers;
    std::map<std::size_t, std::vector<unsigned char>> mAudio;
    std::string mPathInUse;
};

TEST_P(FaultSweep, EveryFailedCallIsReportedAndLosesNothingDelivered) {
    Reference reference;
    reference.path = NewPath(IsAvi() ? "avi" : "wav");
    reference.log = Record(reference.path, {});
    ASSERT_TRUE(reference.log.problems.empty()) << reference.log.problems.front();
    ASSERT_GE(reference.log.init, 0);
    for (int result : reference.log.results) ASSERT_GE(result, 0);
    if (IsAvi()) {
        reference.file = riffcheck::ReadAvi(reference.path);
        ASSERT_TRUE(riffcheck::ValidateAvi(reference.file).empty()) << riffcheck::JoinProblems(riffcheck::ValidateAvi(reference.file));
        for (const auto& p : reference.log.last.riffSizePatches) reference.patchFields.push_back(p.offset);
        for (const auto& p : reference.log.last.moviSizePatches) reference.patchFields.push_back(p.offset);
    } else {
        ASSERT_TRUE(riffcheck::ValidateWav(riffcheck::ReadWav(reference.path)).empty());
    }

    // The step each file API call belongs to, from the fault-free run; kNone for Init's.
    const auto stepOf = [&](std::uint64_t inCall) {
        std::size_t step = kNone;
        for (std::size_t i = 0; i < reference.log.callsBefore.size(); ++i)
            if (reference.log.callsBefore[i] < inCall) step = i;
        return step;
    };
    std::size_t rollover = kNone;
    for (std::size_t i = 0; i + 1 < reference.log.before.size(); ++i)
        if (rollover == kNone && reference.log.before[i + 1].segmentNumber > 1) rollover = i;
    if (S().large) {
        ASSERT_NE(rollover, kNone);
    }
    std::vector<Fault> faults;
    for (std::uint64_t call = 1; call <= reference.log.fileApiCalls; ++call) {
        const Fault fault{Fault::kFileApi, call};
        const std::size_t step = stepOf(call);
        if (!S().large || step == rollover || (step == CloseIndex() && Finishing(reference, fault)))
            faults.push_back(fault);
    }
    for (std::uint64_t call = 1; !S().large && call <= reference.log.kilnCalls; ++call) faults.push_back({Fault::kKiln, call});

    std::future<void> removal;  // a 1 GiB file takes a while to unlink: done while the next run records
    for (const Fault& fault : faults) {
        const std::string path = NewPath(IsAvi() ? "avi" : "wav");
        RunLog run = Record(path, fault);
        auto& problems = run.problems;
        const std::size_t failing = fault.seam == Fault::kKiln ? CloseIndex() : stepOf(fault.call);

        // Success up to the failing call, the failure in the step that made it, success after it.
        if (failing == kNone) {
            if (run.init != -1) Problem(problems, "Init returned ", run.init, " for a failed write");
        } else {
            if (run.init < 0) Problem(problems, "Init failed");
            for (std::size_t i = 0; i < run.results.size(); ++i)
                if ((i == failing) != (run.results[i] < 0)) Problem(problems, "step ", i, " returned ", run.results[i]);
        }

        if (!IsAvi()) {
            CheckWavFile(path, failing == kNone, run);
        } else if (failing != kNone) {
            CheckAviFile(reference, path, fault, failing, run);
        } else if (testfiles::Exists(path)) {
            riffcheck::ReadAvi(path);  // whatever a failed Init left must not trip a reader
        }
        std::string all;
        for (const auto& p : problems) all += "\n  " + p;
        EXPECT_TRUE(problems.empty()) << S().name << ", " << fault << " (step " << static_cast<long>(failing) << "):" << all;
        if (removal.valid()) removal.get();
        removal = std::async(std::launch::async, [path] { testfiles::RemoveFile(path); });
    }
    RecordProperty("faults", static_cast<int>(faults.size()));
}

#if !defined(AVIWRITER_LARGE_TESTS)
// Bad input: refused with a clear -1 (or the block size query's status), and nothing changed by it.
class RefusalTest : public WriterTest {
protected:
    // What a directory holds, links and their targets included: names, kinds and contents.
    static std::map<std::string, std::string> Listing(const std::string& inDir) {
        std::map<std::string, std::string> listing;
        for (const auto& entry : fs::recursive_directory_iterator(inDir)) {
            const std::string name = entry.path().lexically_relative(inDir).string();
            const fs::file_status status = fs::symlink_status(entry.path());
            if (fs::is_symlink(status)) listing[name] = "link to " + fs::read_symlink(entry.path()).string();
            else if (fs::is_directory(status)) listing[name] = "directory";
            else listing[name] = realreaders::Md5Hex(testfiles::ReadBytes(entry.path().string(), 0, ~0ull));
        }
        return listing;
    }
    // Every field of the writer's state, held block included, to compare two states whole.
    static std::string Describe(const State& inState) {
        std::ostringstream out;
        out << inState.alignment << ' ' << inState.diskBlockSize << ' ' << inState.headerReserve << ' '
            << inState.segmentBytes << ' ' << inState.segmentNumber << ' ' << inState.maxVideoChunk << ' '
            << inState.audioChunkBytes << ' ' << inState.audioFill << ' ' << inState.filePosition << ' '
            << inState.fileEnd << ' ' << inState.videoFrameCount << ' ' << inState.audioFrameCount << ' '
            << inState.wavDataBytes << ' ' << inState.heldSectorValid << inState.aviFileOpen
            << inState.bufferedFileOpen << ' ' << inState.currentRiffPatch.offset << ':' << inState.currentRiffPatch.value
            << ' ' << inState.currentMoviPatch.offset << ':' << inState.currentMoviPatch.value << " |";
        for (const auto& p : inState.riffSizePatches) out << ' ' << p.offset << ':' << p.value;
        for (const auto& p : inState.moviSizePatches) out << ' ' << p.offset << ':' << p.value;
        for (const auto* index : {&inState.videoIndex, &inState.audioIndex})
            for (const auto& e : *index) out << ' ' << e.offset << '/' << e.size;
        for (const auto* index : {&inState.videoSuperIndex, &inState.audioSuperIndex})
            for (const auto& e : *index) out << ' ' << e.qwOffset << '/' << e.dwSize << '/' << e.dwDuration;
        out << " | " << realreaders::Md5Hex(inState.heldSector.data(), inState.heldSector.size());
        return out.str();
    }
};

TEST_F(RefusalTest, RefusedInitChangesNothingAtThePath) {
    // A directory of its own, so that "nothing appeared and nothing changed" is one listing.
    struct Directory {
        std::string path;
        ~Directory() {
            std::error_code ignored;
            fs::remove_all(path, ignored);
        }
    } owned{NewPath("dir")};
    const std::string& dir = owned.path;
    fs::create_directories(dir);
    const std::string existing = dir + "/existing.avi";
    ASSERT_TRUE(testfiles::WriteFile(existing, {'p', 'r', 'e', 'c', 'i', 'o', 'u', 's'}));
    fs::create_directories(dir + "/directory.avi");
    const auto units = [](const std::string& inText, std::initializer_list<unsigned short> inTail = {}) {
        quillon::UTF16String path = quillon::FromUTF8(inText);
        path.append(inTail.begin(), inTail.end());
        return path;
    };
    struct Case {
        const char* what;
        quillon::UTF16String path;
    };
    std::vector<Case> cases = {
        {"an existing file", units(existing)},
        {"a directory", units(dir + "/directory.avi")},
        {"a missing directory", units(dir + "/missing/rec.avi")},
        {"an unpaired high surrogate", units(dir + "/rec", {0xD800})},
        {"an unpaired low surrogate", units(dir + "/rec", {0xDC00, 'x'})},
        {"a pair in the wrong order", units(dir + "/rec", {0xDC00, 0xD800})},
        {"a NUL that would name a shorter path", units(dir + "/rec.avi", {0, 'x'})},
        {"no path", {}},
    };
#if !defined(_WIN32)  // symlinks need privileges on Windows
    fs::create_symlink(existing, dir + "/linked.avi");
    fs::create_symlink(dir + "/target.avi", dir + "/dangling.avi");
    cases.push_back({"a link to an existing file", units(dir + "/linked.avi")});
    cases.push_back({"a dangling link", units(dir + "/dangling.avi")});
#endif
    const auto before = Listing(dir);
    for (bool avi : {true, false}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(testing::Message() << c.what << (avi ? ", AVI" : ", WAV"));
            Recording rec;
            rec.hasVideo = avi;
            rec.hasAudio = true;
            Kiln::DiskUtils::OverrideEfficientDiskBufferSizeForTesting(rec.blockSize);
            Writer writer;
            EXPECT_LT(writer.Init(c.path, rec.hasAudio, rec.channels, rec.channelMask, rec.bytesPerSample,
                                  rec.sampleType, rec.hasVideo, rec.codec, rec.rate, rec.scale,
                                  Kiln::ParamDimension<Kiln::CSize>(rec.width, rec.height), rec.audioRate,
                                  rec.alignment, rec.chunkSeconds, false),
                      0);
            // Whatever the host does next is refused too.
            HostBuffer frame(4096, 4096);
            EXPECT_EQ(writer.WriteVideo(frame.data(), 100, 4096), -1);
            EXPECT_EQ(writer.WriteAudio(frame.data(), 4096), -1);
            EXPECT_EQ(writer.Close(), -1);
            EXPECT_EQ(Listing(dir), before);
        }
    }
}

// What the writer cannot keep its promises with: a disk block too small to carry a chunk header in its
// last 8 bytes, and audio the format record's 16-bit fields cannot describe.
TEST_F(RefusalTest, InitRefusesWhatTheFileCannotHold) {
    struct Case {
        const char* what;
        bool avi;
        std::uint32_t blockSize;
        unsigned channels, bytesPerSample;
    };
    const Case cases[] = {
        {"a disk block of 1 byte", true, 1, 2, 2},
        {"a disk block of 4 bytes", true, 4, 2, 2},
        {"65536 channels", true, 4096, 65536, 1},
        {"65536 channels", false, 4096, 65536, 1},
        {"65536 bits per sample", true, 4096, 1, 8192},
        {"65536 bits per sample", false, 4096, 1, 8192},
        {"sample frames of 65536 bytes", true, 4096, 256, 256},
        {"sample frames of 65536 bytes", false, 4096, 256, 256},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.what << (c.avi ? ", AVI" : ", WAV"));
        Recording rec;
        rec.hasVideo = c.avi;
        rec.hasAudio = true;
        rec.blockSize = c.blockSize;
        rec.channels = c.channels;
        rec.bytesPerSample = c.bytesPerSample;
        rec.audioRate = 1.0f;  // small stages: only the description is at fault
        Writer writer;
        const std::string path = NewPath(c.avi ? "avi" : "wav");
        // A writer that took such a description is not driven further: it would write outside its buffers.
        EXPECT_LT(Init(writer, path, rec), 0);
        EXPECT_FALSE(testfiles::Exists(path));
    }
}

TEST_F(RefusalTest, RefusedCallsLeaveTheFileAndTheWriterAsTheyWere) {
    RaiserReturns();
    HostBuffer buffer(3 * 4096, 4096);
    const std::vector<unsigned char> audio(3000, 7);
    struct Case {
        const char* what;
        std::function<int(Writer&)> call;
    };
    const Case live[] = {
        {"a misaligned frame", [&](Writer& w) { return w.WriteVideo(buffer.data() + 512, 100, 4096); }},
        {"a buffer of part of an alignment unit", [&](Writer& w) { return w.WriteVideo(buffer.data(), 100, 4096 + 512); }},
        {"20 bytes of room", [&](Writer& w) { return w.WriteVideo(buffer.data(), 4076, 4096); }},
        {"a frame longer than its buffer", [&](Writer& w) { return w.WriteVideo(buffer.data(), 5000, 4096); }},
        {"a frame at the 32-bit limit", [&](Writer& w) { return w.WriteVideo(buffer.data(), 0xFFFFFFFFu, 4096); }},
        {"no frame buffer", [&](Writer& w) { return w.WriteVideo(nullptr, 100, 4096); }},
        {"a buffer no segment can take", [&](Writer& w) { return w.WriteVideo(buffer.data(), 100, 0x7FFFF000u); }},
        {"audio without bytes", [&](Writer& w) { return w.WriteAudio(nullptr, 100); }},
    };
    const Case closed[] = {
        {"a frame after Close", [&](Writer& w) { return w.WriteVideo(buffer.data(), 100, 4096); }},
        {"audio after Close", [&](Writer& w) { return w.WriteAudio(audio.data(), 100); }},
        {"a second Close", [&](Writer& w) { return w.Close(); }},
    };
    const auto expectRefused = [&](Writer& ioWriter, const std::string& inPath, const Case& inCase) {
        SCOPED_TRACE(inCase.what);
        const std::string state = Describe(AVIWriterTestAccess::Snapshot(ioWriter));
        const std::string file = realreaders::Md5Hex(testfiles::ReadBytes(inPath, 0, ~0ull));
        EXPECT_EQ(inCase.call(ioWriter), -1);
        EXPECT_EQ(Describe(AVIWriterTestAccess::Snapshot(ioWriter)), state);
        EXPECT_EQ(realreaders::Md5Hex(testfiles::ReadBytes(inPath, 0, ~0ull)), file);
    };

    for (bool hasAudio : {true, false}) {
        SCOPED_TRACE(hasAudio ? "AVI with audio" : "AVI without audio");
        Recording rec;
        rec.hasAudio = hasAudio;
        Writer writer;
        const std::string path = NewPath();
        ASSERT_EQ(Init(writer, path, rec), 0);
        ASSERT_EQ(WriteFrame(writer, 5000, 4096, 1), 0);
        if (hasAudio) {
            ASSERT_EQ(writer.WriteAudio(audio.data(), 3000), 0);
        }
        for (const Case& c : live) expectRefused(writer, path, c);
        if (!hasAudio)
            expectRefused(writer, path, {"audio without an audio stream", [&](Writer& w) { return w.WriteAudio(audio.data(), 100); }});
        // Nothing refused reached the file: it holds the one frame and the staged audio.
        ASSERT_EQ(WriteFrame(writer, 300, 4096, 2), 0);
        ASSERT_GE(writer.Close(), 0);
        const riffcheck::AviFile file = ReadValid(path);
        EXPECT_EQ(file.ChunksWithId("00db").size(), 2u);
        EXPECT_EQ(file.ChunksWithId("01wb").size(), hasAudio ? 1u : 0u);
        for (const Case& c : closed) expectRefused(writer, path, c);
    }

    Recording wav;
    wav.hasVideo = false;
    wav.hasAudio = true;
    Writer writer;
    const std::string path = NewPath("wav");
    ASSERT_EQ(Init(writer, path, wav), 0);
    ASSERT_EQ(writer.WriteAudio(audio.data(), 1000), 0);
    expectRefused(writer, path, {"a frame in WAV mode", [&](Writer& w) { return w.WriteVideo(buffer.data(), 100, 4096); }});
    expectRefused(writer, path, {"audio without bytes", [&](Writer& w) { return w.WriteAudio(nullptr, 100); }});
    ASSERT_EQ(writer.Close(), 0);
    EXPECT_TRUE(riffcheck::ValidateWav(riffcheck::ReadWav(path)).empty());
    EXPECT_EQ(testfiles::FileSize(path), kWavHeaderBytes + 1000);
    for (const Case& c : closed) expectRefused(writer, path, c);
}
#endif

std::string ScenarioName(const ::testing::TestParamInfo<Scenario>& inInfo) { return inInfo.param.name; }
#if defined(AVIWRITER_LARGE_TESTS)
INSTANTIATE_TEST_SUITE_P(Large, FaultSweep, ::testing::ValuesIn(Scenarios(true)), ScenarioName);
#else
INSTANTIATE_TEST_SUITE_P(Recordings, FaultSweep, ::testing::ValuesIn(Scenarios(false)), ScenarioName);
#endif

}  // namespace
}  // namespace writertest
