// Tests of the platform layer: string conversion, error and contract hooks, the volume query, the
// writer's file API and the foundation file class, all on real files in the test directory.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#if !defined(_WIN32)
#include <sys/ptrace.h>
#include <sys/wait.h>
#endif

#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "Kiln/DiskUtils.h"
#include "Kiln/File.h"
#include "Kiln/FileFaults.h"
#include "platform/FileApi.h"
#include "quillon/Config.h"
#include "quillon/Debug.h"
#include "quillon/String.h"

namespace fs = std::filesystem;

namespace {

using quillon::UTF16String;

#if defined(_WIN32)
// As the writer does: writes and positionings through its seamed names, paths as WCHAR units.
using AVIWriter::SetFilePointer;
using AVIWriter::SetFilePointerEx;
using AVIWriter::WriteFile;
using AVIWriter::GatherPiece;
using AVIWriter::WriteGathered;
using AVIWriter::WriteGatheredWhile;
// Units are unsigned short while WCHAR is a distinct type of the same width on Windows, so the
// pointer needs a cast. Declared in this namespace, the function is what the tests' unqualified
// calls find, and the leading :: is what keeps it from calling itself.
HANDLE CreateFileW(const unsigned short* inPath, DWORD inAccess, DWORD inShare, SECURITY_ATTRIBUTES* inSecurity,
                   DWORD inDisposition, DWORD inFlags, HANDLE inTemplate) {
    return ::CreateFileW(reinterpret_cast<const WCHAR*>(inPath), inAccess, inShare, inSecurity, inDisposition,
                         inFlags, inTemplate);
}
BOOL DeleteFileW(const unsigned short* inPath) { return ::DeleteFileW(reinterpret_cast<const WCHAR*>(inPath)); }
#endif

// The directory test files go to, created on first use.
std::string TestDir() {
    // A variable that is set but empty counts as unset. The fallback is relative, so it lands
    // under the working directory of the test run.
    const char* env = std::getenv("AVIWRITER_TEST_DIR");
    const std::string dir = (env != nullptr && env[0] != 0) ? env : "./scratch";
    // An existing directory is no error here, so every call may repeat this; a real failure throws
    // and fails the test that asked.
    fs::create_directories(dir);
    return dir;
}

// UTF-16 units of well-formed UTF-8 text.
UTF16String Units(const std::string& inUtf8) {
    UTF16String units;
    // EXPECT rather than ASSERT, because gtest's ASSERT macros return nothing and cannot be used
    // in a function with a result. Malformed text is reported here and the test goes on with
    // whatever units came back.
    EXPECT_TRUE(quillon::FromUTF8(inUtf8, units)) << inUtf8;
    return units;
}

// A string of exactly these units, malformed ones included.
UTF16String UnitsOf(std::initializer_list<unsigned short> inUnits) {
    // Copies through iterators without any conversion, which is how a lone surrogate such as
    // 0xD800 gets into a test string; Units would report it as a failure.
    return UTF16String(inUnits.begin(), inUnits.end());
}

// The file's bytes as they are on disk now.
std::string ReadAll(const std::string& inPath) {
    std::ifstream in(inPath, std::ios::binary);
    // Stream buffer iterators take raw bytes, whitespace and NULs included. A file that cannot be
    // opened reads as an empty string, so a test that cares about existence has to check it
    // separately.
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Replaces the file's content with inBytes.
void WriteAll(const std::string& inPath, const std::string& inBytes) {
    std::ofstream out(inPath, std::ios::binary | std::ios::trunc);
    out.write(inBytes.data(), static_cast<std::streamsize>(inBytes.size()));
    // A failed ASSERT leaves only this helper; the calling test is marked as failed but runs on.
    ASSERT_TRUE(out.good()) << inPath;
}

#if !defined(_WIN32)
// The open-file flags of this process's descriptor for inPath, as the kernel reports them; -1 if none.
long OpenFlagsOf(const std::string& inPath) {
    // The links under /proc hold absolute, resolved paths, so a relative test path has to be made
    // canonical before comparing. This throws if the file does not exist, so call it only once the
    // file is created.
    const fs::path wanted = fs::canonical(inPath);
    for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
        std::error_code error;
        // A link that cannot be read yields an empty path and is skipped instead of throwing,
        // which matters because entries can disappear while the directory is being listed.
        if (fs::read_symlink(entry.path(), error) != wanted) continue;
        std::ifstream info("/proc/self/fdinfo/" + entry.path().filename().string());
        std::string line;
        while (std::getline(info, line)) {
            // The kernel prints the flags in octal, hence base 8, and the number starts after the
            // six characters of the label. A value ending in octal digit 1 is write-only, one
            // ending in 2 is read-write.
            if (line.rfind("flags:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 8);
        }
    }
    return -1;
}
#endif

// Each test gets its own names in the test directory and removes them afterwards.
class ScratchTest : public ::testing::Test {
protected:
    // Builds a name from suite, test, process id and tag, so tests and parallel runs do not share
    // files. Nothing is created: the caller gets a free path, and TearDown removes whatever ends
    // up there. Asking twice for the same tag in one test deletes what the first call's path held.
    std::string Path(const std::string& inTag) {
        const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
        std::string name = std::string("platform_") + info->test_suite_name() + "_" + info->name() + "_" +
                           std::to_string(::getpid()) + "_" + inTag;
        // Tags may hold spaces, as the in-flight test's do, and these become underscores. Two tags
        // that differ only in replaced characters would give the same path. The cast is needed
        // because isalnum is undefined for negative char values.
        for (char& c : name) {
            if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_' && c != '.' && c != '-') c = '_';
        }
        const std::string path = TestDir() + "/" + name;
        // Clears leftovers of an earlier run that had the same process id; otherwise a CREATE_NEW
        // on this path would fail.
        fs::remove_all(path);
        mPaths.push_back(path);
        return path;
    }

    // The buffer size override and both fault seams outlive a test, so they are put back here,
    // where gtest comes even after an ASSERT ended the body early. A fixture that derives from
    // this one and overrides TearDown has to call this version.
    void TearDown() override {
        Kiln::DiskUtils::OverrideEfficientDiskBufferSizeForTesting(0);
        FileFaults::Reset();
        // The writer's API and the foundation file class have separate seams with separate
        // counters; resetting one leaves the other armed.
        Kiln::FileFaults::Reset();
        for (const std::string& path : mPaths) {
            // With an error code a failed removal neither throws nor fails a test that has
            // otherwise passed.
            std::error_code error;
            fs::remove_all(path, error);
        }
    }

private:
    // Paths handed out by Path in this test, whether or not anything was created there.
    std::vector<std::string> mPaths;
};

// ---- UTF-8 <-> UTF-16

struct Utf8Case {
    const char* name;
    std::string bytes;
    bool valid;
    // Left empty for invalid input, where it states that a failed conversion clears the output.
    std::vector<unsigned short> units;
};

// Each row goes through both overloads of FromUTF8, and the valid ones back through ToUTF8. For
// U+1F600 the pair comes from 0x1F600 - 0x10000 = 0xF600: the upper ten bits 0x3D give 0xD83D, the
// lower ten bits 0x200 give 0xDE00.
TEST(StringTest, Utf8ToUtf16AcceptsOnlyWellFormedText) {
    // The rows sit on both sides of each limit. C1 BF would decode to U+007F, E0 9F BF to U+07FF
    // and F0 8F BF BF to U+FFFF, all of which have shorter forms; ED 9F BF is the last value
    // before the surrogates, and F4 90 80 80 would be U+110000, one past the end.
    const std::vector<Utf8Case> cases = {
        {"empty", "", true, {}},
        {"ascii", "a/b", true, {'a', '/', 'b'}},
        {"two bytes", "\xC3\xA9", true, {0x00E9}},
        {"three bytes", "\xE2\x82\xAC", true, {0x20AC}},
        {"last before surrogates", "\xED\x9F\xBF", true, {0xD7FF}},
        {"U+FFFF", "\xEF\xBF\xBF", true, {0xFFFF}},
        {"four bytes", "\xF0\x9F\x98\x80", true, {0xD83D, 0xDE00}},
        {"U+10FFFF", "\xF4\x8F\xBF\xBF", true, {0xDBFF, 0xDFFF}},
        {"overlong two-byte NUL", std::string("\xC0\x80", 2), false, {}},
        {"overlong C1", "\xC1\xBF", false, {}},
        {"overlong three bytes", "\xE0\x9F\xBF", false, {}},
        {"overlong four bytes", "\xF0\x8F\xBF\xBF", false, {}},
        {"high surrogate encoded", "\xED\xA0\x80", false, {}},
        {"low surrogate encoded", "\xED\xBF\xBF", false, {}},
        {"past U+10FFFF", "\xF4\x90\x80\x80", false, {}},
        {"lead F5", "\xF5\x80\x80\x80", false, {}},
        {"byte FF", "a\xFF", false, {}},
        {"lone continuation", "\x80", false, {}},
        {"truncated at end", "ab\xE2\x82", false, {}},
        {"truncated four bytes", "\xF0\x9F\x98", false, {}},
        {"continuation missing", "\xC3(", false, {}},
        {"third byte not continuation", "\xE2\x82(", false, {}},
    };
    for (const Utf8Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Starting with two units shows that a valid result replaces the old content instead of
        // being appended, and that a failure empties it.
        UTF16String out = UnitsOf({'x', 'y'});
        ASSERT_EQ(quillon::FromUTF8(c.bytes, out), c.valid);
        EXPECT_EQ(std::vector<unsigned short>(out.begin(), out.end()), c.units);
        // The one-argument overload has no status to return, so for bad input it must give the
        // same empty string that the other leaves behind.
        EXPECT_EQ(quillon::FromUTF8(c.bytes), out);
        if (c.valid) {
            // Old content again, to show that the way back overwrites its output too.
            std::string back = "stale";
            ASSERT_TRUE(quillon::ToUTF8(out, back));
            EXPECT_EQ(back, c.bytes);
        }
    }
}

TEST(StringTest, Utf16ToUtf8RejectsUnpairedSurrogates) {
    const std::vector<UTF16String> cases = {
        UnitsOf({0xD800}),                  // high at the end
        UnitsOf({'a', 0xD83D, 'b'}),        // high before a non-surrogate
        UnitsOf({0xD83D, 0xD83D, 0xDE00}),  // high before another high
        UnitsOf({0xDE00}),                  // lone low
        UnitsOf({0xDE00, 0xD83D}),          // pair in the wrong order
    };
    for (const UTF16String& units : cases) {
        std::string out = "stale";
        EXPECT_FALSE(quillon::ToUTF8(units, out)) << "first unit " << units[0];
        // Even the row that begins with a valid 'a' has to end empty: no converted prefix is
        // handed out.
        EXPECT_TRUE(out.empty());
    }
}

TEST(StringTest, EmbeddedNulIsKept) {
    // The explicit length is needed, since a string built from the literal alone would stop at the
    // NUL and hold one byte.
    const std::string bytes("a\0b", 3);
    const UTF16String units = quillon::FromUTF8(bytes);
    ASSERT_EQ(units.size(), 3u);
    EXPECT_EQ(units[1], 0);
    std::string back;
    ASSERT_TRUE(quillon::ToUTF8(units, back));
    EXPECT_EQ(back, bytes);
}

// ---- Error raiser

class ErrorRaiserTest : public ::testing::Test {
protected:
    // The handler is global state, and the one installed below refers to a local vector of its
    // test. Dropping it here keeps a later test from calling into a vector that is gone.
    void TearDown() override { quillon::config::SetErrorHandler({}); }
    // Raises one fixed report with no replacement values. It returns normally only when an
    // installed handler returns.
    static void Raise() {
        const quillon::config::ReplacementValue none;
        quillon::config::ThrowError(quillon::config::kErrorLevelWarning, "aviwriter.contract", 1405, -7, true, none,
                                    none, none, none);
    }
};

TEST_F(ErrorRaiserTest, DefaultThrowsTheReport) {
    try {
        Raise();
        // Without this line the test would pass if nothing were thrown, as the checks below run
        // only in the catch block.
        FAIL() << "ThrowError returned without a handler";
    } catch (const quillon::config::Error& error) {
        EXPECT_STREQ(error.what(), "aviwriter.contract");
        EXPECT_EQ(error.Report().level, quillon::config::kErrorLevelWarning);
        EXPECT_EQ(error.Report().key, "aviwriter.contract");
        EXPECT_EQ(error.Report().number, 1405u);
        EXPECT_EQ(error.Report().code, -7);
        EXPECT_TRUE(error.Report().flag);
    }
}

TEST_F(ErrorRaiserTest, InstalledHandlerMayReturn) {
    std::vector<quillon::config::ErrorReport> seen;
    const auto previous =
        quillon::config::SetErrorHandler([&](const quillon::config::ErrorReport& r) { seen.push_back(r); });
    // An empty result means no handler was installed before, which relies on the other tests
    // cleaning up in TearDown.
    EXPECT_FALSE(previous);
    EXPECT_NO_THROW(Raise());
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].key, "aviwriter.contract");
    EXPECT_EQ(seen[0].number, 1405u);
    EXPECT_EQ(seen[0].code, -7);

    // Removing the handler hands it back and restores the throwing default.
    const auto removed = quillon::config::SetErrorHandler({});
    ASSERT_TRUE(removed);
    // The throwing default must take over completely: the count below stays at 1, although the
    // removed handler still exists in a local and could have been called.
    EXPECT_THROW(Raise(), quillon::config::Error);
    EXPECT_EQ(seen.size(), 1u);
}

// ---- Contract hook

class ContractDialogTest : public ::testing::Test {
protected:
    // Puts the printing default back even if a test stops while its own dialog, which captures a
    // local string, is still installed.
    void TearDown() override { quillon::debug::SetContractDialog({}); }
};

TEST_F(ContractDialogTest, DefaultPrintsOneLineAndDoesNotBreak) {
    ::testing::internal::CaptureStderr();
    const bool shouldBreak = quillon::debug::BreakAfterContractDialog("mNumAudioChannels != 0", "WavFile.cpp", 1406);
    // Reading the captured text also ends the capture. Comparing the whole output means that a
    // second line or a missing newline would fail.
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "contract failed: mNumAudioChannels != 0 at WavFile.cpp:1406\n");
    EXPECT_FALSE(shouldBreak);
}

