// A WAV recording past what its 32-bit sizes can hold: nothing is dropped and readers read to the end.
#include <gtest/gtest.h>

#include "ByteView.h"
#include "WriterFixture.h"
#include "support/RealReaders.h"

namespace writertest {
namespace {

TEST_F(WriterTest, WavPastFourGibibytesKeepsEveryByte) {
    Writer writer;
    const std::string path = NewPath("wav");
    Recording rec;
    rec.hasVideo = false;
    rec.hasAudio = true;
    rec.channels = 2;
    rec.bytesPerSample = 2;
    rec.audioRate = 48000.0f;
    ASSERT_EQ(Init(writer, path, rec), 0);
    const std::size_t call = 8 << 20;
    std::vector<unsigned char> data(call);
    for (std::size_t i = 0; i < call; ++i) data[i] = static_cast<unsigned char>(i * 7);
    const std::uint64_t total = (std::uint64_t{1} << 32) + call;  // 4 GiB and one more call
    for (std::uint64_t sent = 0; sent < total; sent += call) {
        ASSERT_EQ(writer.WriteAudio(data.data(), static_cast<unsigned>(call)), 0);
    }
    ASSERT_EQ(writer.Close(), 0);
    EXPECT_EQ(testfiles::FileSize(path), 68 + total);
    const auto head = testfiles::ReadBytes(path, 0, 68);
    EXPECT_EQ(bytes::U32(head, 4), 0xFFFFFFFFu) << "not a wrapped size";
    EXPECT_EQ(bytes::U32(head, 64), 0xFFFFFFFFu);
    EXPECT_EQ(testfiles::ReadBytes(path, 68 + total - call, call), std::vector<uint8_t>(data.begin(), data.end()));
    if (realreaders::Available()) {
        // The decoder reads to the end of the file: every sample frame comes out.
        const auto lengths = realreaders::Run({"sh", "-c", "ffmpeg -v error -i " + realreaders::ShellQuote(path) +
                                                               " -f s16le - | wc -c"});
        EXPECT_EQ(std::stoull(lengths.out), total) << "decoded bytes";
    }
    testfiles::RemoveFile(path);
}

}  // namespace
}  // namespace writertest
