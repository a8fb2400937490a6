// A real full disk: recordings onto small filesystems mounted for the test (tmpfs, and loop-mounted
// ext4 with 4 KiB and 1 KiB blocks and xfs where their tools are there), filled by another file before
// Init, at a frame or right before Close, and freed again or not. Every call that returned 0 is in the
// file exactly, nothing of a refused call is, and Close completes the file.
#include <gtest/gtest.h>

#if !defined(_WIN32)
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <cstdio>
#include <filesystem>

#include "WriterFixture.h"
#include "support/RealReaders.h"

namespace writertest {
namespace {

namespace fs = std::filesystem;

enum class Kind { kTmpfs, kExt4, kExt4SmallBlocks, kXfs };

struct Volume {
    const char* name;
    Kind kind;
    unsigned mib;
    bool preallocates = true;  // false: the seam answers as a filesystem that cannot preallocate
};
void PrintTo(const Volume& inVolume, std::ostream* outStream) { *outStream << inVolume.name; }

// A small filesystem mounted under the scratch directory; unmounted and removed again in every case.
class SmallFilesystem {
public:
    // Empty on success, else why the filesystem cannot be made here.
    std::string Make(const Volume& inVolume) {
#if defined(_WIN32)
        (void)inVolume;
        return "mounting filesystems for a test is a Linux facility";
#else
        if (::geteuid() != 0) return "mounting a filesystem needs root (running as uid " + std::to_string(::geteuid()) + ")";
        mRoot = fs::absolute(testfiles::UniquePath("small", "mnt")).string();
        std::error_code error;
        fs::create_directories(mRoot, error);
        if (error) return "cannot create the mount point " + mRoot + ": " + error.message();
        const std::string size = std::to_string(inVolume.mib) + "M";
        if (inVolume.kind == Kind::kTmpfs) {
            const auto mounted = realreaders::Run({"mount", "-t", "tmpfs", "-o", "size=" + size, "tmpfs", mRoot});
            if (mounted.exitCode != 0) return "mount -t tmpfs failed: " + mounted.err;
            mMounted = true;
            return {};
        }
        mImage = testfiles::UniquePath("small", "img");
        if (realreaders::Run({"truncate", "-s", size, mImage}).exitCode != 0) return "cannot make the image";
        const auto formatted =
            inVolume.kind == Kind::kXfs ? realreaders::Run({"mkfs.xfs", "-q", "-f", mImage})
                                        : realreaders::Run({"mkfs.ext4", "-q", "-F", "-b",
                                                            inVolume.kind == Kind::kExt4 ? "4096" : "1024", mImage});
        if (formatted.exitCode != 0) return "cannot format the image (" + std::to_string(formatted.exitCode) + "): " + formatted.err;
        const auto mounted = realreaders::Run({"mount", "-o", "loop", mImage, mRoot});
        if (mounted.exitCode != 0) return "mount -o loop failed: " + mounted.err;
        mMounted = true;
        return {};
#endif
    }
    const std::string& Root() const { return mRoot; }

