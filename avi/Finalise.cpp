// Close in AVI mode: the last audio chunk, the last segment, every size patch in file order, then the
// header region, all through the sink the recording was written through, each stage on the device
// before the next begins.
#include <algorithm>
#include <map>
#include <vector>

#include "avi/Recorder.h"
#include "avi/AlignedBuffer.h"
#include "avi/HeaderRegion.h"
#include "avi/LittleEndian.h"
#include "platform/Sink.h"

namespace AVIWriter {
namespace {

// Size fields by file offset; the first value inserted for an offset stays.
using PatchMap = std::map<std::int64_t, std::uint32_t>;

// "RIFF", its size and "AVI ": what makes readers, and repair, take the file as finished.
constexpr std::uint32_t kMarkBytes = 12;

}  // namespace

int Recorder::CloseAvi() {
    if (mSink == nullptr) return -1;
    // A host closes once: a last audio chunk or indexes that failed to reach the disk must not leave a
    // file without its header. Every step runs, a failed write once more; a failure is reported at the end.
    int lastChunk = 0;
    if (mState.audioFill != 0 && (lastChunk = WriteAudioChunk(mState.audioFill, false)) < 0)
        WriteAudioChunk(mState.audioFill, false);
    mState.audioFill = 0;
    const int finished = FinishLastSegment();
    // Whatever a refused unit left behind the last segment goes, and so does the room kept ahead.
    const bool cut = CutAtEnd();
    // The data region and its indexes are on the device before any size or header says they are there:
    // a power loss from here on leaves a file repair completes, or the finished one.
    const bool dataFlushed = mSink->Flush();
    FreeHeldBlocks();

    PatchMap patches;
    for (const std::vector<SizePatch>* list : {&mState.riffSizePatches, &mState.moviSizePatches})
        for (const SizePatch& patch : *list) patches.emplace(static_cast<std::int64_t>(patch.offset), patch.value);

    HeaderValues values;
    values.description = mState.streams;
    values.videoFrameCount = mState.videoFrameCount;
    values.maxVideoChunk = mState.maxVideoChunk;
    values.fileEnd = mState.fileEnd;
    values.videoSuperIndex = mState.videoSuperIndex;
    values.audioFrameCount = mState.audioFrameCount;
    values.audioSuperIndex = mState.audioSuperIndex;
    values.properties = mProperties;
    std::vector<unsigned char> header = BuildHeaderRegion(values);
    // Init and the rollover keep the header inside its reserve; never write it over the data region.
    bool stored = !header.empty();
    bool clean = true;
    for (const auto& [offset, value] : patches) {
        if (header.empty()) break;
        if (offset < kMarkBytes) {
            if (offset + 4 <= kMarkBytes) Store32(header.data() + offset, value);
            continue;
        }
        unsigned char bytes[4];
        Store32(bytes, value);
        stored = WriteTwice(*mSink, static_cast<std::uint64_t>(offset), bytes, sizeof bytes, clean) && stored;
    }
    // The header but its mark, then the mark on its own once the rest is on the device: a power loss
    // part way through the header leaves no mark, and repair rewrites the header whole. A failed flush
    // stops nothing (the file is then complete, only its durability is not assured); a size or header
    // that did not land keeps the mark out, so that repair completes the file instead of readers
    // misreading it.
    stored = stored && WriteTwice(*mSink, kMarkBytes, header.data() + kMarkBytes,
                                  static_cast<std::uint32_t>(header.size() - kMarkBytes), clean);
    const bool headerFlushed = mSink->Flush();
    const bool marked = stored && WriteTwice(*mSink, 0, header.data(), kMarkBytes, clean);
    const bool markFlushed = mSink->Flush();
    // A file marked finished no longer needs what repair would read in its reserve: cleared once the
    // mark is on the device, the file is byte for byte the one written without it. As everywhere in
    // Close, a failed flush does not stop the step.
    bool cleared = true;
    const std::uint32_t reserve = mState.streams.headerReserve;
    const std::uint64_t clearFrom = std::max<std::uint64_t>(header.size(), reserve - mState.reserveToClear);
    if (marked && clearFrom < reserve) {
        const std::vector<unsigned char> zeros(reserve - clearFrom);
        cleared = WriteTwice(*mSink, clearFrom, zeros.data(), static_cast<std::uint32_t>(zeros.size()), clean) &&
                  mSink->Flush();
    }
    CloseAviFile();
    const bool flushed = dataFlushed && headerFlushed && markFlushed;
    return lastChunk < 0 || finished < 0 || !cut || !flushed || !clean || !marked || !cleared ? -1 : 0;
}

}  // namespace AVIWriter
