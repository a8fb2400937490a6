// One recording shared by the element's stream sinks: the writer, the streams' formats, where each
// stream's next buffer belongs in time, and the counters the element's properties show. Every call
// takes the lock: each stream sink calls from its own streaming thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gst/gst.h>

#include "Formats.h"

namespace AVIWriter {
class AVIWriter;
}

namespace aviwritersink {

enum class Stream { kVideo = 0, kAudio = 1 };

// What the element posts on the bus: an error in a GStreamer domain.
struct Failure {
    GQuark domain = 0;
    int code = 0;
    std::string text;   // for the user
    std::string debug;  // the details
};

struct Settings {
    std::string location;
    unsigned alignment = 0;  // 0: the smallest the volume takes
    unsigned audioChunkSeconds = 1;
    unsigned syncEvery = 0;  // seconds between flushes to the device; 0: none
    GstClockTime maxInterleave = 0;  // how far one stream may run ahead of the other; 0: one audio chunk
};

// What the file's headers may say beyond the streams' formats, collected from the caps (the pixel
// aspect ratio) and from the tags (the element's tag setter merged with the streams' tag events) as
// they stand when the writer is made.
struct RecordingMetadata {
    int pixelAspectN = 1;
    int pixelAspectD = 1;
    // UTF-8; empty when no tag gives it.
    std::string title;
    std::string artist;
    std::string comment;
    std::string creationDate;  // YYYY-MM-DD
    bool HasTags() const { return !title.empty() || !artist.empty() || !comment.empty() || !creationDate.empty(); }
};

class SharedRecording {
public:
    SharedRecording();
    ~SharedRecording();

    // The element goes to PAUSED: checks the location and settles the alignment. No file yet: the
    // writer needs every stream's caps, so it is created when the first buffer comes.
    bool Start(const Settings& inSettings, Failure& outFailure);
    // The element goes to READY: closes a file still open with everything accepted.
    bool Stop(Failure& outFailure);

    void AddStream(Stream inStream);
    void RemoveStream(Stream inStream);
    bool HasStream(Stream inStream) const;

    // The alignment of this recording, once started (for the allocation query); 0 before.
    std::uint32_t Alignment() const;
    // Raw video frames' bytes from the last caps; 0 for JPEG or before caps.
    std::uint32_t RawFrameBytes() const;

    // New caps on a stream. A change the open file cannot describe is refused.
    bool SetVideoCaps(const GstCaps* inCaps, Failure& outFailure);
    bool SetAudioCaps(const GstCaps* inCaps, Failure& outFailure);

    // One buffer of a stream, placed by its running time (GST_CLOCK_TIME_NONE: right behind the last).
    GstFlowReturn RenderVideo(GstBuffer* inBuffer, GstClockTime inRunningTime, Failure& outFailure);
    GstFlowReturn RenderAudio(GstBuffer* inBuffer, GstClockTime inRunningTime, Failure& outFailure);

    // A stream's first buffer, seen in preroll before any stream renders (unless the pipeline is live):
    // the file starts with the earliest stream.
    void NoteFirstTime(Stream inStream, GstClockTime inRunningTime);

    // EOS on a stream. When every stream has ended, the file is completed: false when Close failed.
    bool EndStream(Stream inStream, Failure& outFailure);

    // Wakes a stream waiting for the other stream's caps (flush, state change), and lets it wait again.
    void Unlock(Stream inStream);
    void UnlockStop(Stream inStream);
    // A flush ended on a stream: its running time starts again, and what follows goes behind what the
    // file holds.
    void FlushStopped(Stream inStream);

    // A tag event on a stream; and where the application's tags are (the element's tag setter).
    void AddEventTags(const GstTagList* inTags);
    void SetTagSetter(GstTagSetter* inSetter) { mTagSetter = inSetter; }

    // Whether a stream's upstream is live, as its first buffer's latency query says.
    void SetLive(Stream inStream, bool inLive);

    // Warnings for the bus since the last call (a flushing seek appended, frames left out as late).
    std::vector<Failure> TakeWarnings();

    std::uint64_t Frames() const { return mFrames; }
    std::uint64_t AudioSampleFrames() const { return mAudioSampleFrames; }
    std::uint64_t Bytes() const { return mBytes; }
    std::uint64_t Copies() const { return mCopies; }
    std::uint64_t LateFrames() const { return mLateFrames; }

private:
    struct StreamState {
        bool requested = false;
        bool hasCaps = false;
        bool ended = false;
        bool flushing = false;
        bool capsRefused = false;  // posted once: the base class offers refused caps again
        bool flushed = false;      // a flush ended: the next buffer's time is rebased
        unsigned shiftGeneration = 0;  // the rebase whose shift this stream has taken
        GstClockTimeDiff shift = 0;    // added to the running time since the last flush
        gint64 lastProgress = 0;       // monotonic microseconds of the last buffer placed
        GstClockTime waitingAt = GST_CLOCK_TIME_NONE;  // where its held-back buffer goes in the file
        bool live = false;  // upstream is live: a stall there is not waited for long
    };
    // Audio that came before the first frame, kept until that frame's time says where the file starts.
    struct HeldAudio {
        GstClockTime runningTime;
        std::vector<unsigned char> bytes;
    };