    ~SmallFilesystem() {
        if (mMounted && realreaders::Run({"umount", mRoot}).exitCode != 0) realreaders::Run({"umount", "-l", mRoot});
        std::error_code ignored;
        if (!mRoot.empty()) fs::remove(mRoot, ignored);
        if (!mImage.empty()) fs::remove(mImage, ignored);
    }

private:
    std::string mImage, mRoot;
    bool mMounted = false;
};

#if !defined(_WIN32)
// Takes what is left of the filesystem with files of its own in the directory inDir, as the host's
// other files would: the free blocks at once, then whatever writes still find room, one file after
// the other until a new file finds none. One file alone leaves blocks behind: once it has many
// extents, each further one needs a block of its extent tree too, while a new file's first extents
// sit in its inode, and so the recording's would.
void FillUp(const std::string& inDir) {
    std::error_code error;
    fs::create_directories(inDir, error);
    for (int n = 0; n < 64; ++n) {
        const std::string path = inDir + "/" + std::to_string(n);
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        if (fd < 0) return;
        struct statvfs info {};
        if (::fstatvfs(fd, &info) == 0) {
            for (std::uint64_t free = static_cast<std::uint64_t>(info.f_bavail) * info.f_frsize; free >= 4096; free /= 2) {
                struct stat now {};
                ::fstat(fd, &now);
                if (::fallocate(fd, 0, now.st_size, static_cast<off_t>(free)) == 0) break;
            }
        }
        ::lseek(fd, 0, SEEK_END);
        const std::vector<char> block(4096, 'F');
        for (std::size_t size = block.size(); size != 0; size /= 2)
            while (::write(fd, block.data(), size) == static_cast<ssize_t>(size)) {
            }
        // On the disk, so that what the filesystem held back for the writes is given back and taken.
        ::fsync(fd);
        struct stat filled {};
        const bool took = ::fstat(fd, &filled) == 0 && filled.st_size != 0;
        ::close(fd);
        if (!took) return;
    }
}

// The other files go again.
void Unfill(const std::string& inDir) {
    std::error_code ignored;
    fs::remove_all(inDir, ignored);
}

// Bytes the filesystem holds for the file.
std::uint64_t Allocated(const std::string& inPath) {
    struct stat info {};
    return ::stat(inPath.c_str(), &info) == 0 ? static_cast<std::uint64_t>(info.st_blocks) * 512 : 0;
}
#endif

enum class Streams { kVideo, kAudio1s, kAudio5s, kWav };
enum class Fill { kBeforeInit, kAtAFrame, kBeforeClose };

struct Scenario {
    Streams streams;
    Fill fill;
    bool freed;  // the other file goes again before the host stops
};

std::string Describe(const Scenario& inScenario) {
    static const char* const streams[] = {"video", "video and 1 s audio chunks", "video and 5 s audio chunks", "WAV"};
    static const char* const fills[] = {"full before Init", "filled at a frame", "filled right before Close"};
    return std::string(streams[static_cast<int>(inScenario.streams)]) + ", " + fills[static_cast<int>(inScenario.fill)] +
           (inScenario.freed ? ", freed again" : "");
}

// What the host handed over with the calls that returned 0.
struct Accepted {
    std::vector<std::vector<unsigned char>> frames;
    std::vector<unsigned char> audio;
};

class CaptureHost : public WriterTest {
protected:
    // One step of a capture host: a frame (AVI) and a second of audio, the samples numbered by a
    // counter that runs on over refused calls too, so that a sample in the wrong place shows.
    // Returns the number of refused calls.
    int Step(Writer& ioWriter, bool inAvi, Accepted& ioAccepted) {
        int refused = 0;
        if (inAvi) {
            const std::uint32_t buffer = 512 * 1024;
            const std::uint32_t bytes = buffer - 4096 + mSteps % 7;
            if (!mFrame) mFrame = std::make_unique<HostBuffer>(buffer, 4096);
            mFrame->Fill(bytes, mSteps);
            if (ioWriter.WriteVideo(mFrame->data(), bytes, buffer) == 0)
                ioAccepted.frames.emplace_back(mFrame->data(), mFrame->data() + bytes);
            else
                Refused(ioWriter, refused);
        }
        std::vector<unsigned char> audio(48000 * 4);
        for (std::size_t i = 0; i < audio.size(); i += 4, ++mSample) {
            audio[i] = static_cast<unsigned char>(mSample);
            audio[i + 1] = static_cast<unsigned char>(mSample >> 8);
            audio[i + 2] = static_cast<unsigned char>(mSample >> 16);
            audio[i + 3] = static_cast<unsigned char>(mSample >> 24);
        }
        if (inAvi && mSteps % 3 == 1) audio.resize(audio.size() * 2);  // larger than a 1 s chunk now and then
        if (ioWriter.WriteAudio(audio.data(), static_cast<unsigned>(audio.size())) == 0)
            ioAccepted.audio.insert(ioAccepted.audio.end(), audio.begin(), audio.end());
        else
            Refused(ioWriter, refused);
        ++mSteps;
        return refused;
    }

    void Refused(const Writer& inWriter, int& ioRefused) {
        ++ioRefused;
        mLastRefusal = inWriter.LastError();
    }

