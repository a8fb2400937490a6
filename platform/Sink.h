// The file a recording is written to: opened once, when the recording starts, and written through
// that opening to the end, whatever becomes of its path in between.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "platform/FileApi.h"

namespace AVIWriter {

#if !defined(_WIN32)
using ::GatherPiece;  // AVIWriter::GatherPiece on every platform
#endif

// Every operation returns true when it was done. Of a failed write nothing is promised: some of its
// bytes may have reached the file.
class Sink {
public:
    virtual ~Sink() = default;
    // Writes the pieces, in order, as one gathered write at inOffset; past the OS cache when the file
    // was opened so, which takes whole disk blocks from aligned memory at aligned offsets.
    virtual bool Place(std::uint64_t inOffset, const GatherPiece* inPieces, std::uint32_t inCount) = 0;
    // What the caller does while a write is in flight: it reads the bytes being written, never changes them.
    struct Work {
        virtual void Run() = 0;

    protected:
        ~Work() = default;
    };
    // Place, with inWork run while the write is in flight where the platform can, else before the write
    // (after it where the write is a copy by the CPU); returns only when the write is done. inWork has
    // run when it returns true.
    virtual bool PlaceWhile(std::uint64_t inOffset, const GatherPiece* inPieces, std::uint32_t inCount, Work& inWork) {
        inWork.Run();
        return Place(inOffset, inPieces, inCount);
    }
    // Writes inSize bytes at any offset through the OS cache: the small pieces written at the end.
    virtual bool WriteAt(std::uint64_t inOffset, const void* inData, std::uint32_t inSize) = 0;
    // Takes the disk's room for the file to grow to inEnd, without changing its length; refuses, as
    // Fits does, an end past the file-size limit.
    virtual bool Reserve(std::uint64_t inEnd) = 0;
    // The file may grow to inEnd under the process's file-size limit as it is now (a host may lower it
    // at any time; a write past it would raise SIGXFSZ). False, with errno EFBIG, when it may not.
    virtual bool Fits(std::uint64_t inEnd) {
        (void)inEnd;
        return true;
    }
    // Everything written so far is on the device, not only in a cache.
    virtual bool Flush() = 0;
    // The file ends at inLength; room taken behind it is given back.
    virtual bool Cut(std::uint64_t inLength) = 0;
};

// A new file at inPath: never one that exists, never through a link at the path. inUnbuffered: Place
// writes past the OS cache, and other handles may read and write the file; otherwise they may only
// write it. Null when the file cannot be created.
std::unique_ptr<Sink> CreateFileSink(const WCHAR* inPath, bool inUnbuffered);
// The one way a failed Init leaves no file behind, so that a retry on the same path works: the sink
// (when there is one) is closed, then the file it created at inPath removed.
void DiscardNewFile(std::unique_ptr<Sink>& ioSink, const WCHAR* inPath);
// The rule for a failed write at the end of a recording, where nothing comes after to make up for it:
// it is tried once more, as an interrupted write or a passing device error may go through then. True
// when it landed; a failed try clears ioClean, as the recording's end reports any failure.
inline bool WriteTwice(Sink& ioSink, std::uint64_t inOffset, const void* inData, std::uint32_t inSize, bool& ioClean) {
    if (ioSink.WriteAt(inOffset, inData, inSize)) return true;
    ioClean = false;
    return ioSink.WriteAt(inOffset, inData, inSize);
}

// The sink of an open handle, which it takes over (closes) whatever happens.
std::unique_ptr<Sink> AdoptFileSink(HANDLE inFile, bool inUnbuffered);

// A file in memory that holds at most inCapacity bytes, as a disk of that size would: a write or a
// reservation beyond it fails (a write with its bytes up to the capacity written).
class MemorySink : public Sink {
public:
    explicit MemorySink(std::uint64_t inCapacity = ~0ull) : mCapacity(inCapacity) {}
    bool Place(std::uint64_t inOffset, const GatherPiece* inPieces, std::uint32_t inCount) override;
    bool WriteAt(std::uint64_t inOffset, const void* inData, std::uint32_t inSize) override;
    bool Reserve(std::uint64_t inEnd) override;
    bool Flush() override { return true; }
    bool Cut(std::uint64_t inLength) override;

    const std::vector<unsigned char>& Bytes() const { return mBytes; }
    std::uint64_t Reserved() const { return mReserved; }
    void SetCapacity(std::uint64_t inCapacity) { mCapacity = inCapacity; }

private:
    bool CopyIn(std::uint64_t inOffset, const void* inData, std::uint64_t inSize);

    std::vector<unsigned char> mBytes;
    std::uint64_t mReserved = 0;  // room held for the file, its length included
    std::uint64_t mCapacity;
};

}  // namespace AVIWriter
