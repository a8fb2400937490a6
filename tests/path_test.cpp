// The path changes under a recording: renamed with a link to another file in its place, a relative path
// after the host changed directory, the file replaced by another process. Every write to Close goes to
// the file Init created, and the other file keeps every byte.
#include <gtest/gtest.h>

#include <filesystem>

#if !defined(_WIN32)
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include "WriterFixture.h"
#include "support/RealReaders.h"

namespace writertest {
namespace {

namespace fs = std::filesystem;

class PathTest : public WriterTest {};

// What happens to the recording's path between the third and the fourth piece; kRelativeThenChdir
// also makes Init get a bare file name, resolved in dirA.
enum class Change { kRenamedAndLinked, kRelativeThenChdir, kReplacedByAnother };

struct Case {
    const char* what;
    Change change;
};

// A fixed nonzero seed gives the same xorshift bytes on each run, so the other file can be
// compared whole afterwards; from zero the generator would yield nothing but zeros.
std::vector<unsigned char> OtherFileBytes() {
    std::vector<unsigned char> bytes(100000);
    std::uint32_t x = 2463534242u;
    for (auto& b : bytes) {
        x ^= x << 13, x ^= x >> 17, x ^= x << 5;
        b = static_cast<unsigned char>(x);
    }
    return bytes;
}

// Works for units that are not powers of two; inUnit must not be zero and the sum must fit 32
// bits.
std::uint32_t RoundUp(std::uint32_t inValue, std::uint32_t inUnit) { return (inValue + inUnit - 1) / inUnit * inUnit; }

// The seed shifts the pattern, so pieces start with 1, 6, 11 and so on, and a lost or swapped
// piece shows in the comparison.
std::vector<unsigned char> Audio(std::size_t inBytes, unsigned inSeed) {
    std::vector<unsigned char> bytes(inBytes);
    for (std::size_t i = 0; i < inBytes; ++i) bytes[i] = static_cast<unsigned char>(i * 11 + inSeed * 5 + 1);
    return bytes;
}

TEST_F(PathTest, CloseWritesTheFileInitCreatedWhateverIsAtItsPathNow) {
#if defined(_WIN32)
    GTEST_SKIP() << "an open recording cannot be renamed or unlinked on Windows";
#else
    const Case cases[] = {
        {"renamed, a link to another file at its path", Change::kRenamedAndLinked},
        {"a relative path, then the host changes directory", Change::kRelativeThenChdir},
        {"unlinked, and another process creates a file at its path", Change::kReplacedByAnother},
    };
    const std::vector<unsigned char> other = OtherFileBytes();
    const fs::path home = fs::current_path();
    for (const bool avi : {true, false}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(testing::Message() << (avi ? "AVI: " : "WAV: ") << c.what);
            const fs::path dirA = fs::absolute(testfiles::UniquePath("path", "a"));
            const fs::path dirB = fs::absolute(testfiles::UniquePath("path", "b"));
            // Back home and tidied up however the case ends.
            const std::unique_ptr<const fs::path, void (*)(const fs::path*)> restore(&home, [](const fs::path* inHome) {
                // The deleter frees nothing, because home is a local variable; it runs at the end
                // of the loop body, also when a failed ASSERT returns early.
                fs::current_path(*inHome);
            });
            fs::create_directories(dirA);
            fs::create_directories(dirB);
            const std::string name = avi ? "rec.avi" : "rec.wav";
            std::string initPath = (dirA / name).string();
            // The directory must change before Init, so that the bare name creates the file in
            // dirA.
            if (c.change == Change::kRelativeThenChdir) {
                fs::current_path(dirA);
                initPath = name;
            }
            Recording rec;
            rec.hasAudio = true;
            rec.hasVideo = avi;
            Writer writer;
            ASSERT_GE(Init(writer, initPath, rec), 0);
            std::vector<std::vector<unsigned char>> frames;
            std::vector<unsigned char> audio;
            // Writes one piece and remembers what the file must hold. A failed ASSERT leaves just
            // this lambda, not the test.
            const auto record = [&](unsigned inSeed) {
                if (avi) {
                    const std::uint32_t bytes = 30000 + inSeed * 977;
                    HostBuffer buffer(RoundUp(bytes + 21, 4096), 4096);
                    buffer.Fill(bytes, inSeed);
                    ASSERT_EQ(writer.WriteVideo(buffer.data(), bytes, static_cast<unsigned>(buffer.size())), 0);
                    frames.emplace_back(buffer.data(), buffer.data() + bytes);
                }
                const auto piece = Audio(120000 + 4 * inSeed, inSeed);
                ASSERT_EQ(writer.WriteAudio(piece.data(), static_cast<unsigned>(piece.size())), 0);
                audio.insert(audio.end(), piece.begin(), piece.end());
            };
            for (unsigned i = 0; i < 3; ++i) record(i);

            fs::path recording = dirA / name, otherPath;
            switch (c.change) {
                case Change::kRenamedAndLinked:
                    otherPath = dirB / "other";
                    ASSERT_TRUE(testfiles::WriteFile(otherPath.string(), other));
                    // From here a write by path would follow the link into the other file; the
                    // open recording is found under its new name.
                    fs::rename(dirA / name, dirA / "moved");
                    fs::create_symlink(otherPath, dirA / name);
                    recording = dirA / "moved";
                    break;
                case Change::kRelativeThenChdir:
                    otherPath = dirB / name;
                    ASSERT_TRUE(testfiles::WriteFile(otherPath.string(), other));
                    // The bare name given to Init now resolves to dirB's file, while recording
                    // still names the one in dirA.
                    fs::current_path(dirB);
                    break;
                case Change::kReplacedByAnother:
                    // A second name keeps the recording reachable once its path names the other file.
                    fs::create_hard_link(dirA / name, dirA / "kept");
                    // The hard link has to exist first, because removing the last name would leave
                    // nothing to read back. WriteFile then creates a separate file under the old
                    // name.
                    fs::remove(dirA / name);
                    otherPath = dirA / name;
                    ASSERT_TRUE(testfiles::WriteFile(otherPath.string(), other));
                    recording = dirA / "kept";
                    break;
            }
            for (unsigned i = 3; i < 5; ++i) record(i);
            // Close runs while the changed directory is still in force, and its result is checked
            // once the test is back home.
            const int closed = writer.Close();
            fs::current_path(home);
            EXPECT_GE(closed, 0);

            // The length ~0ull reads to the end of the file, so added bytes fail as well as
            // changed ones.
            EXPECT_EQ(testfiles::ReadBytes(otherPath.string(), 0, ~0ull), other) << "the other file changed";
            if (avi) {
                const riffcheck::AviFile file = ReadValid(recording.string());
                const auto chunks = file.ChunksWithId("00db");
                ASSERT_EQ(chunks.size(), frames.size());
                std::vector<std::string> sums;
                for (std::size_t i = 0; i < chunks.size(); ++i) {
                    EXPECT_EQ(riffcheck::ReadChunkData(file, chunks[i]), frames[i]) << "frame " << i;
                    sums.push_back(realreaders::Md5Hex(frames[i]));
                }
                EXPECT_EQ(AudioOf(file), audio);
                if (realreaders::Available()) {
                    const realreaders::FrameMd5Result packets = realreaders::FrameMd5(recording.string());
                    ASSERT_TRUE(packets.ok) << packets.error;
                    std::vector<std::string> video;
                    for (const auto& packet : packets.packets)
                        if (packet.stream == 0) video.push_back(packet.md5);
                    // The sums are in writing order, so this also catches frames that an outside
                    // reader finds missing, doubled or reordered.
                    EXPECT_EQ(video, sums);
                }
            } else {
                const riffcheck::WavFile file = riffcheck::ReadWav(recording.string());
                EXPECT_TRUE(riffcheck::ValidateWav(file).empty()) << riffcheck::JoinProblems(riffcheck::ValidateWav(file));
                // Nothing but the audio may follow byte 68; a trailing chunk would make the
                // vectors differ.
                EXPECT_EQ(testfiles::ReadBytes(recording.string(), 68, ~0ull), audio);
                if (realreaders::Available()) {
                    EXPECT_EQ(realreaders::AudioMd5(recording.string(), {"-c:a", "pcm_s16le"}), realreaders::Md5Hex(audio));
                }
            }
            // With an error code the removal does not throw, and a directory left behind does not
            // fail the test.
            std::error_code ignored;
            fs::remove_all(dirA, ignored);
            fs::remove_all(dirB, ignored);
        }
    }
#endif
}

// Close's small writes go through a second handle on the file Init opened. Where that handle cannot be
// had by reopening (no /proc to reopen it through; a file whose mode no longer lets its owner open it
// for writing), it is the same open file again: Close still completes it.
TEST_F(PathTest, CloseCompletesTheFileWhereItCannotBeOpenedAgain) {
#if defined(_WIN32)
    GTEST_SKIP() << "Windows reopens a handle without a path";
#else
    if (::geteuid() != 0) GTEST_SKIP() << "taking /proc away and giving up root need root";
    struct Case {
        const char* what;
        // Runs in the child and returns whether the change could be made; lambdas without captures
        // convert to this pointer.
        bool (*change)();
    };
    const Case cases[] = {
        {"no /proc",
         [] {
             // The mounts become private before /proc is detached; with shared propagation the
             // unmount would reach the parent's mount namespace too.
             return ::unshare(CLONE_NEWNS) == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
                    ::umount2("/proc", MNT_DETACH) == 0;
         }},
        {"not root, with a umask that makes new files read-only",
         [] {
             ::umask(0222);
             // The group goes first, since without root the process could no longer change it.
             return ::setgid(65534) == 0 && ::setuid(65534) == 0;
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path dir = fs::absolute(testfiles::UniquePath("reopen", ""));
        fs::create_directories(dir);
        // The child that gives up root must still be able to create its file here.
        fs::permissions(dir, fs::perms::all);
        const std::string path = (dir / "rec.avi").string();
        const auto frameBytes = [](unsigned inIndex) { return 30000 + inIndex * 977; };
        // The recording runs in a child, which may change its mounts and its user for good.
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        // The child must leave through _exit: returning would run the remaining tests a second
        // time, and exit would flush output buffers copied from the parent.
        if (child == 0) {
            // 3 stands until the change succeeds, 1 until Init does; then 0 or 2 tells whether all
            // writes and Close worked.
            int status = 3;
            if (c.change()) {
                Writer writer;
                status = 1;
                if (Init(writer, path, Recording{}) >= 0) {
                    bool written = true;
                    for (unsigned i = 0; i < 3; ++i) written = written && WriteFrame(writer, frameBytes(i), 4096, i) == 0;
                    status = written && writer.Close() == 0 ? 0 : 2;
                }
            }
            ::_exit(status);
        }
        int status = -1;
        // Waiting comes before reading, so the child is done with the file; the parent keeps its
        // own mounts and user.
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status));
        // A printed note instead of GTEST_SKIP, which would return and drop the cases still to
        // run.
        if (WEXITSTATUS(status) == 3) {
            std::printf("skipped \"%s\": the change cannot be made here\n", c.what);
        } else {
            EXPECT_EQ(WEXITSTATUS(status), 0) << "1: Init failed; 2: a write or Close failed";
            const riffcheck::AviFile file = ReadValid(path);
            const auto chunks = file.ChunksWithId("00db");
            ASSERT_EQ(chunks.size(), 3u);
            for (unsigned i = 0; i < 3; ++i) {
                // The child's buffers are not visible here, so each frame is made again from the
                // same size and seed.
                HostBuffer written(frameBytes(i), 4096);
                written.Fill(frameBytes(i), i);
                EXPECT_EQ(riffcheck::ReadChunkData(file, chunks[i]),
                          std::vector<unsigned char>(written.data(), written.data() + frameBytes(i)))
                    << "frame " << i;
            }
        }
        std::error_code ignored;
        fs::remove_all(dir, ignored);
    }
#endif
}

}  // namespace
}  // namespace writertest
