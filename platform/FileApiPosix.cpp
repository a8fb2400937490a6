// The writer's file API over POSIX, with the effects the writer relies on, plus its fault seam.
#if !defined(_WIN32)

#include "platform/FileApi.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <fcntl.h>
#include <initializer_list>
#include <memory>
#include <new>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#if defined(__linux__)
#include <linux/magic.h>
#endif
#include <sys/types.h>
#include <sys/uio.h>
#include <unistd.h>

#include "platform/UringWrite.h"
#include "quillon/String.h"


namespace {

// What a HANDLE points to.
struct PosixFile {
    int fd;
    bool direct;  // O_DIRECT took effect; false where the filesystem refused it
    // For WriteGatheredWhile, made at its first call; none where the kernel refused one.
    std::unique_ptr<UringWrite> ring = nullptr;
    bool ringRefused = false;
};

// The file behind a handle; null (errno EBADF) for a null or invalid handle.
PosixFile* FromHandle(HANDLE inFile) {
    if (inFile == nullptr || inFile == INVALID_HANDLE_VALUE) {
        errno = EBADF;
        return nullptr;
    }
    return static_cast<PosixFile*>(inFile);
}

// The NUL-terminated UTF-16 path as UTF-8; false for an empty path or an unpaired surrogate.
bool PathFromUnits(const WCHAR* inPath, std::string& outPath) {
    if (inPath == nullptr || inPath[0] == 0) {
        errno = ENOENT;
        return false;
    }
    quillon::UTF16String units;
    for (const WCHAR* unit = inPath; *unit != 0; ++unit) units.push_back(*unit);
    if (!quillon::ToUTF8(units, outPath)) {
        errno = EINVAL;
        return false;
    }
    return true;
}

// lseek's origin for a move method; -1 for an unknown method.
int WhenceFromMethod(DWORD inMethod) {
    switch (inMethod) {
        case 0: return SEEK_SET;
        case 1: return SEEK_CUR;
        case 2: return SEEK_END;
        default: return -1;
    }
}

// open(2)'s access flags for a Windows access mask; false for one the writer never asks for.
bool AccessFlags(DWORD inAccess, int& outFlags) {
    const DWORD access = inAccess & (GENERIC_READ | GENERIC_WRITE);
    if (access == (GENERIC_READ | GENERIC_WRITE)) {
        outFlags = O_RDWR;
    } else if (access == GENERIC_WRITE) {
        outFlags = O_WRONLY;
    } else if (access == GENERIC_READ) {
        outFlags = O_RDONLY;
    } else {
        errno = EINVAL;
        return false;
    }
    return true;
}

// Opens inPath as a handle, switching direct I/O on after the open with FILE_FLAG_NO_BUFFERING: opening
// with O_DIRECT on a filesystem that refuses it fails only after the file exists. Where it is refused
// the ordinary handle is kept; the writer's aligned writes then go through the cache, still correctly.
HANDLE OpenHandle(const char* inPath, int inFlags, DWORD inFileFlags) {
    // Allocated first, so no failure can come between creating the file and returning its handle.
    PosixFile* file = new (std::nothrow) PosixFile{-1, false};
    if (file == nullptr) {
        errno = ENOMEM;
        return INVALID_HANDLE_VALUE;
    }
    do {
        file->fd = ::open(inPath, inFlags | O_CLOEXEC, 0666);
    } while (file->fd < 0 && errno == EINTR);
    if (file->fd < 0) {
        const int error = errno;
        delete file;
        errno = error;
        return INVALID_HANDLE_VALUE;
    }
    if (inFlags & O_NONBLOCK) {
        const int status = ::fcntl(file->fd, F_GETFL);
        if (status >= 0) ::fcntl(file->fd, F_SETFL, status & ~O_NONBLOCK);
    }
    if (inFileFlags & FILE_FLAG_NO_BUFFERING) {
        const int status = ::fcntl(file->fd, F_GETFL);
        file->direct = status >= 0 && ::fcntl(file->fd, F_SETFL, status | O_DIRECT) == 0;
    }
    return file;
}

}  // namespace

