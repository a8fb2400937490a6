// The recording behind aviwritersink: formats, time placement and the writer's calls.
#include "SharedRecording.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <gst/video/video.h>

#include <AVIWriter.h>
#include <quillon/Config.h>
#include <quillon/String.h>

#include "FramePool.h"

// Places timed video and audio buffers on the timeline of one AVI file and hands them to
// AVIWriter. A render call waits until the file can be opened, moves the buffer's time behind what
// is recorded after a flush, and waits again while its stream runs too far ahead; then video goes
// to a frame slot and audio to a sample position. Streaming threads share the state under mLock,
// and mChanged wakes those that wait for caps, progress or a flush. Audio before the first frame
// is held, because the earliest time becomes the file's start. After a failed open or write,
// mFailed turns later buffers away.
GST_DEBUG_CATEGORY_EXTERN(aviwritersink_debug);
#define GST_CAT_DEFAULT aviwritersink_debug

namespace aviwritersink {

namespace {

// Audio this far from where its timestamp puts it is moved there; closer, it is taken as continuous.
constexpr GstClockTime kAudioTolerance = 40 * GST_MSECOND;
// At most this much audio waits for a first frame that may stand for an earlier time.
constexpr GstClockTime kAudioHoldLimit = 5 * GST_SECOND;
// A stream ahead stops waiting for one that has placed nothing for this long: a live source that
// stalls, a pad never fed. A stream that is not live only takes its time (a loaded machine), so it gets
// longer; the bound still frees one thread that pushes both streams (a demuxer without queues).
constexpr gint64 kLiveStall = G_USEC_PER_SEC;
constexpr gint64 kStall = 5 * G_USEC_PER_SEC;

// Subtracting one clears the lowest set bit and sets those below it: 4096 & 4095 is 0, while 6144
// & 6143 leaves 4096. Zero needs its own test, as the mask alone would let it through.
bool IsPowerOfTwo(unsigned inValue) { return inValue != 0 && (inValue & (inValue - 1)) == 0; }

// "a.avi" gives ".", "/a.avi" gives "/" and "/v/a.avi" gives "/v". The root case is apart because
// cutting at position 0 would leave an empty path.
std::string ParentDirectory(const std::string& inPath) {
    const std::size_t slash = inPath.find_last_of('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : inPath.substr(0, slash);
}

Failure MakeFailure(GQuark inDomain, int inCode, std::string inText, std::string inDebug = {}) {
    return Failure{inDomain, inCode, std::move(inText), std::move(inDebug)};
}

// The monotonic clock keeps the sync interval right when the wall clock is set. Fractions of a
// second are cut off.
std::int64_t NowSeconds() { return static_cast<std::int64_t>(g_get_monotonic_time() / G_USEC_PER_SEC); }

Stream Other(Stream inStream) { return inStream == Stream::kVideo ? Stream::kAudio : Stream::kVideo; }

std::string Seconds(GstClockTime inTime) {
    char text[32];
    g_snprintf(text, sizeof text, "%.3f", double(inTime) / GST_SECOND);
    return text;
}

// GStreamer returns a newly allocated string, so it is copied and freed here. A null list and a
// missing tag both give the empty string, which GiveMetadata skips.
std::string TagString(const GstTagList* inTags, const char* inTag) {
    gchar* value = nullptr;
    if (inTags == nullptr || !gst_tag_list_get_string(inTags, inTag, &value) || value == nullptr) return "";
    std::string text = value;
    g_free(value);
    return text;
}

// A date tag as YYYY-MM-DD; empty without a whole date.
std::string TagDate(const GstTagList* inTags) {
    char text[16] = "";
    GstDateTime* dateTime = nullptr;
    GDate* date = nullptr;
    if (inTags == nullptr) return "";
    if (gst_tag_list_get_date_time(inTags, GST_TAG_DATE_TIME, &dateTime)) {
        // A GstDateTime may hold only a year or a year and month. Such a partial date leaves the
        // text empty, and the plain date tag is not tried then, since that branch runs only
        // without a date-time tag.
        if (gst_date_time_has_day(dateTime))
            g_snprintf(text, sizeof text, "%04d-%02d-%02d", gst_date_time_get_year(dateTime),
                       gst_date_time_get_month(dateTime), gst_date_time_get_day(dateTime));
        gst_date_time_unref(dateTime);
    } else if (gst_tag_list_get_date(inTags, GST_TAG_DATE, &date)) {
        if (g_date_valid(date))
            g_snprintf(text, sizeof text, "%04d-%02d-%02d", int(g_date_get_year(date)), int(g_date_get_month(date)),
                       int(g_date_get_day(date)));
        g_date_free(date);
    }
    return text;
}

}  // namespace

SharedRecording::SharedRecording() = default;

// An open file is still closed when the object goes. No caller is left to take a failure, so it is
// dropped.
SharedRecording::~SharedRecording() {
    Failure ignored;
    Stop(ignored);
    if (mEventTags != nullptr) gst_tag_list_unref(mEventTags);
}

// Resets what the last recording left, checks the path and settles the alignment. No file is
// created yet: Open does that once the streams' caps are known. A nonzero mAlignment is what tells
// OpenWhenReady that the start succeeded.
bool SharedRecording::Start(const Settings& inSettings, Failure& outFailure) {
    std::lock_guard<std::mutex> lock(mLock);
    mSettings = inSettings;
    mFailed = false;
    mOrigin = GST_CLOCK_TIME_NONE;
    mFirstTimes[0] = mFirstTimes[1] = GST_CLOCK_TIME_NONE;
    mVideoSlots = mAudioPosition = 0;
    mFrames = mAudioSampleFrames = mBytes = mCopies = mLateFrames = 0;
    // The requested flag is left alone on purpose of the loop's rules: a stream added before the
    // start still counts in this recording. Its caps, end and flush marks must come anew.
    for (StreamState& s : mStreams) {
        s.hasCaps = s.ended = s.flushing = s.capsRefused = s.flushed = s.live = false;
        s.shiftGeneration = 0;
        s.shift = 0;
        s.waitingAt = GST_CLOCK_TIME_NONE;
    }
    mHeldAudio.clear();
    mShiftGeneration = 0;
    mShift = 0;
    mLateBurst = false;
    mWarnings.clear();
    if (mEventTags != nullptr) gst_tag_list_unref(mEventTags);
    mEventTags = nullptr;
    mMetadata = RecordingMetadata{};
    const std::string& path = mSettings.location;
    if (path.empty()) {
        outFailure = MakeFailure(GST_RESOURCE_ERROR, GST_RESOURCE_ERROR_NOT_FOUND, "No file name specified for writing.");
        return false;
    }
    const std::string cannot = "Could not open file \"" + path + "\" for writing.";
    struct stat info {};
    // lstat does not follow links, so a symbolic link whose target is missing counts as an
    // existing file too.
    if (::lstat(path.c_str(), &info) == 0) {
        outFailure = MakeFailure(GST_RESOURCE_ERROR, GST_RESOURCE_ERROR_OPEN_WRITE, cannot,
                                 "the file exists: a recording never replaces a file");
        return false;
    }
    // Here stat follows links, so a symbolic link to a directory is accepted as the parent.
    if (::stat(ParentDirectory(path).c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
        outFailure = MakeFailure(GST_RESOURCE_ERROR, GST_RESOURCE_ERROR_OPEN_WRITE, cannot,
                                 "the directory " + ParentDirectory(path) + " does not exist");
        return false;
    }
    const unsigned smallest = AVIWriter::AVIWriter::SmallestAlignment(path.c_str());
    if (smallest == 0) {
        outFailure = MakeFailure(GST_RESOURCE_ERROR, GST_RESOURCE_ERROR_OPEN_WRITE, cannot,
                                 "the volume's block size cannot be asked");
        return false;
    }
    // Zero in the settings means the smallest alignment the volume allows. With a smallest of
    // 4096, a setting of 8192 passes; 12288 is a multiple but no power of two, and 2048 is a power
    // of two but no multiple, so both are refused.
    mAlignment = mSettings.alignment == 0 ? smallest : mSettings.alignment;
    // The pool's allocation parameters state the alignment as a mask: a power of two.
    if (!IsPowerOfTwo(mAlignment) || mAlignment % smallest != 0) {
        outFailure = MakeFailure(GST_RESOURCE_ERROR, GST_RESOURCE_ERROR_SETTINGS,
                                 "The alignment " + std::to_string(mAlignment) + " does not suit \"" + path + "\".",
                                 "it must be a power of two and a multiple of the volume's block size, " +
                                     std::to_string(smallest));
        // Zero stands for "not started", so a buffer that comes after this refusal gets kFailed
        // from OpenWhenReady.
        mAlignment = 0;
        return false;
    }
    return true;
}

// Writes what is still held, closes the file and frees the frame buffers. Clearing mAlignment
// makes later render calls fail until the next successful Start.
bool SharedRecording::Stop(Failure& outFailure) {
    std::lock_guard<std::mutex> lock(mLock);
    // Stopped before a first frame came: the audio held for it goes in as it is.
    const bool released = !mOpen || ReleaseHeldAudio(outFailure) == GST_FLOW_OK;
    // When releasing the held audio fails, AfterWrites has closed the file already and outFailure
    // holds the reason. Skipping CloseFile then keeps that first failure as the result.
    const bool closed = released && (!mOpen || CloseFile(outFailure));
    std::free(mScratch);
    std::free(mEmptyFrame);
    mScratch = mEmptyFrame = nullptr;
    mScratchBytes = 0;
    mAlignment = 0;
    return closed;
}

// The whole state is replaced, so a stream that is added again does not inherit the caps, end or
// flush marks of the one before it.
void SharedRecording::AddStream(Stream inStream) {
    std::lock_guard<std::mutex> lock(mLock);
    mStreams[int(inStream)] = StreamState{};
    mStreams[int(inStream)].requested = true;
}

// A thread may be waiting for this stream's caps in OpenWhenReady or for its progress in
// WaitInterleaved. Both pass over a stream that is not requested, but have to be woken to see it.
void SharedRecording::RemoveStream(Stream inStream) {
    std::lock_guard<std::mutex> lock(mLock);
    mStreams[int(inStream)].requested = false;
    mChanged.notify_all();
}

// For audio this turns false once Open has created the file without an audio stream.
bool SharedRecording::HasStream(Stream inStream) const {
    std::lock_guard<std::mutex> lock(mLock);
    return mStreams[int(inStream)].requested;
}

std::uint32_t SharedRecording::Alignment() const {
    std::lock_guard<std::mutex> lock(mLock);
    return mAlignment;
}

// Zero means either that no caps have come or that the format has no fixed frame size, as with
// JPEG, where each buffer's own size counts.
std::uint32_t SharedRecording::RawFrameBytes() const {
    std::lock_guard<std::mutex> lock(mLock);
    return mStreams[int(Stream::kVideo)].hasCaps ? mVideo.frameBytes : 0;
}

// Only the first refusal of a stream fills outFailure; later ones return false and leave it
// untouched, so that one cause is told once. Open reads capsRefused to keep from adding an error
// of its own. The caller holds mLock.
bool SharedRecording::RefuseCaps(Stream inStream, Failure inFailure, Failure& outFailure) {
    StreamState& state = mStreams[int(inStream)];
    if (!state.capsRefused) outFailure = std::move(inFailure);
    state.capsRefused = true;
    return false;
}

// The caps are parsed into locals before the lock is taken. While the file is open the same format
// may come again, but a different one is refused. A refusal leaves mVideo and hasCaps as they
// were, so the format accepted earlier stays in force.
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
    // Until the file is open, newer caps simply replace older ones. The notification lets a thread
    // in OpenWhenReady look again whether it can create the file.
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
    // hasCaps is set only at the end of this method, past the refusals. So while the file is open,
    // a true flag means the caps were there before it was created.
    const bool fileHasAudio = mOpen && mStreams[int(Stream::kAudio)].hasCaps;
    if (mOpen && !fileHasAudio)
        return RefuseCaps(Stream::kAudio,
                          MakeFailure(GST_STREAM_ERROR, GST_STREAM_ERROR_FORMAT,
                                      "Audio came after \"" + mSettings.location +
                                          "\" was created without an audio stream; it is not recorded.",
                                      "an AVI file's streams are fixed when it is created: request the audio pad "
                                      "before the first buffer"),
                          outFailure);
    if (mOpen && format != mAudio)
        return RefuseCaps(Stream::kAudio,
                          MakeFailure(GST_STREAM_ERROR, GST_STREAM_ERROR_FORMAT,
                                      "The audio format changed during the recording; an AVI file has one.",
                                      "the file's audio stream cannot describe the new caps"),
                          outFailure);
    mAudio = format;
    // Holds 4096 sample frames of the format's silence byte, which WriteSilence writes as often as
    // a gap needs. At 4 bytes per sample frame that is 16384 bytes.
    mSilence.assign(std::size_t(format.BytesPerFrame()) * 4096, format.silence);
    mStreams[int(Stream::kAudio)].hasCaps = true;
    mChanged.notify_all();
    return true;
}

// Whichever streaming thread first finds the streams ready creates the file, and the other then
// sees mOpen. The lock is released during the wait, so each condition is tested again after a
// wake. Flushing is tested first, so a flush gets a thread out whatever else holds. On kFailed
// outFailure may be empty, when the failure was met by an earlier call.
SharedRecording::Wait SharedRecording::OpenWhenReady(std::unique_lock<std::mutex>& ioLock, Stream inStream, Failure& outFailure) {
    for (;;) {
        if (mStreams[int(inStream)].flushing) return Wait::kFlushing;
        if (mFailed || mAlignment == 0) return Wait::kFailed;
        if (mOpen) return Wait::kOpen;
        // Video with caps still waits for a requested audio stream that has none, because the
        // file's streams cannot be added later. A stream that ended without caps no longer holds
        // the file back.
        bool ready = true;
        for (const StreamState& s : mStreams)
            if (s.requested && !s.hasCaps && !s.ended) ready = false;
        if (ready) return Open(outFailure) ? Wait::kOpen : Wait::kFailed;
        mChanged.wait(ioLock);
    }
}

// Creates the file with the formats and tags as they stand now. Each failure sets mFailed, so
// later buffers are turned away and no second attempt is made. The caller holds mLock.
bool SharedRecording::Open(Failure& outFailure) {
    const std::string& path = mSettings.location;
    const StreamState& video = mStreams[int(Stream::kVideo)];
    if (!video.requested || !video.hasCaps) {
        mFailed = true;
        // Refused caps were posted already: a second error would only blame a missing stream.
        if (video.requested && video.capsRefused) {
            outFailure = Failure{};
            return false;
        }
        outFailure = MakeFailure(GST_STREAM_ERROR, GST_STREAM_ERROR_FORMAT,
                                 "An AVI recording needs a video stream; \"" + path + "\" was not created.",
                                 video.requested ? "the video stream ended before its caps came"
                                                 : "request a video pad and give it caps before the first buffer");
        return false;
    }
    const bool hasAudio = mStreams[int(Stream::kAudio)].requested && mStreams[int(Stream::kAudio)].hasCaps;
    // One alignment unit serves all dropped frames. posix_memalign does not promise a usable
    // pointer on failure, so it is set to null, and the check after Init deals with that together
    // with a failed Init.
    if (posix_memalign(reinterpret_cast<void**>(&mEmptyFrame), mAlignment, mAlignment) != 0) mEmptyFrame = nullptr;
    quillon::UTF16String widePath;
    quillon::FromUTF8(path, widePath);
    mWriter = std::make_unique<AVIWriter::AVIWriter>();
    // The pixel aspect ratio and the tags as they stand now, for the writer's header before Init.
    mMetadata = CollectMetadata();
    GST_INFO("pixel aspect ratio %d:%d; title \"%s\", artist \"%s\", comment \"%s\", date \"%s\"",
             mMetadata.pixelAspectN, mMetadata.pixelAspectD, mMetadata.title.c_str(), mMetadata.artist.c_str(),
             mMetadata.comment.c_str(), mMetadata.creationDate.c_str());
    GiveMetadata(*mWriter, mMetadata);
    // An exception from the writer's library becomes the same negative status as a refused call,
    // so one path below handles both.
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
    if (status < 0 || mEmptyFrame == nullptr) {
        const AVIWriter::AVIWriter::Error error =
            status < 0 ? mWriter->LastError() : AVIWriter::AVIWriter::kErrorDeviceError;
        // The error and its text belong to the writer, so both are read before reset destroys it.
        const std::string why = status < 0 ? mWriter->LastErrorText() : "out of memory";
        mWriter.reset();
        mFailed = true;
        const bool full = error == AVIWriter::AVIWriter::kErrorNoSpace;
        const GstResourceError code = full ? GST_RESOURCE_ERROR_NO_SPACE_LEFT
                                      : error == AVIWriter::AVIWriter::kErrorAlignment ? GST_RESOURCE_ERROR_SETTINGS
                                                                                        : GST_RESOURCE_ERROR_OPEN_WRITE;
        outFailure = MakeFailure(GST_RESOURCE_ERROR, code,
                                 full ? "No space left on the device for \"" + path + "\"; it was not created."
                                      : "Could not open file \"" + path + "\" for writing.",
                                 why);
        return false;
    }
    // The writer gets this block as the room of an empty frame, so it must not carry uninitialised
    // memory towards the file.
    std::memset(mEmptyFrame, 0, mAlignment);
    // With the flag cleared, RenderAudio accepts buffers and drops them, WaitInterleaved does not
    // hold video for audio, and EndStream closes the file without waiting for the audio's end.
    if (!hasAudio) mStreams[int(Stream::kAudio)].requested = false;
    mLastSync = NowSeconds();
    // The stall time of each stream starts at the opening. Otherwise the time spent waiting for
    // caps would count as a stall and let the other stream run ahead at once.
    for (StreamState& st : mStreams) st.lastProgress = g_get_monotonic_time();
    mOpen = true;
    mChanged.notify_all();
    return true;
}

// Remembers the first known time of each stream, even while its buffer is still waiting, so that
// Origin can take it into account. Later times change nothing until FlushStopped clears the entry.
void SharedRecording::NoteFirstTime(Stream inStream, GstClockTime inRunningTime) {
    std::lock_guard<std::mutex> lock(mLock);
    GstClockTime& first = mFirstTimes[int(inStream)];
    if (first == GST_CLOCK_TIME_NONE) first = inRunningTime;
}

// The first call fixes the running time that is the file's zero: the earliest of the given time,
// the streams' first times and the oldest held audio. Later calls return it unchanged. With a
// frame at 2.0 s and audio first seen at 1.5 s the origin is 1.5 s, and at 30 frames a second that
// frame goes to slot 15.
GstClockTime SharedRecording::Origin(GstClockTime inRunningTime) {
    if (mOrigin != GST_CLOCK_TIME_NONE) return mOrigin;
    mOrigin = inRunningTime;
    for (const GstClockTime first : mFirstTimes) mOrigin = std::min(mOrigin, first);  // NONE is the largest
    if (!mHeldAudio.empty()) mOrigin = std::min(mOrigin, mHeldAudio.front().runningTime);
    return mOrigin;
}

// Audio is held while no origin is fixed, video can still come and the held bytes are below the
// limit. At 48000 Hz and 4 bytes per sample frame, 5 seconds are 960000 bytes. The sum is taken
// before the next piece is added, so the last piece may pass the limit.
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
    // The front piece has a known time, since RenderAudio starts holding only with one. If a frame
    // has fixed the origin already, this call changes nothing.
    Origin(mHeldAudio.front().runningTime);
    std::vector<HeldAudio> held;
    // The member is emptied before the writing starts, so no later call can write a piece twice.
    // After a failure the remaining pieces are dropped with the local vector.
    held.swap(mHeldAudio);
    for (const HeldAudio& piece : held) {
        const GstFlowReturn result = PlaceAudio(piece.bytes.data(), piece.bytes.size(), piece.runningTime, outFailure);
        if (result != GST_FLOW_OK) return result;
    }
    return GST_FLOW_OK;
}

// Gives the length of what the stream has placed, counted from the file's start and not as a
// running time. At rate 30000 and scale 1001, 30 slots end at 1.001 s. Dropped frames and silence
// count, as they take their place on the timeline.
GstClockTime SharedRecording::StreamEnd(Stream inStream) const {
    if (inStream == Stream::kVideo)
        return mVideo.rate > 0 ? gst_util_uint64_scale(mVideoSlots, std::uint64_t(mVideo.scale) * GST_SECOND,
                                                       std::uint64_t(mVideo.rate))
                               : 0;
    return mAudio.rate > 0 ? gst_util_uint64_scale(mAudioPosition, GST_SECOND, std::uint64_t(mAudio.rate)) : 0;
}

// Turns a running time into one that continues the recording after a flush. The flushed mark is
// used up by the first buffer with a known time, and the shift found then holds for the following
// ones. Buffers without a time pass through and leave the mark set.
GstClockTime SharedRecording::Rebased(Stream inStream, GstClockTime inRunningTime) {
    StreamState& state = mStreams[int(inStream)];
    if (inRunningTime == GST_CLOCK_TIME_NONE) return inRunningTime;
    if (state.flushed) {
        state.flushed = false;
        const StreamState& other = mStreams[int(Other(inStream))];
        if (mOrigin == GST_CLOCK_TIME_NONE || (mVideoSlots == 0 && mAudioPosition == 0)) {
            state.shift = 0;  // nothing to go behind: times count as they come
        } else if (mShiftGeneration > state.shiftGeneration && other.shiftGeneration == mShiftGeneration) {
            state.shift = mShift;  // the other stream came through the same seek first: the streams stay in step
        } else {
            // Both streams go on behind the longer one, so neither overlaps what it already holds.
            // With an origin of 2 s, 10 s recorded and a new time of 0 s, the shift is 12 s: the
            // buffer counts as 12 s, which is 10 s into the file.
            const GstClockTime end = std::max(StreamEnd(Stream::kVideo), StreamEnd(Stream::kAudio));
            mShift = GstClockTimeDiff(mOrigin + end) - GstClockTimeDiff(inRunningTime);
            state.shift = mShift;
            // The number tells the two streams' flushes apart. If video makes shift 1, audio still
            // at 0 sees that video has reached 1 and takes the same shift. If audio then flushes
            // again first, it is at 1 itself, so it makes shift 2 for video to take.
            ++mShiftGeneration;
            mWarnings.push_back(MakeFailure(GST_CORE_ERROR, GST_CORE_ERROR_SEEK,
                                            "A flushing seek: what follows is appended behind the " + Seconds(end) +
                                                " s \"" + mSettings.location + "\" holds.",
                                            "an AVI file's timeline only goes on; nothing recorded is replaced"));
        }
        state.shiftGeneration = mShiftGeneration;
    }
    // The sum is signed because the shift may be negative: with origin 0, 10 s recorded and a seek
    // to 60 s it is -50 s. A result before zero is clamped, as GstClockTime cannot hold it.
    const GstClockTimeDiff shifted = GstClockTimeDiff(inRunningTime) + state.shift;
    return shifted < 0 ? 0 : GstClockTime(shifted);
}

// Holds the calling stream back while its buffer lies more than the allowed distance ahead of the
// other stream. False means flushing only. True also comes after a failure or a close by the other
// thread, because the lock is released while waiting, so callers must test mFailed and mOpen
// again.
bool SharedRecording::WaitInterleaved(std::unique_lock<std::mutex>& ioLock, Stream inStream, GstClockTime inRunningTime) {
    // Before the first placement the earliest time seen stands for the file's start: audio held for the
    // first frame does not run ahead either.
    GstClockTime origin = mOrigin;
    if (origin == GST_CLOCK_TIME_NONE) {
        for (const GstClockTime first : mFirstTimes) origin = std::min(origin, first);  // NONE is the largest
        if (!mHeldAudio.empty()) origin = std::min(origin, mHeldAudio.front().runningTime);
    }
    if (origin == GST_CLOCK_TIME_NONE) return true;
    StreamState& state = mStreams[int(inStream)];
    const Stream other = Other(inStream);
    // Without a set limit the length of one audio chunk is the limit. With 1 second and audio
    // placed up to 4.0 s, video at 5.0 s goes on, while video at 5.2 s waits until audio reaches
    // 4.2 s.
    const GstClockTime bound =
        mSettings.maxInterleave != 0 ? mSettings.maxInterleave : GstClockTime(mSettings.audioChunkSeconds) * GST_SECOND;
    // From here on times count from the file's start, like StreamEnd. A buffer without a time is
    // taken to follow directly on its stream.
    const GstClockTime at = inRunningTime == GST_CLOCK_TIME_NONE ? StreamEnd(inStream)
                            : inRunningTime > origin           ? inRunningTime - origin
                                                               : 0;
    for (;;) {
        if (state.flushing) {
            state.waitingAt = GST_CLOCK_TIME_NONE;
            return false;
        }
        const StreamState& o = mStreams[int(other)];
        // A flushing stream comes back (behind what the file holds); one going down takes this one with it.
        if (!mOpen || mFailed || !o.requested || o.ended) break;
        // A stream held back counts where its next buffer goes: two streams never wait for each other.
        GstClockTime otherAt = StreamEnd(other);
        if (o.waitingAt != GST_CLOCK_TIME_NONE) otherAt = std::max(otherAt, o.waitingAt);
        if (at <= otherAt + bound) break;
        const gint64 now = g_get_monotonic_time();
        // The limit runs from the other stream's last progress, not from the start of this wait.
        // Once it has passed, later buffers go through without waiting too, until the other stream
        // makes progress again.
        const gint64 deadline = o.lastProgress + (o.live ? kLiveStall : kStall);
        if (now >= deadline) {
            GST_INFO("the %s stream has placed nothing for a while: the %s stream goes on without it",
                     other == Stream::kVideo ? "video" : "audio", inStream == Stream::kVideo ? "video" : "audio");
            break;
        }
        state.waitingAt = at;
        GST_LOG("stream %d waits at %" GST_TIME_FORMAT, int(inStream), GST_TIME_ARGS(at));
        // The difference is in microseconds, the unit of GLib's monotonic clock. A wake by
        // notification, by time or by chance leads back to the top, where each condition is read
        // afresh.
        mChanged.wait_for(ioLock, std::chrono::microseconds(deadline - now));
    }
    state.waitingAt = GST_CLOCK_TIME_NONE;
    return true;
}

// Decides how long the other stream waits for this one when it makes no progress: 1 second if
// live, 5 seconds if not.
void SharedRecording::SetLive(Stream inStream, bool inLive) {
    std::lock_guard<std::mutex> lock(mLock);
    mStreams[int(inStream)].live = inLive;
}

// Restarts the stream's stall time and wakes a stream held back in WaitInterleaved. Audio that is
// only held for the first frame counts as progress too.
void SharedRecording::Placed(Stream inStream) {
    mStreams[int(inStream)].lastProgress = g_get_monotonic_time();
    mChanged.notify_all();
}

// Puts one frame into the slot its time asks for, filling skipped slots with dropped frames first.
// A frame without a time takes the next free slot. The buffer is mapped only after both waits, and
// each return from then on unmaps it. A frame that is left out still returns GST_FLOW_OK, so the
// stream goes on.
GstFlowReturn SharedRecording::RenderVideo(GstBuffer* inBuffer, GstClockTime inRunningTime, Failure& outFailure) {
    std::unique_lock<std::mutex> lock(mLock);
    const Wait wait = OpenWhenReady(lock, Stream::kVideo, outFailure);
    if (wait == Wait::kFlushing) return GST_FLOW_FLUSHING;
    if (wait == Wait::kFailed) return GST_FLOW_ERROR;
    inRunningTime = Rebased(Stream::kVideo, inRunningTime);
    if (!WaitInterleaved(lock, Stream::kVideo, inRunningTime)) return GST_FLOW_FLUSHING;
    // The other stream's write failed while this one waited: that error is posted.
    if (mFailed || !mOpen) return GST_FLOW_ERROR;
    GstMapInfo map;
    if (!gst_buffer_map(inBuffer, &map, GST_MAP_READ)) {
        outFailure = MakeFailure(GST_STREAM_ERROR, GST_STREAM_ERROR_FAILED, "A video buffer could not be read.");
        return GST_FLOW_ERROR;
    }
    const std::uint64_t frameBytes = mVideo.frameBytes != 0 ? mVideo.frameBytes : map.size;
    // Raw frames: where the buffer's planes are (its video meta, else GStreamer's layout for the caps).
    PlaneLayout layout;
    const bool raw = mVideo.frameBytes != 0;
    bool fits = true;  // a frame of JPEG is its buffer
    bool tight = true;
    if (raw) {
        const GstVideoMeta* meta = gst_buffer_get_video_meta(inBuffer);
        // A video meta with a different number of planes does not match the caps' format, so the
        // layout worked out from the caps is used instead.
        const bool useMeta = meta != nullptr && meta->n_planes == mVideo.planes;
        std::size_t tightOffset = 0;
        for (unsigned p = 0; p < mVideo.planes; ++p) {
            layout.offset[p] = useMeta ? meta->offset[p] : mVideo.gstOffset[p];
            layout.stride[p] = useMeta ? meta->stride[p] : mVideo.gstStride[p];
            const std::uint64_t rows = mVideo.rows[p];
            fits = fits && layout.stride[p] >= 0 && std::uint64_t(layout.stride[p]) >= mVideo.rowBytes[p] &&
                   layout.offset[p] + std::uint64_t(layout.stride[p]) * (rows - 1) + mVideo.rowBytes[p] <= map.size;
            // Tight means that the planes follow one another without padding, as the file wants
            // them, so WriteFrame need not repack. The stride of a plane with a single row does
            // not matter, because no row follows it.
            tight = tight && layout.offset[p] == tightOffset &&
                    (rows == 1 || std::uint32_t(layout.stride[p]) == mVideo.rowBytes[p]);
            tightOffset += std::size_t(mVideo.rowBytes[p]) * rows;
        }
    }
    // FrameBufferBytes returns all bits set for a frame the writer cannot take, so the same
    // comparison catches it. Passing this check also makes the later casts to 32 bits lossless.
    if (!fits || FrameBufferBytes(frameBytes, mAlignment) > 0xFFFFFFFFu) {
        gst_buffer_unmap(inBuffer, &map);
        outFailure = MakeFailure(GST_STREAM_ERROR, GST_STREAM_ERROR_FORMAT,
                                 "A video buffer of " + std::to_string(map.size) + " bytes cannot be a frame.",
                                 "raw frames take " + std::to_string(raw ? mVideo.gstFrameBytes : frameBytes) +
                                     " bytes in GStreamer's layout; AVI chunks stay below 4 GiB");
        return GST_FLOW_ERROR;
    }
    // The origin is fixed before the held audio goes in, so that a frame earlier than that audio
    // can still set the file's start.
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
        // At 25 frames a second with the origin at 1.000 s, a frame at 1.050 s is 1.25 slots in
        // and takes slot 1, and one at 1.070 s takes slot 2. A frame at 0.985 s lies within half a
        // frame of the origin and takes slot 0; one at 0.970 s is early.
        const std::uint64_t slot =
            inRunningTime <= origin ? 0
                                    : gst_util_uint64_scale_round(inRunningTime - origin, std::uint64_t(mVideo.rate),
                                                                  std::uint64_t(mVideo.scale) * GST_SECOND);
        if (early || slot < mVideoSlots) {
            GST_INFO("a frame at %" GST_TIME_FORMAT " is late for slot %" G_GUINT64_FORMAT ": left out",
                     GST_TIME_ARGS(inRunningTime), mVideoSlots);
            gst_buffer_unmap(inBuffer, &map);
            ++mLateFrames;
            // One warning for a run of late frames, not one a frame.
            if (!mLateBurst)
                mWarnings.push_back(MakeFailure(
                    GST_STREAM_ERROR, GST_STREAM_ERROR_FAILED,
                    "Video frames came too late for their place in \"" + mSettings.location + "\" and are left out.",
                    "a frame at " + Seconds(inRunningTime - std::min(inRunningTime, origin)) + " s for a slot the file " +
                        "already holds; " + std::to_string(mLateFrames.load()) + " left out so far"));
            // The next frame that is handed to the writer clears this, so a later run of late
            // frames warns again.
            mLateBurst = true;
            return GST_FLOW_OK;
        }
        if (mVideoSlots < slot)
            GST_INFO("a gap in the video: %" G_GUINT64_FORMAT " dropped frames", slot - mVideoSlots);
        // Slots skipped over become dropped frames, which readers show as the frame before.
        while (mVideoSlots < slot) {
            if (WriteDroppedFrame() < 0) {
                // errno is saved before the unmap, which may change it. AfterWrites needs it when
                // the writer itself reports no error.
                const int error = errno;
                gst_buffer_unmap(inBuffer, &map);
                return AfterWrites(-1, error, "a dropped frame", outFailure);
            }
        }
    }
    // A null layout tells WriteFrame that the bytes are already as the file takes them; otherwise
    // it packs the rows by the given offsets and strides.
    const int status = WriteFrame(inBuffer, static_cast<std::uint32_t>(frameBytes), map, tight ? nullptr : &layout);
    const int error = errno;
    gst_buffer_unmap(inBuffer, &map);
    mLateBurst = false;
    Placed(Stream::kVideo);
    return AfterWrites(status, error, "a video frame", outFailure);
}