TEST_F(ContractDialogTest, InstalledDialogDecides) {
    std::string seen;
    // The false result is the previous dialog, which is empty because none was installed. The new
    // one answers true, the opposite of the default, so the answer checked below can only come
    // from it.
    EXPECT_FALSE(quillon::debug::SetContractDialog([&](const char* e, const char* f, std::int32_t l) {
        seen = std::string(e) + "|" + f + "|" + std::to_string(l);
        return true;
    }));
    ::testing::internal::CaptureStderr();
    EXPECT_TRUE(quillon::debug::BreakAfterContractDialog("x", "y.cpp", -3));
    // An installed dialog replaces the message on stderr instead of adding to it.
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    // The line number arrives signed and unchanged, so -3 stays -3.
    EXPECT_EQ(seen, "x|y.cpp|-3");
    // Removing the dialog hands it back, hence true; from here on the default prints again and
    // answers false.
    EXPECT_TRUE(quillon::debug::SetContractDialog({}));
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(quillon::debug::BreakAfterContractDialog("x", "y.cpp", 1));
    EXPECT_NE(::testing::internal::GetCapturedStderr(), "");
}

TEST(DebuggerTest, SeesATracer) {
#if defined(_WIN32)
    GTEST_SKIP() << "attaches a tracer with fork and ptrace, which only Linux has";
#else
    // A child checks itself before and after making this process its tracer.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child cannot report through gtest, so its exit code carries the result: 0 for success, 1
    // for a debugger seen too early, 2 for ptrace refused, 3 for a tracer missed.
    if (child == 0) {
        // _exit skips exit handlers and the flushing of stdio buffers copied by fork, which would
        // otherwise print the parent's pending output a second time.
        if (quillon::debug::IsDebuggerAttached()) ::_exit(1);
        // PTRACE_TRACEME makes the parent the tracer at once and does not stop the child, so the
        // second check can follow directly without the parent taking any action.
        if (::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) ::_exit(2);
        ::_exit(quillon::debug::IsDebuggerAttached() ? 0 : 3);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // A child killed by a signal has no exit code, so this has to hold before the codes are read.
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 2) GTEST_SKIP() << "ptrace is not permitted here";
    EXPECT_NE(WEXITSTATUS(status), 1) << "reported a debugger before one attached";
    EXPECT_NE(WEXITSTATUS(status), 3) << "missed the attached tracer";
#endif
}