HANDLE CreateFileW(const WCHAR* inPath, DWORD inAccess, DWORD inShare, SECURITY_ATTRIBUTES* inSecurity,
                   DWORD inDisposition, DWORD inFlags, HANDLE inTemplate) {
    // POSIX has no share modes: other handles may always read and write the file, as the writer asks.
    (void)inShare;
    (void)inSecurity;
    (void)inTemplate;

    std::string path;
    if (!PathFromUnits(inPath, path)) return INVALID_HANDLE_VALUE;
    int flags = 0;
    if (!AccessFlags(inAccess, flags)) return INVALID_HANDLE_VALUE;
    if (inDisposition == CREATE_NEW) {
        // O_EXCL never replaces a file and never follows a symlink at the path, dangling or not.
        flags |= O_CREAT | O_EXCL;
    } else if (inDisposition != OPEN_EXISTING) {
        errno = EINVAL;
        return INVALID_HANDLE_VALUE;
    } else {
        // A FIFO or a device at the path must not hold the open up (repair and check open what they
        // are given); the flag goes again once the file is open.
        flags |= O_NONBLOCK;
    }
    return OpenHandle(path.c_str(), flags, inFlags);
}

namespace {

// What a loop that writes everything left does after one write: go on, try again, or give up.
enum class Step { kProgress, kAgain, kFailed };
Step StepOf(ssize_t inResult) {
    if (inResult > 0) return Step::kProgress;
    if (inResult < 0 && errno == EINTR) return Step::kAgain;
    // No progress and no error: a full disk, rather than a reason to spin.
    if (inResult == 0) errno = ENOSPC;
    return Step::kFailed;
}

constexpr DWORD kMaxPieces = 16;

// Writes all of inCount bytes at the file pointer, over partial counts and interruptions. A first cut
// that is not 0 limits the first write: the fault seam's short count.
bool WriteAll(int inFd, const char* inBytes, DWORD inCount, DWORD inFirstCut = 0) {
    DWORD done = 0;
    while (done < inCount) {
        const DWORD left = inCount - done;
        const ssize_t result = ::write(inFd, inBytes + done, inFirstCut != 0 && inFirstCut < left ? inFirstCut : left);
        const Step step = StepOf(result);
        if (step == Step::kAgain) continue;
        if (step == Step::kFailed) return false;
        inFirstCut = 0;
        done += static_cast<DWORD>(result);
    }
    return true;
}

// The first inBytes of the used pieces of inVector, as pieces of outCut; how many.
int FirstBytes(const iovec* inVector, int inUsed, std::size_t inBytes, iovec* outCut) {
    int count = 0;
    for (; count < inUsed && inBytes != 0; ++count) {
        outCut[count] = inVector[count];
        if (outCut[count].iov_len > inBytes) outCut[count].iov_len = inBytes;
        inBytes -= outCut[count].iov_len;
    }
    return count;
}

// The pieces that are not empty as a vector for pwritev; how many (-1, errno EINVAL: too many).
int VectorOf(const GatherPiece* inPieces, DWORD inCount, iovec* outVector) {
    if (inCount > kMaxPieces) {
        errno = EINVAL;
        return -1;
    }
    int used = 0;
    for (DWORD i = 0; i < inCount; ++i) {
        if (inPieces[i].size == 0) continue;
        outVector[used].iov_base = const_cast<void*>(inPieces[i].data);
        outVector[used].iov_len = inPieces[i].size;
        ++used;
    }
    return used;
}

// Moves the vector's start past inBytes written.
void Advance(iovec*& ioNext, int& ioUsed, std::size_t inBytes) {
    while (inBytes != 0) {
        if (inBytes >= ioNext->iov_len) {
            inBytes -= ioNext->iov_len;
            ++ioNext;
            --ioUsed;
        } else {
            ioNext->iov_base = static_cast<char*>(ioNext->iov_base) + inBytes;
            ioNext->iov_len -= inBytes;
            inBytes = 0;
        }
    }
}

// Writes the vector at inOffset with pwritev, over partial counts and interruptions. A first cut that
// is not 0 limits the first pwritev: the fault seam's short count.
bool WriteVectorAt(int inFd, std::uint64_t inOffset, iovec* inVector, int inUsed, DWORD inFirstCut = 0) {
    iovec* next = inVector;
    int used = inUsed;
    while (used > 0) {
        iovec cut[kMaxPieces];
        const bool shortened = inFirstCut != 0;
        const int count = shortened ? FirstBytes(next, used, inFirstCut, cut) : used;
        const ssize_t result = ::pwritev(inFd, shortened ? cut : next, count, static_cast<off_t>(inOffset));
        const Step step = StepOf(result);
        if (step == Step::kAgain) continue;
        if (step == Step::kFailed) return false;
        inFirstCut = 0;
        inOffset += static_cast<std::uint64_t>(result);
        Advance(next, used, static_cast<std::size_t>(result));
    }
    return true;
}


}  // namespace

