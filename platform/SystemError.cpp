/*
 * Reduces the calling thread's errno, or the last error on Windows, to the few SystemError kinds.
 * A call that succeeds need not reset that value, so clear it before the operation and read it
 * right after a failure, before another system call overwrites it.
 */
#include "platform/SystemError.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <cerrno>
#endif

namespace AVIWriter {

#if defined(_WIN32)
void ClearSystemError() { ::SetLastError(ERROR_SUCCESS); }

SystemError LastSystemError() {
    switch (::GetLastError()) {
        case ERROR_SUCCESS: return SystemError::kNone;
        case ERROR_DISK_FULL:
        case ERROR_HANDLE_DISK_FULL: return SystemError::kNoSpace;
        case ERROR_FILE_TOO_LARGE: return SystemError::kFileSizeLimit;
        case ERROR_FILE_EXISTS:
        case ERROR_ALREADY_EXISTS: return SystemError::kExists;
        default: return SystemError::kOther;
    }
}
#else
void ClearSystemError() { errno = 0; }

SystemError LastSystemError() {
    switch (errno) {
        case 0: return SystemError::kNone;
        case ENOSPC:
        case EDQUOT: return SystemError::kNoSpace;
        case EFBIG: return SystemError::kFileSizeLimit;
        case EEXIST: return SystemError::kExists;
        // An unlisted code, such as EACCES, still reads as a failure and not as kNone.
        default: return SystemError::kOther;
    }
}
#endif

}  // namespace AVIWriter
