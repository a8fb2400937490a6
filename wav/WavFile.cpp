// WAV mode: a RIFF "WAVE" file with a WAVEFORMATEXTENSIBLE format chunk, the host's tags when it set
// any, and the host's audio bytes, written through the OS cache to the file Init created; the two sizes
// are stored at Close.
#include <vector>

#include "avi/Recorder.h"
#include "avi/HeaderRegion.h"
#include "avi/Riff.h"
#include "platform/FileApi.h"
#include "platform/PathUnits.h"
#include "platform/Sink.h"

namespace AVIWriter {
namespace {

// Without tags; an "INFO" list goes between the format and "data", ahead of the audio: a list behind
// audio past 4 GiB would lie where no 32-bit size can lead a reader.
constexpr std::uint32_t kWavHeaderBytes = 68;
constexpr std::uint32_t kRiffSizeOffset = 4;
// Sizes a 32-bit field cannot hold are stored as the largest value: readers then read to the end.
constexpr std::uint32_t kUnknownSize = 0xFFFFFFFFu;

bool StoreSize(Sink& ioSink, std::uint32_t inOffset, std::uint32_t inValue, bool& ioClean) {
    unsigned char bytes[4];
    Store32(bytes, inValue);
    return WriteTwice(ioSink, inOffset, bytes, sizeof bytes, ioClean);
}

// What Close may add behind odd audio: its pad byte and an empty "JUNK".
constexpr std::uint32_t kOddTail = 1 + kChunkHeaderBytes;

// The "data" and RIFF sizes of inAudioBytes of audio behind a header of inDataStart bytes, with inTail
// bytes behind the audio (the pad byte and its "JUNK") that RIFF counts and "data" does not.
struct WavSizes {
    bool fits = false;  // false: both are the largest value, as 32 bits cannot hold them
    std::uint32_t data = kUnknownSize;
    std::uint32_t riff = kUnknownSize;

    WavSizes(std::uint32_t inDataStart, std::uint64_t inAudioBytes, std::uint32_t inTail) : mDataStart(inDataStart) {
        // What the RIFF size counts besides the audio: the form type, the chunks ahead of it, "data" header.
        const std::uint32_t contentBeforeAudio = inDataStart - 8;
        fits = inAudioBytes + inTail <= kUnknownSize - contentBeforeAudio;
        if (!fits) return;
        data = static_cast<std::uint32_t>(inAudioBytes);
        riff = data + inTail + contentBeforeAudio;
    }