BOOL WriteFile(HANDLE inFile, const void* inData, DWORD inCount, DWORD* outWritten, OVERLAPPED* inOverlapped) {
    const bool fail = FileFaults::ShouldFail();
    PosixFile* file = FromHandle(inFile);
    if (file == nullptr) return 0;
    if (inOverlapped != nullptr || (inData == nullptr && inCount != 0)) {
        errno = EINVAL;
        return 0;
    }
    if (fail) {
        // A write that runs out of room part way: some bytes reach the file, then the error.
        const DWORD partial = FileFaults::PartialBytes() < inCount ? FileFaults::PartialBytes() : inCount;
        WriteAll(file->fd, static_cast<const char*>(inData), partial);
        errno = ENOSPC;
        return 0;
    }
    FileFaults::Journal* journal = FileFaults::CurrentJournal();
    const off_t at = journal != nullptr ? ::lseek(file->fd, 0, SEEK_CUR) : 0;
    if (!WriteAll(file->fd, static_cast<const char*>(inData), inCount, FileFaults::ShortBytes())) return 0;
    if (journal != nullptr) journal->Wrote(inFile, static_cast<std::uint64_t>(at), inData, inCount);
    if (outWritten != nullptr) *outWritten = inCount;
    return 1;
}

namespace {

void JournalGathered(HANDLE inFile, std::uint64_t inOffset, const GatherPiece* inPieces, DWORD inCount) {
    if (FileFaults::Journal* journal = FileFaults::CurrentJournal()) {
        for (DWORD i = 0; i < inCount; ++i) {
            journal->Wrote(inFile, inOffset, inPieces[i].data, inPieces[i].size);
            inOffset += inPieces[i].size;
        }
    }
}

// The ring of the handle, made at its first asking; null where the kernel or the fault seam refuses it.
UringWrite* RingOf(PosixFile& ioFile) {
    if (ioFile.ring == nullptr && !ioFile.ringRefused) {
        if (!FileFaults::WriteInFlightRefused()) {
            const int error = errno;
            ioFile.ring = UringWrite::Create();
            errno = error;
        }
        ioFile.ringRefused = ioFile.ring == nullptr;
    }
    return ioFile.ring.get();
}

// WriteGathered's body, after the fault seam's say (inFail); inWork, when given, runs while the write
// is in flight where the handle has a ring, else before the write.
BOOL Gathered(bool inFail, HANDLE inFile, std::uint64_t inOffset, const GatherPiece* inPieces, DWORD inCount,
              DWORD* outWritten, void (*inWork)(void*), void* inContext) {
    PosixFile* file = FromHandle(inFile);
    if (file == nullptr) return 0;
    if (inPieces == nullptr && inCount != 0) {
        errno = EINVAL;
        return 0;
    }
    std::uint64_t total = 0;
    for (DWORD i = 0; i < inCount; ++i) total += inPieces[i].size;
    iovec vector[kMaxPieces];
    const int used = total > 0xFFFFFFFFu ? -1 : VectorOf(inPieces, inCount, vector);
    if (used < 0) {
        errno = EINVAL;
        return 0;
    }
    // A failing write writes the seam's partial bytes first; a shortened one only its cut at first.
    const std::uint64_t first = inFail ? std::min<std::uint64_t>(FileFaults::PartialBytes(), total)
                                       : (FileFaults::ShortBytes() != 0 ? std::min<std::uint64_t>(FileFaults::ShortBytes(), total) : total);
    iovec head[kMaxPieces];
    const int headUsed = FirstBytes(vector, used, static_cast<std::size_t>(first), head);
    UringWrite* ring = inWork != nullptr && headUsed > 0 ? RingOf(*file) : nullptr;
    if (ring != nullptr && !ring->Submit(file->fd, head, headUsed, inOffset)) {
        // Its entry would go with the next submission, pointing at this call's vector: the handle
        // writes synchronously from now on.
        const int error = errno;
        file->ring.reset();
        file->ringRefused = true;
        errno = error;
        ring = nullptr;
    }
    long done = 0;
    if (ring != nullptr) {
        inWork(inContext);
        done = ring->Wait();
        // An interrupted write is written again, below, as a short one would be continued.
        if (done == -EINTR || done == -EAGAIN) done = 0;
        if (done < 0 && !inFail) {
            errno = static_cast<int>(-done);
            return 0;
        }
    } else {
        if (inWork != nullptr) inWork(inContext);
        if (inFail) WriteVectorAt(file->fd, inOffset, head, headUsed);
        done = inFail ? 0 : -1;
    }
    if (inFail) {
        // The seam's failure, reported as the write completes.
        errno = ENOSPC;
        return 0;
    }
    if (done < 0) {
        if (!WriteVectorAt(file->fd, inOffset, vector, used, FileFaults::ShortBytes())) return 0;
    } else {
        // A write in flight that came back short is completed synchronously.
        iovec* next = vector;
        int left = used;
        Advance(next, left, static_cast<std::size_t>(done));
        if (!WriteVectorAt(file->fd, inOffset + static_cast<std::uint64_t>(done), next, left)) return 0;
    }
    JournalGathered(inFile, inOffset, inPieces, inCount);
    if (outWritten != nullptr) *outWritten = static_cast<DWORD>(total);
    return 1;
}

}  // namespace

