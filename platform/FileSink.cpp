// The sink of a real file, over the file API: one handle for the unbuffered writes, and for the small
// writes at the end a second one reopened from it, never from the path. Also the in-memory sink.
#include "platform/Sink.h"
#include "platform/HelperThread.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <initializer_list>
#include <new>

namespace AVIWriter {
namespace {

// Room is taken in steps ahead of what is needed, so that a recording asks the filesystem once per step
// rather than once per frame.
constexpr std::uint64_t kReserveStep = 16ull << 20;
// Where a filesystem cannot preallocate, the room is written as zero blocks of this size, aligned for
// any disk block up to it.
constexpr std::uint32_t kZeroBlock = 1u << 20;
// A write in flight costs the kernel a hand-off to one of its workers (an extending unbuffered write
// cannot be done without waiting), some tens of microseconds: it pays only where the work it hides is
// longer, the checksum of a unit this large. Smaller units are written synchronously after the work.
constexpr std::uint64_t kInFlightFrom = 4ull << 20;
// Below that, and on Windows at every size, the work runs on the sink's helper thread while this one
// writes synchronously: from this size the checksum of data the host has just filled is longer than the
// hand-off, about 10 us of the calling thread's for the wake (bench/findings.md). Smaller units run it
// first, on this thread.
constexpr std::uint64_t kBesideFrom = 512ull << 10;

// True when a failed allocation was not for want of room: the filesystem (or its emulation) cannot
// preallocate, and the room is written instead.
bool NotSupported() {
#if defined(_WIN32)
    const DWORD error = ::GetLastError();
    return error != ERROR_DISK_FULL && error != ERROR_HANDLE_DISK_FULL;
#else
    return errno != ENOSPC && errno != EDQUOT;
#endif
}

class FileSink final : public Sink {
public:
    FileSink(HANDLE inFile, bool inUnbuffered) : mFile(inFile), mUnbuffered(inUnbuffered) {
        if (!mUnbuffered) mCached = mFile;
    }
    ~FileSink() override {
        if (mCached != INVALID_HANDLE_VALUE && mCached != mFile) CloseHandle(mCached);
        if (mFile != INVALID_HANDLE_VALUE) CloseHandle(mFile);
    }
    FileSink(const FileSink&) = delete;
    FileSink& operator=(const FileSink&) = delete;

    bool Place(std::uint64_t inOffset, const GatherPiece* inPieces, std::uint32_t inCount) override {
        DWORD written = 0;
        return WriteGathered(mFile, inOffset, inPieces, inCount, &written) != 0 ||
               (ReleasedApart() && WriteGathered(mFile, inOffset, inPieces, inCount, &written) != 0);
    }

    bool PlaceWhile(std::uint64_t inOffset, const GatherPiece* inPieces, std::uint32_t inCount, Work& inWork) override {
        std::uint64_t bytes = 0;
        for (std::uint32_t i = 0; i < inCount; ++i) bytes += inPieces[i].size;
        // On a memory filesystem the write is the CPU's own copy: nothing runs beside it, and the work
        // follows it, reading the bytes the copy has just brought into the cache.
        if (ClearsPages()) {
            const bool placed = Place(inOffset, inPieces, inCount);
            inWork.Run();
            return placed;
        }
#if defined(_WIN32)
        const bool inFlight = false;  // no overlapped I/O: every write is synchronous
#else
        const bool inFlight = bytes >= kInFlightFrom;
#endif
        if (!inFlight) {
            if (bytes >= kBesideFrom && mHelper.Start(inWork)) {
                const bool placed = Place(inOffset, inPieces, inCount);
                mHelper.Finish();
                return placed;
            }
            inWork.Run();
            return Place(inOffset, inPieces, inCount);
        }
        DWORD written = 0;
        const auto run = [](void* inContext) { static_cast<Work*>(inContext)->Run(); };
        return WriteGatheredWhile(mFile, inOffset, inPieces, inCount, &written, run, &inWork) != 0 ||
               (ReleasedApart() && WriteGatheredWhile(mFile, inOffset, inPieces, inCount, &written, run, &inWork) != 0);
    }

    bool WriteAt(std::uint64_t inOffset, const void* inData, std::uint32_t inSize) override {
        if (mCached == INVALID_HANDLE_VALUE) {
            // The same file, whatever is at its path by now.
            mCached = ReOpenFile(mFile, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, 0);
            if (mCached == INVALID_HANDLE_VALUE) return false;
        }
        LARGE_INTEGER to;
        to.QuadPart = static_cast<std::int64_t>(inOffset);
        DWORD written = 0;
        const auto write = [&] {
            return SetFilePointerEx(mCached, to, nullptr, FILE_BEGIN) != 0 &&
                   WriteFile(mCached, inData, inSize, &written, nullptr) != 0 && written == inSize;
        };
        return write() || (ReleasedApart() && write());
    }

