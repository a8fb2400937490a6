// Scratch file naming and plain file access for the tests.
#include "support/TestFiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>

#include <gtest/gtest.h>

namespace testfiles {

// Both an unset and an empty AVIWRITER_TEST_DIR select the default, which is relative to the
// working directory of the test run.
std::string ScratchDir() {
  const char* env = std::getenv("AVIWRITER_TEST_DIR");
  std::string dir = (env && *env) ? env : "./scratch";
  std::error_code ec;
  // With the error_code overload a directory that already exists is no error, so repeated calls,
  // one for each UniquePath, are harmless.
  std::filesystem::create_directories(dir, ec);
  if (ec) throw std::runtime_error("cannot create scratch directory " + dir + ": " + ec.message());
  return dir;
}

namespace {

// Test names of parameterised tests hold '/', which must not become directories.
std::string Sanitise(const std::string& s) {
  std::string out;
  for (char c : s) {
    // The dot stays, as it joins suite and test name; with '/' replaced, even ".." can't leave the
    // scratch directory.
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '_' || c == '.';
    out += ok ? c : '_';
  }
  return out;
}

}  // namespace

std::string UniquePath(const std::string& stem, const std::string& ext) {
  static std::atomic<unsigned> counter{0};
  std::string test = "notest";
  // Outside a running test googletest returns null here, and the name stays "notest".
  if (const auto* info = ::testing::UnitTest::GetInstance()->current_test_info())
    test = std::string(info->test_suite_name()) + "." + info->name();
  std::string dotExt = ext.empty() || ext[0] == '.' ? ext : "." + ext;
#if defined(_WIN32)
  // Windows hands a finished process's id to the next one at once, and cannot remove a file that is still
  // open at teardown: the start time keeps this run's names apart from files an earlier run left.
  static const std::string process = std::to_string(::getpid()) + "." +
                                     std::to_string(std::chrono::steady_clock::now().time_since_epoch().count());
#else
  const std::string process = std::to_string(::getpid());
#endif
  // In process 4711 the stem "x" with "bin" gives, for example, "-x-4711-0.bin" behind the test
  // name. The counter separates equal stems within one process.
  return ScratchDir() + "/" + Sanitise(test) + "-" + Sanitise(stem) + "-" + process + "-" +
         std::to_string(counter.fetch_add(1)) + Sanitise(dotExt);
}

void RemoveFile(const std::string& path) { ::unlink(path.c_str()); }

uint64_t FileSize(const std::string& path) {
  struct stat st {};
  // Any stat failure gives 0, so a caller can't tell a missing file from an empty one.
  if (::stat(path.c_str(), &st) != 0) return 0;
  return static_cast<uint64_t>(st.st_size);
}

std::vector<uint8_t> ReadBytes(const std::string& path, uint64_t offset, uint64_t count) {
  std::vector<uint8_t> out;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  const uint64_t size = FileSize(path);
  if (offset < size) {
    // The check above keeps size - offset from wrapping. Ten bytes read from offset 8 with count 5
    // give min(5, 2) = 2.
    out.resize(static_cast<size_t>(std::min(count, size - offset)));
    size_t done = 0;
    while (done < out.size()) {
      const ssize_t got = ::pread(fd, out.data() + done, out.size() - done, static_cast<off_t>(offset + done));
      if (got < 0 && errno == EINTR) continue;
      // pread may return less than asked, hence the loop; 0 means the file ended early, and the
      // resize below cuts the unread tail.
      if (got <= 0) break;
      done += static_cast<size_t>(got);
    }
    out.resize(done);
  }
  ::close(fd);
  return out;
}

bool Exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

bool WriteFile(const std::string& path, const std::vector<uint8_t>& bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t put = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) break;
    done += static_cast<size_t>(put);
  }
  // close comes first in the condition so that the descriptor is released even after a short
  // write; its result counts because a delayed write error can surface there.
  return ::close(fd) == 0 && done == bytes.size();
}

}  // namespace testfiles
