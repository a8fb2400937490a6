// Audio in AVI mode: the staging capacity, staging across calls, chunks and their fillers.
#include <gtest/gtest.h>

#include <numeric>

#include "WriterFixture.h"

namespace writertest {
namespace {

class AudioTest : public WriterTest {
protected:
    Recording AudioRecording(std::uint32_t inAlignment = 4096) {
        Recording rec;
        rec.hasAudio = true;
        rec.alignment = inAlignment;
        rec.blockSize = 512;
        return rec;
    }
    // Bytes that differ from call to call, so lost or shifted audio shows.
    static std::vector<unsigned char> Samples(std::size_t inCount, unsigned inSeed) {
        std::vector<unsigned char> data(inCount);
        for (std::size_t i = 0; i < inCount; ++i) data[i] = static_cast<unsigned char>((i + inSeed) * 13 + inSeed);
        return data;
    }
};

TEST_F(AudioTest, CapacityIsWholeAlignmentUnitsAndWholeSampleFrames) {
    struct Case {
        float rate;
        unsigned channels, bytes, seconds;
        std::uint32_t alignment, capacity;
    };
    // First case: a second is 48000 * 4 = 192000 bytes, which rounds up to 47 * 4096 = 192512.
    // Second: 864000 bytes, and 18 and 4096 first meet at 36864, so 24 of those make 884736 = 216
    // * 4096. Last: three seconds are 1152000 bytes, or 17.6 units of 65536, hence 18.
    const Case cases[] = {
        {48000.0f, 2, 2, 1, 4096, 47 * 4096},
        {48000.0f, 6, 3, 1, 4096, 216 * 4096},  // 18-byte frames: the first common multiple above a second
        {44100.9f, 2, 2, 1, 512, 345 * 512},    // the rate is truncated first
        {48000.0f, 2, 4, 3, 65536, 18 * 65536},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.rate << " " << c.channels << "x" << c.bytes);
        Recording rec = AudioRecording(c.alignment);
        rec.audioRate = c.rate;
        rec.channels = c.channels;
        rec.bytesPerSample = c.bytes;
        rec.chunkSeconds = c.seconds;
        Writer writer;
        ASSERT_EQ(Init(writer, NewPath(), rec), 0);
        EXPECT_EQ(AVIWriterTestAccess::Snapshot(writer).audioChunkBytes, c.capacity);
    }
}

TEST_F(AudioTest, AudioParametersThatGiveNoUsableChunkAreRefused) {
    struct Case {
        const char* what;
        float rate;
        unsigned channels, bytes, seconds;
    };
    // Eight channels of 4 bytes take 1536000 bytes a second. 3000 seconds are 4608000000 bytes,
    // which 32 bits cannot hold; 1500 seconds are 2304000000, which they can, so that case reaches
    // the segment limit instead.
    const Case cases[] = {
        {"no channels", 48000.0f, 0, 2, 1},
        {"no bytes per sample", 48000.0f, 2, 0, 1},
        {"no seconds", 48000.0f, 2, 2, 0},
        {"a rate below 1", 0.5f, 2, 2, 1},
        {"a chunk beyond 32 bits", 48000.0f, 8, 4, 3000},
        {"a chunk larger than a segment", 48000.0f, 8, 4, 1500},
        {"a rate that is not a number", std::numeric_limits<float>::quiet_NaN(), 2, 2, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Recording rec = AudioRecording();
        rec.audioRate = c.rate;
        rec.channels = c.channels;
        rec.bytesPerSample = c.bytes;
        rec.chunkSeconds = c.seconds;
        Writer writer;
        const std::string path = NewPath();
        EXPECT_EQ(Init(writer, path, rec), -1);
        // The refusal has to leave no file behind at the path.
        EXPECT_FALSE(testfiles::Exists(path));
    }
}

TEST_F(AudioTest, StagingWritesAChunkOnlyWhenMoreAudioArrives) {
    Writer writer;
    const std::string path = NewPath();
    ASSERT_EQ(Init(writer, path, AudioRecording()), 0);
    const std::uint32_t capacity = AVIWriterTestAccess::Snapshot(writer).audioChunkBytes;
    std::vector<unsigned char> sent;
    // Records what is sent beside sending it, so the finished file can be compared with the whole
    // sequence at the end.
    const auto send = [&](std::size_t inCount, unsigned inSeed) {
        const auto data = Samples(inCount, inSeed);
        sent.insert(sent.end(), data.begin(), data.end());
        return writer.WriteAudio(data.data(), static_cast<unsigned>(data.size()));
    };

    ASSERT_EQ(send(capacity - 100, 1), 0);
    ASSERT_EQ(send(100, 2), 0);
    auto state = AVIWriterTestAccess::Snapshot(writer);
    EXPECT_EQ(state.audioFill, capacity) << "an exactly full stage waits for more";
    EXPECT_TRUE(state.audioIndex.empty());
    ASSERT_EQ(writer.WriteAudio(nullptr, 0), 0);
    const std::uint32_t segmentBefore = state.segmentBytes;

    ASSERT_EQ(send(100, 3), 0);
    state = AVIWriterTestAccess::Snapshot(writer);
    EXPECT_EQ(state.audioFill, 100u);
    ASSERT_EQ(state.audioIndex.size(), 1u);
    EXPECT_EQ(state.audioIndex[0].size, capacity);
    // Two channels of 2 bytes make 4-byte sample frames.
    EXPECT_EQ(state.audioFrameCount, capacity / 4);
    EXPECT_EQ(state.segmentBytes, segmentBefore + capacity + 4096) << "the chunk and its trailing block";

    // A call of three and a half chunks writes three full chunks in turn.
    ASSERT_EQ(send(3 * capacity + capacity / 2, 4), 0);
    // The stage held 100 bytes, so the call brings it to three and a half capacities plus 100:
    // three more chunks are indexed, four in all, and the rest stays staged.
    state = AVIWriterTestAccess::Snapshot(writer);
    EXPECT_EQ(state.audioIndex.size(), 4u);
    EXPECT_EQ(state.audioFill, 100u + capacity / 2);

    ASSERT_EQ(send(1000, 5), 0);
    ASSERT_GE(writer.Close(), 0);
    const riffcheck::AviFile file = ReadValid(path);
    EXPECT_EQ(AudioOf(file), sent) << "every byte, in order, once";
    EXPECT_EQ(file.streams.at(1).strh.dwLength, sent.size() / 4);
}

// With the 8-byte chunk header, 1016 bytes end exactly on 1024, while 1020 bytes of data end 4
// short of it, too near for another chunk header. 1001, 1023, 4095 and 1 are odd and need a pad
// byte, which the chunk size must not count.
TEST_F(AudioTest, ShortLastChunksKeepTheirTrueLengthAndWholeChunksBehind) {
    // Single channel of single bytes, so any length is whole sample frames, odd ones included.
    for (std::size_t last : {1000u, 1016u, 1001u, 1020u, 1023u, 4095u, 1u}) {
        SCOPED_TRACE(last);
        Recording rec = AudioRecording(512);
        rec.channels = 1;
        rec.bytesPerSample = 1;
        // A second is 8000 bytes, so the stage holds 8192 and even 4095 bytes wait there until
        // Close. That is why one chunk is expected.
        rec.audioRate = 8000.0f;
        Writer writer;
        const std::string path = NewPath();
        ASSERT_EQ(Init(writer, path, rec), 0);
        ASSERT_EQ(WriteFrame(writer, 600, 512), 0);
        const auto data = Samples(last, 9);
        ASSERT_EQ(writer.WriteAudio(data.data(), static_cast<unsigned>(data.size())), 0);
        ASSERT_EQ(WriteFrame(writer, 600, 512), 0);
        ASSERT_GE(writer.Close(), 0);
        const riffcheck::AviFile file = ReadValid(path);
        const auto chunks = file.ChunksWithId("01wb");
        ASSERT_EQ(chunks.size(), 1u);
        EXPECT_EQ(chunks[0].size, last);
        EXPECT_EQ(AudioOf(file), data);
        EXPECT_EQ(file.streams.at(1).strh.dwLength, last);
    }
}

// A chunk whose write fails is refused whole, and so is the call: a call larger than a chunk takes back
// the chunks it placed before the failure, and the samples of calls that returned 0 stay staged.
TEST_F(AudioTest, ARefusedChunkKeepsTheAcceptedSamplesStaged) {
    struct Case {
        std::uint32_t partial;
        bool rollover;  // the first chunk of the refused call opens a new segment
    };
    for (const Case c : {Case{0, false}, Case{4096, false}, Case{8192, false}, Case{4096, true}}) {
        SCOPED_TRACE(testing::Message() << c.partial << (c.rollover ? " with a rollover" : ""));
        Writer writer;
        const std::string path = NewPath();
        ASSERT_EQ(Init(writer, path, AudioRecording()), 0);
        const std::uint32_t capacity = AVIWriterTestAccess::Snapshot(writer).audioChunkBytes;
        const auto accepted = Samples(capacity - 400, 1);
        ASSERT_EQ(writer.WriteAudio(accepted.data(), static_cast<unsigned>(accepted.size())), 0);
        if (c.rollover) AVIWriterTestAccess::SetSegmentBytes(writer, 0x3F000000u - 300000);
        const auto before = AVIWriterTestAccess::Snapshot(writer);
        // Two and a half chunks: the first is placed, the second fails.
        const auto refused = Samples(2 * capacity + capacity / 2, 2);
        FileFaults::FailCalls(2, 1, c.partial);
        EXPECT_EQ(writer.WriteAudio(refused.data(), static_cast<unsigned>(refused.size())), -1);
        FileFaults::Reset();
        const auto state = AVIWriterTestAccess::Snapshot(writer);
        EXPECT_EQ(state.segmentNumber, 1u);
        EXPECT_TRUE(state.riffSizePatches.empty() && state.videoSuperIndex.empty()) << "the rollover is taken back";
        EXPECT_EQ(state.segmentBytes, before.segmentBytes);
        EXPECT_EQ(state.audioIndex.size(), 0u) << "the chunk placed before the failure is taken back";
        EXPECT_EQ(state.audioFrameCount, 0u);
        EXPECT_EQ(state.audioFill, capacity - 400) << "the accepted samples stay staged";
        EXPECT_EQ(state.fileEnd, before.fileEnd);
        EXPECT_EQ(state.heldBlock, before.heldBlock);

        const auto later = Samples(1000, 3);
        ASSERT_EQ(writer.WriteAudio(later.data(), 1000), 0);
        // A segment made to look full cannot be validated; only its books are compared.
        if (c.rollover) continue;
        ASSERT_GE(writer.Close(), 0);
        const riffcheck::AviFile file = ReadValid(path);
        std::vector<unsigned char> expected = accepted;
        expected.insert(expected.end(), later.begin(), later.end());
        EXPECT_EQ(AudioOf(file), expected);
        EXPECT_EQ(file.streams.at(1).strh.dwLength, expected.size() / 4);
    }
    // A failure of the first chunk of a call leaves the samples staged before it as they were.
    Writer writer;
    const std::string path = NewPath();
    ASSERT_EQ(Init(writer, path, AudioRecording()), 0);
    const std::uint32_t capacity = AVIWriterTestAccess::Snapshot(writer).audioChunkBytes;
    const auto accepted = Samples(capacity - 400, 4);
    ASSERT_EQ(writer.WriteAudio(accepted.data(), static_cast<unsigned>(accepted.size())), 0);
    FileFaults::FailCall(1);
    EXPECT_EQ(writer.WriteAudio(accepted.data(), 800), -1);
    FileFaults::Reset();
    EXPECT_EQ(AVIWriterTestAccess::Snapshot(writer).audioFill, capacity - 400);
    ASSERT_GE(writer.Close(), 0);
    EXPECT_EQ(AudioOf(ReadValid(path)), accepted);
}

}  // namespace
}  // namespace writertest
