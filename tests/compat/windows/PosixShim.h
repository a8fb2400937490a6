// The few POSIX calls the test code uses that mingw's C runtime lacks. Force-included into every test
// target on Windows by tests/windows.cmake, so the test sources stay as they are.
#pragma once

#include <fcntl.h>
#include <io.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/types.h>

#ifndef O_CLOEXEC
// Descriptors are not inherited here unless asked for.
#define O_CLOEXEC 0
#endif

// Files open in binary mode, as on POSIX: the C runtime's default text mode would turn every LF the
// tests write into CR LF. Set before main by whichever test source comes first.
inline const int gPosixShimBinaryOpens = (_fmode = _O_BINARY, 0);

// The program has started: before main, it makes the file tools/ci/wine-launch.sh names, which tells a
// launch wine never completed (launched again) from a test that failed (never run again).
inline const int gPosixShimStartedMark = [] {
    const char* mark = getenv("AVIWRITER_STARTED_MARK");
    const int fd = mark != nullptr ? _open(mark, _O_WRONLY | _O_CREAT, _S_IREAD | _S_IWRITE) : -1;
    if (fd >= 0) _close(fd);
    return 0;
}();

// Positioned reads and writes. They move the descriptor's offset, which the tests never rely on.
inline ssize_t pread(int inFd, void* outData, size_t inCount, off_t inOffset) {
    if (_lseeki64(inFd, inOffset, SEEK_SET) < 0) return -1;
    return _read(inFd, outData, static_cast<unsigned>(inCount > 0x40000000u ? 0x40000000u : inCount));
}

inline ssize_t pwrite(int inFd, const void* inData, size_t inCount, off_t inOffset) {
    if (_lseeki64(inFd, inOffset, SEEK_SET) < 0) return -1;
    return _write(inFd, inData, static_cast<unsigned>(inCount > 0x40000000u ? 0x40000000u : inCount));
}
