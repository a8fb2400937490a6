// Real readers agree with what was written: ffprobe's view of the streams, ffmpeg's packet checksums, and
// the buffers GStreamer's demuxer hands on.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "WriterFixture.h"
#include "support/RealReaders.h"

namespace writertest {
namespace {

// One row of the test table: Record feeds it to the writer and the two Expect methods compare
// readers against it. The rows are filled by position, so a new field has to go into every row at
// the same place.
struct Stream {
    const char* name;
    const char* fourcc;
    unsigned pixelBytes;  // 2 for YUY2, 1 for Y800: odd sizes give odd frames
    std::uint32_t alignment;
    // The frame rate is rate / scale, so 30000 / 1001 is about 29.97. ffprobe prints the rate as a
    // reduced fraction and it is compared as text, so a row must give the pair in lowest terms.
    int width, height, rate, scale;
    unsigned frames;
    bool hasAudio;
    Writer::AudioSampleType sampleType;
    unsigned bytesPerSample, channels;
    // FFmpeg has no packed 24-bit sample format, which is why the 3-byte row expects "s32" here
    // while its decodeAs still names the 24-bit codec.
    const char* sampleFormat;  // as ffprobe names it
    const char* decodeAs;      // the codec that decodes the audio to its own bytes
    std::size_t segments;
};

// The first character lands in the lowest byte, as RIFF stores it: "YUY2" gives 0x32595559. The
// text must have at least four characters.
std::uint32_t FourCC(const char* inText) {
    return static_cast<std::uint32_t>(inText[0]) | inText[1] << 8 | inText[2] << 16 |
           static_cast<std::uint32_t>(inText[3]) << 24;
}

// Record must run before either Expect method, because it fills the three members they compare
// with. Each test gets a new fixture object, so these start out empty.
class ReadersTest : public WriterTest, public ::testing::WithParamInterface<Stream> {
protected:
    void SetUp() override {
        WriterTest::SetUp();
        // A skip in SetUp also keeps the test body from running.
        if (!realreaders::Available()) GTEST_SKIP() << "ffprobe and ffmpeg are not installed";
    }

    // Writes the recording, interleaving audio after each frame as a capture host does; keeps the
    // checksum of every frame and all the audio bytes.
    void Record(const Stream& inStream, const std::string& inPath) {
        Recording rec;
        rec.alignment = inStream.alignment;
        rec.blockSize = inStream.alignment < 4096 ? 512 : 0;  // 512-byte units suit this disk too
        rec.codec = FourCC(inStream.fourcc);
        rec.width = inStream.width;
        rec.height = inStream.height;
        rec.rate = inStream.rate;
        rec.scale = inStream.scale;
        rec.hasAudio = inStream.hasAudio;
        rec.sampleType = inStream.sampleType;
        rec.bytesPerSample = inStream.bytesPerSample;
        rec.channels = inStream.channels;
        // Sets the lowest bits, one per channel: 2 channels give 3, 6 channels give 63.
        rec.channelMask = (1ul << inStream.channels) - 1;  // a speaker for every channel
        Writer writer;
        ASSERT_GE(Init(writer, inPath, rec), 0);
        const std::uint32_t frameBytes = static_cast<std::uint32_t>(inStream.width * inStream.height) * inStream.pixelBytes;
        // Rounds up to the alignment with at least 21 bytes to spare behind the frame. The 64x48
        // YUY2 frame is 6144 bytes, exactly 12 units of 512, and so gets 13 units, 6656 bytes.
        const std::uint32_t bufferBytes = (frameBytes + 21 + inStream.alignment - 1) / inStream.alignment * inStream.alignment;
        HostBuffer buffer(bufferBytes, inStream.alignment);
        // Whole samples per frame, rounded down: 1920 at 25 frames a second, 1601 instead of
        // 1601.6 at 30000 / 1001. The audio may therefore end slightly before the video.
        const std::uint64_t frameAudio = static_cast<std::uint64_t>(48000) * inStream.scale / inStream.rate;
        const std::size_t sampleFrame = inStream.bytesPerSample * inStream.channels;
        std::uint64_t samplesSent = 0;
        for (unsigned i = 0; i < inStream.frames; ++i) {
            buffer.Fill(frameBytes, i);
            // The checksum is taken before the buffer goes to the writer, so it covers what the
            // host supplied whatever the call leaves in the buffer.
            mFrameSums.push_back(realreaders::Md5Hex(buffer.data(), frameBytes));
            mFrameSizes.push_back(frameBytes);
            ASSERT_EQ(writer.WriteVideo(buffer.data(), frameBytes, bufferBytes), 0) << "frame " << i;
            if (inStream.hasAudio) {
                const std::uint64_t due = frameAudio * (i + 1) - samplesSent;
                std::vector<unsigned char> audio(due * sampleFrame);
                // The pattern runs on from the bytes already sent instead of restarting with each
                // buffer; stream positions 0 to 3 give 0, 2, 4 and 7.
                for (std::size_t b = 0; b < audio.size(); ++b) audio[b] = static_cast<unsigned char>((mAudio.size() + b) * 7 / 3);
                ASSERT_EQ(writer.WriteAudio(audio.data(), static_cast<unsigned>(audio.size())), 0);
                mAudio.insert(mAudio.end(), audio.begin(), audio.end());
                samplesSent += due;
            }
        }
        ASSERT_GE(writer.Close(), 0);
    }

