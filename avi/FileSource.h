// A file read through the platform's file API, as the read layer's source inside the library.
#pragma once

#include <algorithm>
#include <cstdint>

#include "avi/ReadWindow.h"
#include "platform/FileApi.h"

namespace AVIWriter {

// An ordinary read handle: shared, so the file may be open for writing elsewhere.
class FileSource : public ReadSource {
public:
    // If the open or the size query fails, the object ends up closed with length 0, so IsOpen()
    // has to be asked before anything is read.
    explicit FileSource(const WCHAR* inPath)
        : mFile(CreateFileW(inPath, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0,
                            nullptr)) {
        LARGE_INTEGER size;
        if (mFile != INVALID_HANDLE_VALUE && GetFileSizeEx(mFile, &size) != 0) mLength = static_cast<std::uint64_t>(size.QuadPart);
        else Close();
    }
    ~FileSource() override { Close(); }
    FileSource(const FileSource&) = delete;
    FileSource& operator=(const FileSource&) = delete;

    bool IsOpen() const { return mFile != INVALID_HANDLE_VALUE; }
    HANDLE Handle() const { return mFile; }
    std::uint64_t Length() const override { return mLength; }
    bool Failed() const { return mFailed; }

    // Gathers the range in a loop, since one ReadFile call may deliver less than asked. When a
    // read fails, the bytes gained so far are still counted in the result and mFailed is set.
    std::size_t ReadAt(std::uint64_t inOffset, unsigned char* outData, std::size_t inCount) override {
        LARGE_INTEGER position;
        position.QuadPart = static_cast<std::int64_t>(inOffset);
        std::size_t done = 0;
        if (SetFilePointerEx(mFile, position, nullptr, FILE_BEGIN) == 0) return 0;
        while (done < inCount) {
            DWORD read = 0;
            // ReadFile takes a 32-bit count, so a request goes out in pieces of at most 1 GiB: 2.5
            // GiB is read as 1, 1 and 0.5.
            const auto want = static_cast<DWORD>(std::min<std::size_t>(inCount - done, 1u << 30));
            if (ReadFile(mFile, outData + done, want, &read, nullptr) == 0) {
                mFailed = true;
                return done;
            }
            // Success with zero bytes is the end of the file: a short count, not a failure.
            if (read == 0) break;
            done += read;
        }
        return done;
    }

    // Resetting the handle makes a second call do nothing, so the destructor may follow an
    // explicit Close().
    void Close() {
        if (mFile != INVALID_HANDLE_VALUE) CloseHandle(mFile);
        mFile = INVALID_HANDLE_VALUE;
    }

private:
    HANDLE mFile;
    std::uint64_t mLength = 0;
    bool mFailed = false;
};

}  // namespace AVIWriter