    unsigned mSteps = 0;
    Writer::Error mLastRefusal = Writer::kErrorNone;  // why the last refused call of a step was refused
    std::uint32_t mSample = 0;
    std::unique_ptr<HostBuffer> mFrame;
};

class FullDiskTest : public CaptureHost, public ::testing::WithParamInterface<Volume> {};

// The file against what the host handed over: every accepted frame and sample exactly, in order, and
// nothing else; the header counting it; ffmpeg reading the same frames; no room kept behind the end.
void ExpectFileHolds(const std::string& inPath, const Accepted& inAccepted, bool inAvi) {
    if (!inAvi) {
        const riffcheck::WavFile file = riffcheck::ReadWav(inPath);
        EXPECT_TRUE(riffcheck::ValidateWav(file).empty()) << riffcheck::JoinProblems(riffcheck::ValidateWav(file));
        EXPECT_EQ(testfiles::ReadBytes(inPath, 68, ~0ull), inAccepted.audio);
        EXPECT_EQ(file.dataSize, inAccepted.audio.size());
        return;
    }
    const riffcheck::AviFile file = riffcheck::ReadAvi(inPath);
    const auto problems = riffcheck::ValidateAvi(file);
    ASSERT_TRUE(problems.empty()) << riffcheck::JoinProblems(problems);
    const auto chunks = file.ChunksWithId("00db");
    ASSERT_EQ(chunks.size(), inAccepted.frames.size());
    std::vector<std::string> sums;
    for (std::size_t i = 0; i < chunks.size(); ++i) {
        const auto data = riffcheck::ReadChunkData(file, chunks[i]);
        EXPECT_TRUE(data == inAccepted.frames[i]) << "frame " << i;
        sums.push_back(realreaders::Md5Hex(data));
    }
    const std::vector<unsigned char> audio = AudioOf(file);
    EXPECT_TRUE(audio == inAccepted.audio) << audio.size() << " audio bytes in the file, " << inAccepted.audio.size()
                                           << " accepted";
    EXPECT_EQ(file.avih.dwTotalFrames, chunks.size());
    if (file.streams.size() == 2) {
        EXPECT_EQ(file.streams[1].strh.dwLength, audio.size() / 4);
    }
    if (!realreaders::Available()) return;
    const realreaders::FrameMd5Result packets = realreaders::FrameMd5(inPath);
    ASSERT_TRUE(packets.ok) << packets.error;
    std::vector<std::string> video;
    for (const auto& packet : packets.packets)
        if (packet.stream == 0) video.push_back(packet.md5);
    EXPECT_EQ(video, sums) << "ffmpeg reads other frames";
}

TEST_P(FullDiskTest, EveryAcceptedCallIsInTheClosedFile) {
#if defined(_WIN32)
    GTEST_SKIP() << "mounting filesystems for a test is a Linux facility";
#else
    SmallFilesystem disk;
    const std::string why = disk.Make(GetParam());
    if (!why.empty()) GTEST_SKIP() << "no " << GetParam().name << " for the full-disk test: " << why;
    std::vector<Scenario> scenarios;
    for (const Streams streams : {Streams::kVideo, Streams::kAudio1s, Streams::kAudio5s, Streams::kWav})
        for (const Fill fill : {Fill::kBeforeInit, Fill::kAtAFrame, Fill::kBeforeClose})
            for (const bool freed : {false, true})
                // The loop filesystems, written through the disk, take the cases that differ most. Room
                // written as zeros takes the whole small disk at Init, so there the other file can only
                // take what the recording leaves, and frees nothing it needs.
                if ((GetParam().kind == Kind::kTmpfs && (GetParam().preallocates || !freed || fill != Fill::kAtAFrame)) ||
                    (GetParam().kind != Kind::kTmpfs && freed == (fill == Fill::kAtAFrame)))
                    scenarios.push_back({streams, fill, freed});
    FileFaults::RefuseAllocation(!GetParam().preallocates);

    for (const Scenario& s : scenarios) {
        SCOPED_TRACE(Describe(s));
        const bool avi = s.streams != Streams::kWav;
        Recording rec;
        rec.blockSize = 0;  // the volume's own
        rec.hasAudio = true;
        rec.hasVideo = avi;
        rec.chunkSeconds = s.streams == Streams::kAudio5s ? 5 : 1;
        const std::string path = disk.Root() + (avi ? "/rec.avi" : "/rec.wav");
        const std::string filler = disk.Root() + "/filler";
        mSteps = 0;
        Accepted accepted;
        Writer writer;

        if (s.fill == Fill::kBeforeInit) FillUp(filler);
        int init = Init(writer, path, rec);
        if (s.fill == Fill::kBeforeInit) {
            // The file and what Close needs for it do not fit: refused, and nothing is left.
            EXPECT_LT(init, 0);
            EXPECT_EQ(writer.LastError(), Writer::kErrorNoSpace) << writer.LastErrorText();
            EXPECT_FALSE(testfiles::Exists(path));
            if (s.freed) {
                Unfill(filler);
                init = Init(writer, path, rec);
            }
        }
        // A disk with less free than a step of room still takes a recording.
        if (s.fill != Fill::kBeforeInit || s.freed) {
            EXPECT_GE(init, 0) << "room for the file and its end";
        }
        if (init >= 0) {
            for (int i = 0; i < 3; ++i) Step(writer, avi, accepted);
            if (s.fill == Fill::kAtAFrame) {
                FillUp(filler);
                // The room kept ahead is used up first; then the calls are refused.
                int refusedInARow = 0;
                for (int i = 0; i < 400 && refusedInARow < 4; ++i) refusedInARow = Step(writer, avi, accepted) != 0 ? refusedInARow + 1 : 0;
                EXPECT_EQ(refusedInARow, 4) << "the disk never filled";
                EXPECT_EQ(mLastRefusal, Writer::kErrorNoSpace);
                if (s.freed) {
                    Unfill(filler);
                    const std::size_t before = accepted.frames.size() + accepted.audio.size();
                    for (int i = 0; i < 3; ++i) EXPECT_EQ(Step(writer, avi, accepted), 0) << "room again";
                    EXPECT_GT(accepted.frames.size() + accepted.audio.size(), before);
                }
            }
            if (s.fill == Fill::kBeforeClose) {
                FillUp(filler);
                if (s.freed) Unfill(filler);
            }
            EXPECT_EQ(writer.Close(), 0) << "nothing Close had to write failed";
            ExpectFileHolds(path, accepted, avi);
            EXPECT_LE(Allocated(path), testfiles::FileSize(path) + (1u << 20)) << "Close gave the room back";
        }
        testfiles::RemoveFile(path);
        Unfill(filler);
    }
#endif
}

class FileSizeLimitTest : public CaptureHost {};

// A file-size limit (ulimit -f) is a full disk that preallocation does not see: the call that would
// pass it is refused, never Close, and no write crosses it (which would raise SIGXFSZ).
TEST_F(FileSizeLimitTest, TheCallThatWouldPassItIsRefusedNotClose) {
#if defined(_WIN32)
    GTEST_SKIP() << "Windows has no file-size limit";
#else
    struct rlimit unlimited {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &unlimited), 0);
    const rlim_t kLimit = 8u << 20;
    if (unlimited.rlim_max != RLIM_INFINITY && unlimited.rlim_max < kLimit) GTEST_SKIP() << "the hard limit is lower";
    for (const Streams streams : {Streams::kAudio1s, Streams::kAudio5s, Streams::kWav}) {
        SCOPED_TRACE(Describe({streams, Fill::kAtAFrame, false}));
        const bool avi = streams != Streams::kWav;
        Recording rec;
        rec.hasAudio = true;
        rec.hasVideo = avi;
        rec.chunkSeconds = streams == Streams::kAudio5s ? 5 : 1;
        const std::string path = NewPath(avi ? "avi" : "wav");
        mSteps = 0;
        Accepted accepted;
        Writer writer;
        int closed = -1;
        {
            // The limit holds for this block only, whatever fails inside it.
            struct rlimit limited = unlimited;
            limited.rlim_cur = kLimit;
            ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limited), 0);
            const std::unique_ptr<const struct rlimit, void (*)(const struct rlimit*)> restore(
                &unlimited, [](const struct rlimit* inBefore) { ::setrlimit(RLIMIT_FSIZE, inBefore); });
            ASSERT_GE(Init(writer, path, rec), 0);
            int refusedInARow = 0;
            for (int i = 0; i < 400 && refusedInARow < 4; ++i) refusedInARow = Step(writer, avi, accepted) != 0 ? refusedInARow + 1 : 0;
            EXPECT_EQ(refusedInARow, 4) << "the limit was never reached";
            EXPECT_EQ(mLastRefusal, Writer::kErrorFileSizeLimit);
            closed = writer.Close();
            EXPECT_EQ(writer.LastError(), closed == 0 ? Writer::kErrorNone : Writer::kErrorFileSizeLimit);
        }
        EXPECT_EQ(closed, 0) << "nothing Close had to write failed";
        ExpectFileHolds(path, accepted, avi);
        EXPECT_LE(testfiles::FileSize(path), kLimit);
    }
