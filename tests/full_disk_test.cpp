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

TEST_F(FullDiskTest, RecordingUntilTheDiskIsFullKeepsEveryChunkWrittenBefore) {
    SmallFilesystem disk;
    const std::string why = disk.Make(32);
    if (!why.empty()) GTEST_SKIP() << "no small filesystem for the full-disk test: " << why;

    // The volume's own block size, as a host gets it; a second of audio for every four frames.
    Recording rec;
    rec.blockSize = 0;
    rec.alignment = 4096;
    rec.hasAudio = true;
    const std::string path = disk.Root() + "/rec.avi";
    Writer writer;
    ASSERT_GE(Init(writer, path, rec), 0);

    const std::uint32_t buffer = 1024 * 1024;
    HostBuffer frame(buffer, rec.alignment);
    std::vector<std::vector<unsigned char>> frames;  // every frame of a call that succeeded
    std::vector<unsigned char> audio;                // every audio byte of a call that succeeded
    std::uint64_t audioInChunks = 0;                 // of which written as chunks
    int failed = 0;
    for (unsigned i = 0; i < 1000 && failed == 0; ++i) {
        const std::uint32_t frameBytes = buffer - 4096 + i % 7;
        frame.Fill(frameBytes, i);
        if ((failed = writer.WriteVideo(frame.data(), frameBytes, buffer)) != 0) break;
        frames.emplace_back(frame.data(), frame.data() + frameBytes);
        std::vector<unsigned char> piece(48000);
        for (std::size_t k = 0; k < piece.size(); ++k) piece[k] = static_cast<unsigned char>(k * 3 + i);
        if ((failed = writer.WriteAudio(piece.data(), static_cast<unsigned>(piece.size()))) != 0) break;
        audio.insert(audio.end(), piece.begin(), piece.end());
        audioInChunks = AVIWriterTestAccess::Snapshot(writer).audioFrameCount * rec.channels * rec.bytesPerSample;
    }
    ASSERT_EQ(failed, -1) << "the call that meets the full disk fails";
    ASSERT_GT(frames.size(), 4u);
    ASSERT_GT(audioInChunks, 0u);
    // A direct write larger than what is left is refused whole, leaving the rest free: the host's other
    // files take it, so that Close meets the full disk too.
    FillUp(disk.Root() + "/filler");
    EXPECT_LT(writer.Close(), 0) << "Close reports the failure";

    // Every chunk written before the failure is in the file, where the parser finds it, data intact.
    const riffcheck::AviFile file = riffcheck::ReadAvi(path);
    ASSERT_TRUE(file.hasHdrl) << "the file has no header: " << riffcheck::JoinProblems(file.parseErrors);
    const auto chunks = file.ChunksWithId("00db");
    ASSERT_GE(chunks.size(), frames.size()) << riffcheck::JoinProblems(file.parseErrors);
    for (std::size_t i = 0; i < frames.size(); ++i) {
        auto data = riffcheck::ReadChunkData(file, chunks[i]);
        data.resize(frames[i].size());
        EXPECT_EQ(data, frames[i]) << "frame " << i;
    }
    std::vector<unsigned char> audioInFile;
    for (const auto& chunk : file.ChunksWithId("01wb")) {
        const auto data = riffcheck::ReadChunkData(file, chunk);
        audioInFile.insert(audioInFile.end(), data.begin(), data.end());
    }
    ASSERT_GE(audioInFile.size(), audioInChunks);
    audioInFile.resize(audioInChunks);
    EXPECT_TRUE(std::equal(audioInFile.begin(), audioInFile.end(), audio.begin())) << "audio written in chunks";

    // A real reader agrees up to there.
    if (!realreaders::Available()) GTEST_SKIP() << "ffprobe is not installed";
    const realreaders::ProbeResult probe = realreaders::ProbeStreams(path);
    ASSERT_TRUE(probe.ok) << probe.error;
    ASSERT_EQ(probe.streams.size(), 2u);
    EXPECT_GE(probe.streams[0].nbReadPackets, static_cast<std::int64_t>(frames.size()));
    EXPECT_GE(probe.streams[1].nbReadPackets, 1);
}

}  // namespace
}  // namespace writertest