// ---- Volume query

using DiskUtilsTest = ScratchTest;

// The same question is asked for a directory and for a file about to be created in it, and both
// must get the same answer.
TEST_F(DiskUtilsTest, AnswersForDirectoryAndNotYetExistingFile) {
    const std::string dir = Path("dir");
    fs::create_directories(dir);
    struct stat info {};
    ASSERT_EQ(::stat(dir.c_str(), &info), 0);

    Kiln::UInt32 dirSize = 0;
    ASSERT_EQ(Kiln::DiskUtils::GetEfficientDiskBufferSizeFromPath(Units(dir), dirSize), 0);
    EXPECT_GT(dirSize, 0u);
    // Buffers of this size are used for unbuffered writes, which need whole sectors; 512 bytes is
    // the smallest common sector.
    EXPECT_EQ(dirSize % 512, 0u);
#if !defined(_WIN32)  // Windows reports no preferred I/O size through stat
    EXPECT_GE(dirSize, static_cast<Kiln::UInt32>(info.st_blksize));
#endif

    // The writer asks before creating its file: the directory answers, and the query creates nothing.
    const std::string file = dir + "/later.avi";
    Kiln::UInt32 fileSize = 0;
    ASSERT_EQ(Kiln::DiskUtils::GetEfficientDiskBufferSizeFromPath(Units(file), fileSize), 0);
    EXPECT_EQ(fileSize, dirSize);
    EXPECT_FALSE(fs::exists(file));
}

TEST_F(DiskUtilsTest, FailsWithoutTouchingTheOutput) {
    // Path creates nothing, so two levels are missing here and the file's parent directory cannot
    // answer in its place.
    const std::string missing = Path("missing") + "/sub/file.avi";
    const std::vector<std::pair<const char*, UTF16String>> cases = {
        {"missing directory", Units(missing)},
        {"unpaired surrogate", Units(TestDir() + "/x") + UnitsOf({0xD800})},
        {"empty", UTF16String()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.first);
        // An arbitrary marker: if it is still there after the call, the failure did not write to
        // the output.
        Kiln::UInt32 size = 777;
        EXPECT_LT(Kiln::DiskUtils::GetEfficientDiskBufferSizeFromPath(c.second, size), 0);
        EXPECT_EQ(size, 777u);
    }
}

