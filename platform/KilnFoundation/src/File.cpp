// Kiln::File over POSIX descriptors: each Write is one unbuffered-in-user-space write through the page
// cache, so a failure surfaces at the Write that caused it. Also the FileFaults seam.
#include "Kiln/File.h"

#include <atomic>
#include <string>

#include "Kiln/FileFaults.h"

#if !defined(_WIN32)
#include <cerrno>
#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>
#endif

namespace Kiln {

namespace FileFaults {

namespace {
std::atomic<UInt64> gCalls{0};
std::atomic<UInt64> gFailAt{0};  // 0: disarmed
}  // namespace

void FailCall(UInt64 inCallNumber) {
    gCalls.store(0, std::memory_order_relaxed);
    gFailAt.store(inCallNumber, std::memory_order_relaxed);
}

UInt64 CallCount() { return gCalls.load(std::memory_order_relaxed); }

void Reset() { FailCall(0); }

}  // namespace FileFaults

namespace {

// True when this counted call is the armed one; one increment and a compare otherwise.
bool FaultInjected() {
    const UInt64 number = FileFaults::gCalls.fetch_add(1, std::memory_order_relaxed) + 1;
    return number == FileFaults::gFailAt.load(std::memory_order_relaxed);
}

#if !defined(_WIN32)

// The negative status for a failed call's errno.
SInt32 StatusFromErrno(int inError) {
    switch (inError) {
        case ENOENT:
            return kFileErrorNotFound;
        case EEXIST:
            return kFileErrorExists;
        case EACCES:
        case EPERM:
            return kFileErrorAccess;
        case ENOSPC:
        case EDQUOT:
            return kFileErrorNoSpace;
        case EINVAL:
            return kFileErrorInvalidArgument;
        default:
            return kFileErrorIO;
    }
}

#endif

}  // namespace

File::File() : mDescriptor(-1), mPosition(0) {}

File::~File() { Close(); }

bool File::IsOpen() const { return mDescriptor >= 0; }

#if !defined(_WIN32)

SInt32 File::Create(const quillon::UTF16String& inPath, FileAccessFlags::Type inAccess,
                    FileShareModeFlags::Type inShare, FileCreateDispositionFlags::Type inDisposition,
                    FileAttributesFlags::Type inAttributes, bool inWriteThrough) {
    if (FaultInjected()) return kFileErrorIO;
    // POSIX has no share modes or Windows attributes; other handles may always open the file.
    (void)inShare;
    (void)inAttributes;

    int flags = O_CLOEXEC;
    switch (inAccess) {
        case FileAccessFlags::kRead: flags |= O_RDONLY; break;
        case FileAccessFlags::kWrite: flags |= O_WRONLY; break;
        case FileAccessFlags::kReadWrite: flags |= O_RDWR; break;
        default: return kFileErrorInvalidArgument;
    }
    switch (inDisposition) {
        case FileCreateDispositionFlags::kCreateNew: flags |= O_CREAT | O_EXCL; break;
        case FileCreateDispositionFlags::kCreateAlways: flags |= O_CREAT | O_TRUNC; break;
        case FileCreateDispositionFlags::kOpenAlways: flags |= O_CREAT; break;
        case FileCreateDispositionFlags::kOpenExisting: break;
        default: return kFileErrorInvalidArgument;
    }
    if (inWriteThrough) flags |= O_DSYNC;

    std::string path;
    // A NUL inside the path would silently open a shorter name.
    if (inPath.empty() || !quillon::ToUTF8(inPath, path) || path.find('\0') != std::string::npos)
        return kFileErrorInvalidArgument;

    Close();
    int descriptor;
    do {
        descriptor = ::open(path.c_str(), flags, 0666);
    } while (descriptor < 0 && errno == EINTR);
    if (descriptor < 0) return StatusFromErrno(errno);
    mDescriptor = descriptor;
    mPosition = 0;
    return kFileOK;
}

SInt32 File::SetFilePointer(SInt64 inOffset, FilePointerMoveMethod::Type inMethod) {
    if (FaultInjected()) return kFileErrorIO;
    if (!IsOpen()) return kFileErrorNotOpen;
    int whence;
    switch (inMethod) {
        case FilePointerMoveMethod::kFromStart: whence = SEEK_SET; break;
        case FilePointerMoveMethod::kFromCurrent: whence = SEEK_CUR; break;
        case FilePointerMoveMethod::kFromEnd: whence = SEEK_END; break;
        default: return kFileErrorInvalidArgument;
    }
    const off_t position = ::lseek(mDescriptor, static_cast<off_t>(inOffset), whence);
    if (position < 0) return StatusFromErrno(errno);
    mPosition = static_cast<SInt64>(position);
    return kFileOK;
}

SInt32 File::Write(const void* inData, UInt32 inCount, UInt32& outWritten) {
    outWritten = 0;
    if (FaultInjected()) return kFileErrorIO;
    if (!IsOpen()) return kFileErrorNotOpen;
    if (inCount == 0) return kFileOK;
    if (!inData) return kFileErrorInvalidArgument;

    const char* bytes = static_cast<const char*>(inData);
    UInt32 done = 0;
    while (done < inCount) {
        const ssize_t result = ::write(mDescriptor, bytes + done, inCount - done);
        if (result < 0) {
            if (errno == EINTR) continue;
            const SInt32 status = StatusFromErrno(errno);
            outWritten = done;
            mPosition += done;
            return status;
        }
        // A regular file reports a full disk as a zero-count write only in odd setups; do not spin.
        if (result == 0) {
            outWritten = done;
            mPosition += done;
            return kFileErrorNoSpace;
        }
        done += static_cast<UInt32>(result);
    }
    outWritten = done;
    mPosition += done;
    return kFileOK;
}

SInt32 File::Close() {
    if (!IsOpen()) return kFileErrorNotOpen;
    const int descriptor = mDescriptor;
    mDescriptor = -1;
    mPosition = 0;
    // The descriptor is released even when close reports an error; retrying could close another's.
    if (::close(descriptor) != 0 && errno != EINTR) return StatusFromErrno(errno);
    return kFileOK;
}

#else

// Not yet written for Windows: every operation fails.
SInt32 File::Create(const quillon::UTF16String& inPath, FileAccessFlags::Type inAccess,
                    FileShareModeFlags::Type inShare, FileCreateDispositionFlags::Type inDisposition,
                    FileAttributesFlags::Type inAttributes, bool inWriteThrough) {
    (void)inPath;
    (void)inAccess;
    (void)inShare;
    (void)inDisposition;
    (void)inAttributes;
    (void)inWriteThrough;
    if (FaultInjected()) return kFileErrorIO;
    return kFileErrorIO;
}

SInt32 File::SetFilePointer(SInt64 inOffset, FilePointerMoveMethod::Type inMethod) {
    (void)inOffset;
    (void)inMethod;
    if (FaultInjected()) return kFileErrorIO;
    return kFileErrorNotOpen;
}

SInt32 File::Write(const void* inData, UInt32 inCount, UInt32& outWritten) {
    (void)inData;
    (void)inCount;
    outWritten = 0;
    if (FaultInjected()) return kFileErrorIO;
    return kFileErrorNotOpen;
}

SInt32 File::Close() { return kFileErrorNotOpen; }

#endif

}  // namespace Kiln
