// The file API the writer calls, by its Windows names. On Windows these are the system's own, with the
// fault seam in front of the writes and positionings; elsewhere FileApiPosix.cpp provides them with the
// effects the writer relies on.
#pragma once

#include <cstdint>
#include <initializer_list>

#if defined(_WIN32)
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#else

using HANDLE = void*;
using DWORD = std::uint32_t;
using LONG = std::int32_t;
using BOOL = int;
using WCHAR = unsigned short;

union LARGE_INTEGER {
    struct {
        DWORD LowPart;
        LONG HighPart;
    } u;
    std::int64_t QuadPart;
};

struct SECURITY_ATTRIBUTES;
struct OVERLAPPED;

#define INVALID_HANDLE_VALUE (reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(-1)))

constexpr DWORD GENERIC_READ = 0x80000000u;
constexpr DWORD GENERIC_WRITE = 0x40000000u;
constexpr DWORD FILE_SHARE_READ = 0x1u;
constexpr DWORD FILE_SHARE_WRITE = 0x2u;
constexpr DWORD CREATE_NEW = 1u;
constexpr DWORD OPEN_EXISTING = 3u;
constexpr DWORD FILE_FLAG_NO_BUFFERING = 0x20000000u;
constexpr DWORD FILE_BEGIN = 0u;
constexpr DWORD INVALID_SET_FILE_POINTER = 0xFFFFFFFFu;

// Creates or opens a file. CREATE_NEW never replaces or follows anything at the path.
// FILE_FLAG_NO_BUFFERING writes past the OS cache where the filesystem allows it.
HANDLE CreateFileW(const WCHAR* inPath, DWORD inAccess, DWORD inShare, SECURITY_ATTRIBUTES* inSecurity,
                   DWORD inDisposition, DWORD inFlags, HANDLE inTemplate);
// Writes the whole count at the file pointer (retrying partial writes). Non-zero on success.
BOOL WriteFile(HANDLE inFile, const void* inData, DWORD inCount, DWORD* outWritten, OVERLAPPED* inOverlapped);
// Moves the file pointer. Non-zero on success.
BOOL SetFilePointerEx(HANDLE inFile, LARGE_INTEGER inDistance, LARGE_INTEGER* outPosition, DWORD inMethod);
// Moves the file pointer; INVALID_SET_FILE_POINTER on failure.
DWORD SetFilePointer(HANDLE inFile, LONG inDistance, LONG* ioDistanceHigh, DWORD inMethod);
BOOL CloseHandle(HANDLE inFile);
// Reads up to inCount bytes at the file pointer; *outRead is 0 at the end of the file. Non-zero on success.
BOOL ReadFile(HANDLE inFile, void* outData, DWORD inCount, DWORD* outRead, OVERLAPPED* inOverlapped);
// The file's length. Non-zero on success.
BOOL GetFileSizeEx(HANDLE inFile, LARGE_INTEGER* outSize);
// Cuts or extends the file to the file pointer. Non-zero on success.
BOOL SetEndOfFile(HANDLE inFile);
// Removes a file; non-zero on success.
BOOL DeleteFileW(const WCHAR* inPath);
// Writes the pieces, in order, as one gathered write at absolute offset inOffset, retrying partial
// writes; the file pointer is not used. Non-zero when every byte was written.
struct GatherPiece {
    const void* data;
    DWORD size;
};
BOOL WriteGathered(HANDLE inFile, std::uint64_t inOffset, const GatherPiece* inPieces, DWORD inCount,
                   DWORD* outWritten);
// WriteGathered, with inWork(inContext) run while the write is in flight (io_uring), and returning when
// both are done. Where the kernel refuses a ring the work runs first and the write follows synchronously.
// A write in flight that fails is reported when it completes; inWork has run whenever the result is
// non-zero. One call of the fault seam, as WriteGathered.
BOOL WriteGatheredWhile(HANDLE inFile, std::uint64_t inOffset, const GatherPiece* inPieces, DWORD inCount,
                        DWORD* outWritten, void (*inWork)(void*), void* inContext);