    enum class Wait { kOpen, kFlushing, kFailed };
    // Waits until every stream has caps or has ended, then creates the file.
    Wait OpenWhenReady(std::unique_lock<std::mutex>& ioLock, Stream inStream, Failure& outFailure);
    bool Open(Failure& outFailure);
    // Places one frame: straight from its buffer when it has the writer's room, else from a copy.
    // Where a raw frame's planes sit in its buffer.
    struct PlaneLayout {
        std::size_t offset[4] = {};
        int stride[4] = {};
    };
    // inRepack: the buffer's rows are not the file's, and the copy packs them.
    int WriteFrame(GstBuffer* inBuffer, std::uint32_t inFrameBytes, const GstMapInfo& inMap,
                   const PlaneLayout* inRepack);
    int WriteDroppedFrame();
    int WriteAudioBytes(const unsigned char* inData, std::uint64_t inBytes);
    int WriteSilence(std::uint64_t inSampleFrames);
    // The write failed: the error to post, and the file closed with everything accepted.
    void FailWrite(int inError, const char* inWhat, Failure& outFailure);
    bool CloseFile(Failure& outFailure);
    // The end of one buffer's writes: the error of a refused write, or of the flush to the device that
    // `sync-every` makes due after them. A failure closes the file with everything accepted.
    GstFlowReturn AfterWrites(int inStatus, int inError, const char* inWhat, Failure& outFailure);
    // A refused caps event: the failure to post, the first time only.
    bool RefuseCaps(Stream inStream, Failure inFailure, Failure& outFailure);
    // The running time the file's first frame and first sample stand for: the earliest first buffer
    // time known when the first buffer is placed.
    GstClockTime Origin(GstClockTime inRunningTime);
    // Audio waits for the first frame while video is to come and the wait stays short.
    bool HoldsAudioBack() const;
    GstFlowReturn PlaceAudio(const unsigned char* inData, std::uint64_t inBytes, GstClockTime inRunningTime,
                             Failure& outFailure);
    GstFlowReturn ReleaseHeldAudio(Failure& outFailure);
    std::string Holds() const;
    // The running time a stream's buffer stands for in the file's timeline: after a flush, shifted to go
    // behind what the file holds.
    GstClockTime Rebased(Stream inStream, GstClockTime inRunningTime);
    // Where a stream's content ends, counted from the file's start.
    GstClockTime StreamEnd(Stream inStream) const;
    // Holds a stream back while it is further ahead of the other than the interleave allows. False when
    // a flush woke it.
    bool WaitInterleaved(std::unique_lock<std::mutex>& ioLock, Stream inStream, GstClockTime inRunningTime);
    void Placed(Stream inStream);
    RecordingMetadata CollectMetadata() const;
    // Hands the pixel aspect ratio and the tags to a writer not yet initialised.
    static void GiveMetadata(AVIWriter::AVIWriter& inWriter, const RecordingMetadata& inMetadata);

    mutable std::mutex mLock;
    std::condition_variable mChanged;
    Settings mSettings;
    std::uint32_t mAlignment = 0;
    StreamState mStreams[2];
    VideoFormat mVideo;
    AudioFormat mAudio;
    std::unique_ptr<AVIWriter::AVIWriter> mWriter;
    bool mOpen = false;
    bool mFailed = false;  // a write or Close failed: the file is closed, nothing more is taken
    GstClockTime mOrigin = GST_CLOCK_TIME_NONE;
    GstClockTime mFirstTimes[2] = {GST_CLOCK_TIME_NONE, GST_CLOCK_TIME_NONE};
    std::uint64_t mVideoSlots = 0;  // frames in the file, dropped ones included
    std::uint64_t mAudioPosition = 0;  // sample frames in the file, silence included
    unsigned char* mScratch = nullptr;  // aligned; for frames that come without the writer's room
    std::uint64_t mScratchBytes = 0;
    unsigned char* mEmptyFrame = nullptr;  // one alignment unit: a dropped frame's buffer
    std::vector<unsigned char> mSilence;
    std::vector<HeldAudio> mHeldAudio;
    std::int64_t mLastSync = 0;
    unsigned mShiftGeneration = 0;  // rebases after flushes so far
    GstClockTimeDiff mShift = 0;    // the last rebase's shift
    bool mLateBurst = false;        // the last frame was left out as late
    std::vector<Failure> mWarnings;
    GstTagList* mEventTags = nullptr;
    GstTagSetter* mTagSetter = nullptr;  // the element; it outlives the recording
    RecordingMetadata mMetadata;         // as the file was made

    std::atomic<std::uint64_t> mFrames{0};
    std::atomic<std::uint64_t> mAudioSampleFrames{0};
    std::atomic<std::uint64_t> mBytes{0};
    std::atomic<std::uint64_t> mCopies{0};
    std::atomic<std::uint64_t> mLateFrames{0};
};

}  // namespace aviwritersink
