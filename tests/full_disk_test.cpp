// A real full disk: a recording onto a small ext4 filesystem, mounted for the test, until it is full.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include "WriterFixture.h"
#include "support/RealReaders.h"

namespace writertest {
namespace {

namespace fs = std::filesystem;

// A filesystem image of a few dozen MiB on a loop device, mounted under the scratch directory;
// unmounted and removed again in every case.
class SmallFilesystem {
public:
    // Empty on success, else why the filesystem cannot be made here.
    std::string Make(unsigned inMiB) {
#if defined(_WIN32)
        (void)inMiB;
        return "loop-mounted ext4 filesystems are a Linux facility";
#else
        if (::geteuid() != 0) return "mounting a loop filesystem needs root (running as uid " + std::to_string(::geteuid()) + ")";
        mImage = testfiles::UniquePath("small", "ext4");
        mRoot = testfiles::UniquePath("small", "mnt");
        std::error_code error;
        fs::create_directories(mRoot, error);
        if (error) return "cannot create the mount point " + mRoot + ": " + error.message();
        const auto made = realreaders::Run({"truncate", "-s", std::to_string(inMiB) + "M", mImage});
        if (made.exitCode != 0) return "cannot make the image: " + made.err;
        const auto formatted = realreaders::Run({"mkfs.ext4", "-q", "-F", mImage});
        if (formatted.exitCode != 0) return "mkfs.ext4 failed (" + std::to_string(formatted.exitCode) + "): " + formatted.err;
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

class FullDiskTest : public WriterTest {};

// Fills what is left of the filesystem with a file of its own, as the host's other files would.
void FillUp(const std::string& inPath) {
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> filler(std::fopen(inPath.c_str(), "wb"), std::fclose);
    if (!filler) return;
    std::setvbuf(filler.get(), nullptr, _IONBF, 0);
    const std::vector<char> block(4096, 'F');
    while (std::fwrite(block.data(), 1, block.size(), filler.get()) == block.size()) {
    }
    for (std::size_t size = 2048; size != 0; size /= 2)  // the last bytes of a partly used block
        while (std::fwrite(block.data(), 1, size, filler.get()) == size) {
        }
}

// What a host handed over with the calls that returned 0.
struct Accepted {
    std::vector<std::vector<unsigned char>> frames;
    std::vector<unsigned char> audio;
};

// A frame and a second of audio in turn, as a capture host hands them over, until a call fails or
// inCalls pairs are done; a failed call is reported and the host goes on with the next, as hosts do.
// Returns the number of failed calls.
int Record(Writer& ioWriter, const Recording& inRec, unsigned inFirst, unsigned inPairs, bool inStopAtFailure,
           Accepted& ioAccepted) {
    const std::uint32_t buffer = 1024 * 1024;
    HostBuffer frame(buffer, inRec.alignment);
    int failures = 0;
    for (unsigned i = inFirst; i < inFirst + inPairs; ++i) {
        const std::uint32_t frameBytes = buffer - 4096 + i % 7;
        frame.Fill(frameBytes, i);
        if (ioWriter.WriteVideo(frame.data(), frameBytes, buffer) == 0)
            ioAccepted.frames.emplace_back(frame.data(), frame.data() + frameBytes);
        else if (++failures, inStopAtFailure)
            return failures;
        std::vector<unsigned char> piece(48000);
        for (std::size_t k = 0; k < piece.size(); ++k) piece[k] = static_cast<unsigned char>(k * 3 + i);
        // A refused call of at most one chunk leaves nothing of itself behind.
        if (ioWriter.WriteAudio(piece.data(), static_cast<unsigned>(piece.size())) == 0)
            ioAccepted.audio.insert(ioAccepted.audio.end(), piece.begin(), piece.end());
        else if (++failures, inStopAtFailure)
            return failures;
    }
    return failures;
}

// The file against what the host handed over: every accepted frame exactly, in order, and nothing
// else, but for the last frame when Close failed; the audio a prefix of the accepted audio; the header
// counting what the file holds; ffmpeg reading the same frames.
void ExpectFileHolds(const std::string& inPath, const Accepted& inAccepted, bool inClosed, const Recording& inRec) {
    const riffcheck::AviFile file = riffcheck::ReadAvi(inPath);
    ASSERT_TRUE(file.hasHdrl) << "the file has no header: " << riffcheck::JoinProblems(file.parseErrors);
    if (inClosed) {
        EXPECT_TRUE(riffcheck::ValidateAvi(file).empty()) << riffcheck::JoinProblems(riffcheck::ValidateAvi(file));
    }
    const auto chunks = file.ChunksWithId("00db");
    ASSERT_TRUE(chunks.size() == inAccepted.frames.size() || (!inClosed && chunks.size() + 1 == inAccepted.frames.size()))
        << chunks.size() << " frames in the file, " << inAccepted.frames.size() << " accepted";
    std::vector<std::string> sums;
    for (std::size_t i = 0; i < chunks.size(); ++i) {
        const auto data = riffcheck::ReadChunkData(file, chunks[i]);
        EXPECT_EQ(data, inAccepted.frames[i]) << "frame " << i;
        sums.push_back(realreaders::Md5Hex(data));
    }
    std::vector<unsigned char> audio;
    for (const auto& chunk : file.ChunksWithId("01wb")) {
        const auto data = riffcheck::ReadChunkData(file, chunk);
        audio.insert(audio.end(), data.begin(), data.end());
    }
    ASSERT_LE(audio.size(), inAccepted.audio.size());
    EXPECT_TRUE(std::equal(audio.begin(), audio.end(), inAccepted.audio.begin())) << "audio out of step";
    if (inClosed) {
        EXPECT_EQ(audio.size(), inAccepted.audio.size());
    }
    EXPECT_EQ(file.avih.dwTotalFrames, chunks.size());
    ASSERT_EQ(file.streams.size(), 2u);
    EXPECT_EQ(file.streams[1].strh.dwLength, audio.size() / (inRec.channels * inRec.bytesPerSample));

    if (!realreaders::Available()) GTEST_SKIP() << "ffmpeg is not installed";
    const realreaders::FrameMd5Result packets = realreaders::FrameMd5(inPath);
    ASSERT_TRUE(packets.ok) << packets.error;
    std::vector<std::string> video;
    for (const auto& packet : packets.packets)
        if (packet.stream == 0) video.push_back(packet.md5);
    EXPECT_EQ(video, sums) << "ffmpeg reads other frames";
}

// A frame and a second of audio at a time, on the volume's own block size, as a host gets it.
Recording OnTheVolume() {
    Recording rec;
    rec.blockSize = 0;
    rec.alignment = 4096;
    rec.hasAudio = true;
    return rec;
}

// The disk fills up; the host stops at the first failure and closes, and the host's other files take
// what was left, so that Close meets the full disk too.
TEST_F(FullDiskTest, FilledToTheEndTheFileHoldsWhatItsHeaderSays) {
    SmallFilesystem disk;
    const std::string why = disk.Make(32);
    if (!why.empty()) GTEST_SKIP() << "no small filesystem for the full-disk test: " << why;
    const Recording rec = OnTheVolume();
    const std::string path = disk.Root() + "/rec.avi";
    Writer writer;
    ASSERT_GE(Init(writer, path, rec), 0);
    Accepted accepted;
    ASSERT_EQ(Record(writer, rec, 0, 1000, true, accepted), 1) << "the call that meets the full disk fails";
    ASSERT_GT(accepted.frames.size(), 4u);
    FillUp(disk.Root() + "/filler");
    const int closed = writer.Close();
    ExpectFileHolds(path, accepted, closed >= 0, rec);
}

// The disk fills up and is freed again part way (another file removed) while the host goes on handing
// over frames: the file holds every frame and sample of the calls that returned 0.
TEST_F(FullDiskTest, FreedPartWayTheFileHoldsEveryAcceptedCall) {
    SmallFilesystem disk;
    const std::string why = disk.Make(32);
    if (!why.empty()) GTEST_SKIP() << "no small filesystem for the full-disk test: " << why;
    const std::string filler = disk.Root() + "/filler";
    ASSERT_TRUE(testfiles::WriteFile(filler, std::vector<unsigned char>(8 * 1024 * 1024, 'F')));
    const Recording rec = OnTheVolume();
    const std::string path = disk.Root() + "/rec.avi";
    Writer writer;
    ASSERT_GE(Init(writer, path, rec), 0);
    Accepted accepted;
    ASSERT_EQ(Record(writer, rec, 0, 1000, true, accepted), 1);
    const std::size_t before = accepted.frames.size();
    Record(writer, rec, 1000, 2, false, accepted);  // still full: refused, and nothing of them stays
    testfiles::RemoveFile(filler);
    EXPECT_EQ(Record(writer, rec, 2000, 4, false, accepted), 0) << "room again";
    EXPECT_GE(accepted.frames.size(), before + 4);
    ASSERT_GE(writer.Close(), 0);
    ExpectFileHolds(path, accepted, true, rec);
}

}  // namespace
}  // namespace writertest