    void ExpectReadersAgree(const Stream& inStream, const std::string& inPath) {
        const realreaders::ProbeResult probe = realreaders::ProbeStreams(inPath);
        ASSERT_TRUE(probe.ok) << probe.error;
        EXPECT_EQ(probe.formatName, "avi");
        // A fatal check, because the code below indexes streams[0] and, with audio, streams[1].
        ASSERT_EQ(probe.streams.size(), inStream.hasAudio ? 2u : 1u);
        const auto& video = probe.streams[0];
        EXPECT_EQ(video.codecType, "video");
        EXPECT_EQ(video.codecTagString, inStream.fourcc);
        EXPECT_EQ(video.width, inStream.width);
        EXPECT_EQ(video.height, inStream.height);
        EXPECT_EQ(video.rFrameRate, std::to_string(inStream.rate) + "/" + std::to_string(inStream.scale));
        EXPECT_EQ(video.nbReadPackets, inStream.frames);
        EXPECT_NEAR(probe.duration, double(inStream.frames) * inStream.scale / inStream.rate, 0.05);
        if (inStream.hasAudio) {
            const auto& audio = probe.streams[1];
            EXPECT_EQ(audio.codecType, "audio");
            EXPECT_EQ(audio.sampleRate, 48000);
            EXPECT_EQ(audio.channels, static_cast<int>(inStream.channels));
            EXPECT_EQ(audio.sampleFmt, inStream.sampleFormat);
            // For PCM the count is in sample frames, one sample of every channel: 50 video frames
            // with 1920 each make 96000, from 384000 bytes of 16-bit stereo.
            EXPECT_EQ(audio.nbFrames, static_cast<std::int64_t>(mAudio.size() / (inStream.bytesPerSample * inStream.channels)))
                << "audio samples";
            std::string error;
            // Decoding to the written sample format gives back the original bytes, so one checksum
            // covers the whole stream however the writer split it into chunks.
            EXPECT_EQ(realreaders::AudioMd5(inPath, {"-c:a", inStream.decodeAs}, &error),
                      realreaders::Md5Hex(mAudio.data(), mAudio.size()))
                << error;
        }
        const realreaders::FrameMd5Result packets = realreaders::FrameMd5(inPath);
        ASSERT_TRUE(packets.ok) << packets.error;
        std::vector<std::string> videoSums;
        for (const auto& packet : packets.packets) {
            // Only stream 0 is compared packet by packet. Audio packets need not match the buffers
            // that were sent, so they are left out here.
            if (packet.stream == 0) videoSums.push_back(packet.md5);
        }
        EXPECT_EQ(videoSums, mFrameSums) << "every frame, byte for byte, in order";
    }