    bool Reserve(std::uint64_t inEnd) override {
        // Preallocation passes the file-size limit, the writes into the room would not: room past it
        // is no room, also room taken before the limit was lowered.
        if (!Fits(inEnd)) return false;
        if (inEnd <= mReserved) return true;
        // A step ahead when the disk has it; else exactly what is needed, which a nearly full disk may
        // still have.
        std::uint64_t ahead = (inEnd + kReserveStep - 1) / kReserveStep * kReserveStep;
#if !defined(_WIN32)
        const std::uint64_t limit = FileSizeLimit();
        ahead = std::min(ahead, limit);
        if (ClearsPages()) {
            if (inEnd <= kRoomApartAt / 2) return HoldApart(inEnd, limit);
            // Data this far would come near the room held apart: the room ahead is taken as elsewhere.
            if (mApart != 0 && ReleaseRoomApart(mFile) == 0) return false;
            mApart = 0;
        }
#endif
        if (mPreallocates) {
            std::uint64_t made = 0;
            if (Allocate(inEnd, ahead, made)) {
                mReserved = made;
                return true;
            }
            if (!NotSupported()) return false;
            mPreallocates = false;
        }
#if defined(_WIN32)
        // Every Windows filesystem takes an allocation; only an emulation of the API refuses it, and
        // there the file is left as long as it is.
        return true;
#else
        return WriteRoom(ahead) || WriteRoom(inEnd);
#endif
    }

#if !defined(_WIN32)
    bool Fits(std::uint64_t inEnd) override {
        if (inEnd <= FileSizeLimit()) return true;
        errno = EFBIG;
        return false;
    }
#endif

    bool Flush() override { return FlushFileBuffers(mCached != INVALID_HANDLE_VALUE ? mCached : mFile) != 0; }

    bool Cut(std::uint64_t inLength) override {
        LARGE_INTEGER end;
        end.QuadPart = static_cast<std::int64_t>(inLength);
        if (SetFilePointerEx(mFile, end, nullptr, FILE_BEGIN) == 0 || SetEndOfFile(mFile) == 0) return false;
        mReserved = inLength;
        mApart = 0;  // the cut gives back all room behind the end, the room apart with it
#if defined(_WIN32)
        // Cutting at the length a file has keeps the allocation behind it.
        std::uint64_t made = 0;
        if (mPreallocates) SetFileAllocation(mFile, inLength, inLength, &made);
#endif
        return true;
    }

private:
    bool Length(std::uint64_t& outLength) {
        LARGE_INTEGER size;
        if (GetFileSizeEx(mFile, &size) == 0) return false;
        outLength = static_cast<std::uint64_t>(size.QuadPart);
        return true;
    }

    bool Allocate(std::uint64_t inEnd, std::uint64_t inAhead, std::uint64_t& outMade) {
#if defined(_WIN32)
        // An emulation may make the file longer instead: then the length is put back, and no room is kept.
        std::uint64_t before = 0, after = 0;
        if (!Length(before)) return false;
        if (SetFileAllocation(mFile, inEnd, inAhead, &outMade) == 0) return false;
        if (Length(after) && after == before) return true;
        LARGE_INTEGER end;
        end.QuadPart = static_cast<std::int64_t>(before);
        if (SetFilePointerEx(mFile, end, nullptr, FILE_BEGIN) == 0 || SetEndOfFile(mFile) == 0) return false;
        ::SetLastError(ERROR_NOT_SUPPORTED);
        return false;
#else
        return SetFileAllocation(mFile, inEnd, inAhead, &outMade) != 0;
#endif
    }

#if !defined(_WIN32)
    bool ClearsPages() {
        if (mClearsPages < 0) mClearsPages = AllocationClearsPages(mFile) != 0 ? 1 : 0;
        return mClearsPages == 1;
    }

    // Where allocating clears pages (tmpfs), room behind the end would be cleared once for the room and
    // written again by the data: the room is held apart, far behind the end, as much as the data still
    // to come up to inEnd needs, and given back when a write finds the disk full.
    bool HoldApart(std::uint64_t inEnd, std::uint64_t inLimit) {
        std::uint64_t length = 0;
        if (!Length(length)) return false;
        const std::uint64_t need = inEnd > length ? inEnd - length : 0;
        std::uint64_t held = mApart;
        if (need > mApart &&
            HoldRoomApart(mFile, mApart, need, (need + kReserveStep - 1) / kReserveStep * kReserveStep, &held) == 0)
            return false;
        mApart = held;
        // The file can grow this far at least: the data written since only adds to it.
        mReserved = std::min(length + mApart, inLimit);
        return true;
    }