TEST_F(DiskUtilsTest, OverrideReplacesOnlySuccessfulAnswers) {
    const std::string dir = Path("dir");
    fs::create_directories(dir);
    Kiln::UInt32 real = 0;
    ASSERT_EQ(Kiln::DiskUtils::GetEfficientDiskBufferSizeFromPath(Units(dir), real), 0);

    // The override applies to the whole process and stays on until it is set to 0, which this test
    // and TearDown both do.
    Kiln::DiskUtils::OverrideEfficientDiskBufferSizeForTesting(65536);
    Kiln::UInt32 size = 0;
    EXPECT_EQ(Kiln::DiskUtils::GetEfficientDiskBufferSizeFromPath(Units(dir + "/new.avi"), size), 0);
    EXPECT_EQ(size, 65536u);
    size = 777;
    // The parent directory is missing, so the query must fail as it would without the override; a
    // replaced size does not hide a bad path.
    EXPECT_LT(Kiln::DiskUtils::GetEfficientDiskBufferSizeFromPath(Units(dir + "/no/new.avi"), size), 0);
    EXPECT_EQ(size, 777u);

    Kiln::DiskUtils::OverrideEfficientDiskBufferSizeForTesting(0);
    // Setting 0 brings back the measured value, and 777 left over from the failed call is
    // overwritten.
    EXPECT_EQ(Kiln::DiskUtils::GetEfficientDiskBufferSizeFromPath(Units(dir), size), 0);
    EXPECT_EQ(size, real);
}

// ---- The writer's file API

class FileApiTest : public ScratchTest {
protected:
    // A fresh file as the AVI mode creates it, with inFlags.
    static HANDLE CreateNew(const UTF16String& inPath, DWORD inFlags) {
        // CREATE_NEW makes the call fail if anything has this name, so a valid handle means that
        // the test owns a new, empty file.
        return CreateFileW(inPath.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           CREATE_NEW, inFlags, nullptr);
    }
    // True when all of inBytes were written.
    static bool Write(HANDLE inFile, const std::string& inBytes) {
        DWORD written = 0;
        // Both parts are needed: a call can succeed and still report a smaller count.
        return WriteFile(inFile, inBytes.data(), static_cast<DWORD>(inBytes.size()), &written, nullptr) != 0 &&
               written == inBytes.size();
    }
    // The file pointer, -1 if it cannot be read.
    static std::int64_t Position(HANDLE inFile) {
        LARGE_INTEGER zero{};
        LARGE_INTEGER position{};
        // Remains in place if the call below fails, which makes a failure distinct from every real
        // position.
        position.QuadPart = -1;
        // A move by 0 from the current position, which is what the 1 selects, reads the pointer
        // without changing it. It passes through the fault seam and counts as a call there, so
        // tests that count calls must allow for it.
        SetFilePointerEx(inFile, zero, &position, 1);
        return position.QuadPart;
    }
};

TEST_F(FileApiTest, CreateNewNeverReplacesOrFollows) {
#if defined(_WIN32)
    GTEST_SKIP() << "symlinks are a Linux facility here; windows_test covers CREATE_NEW on an existing file";
#else
    const std::string existing = Path("existing");
    WriteAll(existing, "precious");
    const std::string target = Path("target");
    const std::string dangling = Path("dangling");
    // The dangling link is the telling case: a plain create would follow it and make the target
    // file.
    fs::create_symlink(target, dangling);
    const std::string linked = Path("linked");
    fs::create_symlink(existing, linked);

    // Buffered and unbuffered creation must refuse alike.
    for (DWORD flags : {DWORD{0}, FILE_FLAG_NO_BUFFERING}) {
        SCOPED_TRACE(flags);
        EXPECT_EQ(CreateNew(Units(existing), flags), INVALID_HANDLE_VALUE);
        EXPECT_EQ(CreateNew(Units(dangling), flags), INVALID_HANDLE_VALUE);
        EXPECT_EQ(CreateNew(Units(linked), flags), INVALID_HANDLE_VALUE);
    }
    EXPECT_EQ(ReadAll(existing), "precious");
    // symlink_status does not follow links, so this looks at the target name itself and shows that
    // nothing was created through the dangling link.
    EXPECT_FALSE(fs::exists(fs::symlink_status(target)));
    EXPECT_TRUE(fs::is_symlink(dangling));
#endif
}

TEST_F(FileApiTest, UnusablePathCreatesNothing) {
    const std::string dir = Path("dir");
    fs::create_directories(dir);
    // The bad unit stands in the middle. A conversion that stopped there or dropped it would
    // create "a" or "ab.avi", and the check for an empty directory at the end would find that
    // file.
    const UTF16String surrogate = Units(dir + "/a") + UnitsOf({0xD800}) + Units("b.avi");
#if !defined(_WIN32)  // Windows names are any 16-bit units; only a layer that converts them must refuse
    EXPECT_EQ(CreateNew(surrogate, FILE_FLAG_NO_BUFFERING), INVALID_HANDLE_VALUE);
#endif
    EXPECT_EQ(CreateNew(UTF16String(), 0), INVALID_HANDLE_VALUE);
    EXPECT_EQ(DeleteFileW(surrogate.c_str()), 0);
    EXPECT_TRUE(fs::is_empty(dir));
}

TEST_F(FileApiTest, UnbufferedAlignedBlocksReadBack) {
#if defined(_WIN32)
    GTEST_SKIP() << "checks O_DIRECT through /proc; windows_test writes unbuffered blocks on Windows";
#else
    const std::string path = Path("direct.avi");
    Kiln::UInt32 block = 0;
    // The file does not exist yet, so its directory gives the size, which then serves as
    // alignment, length and offset for all direct I/O below.
    ASSERT_EQ(Kiln::DiskUtils::GetEfficientDiskBufferSizeFromPath(Units(path), block), 0);

    // Whether this filesystem takes direct I/O at all decides what the handle must show.
    const std::string probe = Path("probe");
    const int probeFd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_DIRECT, 0666);
    const bool directSupported = probeFd >= 0;
    if (probeFd >= 0) ::close(probeFd);

    // Direct I/O needs an aligned buffer address as well as aligned lengths and offsets.
    // aligned_alloc wants a size that is a multiple of the alignment, which 4 * block is, and its
    // memory has to go back through free.
    std::unique_ptr<char, decltype(&std::free)> memory(static_cast<char*>(std::aligned_alloc(block, 4 * block)),
                                                       &std::free);
    ASSERT_NE(memory.get(), nullptr);
    // The block number is added to a pattern of period 7, so each block has its own range of
    // letters and two swapped blocks would show in the final comparison.
    for (std::size_t i = 0; i < 4u * block; ++i) memory.get()[i] = static_cast<char>('A' + (i / block) + i % 7);

    HANDLE file = CreateNew(Units(path), FILE_FLAG_NO_BUFFERING);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    // Read while the handle is open, since the lookup goes through this process's open
    // descriptors.
    const long flags = OpenFlagsOf(path);
    ASSERT_NE(flags, -1);
    // Creation succeeds either way. The handle must use direct I/O exactly where the probe could,
    // and do without it on a filesystem that refuses it.
    EXPECT_EQ((flags & O_DIRECT) != 0, directSupported);
    EXPECT_EQ(flags & O_ACCMODE, O_RDWR);

    // As the writer does: skip a reserve, write forward, then come back for the first block.
    LARGE_INTEGER offset{};
    offset.QuadPart = block;
    LARGE_INTEGER reached{};
    ASSERT_NE(SetFilePointerEx(file, offset, &reached, FILE_BEGIN), 0);
    EXPECT_EQ(reached.QuadPart, block);
    DWORD written = 0;
    ASSERT_NE(WriteFile(file, memory.get() + block, 3 * block, &written, nullptr), 0);
    EXPECT_EQ(written, 3 * block);
    // One block skipped plus three written.
    EXPECT_EQ(Position(file), 4 * block);
    offset.QuadPart = 0;
    ASSERT_NE(SetFilePointerEx(file, offset, nullptr, FILE_BEGIN), 0);
    ASSERT_NE(WriteFile(file, memory.get(), block, &written, nullptr), 0);
    EXPECT_EQ(written, block);
    // The file is closed before it is read back through an ordinary stream, so no direct write is
    // still pending on it.
    ASSERT_NE(CloseHandle(file), 0);

    EXPECT_EQ(ReadAll(path), std::string(memory.get(), 4 * block));