BOOL WriteGathered(HANDLE inFile, std::uint64_t inOffset, const GatherPiece* inPieces, DWORD inCount,
                   DWORD* outWritten) {
    const bool fail = FileFaults::ShouldFail();
    return Gathered(fail, inFile, inOffset, inPieces, inCount, outWritten, nullptr, nullptr);
}

BOOL WriteGatheredWhile(HANDLE inFile, std::uint64_t inOffset, const GatherPiece* inPieces, DWORD inCount,
                        DWORD* outWritten, void (*inWork)(void*), void* inContext) {
    const bool fail = FileFaults::ShouldFail();
    return Gathered(fail, inFile, inOffset, inPieces, inCount, outWritten, inWork, inContext);
}

BOOL SetFilePointerEx(HANDLE inFile, LARGE_INTEGER inDistance, LARGE_INTEGER* outPosition, DWORD inMethod) {
    if (FileFaults::ShouldFail()) {
        errno = ENOSPC;
        return 0;
    }
    PosixFile* file = FromHandle(inFile);
    if (file == nullptr) return 0;
    const int whence = WhenceFromMethod(inMethod);
    if (whence < 0) {
        errno = EINVAL;
        return 0;
    }
    const off_t position = ::lseek(file->fd, static_cast<off_t>(inDistance.QuadPart), whence);
    if (position < 0) return 0;
    if (outPosition != nullptr) outPosition->QuadPart = static_cast<std::int64_t>(position);
    return 1;
}

