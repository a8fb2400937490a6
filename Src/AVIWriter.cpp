// The exported writer: construction, Init, the mode dispatch of the other calls, and the input
// contract check (which names this file in its reports).
#include "Src/Recorder.h"

#include <new>
#include <numeric>

#include "Kiln/DiskUtils.h"
#include "avi/AlignedBuffer.h"
#include "avi/HeaderRegion.h"
#include "avi/Layout.h"
#include "avi/OutputChannel.h"
#include "avi/RecoveryRecord.h"
#include "avi/StreamCheck.h"
#include "platform/FileApi.h"
#include "platform/PathUnits.h"
#include "platform/Sink.h"
#include "quillon/Config.h"
#include "quillon/Debug.h"

namespace AVIWriter {
namespace {

constexpr char kContractKey[] =
    "$$$/quillon/utility/Error/Contract/InputContractViolation=An input contract violation has occurred!";

}  // namespace

Recorder::Recorder() = default;

Recorder::~Recorder() {
    CloseAviFile();
    FreeHeldBlocks();
    mAudioStaging.Release();
}

bool Recorder::CheckInputContract(bool inHolds, const char* inExpression, int inLine) {
    if (inHolds) return true;
    if (quillon::debug::BreakAfterContractDialog(inExpression, __FILE__, inLine) &&
        quillon::debug::IsDebuggerAttached())
        DebugBreak();
    const quillon::config::ReplacementValue value1, value2, value3, value4;
    quillon::config::ThrowError(quillon::config::kErrorLevelError, kContractKey, 105, 25, true, value1, value2,
                                value3, value4);
    return false;
}

int Recorder::Init(const quillon::UTF16String& inPath, bool inHasAudio, unsigned int inNumAudioChannels,
                    unsigned long inChannelMask, unsigned int inBytesPerSample, AudioSampleType inAudioSampleType,
                    bool inHasVideo, unsigned int inVideoCodec, int inVideoRate, int inVideoScale,
                    const Kiln::ParamDimension<Kiln::CSize>& inFrameDimensions, float inAudioFrameRate,
                    unsigned int inAlignment, unsigned int inAudioChunkSeconds, bool /*inReserved*/) {
    // One object writes one file at a time: a recording in progress is not touched.
    if (mSink != nullptr && !inHasVideo) CheckInputContract(false, "mBufferedFile == INVALID_HANDLE_VALUE", 1405);
    if (mSink != nullptr) return -1;
    ResetRecording();
    mState.path = inPath;
    mState.streams.hasAudio = inHasAudio;
    mState.streams.channels = inNumAudioChannels;
    mState.streams.channelMask = static_cast<std::uint32_t>(inChannelMask);
    mState.streams.bytesPerSample = inBytesPerSample;
    mState.streams.sampleType = inAudioSampleType;
    mState.hasVideo = inHasVideo;
    mState.streams.videoCodec = inVideoCodec;
    mState.streams.videoRate = inVideoRate;
    mState.streams.videoScale = inVideoScale;
    mState.streams.width = inFrameDimensions.Width();
    mState.streams.height = inFrameDimensions.Height();
    mState.streams.audioRate = inAudioFrameRate;
    if (!mState.hasVideo) return OpenWav();
    if (mState.streams.hasAudio && !AudioFitsTheFormat()) return -1;
    const int status = InitAvi(inAlignment, inAudioChunkSeconds);
    // A failed Init leaves no file open: later calls are refused, and a new Init may try again.
    if (status < 0) CloseAviFile();
    return status;
}

void Recorder::ResetRecording() {
    mState = State{};
    mState.streams.chunkChecksums = true;  // the framing stores them
    FreeHeldBlocks();
    mAudioStaging.Release();
}

bool Recorder::AudioFitsTheFormat() const {
    return CheckAudioFields(mState.streams) == DescriptionFault::kNone;
}

int Recorder::InitAvi(unsigned int inAlignment, unsigned int inAudioChunkSeconds) {
    const DescriptionFault alignment = CheckAlignment(inAlignment, mState.streams.hasAudio);
    if (alignment == DescriptionFault::kAlignment) return -1;
    mState.streams.alignment = inAlignment;
    mState.streams.headerReserve = HeaderReserveFor(mState.streams.alignment);
    if (alignment != DescriptionFault::kNone) return -1;

    std::uint32_t blockSize = 0;
    const int status = Kiln::DiskUtils::GetEfficientDiskBufferSizeFromPath(mState.path, blockSize);
    if (status < 0) return status;
    mState.streams.diskBlockSize = blockSize;
    if (CheckBlockSize(mState.streams.alignment, mState.streams.diskBlockSize) != DescriptionFault::kNone) return -1;

    // Tags are bounded so that this holds for every alignment above; a check of what is written all the same.
    if (HeaderContentBytes(1, mState.streams.hasAudio, 1, mState.streams.alignment, PropertyBytes(mProperties)) >
        mState.streams.headerReserve)
        return -1;

    if (!MakeHeldBlocks()) return -1;
    if (mState.streams.hasAudio && !SizeAudioStaging(inAudioChunkSeconds)) return -1;

    AlignedBuffer reserve(mState.streams.headerReserve, mState.streams.diskBlockSize);
    AlignedBuffer first(mState.streams.alignment, mState.streams.diskBlockSize);
    if (!reserve.Valid() || !first.Valid() ||
        !LayOutFirstBlock(first.Start(), mState.streams.alignment, mState.streams))
        return -1;
    if (OpenAviFile() == 0) return -1;
    // The header region is written at Close, but its blocks are taken now, and the room Close needs
    // behind the first block: a recording that fills the disk can then still be closed into a file
    // that readers open.
    Unit unit;
    BeginUnit(unit);
    unit.room = CloseRoom(0);
    AddPiece(unit, reserve.Start(), mState.streams.headerReserve);
    AddAndHold(unit, first.Start(), mState.streams.alignment);
    if (PlaceUnit(unit) == 0) {
        // Leave no file behind a failed Init, so that a retry on the same path works.
        CloseAviFile();
        const WCHAR* path = PathUnits(mState.path);
        if (path != nullptr) DeleteFileW(path);
        return -1;
    }
    mState.currentMoviPatch.offset = mState.streams.headerReserve + mState.streams.alignment - 16;
    mState.currentRiffPatch.offset = 4;
    mState.segmentNumber = 1;
    CountSegment();
    return status;
}

int Recorder::WriteVideo(const unsigned char* inVideoData, unsigned int inFrameSize, unsigned int inBufferSize) {
    if (!mState.hasVideo) return -1;
    return WriteVideoAvi(inVideoData, inFrameSize, inBufferSize);
}

int Recorder::WriteAudio(const unsigned char* inAudioData, unsigned int inAudioSize) {
    if (!mState.streams.hasAudio) return -1;
    return mState.hasVideo ? WriteAudioAvi(inAudioData, inAudioSize) : AppendWav(inAudioData, inAudioSize);
}

int Recorder::Sync() { return mState.hasVideo ? SyncAvi() : SyncWav(); }

int Recorder::Close() { return mState.hasVideo ? CloseAvi() : CloseWav(); }

int Recorder::SetPixelAspectRatio(unsigned int inNumerator, unsigned int inDenominator) {
    if (mSink != nullptr || (inNumerator == 0) != (inDenominator == 0)) return -1;
    const unsigned int divisor = inNumerator == 0 ? 1 : std::gcd(inNumerator, inDenominator);
    mProperties.pixelAspectNumerator = inNumerator / divisor;
    mProperties.pixelAspectDenominator = inDenominator / divisor;
    return 0;
}

int Recorder::SetTag(AVIWriter::Tag inTag, const char* inUtf8Text) {
    if (mSink != nullptr || inTag < 0 || inTag >= kTagCount) return -1;
    if (inUtf8Text != nullptr && !IsTagText(inUtf8Text, AVIWriter::kMaxTagBytes)) return -1;
    mProperties.tags[inTag] = inUtf8Text != nullptr ? inUtf8Text : "";
    return 0;
}

// The exported class: the recording's state lives behind one pointer.
static_assert(sizeof(AVIWriter) == sizeof(void*), "hosts compile the size of the class in");

AVIWriter::AVIWriter() : mRecorder(new (std::nothrow) Recorder) {}

AVIWriter::~AVIWriter() { delete mRecorder; }

int AVIWriter::Init(const quillon::UTF16String& inPath, bool inHasAudio, unsigned int inNumAudioChannels,
                    unsigned long inChannelMask, unsigned int inBytesPerSample, AudioSampleType inAudioSampleType,
                    bool inHasVideo, unsigned int inVideoCodec, int inVideoRate, int inVideoScale,
                    const Kiln::ParamDimension<Kiln::CSize>& inFrameDimensions, float inAudioFrameRate,
                    unsigned int inAlignment, unsigned int inAudioChunkSeconds, bool inReserved) {
    if (mRecorder == nullptr) return -1;
    return mRecorder->Init(inPath, inHasAudio, inNumAudioChannels, inChannelMask, inBytesPerSample,
                           inAudioSampleType, inHasVideo, inVideoCodec, inVideoRate, inVideoScale, inFrameDimensions,
                           inAudioFrameRate, inAlignment, inAudioChunkSeconds, inReserved);
}

int AVIWriter::WriteVideo(const unsigned char* inVideoData, unsigned int inFrameSize, unsigned int inBufferSize) {
    return mRecorder == nullptr ? -1 : mRecorder->WriteVideo(inVideoData, inFrameSize, inBufferSize);
}

int AVIWriter::WriteAudio(const unsigned char* inAudioData, unsigned int inAudioSize) {
    return mRecorder == nullptr ? -1 : mRecorder->WriteAudio(inAudioData, inAudioSize);
}

int AVIWriter::Sync() { return mRecorder == nullptr ? -1 : mRecorder->Sync(); }

int AVIWriter::Close() { return mRecorder == nullptr ? -1 : mRecorder->Close(); }

int AVIWriter::SetPixelAspectRatio(unsigned int inNumerator, unsigned int inDenominator) {
    return mRecorder == nullptr ? -1 : mRecorder->SetPixelAspectRatio(inNumerator, inDenominator);
}

int AVIWriter::SetTag(Tag inTag, const char* inUtf8Text) {
    return mRecorder == nullptr ? -1 : mRecorder->SetTag(inTag, inUtf8Text);
}

}  // namespace AVIWriter
