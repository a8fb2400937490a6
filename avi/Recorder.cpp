// The recording behind the exported class: construction, Init, the answer to why a call was refused,
// the mode dispatch of the other calls and the properties set before Init.
#include "avi/Recorder.h"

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
#include "platform/SystemError.h"

namespace AVIWriter {

// Checks each host call and hands it to the code for the kind of file in use. Init copies the
// description into mState, then opens a WAV file or places the first unit of an AVI file. Audio
// writes, Sync and Close go to the AVI or the WAV code by mState.hasVideo. A non-null mSink marks
// a recording in progress: Init and the property setters refuse while it is set. Refusals note
// their reason through Refuse, and that answer and mProperties live outside mState, so
// ResetRecording leaves them alone.
Recorder::Recorder() = default;

// Releases the file and the buffers but does not finish the recording: neither CloseAvi nor
// CloseWav is called from here.
Recorder::~Recorder() {
    CloseAviFile();
    FreeHeldBlocks();
    mAudioStaging.Release();
}

int Recorder::Init(const quillon::UTF16String& inPath, bool inHasAudio, unsigned int inNumAudioChannels,
                    unsigned long inChannelMask, unsigned int inBytesPerSample, AudioSampleType inAudioSampleType,
                    bool inHasVideo, unsigned int inVideoCodec, int inVideoRate, int inVideoScale,
                    const Kiln::ParamDimension<Kiln::CSize>& inFrameDimensions, float inAudioFrameRate,
                    unsigned int inAlignment, unsigned int inAudioChunkSeconds, bool /*inReserved*/) {
    // One object writes one file at a time: a recording in progress is not touched.
    if (mSink != nullptr) Refuse(AVIWriter::kErrorContract, "a file is open: Close it before the next Init");
    // Hosts receive this expression text and may match it, so it stays as it is although no member
    // bears that name.
    if (mSink != nullptr && !inHasVideo) CheckInputContract(false, "mBufferedFile == INVALID_HANDLE_VALUE", 1405);
    if (mSink != nullptr) return -1;
    // Must come after the open-file check, since it throws away the state of the previous
    // recording, and before the assignments below, which it would wipe. It does not touch mSink,
    // which is null by now.
    ResetRecording();
    mState.path = inPath;
    mState.streams.hasAudio = inHasAudio;
    mState.streams.channels = inNumAudioChannels;
    // On platforms where unsigned long has 64 bits, only the low 32 bits of the mask are kept.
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
    // A WAV recording ends its setup here: the audio check, the alignment and the chunk seconds
    // below concern AVI files.
    if (!mState.hasVideo) return OpenWav();
    if (mState.streams.hasAudio && !AudioFitsTheFormat()) return -1;
    const int status = InitAvi(inAlignment, inAudioChunkSeconds);
    // A failed Init leaves no file open: later calls are refused, and a new Init may try again.
    if (status < 0) CloseAviFile();
    return status;
}

void Recorder::ResetRecording() {
    // The defaults match the buffers released below: no valid held block and no bytes in the audio
    // stage.
    mState = State{};
    mState.streams.chunkChecksums = true;  // the framing stores them
    FreeHeldBlocks();
    mAudioStaging.Release();
}

bool Recorder::AudioFitsTheFormat() {
    if (CheckAudioFields(mState.streams) == DescriptionFault::kNone) return true;
    Refuse(AVIWriter::kErrorContract, "the audio format exceeds what a format record can state");
    return false;
}

// Refuse keeps the first reason it is given, so without this reset a reason from an earlier call
// would stick. The system error is cleared too, or EndCall could blame this call for an old
// failure.
void Recorder::BeginCall() {
    mLastError = AVIWriter::kErrorNone;
    mLastErrorText = "done";
    ClearSystemError();
}

// Any result of 0 or more counts as success and wipes a reason noted on the way. A negative result
// with no reason noted is explained from the system's last error.
int Recorder::EndCall(int inResult) {
    if (inResult >= 0) {
        mLastError = AVIWriter::kErrorNone;
        mLastErrorText = "done";
    } else if (mLastError == AVIWriter::kErrorNone) {
        // Not refused by the writer: the system failed a write, a flush or a size.
        RefuseForSystemError("the device failed a write or a flush");
    }
    return inResult;
}

// The innermost check usually speaks first and knows the cause best, so a later, more general
// reason does not replace it. The result is -1 either way.
int Recorder::Refuse(AVIWriter::Error inError, const char* inWhy) {
    if (mLastError == AVIWriter::kErrorNone) {
        mLastError = inError;
        mLastErrorText = inWhy;
    }
    return -1;
}

int Recorder::RefuseForSystemError(const char* inOtherwise) {
    switch (LastSystemError()) {
        case SystemError::kNoSpace: return Refuse(AVIWriter::kErrorNoSpace, "the disk is full");
        case SystemError::kFileSizeLimit:
            return Refuse(AVIWriter::kErrorFileSizeLimit, "the file reached the size limit of this process or filesystem");
        case SystemError::kExists: return Refuse(AVIWriter::kErrorPathExists, "a file already exists at the path");
        default: return Refuse(AVIWriter::kErrorDeviceError, inOtherwise);
    }
}

int Recorder::InitAvi(unsigned int inAlignment, unsigned int inAudioChunkSeconds) {
    // The answer is used in two steps: kAlignment returns before HeaderReserveFor is given the
    // value, and any other fault is reported as a lack of header room.
    const DescriptionFault alignment = CheckAlignment(inAlignment, mState.streams.hasAudio);
    if (alignment == DescriptionFault::kAlignment)
        return Refuse(AVIWriter::kErrorAlignment, "the alignment is not a power of two of at least 512");
    mState.streams.alignment = inAlignment;
    mState.streams.headerReserve = HeaderReserveFor(mState.streams.alignment);
    if (alignment != DescriptionFault::kNone)
        return Refuse(AVIWriter::kErrorAlignment,
                      "the alignment leaves the header region no room to index the streams: at most 131072 with audio, "
                      "262144 without");

    std::uint32_t blockSize = 0;
    // A negative status goes back unchanged, so Init can fail with a value other than -1.
    const int status = Kiln::DiskUtils::GetEfficientDiskBufferSizeFromPath(mState.path, blockSize);
    if (status < 0) {
        Refuse(AVIWriter::kErrorDeviceError, "the volume of the path cannot be asked for its block size");
        return status;
    }
    mState.streams.diskBlockSize = blockSize;
    // The first block is written in whole disk blocks, so its size must divide by theirs: an
    // alignment of 512 is refused on a volume with 4096-byte blocks.
    if (CheckBlockSize(mState.streams.alignment, mState.streams.diskBlockSize) != DescriptionFault::kNone)
        return Refuse(AVIWriter::kErrorAlignment, "the alignment is not a multiple of the volume's block size");

    // Tags are bounded so that these hold for every alignment above; a check of what is written all the same.
    const std::uint32_t kept = PropertiesRecordBytes(mProperties);
    // The two sizes are tested one by one, not as a sum: the header grows from the start of the
    // reserve and the properties record sits at its end, and the header Close writes may run over
    // the record.
    if (HeaderContentBytes(1, mState.streams.hasAudio, 1, mState.streams.alignment, PropertyBytes(mProperties)) > mState.streams.headerReserve ||
        kept > mState.streams.headerReserve)
        return Refuse(AVIWriter::kErrorContract, "the tags do not fit the header");

    constexpr char kNoMemory[] = "out of memory";
    if (!MakeHeldBlocks()) return Refuse(AVIWriter::kErrorDeviceError, kNoMemory);
    if (mState.streams.hasAudio && !SizeAudioStaging(inAudioChunkSeconds))
        return Refuse(AVIWriter::kErrorContract, "the audio chunks would be too large for a segment");

    // Both buffers may die with this call: PlaceUnit writes them out and copies the tail of the
    // first block into a held block of the recorder.
    AlignedBuffer reserve(mState.streams.headerReserve, mState.streams.diskBlockSize);
    AlignedBuffer first(mState.streams.alignment, mState.streams.diskBlockSize);
    if (!reserve.Valid() || !first.Valid()) return Refuse(AVIWriter::kErrorDeviceError, kNoMemory);
    if (!LayOutFirstBlock(first.Start(), mState.streams.alignment, mState.streams))
        return Refuse(AVIWriter::kErrorContract, "the description cannot be laid out");
    // The properties go out with the reserve, which is written now anyway, at its end: the header Close
    // writes from the start rarely reaches them before the file is marked finished.
    ByteWriter properties(reserve.Start() + mState.streams.headerReserve - kept, kept);
    WritePropertiesRecord(properties, mProperties);
    if (!properties.Wrote(kept)) return Refuse(AVIWriter::kErrorContract, "the description cannot be laid out");
    mState.reserveToClear = kept;
    // The file is created only after every check of the description, so a refusal above leaves
    // nothing at the path.
    if (!OpenAviFile()) return RefuseForSystemError(kNotCreated);
    // The header region is written at Close, but its blocks are taken now, and the room Close needs
    // behind the first block: a recording that fills the disk can then still be closed into a file
    // that readers open.
    Unit unit;
    // No held block is valid yet and the position is 0, so the unit starts with the reserve at
    // offset 0.
    BeginUnit(unit);
    unit.room = CloseRoom(0);
    AddPiece(unit, reserve.Start(), mState.streams.headerReserve);
    // With an alignment of 4096 and disk blocks of 512, 3584 bytes are placed now and the last 512
    // are held, with the slot for the first chunk's header in their last 8 bytes.
    AddAndHold(unit, first.Start(), mState.streams.alignment);
    // No reason is noted here, so EndCall derives one from the system's error.
    if (!PlaceUnit(unit)) {
        DiscardNewFile(mSink, PathUnits(mState.path));
        return -1;
    }
    // Counted back from the end of the first block: 8 bytes for the next chunk's header, 4 for the
    // list type, 4 for the size to patch. With an alignment of 4096 the size is at 4080 in that
    // block, the type at 4084, the header slot at 4088.
    mState.currentMoviPatch.offset = mState.streams.headerReserve + mState.streams.alignment - 16;
    // The size field follows the four-byte id that opens the file.
    mState.currentRiffPatch.offset = 4;
    mState.segmentNumber = 1;
    // Needs the position and the held block that PlaceUnit has just set, as the count includes
    // that block.
    CountSegment();
    return status;
}

namespace {
constexpr char kNoFile[] = "no file is open";
constexpr char kSetWhileOpen[] = "a file is open: set this before Init";
}  // namespace

int Recorder::WriteVideo(const unsigned char* inVideoData, unsigned int inFrameSize, unsigned int inBufferSize) {
    // hasVideo is false in a new object as well as in a WAV recording, so mSink picks the text. It
    // stays true after a failed AVI Init, so it does not by itself mean that a file is open.
    if (!mState.hasVideo) return Refuse(AVIWriter::kErrorContract, mSink == nullptr ? kNoFile : "the file has no video");
    return WriteVideoAvi(inVideoData, inFrameSize, inBufferSize);
}

int Recorder::WriteAudio(const unsigned char* inAudioData, unsigned int inAudioSize) {
    // Tested first, because the stream description outlives the file it was given for.
    if (mSink == nullptr) return Refuse(AVIWriter::kErrorContract, kNoFile);
    if (!mState.streams.hasAudio) return Refuse(AVIWriter::kErrorContract, "the file has no audio");
    // A null pointer with size 0 passes and is handed on as an empty write.
    if (inAudioData == nullptr && inAudioSize != 0) return Refuse(AVIWriter::kErrorContract, "the audio is null");
    return mState.hasVideo ? WriteAudioAvi(inAudioData, inAudioSize) : AppendWav(inAudioData, inAudioSize);
}

int Recorder::Sync() {
    if (mSink == nullptr) return Refuse(AVIWriter::kErrorContract, kNoFile);
    return mState.hasVideo ? SyncAvi() : SyncWav();
}

int Recorder::Close() {
    if (mSink == nullptr) return Refuse(AVIWriter::kErrorContract, kNoFile);
    return mState.hasVideo ? CloseAvi() : CloseWav();
}

int Recorder::SetPixelAspectRatio(unsigned int inNumerator, unsigned int inDenominator) {
    if (mSink != nullptr) return Refuse(AVIWriter::kErrorContract, kSetWhileOpen);
    // Both terms zero is accepted and stored as 0:0; only a single zero is refused.
    if ((inNumerator == 0) != (inDenominator == 0))
        return Refuse(AVIWriter::kErrorContract, "a pixel aspect ratio with one zero term");
    // Reduces the ratio to lowest terms: 64:48 has the divisor 16 and is stored as 4:3. For 0:0
    // the gcd would be 0, so 1 stands in to keep the divisions below defined.
    const unsigned int divisor = inNumerator == 0 ? 1 : std::gcd(inNumerator, inDenominator);
    mProperties.pixelAspectNumerator = inNumerator / divisor;
    mProperties.pixelAspectDenominator = inDenominator / divisor;
    return 0;
}

int Recorder::SetTag(AVIWriter::Tag inTag, const char* inUtf8Text) {
    if (mSink != nullptr) return Refuse(AVIWriter::kErrorContract, kSetWhileOpen);
    // The tag indexes mProperties.tags below, so a value outside the enumeration has to stop here.
    if (inTag < 0 || inTag >= kTagCount) return Refuse(AVIWriter::kErrorContract, "no such tag");
    if (inUtf8Text != nullptr && !IsTagText(inUtf8Text, AVIWriter::kMaxTagBytes))
        return Refuse(AVIWriter::kErrorContract, "a tag that is not valid UTF-8 of at most kMaxTagBytes bytes");
    // A null text skips the UTF-8 check and clears a tag set earlier.
    mProperties.tags[inTag] = inUtf8Text != nullptr ? inUtf8Text : "";
    return 0;
}

}  // namespace AVIWriter
