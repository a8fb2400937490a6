// One thread that runs a sink's work beside the caller's synchronous write: the checksum of a unit
// then costs the device nothing, as it costs nothing beside a write in flight.
#pragma once

#include <condition_variable>
#include <memory>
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
    // seam's RefuseHelperThread included, and in a child forked after it was made, where the thread is
    // not), and then for good: the caller runs the work itself.
    bool Start(Sink::Work& inWork);
    // Returns when the work Start began has run, errno (and on Windows the last error) as it found them.
    void Finish();

private:
    // What the thread and its caller share, apart from the object so that a forked child can leave it:
    // the thread, its lock and its waits are the parent's there.
    struct Shared {
        std::mutex mutex;
        std::condition_variable wake;  // work to do, or the end
        std::condition_variable done;  // the work has run
        Sink::Work* work = nullptr;    // handed over, not yet taken
        bool busy = false;             // started and not yet run
        bool end = false;
        std::thread thread;
    };
    static void Serve(Shared& ioShared);
    // True in a process forked after the thread was made.
    bool Forked() const;
    // Leaves the parent's thread and state behind, in a forked child: no thread from now on.
    void LeaveForked();

    std::unique_ptr<Shared> mShared;
    long mOwner = 0;        // the process that made the thread
    bool mRefused = false;  // no thread could be had
};

}  // namespace AVIWriter
