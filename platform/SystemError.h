// What the system reported for the last failed file call of this thread, in the few kinds a host tells
// apart; errno on POSIX, the last error on Windows.
#pragma once

namespace AVIWriter {

enum class SystemError {
    kNone,           // nothing reported since the last clearing
    kNoSpace,        // the volume or a quota is full
    kFileSizeLimit,  // past the process's or the filesystem's file-size limit
    kExists,         // a file was to be created where one exists
    kOther,
};

void ClearSystemError();
SystemError LastSystemError();

}  // namespace AVIWriter