    // Stores "data", then RIFF: inAfterAFailure also when "data" did not land. True when both did.
    bool Store(Sink& ioSink, bool inAfterAFailure, bool& ioClean) const {
        const bool dataStored = StoreSize(ioSink, mDataStart - 4, data, ioClean);
        if (!dataStored && !inAfterAFailure) return false;
        const bool riffStored = StoreSize(ioSink, kRiffSizeOffset, riff, ioClean);
        return dataStored && riffStored;
    }

private:
    std::uint32_t mDataStart;
};

}  // namespace

int Recorder::OpenWav() {
    CheckInputContract(mSink == nullptr, "mBufferedFile == INVALID_HANDLE_VALUE", 1405);
    CheckInputContract(mState.streams.channels != 0, "mNumAudioChannels != 0", 1406);
    CheckInputContract(mState.streams.audioRate != 0.0f, "mAudioFrameRate != 0.0f", 1407);
    // The header describes the audio even when none is written.
    if (mSink != nullptr) return Refuse(AVIWriter::kErrorContract, "a file is open: Close it before the next Init");
    if (!AudioFitsTheFormat()) return -1;

    const WCHAR* path = PathUnits(mState.path);
    std::unique_ptr<Sink> file = CreateFileSink(path, false);
    if (file == nullptr) return RefuseForSystemError(kNotCreated);

    const std::uint32_t headerBytes = kWavHeaderBytes + InfoListBytes(mProperties);
    std::vector<unsigned char> header(headerBytes);
    ByteWriter out(header.data(), header.size());
    out.FourCC(fourcc::kRIFF).U32(0).FourCC(fourcc::kWAVE);  // RIFF size: stored at Close
    ChunkHeader(out, fourcc::kFmt, kWaveFormatExtensibleBytes);
    const StreamDescription& streams = mState.streams;
    WriteWaveFormatExtensible(out, {streams.channels, streams.audioRate, streams.bytesPerSample, streams.channelMask,
                                    streams.sampleType == kAudioSampleFloat});
    WriteInfoList(out, mProperties);
    ChunkHeader(out, fourcc::kData, 0);  // data size: stored at Close
    // The room for the tail Close may add is kept from the start, and ahead of every append.
    if (!out.Wrote(headerBytes) || !file->Reserve(headerBytes + kOddTail) ||
        !file->WriteAt(0, header.data(), headerBytes)) {
        DiscardNewFile(file, path);  // no file with a broken header
        return -1;
    }
    mSink = std::move(file);
    mState.wavDataStart = headerBytes;
    mState.wavDataBytes = 0;
    return 0;
}

int Recorder::AppendWav(const unsigned char* inAudioData, unsigned int inAudioSize) {
    if (mSink == nullptr || (inAudioData == nullptr && inAudioSize != 0)) return -1;
    if (inAudioSize == 0) return 0;
    // Written at the end of the accepted audio: a write refused part way leaves its bytes behind, and
    // the next append goes over them.
    const std::uint64_t end = mState.wavDataStart + mState.wavDataBytes;
    if (!mSink->Reserve(end + inAudioSize + kOddTail) || !mSink->WriteAt(end, inAudioData, inAudioSize)) return -1;
    mState.wavDataBytes += inAudioSize;
    return 0;
}

int Recorder::SyncWav() {
    if (mSink == nullptr) return -1;
    // The audio is on the device before the sizes that count it; a reader then reads what was synced.
    // A failure stops it: the next Sync or Close stores them again.
    const WavSizes sizes(mState.wavDataStart, mState.wavDataBytes, 0);
    bool clean = true;
    const bool stored = mSink->Flush() && sizes.Store(*mSink, false, clean);
    return stored && clean && mSink->Flush() ? 0 : -1;
}

int Recorder::CloseWav() {
    if (mSink == nullptr) return -1;
    // Odd data takes a zero pad byte behind it, which the RIFF size counts and the "data" size does not,
    // then an empty "JUNK": some readers step over a pad byte only when a chunk follows it.
    const std::uint32_t tail = (mState.wavDataBytes & 1u) != 0 ? kOddTail : 0;
    unsigned char padding[kOddTail] = {};
    StampEmptyJunk(padding + 1);
    // Whether the sizes fit is judged with the tail.
    WavSizes sizes(mState.wavDataStart, mState.wavDataBytes, tail);
    const bool wantTail = sizes.fits && tail != 0;
    bool clean = true;
    const bool padded = wantTail && mSink->Fits(mState.wavDataStart + mState.wavDataBytes + tail) &&
                        WriteTwice(*mSink, mState.wavDataStart + mState.wavDataBytes, padding, tail, clean);
    const std::uint32_t kept = padded ? tail : 0;
    // A tail that did not land is not counted: the sizes still describe the file as it is.
    if (wantTail && !padded) sizes.riff -= tail;
    // Cut what a refused append left behind the accepted audio and its tail, and the room kept.
    const bool cut = mSink->Cut(mState.wavDataStart + mState.wavDataBytes + kept);
    // The audio is on the device before the sizes that count it, and the sizes before Close returns;
    // both are stored whatever becomes of the first, so that as much of the file as can is described.
    const bool dataFlushed = mSink->Flush();
    const bool sizesStored = sizes.Store(*mSink, true, clean);
    const bool sizesFlushed = mSink->Flush() && sizesStored;
    mSink.reset();
    return padded == wantTail && clean && cut && dataFlushed && sizesFlushed ? 0 : -1;
}

}  // namespace AVIWriter
