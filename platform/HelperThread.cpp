#include "platform/HelperThread.h"

#include <cerrno>
#include <system_error>
#if !defined(_WIN32)
#include <csignal>
#include <pthread.h>
#endif

#include "platform/FileApi.h"

namespace AVIWriter {

HelperThread::~HelperThread() {
    if (!mThread.joinable()) return;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mEnd = true;
    }
    mWake.notify_one();
    mThread.join();
}

bool HelperThread::Start(Sink::Work& inWork) {
    if (!mThread.joinable()) {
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
            mThread = std::thread(&HelperThread::Serve, this);
        } catch (const std::system_error&) {
            mRefused = true;
        }
#if !defined(_WIN32)
        pthread_sigmask(SIG_SETMASK, &before, nullptr);
#endif
        if (mRefused) return false;
    }
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mWork = &inWork;
        mBusy = true;
    }
    mWake.notify_one();
    return true;
}

void HelperThread::Finish() {
    // What the write beside set says why it failed: waiting must not change it.
    const int error = errno;
#if defined(_WIN32)
    const DWORD lastError = ::GetLastError();
#endif
    {
        std::unique_lock<std::mutex> lock(mMutex);
        mDone.wait(lock, [this] { return !mBusy; });
    }
#if defined(_WIN32)
    ::SetLastError(lastError);
#endif
    errno = error;
}

void HelperThread::Serve() {
    for (;;) {
        Sink::Work* work = nullptr;
        {
            std::unique_lock<std::mutex> lock(mMutex);
            mWake.wait(lock, [this] { return mWork != nullptr || mEnd; });
            if (mWork == nullptr) return;
            work = mWork;
            mWork = nullptr;
        }
        work->Run();
        {
            std::lock_guard<std::mutex> lock(mMutex);
            mBusy = false;
        }
        // Outside the lock, so that the caller it wakes does not wait for it.
        mDone.notify_one();
    }
}

}  // namespace AVIWriter
