// Scratch files for tests: unique names per test, and small file helpers.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace testfiles {

// The directory test files go to: $AVIWRITER_TEST_DIR, else ./scratch; created when missing.
std::string ScratchDir();

// A path in ScratchDir() that no other test, run or process uses: test name, stem, pid and a counter.
// ext may be given with or without its dot; the file is not created.
std::string UniquePath(const std::string& stem, const std::string& ext);

// Deletes the file if it exists.
void RemoveFile(const std::string& path);

// The file's length in bytes; 0 when it does not exist.
uint64_t FileSize(const std::string& path);

// Up to count bytes from offset (fewer at the end of the file, none when it can't be opened).
std::vector<uint8_t> ReadBytes(const std::string& path, uint64_t offset, uint64_t count);

// True when something exists at path.
bool Exists(const std::string& path);

// Writes bytes as the whole content of path, replacing it; false on failure.
bool WriteFile(const std::string& path, const std::vector<uint8_t>& bytes);

}  // namespace testfiles
