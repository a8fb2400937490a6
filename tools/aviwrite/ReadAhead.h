// A small read-ahead: the next frames, and the audio due behind each, are read and prepared on a thread
// of their own while the current frame is written, so that the device is not left idle between writes.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "Recording.h"

namespace aviwrite {

// One step of a recording: a frame and the audio that is due once it is in (a long gap's audio comes
// in steps of its own, without a frame).
struct Step {
    explicit Step(std::uint32_t inAlignment) : buffer(inAlignment) {}
    bool hasFrame = false;
    FrameBuffer buffer;
    std::uint32_t frameBytes = 0;
    std::vector<unsigned char> audio;  // whole sample frames
};

class ReadAhead {
public:
    // Fills a step (its audio cleared before); false at the end of the input. A failure it throws is
    // rethrown by Next in its turn, after the steps prepared before it.
    using Prepare = std::function<bool(Step&)>;
    // Up to inDepth steps are prepared ahead of the one being written.
    ReadAhead(std::size_t inDepth, std::uint32_t inAlignment, Prepare inPrepare);
    // Stops preparing (a read under way is finished first) and waits for the thread.
    ~ReadAhead();
    ReadAhead(const ReadAhead&) = delete;
    ReadAhead& operator=(const ReadAhead&) = delete;

    // The next step, which stays the caller's until the next call; null at the end of the input.
    Step* Next();

private:
    void Run();

    Prepare mPrepare;
    std::vector<std::unique_ptr<Step>> mSteps;
    std::mutex mMutex;
    std::condition_variable mChanged;
    std::deque<Step*> mFree;
    std::deque<Step*> mReady;
    Step* mTaken = nullptr;
    bool mEnded = false;  // no more steps come: the input's end, or mFailure
    bool mStopping = false;
    std::exception_ptr mFailure;
    std::thread mThread;
};

// Steps prepared ahead of the one being written: enough to cover a read that takes longer than a write
// now and then, few enough to keep memory at a few frames.
constexpr std::size_t kReadAheadSteps = 2;

// Appends to ioAudio the sample frames of inSource up to inUpTo read in all, ioRead counting those read
// so far; false when the source ran dry first.
bool ReadAudioUpTo(AudioSource& inSource, std::uint64_t inUpTo, std::uint32_t inFrameBytes, std::uint64_t& ioRead,
                   std::vector<unsigned char>& ioAudio);

}  // namespace aviwrite