DWORD SetFilePointer(HANDLE inFile, LONG inDistance, LONG* ioDistanceHigh, DWORD inMethod) {
    if (FileFaults::ShouldFail()) {
        errno = ENOSPC;
        return INVALID_SET_FILE_POINTER;
    }
    PosixFile* file = FromHandle(inFile);
    if (file == nullptr) return INVALID_SET_FILE_POINTER;
    const int whence = WhenceFromMethod(inMethod);
    if (whence < 0) {
        errno = EINVAL;
        return INVALID_SET_FILE_POINTER;
    }

    // Without a high part the distance is a signed 32-bit value; with one, the two halves form 64 bits.
    std::int64_t distance = inDistance;
    if (ioDistanceHigh != nullptr) {
        distance = static_cast<std::int64_t>((static_cast<std::uint64_t>(static_cast<DWORD>(*ioDistanceHigh)) << 32) |
                                             static_cast<DWORD>(inDistance));
    }

    // The target is found first so that a refused move leaves the pointer where it was.
    std::int64_t base = 0;
    if (whence == SEEK_CUR) {
        const off_t current = ::lseek(file->fd, 0, SEEK_CUR);
        if (current < 0) return INVALID_SET_FILE_POINTER;
        base = current;
    } else if (whence == SEEK_END) {
        struct stat info {};
        if (::fstat(file->fd, &info) != 0) return INVALID_SET_FILE_POINTER;
        base = info.st_size;
    }
    std::int64_t target = 0;
    if (__builtin_add_overflow(base, distance, &target) || target < 0 ||
        (ioDistanceHigh == nullptr && target > static_cast<std::int64_t>(UINT32_MAX))) {
        errno = EINVAL;
        return INVALID_SET_FILE_POINTER;
    }
    if (::lseek(file->fd, static_cast<off_t>(target), SEEK_SET) < 0) return INVALID_SET_FILE_POINTER;
    if (ioDistanceHigh != nullptr) *ioDistanceHigh = static_cast<LONG>(static_cast<std::uint64_t>(target) >> 32);
    return static_cast<DWORD>(static_cast<std::uint64_t>(target) & 0xFFFFFFFFu);
}

BOOL CloseHandle(HANDLE inFile) {
    PosixFile* file = FromHandle(inFile);
    if (file == nullptr) return 0;
    // Linux releases the descriptor even when close reports an error, so the handle is gone either way.
    const int result = ::close(file->fd);
    const int error = errno;
    delete file;
    if (result != 0 && error != EINTR) {
        errno = error;
        return 0;
    }
    return 1;
}

BOOL ReadFile(HANDLE inFile, void* outData, DWORD inCount, DWORD* outRead, OVERLAPPED* inOverlapped) {
    PosixFile* file = FromHandle(inFile);
    if (file == nullptr) return 0;
    if (inOverlapped != nullptr || (outData == nullptr && inCount != 0)) {
        errno = EINVAL;
        return 0;
    }
    char* bytes = static_cast<char*>(outData);
    DWORD done = 0;
    while (done < inCount) {
        const ssize_t result = ::read(file->fd, bytes + done, inCount - done);
        if (result < 0) {
            if (errno == EINTR) continue;
            return 0;
        }
        if (result == 0) break;  // end of file
        done += static_cast<DWORD>(result);
    }
    if (outRead != nullptr) *outRead = done;
    return 1;
}

BOOL GetFileSizeEx(HANDLE inFile, LARGE_INTEGER* outSize) {
    PosixFile* file = FromHandle(inFile);
    if (file == nullptr || outSize == nullptr) return 0;
    struct stat info {};
    if (::fstat(file->fd, &info) != 0) return 0;
    outSize->QuadPart = static_cast<std::int64_t>(info.st_size);
    return 1;
}