#endif
}

TEST_F(FileApiTest, SetFilePointerFollowsWindowsRules) {
    const std::string path = Path("wav");
    HANDLE file = CreateFileW(Units(path).c_str(), GENERIC_WRITE, FILE_SHARE_WRITE, nullptr, CREATE_NEW, 0, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
#if !defined(_WIN32)
    EXPECT_EQ(OpenFlagsOf(path) & (O_ACCMODE | O_DIRECT), O_WRONLY);
#endif
    // 68 bytes, so that the four bytes written at offset 64 end exactly at the end of the file.
    ASSERT_TRUE(Write(file, std::string(68, '.')));

    // Patching sizes as the WAV mode does: absolute moves with no high part.
    EXPECT_EQ(SetFilePointer(file, 64, nullptr, FILE_BEGIN), 64u);
    ASSERT_TRUE(Write(file, "DATA"));
    EXPECT_EQ(SetFilePointer(file, 4, nullptr, FILE_BEGIN), 4u);
    ASSERT_TRUE(Write(file, "RIFF"));
    // 2 counts from the end: 68 - 8 = 60. The 1 in the next call counts from the current position:
    // 60 + 2 = 62.
    EXPECT_EQ(SetFilePointer(file, -8, nullptr, 2), 60u);
    EXPECT_EQ(SetFilePointer(file, 2, nullptr, 1), 62u);

    // Refused moves leave the pointer where it was.
    EXPECT_EQ(SetFilePointer(file, -1, nullptr, FILE_BEGIN), INVALID_SET_FILE_POINTER);
    // 62 - 63 would be -1, and a position before the start of the file is refused like the
    // absolute -1 above.
    EXPECT_EQ(SetFilePointer(file, -63, nullptr, 1), INVALID_SET_FILE_POINTER);
    EXPECT_EQ(Position(file), 62);

    // With a high part the move is 64-bit and the new high part comes back through it.
    LONG high = 1;
    // High part 1 and low part 16 make 2^32 + 16. The return value carries the low 32 bits only,
    // so the high part has to be read from the variable.
    EXPECT_EQ(SetFilePointer(file, 16, &high, FILE_BEGIN), 16u);
    EXPECT_EQ(high, 1);
    EXPECT_EQ(Position(file), (std::int64_t{1} << 32) + 16);
#if !defined(_WIN32)  // wine, which runs the Windows tests, answers with the low part instead
    // Without one, a position past 32 bits cannot be reported and is refused.
    EXPECT_EQ(SetFilePointer(file, 0, nullptr, 1), INVALID_SET_FILE_POINTER);
    EXPECT_EQ(Position(file), (std::int64_t{1} << 32) + 16);
#endif
    ASSERT_NE(CloseHandle(file), 0);

    // The length is still 4 + 4 + 56 + 4 = 68: moving far past the end does not extend a file
    // until something is written there.
    EXPECT_EQ(ReadAll(path), "....RIFF" + std::string(56, '.') + "DATA");
    EXPECT_NE(DeleteFileW(Units(path).c_str()), 0);
    EXPECT_FALSE(fs::exists(path));
}

TEST_F(FileApiTest, WriteErrorSurfacesAtTheWrite) {
    if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
    // /dev/full accepts an open and fails each write for lack of space, so the error has to appear
    // at the write and not first at the close.
    HANDLE file = CreateFileW(Units("/dev/full").c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    DWORD written = 99;
    EXPECT_EQ(WriteFile(file, "x", 1, &written, nullptr), 0);
    // A failed write leaves the caller's count alone, whereas the successful empty write below
    // sets it to 0.
    EXPECT_EQ(written, 99u);
    EXPECT_NE(WriteFile(file, "", 0, &written, nullptr), 0);  // nothing to write reaches no device
    EXPECT_EQ(written, 0u);
    EXPECT_NE(CloseHandle(file), 0);
    EXPECT_EQ(WriteFile(INVALID_HANDLE_VALUE, "x", 1, &written, nullptr), 0);
#if !defined(_WIN32)  // on Windows the value is the current process's pseudo handle, which closes fine
    EXPECT_EQ(CloseHandle(INVALID_HANDLE_VALUE), 0);
#endif
}

TEST_F(FileApiTest, FaultSeamFailsTheChosenCallOnly) {
    const std::string path = Path("faults");
    HANDLE file = CreateNew(Units(path), 0);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);

    // Positionings and writes share one counter, which starts again when a fault is armed. The
    // numbers at the ends of the lines below follow it.
    FileFaults::FailCall(3);
    LARGE_INTEGER zero{};
    EXPECT_NE(SetFilePointerEx(file, zero, nullptr, FILE_BEGIN), 0);  // 1
    EXPECT_TRUE(Write(file, "one"));  // 2
    DWORD written = 99;
    EXPECT_EQ(WriteFile(file, "two", 3, &written, nullptr), 0);  // 3: fails, does nothing
    EXPECT_EQ(written, 99u);
    EXPECT_TRUE(Write(file, "three"));  // 4
    // The failed call is counted as well.
    EXPECT_EQ(FileFaults::CallCount(), 4u);

    FileFaults::FailCall(1);
    EXPECT_EQ(SetFilePointer(file, 0, nullptr, FILE_BEGIN), INVALID_SET_FILE_POINTER);
    // 3 bytes of "one" and 5 of "three" put the pointer at 8; a refused move that had still taken
    // effect would show 0. Reading the position is call 2 since arming, so it is not failed
    // itself.
    EXPECT_EQ(Position(file), 8);
    FileFaults::FailCall(1);
    EXPECT_EQ(SetFilePointerEx(file, zero, nullptr, FILE_BEGIN), 0);
    EXPECT_EQ(Position(file), 8);

    // Clears the armed fault and the counter together. Counting goes on afterwards even with
    // nothing armed.
    FileFaults::Reset();
    EXPECT_EQ(FileFaults::CallCount(), 0u);
    EXPECT_TRUE(Write(file, "!"));
    EXPECT_EQ(FileFaults::CallCount(), 1u);
    ASSERT_NE(CloseHandle(file), 0);
    EXPECT_EQ(ReadAll(path), "onethree!");
}

// A write that comes back short goes on from where it stopped, wherever the cut falls: inside a piece,
// between two, or past the end (no cut).
TEST_F(FileApiTest, AShortWriteGoesOnWhereItStopped) {
    std::string data(10000, 0);
    // The pattern repeats every 23 bytes, and no cut that falls within the data is a multiple of
    // 23, so going on from the wrong place, such as the start, gives different bytes.
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>('a' + i % 23);
    // The three pieces cover the data without a gap and meet at 3000 and 8000.
    const GatherPiece pieces[] = {{data.data(), 3000}, {data.data() + 3000, 5000}, {data.data() + 8000, 2000}};
    const std::string head(100, '.');
    // 1000 falls in the first piece, 3000 on the border to the second, 4000 inside the second,
    // 9999 leaves one byte to write, and 20000 exceeds the 10000 bytes, so nothing is cut.
    for (std::uint32_t cut : {1000u, 3000u, 4000u, 9999u, 20000u}) {
        SCOPED_TRACE(cut);
        const std::string path = Path("short" + std::to_string(cut));
        HANDLE file = CreateNew(Units(path), 0);
        ASSERT_NE(file, INVALID_HANDLE_VALUE);
        // With 100 bytes in front, a continuation that took its offset from the start of the file
        // instead of the start of the write would overwrite them.
        ASSERT_TRUE(Write(file, head));
        // At the file pointer, then gathered at an offset.
        FileFaults::ShortenCall(1, cut);
        ASSERT_TRUE(Write(file, data));
        EXPECT_EQ(Position(file), 10100);
        // Arming again restarts the counter, which is why the count after the gathered write is 1.
        FileFaults::ShortenCall(1, cut);
        DWORD written = 0;
        // Begins where the plain write ended, 100 + 10000, and passes that offset explicitly.
        ASSERT_NE(WriteGathered(file, 10100, pieces, 3, &written), 0);
        EXPECT_EQ(written, 10000u);
        EXPECT_EQ(FileFaults::CallCount(), 1u) << "one call, however many system writes";
        ASSERT_NE(CloseHandle(file), 0);
        EXPECT_EQ(ReadAll(path), head + data + data);
    }
}

// Rings of io_uring this process holds open.
std::size_t OpenRings() {
    std::size_t count = 0;
#if defined(__linux__)
    // An io_uring instance is an open descriptor whose link text names it, so counting such links
    // counts the rings. Outside Linux the result is 0.
    for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
        std::error_code error;
        if (fs::read_symlink(entry.path(), error).string().find("io_uring") != std::string::npos) ++count;
    }
#endif
    return count;
}

