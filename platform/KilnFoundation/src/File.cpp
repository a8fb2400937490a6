// Kiln::File over POSIX descriptors or Windows file handles: each Write is one unbuffered-in-user-space
// write through the OS cache, so a failure surfaces at the Write that caused it. Also the FileFaults seam.
#include "Kiln/File.h"

#include <atomic>
#include <string>

#include "Kiln/FileFaults.h"

#if defined(_WIN32)
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#else
#include <cerrno>
#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>
#endif

namespace Kiln {

namespace FileFaults {

namespace {
// Shared by all File objects and threads: the atomic increment gives each counted call its own
// number. The relaxed order used throughout puts nothing in order between these four variables, so
// arm the seam before the calls it is aimed at begin.
std::atomic<UInt64> gCalls{0};
std::atomic<UInt64> gFailAt{0};  // 0: disarmed
std::atomic<UInt64> gShortAt{0};  // 0: no call comes back short
// Means something only while gShortAt is non-zero.
std::atomic<UInt32> gShortBytes{0};
}  // namespace

// Numbers start at 1, so a stored 0 matches no call. After FailCall(3) two calls pass and the
// third fails; the fourth has gone past the number, so the failure comes once. A shortening armed
// earlier stays armed and is now counted from here.
void FailCall(UInt64 inCallNumber) {
    gCalls.store(0, std::memory_order_relaxed);
    gFailAt.store(inCallNumber, std::memory_order_relaxed);
}

// Zero bytes disarms, because FirstWriteCut uses 0 for "not cut". The shared count restarts, so an
// armed failure moves with it: FailCall(5) and then ShortenCall(2, 100) cuts the second call from
// here, if it is a Write, and fails the fifth.
void ShortenCall(UInt64 inCallNumber, UInt32 inBytes) {
    gCalls.store(0, std::memory_order_relaxed);
    gShortAt.store(inBytes == 0 ? 0 : inCallNumber, std::memory_order_relaxed);
    gShortBytes.store(inBytes, std::memory_order_relaxed);
}

UInt64 CallCount() { return gCalls.load(std::memory_order_relaxed); }

// Each call clears only its own arm, so both are needed.
void Reset() {
    FailCall(0);
    ShortenCall(0, 0);
}

}  // namespace FileFaults

namespace {

// True when this counted call is the armed one; one increment and a compare otherwise.
bool FaultInjected() {
    // fetch_add returns the count before this call, hence the + 1. Create, SetFilePointer and
    // Write ask this before any other check, so a call that is then refused for a closed file or a
    // bad argument has used up a number too. Close is not counted.
    const UInt64 number = FileFaults::gCalls.fetch_add(1, std::memory_order_relaxed) + 1;
    return number == FileFaults::gFailAt.load(std::memory_order_relaxed);
}

// What the counted call just made cuts its first system write to; 0 when it is not cut.
UInt32 FirstWriteCut() {
    // Reads the count without adding to it, so it must follow FaultInjected in the same Write, and
    // its answer belongs to that Write when no other counted call comes between. Only Write asks:
    // an armed number that falls on a Create or SetFilePointer cuts nothing.
    const UInt64 at = FileFaults::gShortAt.load(std::memory_order_relaxed);
    return at != 0 && FileFaults::gCalls.load(std::memory_order_relaxed) == at
               ? FileFaults::gShortBytes.load(std::memory_order_relaxed)
               : 0;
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
        // A used-up quota looks the same to the caller as a full disk.
        case ENOSPC:
        case EDQUOT:
            return kFileErrorNoSpace;
        case EINVAL:
            return kFileErrorInvalidArgument;
        // Whatever is not named above still becomes a negative status, so a failure cannot pass
        // for kFileOK.
        default:
            return kFileErrorIO;
    }
}

#else

// The negative status for a failed call's error code.
SInt32 StatusFromError(DWORD inError) {
    switch (inError) {
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND:
            return kFileErrorNotFound;
        case ERROR_FILE_EXISTS:
        case ERROR_ALREADY_EXISTS:
            return kFileErrorExists;
        case ERROR_ACCESS_DENIED:
        case ERROR_SHARING_VIOLATION:
        case ERROR_LOCK_VIOLATION:
        case ERROR_WRITE_PROTECT:
            return kFileErrorAccess;
        case ERROR_DISK_FULL:
        case ERROR_HANDLE_DISK_FULL:
            return kFileErrorNoSpace;
        // ERROR_NEGATIVE_SEEK is the answer to a move before the start; it gets the same status as
        // EINVAL from lseek.
        case ERROR_INVALID_PARAMETER:
        case ERROR_NEGATIVE_SEEK:
        case ERROR_INVALID_NAME:
            return kFileErrorInvalidArgument;
        default:
            return kFileErrorIO;
    }
}

#endif

}  // namespace

