// The file API the writer calls, by its Windows names. On Windows these are the system's own, with the
// fault seam in front of the writes and positionings; elsewhere FileApiPosix.cpp provides them with the
// effects the writer relies on.
#pragma once

#include <cstdint>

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
// Stops in an attached debugger.
void DebugBreak();

#endif

namespace FileFaults {

// Test seam over WriteFile, WriteGathered, SetFilePointer and SetFilePointerEx, per thread: counts every
// such call of the calling thread; the call whose 1-based number is inCallNumber fails as a full disk
// would. 0 disarms. Arming resets the count.
void FailCall(std::uint64_t inCallNumber);
// Makes every call from the 1-based inCallNumber on fail, as a device that went away would. Resets the count.
void FailFrom(std::uint64_t inCallNumber);
// Makes inCount calls from inCallNumber on fail, and then succeed again, as a disk that fills and is
// freed again. A failing write first really writes its first inPartialBytes bytes (as a write that
// ran out of room part way), a multiple of the disk block for unbuffered handles. Resets the count.
void FailCalls(std::uint64_t inCallNumber, std::uint64_t inCount, std::uint32_t inPartialBytes = 0);
// Runs inHook(call number, inContext) at the start of every counted call, before it is done or failed;
// a crash test stops the process there. Null removes it.
using CallHook = void (*)(std::uint64_t inCallNumber, void* inContext);
void SetCallHook(CallHook inHook, void* inContext);
// Writes and positionings counted since the last FailCall, FailFrom or Reset.
std::uint64_t CallCount();
// Disarms, removes the hook and resets the count.
void Reset();

// Internal: true when this call is the one to fail. Every counted call asks once.
bool ShouldFail();
// Internal: how much of its data a failing write writes first.
std::uint32_t PartialBytes();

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

inline constexpr SeamedWriteFile WriteFile{};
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

}  // namespace AVIWriter
#endif