// A write in flight runs the caller's work once and then is what the synchronous gathered write is, on
// every outcome the seam provokes: a failure reported as the write completes (with or without a block
// written first), and a write that comes back short and is completed; with a ring, with a ring whose
// waits fail (the write's own outcome still decides), with one whose submission fails (the handle
// gives its ring up and writes synchronously), and where the kernel refuses one. A second write on the
// same handle shows that nothing of the first is left in the ring.
TEST_F(FileApiTest, AWriteInFlightIsTheGatheredWriteWithTheWorkDoneMeanwhile) {
    constexpr std::uint32_t kBlock = 4096;
    // One block more than the five used, as aligning the start may skip up to kBlock - 1 bytes.
    std::vector<char> storage(6 * kBlock);
    const auto address = reinterpret_cast<std::uintptr_t>(storage.data());
    // Moves up to the next multiple of 4096: an address 16 past one gets 4080 added. The outer
    // remainder turns the 4096 of an already aligned address into 0.
    char* memory = storage.data() + (kBlock - address % kBlock) % kBlock;
    for (std::size_t i = 0; i < 5u * kBlock; ++i) memory[i] = static_cast<char>('a' + i % 23 + i / kBlock);
    // Block 1 is left out, so the pieces are not contiguous in memory and really have to be
    // gathered, and the empty last piece must add nothing. The total is 4 blocks.
    const GatherPiece pieces[] = {{memory, kBlock}, {memory + 2 * kBlock, 3 * kBlock}, {memory, 0}};
    const std::string all = std::string(memory, kBlock) + std::string(memory + 2 * kBlock, 3 * kBlock);
    // Later counts are compared with this one, so rings that were open before the test do not
    // matter.
    const std::size_t ringsBefore = OpenRings();
    struct Case {
        const char* name;
        // 0 fails the write before any byte is written, kBlock after the first block.
        std::uint32_t failPartial;  // ~0u: no failure
        std::uint32_t cut;          // a short count after these bytes
        bool ok;
        // Bytes the first write leaves in the file, which is also the offset at which the second
        // write starts.
        std::size_t onFile;
    } const cases[] = {
        {"whole", ~0u, 0, true, 4 * kBlock},
        {"fails", 0, 0, false, 0},
        {"fails after a block", kBlock, 0, false, kBlock},
        {"short inside a piece", ~0u, 2 * kBlock, true, 4 * kBlock},
        {"short between pieces", ~0u, kBlock, true, 4 * kBlock},
    };
    struct Ring {
        const char* name;
        // Stands for a kernel that gives no ring at all; the write then has to work without one
        // from the start.
        bool refused;
        FileFaults::RingFault fault;
        bool kept;  // the handle still holds its ring after the call
    } const rings[] = {
        {"with a ring", false, FileFaults::RingFault::kNone, true},
        {"waits fail", false, FileFaults::RingFault::kWait, true},
        {"submission fails", false, FileFaults::RingFault::kSubmit, false},
        {"ring refused", true, FileFaults::RingFault::kNone, false},
    };
    for (const Ring& ring : rings) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + ", " + ring.name);
            const std::string path = Path(std::string("inflight ") + c.name + " " + ring.name);
            // Comes before the settings below, which it would otherwise clear, and removes what
            // the previous combination left armed.
            FileFaults::Reset();
            FileFaults::RefuseWriteInFlight(ring.refused);
            FileFaults::FailRing(ring.fault);
            HANDLE file = CreateNew(Units(path), FILE_FLAG_NO_BUFFERING);
            ASSERT_NE(file, INVALID_HANDLE_VALUE);
            if (c.failPartial != ~0u) FileFaults::FailCalls(1, 1, c.failPartial);
            if (c.cut != 0) FileFaults::ShortenCall(1, c.cut);
            int runs = 0;
            // A lambda without captures converts to a plain function pointer, so the counter has
            // to travel through the void pointer.
            const auto count = [](void* inRuns) { ++*static_cast<int*>(inRuns); };
            DWORD written = 0;
            const BOOL result = WriteGatheredWhile(file, 0, pieces, 3, &written, count, &runs);
            EXPECT_EQ(result != 0, c.ok);
            // The caller's work runs once even when the write fails, so it must not depend on the
            // write's success.
            EXPECT_EQ(runs, 1);
            // After a failure the count is not checked, even where one block did reach the file.
            if (c.ok) {
                EXPECT_EQ(written, 4 * kBlock);
            }
            EXPECT_EQ(FileFaults::CallCount(), 1u) << "one call of the seam, as a gathered write";
