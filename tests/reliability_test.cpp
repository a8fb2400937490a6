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
#include <thread>

#include "ByteView.h"
#include "WriterFixture.h"
#include "avi/ReadWindow.h"
#include "avi/Recovery.h"
#include "support/RealReaders.h"

namespace writertest {
namespace {

using State = AVIWriterTestAccess::State;

constexpr std::size_t kNone = static_cast<std::size_t>(-1);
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

// One call of a scripted recording, or a pretence between two: the segment is nearly full, so that the
// next chunk rolls over without a gigabyte being written first.
struct Step {
    enum Kind { kVideo, kAudio, kClose, kNearlyFull } kind;
    std::uint32_t bytes = 0;   // the frame, or the audio
    std::uint32_t buffer = 0;  // video: the host's buffer around the frame
};
Step Video(std::uint32_t inFrame, std::uint32_t inBuffer) { return {Step::kVideo, inFrame, inBuffer}; }
Step Audio(std::uint32_t inBytes) { return {Step::kAudio, inBytes, 0}; }
Step CloseStep() { return {Step::kClose, 0, 0}; }
Step NearlyFull() { return {Step::kNearlyFull, 0, 0}; }

struct Scenario {
    const char* name;
    Recording rec;
    std::vector<Step> steps;  // the last is Close
    // A full first segment is ~1 GiB on disk, so a run costs seconds: only the calls of the step that
    // rolls over are failed, one at a time. Built into the large tests.
    bool large = false;
    // Set before Init: a pixel aspect ratio and a title, which the closed or repaired file must state.
    bool properties = false;
};
void PrintTo(const Scenario& inScenario, std::ostream* outStream) { *outStream << inScenario.name; }

std::vector<Scenario> Scenarios(bool inLarge) {
    std::vector<Scenario> all;
    Recording video;
    video.alignment = 4096;
    video.blockSize = 512;  // below the alignment
    all.push_back({"video_only", video,
                   {Video(5000, 8192), Video(4095, 8192), Video(0, 4096), Video(12000, 16384), Video(100, 4096),
                    CloseStep()}});

    // The properties kept in the reserve for repair, cleared by Close once the file is marked.
    Scenario tagged{"video_with_properties", video, {Video(5000, 8192), Video(100, 4096), CloseStep()}};
    tagged.properties = true;
    all.push_back(tagged);

    Recording withAudio;
    withAudio.alignment = withAudio.blockSize = 4096;
    withAudio.hasAudio = true;
    withAudio.channels = 1;
    withAudio.channelMask = 4;
    withAudio.audioRate = 8000.0f;  // a 16000-byte second: chunks of 16384
    // Chunks between frames, one call that writes two chunks, and a short last chunk at Close.
    // A 4 MiB frame: written while its checksum is computed, as large units are; a 600 KB one, written
    // while the sink's helper thread computes it.
    all.push_back({"video_and_audio", withAudio,
                   {Video(3000, 4096), Video(4 * kMiB + 1, 4 * kMiB + 4096), Audio(10000), Video(600000, 602112), Video(7000, 8192),
                    Audio(10000), Audio(40000), Video(4001, 8192), Audio(1000), CloseStep()}});

    // An alignment above the block, and rollovers by a frame and by an audio chunk into a third segment,
    // with audio chunks in every segment, on both sides of each rollover.
    Recording wide = withAudio;
    wide.alignment = 65536;
    wide.audioRate = 16384.0f;  // a 32768-byte second, in chunks of whole alignment units: 65536 bytes
    all.push_back({"rollovers_wide_alignment", wide,
                   {Video(3000, 65536), Audio(70000), NearlyFull(), Video(70000, 131072), Audio(70000), Video(10, 65536),
                    NearlyFull(), Audio(60000), Video(100, 65536), Audio(500), CloseStep()}});

    // 64 MiB buffers: the 16th no longer fits the first segment; Close writes the second's audio chunk.
    Recording big = withAudio;
    big.blockSize = 512;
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

// Which calls of which seam one run makes fail.
struct Fault {
    enum Seam { kNoFault, kFileApi, kKiln } seam = kNoFault;
    std::uint64_t call = 0;
    std::uint64_t count = 1;     // calls failing from there on; then space comes back
    std::uint32_t partial = 0;   // bytes a failing write writes first
    std::uint32_t cut = 0;       // not 0: no failure, the write comes back short after these bytes once
};

std::ostream& operator<<(std::ostream& ioStream, const Fault& inFault) {
    if (inFault.seam == Fault::kNoFault) return ioStream << "no fault";
    ioStream << (inFault.seam == Fault::kFileApi ? "file API call " : "buffered file call ") << inFault.call;
    if (inFault.cut != 0) return ioStream << " coming back short after " << inFault.cut << " bytes";
    if (inFault.count != 1) ioStream << " and the " << inFault.count - 1 << " after it";
    if (inFault.partial != 0) ioStream << ", writing " << inFault.partial << " bytes first";
    return ioStream;
}

// What one run of a scenario did, and what the host handed over with the calls that returned 0.
struct RunLog {
    int init = 0;
    std::vector<int> results;                // per step, as far as the script got (0 for a pretence)
    int secondClose = 0;
    std::vector<std::uint64_t> callsBefore;  // file API calls counted in front of each step
    std::vector<std::uint32_t> segmentAfter; // the writer's segment number after each step
    std::uint64_t fileApiCalls = 0;
    std::uint64_t kilnCalls = 0;             // Close alone uses the buffered file
    std::vector<std::string> frames;         // MD5 of every accepted frame, in order
    std::vector<unsigned char> audio;        // every accepted audio byte, in order
    std::uint64_t stagedAtClose = 0;         // AVI: audio bytes that only Close writes
    std::vector<std::string> problems;
};

class FaultSweep : public WriterTest, public ::testing::WithParamInterface<Scenario> {
protected:
    const Scenario& S() const { return GetParam(); }
    bool IsAvi() const { return S().rec.hasVideo; }
    std::uint32_t Block() const { return S().rec.blockSize; }
    std::size_t CloseIndex() const { return S().steps.size() - 1; }
    std::uint32_t SampleFrameBytes() const { return S().rec.channels * S().rec.bytesPerSample; }
    // The run got to Close, and Close succeeded.
    bool Closed(const RunLog& inRun) const { return inRun.results.size() == S().steps.size() && inRun.results.back() >= 0; }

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
        const std::size_t descriptors = OpenDescriptors();
        {
            Writer writer;
            FileFaults::Reset();
            Kiln::FileFaults::Reset();
            FileFaults::RefuseWriteInFlight(mRefuseWriteInFlight);
            FileFaults::FailRing(mRingFault);
            FileFaults::RefuseHelperThread(mRefuseHelperThread);
            if (inFault.seam == Fault::kFileApi && inFault.cut != 0) FileFaults::ShortenCall(inFault.call, inFault.cut);
            else if (inFault.seam == Fault::kFileApi) FileFaults::FailCalls(inFault.call, inFault.count, inFault.partial);
            if (inFault.seam == Fault::kKiln && inFault.cut != 0) Kiln::FileFaults::ShortenCall(inFault.call, inFault.cut);
            else if (inFault.seam == Fault::kKiln) Kiln::FileFaults::FailCall(inFault.call);
            if (S().properties && (writer.SetPixelAspectRatio(16, 15) != 0 || writer.SetTag(Writer::kTagTitle, "take") != 0))
                Problem(log.problems, "the properties were refused");
            log.init = Init(writer, inPath, S().rec);
            // Nothing but the destructor follows a failed Init.
            for (std::size_t i = 0; log.init >= 0 && i < S().steps.size(); ++i) {
                const Step& step = S().steps[i];
                const State before = AVIWriterTestAccess::Snapshot(writer);
                log.callsBefore.push_back(FileFaults::CallCount());
                int result = 0;
                if (step.kind == Step::kNearlyFull) {
                    const std::uint32_t limit = before.segmentNumber == 1 ? 0x3F000000u : 0x7F000000u;
                    AVIWriterTestAccess::SetSegmentBytes(writer, limit - 300000);
                } else if (step.kind == Step::kVideo) {
                    HostBuffer& buffer = VideoBuffer(step);
                    result = writer.WriteVideo(buffer.data(), step.bytes, step.buffer);
                    if (result == 0) log.frames.push_back(realreaders::Md5Hex(buffer.data(), step.bytes));
                } else if (step.kind == Step::kAudio) {
                    const auto& audio = AudioBytes(i);
                    result = writer.WriteAudio(audio.data(), static_cast<unsigned>(audio.size()));
                    std::size_t kept = result == 0 ? audio.size() : 0;
                    if (result != 0 && IsAvi()) {
                        // A call larger than the room keeps the chunks it placed before the failure.
                        const std::uint64_t placed =
                            (AVIWriterTestAccess::Snapshot(writer).audioFrameCount - before.audioFrameCount) *
                            SampleFrameBytes();
                        kept = placed > before.audioFill ? static_cast<std::size_t>(placed - before.audioFill) : 0;
                    }
                    log.audio.insert(log.audio.end(), audio.begin(), audio.begin() + static_cast<std::ptrdiff_t>(kept));
                } else {
                    log.stagedAtClose = before.audioFill;
                    result = writer.Close();
                    // The host closes once; one that tries again must be refused.
                    log.secondClose = writer.Close();
                }
                log.results.push_back(result);
                const State after = AVIWriterTestAccess::Snapshot(writer);
                log.segmentAfter.push_back(after.segmentNumber);
                CheckBooks(after, i, log);
            }
            log.fileApiCalls = FileFaults::CallCount();
            log.kilnCalls = Kiln::FileFaults::CallCount();
            FileFaults::Reset();
            Kiln::FileFaults::Reset();
        }
        if (OpenDescriptors() != descriptors) Problem(log.problems, "the writer left a file descriptor open");
        return log;
    }

    // The writer's counts and indexes against each other and against the file, after step inStep.
    void CheckBooks(const State& inState, std::size_t inStep, RunLog& ioLog) const {
        auto& problems = ioLog.problems;
        if (!IsAvi()) {
            if (inState.wavDataBytes != ioLog.audio.size())
                Problem(problems, "step ", inStep, ": ", inState.wavDataBytes, " WAV bytes counted, ", ioLog.audio.size(),
                        " appended");
            return;
        }
        const std::uint64_t finished = inState.segmentNumber - 1;
        if (inState.riffSizePatches.size() != finished || inState.moviSizePatches.size() != finished)
            Problem(problems, "step ", inStep, ": size patches do not match ", finished, " finished segments");
        std::uint64_t frames = inState.videoIndex.size();
        for (const auto& e : inState.videoSuperIndex) frames += e.dwDuration;
        if (inState.aviFileOpen && (frames != inState.videoFrameCount || inState.videoFrameCount != ioLog.frames.size()))
            Problem(problems, "step ", inStep, ": ", inState.videoFrameCount, " frames counted, ", frames, " indexed, ",
                    ioLog.frames.size(), " accepted");
        if (inState.aviFileOpen && S().rec.hasAudio) {
            std::uint64_t sampleFrames = 0;
            for (const auto& e : inState.audioSuperIndex) sampleFrames += e.dwDuration;
            for (const auto& e : inState.audioIndex) sampleFrames += e.size / SampleFrameBytes();
            if (sampleFrames != inState.audioFrameCount ||
                (inState.audioFrameCount * SampleFrameBytes() + inState.audioFill) != ioLog.audio.size())
                Problem(problems, "step ", inStep, ": ", inState.audioFrameCount, " sample frames counted, ",
                        sampleFrames, " indexed, ", inState.audioFill, " bytes staged, ", ioLog.audio.size(), " accepted");
        }
        if (inState.aviFileOpen && (inState.filePosition != inState.fileEnd || inState.fileEnd % Block() != 0))
            Problem(problems, "step ", inStep, ": the channel stands at ", inState.filePosition, " with its end at ",
                    inState.fileEnd);
    }

    // The whole AVI file of a run against the host's view of it.
    void CheckAviFile(const std::string& inPath, Fault inFault, RunLog& ioRun) const {
        auto& problems = ioRun.problems;
        bool closed = Closed(ioRun);
        if (ioRun.results.size() == S().steps.size() && ioRun.secondClose != -1)
            Problem(problems, "a second Close returned ", ioRun.secondClose);
        riffcheck::AviFile file = riffcheck::ReadAvi(inPath);
        const bool closeRan = ioRun.results.size() == S().steps.size();
        // One failed call in Close (the rows of Close): it is tried again or passed, and the file is
        // finished with every accepted call, for this parser and for ffmpeg, though Close says -1.
        const bool oneFailureInClose = closeRan && !closed && inFault.seam == Fault::kFileApi && inFault.count == 1;
        if (oneFailureInClose) {
            if (!file.avih.present) {
                Problem(problems, "one failed call in Close left the file without its header");
                return;
            }
            closed = true;
            if (realreaders::Available()) {
                const auto packets = realreaders::FrameMd5(inPath);
                std::size_t video = 0;
                for (const auto& packet : packets.packets) video += packet.stream == 0 ? 1 : 0;
                if (!packets.ok || video != ioRun.frames.size())
                    Problem(problems, "ffmpeg reads ", video, " of ", ioRun.frames.size(), " frames: ", packets.error);
            }
        }
        // Close marks the file finished last: a Close that failed more than once before has left a
        // recording that repair completes with everything accepted, as after a crash at that point.
        if (closeRan && !closed && !file.avih.present) {
            const auto repaired = RepairRecording(quillon::FromUTF8(inPath), false);
            if (repaired.status != AVIWriter::RepairStatus::kRepaired) {
                Problem(problems, "Close failed without its header, and repair refuses the file (",
                        static_cast<int>(repaired.status), ")");
                return;
            }
            file = riffcheck::ReadAvi(inPath);
            closed = true;
        }
        if (closed) {
            const auto found = riffcheck::ValidateAvi(file);
            if (!found.empty()) Problem(problems, riffcheck::JoinProblems(found));
            // The validation holds the closing "JUNK" payload to zeros: no properties record stays.
            const bool vprp = !file.streams.empty() && file.streams[0].vprp.present;
            if (vprp != S().properties || file.info.Text("INAM") != (S().properties ? "take" : ""))
                Problem(problems, "the header does not state the properties set before Init");
        }

        if (inFault.seam == Fault::kKiln && !file.avih.present) return;

        // What a reader finds: every frame handed over with a call that returned 0, exactly, in order, and
        // nothing else; Close may have had to leave the last chunk and the staged audio out, and then fails.
        std::vector<std::string> frames;
        for (const auto& chunk : file.ChunksWithId("00db")) frames.push_back(realreaders::Md5Hex(riffcheck::ReadChunkData(file, chunk)));
        const std::vector<unsigned char> audio = AudioOf(file);
        const std::size_t audioChunks = file.ChunksWithId("01wb").size();
        const auto& want = ioRun.frames;
        const bool framesHold = frames == want || (!closed && frames.size() + 1 == want.size() &&
                                                   std::equal(frames.begin(), frames.end(), want.begin()));
        if (!framesHold) Problem(problems, "the file holds ", frames.size(), " frames, not the ", want.size(), " accepted");
        const std::uint64_t mayLack = closed ? 0 : ioRun.stagedAtClose + S().rec.alignment * 64ull;
        const bool audioHolds = audio.size() <= ioRun.audio.size() && audio.size() + mayLack >= ioRun.audio.size() &&
                                std::equal(audio.begin(), audio.end(), ioRun.audio.begin());
        if (!audioHolds)
            Problem(problems, "the file holds ", audio.size(), " audio bytes, not the ", ioRun.audio.size(), " accepted");

        // The header counts what the file holds.
        if (!file.avih.present || file.streams.size() != (S().rec.hasAudio ? 2u : 1u) ||
            file.avih.dwTotalFrames != frames.size() || file.streams[0].strh.dwLength != frames.size() ||
            (S().rec.hasAudio && file.streams[1].strh.dwLength != audio.size() / SampleFrameBytes())) {
            Problem(problems, "the header does not count what the file holds");
            return;
        }
        // Segments follow each other, each movi list inside its segment.
        for (std::size_t k = 0; k < file.segments.size(); ++k) {
            const riffcheck::RiffSegment& seg = file.segments[k];
            const std::uint64_t next = k + 1 < file.segments.size() ? file.segments[k + 1].offset : file.fileLength;
            if (seg.End() != next) Problem(problems, "segment ", k, " ends at ", seg.End(), ", the next thing at ", next);
            if (!seg.hasMovi || seg.MoviEnd() > seg.End()) Problem(problems, "segment ", k, ": no movi list inside it");
        }
        // Every index entry names the header of a chunk of its stream and size, and after a Close that
        // succeeded they name every chunk.
        std::size_t named = 0;
        const auto lands = [&](const Named& inEntry) {
            ++named;
            const auto head = testfiles::ReadBytes(inPath, inEntry.header, 8);
            if (head.size() != 8 || bytes::Tag(head, 0) != inEntry.id || bytes::U32(head, 4) != inEntry.size)
                Problem(problems, "an index entry names no ", inEntry.id, " chunk of ", inEntry.size, " bytes at ",
                        inEntry.header);
        };
        for (std::size_t s = 0; s < file.streams.size(); ++s) {
            const std::string id = s == 0 ? "ix00" : "ix01";
            for (const auto& e : file.streams[s].indx.entries) {
                const auto entries = StdIndexAt(inPath, e.qwOffset, id);
                if (entries.empty() && e.dwDuration != 0)
                    Problem(problems, "stream ", s, "'s super index names no ", id, " at ", e.qwOffset);
                for (const Named& entry : entries) lands(entry);
            }
        }
        // A Close that failed may have left the last segment without its indexes.
        if (closed && named != frames.size() + audioChunks)
            Problem(problems, "the standard indexes name ", named, " chunks of ", frames.size() + audioChunks);
        named = 0;
        for (const auto& e : file.idx1.entries) lands({e.dwOffset, e.dwChunkId.Str(), e.dwSize});
        if (closed && file.segments.size() == 1 && named != frames.size() + audioChunks)
            Problem(problems, "idx1 names ", named, " chunks of ", frames.size() + audioChunks);

        // A real reader gets the same packets.
        if (!realreaders::Available()) return;
        const realreaders::FrameMd5Result packets = realreaders::FrameMd5(inPath);
        if (!packets.ok) {
            Problem(problems, "ffmpeg cannot read the file: ", packets.error);
            return;
        }
        std::vector<std::string> videoPackets;
        for (const auto& packet : packets.packets)
            if (packet.stream == 0) videoPackets.push_back(packet.md5);
        // A Close that failed may have ended a later segment without its indexes: reading all streams by
        // the indexes, ffmpeg then stops in front of it, with every frame before it.
        const bool laterUnindexed =
            !closed && file.segments.size() > 1 && file.streams[0].indx.entries.size() < file.segments.size();
        std::size_t indexedFrames = 0;
        for (const auto& chunk : file.ChunksWithId("00db"))
            if (laterUnindexed && chunk.offset < file.segments.back().offset) ++indexedFrames;
        const bool stoppedInFront = laterUnindexed && videoPackets.size() == indexedFrames &&
                                    std::equal(videoPackets.begin(), videoPackets.end(), frames.begin());
        if (videoPackets != frames && !stoppedInFront)
            Problem(problems, "ffmpeg reads ", videoPackets.size(), " video packets that differ from the file's ",
                    frames.size(), " frames");
        // Audio packets are cut as the reader likes: the samples are compared.
        std::string error;
        if (S().rec.hasAudio && !audio.empty() &&
            realreaders::AudioMd5(inPath, {"-c:a", "pcm_s16le"}, &error) != realreaders::Md5Hex(audio))
            Problem(problems, "ffmpeg decodes other samples than the file's ", audio.size(), " audio bytes ", error);
    }

    void CheckWavFile(const std::string& inPath, RunLog& ioRun) const {
        auto& problems = ioRun.problems;
        const riffcheck::WavFile file = riffcheck::ReadWav(inPath);
        const auto size = static_cast<std::uint32_t>(ioRun.audio.size());
        const bool closed = Closed(ioRun);
        // A completed Close leaves the accepted bytes and, behind odd audio, a zero pad byte and an
        // empty "JUNK"; before that, what a refused append left may still follow them.
        auto audio = testfiles::ReadBytes(inPath, kWavHeaderBytes, closed ? ~0ull : size);
        const std::uint32_t pad = closed && size % 2 != 0 ? 9 : 0;
        if (pad != 0 && audio.size() == size + pad) {
            const std::vector<unsigned char> tail(audio.end() - pad, audio.end());
            if (tail != std::vector<unsigned char>{0, 'J', 'U', 'N', 'K', 0, 0, 0, 0})
                Problem(problems, "the pad byte and empty JUNK behind the audio are not there");
            audio.resize(size);
        }
        if (audio != ioRun.audio) Problem(problems, "the file holds ", audio.size(), " audio bytes, not the ", size, " accepted");
        if (closed) {
            const auto found = riffcheck::ValidateWav(file);
            if (!found.empty()) Problem(problems, riffcheck::JoinProblems(found));
            if (file.fileLength != kWavHeaderBytes + size + pad) Problem(problems, "the file is ", file.fileLength, " bytes long");
        } else if ((file.dataSize != size && file.dataSize != 0) ||
                   (file.riffSize != size + 60 && file.riffSize != size + 69 && file.riffSize != 0)) {
            Problem(problems, "a size field holds neither its value nor 0: ", file.dataSize, ", ", file.riffSize);
        }
    }

    std::map<std::pair<std::uint32_t, std::uint32_t>, std::unique_ptr<HostBuffer>> mVideoBuffers;
    std::map<std::size_t, std::vector<unsigned char>> mAudio;
    bool mRefuseWriteInFlight = false;  // record as where the kernel refuses io_uring
    FileFaults::RingFault mRingFault = FileFaults::RingFault::kNone;  // or where its ring fails
    bool mRefuseHelperThread = false;  // record as where no thread can be created
};

// Every file API call of each recording fails in turn: alone, part way (a block of it written), and with
// the two calls after it (a disk that fills and frees again); then every call of the buffered file. The
// recording goes on to its end and closes, as a host does, and the whole file is held to what the calls
// returned.
TEST_P(FaultSweep, AFailedCallLeavesNoTraceAndLosesNothingAccepted) {
    const std::string referencePath = NewPath(IsAvi() ? "avi" : "wav");
    const RunLog reference = Record(referencePath, {});
    ASSERT_TRUE(reference.problems.empty()) << reference.problems.front();
    ASSERT_GE(reference.init, 0);
    for (int result : reference.results) ASSERT_GE(result, 0);

    // The step each file API call belongs to, from the fault-free run; kNone for Init's.
    const auto stepOf = [&](std::uint64_t inCall) {
        std::size_t step = kNone;
        for (std::size_t i = 0; i < reference.callsBefore.size(); ++i)
            if (reference.callsBefore[i] < inCall) step = i;
        return step;
    };
    std::size_t rollover = kNone;  // the step that opens the second segment
    for (std::size_t i = 0; i < reference.segmentAfter.size() && rollover == kNone; ++i)
        if (reference.segmentAfter[i] > 1) rollover = i;
    if (S().large) {
        ASSERT_NE(rollover, kNone);
    }
    // Short writes: an unbuffered one is cut at a block inside the unit, a cached one after its first byte.
    const std::uint32_t cut = IsAvi() ? 2 * Block() : 1;
    std::vector<Fault> faults;
    for (std::uint64_t call = 1; call <= reference.fileApiCalls; ++call) {
        if (S().large && stepOf(call) != rollover) continue;
        faults.push_back({Fault::kFileApi, call, 1, 0});
        if (S().large) continue;
        faults.push_back({Fault::kFileApi, call, 1, Block()});
        faults.push_back({Fault::kFileApi, call, 3, 0});
        faults.push_back({Fault::kFileApi, call, 1, 0, cut});
    }
    for (std::uint64_t call = 1; !S().large && call <= reference.kilnCalls; ++call) {
        faults.push_back({Fault::kKiln, call});
        faults.push_back({Fault::kKiln, call, 1, 0, 1});
    }
    const std::string referenceBytes = realreaders::Md5Hex(testfiles::ReadBytes(referencePath, 0, ~0ull));

    std::future<void> removal;  // a 1 GiB file takes a while to unlink: done while the next run records
    for (const Fault& fault : faults) {
        const std::string path = NewPath(IsAvi() ? "avi" : "wav");
        RunLog run = Record(path, fault);
        auto& problems = run.problems;
        const std::size_t failing = fault.seam == Fault::kKiln ? CloseIndex() : stepOf(fault.call);
        if (fault.cut != 0) {
            // A short count is no failure: every call succeeds and the file is the one written without it.
            if (run.init < 0) Problem(problems, "Init returned ", run.init);
            for (std::size_t i = 0; i < run.results.size(); ++i)
                if (run.results[i] < 0) Problem(problems, "step ", i, " returned ", run.results[i]);
            if (realreaders::Md5Hex(testfiles::ReadBytes(path, 0, ~0ull)) != referenceBytes)
                Problem(problems, "the file differs from the one written without a short count");
        } else if (failing == kNone) {
            // A failed Init leaves nothing behind.
            if (run.init != -1) Problem(problems, "Init returned ", run.init, " for a failed write");
            if (testfiles::Exists(path)) Problem(problems, "a failed Init left a file");
        } else {
            if (run.init < 0) Problem(problems, "Init failed");
            // Success in front of the failing step, the failure in it, and success after a single failure.
            for (std::size_t i = 0; i < run.results.size(); ++i) {
                const bool mustFail = i == failing;
                const bool mayFail = i >= failing && fault.count != 1;
                if ((run.results[i] < 0) != mustFail && !(mayFail && run.results[i] < 0))
                    Problem(problems, "step ", i, " returned ", run.results[i]);
            }
            if (IsAvi()) CheckAviFile(path, fault, run);
            else CheckWavFile(path, run);
        }
        std::string all;
        for (const auto& p : problems) all += "\n  " + p;
        EXPECT_TRUE(problems.empty()) << S().name << ", " << fault << " (step " << static_cast<long>(failing) << "):" << all;
        if (removal.valid()) removal.get();
        removal = std::async(std::launch::async, [path] { testfiles::RemoveFile(path); });
    }
    RecordProperty("faults", static_cast<int>(faults.size()));
}

// Checksums computed while the chunk's write is in flight, or on the helper thread beside a synchronous
// write, are stamped where, and as, the checksums computed first put them, whether the checksum goes out
// with the next unit or, behind a frame with more than a block of room or in an audio chunk wider than a
// block, with its own; every chunk's checksum holds. A ring whose waits or submissions fail changes
// nothing of the file either.
TEST_P(FaultSweep, WithoutAsynchronousWritesTheRecordingIsTheSameFile) {
    const std::string inFlight = NewPath(IsAvi() ? "avi" : "wav");
    const RunLog run = Record(inFlight, {});
    ASSERT_TRUE(run.problems.empty()) << run.problems.front();
    for (int result : run.results) ASSERT_GE(result, 0);
    const std::string expected = realreaders::Md5Hex(testfiles::ReadBytes(inFlight, 0, ~0ull));
    struct Other {
        const char* name;
        bool refused;
        FileFaults::RingFault fault;
        bool noHelper;
    } const others[] = {
        {"ring refused", true, FileFaults::RingFault::kNone, false},
        {"waits fail", false, FileFaults::RingFault::kWait, false},
        {"submission fails", false, FileFaults::RingFault::kSubmit, false},
        {"no helper thread", false, FileFaults::RingFault::kNone, true},
        {"every checksum first", true, FileFaults::RingFault::kNone, true},
    };
    for (const Other& other : others) {
        SCOPED_TRACE(other.name);
        mRefuseWriteInFlight = other.refused;
        mRingFault = other.fault;
        mRefuseHelperThread = other.noHelper;
        const std::string path = NewPath(IsAvi() ? "avi" : "wav");
        const RunLog log = Record(path, {});
        ASSERT_TRUE(log.problems.empty()) << log.problems.front();
        EXPECT_EQ(log.results, run.results);
        EXPECT_EQ(realreaders::Md5Hex(testfiles::ReadBytes(path, 0, ~0ull)), expected);
    }
    mRefuseWriteInFlight = false;
    mRingFault = FileFaults::RingFault::kNone;
    mRefuseHelperThread = false;
    if (!IsAvi()) return;
    const AVIWriter::RepairResult walk =
        AVIWriter::RepairRecording(quillon::FromUTF8(inFlight), true, [](AVIWriter::ReadSource&) { return false; });
    EXPECT_TRUE(walk.summary.chunkChecksums);
    EXPECT_EQ(walk.summary.tornChunk, 0u);
    EXPECT_EQ(walk.summary.videoFrames, run.frames.size());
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
            << inState.wavDataBytes << ' ' << inState.heldBlockValid << inState.aviFileOpen
            << inState.bufferedFileOpen << ' ' << inState.currentRiffPatch.offset << ':' << inState.currentRiffPatch.value
            << ' ' << inState.currentMoviPatch.offset << ':' << inState.currentMoviPatch.value << " |";
        for (const auto& p : inState.riffSizePatches) out << ' ' << p.offset << ':' << p.value;
        for (const auto& p : inState.moviSizePatches) out << ' ' << p.offset << ':' << p.value;
        for (const auto* index : {&inState.videoIndex, &inState.audioIndex})
            for (const auto& e : *index) out << ' ' << e.offset << '/' << e.size;
        for (const auto* index : {&inState.videoSuperIndex, &inState.audioSuperIndex})
            for (const auto& e : *index) out << ' ' << e.qwOffset << '/' << e.dwSize << '/' << e.dwDuration;
        out << " | " << realreaders::Md5Hex(inState.heldBlock.data(), inState.heldBlock.size());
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

// A host that goes on after a refused frame and then crashes: repair finds every placed frame, and the
// refused one, overwritten by the next, nowhere.
TEST_F(WriterTest, ARecordingThatCrashesAfterARefusedFrameIsRepairedWithEveryPlacedFrame) {
    for (std::uint32_t partial : {0u, 4096u, 65536u}) {
        SCOPED_TRACE(partial);
        Recording rec;
        rec.alignment = 65536;
        rec.blockSize = 4096;
        const std::string path = NewPath();
        std::vector<std::string> accepted;
        {
            Writer writer;
            ASSERT_GE(Init(writer, path, rec), 0);
            HostBuffer frame(3 * 65536, 65536);
            for (unsigned i = 0; i < 8; ++i) {
                const std::uint32_t bytes = 100000 + 1000 * i;
                frame.Fill(bytes, i);
                if (i == 4) FileFaults::FailCalls(1, 1, partial);
                if (writer.WriteVideo(frame.data(), bytes, 3 * 65536) == 0)
                    accepted.push_back(realreaders::Md5Hex(frame.data(), bytes));
                FileFaults::Reset();
            }
        }  // dropped without Close, as a crash leaves it
        ASSERT_EQ(accepted.size(), 7u);
        ASSERT_EQ(AVIWriter::RepairRecording(quillon::FromUTF8(path), false, [](AVIWriter::ReadSource&) { return false; }).status, AVIWriter::RepairStatus::kRepaired);
        const riffcheck::AviFile file = ReadValid(path);
        std::vector<std::string> found;
        for (const auto& chunk : file.ChunksWithId("00db")) found.push_back(realreaders::Md5Hex(riffcheck::ReadChunkData(file, chunk)));
        // Each frame ends well before its buffer's held last block, so the last one is whole on disk too.
        EXPECT_EQ(found, accepted);
    }
    // At an alignment of 4 blocks, the refused frame is the last call: its data ends on a block boundary
    // inside its unit, and its write landed up to there (or only its header). The file then ends where
    // a placed unit never ends, and the refused frame stays out.
    const std::uint32_t kBlock = 4096, kAlignment = 4 * kBlock;
    for (const std::uint32_t bytes : {kBlock, 2 * kBlock, 2 * kBlock - 1}) {
        const std::uint32_t blocks = (bytes + kBlock - 1) / kBlock;
        for (const std::uint32_t partial : {kBlock, kBlock + blocks * kBlock}) {
            SCOPED_TRACE(testing::Message() << "a refused frame of " << bytes << " bytes, " << partial << " of its write on disk");
            Recording rec;
            rec.alignment = kAlignment;
            rec.blockSize = kBlock;
            const std::string path = NewPath();
            std::vector<std::string> accepted;
            {
                Writer writer;
                ASSERT_GE(Init(writer, path, rec), 0);
                HostBuffer frame(kAlignment, kAlignment);
                for (unsigned i = 0; i < 4; ++i) {
                    const std::uint32_t size = i < 3 ? 5000 + 100 * i : bytes;
                    frame.Fill(size, i);
                    if (i == 3) FileFaults::FailCalls(1, 1, partial);
                    if (writer.WriteVideo(frame.data(), size, kAlignment) == 0)
                        accepted.push_back(realreaders::Md5Hex(frame.data(), size));
                    FileFaults::Reset();
                }
            }  // dropped without Close right after the refused frame
            ASSERT_EQ(accepted.size(), 3u);
            ASSERT_EQ(AVIWriter::RepairRecording(quillon::FromUTF8(path), false, [](AVIWriter::ReadSource&) { return false; }).status,
                      AVIWriter::RepairStatus::kRepaired);
            const riffcheck::AviFile file = ReadValid(path);
            std::vector<std::string> found;
            for (const auto& chunk : file.ChunksWithId("00db")) found.push_back(realreaders::Md5Hex(riffcheck::ReadChunkData(file, chunk)));
            EXPECT_EQ(found, accepted);
        }
    }
}

// Two recordings at once, on two threads, as a host records two streams: each writer and each thread's
// fault seam is its own. One thread's write fails; its recording refuses that frame only, and the other
// recording is untouched by it.
TEST_F(WriterTest, TwoRecordingsOnTwoThreadsBothCheckOut) {
    Kiln::DiskUtils::OverrideEfficientDiskBufferSizeForTesting(4096);
    const std::string paths[2] = {NewPath(), NewPath()};
    int accepted[2] = {0, 0};
    int closed[2] = {-1, -1};
    const auto record = [&](int inWhich) {
        Writer writer;
        if (writer.Init(quillon::FromUTF8(paths[inWhich]), true, 2, 3, 2, Writer::kAudioSampleInteger, true, kYUY2,
                        25, 1, Kiln::ParamDimension<Kiln::CSize>(64, 48), 8000.0f, 4096, 1, false) < 0)
            return;
        if (inWhich == 1) FileFaults::FailCall(5);
        HostBuffer frame(16384, 4096);
        const std::vector<unsigned char> audio(1280, static_cast<unsigned char>(inWhich + 1));
        for (unsigned i = 0; i < 40; ++i) {
            frame.Fill(9000, i + 100 * inWhich);
            if (writer.WriteVideo(frame.data(), 9000, 16384) == 0) ++accepted[inWhich];
            writer.WriteAudio(audio.data(), static_cast<unsigned>(audio.size()));
        }
        closed[inWhich] = writer.Close();
        FileFaults::Reset();
    };
    std::thread first(record, 0), second(record, 1);
    first.join();
    second.join();
    for (int which : {0, 1}) {
        SCOPED_TRACE(which);
        EXPECT_EQ(accepted[which], which == 0 ? 40 : 39);
        EXPECT_GE(closed[which], 0);
        const riffcheck::AviFile file = ReadValid(paths[which]);
        EXPECT_EQ(file.ChunksWithId("00db").size(), static_cast<std::size_t>(accepted[which]));
        EXPECT_EQ(file.avih.dwTotalFrames, static_cast<std::uint32_t>(accepted[which]));
    }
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