// Writes the file's data in the OS cache and the device's volatile cache to the device. Non-zero on success.
BOOL FlushFileBuffers(HANDLE inFile);
// A second handle on the file behind inFile, whatever has become of its path, with inAccess and inFlags
// of its own (0: through the cache). INVALID_HANDLE_VALUE on failure.
HANDLE ReOpenFile(HANDLE inFile, DWORD inAccess, DWORD inShare, DWORD inFlags);
// Makes the file's allocation inAhead bytes when the disk has them, else at least inBytes, without
// changing its length: the room stays behind the end (on Windows, SetFileInformationByHandle with
// FileAllocationInfo). Non-zero on success (*outBytes: the allocation made); 0 on a full disk, or with
// errno EOPNOTSUPP where the filesystem cannot preallocate.
BOOL SetFileAllocation(HANDLE inFile, std::uint64_t inBytes, std::uint64_t inAhead, std::uint64_t* outBytes);
// True where allocating room clears its pages (a memory filesystem): room taken behind the end there
// costs as much as the write that later fills it, and is held apart instead.
BOOL AllocationClearsPages(HANDLE inFile);
// Where the room held apart begins: far behind any data a memory filesystem holds, yet near enough that
// the file's page-cache tree stays as shallow as for a file of 2 TiB (every page the data adds is
// inserted through it; at 2^60 it was nine levels deep, and inserting a page cost twice the floor's).
constexpr std::uint64_t kRoomApartAt = 1ull << 41;
// Makes the room held apart from the file's data, at kRoomApartAt and without changing its length,
// inAhead bytes when the disk has them, else at least inBytes; inHeld is what is held already. Non-zero
// on success (*outBytes: the room now held); 0 on a full disk. Counted by the fault seam.
BOOL HoldRoomApart(HANDLE inFile, std::uint64_t inHeld, std::uint64_t inBytes, std::uint64_t inAhead,
                   std::uint64_t* outBytes);
// Gives the room held apart back to the disk, errno kept on success. Non-zero on success.
BOOL ReleaseRoomApart(HANDLE inFile);
// Stops in an attached debugger.
void DebugBreak();
// The largest file this process may write (RLIMIT_FSIZE); UINT64_MAX without a limit. A write past it
// fails with EFBIG, or raises SIGXFSZ.
std::uint64_t FileSizeLimit();
// Writes the directory entry of the file at inPath to the device (fsync of its directory), so that a
// new file's name survives a power loss as its data does. Non-zero on success.
BOOL FlushDirectoryOf(const WCHAR* inPath);

#endif