BOOL SetEndOfFile(HANDLE inFile) {
    PosixFile* file = FromHandle(inFile);
    if (file == nullptr) return 0;
    const off_t position = ::lseek(file->fd, 0, SEEK_CUR);
    if (position < 0) return 0;
    int result;
    do {
        result = ::ftruncate(file->fd, position);
    } while (result != 0 && errno == EINTR);
    if (result != 0) return 0;
    if (FileFaults::Journal* journal = FileFaults::CurrentJournal())
        journal->Cut(inFile, static_cast<std::uint64_t>(position));
    return 1;
}

BOOL FlushFileBuffers(HANDLE inFile) {
    if (FileFaults::ShouldFail()) {
        errno = EIO;
        return 0;
    }
    PosixFile* file = FromHandle(inFile);
    if (file == nullptr) return 0;
    int result;
    do {
        result = ::fdatasync(file->fd);
    } while (result != 0 && errno == EINTR);
    if (result != 0) return 0;
    if (FileFaults::Journal* journal = FileFaults::CurrentJournal()) journal->Flushed(inFile);
    return 1;
}

HANDLE ReOpenFile(HANDLE inFile, DWORD inAccess, DWORD inShare, DWORD inFlags) {
    (void)inShare;
    PosixFile* file = FromHandle(inFile);
    int flags = 0;
    if (file == nullptr || !AccessFlags(inAccess, flags)) return INVALID_HANDLE_VALUE;
    // The descriptor's own link opens the same file again, renamed or unlinked as it may be, with an
    // open file of its own: the first handle keeps its flags.
    const HANDLE reopened = OpenHandle(("/proc/self/fd/" + std::to_string(file->fd)).c_str(), flags, inFlags);
    if (reopened != INVALID_HANDLE_VALUE) return reopened;
    // Without /proc, or where the file's mode no longer grants the access (a host's umask, a chmod
    // during the recording): the same open file through a second descriptor, when it was opened with
    // that access. The two share their flags, so direct I/O is switched as this handle asks.
    const int refused = errno;
    const int status = ::fcntl(file->fd, F_GETFL);
    const int had = status & O_ACCMODE;
    const int wants = flags & O_ACCMODE;
    if (status < 0 || (had != O_RDWR && had != wants)) {
        errno = refused;
        return INVALID_HANDLE_VALUE;
    }
    PosixFile* again = new (std::nothrow) PosixFile{::fcntl(file->fd, F_DUPFD_CLOEXEC, 0), false};
    if (again == nullptr || again->fd < 0) {
        delete again;
        errno = refused;
        return INVALID_HANDLE_VALUE;
    }
    again->direct = (inFlags & FILE_FLAG_NO_BUFFERING) != 0;
    if (::fcntl(again->fd, F_SETFL, again->direct ? status | O_DIRECT : status & ~O_DIRECT) != 0) {
        // Refused direct I/O leaves a cached handle, which still writes correctly, as OpenHandle keeps
        // it; a cached handle that cannot be had is no handle.
        if (!again->direct) {
            ::close(again->fd);
            delete again;
            errno = refused;
            return INVALID_HANDLE_VALUE;
        }
        again->direct = false;
    }
    return again;
}

