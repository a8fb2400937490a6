// The recording behind aviwritersink: formats, time placement and the writer's calls.
#include "SharedRecording.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <AVIWriter.h>
#include <Kiln/DiskUtils.h>
#include <quillon/Config.h>
#include <quillon/String.h>

#include "FramePool.h"

GST_DEBUG_CATEGORY_EXTERN(aviwritersink_debug);
#define GST_CAT_DEFAULT aviwritersink_debug

namespace aviwritersink {

namespace {

// The largest alignment whose header region still holds both streams' super indexes.
constexpr unsigned kMaxAlignment = 131072;
// Audio this far from where its timestamp puts it is moved there; closer, it is taken as continuous.
constexpr GstClockTime kAudioTolerance = 40 * GST_MSECOND;
// At most this much audio waits for a first frame that may stand for an earlier time.
constexpr GstClockTime kAudioHoldLimit = 5 * GST_SECOND;

bool IsPowerOfTwo(unsigned inValue) { return inValue != 0 && (inValue & (inValue - 1)) == 0; }

std::string ParentDirectory(const std::string& inPath) {
    const std::size_t slash = inPath.find_last_of('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : inPath.substr(0, slash);
}

Failure MakeFailure(GQuark inDomain, int inCode, std::string inText, std::string inDebug = {}) {
    return Failure{inDomain, inCode, std::move(inText), std::move(inDebug)};
}

std::int64_t NowSeconds() { return static_cast<std::int64_t>(g_get_monotonic_time() / G_USEC_PER_SEC); }

}  // namespace

SharedRecording::SharedRecording() = default;

SharedRecording::~SharedRecording() {
    Failure ignored;
    Stop(ignored);
}

bool SharedRecording::Start(const Settings& inSettings, Failure& outFailure) {
    std::lock_guard<std::mutex> lock(mLock);
    mSettings = inSettings;
    mFailed = false;
    mOrigin = GST_CLOCK_TIME_NONE;
    mFirstTimes[0] = mFirstTimes[1] = GST_CLOCK_TIME_NONE;
    mVideoSlots = mAudioPosition = 0;
    mFrames = mAudioSampleFrames = mBytes = mCopies = 0;
    for (StreamState& s : mStreams) s.hasCaps = s.ended = s.flushing = s.capsRefused = false;
    mHeldAudio.clear();
    const std::string& path = mSettings.location;
    if (path.empty()) {
        outFailure = MakeFailure(GST_RESOURCE_ERROR, GST_RESOURCE_ERROR_NOT_FOUND, "No file name specified for writing.");
        return false;
    }
    const std::string cannot = "Could not open file \"" + path + "\" for writing.";
    struct stat info {};
    if (::lstat(path.c_str(), &info) == 0) {
        outFailure = MakeFailure(GST_RESOURCE_ERROR, GST_RESOURCE_ERROR_OPEN_WRITE, cannot,
                                 "the file exists: a recording never replaces a file");
        return false;
    }
    if (::stat(ParentDirectory(path).c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
        outFailure = MakeFailure(GST_RESOURCE_ERROR, GST_RESOURCE_ERROR_OPEN_WRITE, cannot,
                                 "the directory " + ParentDirectory(path) + " does not exist");
        return false;
    }
    quillon::UTF16String widePath;
    Kiln::UInt32 blockSize = 0;
    if (!quillon::FromUTF8(path, widePath) ||
        Kiln::DiskUtils::GetEfficientDiskBufferSizeFromPath(widePath, blockSize) < 0 || blockSize == 0) {
        outFailure = MakeFailure(GST_RESOURCE_ERROR, GST_RESOURCE_ERROR_OPEN_WRITE, cannot,
                                 "the volume's block size cannot be asked");
        return false;
    }
    if (mSettings.alignment == 0) {
        mAlignment = 512;
        while (mAlignment < blockSize) mAlignment *= 2;
    } else {
        mAlignment = mSettings.alignment;
    }
    if (!IsPowerOfTwo(mAlignment) || mAlignment < 512 || mAlignment > kMaxAlignment || mAlignment % blockSize != 0) {
        outFailure = MakeFailure(GST_RESOURCE_ERROR, GST_RESOURCE_ERROR_SETTINGS,
                                 "The alignment " + std::to_string(mAlignment) + " does not suit \"" + path + "\".",
                                 "it must be a power of two from 512 to 131072 and a multiple of the volume's block "
                                 "size, " + std::to_string(blockSize));
        mAlignment = 0;
        return false;
    }
    return true;
}

bool SharedRecording::Stop(Failure& outFailure) {
    std::lock_guard<std::mutex> lock(mLock);
    // Stopped before a first frame came: the audio held for it goes in as it is.
    const bool released = !mOpen || ReleaseHeldAudio(outFailure) == GST_FLOW_OK;
    const bool closed = released && (!mOpen || CloseFile(outFailure));
    std::free(mScratch);
    std::free(mEmptyFrame);
    mScratch = mEmptyFrame = nullptr;
    mScratchBytes = 0;
    mAlignment = 0;
    return closed;
}

void SharedRecording::AddStream(Stream inStream) {
    std::lock_guard<std::mutex> lock(mLock);
    mStreams[int(inStream)] = StreamState{};
    mStreams[int(inStream)].requested = true;
}

void SharedRecording::RemoveStream(Stream inStream) {
    std::lock_guard<std::mutex> lock(mLock);
    mStreams[int(inStream)].requested = false;
    mChanged.notify_all();
}

bool SharedRecording::HasStream(Stream inStream) const {
    std::lock_guard<std::mutex> lock(mLock);
    return mStreams[int(inStream)].requested;
}

std::uint32_t SharedRecording::Alignment() const {
    std::lock_guard<std::mutex> lock(mLock);
    return mAlignment;
}

std::uint32_t SharedRecording::RawFrameBytes() const {
    std::lock_guard<std::mutex> lock(mLock);
    return mStreams[int(Stream::kVideo)].hasCaps ? mVideo.frameBytes : 0;
}

bool SharedRecording::RefuseCaps(Stream inStream, Failure inFailure, Failure& outFailure) {
    StreamState& state = mStreams[int(inStream)];
    if (!state.capsRefused) outFailure = std::move(inFailure);
    state.capsRefused = true;
    return false;
}

bool SharedRecording::SetVideoCaps(const GstCaps* inCaps, Failure& outFailure) {
    VideoFormat format;
    std::string why;
    const bool known = VideoFormatFromCaps(inCaps, format, why);
    std::lock_guard<std::mutex> lock(mLock);
    if (!known)
        return RefuseCaps(Stream::kVideo,
                          MakeFailure(GST_STREAM_ERROR, GST_STREAM_ERROR_FORMAT, "The video format cannot be recorded.", why),
                          outFailure);
    if (mOpen && format != mVideo)
        return RefuseCaps(Stream::kVideo,
                          MakeFailure(GST_STREAM_ERROR, GST_STREAM_ERROR_FORMAT,
                                      "The video format changed during the recording; an AVI file has one.",
                                      "the file's video stream cannot describe the new caps"),
                          outFailure);
    mVideo = format;
    mStreams[int(Stream::kVideo)].hasCaps = true;
    mChanged.notify_all();
    return true;
}

bool SharedRecording::SetAudioCaps(const GstCaps* inCaps, Failure& outFailure) {
    AudioFormat format;
    std::string why;
    const bool known = AudioFormatFromCaps(inCaps, format, why);
    std::lock_guard<std::mutex> lock(mLock);
    if (!known)
        return RefuseCaps(Stream::kAudio,
                          MakeFailure(GST_STREAM_ERROR, GST_STREAM_ERROR_FORMAT, "The audio format cannot be recorded.", why),
                          outFailure);
    const bool fileHasAudio = mOpen && mStreams[int(Stream::kAudio)].hasCaps;
    if (mOpen && (!fileHasAudio || format != mAudio))
        return RefuseCaps(Stream::kAudio,
                          MakeFailure(GST_STREAM_ERROR, GST_STREAM_ERROR_FORMAT,
                                      "The audio format changed during the recording; an AVI file has one.",
                                      fileHasAudio ? "the file's audio stream cannot describe the new caps"
                                                   : "the file was created without an audio stream"),
                          outFailure);
    mAudio = format;
    mSilence.assign(std::size_t(format.BytesPerFrame()) * 4096, format.silence);
    mStreams[int(Stream::kAudio)].hasCaps = true;
    mChanged.notify_all();
    return true;
}

SharedRecording::Wait SharedRecording::OpenWhenReady(std::unique_lock<std::mutex>& ioLock, Stream inStream, Failure& outFailure) {
    for (;;) {
        if (mStreams[int(inStream)].flushing) return Wait::kFlushing;
        if (mFailed || mAlignment == 0) return Wait::kFailed;
        if (mOpen) return Wait::kOpen;
        bool ready = true;
        for (const StreamState& s : mStreams)
            if (s.requested && !s.hasCaps && !s.ended) ready = false;
        if (ready) return Open(outFailure) ? Wait::kOpen : Wait::kFailed;
        mChanged.wait(ioLock);
    }
}

bool SharedRecording::Open(Failure& outFailure) {
    const std::string& path = mSettings.location;
    if (!mStreams[int(Stream::kVideo)].requested || !mStreams[int(Stream::kVideo)].hasCaps) {
        mFailed = true;
        outFailure = MakeFailure(GST_STREAM_ERROR, GST_STREAM_ERROR_FORMAT,
                                 "An AVI recording needs a video stream; \"" + path + "\" was not created.",
                                 "link a video pad and give it caps before the audio's first buffer ends");
        return false;
    }
    const bool hasAudio = mStreams[int(Stream::kAudio)].requested && mStreams[int(Stream::kAudio)].hasCaps;
    if (posix_memalign(reinterpret_cast<void**>(&mEmptyFrame), mAlignment, mAlignment) != 0) mEmptyFrame = nullptr;
    quillon::UTF16String widePath;
    quillon::FromUTF8(path, widePath);
    mWriter = std::make_unique<AVIWriter::AVIWriter>();
    errno = 0;
    int status = -1;
    try {
        status = mWriter->Init(widePath, hasAudio, mAudio.channels, mAudio.channelMask, mAudio.bytesPerSample,
                               mAudio.isFloat ? AVIWriter::AVIWriter::kAudioSampleFloat
                                              : AVIWriter::AVIWriter::kAudioSampleInteger,
                               true, mVideo.fourcc, mVideo.rate, mVideo.scale,
                               Kiln::ParamDimension<Kiln::CSize>(mVideo.width, mVideo.height),
                               static_cast<float>(mAudio.rate), mAlignment, mSettings.audioChunkSeconds, false);
    } catch (const quillon::config::Error&) {
        status = -1;
    }
    const int error = errno;
    if (status < 0 || mEmptyFrame == nullptr) {
        mWriter.reset();
        mFailed = true;
        const bool full = error == ENOSPC || error == EDQUOT;
        outFailure = MakeFailure(GST_RESOURCE_ERROR, full ? GST_RESOURCE_ERROR_NO_SPACE_LEFT : GST_RESOURCE_ERROR_OPEN_WRITE,
                                 full ? "No space left on the device for \"" + path + "\"; it was not created."
                                      : "Could not open file \"" + path + "\" for writing.",
                                 error != 0 ? g_strerror(error) : "the writer refused the streams' description");
        return false;
    }
    std::memset(mEmptyFrame, 0, mAlignment);
    if (!hasAudio) mStreams[int(Stream::kAudio)].requested = false;
    mLastSync = NowSeconds();
    mOpen = true;
    mChanged.notify_all();
    return true;
}

void SharedRecording::NoteFirstTime(Stream inStream, GstClockTime inRunningTime) {
    std::lock_guard<std::mutex> lock(mLock);
    GstClockTime& first = mFirstTimes[int(inStream)];
    if (first == GST_CLOCK_TIME_NONE) first = inRunningTime;
}

GstClockTime SharedRecording::Origin(GstClockTime inRunningTime) {
    if (mOrigin != GST_CLOCK_TIME_NONE) return mOrigin;
    mOrigin = inRunningTime;
    for (const GstClockTime first : mFirstTimes) mOrigin = std::min(mOrigin, first);  // NONE is the largest
    if (!mHeldAudio.empty()) mOrigin = std::min(mOrigin, mHeldAudio.front().runningTime);
    return mOrigin;
}

bool SharedRecording::HoldsAudioBack() const {
    const StreamState& video = mStreams[int(Stream::kVideo)];
    const std::uint64_t limit =
        gst_util_uint64_scale(kAudioHoldLimit, std::uint64_t(mAudio.rate), GST_SECOND) * mAudio.BytesPerFrame();
    if (mOrigin != GST_CLOCK_TIME_NONE || !video.requested || video.ended) return false;
    std::uint64_t held = 0;
    for (const HeldAudio& piece : mHeldAudio) held += piece.bytes.size();
    return held < limit;
}

GstFlowReturn SharedRecording::ReleaseHeldAudio(Failure& outFailure) {
    if (mHeldAudio.empty()) return GST_FLOW_OK;
    Origin(mHeldAudio.front().runningTime);
    std::vector<HeldAudio> held;
    held.swap(mHeldAudio);
    for (const HeldAudio& piece : held) {
        const GstFlowReturn result = PlaceAudio(piece.bytes.data(), piece.bytes.size(), piece.runningTime, outFailure);
        if (result != GST_FLOW_OK) return result;
    }
    return GST_FLOW_OK;
}

GstFlowReturn SharedRecording::RenderVideo(GstBuffer* inBuffer, GstClockTime inRunningTime, Failure& outFailure) {
    std::unique_lock<std::mutex> lock(mLock);
    const Wait wait = OpenWhenReady(lock, Stream::kVideo, outFailure);
    if (wait == Wait::kFlushing) return GST_FLOW_FLUSHING;
    if (wait == Wait::kFailed) return GST_FLOW_ERROR;
    GstMapInfo map;
    if (!gst_buffer_map(inBuffer, &map, GST_MAP_READ)) {
        outFailure = MakeFailure(GST_STREAM_ERROR, GST_STREAM_ERROR_FAILED, "A video buffer could not be read.");
        return GST_FLOW_ERROR;
    }
    const std::uint64_t frameBytes = mVideo.frameBytes != 0 ? mVideo.frameBytes : map.size;
    if (map.size < frameBytes || FrameBufferBytes(frameBytes, mAlignment) > 0xFFFFFFFFu) {
        gst_buffer_unmap(inBuffer, &map);
        outFailure = MakeFailure(GST_STREAM_ERROR, GST_STREAM_ERROR_FORMAT,
                                 "A video buffer of " + std::to_string(map.size) + " bytes cannot be a frame.",
                                 "raw frames take " + std::to_string(frameBytes) + " bytes; AVI chunks stay below 4 GiB");
        return GST_FLOW_ERROR;
    }
    if (inRunningTime != GST_CLOCK_TIME_NONE) Origin(inRunningTime);
    // The first frame says where the file starts: the audio that waited for it goes in now.
    if (ReleaseHeldAudio(outFailure) != GST_FLOW_OK) {
        gst_buffer_unmap(inBuffer, &map);
        return GST_FLOW_ERROR;
    }
    if (inRunningTime != GST_CLOCK_TIME_NONE) {
        const GstClockTime origin = mOrigin;
        // A frame takes the slot its time rounds to, slot 0 from half a frame before the origin on. A
        // slot already filled means the frame is late or overlaps the one before: it is left out, so
        // that the streams stay in step.
        const GstClockTime halfFrame =
            gst_util_uint64_scale(GST_SECOND, std::uint64_t(mVideo.scale), 2 * std::uint64_t(mVideo.rate));
        const bool early = inRunningTime + halfFrame < origin;
        const std::uint64_t slot =
            inRunningTime <= origin ? 0
                                    : gst_util_uint64_scale_round(inRunningTime - origin, std::uint64_t(mVideo.rate),
                                                                  std::uint64_t(mVideo.scale) * GST_SECOND);
        if (early || slot < mVideoSlots) {
            GST_INFO("a frame at %" GST_TIME_FORMAT " is late for slot %" G_GUINT64_FORMAT ": left out",
                     GST_TIME_ARGS(inRunningTime), mVideoSlots);
            gst_buffer_unmap(inBuffer, &map);
            return GST_FLOW_OK;
        }
        if (mVideoSlots < slot)
            GST_INFO("a gap in the video: %" G_GUINT64_FORMAT " dropped frames", slot - mVideoSlots);
        // Slots skipped over become dropped frames, which readers show as the frame before.
        while (mVideoSlots < slot) {
            if (WriteDroppedFrame() < 0) {
                const int error = errno;
                gst_buffer_unmap(inBuffer, &map);
                return AfterWrites(-1, error, "a dropped frame", outFailure);
            }
        }
    }
    const int status = WriteFrame(inBuffer, static_cast<std::uint32_t>(frameBytes), map);
    const int error = errno;
    gst_buffer_unmap(inBuffer, &map);
    return AfterWrites(status, error, "a video frame", outFailure);
}

GstFlowReturn SharedRecording::RenderAudio(GstBuffer* inBuffer, GstClockTime inRunningTime, Failure& outFailure) {
    std::unique_lock<std::mutex> lock(mLock);
    const Wait wait = OpenWhenReady(lock, Stream::kAudio, outFailure);
    if (wait == Wait::kFlushing) return GST_FLOW_FLUSHING;
    if (wait == Wait::kFailed) return GST_FLOW_ERROR;
    // The file was created without audio (the caps came too late): nothing to write it to.
    if (!mStreams[int(Stream::kAudio)].requested) return GST_FLOW_OK;
    GstMapInfo map;
    if (!gst_buffer_map(inBuffer, &map, GST_MAP_READ)) {
        outFailure = MakeFailure(GST_STREAM_ERROR, GST_STREAM_ERROR_FAILED, "An audio buffer could not be read.");
        return GST_FLOW_ERROR;
    }
    GstFlowReturn result = GST_FLOW_OK;
    if (HoldsAudioBack() && (inRunningTime != GST_CLOCK_TIME_NONE || !mHeldAudio.empty())) {
        // Before the first frame: its time may be earlier than this audio's, and the file starts with
        // the earlier of the two.
        mHeldAudio.push_back(HeldAudio{inRunningTime, std::vector<unsigned char>(map.data, map.data + map.size)});
        if (!HoldsAudioBack()) result = ReleaseHeldAudio(outFailure);
    } else {
        result = ReleaseHeldAudio(outFailure);
        if (result == GST_FLOW_OK) result = PlaceAudio(map.data, map.size, inRunningTime, outFailure);
    }
    gst_buffer_unmap(inBuffer, &map);
    return result;
}

GstFlowReturn SharedRecording::PlaceAudio(const unsigned char* inData, std::uint64_t inBytes, GstClockTime inRunningTime,
                                          Failure& outFailure) {
    const unsigned bytesPerFrame = mAudio.BytesPerFrame();
    const unsigned char* data = inData;
    std::uint64_t frames = inBytes / bytesPerFrame;
    int status = 0;
    const char* what = "audio";
    if (inRunningTime != GST_CLOCK_TIME_NONE) {
        const GstClockTime origin = Origin(inRunningTime);
        const auto toFrames = [this](GstClockTime inTime) {
            return gst_util_uint64_scale_round(inTime, std::uint64_t(mAudio.rate), GST_SECOND);
        };
        const std::uint64_t tolerance = toFrames(kAudioTolerance);
        // Where the buffer's first sample belongs, counted from the file's first sample.
        const bool early = inRunningTime < origin;
        const std::uint64_t offset = early ? toFrames(origin - inRunningTime) : toFrames(inRunningTime - origin);
        if (!early && offset > mAudioPosition + tolerance) {
            GST_INFO("a gap in the audio: %" G_GUINT64_FORMAT " sample frames of silence", offset - mAudioPosition);
            status = WriteSilence(offset - mAudioPosition);
            what = "silence for a gap in the audio";
        } else if (early || offset + tolerance < mAudioPosition) {
            // Samples for a time the file already holds: the part of the buffer that overlaps is cut.
            const std::uint64_t overlap = early ? offset + mAudioPosition : mAudioPosition - offset;
            const std::uint64_t cut = std::min(overlap, frames);
            GST_INFO("audio overlaps what the file holds: %" G_GUINT64_FORMAT " sample frames cut", cut);
            data += cut * bytesPerFrame;
            frames -= cut;
        }
    }
    if (status >= 0) status = WriteAudioBytes(data, frames * bytesPerFrame);
    const int error = errno;
    return AfterWrites(status, error, what, outFailure);
}

int SharedRecording::WriteFrame(GstBuffer* inBuffer, std::uint32_t inFrameBytes, const GstMapInfo& inMap) {
    const std::uint64_t bufferBytes = FrameBufferBytes(inFrameBytes, mAlignment);
    const bool aligned = reinterpret_cast<std::uintptr_t>(inMap.data) % mAlignment == 0;
    const bool direct = gst_buffer_n_memory(inBuffer) == 1 && IsFramePoolMemory(gst_buffer_peek_memory(inBuffer, 0)) &&
                        aligned && inMap.maxsize >= bufferBytes;
    const unsigned char* frame = inMap.data;
    if (!direct) {
        if (mScratchBytes < bufferBytes) {
            std::free(mScratch);
            mScratchBytes = 0;
            if (posix_memalign(reinterpret_cast<void**>(&mScratch), mAlignment, bufferBytes) != 0) {
                mScratch = nullptr;
                errno = ENOMEM;
                return -1;
            }
            // The room behind the frame goes to the file too: no leftovers of this process in it.
            std::memset(mScratch, 0, bufferBytes);
            mScratchBytes = bufferBytes;
        }
        if (mCopies == 0) GST_INFO("frames come without the room of the sink's pool: each is copied once");
        std::memcpy(mScratch, inMap.data, inFrameBytes);
        frame = mScratch;
        ++mCopies;
    }
    errno = 0;
    int status = -1;
    try {
        status = mWriter->WriteVideo(frame, inFrameBytes, static_cast<unsigned>(bufferBytes));
    } catch (const quillon::config::Error&) {
        status = -1;
    }
    if (status < 0) return status;
    ++mVideoSlots;
    ++mFrames;
    mBytes += inFrameBytes;
    return 0;
}

int SharedRecording::WriteDroppedFrame() {
    errno = 0;
    int status = -1;
    try {
        status = mWriter->WriteVideo(mEmptyFrame, 0, mAlignment);
    } catch (const quillon::config::Error&) {
        status = -1;
    }
    if (status < 0) return status;
    ++mVideoSlots;
    ++mFrames;
    return 0;
}

int SharedRecording::WriteAudioBytes(const unsigned char* inData, std::uint64_t inBytes) {
    const unsigned bytesPerFrame = mAudio.BytesPerFrame();
    // One call takes at most what its size parameter holds, in whole sample frames.
    const std::uint64_t most = (0x7FFFFFFFu / bytesPerFrame) * bytesPerFrame;
    while (inBytes > 0) {
        const std::uint64_t piece = std::min(inBytes, most);
        errno = 0;
        if (mWriter->WriteAudio(inData, static_cast<unsigned>(piece)) < 0) return -1;
        mAudioPosition += piece / bytesPerFrame;
        mAudioSampleFrames += piece / bytesPerFrame;
        mBytes += piece;
        inData += piece;
        inBytes -= piece;
    }
    return 0;
}

int SharedRecording::WriteSilence(std::uint64_t inSampleFrames) {
    const std::uint64_t perPiece = mSilence.size() / mAudio.BytesPerFrame();
    while (inSampleFrames > 0) {
        const std::uint64_t frames = std::min(inSampleFrames, perPiece);
        if (WriteAudioBytes(mSilence.data(), frames * mAudio.BytesPerFrame()) < 0) return -1;
        inSampleFrames -= frames;
    }
    return 0;
}

std::string SharedRecording::Holds() const {
    const double seconds = mAudio.rate > 0 ? double(mAudioSampleFrames) / mAudio.rate : 0.0;
    char audio[64];
    g_snprintf(audio, sizeof audio, "%.3f", seconds);
    return std::to_string(mFrames) + " video frames" +
           (mStreams[int(Stream::kAudio)].requested ? std::string(" and ") + audio + " s of audio" : std::string());
}

void SharedRecording::FailWrite(int inError, const char* inWhat, Failure& outFailure) {
    const bool full = inError == ENOSPC || inError == EDQUOT;
    const std::string path = mSettings.location;
    std::string text = full ? "No space left on the device for \"" + path + "\"."
                            : "Could not write to file \"" + path + "\".";
    std::string debug = std::string("writing ") + inWhat + " failed" +
                        (inError != 0 ? std::string(": ") + g_strerror(inError) : std::string());
    Failure closing;
    const bool closed = CloseFile(closing);
    // A Close on a full disk may take the last chunk back to make room for the indexes.
    text += closed ? " The file is closed and holds " + Holds() + "."
                   : " The file is closed as far as the disk allowed, with up to " + Holds() + ".";
    mFailed = true;
    outFailure = MakeFailure(GST_RESOURCE_ERROR, full ? GST_RESOURCE_ERROR_NO_SPACE_LEFT : GST_RESOURCE_ERROR_WRITE,
                             text, debug);
}

bool SharedRecording::CloseFile(Failure& outFailure) {
    if (!mOpen) return true;
    mOpen = false;
    errno = 0;
    int status = -1;
    try {
        status = mWriter->Close();
    } catch (const quillon::config::Error&) {
        status = -1;
    }
    const int error = errno;
    mWriter.reset();
    if (status < 0) {
        mFailed = true;
        outFailure = MakeFailure(GST_RESOURCE_ERROR, GST_RESOURCE_ERROR_CLOSE,
                                 "Could not complete file \"" + mSettings.location + "\"; it holds " + Holds() +
                                     " and aviwrite repair can complete it.",
                                 error != 0 ? g_strerror(error) : "");
        return false;
    }
    return true;
}

GstFlowReturn SharedRecording::AfterWrites(int inStatus, int inError, const char* inWhat, Failure& outFailure) {
    if (inStatus < 0) {
        FailWrite(inError, inWhat, outFailure);
        return GST_FLOW_ERROR;
    }
    if (mSettings.syncEvery == 0 || mWriter == nullptr) return GST_FLOW_OK;
    const std::int64_t now = NowSeconds();
    if (now - mLastSync < std::int64_t(mSettings.syncEvery)) return GST_FLOW_OK;
    mLastSync = now;
    errno = 0;
    if (mWriter->Sync() == 0) return GST_FLOW_OK;
    const int error = errno;
    Failure closing;
    CloseFile(closing);
    mFailed = true;
    outFailure = MakeFailure(GST_RESOURCE_ERROR, GST_RESOURCE_ERROR_SYNC,
                             "Could not flush file \"" + mSettings.location + "\" to the device; it is closed with " +
                                 Holds() + ".",
                             error != 0 ? g_strerror(error) : "the writer could not flush it");
    return GST_FLOW_ERROR;
}

bool SharedRecording::EndStream(Stream inStream, Failure& outFailure) {
    std::unique_lock<std::mutex> lock(mLock);
    mStreams[int(inStream)].ended = true;
    mChanged.notify_all();
    // No first frame is coming: the audio that waited for one goes in.
    if (mOpen && !HoldsAudioBack() && ReleaseHeldAudio(outFailure) != GST_FLOW_OK) return false;
    for (const StreamState& s : mStreams)
        if (s.requested && !s.ended) return true;
    if (mFailed || mAlignment == 0) return true;
    // Every stream ended before a buffer came: the file still says what the streams were, and a
    // recording without video is refused as when buffers came.
    if (!mOpen && !Open(outFailure)) return false;
    return CloseFile(outFailure);
}

void SharedRecording::Unlock(Stream inStream) {
    std::lock_guard<std::mutex> lock(mLock);
    mStreams[int(inStream)].flushing = true;
    mChanged.notify_all();
}

void SharedRecording::UnlockStop(Stream inStream) {
    std::lock_guard<std::mutex> lock(mLock);
    mStreams[int(inStream)].flushing = false;
}

}  // namespace aviwritersink