    // A write that found the disk full gets the room held for it: true when there was some to give back.
    bool ReleasedApart() {
        if (mApart == 0 || (errno != ENOSPC && errno != EDQUOT)) return false;
        if (ReleaseRoomApart(mFile) == 0) return false;
        mApart = 0;
        mReserved = 0;
        return true;
    }
#else
    bool ClearsPages() { return false; }
    bool ReleasedApart() { return false; }
#endif

#if !defined(_WIN32)
    // The room as zero blocks behind the file's end: the file grows, and Close cuts it back.
    bool WriteRoom(std::uint64_t inEnd) {
        std::uint64_t at = 0;
        if (!Length(at)) return false;
        at = std::max(at, mReserved);
        if (at >= inEnd) return true;
        if (mZeros.empty()) {
            mZeros.assign(2 * static_cast<std::size_t>(kZeroBlock), 0);
        }
        const auto address = reinterpret_cast<std::uintptr_t>(mZeros.data());
        const unsigned char* zeros = mZeros.data() + (kZeroBlock - address % kZeroBlock) % kZeroBlock;
        while (at < inEnd) {
            const GatherPiece piece{zeros, static_cast<DWORD>(std::min<std::uint64_t>(kZeroBlock, inEnd - at))};
            if (!Place(at, &piece, 1)) return false;
            at += piece.size;
            mReserved = at;
        }
        return true;
    }

#endif

    HANDLE mFile;
    HANDLE mCached = INVALID_HANDLE_VALUE;  // the file again, through the OS cache
    bool mUnbuffered;
    bool mPreallocates = true;
    std::uint64_t mReserved = 0;
    std::vector<unsigned char> mZeros;  // for WriteRoom
    int mClearsPages = -1;               // allocation clears pages: not known yet (-1), no (0), yes (1)
    std::uint64_t mApart = 0;            // room held apart from the data, where allocation clears pages
    HelperThread mHelper;                // runs a unit's work beside its synchronous write
};

}  // namespace

std::unique_ptr<Sink> AdoptFileSink(HANDLE inFile, bool inUnbuffered) {
    if (inFile == INVALID_HANDLE_VALUE) return nullptr;
    std::unique_ptr<Sink> sink(new (std::nothrow) FileSink(inFile, inUnbuffered));
    if (sink == nullptr) CloseHandle(inFile);
    return sink;
}

void DiscardNewFile(std::unique_ptr<Sink>& ioSink, const WCHAR* inPath) {
    ioSink.reset();
    if (inPath != nullptr) DeleteFileW(inPath);
}

std::unique_ptr<Sink> CreateFileSink(const WCHAR* inPath, bool inUnbuffered) {
    if (inPath == nullptr) return nullptr;
    // A recording past the cache may be read while it grows; a cached one only written beside.
    HANDLE file = inUnbuffered ? CreateFileW(inPath, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                             nullptr, CREATE_NEW, FILE_FLAG_NO_BUFFERING, nullptr)
                               : CreateFileW(inPath, GENERIC_WRITE, FILE_SHARE_WRITE, nullptr, CREATE_NEW, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE) return nullptr;
    std::unique_ptr<Sink> sink = AdoptFileSink(file, inUnbuffered);
    if (sink == nullptr) {
        DiscardNewFile(sink, inPath);  // a file nobody writes is not left behind
        return nullptr;
    }
#if !defined(_WIN32)
    // The new name is made durable once, now: Close's flushes cover the file's data, not its directory.
    // Where a filesystem cannot flush a directory, its name is as durable as that filesystem makes it.
    FlushDirectoryOf(inPath);
#endif
    return sink;
}

bool MemorySink::CopyIn(std::uint64_t inOffset, const void* inData, std::uint64_t inSize) {
    const std::uint64_t room = inOffset < mCapacity ? std::min(inSize, mCapacity - inOffset) : 0;
    if (inOffset + room > mBytes.size()) mBytes.resize(static_cast<std::size_t>(inOffset + room));
    if (room != 0) std::memcpy(mBytes.data() + inOffset, inData, static_cast<std::size_t>(room));
    return room == inSize;
}

bool MemorySink::Place(std::uint64_t inOffset, const GatherPiece* inPieces, std::uint32_t inCount) {
    for (std::uint32_t i = 0; i < inCount; ++i) {
        if (!CopyIn(inOffset, inPieces[i].data, inPieces[i].size)) return false;
        inOffset += inPieces[i].size;
    }
    return true;
}

bool MemorySink::WriteAt(std::uint64_t inOffset, const void* inData, std::uint32_t inSize) {
    return CopyIn(inOffset, inData, inSize);
}

bool MemorySink::Reserve(std::uint64_t inEnd) {
    if (inEnd > mCapacity) return false;
    mReserved = std::max(mReserved, inEnd);
    return true;
}

bool MemorySink::Cut(std::uint64_t inLength) {
    mBytes.resize(static_cast<std::size_t>(inLength));
    mReserved = inLength;
    return true;
}

}  // namespace AVIWriter
