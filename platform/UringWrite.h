// One write in flight on a descriptor through io_uring, so that the caller works while the device
// writes. Where the build has no liburing, or the kernel (a sandbox, a setting) refuses a ring, there
// is none and the caller writes synchronously.
#pragma once
#if !defined(_WIN32)

#include <cstdint>
#include <memory>
#include <sys/uio.h>

class UringWrite {
public:
    // Null where no ring can be had; errno says why.
    static std::unique_ptr<UringWrite> Create();
    ~UringWrite();
    UringWrite(const UringWrite&) = delete;
    UringWrite& operator=(const UringWrite&) = delete;

    // Submits pwritev(inFd, inVector, inCount, inOffset); inVector and the bytes stay untouched until
    // Wait. False when nothing was submitted: the ring is then unusable, since its entry may still be
    // queued for the next submission, and is to be destroyed (which drops that entry unsent).
    bool Submit(int inFd, const iovec* inVector, int inCount, std::uint64_t inOffset);
    // Waits for the submitted write and returns what pwritev would, bytes or -errno. It returns only
    // with the write's completion: when waiting in the kernel fails, the completion is reaped from the
    // ring's shared memory, since until then the kernel may still read the bytes and write the file.
    long Wait();

private:
    UringWrite();
    struct Ring;
    std::unique_ptr<Ring> mRing;
};

#endif
