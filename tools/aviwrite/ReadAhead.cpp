// The read-ahead's thread: prepares steps into free slots, in order, until the input ends or fails.
#include "ReadAhead.h"

namespace aviwrite {

ReadAhead::ReadAhead(std::size_t inDepth, std::uint32_t inAlignment, Prepare inPrepare)
    : mPrepare(std::move(inPrepare)) {
    // One step more than the depth: the one the caller holds.
    for (std::size_t i = 0; i < inDepth + 1; ++i) {
        // Each step is allocated on its own, so the pointers in the queues stay valid while mSteps
        // grows.
        mSteps.push_back(std::make_unique<Step>(inAlignment));
        mFree.push_back(mSteps.back().get());
    }
    // The thread starts last, because Run takes slots from mFree at once.
    mThread = std::thread([this] { Run(); });
}

ReadAhead::~ReadAhead() {
    {
        std::lock_guard<std::mutex> lock(mMutex);
        // Set under the lock, so that the thread cannot miss it between testing its condition and
        // going to sleep. The join then waits for a prepare call in progress to return.
        mStopping = true;
    }
    mChanged.notify_all();
    mThread.join();
}

Step* ReadAhead::Next() {
    std::unique_lock<std::mutex> lock(mMutex);
    // Asking for the next step gives back the previous one, whose contents the caller must no
    // longer use.
    if (mTaken != nullptr) {
        mFree.push_back(mTaken);
        mTaken = nullptr;
        mChanged.notify_all();
    }
    mChanged.wait(lock, [this] { return !mReady.empty() || mEnded; });
    // Finished steps are handed out before the end or a failure is reported, so everything read
    // ahead of a bad frame still reaches the caller.
    if (!mReady.empty()) {
        mTaken = mReady.front();
        mReady.pop_front();
        return mTaken;
    }
    if (mFailure) std::rethrow_exception(mFailure);
    return nullptr;
}

void ReadAhead::Run() {
    for (;;) {
        Step* step = nullptr;
        {
            std::unique_lock<std::mutex> lock(mMutex);
            mChanged.wait(lock, [this] { return !mFree.empty() || mStopping; });
            if (mStopping) return;
            step = mFree.front();
            mFree.pop_front();
        }
        bool more = false;
        std::exception_ptr failure;
        try {
            // Slots are reused, so what the last round left must be cleared before mPrepare
            // appends audio.
            step->hasFrame = false;
            step->audio.clear();
            // Runs without the lock, so Next can hand out ready steps during slow reads.
            more = mPrepare(*step);
        } catch (...) {
            failure = std::current_exception();
        }
        {
            std::lock_guard<std::mutex> lock(mMutex);
            if (more) {
                mReady.push_back(step);
            } else {
                mFree.push_back(step);
                mFailure = failure;
                mEnded = true;
            }
        }
        mChanged.notify_all();
        if (!more) return;
    }
}

bool ReadAudioUpTo(AudioSource& inSource, std::uint64_t inUpTo, std::uint32_t inFrameBytes, std::uint64_t& ioRead,
                   std::vector<unsigned char>& ioAudio) {
    while (ioRead < inUpTo) {
        // A short read is followed by another for the rest: of 1920 wanted, 1000 got leaves 920.
        // On false, ioRead and ioAudio still hold what arrived.
        const std::size_t wanted = static_cast<std::size_t>(inUpTo - ioRead);
        const std::size_t at = ioAudio.size();
        ioAudio.resize(at + wanted * inFrameBytes);
        const std::size_t got = inSource.Read(ioAudio.data() + at, wanted);
        ioAudio.resize(at + got * inFrameBytes);
        if (got == 0) return false;
        ioRead += got;
    }
    return true;
}

}  // namespace aviwrite