#if defined(__linux__)
            // The ring belongs to the handle (none where it is refused or given up, or when there was
            // nothing to write) and goes with it.
            EXPECT_EQ(OpenRings(), ringsBefore + (ring.kept && c.failPartial != 0 ? 1 : 0));
#endif
            // The next unit on the handle, with the seam quiet: it follows the first one's bytes.
            FileFaults::Reset();
            // After the failure with one block written this is 4096, so the second write leaves
            // that block in place; after the plain failure it is 0.
            const std::uint64_t next = c.onFile;
            ASSERT_NE(WriteGatheredWhile(file, next, pieces, 3, &written, count, &runs), 0);
            // The counter is carried over from the first write, so 2 means one more run.
            EXPECT_EQ(runs, 2);
            ASSERT_NE(CloseHandle(file), 0);
            // Closing the handle must give its ring back in each combination.
            EXPECT_EQ(OpenRings(), ringsBefore);
            // What the first write left, followed by the complete second one. A leftover of the
            // first in the ring would corrupt the data or the order.
            EXPECT_EQ(ReadAll(path), all.substr(0, c.onFile) + all);
        }
    }
    FileFaults::Reset();
}

// ---- Kiln::File

namespace How = Kiln::FileCreateDispositionFlags;

class KilnFileTest : public ScratchTest {
protected:
    // Create with the arguments that matter here; no sharing, normal attributes.
    static Kiln::SInt32 Open(Kiln::File& ioFile, const UTF16String& inPath, How::Type inHow,
                             Kiln::FileAccessFlags::Type inAccess = Kiln::FileAccessFlags::kWrite,
                             bool inWriteThrough = false) {
        // Passes Create's status through unchanged, so tests can compare it with the named codes.
        return ioFile.Create(inPath, inAccess, Kiln::FileShareModeFlags::kShareNone, inHow,
                             Kiln::FileAttributesFlags::kNormal, inWriteThrough);
    }
};

struct DispositionCase {
    How::Type disposition;
    bool exists;
    // The exact status Create must return, so that a wrong reason for a refusal also fails.
    Kiln::SInt32 status;
    const char* after;  // content after writing "AB" at the start; null when no file may exist
};

TEST_F(KilnFileTest, DispositionsCreateOpenAndTruncateAsNamed) {
    // Each disposition appears with and without the file. Opening keeps the old tail, giving
    // "AB23456789", creating anew leaves just "AB", and a refused kCreateNew leaves all ten digits
    // untouched.
    const std::vector<DispositionCase> cases = {
        {How::kOpenExisting, true, Kiln::kFileOK, "AB23456789"},
        {How::kOpenExisting, false, Kiln::kFileErrorNotFound, nullptr},
        {How::kCreateNew, true, Kiln::kFileErrorExists, "0123456789"},
        {How::kCreateNew, false, Kiln::kFileOK, "AB"},
        {How::kCreateAlways, true, Kiln::kFileOK, "AB"},
        {How::kCreateAlways, false, Kiln::kFileOK, "AB"},
        {How::kOpenAlways, true, Kiln::kFileOK, "AB23456789"},
        {How::kOpenAlways, false, Kiln::kFileOK, "AB"},
    };
    int index = 0;
    for (const DispositionCase& c : cases) {
        SCOPED_TRACE(::testing::Message() << "disposition " << c.disposition << (c.exists ? " existing" : " missing"));
        // The running index gives each row its own path, so no row sees the file of another.
        const std::string path = Path(std::to_string(index++));
        if (c.exists) WriteAll(path, "0123456789");
        {
            // The inner scope ends before the checks below, so the destructor has closed the file
            // when its content is read.
            Kiln::File file;
            ASSERT_EQ(Open(file, Units(path), c.disposition), c.status);
            EXPECT_EQ(file.IsOpen(), c.status == Kiln::kFileOK);
            if (file.IsOpen()) {
                Kiln::UInt32 written = 0;
                EXPECT_EQ(file.Write("AB", 2, written), Kiln::kFileOK);
                EXPECT_EQ(written, 2u);
            }
        }
        // Also shows that a failed kOpenExisting did not create the file it was asked for.
        EXPECT_EQ(fs::exists(path), c.after != nullptr);
        if (c.after != nullptr) {
            EXPECT_EQ(ReadAll(path), c.after);
        }
    }
}