namespace FileFaults {

// Test seam over WriteFile, WriteGathered, SetFilePointer, SetFilePointerEx, FlushFileBuffers and
// SetFileAllocation, per thread: counts every such call of the calling thread; the call whose 1-based
// number is inCallNumber fails as a full disk would. 0 disarms. Arming resets the count.
void FailCall(std::uint64_t inCallNumber);
// Makes every call from the 1-based inCallNumber on fail, as a device that went away would. Resets the count.
void FailFrom(std::uint64_t inCallNumber);
// Makes inCount calls from inCallNumber on fail, and then succeed again, as a disk that fills and is
// freed again. A failing write first really writes its first inPartialBytes bytes (as a write that
// ran out of room part way), a multiple of the disk block for unbuffered handles. Resets the count.
void FailCalls(std::uint64_t inCallNumber, std::uint64_t inCount, std::uint32_t inPartialBytes = 0);
// Makes the write whose 1-based call number is inCallNumber come back short once: its first system
// write takes only inBytes (a multiple of the disk block for unbuffered handles), as a write cut short
// by a signal or by the disk's end does, and its loop completes it with the next system write. The call
// succeeds. 0 disarms. Windows, whose synchronous writes take all or fail, writes it whole. Resets the
// count; calls armed to fail stay armed.
void ShortenCall(std::uint64_t inCallNumber, std::uint32_t inBytes);
// Runs inHook(call number, inContext) at the start of every counted call, before it is done or failed;
// a crash test stops the process there. Null removes it.
using CallHook = void (*)(std::uint64_t inCallNumber, void* inContext);
void SetCallHook(CallHook inHook, void* inContext);
// Makes SetFileAllocation answer as on a filesystem that cannot preallocate (counted as before). Reset
// ends it.
void RefuseAllocation(bool inRefuse);
// Internal: true while RefuseAllocation is on.
bool AllocationRefused();
// Makes handles that have not written in flight yet answer as a kernel that refuses asynchronous
// writes (io_uring_setup in a sandbox): WriteGatheredWhile then writes synchronously. Reset ends it.
void RefuseWriteInFlight(bool inRefuse);
// Internal: true while RefuseWriteInFlight is on.
bool WriteInFlightRefused();
// Makes sinks that have no helper thread yet answer as where no thread can be created: the work beside
// a synchronous write runs on the calling thread before it. Reset ends it.
void RefuseHelperThread(bool inRefuse);
// Internal: true while RefuseHelperThread is on.
bool HelperThreadRefused();
// Makes the ring of a write in flight fail as io_uring_enter can (ENOMEM, EBUSY): kSubmit fails every
// submission after its entry was queued, kWait every wait for a completion (not the write itself). The
// write's outcome must still decide the call, and no call may return with a write in flight. Reset ends it.
enum class RingFault { kNone, kSubmit, kWait };
void FailRing(RingFault inFault);
// Internal: the ring's failure armed by FailRing.
RingFault RingFailure();
// Writes, positionings, flushes and allocations counted since the last FailCall, FailFrom or Reset.
std::uint64_t CallCount();
// What the file API did, as a test rebuilds what a power loss could leave: every write that succeeded
// (offset and bytes, written through the handle's position or at an offset), every completed flush,
// every cut. Called after the call succeeded; null removes it.
struct Journal {
    virtual ~Journal() = default;
    virtual void Wrote(HANDLE inFile, std::uint64_t inOffset, const void* inData, std::uint64_t inSize) = 0;
    virtual void Flushed(HANDLE inFile) = 0;
    virtual void Cut(HANDLE inFile, std::uint64_t inLength) = 0;
};
void SetJournal(Journal* inJournal);
Journal* CurrentJournal();
// Disarms, removes the hook and resets the count.
void Reset();

// Internal: true when this call is the one to fail. Every counted call asks once.
bool ShouldFail();
// Internal: how much of its data a failing write writes first.
std::uint32_t PartialBytes();
// Internal: what the current call's first system write is cut to; 0 when it is not cut.
std::uint32_t ShortBytes();

}  // namespace FileFaults

