// The block-aligned output channel: one unbuffered handle, written strictly forward in whole disk
// blocks, with the last block of every data write held back for the next chunk's header.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "Src/AVIWriter.h"
#include "avi/AlignedBuffer.h"
#include "avi/Riff.h"
#include "platform/FileApi.h"
#include "platform/PathUnits.h"

namespace AVIWriter {
namespace {

HANDLE AsHandle(void* inHandle) { return static_cast<HANDLE>(inHandle); }

// Unbuffered I/O needs block-aligned memory, lengths and offsets; some filesystems accept misaligned
// direct I/O silently, so the writer checks its own discipline instead of trusting the OS to refuse.
void CheckAligned(const void* inData, std::uint64_t inSize, std::uint64_t inOffset, std::uint32_t inBlock) {
#if defined(AVIWRITER_CHECK_ALIGNMENT)
    if (inBlock == 0 || reinterpret_cast<std::uintptr_t>(inData) % inBlock != 0 || inSize % inBlock != 0 ||
        inOffset % inBlock != 0) {
        std::fprintf(stderr, "AVIWriter: misaligned unbuffered write (address %p, %llu bytes at %llu, block %u)\n",
                     inData, static_cast<unsigned long long>(inSize), static_cast<unsigned long long>(inOffset),
                     inBlock);
        std::abort();
    }
#else
    (void)inData, (void)inSize, (void)inOffset, (void)inBlock;
#endif
}

bool Seek(void* inHandle, std::uint64_t inOffset) {
    LARGE_INTEGER distance;
    distance.QuadPart = static_cast<std::int64_t>(inOffset);
    return SetFilePointerEx(AsHandle(inHandle), distance, nullptr, FILE_BEGIN) != 0;
}

// A write that failed part way may have moved the file pointer: put it back where the channel
// believes it is, so the next write lands where the indexes say.
int WriteFailed(void* inHandle, std::uint64_t inPosition) {
    Seek(inHandle, inPosition);
    return 0;
}

}  // namespace

int AVIWriter::OpenAviFile() {
    const WCHAR* path = PathUnits(mPath);
    if (path == nullptr) return 0;
    HANDLE file = CreateFileW(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              CREATE_NEW, FILE_FLAG_NO_BUFFERING, nullptr);
    if (file == INVALID_HANDLE_VALUE) return 0;
    mAviFile = file;
    return 1;
}

void AVIWriter::ForgetHeader() {
    if (mHeldSectorValid) StampEmptyJunk(mHeldSector->Start() + mDiskBlockSize - 8);
}

void AVIWriter::CloseAviFile() {
    if (mAviFile == INVALID_HANDLE_VALUE) return;
    CloseHandle(AsHandle(mAviFile));
    mAviFile = INVALID_HANDLE_VALUE;
}

int AVIWriter::SeekTo(std::uint64_t inOffset) {
    mFilePosition = inOffset;
    return Seek(mAviFile, inOffset) ? 1 : 0;
}

int AVIWriter::WriteThrough(const unsigned char* inData, std::uint32_t inSize, std::uint32_t& outWritten) {
    // A failed positioning would put the data at a wrong place: count it as a failed write.
    if (!Seek(mAviFile, mFilePosition)) return 0;
    CheckAligned(inData, inSize, mFilePosition, mDiskBlockSize);
    DWORD written = 0;
    if (WriteFile(AsHandle(mAviFile), inData, inSize, &written, nullptr) == 0) return 0;
    outWritten = written;
    mFilePosition += written;
    if (mFilePosition > mFileEnd) mFileEnd = mFilePosition;
    return 1;
}

int AVIWriter::WriteAndHold(const unsigned char* inData, std::uint32_t inSize, std::uint32_t& outAccepted) {
    const std::uint32_t toWrite = inSize - mDiskBlockSize;
    std::memcpy(mHeldSector->Start(), inData + toWrite, mDiskBlockSize);
    mHeldSectorValid = true;
    DWORD written = 0;
    if (toWrite != 0) {
        CheckAligned(inData, toWrite, mFilePosition, mDiskBlockSize);
        if (WriteFile(AsHandle(mAviFile), inData, toWrite, &written, nullptr) == 0)
            return WriteFailed(mAviFile, mFilePosition);
    }
    outAccepted = inSize;
    mFilePosition += written;
    if (mFilePosition > mFileEnd) mFileEnd = mFilePosition;
    return 1;
}

int AVIWriter::FlushHeldSector(bool inWithHeader, std::uint32_t inChunkSize, bool inIsAudio) {
    if (!mHeldSectorValid) return 1;
    unsigned char* block = mHeldSector->Start();
    if (inWithHeader) {
        Store32(block + mDiskBlockSize - 8, inIsAudio ? fourcc::kAudioChunk : fourcc::kVideoChunk);
        Store32(block + mDiskBlockSize - 4, inChunkSize);
    }
    CheckAligned(block, mDiskBlockSize, mFilePosition, mDiskBlockSize);
    DWORD written = 0;
    if (WriteFile(AsHandle(mAviFile), block, mDiskBlockSize, &written, nullptr) == 0)
        return WriteFailed(mAviFile, mFilePosition);
    mFilePosition += mDiskBlockSize;
    if (mFilePosition > mFileEnd) mFileEnd = mFilePosition;
    mHeldSectorValid = false;
    return 1;
}

}  // namespace AVIWriter