TEST_F(KilnFileTest, PatchesInPlaceAtMovedPositions) {
    const std::string path = Path("patch");
    WriteAll(path, "0123456789");
    {
        Kiln::File file;
        ASSERT_EQ(Open(file, Units(path), How::kOpenExisting), Kiln::kFileOK);
#if !defined(_WIN32)
        // With O_APPEND set, the system would send each write to the end whatever the position,
        // and O_TRUNC would have emptied the file; in-place patching needs both absent.
        EXPECT_EQ(OpenFlagsOf(path) & (O_ACCMODE | O_TRUNC | O_APPEND | O_DSYNC), O_WRONLY);
#endif
        Kiln::UInt32 written = 0;
        // The pointer goes to 4, "xy" takes it to 6 and the relative move to 7, where "Z" goes.
        // One before the end is 9 for "E", and two past the end is 12 for "T", which leaves bytes
        // 10 and 11 as a gap.
        EXPECT_EQ(file.SetFilePointer(4, Kiln::FilePointerMoveMethod::kFromStart), Kiln::kFileOK);
        EXPECT_EQ(file.Write("xy", 2, written), Kiln::kFileOK);
        EXPECT_EQ(file.SetFilePointer(1, Kiln::FilePointerMoveMethod::kFromCurrent), Kiln::kFileOK);
        EXPECT_EQ(file.Write("Z", 1, written), Kiln::kFileOK);
        EXPECT_EQ(file.SetFilePointer(-1, Kiln::FilePointerMoveMethod::kFromEnd), Kiln::kFileOK);
        EXPECT_EQ(file.Write("E", 1, written), Kiln::kFileOK);
        EXPECT_EQ(file.SetFilePointer(2, Kiln::FilePointerMoveMethod::kFromEnd), Kiln::kFileOK);
        EXPECT_EQ(file.Write("T", 1, written), Kiln::kFileOK);
        // The refused move does not spoil the file object: the empty write after it still
        // succeeds.
        EXPECT_LT(file.SetFilePointer(-1, Kiln::FilePointerMoveMethod::kFromStart), 0);
        EXPECT_EQ(file.Write("", 0, written), Kiln::kFileOK);
        EXPECT_EQ(written, 0u);
    }  // the destructor closes
    // The gap reads as zero bytes. The length of 13 is given because the literal contains NULs.
    EXPECT_EQ(ReadAll(path), std::string("0123xy6Z8E\0\0T", 13));
}

TEST_F(KilnFileTest, FailuresAreNegativeStatuses) {
    Kiln::File closed;
    Kiln::UInt32 written = 5;
    EXPECT_EQ(closed.Write("x", 1, written), Kiln::kFileErrorNotOpen);
    // Unlike the writer's WriteFile, this Write sets the count to 0 when it fails on a file that
    // is not open.
    EXPECT_EQ(written, 0u);
    EXPECT_EQ(closed.SetFilePointer(0, Kiln::FilePointerMoveMethod::kFromStart), Kiln::kFileErrorNotOpen);
    EXPECT_EQ(closed.Close(), Kiln::kFileErrorNotOpen);

    const std::string dir = Path("dir");
    fs::create_directories(dir);
    // A low surrogate with no high one before it, after a path that is otherwise valid.
    const UTF16String bad = Units(dir + "/a") + UnitsOf({0xDC00});
    EXPECT_LT(Open(closed, bad, How::kCreateAlways), 0);
    EXPECT_TRUE(fs::is_empty(dir));

    if (fs::exists("/dev/full")) {
        // No buffer in between: a full device fails the Write itself.
        Kiln::File full;
        ASSERT_EQ(Open(full, Units("/dev/full"), How::kOpenExisting), Kiln::kFileOK);
        EXPECT_EQ(full.Write("x", 1, written), Kiln::kFileErrorNoSpace);
        // The lost byte is reported once, by the Write. Close has nothing held back to fail on and
        // still leaves the object not open.
        EXPECT_EQ(full.Close(), Kiln::kFileOK);
        EXPECT_FALSE(full.IsOpen());
    }
}

TEST_F(KilnFileTest, WriteThroughAsksForSynchronousData) {
#if defined(_WIN32)
    GTEST_SKIP() << "reads the open flags from /proc, which only Linux has";
#else
    const std::string path = Path("sync");
    Kiln::File file;
    ASSERT_EQ(Open(file, Units(path), How::kCreateNew, Kiln::FileAccessFlags::kReadWrite, true), Kiln::kFileOK);
    // The file is still open here, as the lookup needs. O_DSYNC makes each write wait until its
    // data has reached the device.
    EXPECT_EQ(OpenFlagsOf(path) & (O_ACCMODE | O_DSYNC), O_RDWR | O_DSYNC);
#endif
}

TEST_F(KilnFileTest, AShortWriteGoesOnWhereItStopped) {
    const std::string path = Path("short");
    {
        Kiln::File file;
        ASSERT_EQ(Open(file, Units(path), How::kCreateNew), Kiln::kFileOK);
        // Armed after the file is created, because Create is itself a counted call on this seam.
        // The first call is now the write, cut after 3 of its 10 bytes.
        Kiln::FileFaults::ShortenCall(1, 3);
        Kiln::UInt32 written = 0;
        EXPECT_EQ(file.Write("0123456789", 10, written), Kiln::kFileOK);
        EXPECT_EQ(written, 10u);
        // Lands directly behind the ten bytes only if the continued write moved the pointer by its
        // full length.
        EXPECT_EQ(file.Write("!", 1, written), Kiln::kFileOK);
        EXPECT_EQ(file.Close(), Kiln::kFileOK);
    }
    EXPECT_EQ(ReadAll(path), "0123456789!");
}

TEST_F(KilnFileTest, FaultSeamFailsTheChosenCallOnly) {
    const std::string path = Path("faults");
    using Kiln::FileFaults::CallCount;
    using Kiln::FileFaults::FailCall;

    // Armed before the file object exists, so Create is the call that fails.
    FailCall(1);
    {
        Kiln::File file;
        EXPECT_EQ(Open(file, Units(path), How::kCreateNew), Kiln::kFileErrorIO);
        EXPECT_FALSE(file.IsOpen());
    }
    // The failed Create must leave no empty file behind; the kCreateNew further down uses the same
    // path and would otherwise fail.
    EXPECT_FALSE(fs::exists(path));

    FailCall(3);
    {
        Kiln::File file;
        ASSERT_EQ(Open(file, Units(path), How::kCreateNew), Kiln::kFileOK);  // 1
        Kiln::UInt32 written = 0;
        EXPECT_EQ(file.Write("one", 3, written), Kiln::kFileOK);  // 2
        EXPECT_EQ(file.SetFilePointer(0, Kiln::FilePointerMoveMethod::kFromStart), Kiln::kFileErrorIO);  // 3
        // The refused move left the pointer at 3, so this text follows "one" instead of replacing
        // it.
        EXPECT_EQ(file.Write("two", 3, written), Kiln::kFileOK);  // 4
        EXPECT_EQ(CallCount(), 4u);
    }
    EXPECT_EQ(ReadAll(path), "onetwo");
    Kiln::FileFaults::Reset();
    EXPECT_EQ(CallCount(), 0u);
}

}  // namespace