std::uint64_t FileSizeLimit() {
    struct rlimit limit {};
    if (::getrlimit(RLIMIT_FSIZE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return UINT64_MAX;
    return static_cast<std::uint64_t>(limit.rlim_cur);
}

BOOL FlushDirectoryOf(const WCHAR* inPath) {
    std::string path;
    if (!PathFromUnits(inPath, path)) return 0;
    const std::size_t slash = path.find_last_of('/');
    const std::string directory = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    int fd;
    do {
        fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return 0;
    int result;
    do {
        result = ::fsync(fd);
    } while (result != 0 && errno == EINTR);
    ::close(fd);
    return result == 0 ? 1 : 0;
}

#if defined(__linux__)
namespace {
// fallocate(2), again after an interruption: 0, or -1 with errno set.
int Fallocate(int inFd, int inMode, std::uint64_t inOffset, std::uint64_t inLength) {
    int result;
    do {
        result = ::fallocate(inFd, inMode, static_cast<off_t>(inOffset), static_cast<off_t>(inLength));
    } while (result != 0 && errno == EINTR);
    return result;
}
}  // namespace
#endif

BOOL SetFileAllocation(HANDLE inFile, std::uint64_t inBytes, std::uint64_t inAhead, std::uint64_t* outBytes) {
    if (FileFaults::ShouldFail()) {
        errno = ENOSPC;
        return 0;
    }
    PosixFile* file = FromHandle(inFile);
    if (file == nullptr || outBytes == nullptr) return 0;
    if (FileFaults::AllocationRefused()) {
        errno = EOPNOTSUPP;
        return 0;
    }
#if defined(__linux__)
    // Only the room behind the end is asked for: what lies before it is the file's already.
    struct stat info {};
    if (::fstat(file->fd, &info) != 0) return 0;
    const auto length = static_cast<std::uint64_t>(info.st_size);
    for (const std::uint64_t bytes : {inAhead, inBytes}) {
        if (bytes <= length) {
            *outBytes = bytes;
            return 1;
        }
        if (Fallocate(file->fd, FALLOC_FL_KEEP_SIZE, length, bytes - length) == 0) {
            *outBytes = bytes;
            return 1;
        }
        if (errno != ENOSPC && errno != EDQUOT) return 0;
    }
    return 0;
#else
    (void)inBytes, (void)inAhead;
    errno = EOPNOTSUPP;
    return 0;
#endif
}

BOOL AllocationClearsPages(HANDLE inFile) {
    PosixFile* file = FromHandle(inFile);
    if (file == nullptr) return 0;
#if defined(__linux__)
    struct statfs info {};
    return ::fstatfs(file->fd, &info) == 0 && info.f_type == TMPFS_MAGIC;
#else
    return 0;
#endif
}

BOOL HoldRoomApart(HANDLE inFile, std::uint64_t inHeld, std::uint64_t inBytes, std::uint64_t inAhead,
                   std::uint64_t* outBytes) {
    if (FileFaults::ShouldFail()) {
        errno = ENOSPC;
        return 0;
    }
    PosixFile* file = FromHandle(inFile);
    if (file == nullptr || outBytes == nullptr) return 0;
#if defined(__linux__)
    for (const std::uint64_t bytes : {inAhead, inBytes}) {
        if (bytes <= inHeld) {
            *outBytes = inHeld;
            return 1;
        }
        if (Fallocate(file->fd, FALLOC_FL_KEEP_SIZE, kRoomApartAt + inHeld, bytes - inHeld) == 0) {
            *outBytes = bytes;
            return 1;
        }
        if (errno != ENOSPC && errno != EDQUOT) return 0;
    }
    return 0;
#else
    (void)inHeld, (void)inBytes, (void)inAhead;
    errno = EOPNOTSUPP;
    return 0;
#endif
}

BOOL ReleaseRoomApart(HANDLE inFile) {
    PosixFile* file = FromHandle(inFile);
    if (file == nullptr) return 0;
#if defined(__linux__)
    const int error = errno;
    const int result = Fallocate(file->fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, kRoomApartAt, kRoomApartAt - 1);
    if (result == 0) errno = error;
    return result == 0;
#else
    return 0;
#endif
}

BOOL DeleteFileW(const WCHAR* inPath) {
    std::string path;
    if (!PathFromUnits(inPath, path)) return 0;
    return ::unlink(path.c_str()) == 0 ? 1 : 0;
}

void DebugBreak() { std::raise(SIGTRAP); }

#endif  // !_WIN32
