// WAV mode: a RIFF "WAVE" file with a WAVEFORMATEXTENSIBLE format chunk and the host's audio bytes,
// written through the OS cache to the file Init created; the two sizes are stored at Close.
#include "Src/Recorder.h"
#include "avi/HeaderRegion.h"
#include "avi/Riff.h"
#include "platform/FileApi.h"
#include "platform/PathUnits.h"
#include "platform/Sink.h"

namespace AVIWriter {
namespace {

constexpr std::uint32_t kWavHeaderBytes = 68;
constexpr std::uint32_t kRiffSizeOffset = 4;
constexpr std::uint32_t kDataSizeOffset = 64;
constexpr std::uint32_t kContentBeforeAudio = 60;  // form type, "fmt " chunk, "data" header
// Sizes a 32-bit field cannot hold are stored as the largest value: readers then read to the end.
constexpr std::uint32_t kUnknownSize = 0xFFFFFFFFu;

bool StoreSize(Sink& ioSink, std::uint32_t inOffset, std::uint32_t inValue, bool& ioClean) {
    unsigned char bytes[4];
    Store32(bytes, inValue);
    return StoreTwice(ioSink, inOffset, bytes, sizeof bytes, ioClean);
}

// What Close may add behind odd audio: its pad byte and an empty "JUNK".
constexpr std::uint32_t kOddTail = 1 + kChunkHeaderBytes;

}  // namespace

int Recorder::OpenWav() {
    CheckInputContract(mSink == nullptr, "mBufferedFile == INVALID_HANDLE_VALUE", 1405);
    CheckInputContract(mNumAudioChannels != 0, "mNumAudioChannels != 0", 1406);
    CheckInputContract(mAudioFrameRate != 0.0f, "mAudioFrameRate != 0.0f", 1407);
    // The header describes the audio even when none is written.
    if (mSink != nullptr || !AudioFitsTheFormat()) return -1;

    const WCHAR* path = PathUnits(mPath);
    std::unique_ptr<Sink> file = CreateFileSink(path, false);
    if (file == nullptr) return -1;

    unsigned char header[kWavHeaderBytes];
    ByteWriter out(header, sizeof header);
    out.FourCC(fourcc::kRIFF).U32(0).FourCC(fourcc::kWAVE);  // RIFF size: stored at Close
    ChunkHeader(out, fourcc::kFmt, kWaveFormatExtensibleBytes);
    WriteWaveFormatExtensible(out, {mNumAudioChannels, mAudioFrameRate, mBytesPerSample, mChannelMask,
                                    mAudioSampleType == kAudioSampleFloat});
    ChunkHeader(out, fourcc::kData, 0);  // data size: stored at Close
    // The room for the tail Close may add is kept from the start, and ahead of every append.
    if (!out.Wrote(kWavHeaderBytes) || !file->Reserve(kWavHeaderBytes + kOddTail) ||
        !file->Store(0, header, kWavHeaderBytes)) {
        // Leave no file with a broken header behind, so a retry on the same path works.
        file.reset();
        DeleteFileW(path);
        return -1;
    }
    mSink = std::move(file);
    mWavDataBytes = 0;
    return 0;
}

int Recorder::AppendWav(const unsigned char* inAudioData, unsigned int inAudioSize) {
    if (mSink == nullptr || (inAudioData == nullptr && inAudioSize != 0)) return -1;
    if (inAudioSize == 0) return 0;
    // Written at the end of the accepted audio: a write refused part way leaves its bytes behind, and
    // the next append goes over them.
    const std::uint64_t end = kWavHeaderBytes + mWavDataBytes;
    if (!mSink->Reserve(end + inAudioSize + kOddTail) || !mSink->Store(end, inAudioData, inAudioSize)) return -1;
    mWavDataBytes += inAudioSize;
    return 0;
}

int Recorder::SyncWav() {
    if (mSink == nullptr) return -1;
    // The audio is on the device before the sizes that count it; a reader then reads what was synced.
    const bool fits = mWavDataBytes <= kUnknownSize - kContentBeforeAudio;
    const std::uint32_t dataSize = fits ? static_cast<std::uint32_t>(mWavDataBytes) : kUnknownSize;
    const std::uint32_t riffSize = fits ? dataSize + kContentBeforeAudio : kUnknownSize;
    bool clean = true;
    const bool stored = mSink->Flush() && StoreSize(*mSink, kDataSizeOffset, dataSize, clean) &&
                        StoreSize(*mSink, kRiffSizeOffset, riffSize, clean);
    return stored && clean && mSink->Flush() ? 0 : -1;
}

int Recorder::CloseWav() {
    if (mSink == nullptr) return -1;
    // Odd data takes a zero pad byte behind it, which the RIFF size counts and the "data" size does not,
    // then an empty "JUNK": some readers step over a pad byte only when a chunk follows it.
    const std::uint32_t tail = (mWavDataBytes & 1u) != 0 ? kOddTail : 0;
    const bool fits = mWavDataBytes + tail <= kUnknownSize - kContentBeforeAudio;
    unsigned char padding[kOddTail] = {};
    StampEmptyJunk(padding + 1);
    // A tail that did not land is not counted: the sizes still describe the file as it is.
    const bool wantTail = fits && tail != 0;
    bool clean = true;
    const bool padded = wantTail && mSink->Fits(kWavHeaderBytes + mWavDataBytes + tail) &&
                        StoreTwice(*mSink, kWavHeaderBytes + mWavDataBytes, padding, tail, clean);
    const std::uint32_t kept = padded ? tail : 0;
    const std::uint32_t dataSize = fits ? static_cast<std::uint32_t>(mWavDataBytes) : kUnknownSize;
    const std::uint32_t riffSize = fits ? dataSize + kept + kContentBeforeAudio : kUnknownSize;
    // Cut what a refused append left behind the accepted audio and its tail, and the room kept.
    const bool cut = mSink->Cut(kWavHeaderBytes + mWavDataBytes + kept);
    // The audio is on the device before the sizes that count it, and the sizes before Close returns.
    const bool dataFlushed = mSink->Flush();
    const bool dataStored = StoreSize(*mSink, kDataSizeOffset, dataSize, clean);
    const bool riffStored = StoreSize(*mSink, kRiffSizeOffset, riffSize, clean);
    const bool sizesFlushed = mSink->Flush() && dataStored && riffStored;
    mSink.reset();
    return padded == wantTail && clean && cut && dataFlushed && sizesFlushed ? 0 : -1;
}

}  // namespace AVIWriter
