// Exits 0 when the wine session can serve the test suite: its mount manager lists the volumes, and the
// volume of the current directory is among them. mingw's ftruncate64 looks a file's volume up in that
// list; a session whose mount manager did not start fails it with -1. Built and run by windows.sh.
#include <windows.h>

#include <cstdio>

int main() {
    HANDLE here = CreateFileW(L".", 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                              FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    BY_HANDLE_FILE_INFORMATION info;
    const BOOL known = here != INVALID_HANDLE_VALUE && GetFileInformationByHandle(here, &info);
    if (here != INVALID_HANDLE_VALUE) CloseHandle(here);
    if (!known) {
        std::printf("the current directory cannot be read (error %lu)\n", GetLastError());
        return 1;
    }
    wchar_t volume[MAX_PATH];
    HANDLE volumes = FindFirstVolumeW(volume, MAX_PATH);
    if (volumes == INVALID_HANDLE_VALUE) {
        std::printf("the mount manager lists no volumes (error %lu)\n", GetLastError());
        return 1;
    }
    bool found = false;
    do {
        DWORD serial = 0;
        found = GetVolumeInformationW(volume, nullptr, 0, &serial, nullptr, nullptr, nullptr, 0) &&
                serial == info.dwVolumeSerialNumber;
    } while (!found && FindNextVolumeW(volumes, volume, MAX_PATH));
    FindVolumeClose(volumes);
    if (!found) std::printf("the current directory's volume is not among the listed volumes\n");
    return found ? 0 : 1;
}
