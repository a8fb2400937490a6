// What the fuzz targets need of files: a scratch directory of this process, whole-file reads and writes.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace fuzzfiles {

// AVIWRITER_FUZZ_DIR (memory where there is /dev/shm) / inName-PID, made once. Gone at a normal exit;
// after a finding it stays, with the file the finding was about.
inline std::string Directory(const char* inName) {
    namespace fs = std::filesystem;
    static const std::string dir = [inName] {
        const char* env = std::getenv("AVIWRITER_FUZZ_DIR");
        std::string base = env && *env ? env : (fs::exists("/dev/shm") ? "/dev/shm" : fs::temp_directory_path().string());
        std::string mine = base + "/" + inName + "-" + std::to_string(::getpid());
        fs::create_directories(mine);
        return mine;
    }();
    static const bool removedAtExit = std::atexit([] {
        std::error_code ignored;
        fs::remove_all(dir, ignored);
    }) == 0;
    (void)removedAtExit;
    return dir;
}

inline std::vector<unsigned char> ReadAll(const std::string& inPath) {
    std::vector<unsigned char> bytes;
    if (std::FILE* file = std::fopen(inPath.c_str(), "rb")) {
        unsigned char chunk[65536];
        std::size_t got;
        while ((got = std::fread(chunk, 1, sizeof chunk, file)) > 0) bytes.insert(bytes.end(), chunk, chunk + got);
        std::fclose(file);
    }
    return bytes;
}

// True when all inSize bytes reached a new file at inPath.
inline bool WriteAll(const std::string& inPath, const unsigned char* inBytes, std::size_t inSize) {
    std::FILE* file = std::fopen(inPath.c_str(), "wb");
    if (file == nullptr) return false;
    const bool written = std::fwrite(inBytes, 1, inSize, file) == inSize;
    return std::fclose(file) == 0 && written;
}

}  // namespace fuzzfiles