#if defined(_WIN32)

// The closed mark is INVALID_HANDLE_VALUE, not null: it is also what CreateFileW returns on
// failure.
File::File() : mHandle(INVALID_HANDLE_VALUE), mPosition(0) {}

bool File::IsOpen() const { return mHandle != INVALID_HANDLE_VALUE; }

#else

File::File() : mDescriptor(-1), mPosition(0) {}

// 0 is a valid descriptor, so only negative values mean closed.
bool File::IsOpen() const { return mDescriptor >= 0; }

#endif

// The status of Close is lost here; a caller that needs it must call Close itself first. On a file
// already closed this does nothing.
File::~File() { Close(); }

#if !defined(_WIN32)

// The arguments are checked before the old file is closed: a refused argument or an injected fault
// leaves a file that was open as it was, while a failed open leaves the object closed.
SInt32 File::Create(const quillon::UTF16String& inPath, FileAccessFlags::Type inAccess,
                    FileShareModeFlags::Type inShare, FileCreateDispositionFlags::Type inDisposition,
                    FileAttributesFlags::Type inAttributes, bool inWriteThrough) {
    if (FaultInjected()) return kFileErrorIO;
    // POSIX has no share modes or Windows attributes; other handles may always open the file.
    (void)inShare;
    (void)inAttributes;

    // O_CLOEXEC keeps the descriptor out of programs the process executes.
    int flags = O_CLOEXEC;
    switch (inAccess) {
        case FileAccessFlags::kRead: flags |= O_RDONLY; break;
        case FileAccessFlags::kWrite: flags |= O_WRONLY; break;
        case FileAccessFlags::kReadWrite: flags |= O_RDWR; break;
        default: return kFileErrorInvalidArgument;
    }
    switch (inDisposition) {
        // O_EXCL makes an existing file fail with EEXIST, reported as kFileErrorExists.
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
        // The mode counts only when the file is created, and the process's umask takes bits away
        // from it. An open interrupted by a signal is simply tried again.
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
    // lseek answers with the offset from the start whichever method was used: kFromEnd with -4 on
    // a 100-byte file gives 96. On failure the system's offset and mPosition both stay as they
    // were.
    const off_t position = ::lseek(mDescriptor, static_cast<off_t>(inOffset), whence);
    if (position < 0) return StatusFromErrno(errno);
    mPosition = static_cast<SInt64>(position);
    return kFileOK;
}

// outWritten is set on every path. A closed file is refused even for zero bytes, while a null
// inData is accepted when inCount is 0.
SInt32 File::Write(const void* inData, UInt32 inCount, UInt32& outWritten) {
    outWritten = 0;
    if (FaultInjected()) return kFileErrorIO;
    if (!IsOpen()) return kFileErrorNotOpen;
    if (inCount == 0) return kFileOK;
    if (!inData) return kFileErrorInvalidArgument;

    const char* bytes = static_cast<const char*>(inData);
    UInt32 done = 0;
    UInt32 cut = FirstWriteCut();
    while (done < inCount) {
        const UInt32 left = inCount - done;
        // The system may take fewer bytes than offered, so the loop offers the rest. With inCount
        // 1000 and a cut of 100, the first write is offered 100 bytes and the next 900; a cut of
        // 1000 or more changes nothing.
        const ssize_t result = ::write(mDescriptor, bytes + done, cut != 0 && cut < left ? cut : left);
        cut = 0;
        if (result < 0) {
            if (errno == EINTR) continue;
            const SInt32 status = StatusFromErrno(errno);
            // Bytes taken by earlier rounds are already in the file: if 600 of 1000 went out
            // before the disk filled, the caller gets kFileErrorNoSpace with outWritten 600.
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
    // Marked closed before the system call, so that even a failed close is not repeated by the
    // destructor or the next Create.
    mDescriptor = -1;
    mPosition = 0;
    // The descriptor is released even when close reports an error; retrying could close another's.
    if (::close(descriptor) != 0 && errno != EINTR) return StatusFromErrno(errno);
    return kFileOK;
}

#else

SInt32 File::Create(const quillon::UTF16String& inPath, FileAccessFlags::Type inAccess,
                    FileShareModeFlags::Type inShare, FileCreateDispositionFlags::Type inDisposition,
                    FileAttributesFlags::Type inAttributes, bool inWriteThrough) {
    if (FaultInjected()) return kFileErrorIO;

    DWORD access = 0;
    switch (inAccess) {
        case FileAccessFlags::kRead: access = GENERIC_READ; break;
        case FileAccessFlags::kWrite: access = GENERIC_WRITE; break;
        case FileAccessFlags::kReadWrite: access = GENERIC_READ | GENERIC_WRITE; break;
        default: return kFileErrorInvalidArgument;
    }
    DWORD share = 0;
    // The share bits combine; with neither set, other opens of the file are refused while this
    // handle is open.
    if (inShare & FileShareModeFlags::kShareRead) share |= FILE_SHARE_READ;
    if (inShare & FileShareModeFlags::kShareWrite) share |= FILE_SHARE_WRITE;
    DWORD disposition = 0;
    switch (inDisposition) {
        case FileCreateDispositionFlags::kCreateNew: disposition = CREATE_NEW; break;
        case FileCreateDispositionFlags::kCreateAlways: disposition = CREATE_ALWAYS; break;
        case FileCreateDispositionFlags::kOpenAlways: disposition = OPEN_ALWAYS; break;
        case FileCreateDispositionFlags::kOpenExisting: disposition = OPEN_EXISTING; break;
        default: return kFileErrorInvalidArgument;
    }
    (void)inAttributes;  // kNormal is the only attribute
    DWORD flags = FILE_ATTRIBUTE_NORMAL;
    if (inWriteThrough) flags |= FILE_FLAG_WRITE_THROUGH;

    // Refused as on every platform: a NUL would open a shorter name, an unpaired surrogate names no file
    // that other systems could hold.
    std::string checked;
    if (inPath.empty() || !quillon::ToUTF8(inPath, checked) || checked.find('\0') != std::string::npos)
        return kFileErrorInvalidArgument;
    // wchar_t is 16 bits wide on Windows, so the UTF-16 units carry over one for one; the UTF-8
    // text served only for the check.
    const std::wstring path(inPath.begin(), inPath.end());

    Close();
    HANDLE handle = CreateFileW(path.c_str(), access, share, nullptr, disposition, flags, nullptr);
    // Success is judged by the handle alone: CREATE_ALWAYS and OPEN_ALWAYS set
    // ERROR_ALREADY_EXISTS even when they succeed on an existing file.
    if (handle == INVALID_HANDLE_VALUE) return StatusFromError(GetLastError());
    mHandle = handle;
    mPosition = 0;
    return kFileOK;
}

SInt32 File::SetFilePointer(SInt64 inOffset, FilePointerMoveMethod::Type inMethod) {
    if (FaultInjected()) return kFileErrorIO;
    if (!IsOpen()) return kFileErrorNotOpen;
    DWORD method;
    switch (inMethod) {
        case FilePointerMoveMethod::kFromStart: method = FILE_BEGIN; break;
        case FilePointerMoveMethod::kFromCurrent: method = FILE_CURRENT; break;
        case FilePointerMoveMethod::kFromEnd: method = FILE_END; break;
        default: return kFileErrorInvalidArgument;
    }
    LARGE_INTEGER distance;
    distance.QuadPart = inOffset;
    LARGE_INTEGER position;
    position.QuadPart = 0;
    // A move before the start is refused by the system and leaves the pointer where it was.
    if (!::SetFilePointerEx(static_cast<HANDLE>(mHandle), distance, &position, method))
        return StatusFromError(GetLastError());
    mPosition = position.QuadPart;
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
    UInt32 cut = FirstWriteCut();
    while (done < inCount) {
        const UInt32 left = inCount - done;
        DWORD written = 0;
        // The handle was opened without FILE_FLAG_OVERLAPPED, so the call returns when the write
        // is done and written is then final.
        const BOOL wrote = ::WriteFile(static_cast<HANDLE>(mHandle), bytes + done, cut != 0 && cut < left ? cut : left,
                                       &written, nullptr);
        cut = 0;
        if (!wrote) {
            const SInt32 status = StatusFromError(GetLastError());
            // As on POSIX, a failure still reports what earlier rounds wrote, and mPosition moves
            // by the same amount.
            outWritten = done;
            mPosition += done;
            return status;
        }
        // A synchronous write to a file takes everything or fails; a zero count would only spin.
        if (written == 0) {
            outWritten = done;
            mPosition += done;
            return kFileErrorNoSpace;
        }
        done += written;
    }
    outWritten = done;
    mPosition += done;
    return kFileOK;
}

SInt32 File::Close() {
    if (!IsOpen()) return kFileErrorNotOpen;
    HANDLE handle = static_cast<HANDLE>(mHandle);
    // Cleared first, so that a handle value the system may hand out again is not closed twice.
    mHandle = INVALID_HANDLE_VALUE;
    mPosition = 0;
    if (!::CloseHandle(handle)) return StatusFromError(GetLastError());
    return kFileOK;
}

#endif

}  // namespace Kiln