#if defined(_WIN32)
namespace AVIWriter {

// The writer calls these names unqualified from inside its namespace, so these are found before the
// system's: each passes the fault seam first (one counter compare when unarmed) and then calls it.
// A faulted call fails as a full disk would, with nothing written or moved. They are function objects
// rather than functions so that argument-dependent lookup (LARGE_INTEGER lives in the global namespace)
// cannot bring the system's function in beside them.
struct SeamedWriteFile {
    BOOL operator()(HANDLE inFile, LPCVOID inData, DWORD inCount, LPDWORD outWritten,
                    LPOVERLAPPED inOverlapped) const {
        if (FileFaults::ShouldFail()) {
            const DWORD partial = FileFaults::PartialBytes() < inCount ? FileFaults::PartialBytes() : inCount;
            DWORD ignored = 0;
            if (partial != 0) ::WriteFile(inFile, inData, partial, &ignored, inOverlapped);
            ::SetLastError(ERROR_DISK_FULL);
            return FALSE;
        }
        return ::WriteFile(inFile, inData, inCount, outWritten, inOverlapped);
    }
};

struct SeamedSetFilePointerEx {
    BOOL operator()(HANDLE inFile, LARGE_INTEGER inDistance, PLARGE_INTEGER outPosition, DWORD inMethod) const {
        if (FileFaults::ShouldFail()) {
            ::SetLastError(ERROR_DISK_FULL);
            return FALSE;
        }
        return ::SetFilePointerEx(inFile, inDistance, outPosition, inMethod);
    }
};

struct SeamedSetFilePointer {
    DWORD operator()(HANDLE inFile, LONG inDistance, PLONG ioDistanceHigh, DWORD inMethod) const {
        if (FileFaults::ShouldFail()) {
            ::SetLastError(ERROR_DISK_FULL);
            return INVALID_SET_FILE_POINTER;
        }
        return ::SetFilePointer(inFile, inDistance, ioDistanceHigh, inMethod);
    }
};

struct SeamedFlushFileBuffers {
    BOOL operator()(HANDLE inFile) const {
        if (FileFaults::ShouldFail()) {
            ::SetLastError(ERROR_IO_DEVICE);
            return FALSE;
        }
        return ::FlushFileBuffers(inFile);
    }
};

inline constexpr SeamedWriteFile WriteFile{};
inline constexpr SeamedFlushFileBuffers FlushFileBuffers{};
inline constexpr SeamedSetFilePointerEx SetFilePointerEx{};
inline constexpr SeamedSetFilePointer SetFilePointer{};

struct GatherPiece {
    const void* data;
    DWORD size;
};

// WriteFileGather needs an overlapped handle and page-sized pieces: here the pieces go out one
// WriteFile each, from one positioning, as one call of the fault seam, as on POSIX.
inline BOOL WriteGathered(HANDLE inFile, std::uint64_t inOffset, const GatherPiece* inPieces, DWORD inCount,
                          DWORD* outWritten) {
    const bool fail = FileFaults::ShouldFail();
    DWORD left = fail ? FileFaults::PartialBytes() : 0xFFFFFFFFu;
    LARGE_INTEGER distance;
    distance.QuadPart = static_cast<LONGLONG>(inOffset);
    if ((!fail || left != 0) && ::SetFilePointerEx(inFile, distance, nullptr, FILE_BEGIN) == 0) return FALSE;
    DWORD total = 0;
    for (DWORD i = 0; i < inCount && left != 0; ++i) {
        const DWORD size = inPieces[i].size < left ? inPieces[i].size : left;
        DWORD written = 0;
        if (size != 0 && ::WriteFile(inFile, inPieces[i].data, size, &written, nullptr) == 0) return FALSE;
        total += size;
        if (fail) left -= size;
    }
    if (fail) {
        ::SetLastError(ERROR_DISK_FULL);
        return FALSE;
    }
    if (outWritten != nullptr) *outWritten = total;
    return TRUE;
}

// WriteGathered with inWork(inContext) run first: this handle writes synchronously.
inline BOOL WriteGatheredWhile(HANDLE inFile, std::uint64_t inOffset, const GatherPiece* inPieces, DWORD inCount,
                               DWORD* outWritten, void (*inWork)(void*), void* inContext) {
    inWork(inContext);
    return WriteGathered(inFile, inOffset, inPieces, inCount, outWritten);
}

// Makes the file's allocation inAhead bytes when the disk has them, else at least inBytes, without
// changing its length. Non-zero on success (*outBytes: the allocation made).
inline BOOL SetFileAllocation(HANDLE inFile, std::uint64_t inBytes, std::uint64_t inAhead, std::uint64_t* outBytes) {
    if (FileFaults::ShouldFail()) {
        ::SetLastError(ERROR_DISK_FULL);
        return FALSE;
    }
    if (FileFaults::AllocationRefused()) {
        ::SetLastError(ERROR_NOT_SUPPORTED);
        return FALSE;
    }
    for (const std::uint64_t bytes : {inAhead, inBytes}) {
        FILE_ALLOCATION_INFO info;
        info.AllocationSize.QuadPart = static_cast<LONGLONG>(bytes);
        if (::SetFileInformationByHandle(inFile, FileAllocationInfo, &info, sizeof info)) {
            *outBytes = bytes;
            return TRUE;
        }
        if (::GetLastError() != ERROR_DISK_FULL && ::GetLastError() != ERROR_HANDLE_DISK_FULL) return FALSE;
    }
    return FALSE;
}

}  // namespace AVIWriter
#endif
