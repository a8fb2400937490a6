// The exported class: its calls handed to the recording behind one pointer, the rules it answers hosts,
// and the input contract check (which names this file in its reports).
#include "avi/Recorder.h"

#include <new>

#include "Kiln/DiskUtils.h"
#include "avi/Layout.h"
#include "avi/StreamCheck.h"
#include "platform/FileApi.h"
#include "quillon/Config.h"
#include "quillon/Debug.h"

namespace AVIWriter {
namespace {

constexpr char kContractKey[] =
    "$$$/quillon/utility/Error/Contract/InputContractViolation=An input contract violation has occurred!";

}  // namespace

// Returns true at once when the condition holds. Otherwise it leaves by an exception from
// ThrowError or by returning false, so a caller must stop on false and also be ready to be
// unwound.
bool Recorder::CheckInputContract(bool inHolds, const char* inExpression, int inLine, const char* inWhy) {
    if (inHolds) return true;
    // Noted first: the raiser may throw past the rest of the call.
    Refuse(AVIWriter::kErrorContract, inWhy);
    // The debugger is asked about only after BreakAfterContractDialog answers true. Both must
    // agree, because a breakpoint with no debugger attached would normally end the host process.
    if (quillon::debug::BreakAfterContractDialog(inExpression, __FILE__, inLine) &&
        quillon::debug::IsDebuggerAttached())
        DebugBreak();
    const quillon::config::ReplacementValue value1, value2, value3, value4;
    quillon::config::ThrowError(quillon::config::kErrorLevelError, kContractKey, 105, 25, true, value1, value2,
                                value3, value4);
    // Reached only when ThrowError comes back instead of throwing.
    return false;
}

// The exported class: the recording's state lives behind one pointer.
static_assert(sizeof(AVIWriter) == sizeof(void*), "hosts compile the size of the class in");

// A failed allocation leaves the pointer null instead of throwing into the host, which is why the
// members below test it before use.
AVIWriter::AVIWriter() : mRecorder(new (std::nothrow) Recorder) {}

// Deleting null does nothing, so an object whose allocation failed is destroyed the same way.
AVIWriter::~AVIWriter() { delete mRecorder; }

int AVIWriter::Init(const quillon::UTF16String& inPath, bool inHasAudio, unsigned int inNumAudioChannels,
                    unsigned long inChannelMask, unsigned int inBytesPerSample, AudioSampleType inAudioSampleType,
                    bool inHasVideo, unsigned int inVideoCodec, int inVideoRate, int inVideoScale,
                    const Kiln::ParamDimension<Kiln::CSize>& inFrameDimensions, float inAudioFrameRate,
                    unsigned int inAlignment, unsigned int inAudioChunkSeconds, bool inReserved) {
    if (mRecorder == nullptr) return -1;
    mRecorder->BeginCall();
    // The inner call is evaluated first, as the argument, and the host gets what EndCall returns
    // for it. If the inner call throws, EndCall is never entered and the error noted by
    // CheckInputContract stays in place. The calls below follow the same order.
    return mRecorder->EndCall(mRecorder->Init(inPath, inHasAudio, inNumAudioChannels, inChannelMask, inBytesPerSample,
                                              inAudioSampleType, inHasVideo, inVideoCodec, inVideoRate, inVideoScale,
                                              inFrameDimensions, inAudioFrameRate, inAlignment, inAudioChunkSeconds,
                                              inReserved));
}

int AVIWriter::WriteVideo(const unsigned char* inVideoData, unsigned int inFrameSize, unsigned int inBufferSize) {
    if (mRecorder == nullptr) return -1;
    mRecorder->BeginCall();
    return mRecorder->EndCall(mRecorder->WriteVideo(inVideoData, inFrameSize, inBufferSize));
}

int AVIWriter::WriteAudio(const unsigned char* inAudioData, unsigned int inAudioSize) {
    if (mRecorder == nullptr) return -1;
    mRecorder->BeginCall();
    return mRecorder->EndCall(mRecorder->WriteAudio(inAudioData, inAudioSize));
}

int AVIWriter::Sync() {
    if (mRecorder == nullptr) return -1;
    mRecorder->BeginCall();
    return mRecorder->EndCall(mRecorder->Sync());
}

int AVIWriter::Close() {
    if (mRecorder == nullptr) return -1;
    mRecorder->BeginCall();
    // The Recorder outlives Close and goes only with this object, so the outcome of closing can
    // still be asked for.
    return mRecorder->EndCall(mRecorder->Close());
}

int AVIWriter::SetPixelAspectRatio(unsigned int inNumerator, unsigned int inDenominator) {
    if (mRecorder == nullptr) return -1;
    mRecorder->BeginCall();
    return mRecorder->EndCall(mRecorder->SetPixelAspectRatio(inNumerator, inDenominator));
}

int AVIWriter::SetTag(Tag inTag, const char* inUtf8Text) {
    if (mRecorder == nullptr) return -1;
    mRecorder->BeginCall();
    return mRecorder->EndCall(mRecorder->SetTag(inTag, inUtf8Text));
}

// Asking does not pass through BeginCall or EndCall, so it can be repeated without starting a new
// call.
AVIWriter::Error AVIWriter::LastError() const {
    return mRecorder == nullptr ? kErrorDeviceError : mRecorder->LastError();
}

const char* AVIWriter::LastErrorText() const {
    return mRecorder == nullptr ? "out of memory for the writer" : mRecorder->LastErrorText();
}

unsigned int AVIWriter::FrameBufferBytes(unsigned int inFrameSize, unsigned int inAlignment) {
    // Zero is free to mean failure, since a real answer holds at least the 21 extra bytes. For
    // example, 1000 bytes at alignment 512 need 1021, rounded up to 1024, while 1004 need 1025 and
    // so 1536.
    if (inAlignment == 0) return 0;
    const std::uint64_t bytes = SmallestFrameBuffer(inFrameSize, inAlignment);
    // The size is held in 64 bits so that one past 32 bits is seen here and answered with 0, not
    // cut to a small number that looks valid.
    return bytes > 0xFFFFFFFFu ? 0 : static_cast<unsigned int>(bytes);
}

// Static, with no Recorder behind it: a failure shows only as 0 and leaves nothing in LastError.
unsigned int AVIWriter::SmallestAlignment(const char* inUtf8Path) {
    quillon::UTF16String path;
    if (inUtf8Path == nullptr || !quillon::FromUTF8(inUtf8Path, path)) return 0;
    std::uint32_t blockSize = 0;
    // Only a negative status is a failure; positive ones count as success, as with Init's result.
    if (Kiln::DiskUtils::GetEfficientDiskBufferSizeFromPath(path, blockSize) < 0) return 0;
    // Init's rules: a power of two of at least 512 that the block size divides.
    const std::uint32_t smallest = blockSize < kSmallestAlignment ? kSmallestAlignment : blockSize;
    // The block size as queried is passed beside the raised value, so raising does not hide a
    // small block: 4096 stays 4096, while 256 is raised to 512 but still checked as 256.
    return CheckBlockSize(smallest, blockSize) == DescriptionFault::kNone &&
                   CheckAlignment(smallest, false) == DescriptionFault::kNone
               ? smallest
               : 0;
}

}  // namespace AVIWriter
