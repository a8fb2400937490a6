// WAV mode: a RIFF "WAVE" file with a WAVEFORMATEXTENSIBLE format chunk and the host's audio bytes,
// written through the ordinary cached file API; the two sizes are stored at Close.
#include "Src/AVIWriter.h"
#include "avi/HeaderRegion.h"
#include "avi/Riff.h"
#include "platform/FileApi.h"
#include "platform/PathUnits.h"

namespace AVIWriter {
namespace {

constexpr std::uint32_t kWavHeaderBytes = 68;
constexpr std::uint32_t kRiffSizeOffset = 4;
constexpr std::uint32_t kDataSizeOffset = 64;
constexpr std::uint32_t kContentBeforeAudio = 60;  // form type, "fmt " chunk, "data" header
// Sizes a 32-bit field cannot hold are stored as the largest value: readers then read to the end.
constexpr std::uint32_t kUnknownSize = 0xFFFFFFFFu;

HANDLE AsHandle(void* inHandle) { return static_cast<HANDLE>(inHandle); }

bool WriteAt(void* inFile, std::uint64_t inOffset, const unsigned char* inBytes, DWORD inCount) {
    LARGE_INTEGER to;
    to.QuadPart = static_cast<std::int64_t>(inOffset);
    DWORD written = 0;
    return SetFilePointerEx(AsHandle(inFile), to, nullptr, FILE_BEGIN) != 0 &&
           WriteFile(AsHandle(inFile), inBytes, inCount, &written, nullptr) != 0 && written == inCount;
}

bool WriteAt(void* inFile, std::uint32_t inOffset, std::uint32_t inValue) {
    unsigned char bytes[4];
    Store32(bytes, inValue);
    return WriteAt(inFile, inOffset, bytes, sizeof bytes);
}

// Positions the file at the end of the accepted audio: a write refused part way leaves its bytes
// behind, and the next append goes over them.
bool SeekToAudioEnd(void* inFile, std::uint64_t inDataBytes) {
    LARGE_INTEGER end;
    end.QuadPart = static_cast<std::int64_t>(kWavHeaderBytes + inDataBytes);
    return SetFilePointerEx(AsHandle(inFile), end, nullptr, FILE_BEGIN) != 0;
}

}  // namespace

int AVIWriter::OpenWav() {
    CheckInputContract(mBufferedFile == INVALID_HANDLE_VALUE, "mBufferedFile == INVALID_HANDLE_VALUE", 1405);
    CheckInputContract(mNumAudioChannels != 0, "mNumAudioChannels != 0", 1406);
    CheckInputContract(mAudioFrameRate != 0.0f, "mAudioFrameRate != 0.0f", 1407);
    // The header describes the audio even when none is written.
    if (mBufferedFile != INVALID_HANDLE_VALUE || !AudioFitsTheFormat()) return -1;

    const WCHAR* path = PathUnits(mPath);
    if (path == nullptr) return -1;
    HANDLE file = CreateFileW(path, GENERIC_WRITE, FILE_SHARE_WRITE, nullptr, CREATE_NEW, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE) return -1;

    unsigned char header[kWavHeaderBytes];
    ByteWriter out(header, sizeof header);
    out.FourCC(fourcc::kRIFF).U32(0).FourCC(fourcc::kWAVE);  // RIFF size: stored at Close
    ChunkHeader(out, fourcc::kFmt, kWaveFormatExtensibleBytes);
    WriteWaveFormatExtensible(out, {mNumAudioChannels, mAudioFrameRate, mBytesPerSample, mChannelMask,
                                    mAudioSampleType == kAudioSampleFloat});
    ChunkHeader(out, fourcc::kData, 0);  // data size: stored at Close
    DWORD written = 0;
    if (!out.Wrote(kWavHeaderBytes) || WriteFile(file, header, kWavHeaderBytes, &written, nullptr) == 0) {
        // Leave no file with a broken header behind, so a retry on the same path works.
        CloseHandle(file);
        DeleteFileW(path);
        return -1;
    }
    mBufferedFile = file;
    mWavDataBytes = 0;
    return 0;
}

int AVIWriter::AppendWav(const unsigned char* inAudioData, unsigned int inAudioSize) {
    if (mBufferedFile == INVALID_HANDLE_VALUE || (inAudioData == nullptr && inAudioSize != 0)) return -1;
    if (inAudioSize == 0) return 0;
    DWORD written = 0;
    if (!SeekToAudioEnd(mBufferedFile, mWavDataBytes) ||
        WriteFile(AsHandle(mBufferedFile), inAudioData, inAudioSize, &written, nullptr) == 0)
        return -1;
    mWavDataBytes += inAudioSize;
    return 0;
}

int AVIWriter::CloseWav() {
    if (mBufferedFile == INVALID_HANDLE_VALUE) return -1;
    // Odd data takes a zero pad byte behind it, which the RIFF size counts and the "data" size does not.
    const std::uint64_t pad = mWavDataBytes & 1u;
    const bool fits = mWavDataBytes + pad <= kUnknownSize - kContentBeforeAudio;
    const unsigned char zero = 0;
    // A pad byte that did not land is not counted: the sizes still describe the file as it is.
    const bool wantPad = fits && pad != 0;
    const bool padded = wantPad && WriteAt(mBufferedFile, kWavHeaderBytes + mWavDataBytes, &zero, 1);
    const std::uint32_t dataSize = fits ? static_cast<std::uint32_t>(mWavDataBytes) : kUnknownSize;
    const std::uint32_t riffSize = fits ? dataSize + (padded ? 1 : 0) + kContentBeforeAudio : kUnknownSize;
    // Cut what a refused append left behind the accepted audio and its pad byte.
    const bool cut = SeekToAudioEnd(mBufferedFile, mWavDataBytes + (padded ? 1 : 0)) &&
                     SetEndOfFile(AsHandle(mBufferedFile)) != 0;
    const bool dataStored = WriteAt(mBufferedFile, kDataSizeOffset, dataSize);
    const bool riffStored = WriteAt(mBufferedFile, kRiffSizeOffset, riffSize);
    const bool closed = CloseHandle(AsHandle(mBufferedFile)) != 0;
    mBufferedFile = INVALID_HANDLE_VALUE;
    return padded == wantPad && cut && dataStored && riffStored && closed ? 0 : -1;
}

}  // namespace AVIWriter