#endif
}

// A limit the host lowers while it records, as prlimit does to a running host. Lowered at a step: the
// call that would pass it is refused, nothing crosses it, and Close completes the file with every
// accepted call, although the room taken before reaches past the limit. Lowered right before Close to
// the file's length: Close keeps the file inside it, takes back what has no room and says so, and
// leaves a file readers open. Each case runs in a forked child that sets its own limit, which SIGXFSZ
// would end.
TEST_F(FileSizeLimitTest, ALimitLoweredDuringTheRecordingIsHonouredAtEveryPlacement) {
#if defined(_WIN32)
    GTEST_SKIP() << "Windows has no file-size limit";
#else
    struct Case {
        const char* what;
        bool avi;
        bool beforeClose;
    };
    for (const Case& c : {Case{"AVI, lowered at a frame", true, false}, Case{"AVI, lowered right before Close", true, true},
                          Case{"WAV, lowered between two appends", false, false}}) {
        SCOPED_TRACE(c.what);
        const std::string path = NewPath(c.avi ? "avi" : "wav");
        std::fflush(stdout);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            [&] {
                Recording rec;
                rec.hasAudio = true;
                rec.hasVideo = c.avi;
                mSteps = 0;
                Accepted accepted;
                Writer writer;
                ASSERT_GE(Init(writer, path, rec), 0);
                for (int i = 0; i < 4; ++i) ASSERT_EQ(Step(writer, c.avi, accepted), 0);
                struct rlimit unlimited {};
                ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &unlimited), 0);
                struct rlimit limited = unlimited;
                limited.rlim_cur = testfiles::FileSize(path) + (c.beforeClose ? 0 : 3u << 20);
                if (unlimited.rlim_max != RLIM_INFINITY && unlimited.rlim_max < limited.rlim_cur) return;
                ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limited), 0);
                int refusedInARow = 0;
                for (int i = 0; !c.beforeClose && i < 400 && refusedInARow < 4; ++i) {
                    errno = 0;
                    refusedInARow = Step(writer, c.avi, accepted) != 0 ? refusedInARow + 1 : 0;
                    if (refusedInARow != 0) {
                        EXPECT_EQ(errno, EFBIG) << "a refusal the host can name";
                        EXPECT_EQ(mLastRefusal, Writer::kErrorFileSizeLimit);
                    }
                }
                const int closed = writer.Close();
                ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &unlimited), 0);  // the readers below write files of their own
                EXPECT_LE(testfiles::FileSize(path), limited.rlim_cur);
                if (!c.beforeClose) {
                    EXPECT_EQ(refusedInARow, 4) << "the limit was never reached";
                    EXPECT_EQ(closed, 0) << "nothing Close had to write failed";
                    ExpectFileHolds(path, accepted, c.avi);
                    return;
                }
                // Where the filesystem writes the room it keeps, the file already holds what Close needs.
                if (closed == 0) return ExpectFileHolds(path, accepted, c.avi);
                EXPECT_EQ(closed, -1);
                EXPECT_EQ(writer.LastError(), Writer::kErrorFileSizeLimit) << writer.LastErrorText();
                const riffcheck::AviFile file = riffcheck::ReadAvi(path);
                EXPECT_TRUE(riffcheck::ValidateAvi(file).empty()) << riffcheck::JoinProblems(riffcheck::ValidateAvi(file));
                const auto chunks = file.ChunksWithId("00db");
                EXPECT_GE(chunks.size() + 1, accepted.frames.size()) << "no more than the last chunk taken back";
                for (std::size_t i = 0; i < chunks.size() && i < accepted.frames.size(); ++i)
                    EXPECT_TRUE(riffcheck::ReadChunkData(file, chunks[i]) == accepted.frames[i]) << "frame " << i;
                const std::vector<unsigned char> audio = AudioOf(file);
                EXPECT_TRUE(audio.size() <= accepted.audio.size() &&
                            std::equal(audio.begin(), audio.end(), accepted.audio.begin()));
                if (realreaders::Available()) {
                    const auto probe = realreaders::ProbeStreams(path);
                    EXPECT_TRUE(probe.ok) << probe.error;
                }
            }();
            std::fflush(stdout);
            ::_exit(testing::Test::HasFailure() ? 1 : 0);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        EXPECT_FALSE(WIFSIGNALED(status)) << "the recording was ended by signal " << WTERMSIG(status);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "its checks failed (above)";
    }
#endif
}

INSTANTIATE_TEST_SUITE_P(Volumes, FullDiskTest,
                         ::testing::Values(Volume{"tmpfs", Kind::kTmpfs, 40}, Volume{"ext4", Kind::kExt4, 40},
                                           Volume{"ext4_1k_blocks", Kind::kExt4SmallBlocks, 40},
                                           Volume{"tmpfs_without_preallocation", Kind::kTmpfs, 12, false},
                                           Volume{"xfs", Kind::kXfs, 300}),
                         [](const ::testing::TestParamInfo<Volume>& inInfo) { return std::string(inInfo.param.name); });

}  // namespace
}  // namespace writertest
