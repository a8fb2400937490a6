// The foundation library's file: ordinary (cached) writes at a movable position.
#pragma once

#include "Kiln/Export.h"
#include "Kiln/Types.h"
#include "quillon/String.h"

namespace Kiln {

namespace FileAccessFlags {
enum Type : UInt32 { kRead = 1, kWrite = 2, kReadWrite = 3 };
}
namespace FileShareModeFlags {
enum Type : UInt32 { kShareNone = 0, kShareRead = 1, kShareWrite = 2 };
}
namespace FileCreateDispositionFlags {
enum Type : UInt32 { kCreateNew = 1, kCreateAlways = 2, kOpenAlways = 4, kOpenExisting = 8 };
}
namespace FileAttributesFlags {
enum Type : UInt32 { kNormal = 0 };
}
namespace FilePointerMoveMethod {
enum Type : UInt32 { kFromStart = 0, kFromCurrent = 1, kFromEnd = 2 };
}

// Statuses: 0 success, negative failure.
enum FileStatus : SInt32 {
    kFileOK = 0,
    kFileErrorNotOpen = -1,
    kFileErrorInvalidArgument = -2,
    kFileErrorNotFound = -3,
    kFileErrorExists = -4,
    kFileErrorAccess = -5,
    kFileErrorIO = -6,
    kFileErrorNoSpace = -7,
};

class KILN_API File {
public:
    File();
    // Closes the file; everything written is then in the file.
    ~File();
    File(const File&) = delete;
    File& operator=(const File&) = delete;

    // Opens inPath. With kOpenExisting the file must exist and is neither created nor truncated.
    // inWriteThrough asks that every write reach the device before returning.
    SInt32 Create(const quillon::UTF16String& inPath, FileAccessFlags::Type inAccess,
                  FileShareModeFlags::Type inShare, FileCreateDispositionFlags::Type inDisposition,
                  FileAttributesFlags::Type inAttributes, bool inWriteThrough);

    // Moves the write position.
    SInt32 SetFilePointer(SInt64 inOffset, FilePointerMoveMethod::Type inMethod);

    // Writes inCount bytes at the write position and advances it; outWritten gets the count written.
    SInt32 Write(const void* inData, UInt32 inCount, UInt32& outWritten);

    // Closes the file now (the destructor does it otherwise).
    SInt32 Close();

    bool IsOpen() const;

private:
#if defined(_WIN32)
    void* mHandle;  // the system's file handle; INVALID_HANDLE_VALUE when closed
#else
    int mDescriptor;
#endif
    SInt64 mPosition;
};

}  // namespace Kiln
