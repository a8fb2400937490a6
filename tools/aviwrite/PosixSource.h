// A regular file read with pread: the tools' source for the library's read layer.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "avi/ReadWindow.h"

namespace aviwrite {

class PosixSource : public AVIWriter::ReadSource {
public:
    // Opened without blocking, so that a FIFO or a device cannot hold the open up; only a regular file
    // is read.
    explicit PosixSource(const std::string& inPath) : mFd(::open(inPath.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK)) {
        struct stat info {};
        if (mFd >= 0 && ::fstat(mFd, &info) == 0 && S_ISREG(info.st_mode)) {
            mLength = static_cast<std::uint64_t>(info.st_size);
        } else if (mFd >= 0) {
            ::close(mFd);
            mFd = -1;
        }
    }
    ~PosixSource() override {
        if (mFd >= 0) ::close(mFd);
    }
    PosixSource(const PosixSource&) = delete;
    PosixSource& operator=(const PosixSource&) = delete;

    // False when the path cannot be opened or is not a regular file.
    bool Open() const { return mFd >= 0; }
    std::uint64_t Length() const override { return mLength; }

    std::size_t ReadAt(std::uint64_t inOffset, unsigned char* outData, std::size_t inCount) override {
        std::size_t got = 0;
        while (mFd >= 0 && got < inCount) {
            const ssize_t n = ::pread(mFd, outData + got, inCount - got, static_cast<off_t>(inOffset + got));
            if (n <= 0) break;
            got += static_cast<std::size_t>(n);
        }
        return got;
    }

    // Drops the file's clean pages from the cache: what reading it brought in, where the reading is
    // the recorder's own (its summary) and not the user's.
    void ForgetCachedPages() const {
        if (mFd >= 0) ::posix_fadvise(mFd, 0, 0, POSIX_FADV_DONTNEED);
    }

private:
    int mFd;
    std::uint64_t mLength = 0;
};

}  // namespace aviwrite
