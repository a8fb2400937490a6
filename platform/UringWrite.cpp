// The io_uring ring of one handle: depth 1, since the writer has one unit in flight at a time.
#if !defined(_WIN32)

#include "platform/UringWrite.h"

#include <cerrno>
#include <ctime>
#include <new>
#include <poll.h>

#include "platform/FileApi.h"

#if defined(AVIWRITER_HAVE_URING)
#include <liburing.h>

struct UringWrite::Ring {
    io_uring ring;
};

UringWrite::UringWrite() = default;

UringWrite::~UringWrite() {
    if (mRing) io_uring_queue_exit(&mRing->ring);
}

std::unique_ptr<UringWrite> UringWrite::Create() {
    std::unique_ptr<UringWrite> write(new (std::nothrow) UringWrite);
    if (write == nullptr) return nullptr;
    write->mRing.reset(new (std::nothrow) Ring);
    if (write->mRing == nullptr) return nullptr;
    const int result = io_uring_queue_init(2, &write->mRing->ring, 0);
    if (result < 0) {
        write->mRing.reset();
        errno = -result;
        return nullptr;
    }
    return write;
}

bool UringWrite::Submit(int inFd, const iovec* inVector, int inCount, std::uint64_t inOffset) {
    io_uring_sqe* entry = io_uring_get_sqe(&mRing->ring);
    if (entry == nullptr) return false;
    io_uring_prep_writev(entry, inFd, inVector, static_cast<unsigned>(inCount), inOffset);
    // io_uring_enter takes no entry when it fails, so nothing is in flight then.
    int result = 0;
    do {
        result = FileFaults::RingFailure() == FileFaults::RingFault::kSubmit ? -ENOMEM : io_uring_submit(&mRing->ring);
    } while (result == -EINTR);
    return result == 1;
}

long UringWrite::Wait() {
    io_uring_cqe* completion = nullptr;
    int result = 0;
    do {
        result = FileFaults::RingFailure() == FileFaults::RingFault::kWait ? -ENOMEM
                                                                             : io_uring_wait_cqe(&mRing->ring, &completion);
    } while (result == -EINTR);
    // Waiting failed (no memory for it, a busy ring), not the write: the completion still comes to the
    // ring, posted by the kernel or by its task work, which runs on the way back from any system call.
    // poll only naps between looks.
    while (result < 0) {
        result = io_uring_peek_cqe(&mRing->ring, &completion);
        if (result == 0) break;
        pollfd ring = {mRing->ring.ring_fd, POLLIN, 0};
        if (::poll(&ring, 1, 1) < 0) {
            const timespec nap = {0, 100000};
            ::nanosleep(&nap, nullptr);
        }
    }
    const long written = completion->res;
    io_uring_cqe_seen(&mRing->ring, completion);
    return written;
}

#else

struct UringWrite::Ring {};

UringWrite::UringWrite() = default;
UringWrite::~UringWrite() = default;

std::unique_ptr<UringWrite> UringWrite::Create() {
    errno = ENOSYS;
    return nullptr;
}

bool UringWrite::Submit(int, const iovec*, int, std::uint64_t) { return false; }
long UringWrite::Wait() { return -ENOSYS; }

#endif
#endif