    void ExpectGstreamerAgrees(const Stream& inStream, const std::string& inPath) {
        const realreaders::GstPadResult video = realreaders::GstDemux(inPath, "avidemux name=d d.video_0");
        ASSERT_TRUE(video.ok) << video.error;
        // A pad byte counted as data would show here: the 641x481 Y800 frame must come back as
        // 308321 bytes, not 308322.
        EXPECT_EQ(video.sizes, mFrameSizes) << "one buffer per frame, of the frame's own size";
        EXPECT_EQ(video.md5s, mFrameSums) << "every frame, byte for byte, in order";
        // No warning but that a FourCC is unknown, which the file cannot help.
        const auto unknownCodec = ::testing::HasSubstr(std::string("Unknown video fourcc ") + inStream.fourcc);
        // Each also holds for an empty list, so a known FourCC passes with no warnings at all.
        EXPECT_THAT(video.warnings, ::testing::Each(unknownCodec));
        if (!inStream.hasAudio) return;
        const realreaders::GstPadResult audio = realreaders::GstDemux(inPath, "avidemux name=d d.audio_0");
        ASSERT_TRUE(audio.ok) << audio.error;
        EXPECT_EQ(audio.bytes, mAudio.size());
        EXPECT_EQ(audio.md5, realreaders::Md5Hex(mAudio.data(), mAudio.size())) << "the audio bytes as sent";
        EXPECT_THAT(audio.warnings, ::testing::Each(unknownCodec));
    }

    std::vector<std::string> mFrameSums;
    // The element type has to match that of GstPadResult::sizes, since the vectors are compared
    // whole.
    std::vector<std::int64_t> mFrameSizes;
    std::vector<unsigned char> mAudio;
};

TEST_P(ReadersTest, ReadersSeeWhatWasWritten) {
    const Stream& stream = GetParam();
    const std::string path = NewPath();
    Record(stream, path);
    // A failed ASSERT in Record returns only from Record, so the test has to stop here itself
    // before reading an incomplete recording.
    if (HasFatalFailure()) return;
    const riffcheck::AviFile file = ReadValid(path);
    EXPECT_EQ(file.segments.size(), stream.segments);
    ExpectReadersAgree(stream, path);
    if (realreaders::GstAvailable()) ExpectGstreamerAgrees(stream, path);
}

#if !defined(AVIWRITER_LARGE_TESTS)
const Stream kSmall[] = {
    {"yuy2_s16_stereo", "YUY2", 2, 4096, 320, 240, 25, 1, 50, true, Writer::kAudioSampleInteger, 2, 2, "s16", "pcm_s16le", 1},
    {"undecodable_float_6ch", "ABCD", 2, 65536, 176, 144, 30000, 1001, 40, true, Writer::kAudioSampleFloat, 4, 6, "flt",
     "pcm_f32le", 1},
    {"yuy2_video_only", "YUY2", 2, 512, 64, 48, 50, 1, 30, false, Writer::kAudioSampleInteger, 2, 2, "", "", 1},
    {"yuy2_s24_mono", "YUY2", 2, 4096, 160, 120, 24, 1, 30, true, Writer::kAudioSampleInteger, 3, 1, "s32", "pcm_s24le", 1},
    // Odd frames: each comes back at its own size, without the pad byte behind it.
    {"y800_odd_frames", "Y800", 1, 4096, 641, 481, 25, 1, 30, true, Writer::kAudioSampleInteger, 2, 2, "s16",
     "pcm_s16le", 1},
    // A little over 1 GiB: the first segment fills and the recording goes on in an "AVIX" segment.
    {"two_segments", "YUY2", 2, 4096, 720, 720, 25, 1, 1060, true, Writer::kAudioSampleInteger, 2, 2, "s16", "pcm_s16le",
     2},
};
// The row name becomes part of the test name, so it must be unique and use only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Files, ReadersTest, ::testing::ValuesIn(kSmall),
                         [](const auto& inInfo) { return std::string(inInfo.param.name); });
#else
// Past 4 GiB, where 32-bit offsets wrap: three segments, each index relative to its own segment.
const Stream kLarge[] = {
    {"over_4_gib", "YUY2", 2, 65536, 1280, 720, 30000, 1001, 2400, true, Writer::kAudioSampleInteger, 2, 2, "s16",
     "pcm_s16le", 3},
};
// This suite replaces the small one when AVIWRITER_LARGE_TESTS is defined. Its 2400 frames of
// 1843200 bytes come to 4423680000 bytes, above the 4294967296 that 32 bits can count.
INSTANTIATE_TEST_SUITE_P(Large, ReadersTest, ::testing::ValuesIn(kLarge),
                         [](const auto& inInfo) { return std::string(inInfo.param.name); });
#endif

}  // namespace
}  // namespace writertest