// Audio is either held for the first frame or placed at once behind what was held. Holding copies
// the bytes, because the mapping ends with this call.
GstFlowReturn SharedRecording::RenderAudio(GstBuffer* inBuffer, GstClockTime inRunningTime, Failure& outFailure) {
    std::unique_lock<std::mutex> lock(mLock);
    const Wait wait = OpenWhenReady(lock, Stream::kAudio, outFailure);
    if (wait == Wait::kFlushing) return GST_FLOW_FLUSHING;
    if (wait == Wait::kFailed) return GST_FLOW_ERROR;
    // The file was created without audio (the caps came too late): nothing to write it to.
    if (!mStreams[int(Stream::kAudio)].requested) return GST_FLOW_OK;
    inRunningTime = Rebased(Stream::kAudio, inRunningTime);
    if (!WaitInterleaved(lock, Stream::kAudio, inRunningTime)) return GST_FLOW_FLUSHING;
    if (mFailed || !mOpen) return GST_FLOW_ERROR;
    GstMapInfo map;
    if (!gst_buffer_map(inBuffer, &map, GST_MAP_READ)) {
        outFailure = MakeFailure(GST_STREAM_ERROR, GST_STREAM_ERROR_FAILED, "An audio buffer could not be read.");
        return GST_FLOW_ERROR;
    }
    GstFlowReturn result = GST_FLOW_OK;
    // Holding starts only with a buffer whose time is known, as ReleaseHeldAudio takes the origin
    // from the first piece. Once something is held, buffers without a time must join it to keep
    // their order.
    if (HoldsAudioBack() && (inRunningTime != GST_CLOCK_TIME_NONE || !mHeldAudio.empty())) {
        // Before the first frame: its time may be earlier than this audio's, and the file starts with
        // the earlier of the two.
        mHeldAudio.push_back(HeldAudio{inRunningTime, std::vector<unsigned char>(map.data, map.data + map.size)});
        // The piece just added may have reached the limit. Then all held audio, this piece
        // included, goes in without waiting longer for a frame.
        if (!HoldsAudioBack()) result = ReleaseHeldAudio(outFailure);
    } else {
        result = ReleaseHeldAudio(outFailure);
        if (result == GST_FLOW_OK) result = PlaceAudio(map.data, map.size, inRunningTime, outFailure);
    }
    gst_buffer_unmap(inBuffer, &map);
    Placed(Stream::kAudio);
    return result;
}

