// Asks the volume holding a path for its direct-I/O alignment and preferred I/O size (statx on Linux,
// the handle's storage information or the volume's sector size on Windows).
#include "Kiln/DiskUtils.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

#include "Kiln/File.h"

#if defined(_WIN32)
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#else
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

namespace Kiln {
namespace DiskUtils {

namespace {

std::atomic<UInt32> gOverride{0};

#if !defined(_WIN32)

// What a volume that names no direct-I/O alignment is assumed to need: the classic sector.
constexpr UInt32 kFallbackAlignment = 512;

// The kernel's statx record, declared here so the direct-I/O fields are there whatever the
// installed headers know; the layout is kernel ABI.
struct KernelStatxTime {
    std::int64_t tv_sec;
    std::uint32_t tv_nsec;
    std::int32_t reserved;
};
struct KernelStatx {
    std::uint32_t stx_mask;
    std::uint32_t stx_blksize;
    std::uint64_t stx_attributes;
    std::uint32_t stx_nlink;
    std::uint32_t stx_uid;
    std::uint32_t stx_gid;
    std::uint16_t stx_mode;
    std::uint16_t spare0;
    std::uint64_t stx_ino;
    std::uint64_t stx_size;
    std::uint64_t stx_blocks;
    std::uint64_t stx_attributes_mask;
    KernelStatxTime stx_atime;
    KernelStatxTime stx_btime;
    KernelStatxTime stx_ctime;
    KernelStatxTime stx_mtime;
    std::uint32_t stx_rdev_major;
    std::uint32_t stx_rdev_minor;
    std::uint32_t stx_dev_major;
    std::uint32_t stx_dev_minor;
    std::uint64_t stx_mnt_id;
    std::uint32_t stx_dio_mem_align;
    std::uint32_t stx_dio_offset_align;
    std::uint64_t spare3[12];
};
static_assert(sizeof(KernelStatx) == 0x100, "statx record must match the kernel's");
static_assert(offsetof(KernelStatx, stx_dio_mem_align) == 0x98, "statx record must match the kernel's");

constexpr unsigned kStatxType = 0x00000001u;
constexpr unsigned kStatxDioAlign = 0x00002000u;

// The negative status for a failed call's errno.
SInt32 StatusFromErrno(int inError) {
    switch (inError) {
        case ENOENT:
        case ENOTDIR:
            return kFileErrorNotFound;
        case EACCES:
        case EPERM:
            return kFileErrorAccess;
        case ENAMETOOLONG:
            return kFileErrorInvalidArgument;
        default:
            return kFileErrorIO;
    }
}

struct VolumeFacts {
    UInt32 alignment = 0;  // direct-I/O alignment, 0 when not reported
    UInt32 preferred = 0;  // preferred I/O size
};

// 0 with outFacts filled, or the errno of the failed query.
int QueryVolume(const std::string& inPath, VolumeFacts& outFacts) {
#if defined(SYS_statx)
    KernelStatx record{};
    if (syscall(SYS_statx, AT_FDCWD, inPath.c_str(), 0, kStatxType | kStatxDioAlign, &record) == 0) {
        outFacts.preferred = record.stx_blksize;
        outFacts.alignment = 0;
        // A zero alignment with the bit set means the file takes no direct I/O at all.
        if (record.stx_mask & kStatxDioAlign) {
            outFacts.alignment = record.stx_dio_offset_align > record.stx_dio_mem_align ? record.stx_dio_offset_align
                                                                                         : record.stx_dio_mem_align;
        }
        return 0;
    }
    if (errno != ENOSYS) return errno;
#endif
    // Kernels before statx: only the preferred size is known.
    struct stat plain {};
    if (stat(inPath.c_str(), &plain) != 0) return errno;
    outFacts.preferred = static_cast<UInt32>(plain.st_blksize);
    outFacts.alignment = 0;
    return 0;
}

// The directory that will hold inPath: the text before its last separator.
std::string ParentOf(std::string inPath) {
    while (inPath.size() > 1 && inPath.back() == '/') inPath.pop_back();
    const std::size_t slash = inPath.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    inPath.resize(slash);
    while (inPath.size() > 1 && inPath.back() == '/') inPath.pop_back();
    return inPath;
}

#else

// What the volume reports: the sector size unbuffered I/O must be a multiple of, and the size it
// performs best with.
struct VolumeFacts {
    UInt32 alignment = 0;
    UInt32 preferred = 0;
};

// The negative status for a failed call's error code.
SInt32 StatusFromError(DWORD inError) {
    switch (inError) {
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND:
        case ERROR_BAD_NETPATH:
        case ERROR_DIRECTORY:
            return kFileErrorNotFound;
        case ERROR_ACCESS_DENIED:
        case ERROR_SHARING_VIOLATION:
            return kFileErrorAccess;
        case ERROR_INVALID_NAME:
        case ERROR_FILENAME_EXCED_RANGE:
            return kFileErrorInvalidArgument;
        default:
            return kFileErrorIO;
    }
}

// The sector size of the volume holding inPath, from its root; for systems whose handles do not
// answer FileStorageInfo.
DWORD QuerySectorSize(const std::wstring& inPath, VolumeFacts& outFacts) {
    std::wstring root(inPath.size() + MAX_PATH + 1, L'\0');
    if (!GetVolumePathNameW(inPath.c_str(), &root[0], static_cast<DWORD>(root.size()))) return GetLastError();
    DWORD sectorsPerCluster = 0, bytesPerSector = 0, freeClusters = 0, totalClusters = 0;
    if (!GetDiskFreeSpaceW(root.c_str(), &sectorsPerCluster, &bytesPerSector, &freeClusters, &totalClusters))
        return GetLastError();
    outFacts.alignment = bytesPerSector;
    outFacts.preferred = bytesPerSector;
    return ERROR_SUCCESS;
}

// ERROR_SUCCESS with outFacts filled, or the error code of the failed query.
DWORD QueryVolume(const std::wstring& inPath, VolumeFacts& outFacts) {
    // No access rights are needed to ask; FILE_FLAG_BACKUP_SEMANTICS lets the path be a directory.
    HANDLE handle = CreateFileW(inPath.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return GetLastError();
    FILE_STORAGE_INFO info{};
    const bool answered = GetFileInformationByHandleEx(handle, FileStorageInfo, &info, sizeof info) != 0;
    CloseHandle(handle);
    if (answered && info.LogicalBytesPerSector != 0) {
        outFacts.alignment = info.LogicalBytesPerSector;
        outFacts.preferred = info.PhysicalBytesPerSectorForPerformance;
        return ERROR_SUCCESS;
    }
    return QuerySectorSize(inPath, outFacts);
}

// The directory that will hold inPath, separator kept so that a drive's root stays its root
// ("C:\" rather than "C:", which names the drive's current directory).
std::wstring ParentOf(const std::wstring& inPath) {
    const std::size_t separator = inPath.find_last_of(L"\\/");
    if (separator == std::wstring::npos) {
        // "C:name" lies in drive C's current directory, a bare name in ours.
        if (inPath.size() >= 2 && inPath[1] == L':') return inPath.substr(0, 2) + L".";
        return L".";
    }
    return inPath.substr(0, separator + 1);
}

#endif

}  // namespace

#if !defined(_WIN32)

SInt32 GetEfficientDiskBufferSizeFromPath(const quillon::UTF16String& inPath, UInt32& outSize) {
    std::string path;
    if (inPath.empty() || !quillon::ToUTF8(inPath, path) || path.find('\0') != std::string::npos)
        return kFileErrorInvalidArgument;

    VolumeFacts facts;
    int error = QueryVolume(path, facts);
    // The writer asks before it creates the file, so a missing file is answered by its directory.
    if (error == ENOENT) error = QueryVolume(ParentOf(path), facts);
    if (error != 0) return StatusFromErrno(error);

    const UInt32 override = gOverride.load(std::memory_order_relaxed);
    if (override != 0) {
        outSize = override;
        return kFileOK;
    }

    const std::uint64_t alignment = facts.alignment != 0 ? facts.alignment : kFallbackAlignment;
    const std::uint64_t preferred = facts.preferred != 0 ? facts.preferred : alignment;
    const std::uint64_t size = (preferred + alignment - 1) / alignment * alignment;
    if (size > UINT32_MAX) return kFileErrorIO;
    outSize = static_cast<UInt32>(size);
    return kFileOK;
}

#else

SInt32 GetEfficientDiskBufferSizeFromPath(const quillon::UTF16String& inPath, UInt32& outSize) {
    // Refused like elsewhere: a NUL would ask about a shorter name, an unpaired surrogate names no file.
    std::string checked;
    if (inPath.empty() || !quillon::ToUTF8(inPath, checked) || checked.find('\0') != std::string::npos)
        return kFileErrorInvalidArgument;
    const std::wstring path(inPath.begin(), inPath.end());

    VolumeFacts facts;
    DWORD error = QueryVolume(path, facts);
    // The writer asks before it creates the file, so a missing file is answered by its directory.
    if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) error = QueryVolume(ParentOf(path), facts);
    if (error != ERROR_SUCCESS) return StatusFromError(error);

    const UInt32 override = gOverride.load(std::memory_order_relaxed);
    if (override != 0) {
        outSize = override;
        return kFileOK;
    }

    const std::uint64_t alignment = facts.alignment;
    if (alignment == 0) return kFileErrorIO;
    const std::uint64_t preferred = facts.preferred > alignment ? facts.preferred : alignment;
    const std::uint64_t size = (preferred + alignment - 1) / alignment * alignment;
    if (size > UINT32_MAX) return kFileErrorIO;
    outSize = static_cast<UInt32>(size);
    return kFileOK;
}

#endif

void OverrideEfficientDiskBufferSizeForTesting(UInt32 inSize) { gOverride.store(inSize, std::memory_order_relaxed); }

}  // namespace DiskUtils
}  // namespace Kiln
