#include "platform/HelperThread.h"

#include <cerrno>
#include <exception>
#if !defined(_WIN32)
#include <csignal>
#include <pthread.h>
#include <unistd.h>
#endif

#include "platform/FileApi.h"

namespace AVIWriter {

bool HelperThread::Forked() const {
#if defined(_WIN32)
    return false;
#else
    return mShared != nullptr && mOwner != static_cast<long>(::getpid());
#endif
}

void HelperThread::LeaveForked() {
    // Joining the thread would wait for ever and destroying its waits can too: both are left as they are.
    static_cast<void>(mShared.release());
    mRefused = true;
}

HelperThread::~HelperThread() {
    if (mShared == nullptr) return;
    if (Forked()) {
        LeaveForked();
        return;
    }
    {
        std::lock_guard<std::mutex> lock(mShared->mutex);
        mShared->end = true;
    }
    mShared->wake.notify_one();
    mShared->thread.join();
}

bool HelperThread::Start(Sink::Work& inWork) {
    if (Forked()) LeaveForked();
    if (mShared == nullptr) {
        if (mRefused || FileFaults::HelperThreadRefused()) {
            mRefused = true;
            return false;
        }
#if !defined(_WIN32)
        // The host's signals stay with its own threads: the helper only computes.
        sigset_t all, before;
        sigfillset(&all);
        pthread_sigmask(SIG_SETMASK, &all, &before);
#endif
        try {
            auto shared = std::make_unique<Shared>();
            shared->thread = std::thread(&HelperThread::Serve, std::ref(*shared));
            mShared = std::move(shared);
#if !defined(_WIN32)
            mOwner = static_cast<long>(::getpid());
#endif
        } catch (const std::exception&) {  // no thread or no memory for it
            mRefused = true;
        }
#if !defined(_WIN32)
        pthread_sigmask(SIG_SETMASK, &before, nullptr);
#endif
        if (mRefused) return false;
    }
    {
        std::lock_guard<std::mutex> lock(mShared->mutex);
        mShared->work = &inWork;
        mShared->busy = true;
    }
    mShared->wake.notify_one();
    return true;
}

void HelperThread::Finish() {
    // What the write beside set says why it failed: waiting must not change it.
    const int error = errno;
#if defined(_WIN32)
    const DWORD lastError = ::GetLastError();
#endif
    {
        std::unique_lock<std::mutex> lock(mShared->mutex);
        mShared->done.wait(lock, [this] { return !mShared->busy; });
    }
#if defined(_WIN32)
    ::SetLastError(lastError);
#endif
    errno = error;
}

void HelperThread::Serve(Shared& ioShared) {
    for (;;) {
        Sink::Work* work = nullptr;
        {
            std::unique_lock<std::mutex> lock(ioShared.mutex);
            ioShared.wake.wait(lock, [&ioShared] { return ioShared.work != nullptr || ioShared.end; });
            if (ioShared.work == nullptr) return;
            work = ioShared.work;
            ioShared.work = nullptr;
        }
        work->Run();
        {
            std::lock_guard<std::mutex> lock(ioShared.mutex);
            ioShared.busy = false;
        }
        // Outside the lock, so that the caller it wakes does not wait for it.
        ioShared.done.notify_one();
    }
}

}  // namespace AVIWriter
