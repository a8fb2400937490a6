// One thread that runs a sink's work beside the caller's synchronous write: the checksum of a unit
// then costs the device nothing, as it costs nothing beside a write in flight.
#pragma once

#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/Sink.h"

namespace AVIWriter {

class HelperThread {
public:
    HelperThread() = default;
    // Waits for the work it runs and joins the thread.
    ~HelperThread();
    HelperThread(const HelperThread&) = delete;
    HelperThread& operator=(const HelperThread&) = delete;

    // Starts inWork on the thread, made at the first call; false when no thread can be had (the fault
    // seam's RefuseHelperThread included), and then for good: the caller runs the work itself.
    bool Start(Sink::Work& inWork);
    // Returns when the work Start began has run, errno (and on Windows the last error) as it found them.
    void Finish();

private:
    void Serve();

    std::mutex mMutex;
    std::condition_variable mWake;  // work to do, or the end
    std::condition_variable mDone;  // the work has run
    Sink::Work* mWork = nullptr;    // handed over, not yet taken
    bool mBusy = false;             // started and not yet run
    bool mEnd = false;
    bool mRefused = false;  // no thread could be had
    std::thread mThread;
};

}  // namespace AVIWriter
