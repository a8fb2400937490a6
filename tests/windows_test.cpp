// What the Windows file API adds to the writer's files: CREATE_NEW against every spelling Windows accepts
// for an existing file, UTF-16 paths handed to CreateFileW unconverted, and the share modes. Built on
// Linux too, where the POSIX layer must give the same results for the paths it can express.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "WriterFixture.h"

namespace writertest {
namespace {

namespace fs = std::filesystem;

// A recording with a little video and audio, or WAV audio only.
Recording Small(bool inAvi) {
    Recording rec;
    rec.hasAudio = true;
    rec.hasVideo = inAvi;
    rec.audioRate = 8000.0f;
    return rec;
}

class WindowsTest : public WriterTest {
protected:
    void TearDown() override {
        WriterTest::TearDown();
        for (const std::string& dir : mDirs) {
            std::error_code error;
            fs::remove_all(fs::u8path(dir), error);
        }
    }

    // A fresh, empty directory of this test, removed afterwards with everything in it.
    std::string NewDir() {
        mDirs.push_back(testfiles::UniquePath("dir", ""));
        fs::create_directories(fs::u8path(mDirs.back()));
        return mDirs.back();
    }

    // Records Small(inAvi) to inPath (UTF-8); the writer's results of Init and Close.
    std::pair<int, int> Record(const std::string& inPath, bool inAvi) {
        Writer writer;
        const int init = Init(writer, inPath, Small(inAvi));
        std::vector<unsigned char> audio(3000);
        for (std::size_t i = 0; i < audio.size(); ++i) audio[i] = static_cast<unsigned char>(i * 13 + 5);
        for (unsigned frame = 0; frame < 3; ++frame) {
            if (inAvi) {
                EXPECT_EQ(WriteFrame(writer, 5000 + frame, 4096, frame), 0);
            }
            EXPECT_EQ(writer.WriteAudio(audio.data(), static_cast<unsigned>(audio.size())), 0);
        }
        return {init, writer.Close()};
    }

    static std::string ReadAll(const std::string& inPath) {
        std::ifstream in(fs::u8path(inPath), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

    static void WriteAll(const std::string& inPath, const std::string& inBytes) {
        std::ofstream out(fs::u8path(inPath), std::ios::binary | std::ios::trunc);
        out.write(inBytes.data(), static_cast<std::streamsize>(inBytes.size()));
        ASSERT_TRUE(out.good()) << inPath;
    }

private:
    std::vector<std::string> mDirs;
};

TEST_F(WindowsTest, CreateNewRefusesEverySpellingOfAnExistingFile) {
    struct Spelling {
        const char* what;
        std::string name;  // how the writer is asked for the file "rec.avi"
        bool windowsOnly;  // names the same file only where names are case-blind and trimmed
    };
    const std::vector<Spelling> spellings = {
        {"the same name", "rec.avi", false},
        {"another case", "REC.Avi", true},
        {"a trailing dot", "rec.avi.", true},
        {"a trailing space", "rec.avi ", true},
    };
    const std::string precious("\0precious\r\n\x1A", 12);
    for (bool avi : {true, false}) {
        for (const Spelling& s : spellings) {
            SCOPED_TRACE(::testing::Message() << (avi ? "AVI, " : "WAV, ") << s.what);
#if !defined(_WIN32)
            if (s.windowsOnly) continue;
#endif
            const std::string dir = NewDir();
            WriteAll(dir + "/rec.avi", precious);
            Writer writer;
            const int init = Init(writer, dir + "/" + s.name, Small(avi));
            if (avi) {
                EXPECT_EQ(init, -1);
                EXPECT_EQ(WriteFrame(writer, 100, 4096), -1);
            }
            const std::vector<unsigned char> audio(64, 0x55);
            EXPECT_EQ(writer.WriteAudio(audio.data(), 64), -1);
            writer.Close();
            EXPECT_EQ(ReadAll(dir + "/rec.avi"), precious);
            EXPECT_EQ(std::distance(fs::directory_iterator(fs::u8path(dir)), fs::directory_iterator()), 1)
                << "no second file was made";
        }
    }
}

TEST_F(WindowsTest, NonAsciiPathsReachTheFileSystemUnitForUnit) {
    const std::vector<std::pair<const char*, std::string>> names = {
        {"Latin-1", "Aufnahme-\xC3\xA4\xC3\xB6\xC3\xBC\xC3\x9F"},
        {"CJK", "\xE9\x8C\xB2\xE7\x94\xBB-\xE6\x97\xA5\xE6\x9C\xAC"},
        {"beyond the BMP (surrogate pairs)", "clip-\xF0\x9F\x8E\xAC\xF0\x9D\x84\x9E"},
        {"a combining accent, not composed", "Rene\xCC\x81-\xD7\x94\xD7\xA7\xD7\x9C\xD7\x98\xD7\x94"},
    };
    for (bool avi : {true, false}) {
        const char* ext = avi ? ".avi" : ".wav";
        // The same recording under a plain name, as the reference for the bytes.
        const std::string reference = NewPath(ext);
        const auto written = Record(reference, avi);
        ASSERT_GE(written.first, 0);
        ASSERT_GE(written.second, 0);
        const std::string expected = ReadAll(reference);
        if (avi) {
            ReadValid(reference);
        } else {
            EXPECT_TRUE(riffcheck::ValidateWav(riffcheck::ReadWav(reference)).empty());
        }

        for (const auto& [what, name] : names) {
            SCOPED_TRACE(::testing::Message() << ext << ", " << what);
            const std::string dir = NewDir();
            const auto result = Record(dir + "/" + name + ext, avi);
            EXPECT_EQ(result, written);

            // The file system holds exactly the units the writer was given, and the whole recording.
            const quillon::UTF16String units = quillon::FromUTF8(name + ext);
            std::vector<std::u16string> found;
            for (const auto& entry : fs::directory_iterator(fs::u8path(dir)))
                found.push_back(entry.path().filename().u16string());
            ASSERT_EQ(found.size(), 1u);
            EXPECT_EQ(found[0], std::u16string(units.begin(), units.end()));
            EXPECT_EQ(ReadAll(dir + "/" + name + ext), expected);
        }
    }
}

TEST_F(WindowsTest, OtherHandlesGetTheSharingEachModeGrants) {
#if !defined(_WIN32)
    GTEST_SKIP() << "POSIX files have no share modes";
#else
    struct Case {
        const char* what;
        bool avi;
        DWORD access, share;
        bool opens;
    };
    const Case cases[] = {
        {"AVI: a reader", true, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, true},
        {"AVI: another writer", true, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, true},
        {"AVI: a reader that will not share writing", true, GENERIC_READ, FILE_SHARE_READ, false},
        {"WAV: a reader", false, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, false},
        {"WAV: another writer", false, GENERIC_WRITE, FILE_SHARE_WRITE, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = NewPath(c.avi ? "avi" : "wav");
        Writer writer;
        ASSERT_GE(Init(writer, path, Small(c.avi)), 0);
        const quillon::UTF16String units = quillon::FromUTF8(path);
        HANDLE other = ::CreateFileW(std::wstring(units.begin(), units.end()).c_str(), c.access, c.share, nullptr,
                                     OPEN_EXISTING, 0, nullptr);
        EXPECT_EQ(other != INVALID_HANDLE_VALUE, c.opens);
        if (other == INVALID_HANDLE_VALUE) {
            EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
        } else {
            ::CloseHandle(other);
        }
        EXPECT_GE(writer.Close(), 0);
    }
#endif
}

}  // namespace
}  // namespace writertest