// Keeps the audio in step with its timestamps: gaps become silence, overlaps are cut, and small
// differences are taken as continuous. Audio without a time is appended at the current position.
// Only whole sample frames count, so a partial one at the buffer's end is dropped.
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
        // At 48000 Hz the tolerance is 1920 sample frames. With 48000 recorded, a buffer at 1.030
        // s belongs at 49440 and is simply appended; one at 1.100 s belongs at 52800 and gets 4800
        // of silence before it; one at 0.900 s belongs at 43200 and loses its first 4800.
        const std::uint64_t tolerance = toFrames(kAudioTolerance);
        // Where the buffer's first sample belongs, counted from the file's first sample.
        const bool early = inRunningTime < origin;
        // Times are unsigned, so the distance is always taken from the larger one, and the early
        // flag says on which side of the origin it lies.
        const std::uint64_t offset = early ? toFrames(origin - inRunningTime) : toFrames(inRunningTime - origin);
        if (!early && offset > mAudioPosition + tolerance) {
            GST_INFO("a gap in the audio: %" G_GUINT64_FORMAT " sample frames of silence", offset - mAudioPosition);
            status = WriteSilence(offset - mAudioPosition);
            what = "silence for a gap in the audio";
        } else if (early || offset + tolerance < mAudioPosition) {
            // Samples for a time the file already holds: the part of the buffer that overlaps is cut.
            const std::uint64_t overlap = early ? offset + mAudioPosition : mAudioPosition - offset;
            // Early audio overlaps by its lead before the origin plus all that is recorded. The
            // cut stops at the buffer's length; if nothing remains, WriteAudioBytes writes nothing
            // and returns success.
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

// Hands one frame to the writer, uncopied where the buffer allows it and through mScratch
// otherwise. A negative result means the frame was not written; when memory for the copy was
// short, errno is ENOMEM.
int SharedRecording::WriteFrame(GstBuffer* inBuffer, std::uint32_t inFrameBytes, const GstMapInfo& inMap,
                                 const PlaneLayout* inRepack) {
    const std::uint64_t bufferBytes = FrameBufferBytes(inFrameBytes, mAlignment);
    const bool aligned = reinterpret_cast<std::uintptr_t>(inMap.data) % mAlignment == 0;
    // The writer frames its chunk in the bytes behind the frame, so the buffer may go to it
    // directly only if that room belongs to the frame pool and is large enough. Tight rows, a
    // single memory and an aligned start are needed as well; if one condition fails, the frame is
    // copied.
    const bool direct = inRepack == nullptr && gst_buffer_n_memory(inBuffer) == 1 &&
                        IsFramePoolMemory(gst_buffer_peek_memory(inBuffer, 0)) && aligned &&
                        inMap.maxsize >= bufferBytes;
    const unsigned char* frame = inMap.data;
    if (!direct) {
        if (mScratchBytes < bufferBytes) {
            std::free(mScratch);
            // The size is cleared before the new allocation, so that a failure cannot leave a size
            // behind without a buffer. The buffer only grows, and frames of the same size reuse
            // it.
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
        if (inRepack == nullptr) {
            std::memcpy(mScratch, inMap.data, inFrameBytes);
        } else {
            // Padded rows: the one copy packs them as the file takes them.
            unsigned char* to = mScratch;
            // The write position runs on across rows and planes without gaps, while the read
            // position steps by the stride and so skips the padding.
            for (unsigned p = 0; p < mVideo.planes; ++p) {
                const unsigned char* from = inMap.data + inRepack->offset[p];
                for (std::uint32_t row = 0; row < mVideo.rows[p]; ++row, from += inRepack->stride[p], to += mVideo.rowBytes[p])
                    std::memcpy(to, from, mVideo.rowBytes[p]);
            }
        }
        frame = mScratch;
        ++mCopies;
    }

    int status = -1;
    try {
        status = mWriter->WriteVideo(frame, inFrameBytes, static_cast<unsigned>(bufferBytes));
    } catch (const quillon::config::Error&) {
        status = -1;
    }
    if (status < 0) return status;
    // Counted only after the writer has taken the frame, so the next frame's slot and the totals
    // in error texts match what was written.
    ++mVideoSlots;
    ++mFrames;
    mBytes += inFrameBytes;
    return 0;
}

// Writes a frame of zero bytes, with the shared empty block as its room. It takes a slot like a
// real frame and is counted in mFrames, but adds nothing to mBytes.
int SharedRecording::WriteDroppedFrame() {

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

        if (mWriter->WriteAudio(inData, static_cast<unsigned>(piece)) < 0) return -1;
        // The position moves with each piece, so after a failure it covers just the pieces that
        // were written.
        mAudioPosition += piece / bytesPerFrame;
        mAudioSampleFrames += piece / bytesPerFrame;
        mBytes += piece;
        inData += piece;
        inBytes -= piece;
    }
    return 0;
}

// Writes the gap in pieces of mSilence: 100000 sample frames take 24 pieces of 4096 and one of
// 1696. SetAudioCaps must have filled mSilence before, as an empty one would give pieces of no
// length.
int SharedRecording::WriteSilence(std::uint64_t inSampleFrames) {
    const std::uint64_t perPiece = mSilence.size() / mAudio.BytesPerFrame();
    while (inSampleFrames > 0) {
        const std::uint64_t frames = std::min(inSampleFrames, perPiece);
        if (WriteAudioBytes(mSilence.data(), frames * mAudio.BytesPerFrame()) < 0) return -1;
        inSampleFrames -= frames;
    }
    return 0;
}

// Words the totals for error texts, for example "90 video frames and 1.500 s of audio" for 72000
// sample frames at 48000 Hz. Dropped frames and written silence are included.
std::string SharedRecording::Holds() const {
    const double seconds = mAudio.rate > 0 ? double(mAudioSampleFrames) / mAudio.rate : 0.0;
    char audio[64];
    g_snprintf(audio, sizeof audio, "%.3f", seconds);
    return std::to_string(mFrames) + " video frames" +
           (mStreams[int(Stream::kAudio)].requested ? std::string(" and ") + audio + " s of audio" : std::string());
}

// Ends the recording after a failed write: takes the reason, closes the file to keep what was
// written, and builds one error from both. The reason has to be read first, because CloseFile
// destroys the writer. A failure of the closing itself only changes the wording.
void SharedRecording::FailWrite(int inError, const char* inWhat, Failure& outFailure) {
    // The writer says why its call failed; a failure before the call (no memory for a copy) has errno.
    const bool asked = mWriter != nullptr && mWriter->LastError() != AVIWriter::AVIWriter::kErrorNone;
    const bool full = asked && mWriter->LastError() == AVIWriter::AVIWriter::kErrorNoSpace;
    const std::string path = mSettings.location;
    std::string text = full ? "No space left on the device for \"" + path + "\"."
                            : "Could not write to file \"" + path + "\".";
    const std::string why = asked ? mWriter->LastErrorText() : inError != 0 ? g_strerror(inError) : "";
    std::string debug = std::string("writing ") + inWhat + " failed" + (why.empty() ? why : ": " + why);
    Failure closing;
    const bool closed = CloseFile(closing);
    // A Close on a full disk may take the last chunk back to make room for the indexes.
    text += closed ? " The file is closed and holds " + Holds() + "."
                   : " The file is closed as far as the disk allowed, with up to " + Holds() + ".";
    mFailed = true;
    outFailure = MakeFailure(GST_RESOURCE_ERROR, full ? GST_RESOURCE_ERROR_NO_SPACE_LEFT : GST_RESOURCE_ERROR_WRITE,
                             text, debug);
}

// mOpen is cleared before the writer is asked, so the file is closed at most once even if Close
// fails. The error text is taken before the writer is destroyed. With no open file the call
// succeeds and does nothing.
bool SharedRecording::CloseFile(Failure& outFailure) {
    if (!mOpen) return true;
    mOpen = false;
    int status = -1;
    try {
        status = mWriter->Close();
    } catch (const quillon::config::Error&) {
        status = -1;
    }
    const std::string why = mWriter->LastErrorText();
    mWriter.reset();
    if (status < 0) {
        mFailed = true;
        outFailure = MakeFailure(GST_RESOURCE_ERROR, GST_RESOURCE_ERROR_CLOSE,
                                 "Could not complete file \"" + mSettings.location + "\"; it holds " + Holds() +
                                     " and aviwrite repair can complete it.",
                                 why);
        return false;
    }
    return true;
}

// Turns the result of a write into a flow result and, after a success, syncs the file when the
// interval has passed. With an interval of 5 and the last sync at second 100, a write at 104 does
// not sync and one at 105 does. An interval of 0 turns this off.
GstFlowReturn SharedRecording::AfterWrites(int inStatus, int inError, const char* inWhat, Failure& outFailure) {
    if (inStatus < 0) {
        FailWrite(inError, inWhat, outFailure);
        return GST_FLOW_ERROR;
    }
    if (mSettings.syncEvery == 0 || mWriter == nullptr) return GST_FLOW_OK;
    const std::int64_t now = NowSeconds();
    if (now - mLastSync < std::int64_t(mSettings.syncEvery)) return GST_FLOW_OK;
    mLastSync = now;
    if (mWriter->Sync() == 0) return GST_FLOW_OK;
    const std::string why = mWriter->LastErrorText();
    // A failed sync ends the recording. The file is closed before the message is built, and a
    // failure of that closing is not told separately.
    Failure closing;
    CloseFile(closing);
    mFailed = true;
    outFailure = MakeFailure(GST_RESOURCE_ERROR, GST_RESOURCE_ERROR_SYNC,
                             "Could not flush file \"" + mSettings.location + "\" to the device; it is closed with " +
                                 Holds() + ".",
                             why);
    return GST_FLOW_ERROR;
}

// Marks the stream as ended, and closes the file when no requested stream is left running. While
// another one still runs it returns true with the file open. After an earlier failure it returns
// true as well, so the same error does not come twice.
bool SharedRecording::EndStream(Stream inStream, Failure& outFailure) {
    std::unique_lock<std::mutex> lock(mLock);
    // Set before the held audio is looked at: once video has ended, HoldsAudioBack returns false
    // and the audio can go in. The notification frees a thread that waits for this stream's caps
    // or progress.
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

// Gets the stream's thread out of OpenWhenReady and WaitInterleaved, which test the flag after
// each wake. The flag stays set until UnlockStop, so a buffer that comes in between is turned away
// too.
void SharedRecording::Unlock(Stream inStream) {
    std::lock_guard<std::mutex> lock(mLock);
    GST_DEBUG("unlock %d", int(inStream));
    mStreams[int(inStream)].flushing = true;
    mChanged.notify_all();
}

void SharedRecording::UnlockStop(Stream inStream) {
    std::lock_guard<std::mutex> lock(mLock);
    GST_DEBUG("unlock stop %d", int(inStream));
    mStreams[int(inStream)].flushing = false;
}

// Only marks the stream; Rebased works out the shift when the next buffer with a known time comes,
// as the new time is not known yet.
void SharedRecording::FlushStopped(Stream inStream) {
    std::lock_guard<std::mutex> lock(mLock);
    mStreams[int(inStream)].flushed = true;
    if (mOrigin == GST_CLOCK_TIME_NONE) {
        // Nothing placed yet: what was seen before the flush says nothing about where the file starts.
        mFirstTimes[int(inStream)] = GST_CLOCK_TIME_NONE;
        if (inStream == Stream::kAudio) mHeldAudio.clear();
    }
}

// A newer value replaces an older one of the same tag, and other tags are kept. The merge makes a
// new list, so the old one is released afterwards. Open reads the tags once, so those that come
// later do not reach the file's header.
void SharedRecording::AddEventTags(const GstTagList* inTags) {
    std::lock_guard<std::mutex> lock(mLock);
    GstTagList* merged = gst_tag_list_merge(mEventTags, inTags, GST_TAG_MERGE_REPLACE);
    if (mEventTags != nullptr) gst_tag_list_unref(mEventTags);
    mEventTags = merged;
}

namespace {

// The longest start of inText that the writer takes as one tag, cut between characters.
std::string TagText(const std::string& inText) {
    if (inText.size() <= AVIWriter::AVIWriter::kMaxTagBytes) return inText;
    // In UTF-8 the bytes after a character's first have 10 as their top bits. If the limit falls
    // on such a byte, the cut moves back to the character's start, so a two-byte character across
    // the limit is left out whole.
    std::size_t end = AVIWriter::AVIWriter::kMaxTagBytes;
    while (end > 0 && (static_cast<unsigned char>(inText[end]) & 0xC0) == 0x80) --end;
    return inText.substr(0, end);
}

}  // namespace

void SharedRecording::GiveMetadata(AVIWriter::AVIWriter& inWriter, const RecordingMetadata& inMetadata) {
    // Square pixels are what a file without "vprp" means, so they leave the header as it always was.
    if (inMetadata.pixelAspectN > 0 && inMetadata.pixelAspectD > 0 && inMetadata.pixelAspectN != inMetadata.pixelAspectD)
        inWriter.SetPixelAspectRatio(static_cast<unsigned>(inMetadata.pixelAspectN),
                                     static_cast<unsigned>(inMetadata.pixelAspectD));
    const std::pair<AVIWriter::AVIWriter::Tag, const std::string*> tags[] = {
        {AVIWriter::AVIWriter::kTagTitle, &inMetadata.title},
        {AVIWriter::AVIWriter::kTagArtist, &inMetadata.artist},
        {AVIWriter::AVIWriter::kTagComment, &inMetadata.comment},
        {AVIWriter::AVIWriter::kTagCreationDate, &inMetadata.creationDate},
    };
    // Empty tags are passed over. A refused tag only gives a log warning, as a recording should
    // not fail for its title.
    for (const auto& tag : tags)
        if (!tag.second->empty() && inWriter.SetTag(tag.first, TagText(*tag.second).c_str()) != 0)
            GST_WARNING("the writer refused the %d tag \"%s\"", int(tag.first), tag.second->c_str());
}

RecordingMetadata SharedRecording::CollectMetadata() const {
    RecordingMetadata metadata;
    metadata.pixelAspectN = mVideo.parN;
    metadata.pixelAspectD = mVideo.parD;
    // The application's tags and the streams' as GstTagSetter's merge mode says (keep: the application's win).
    const GstTagList* application = mTagSetter != nullptr ? gst_tag_setter_get_tag_list(mTagSetter) : nullptr;
    const GstTagMergeMode mode = mTagSetter != nullptr ? gst_tag_setter_get_tag_merge_mode(mTagSetter) : GST_TAG_MERGE_KEEP;
    // The merged list is new and is released below, while the application's list still belongs to
    // the tag setter.
    GstTagList* tags = gst_tag_list_merge(application, mEventTags, mode);
    metadata.title = TagString(tags, GST_TAG_TITLE);
    metadata.artist = TagString(tags, GST_TAG_ARTIST);
    metadata.comment = TagString(tags, GST_TAG_COMMENT);
    // A description stands in only when there is no comment tag, so a stream that carries just a
    // description still gets a comment in the file.
    if (metadata.comment.empty()) metadata.comment = TagString(tags, GST_TAG_DESCRIPTION);
    metadata.creationDate = TagDate(tags);
    if (tags != nullptr) gst_tag_list_unref(tags);
    return metadata;
}

// Empties the list under the lock, so each warning is handed out once and none added by a
// streaming thread meanwhile is lost.
std::vector<Failure> SharedRecording::TakeWarnings() {
    std::lock_guard<std::mutex> lock(mLock);
    std::vector<Failure> warnings;
    warnings.swap(mWarnings);
    return warnings;
}

}  // namespace aviwritersink
