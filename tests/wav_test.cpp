// WAV mode: the format record, the two sizes stored at Close, refusals and failures, real readers.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "ByteView.h"
#include "WriterFixture.h"
#include "support/RealReaders.h"

namespace writertest {
namespace {

// Drives the writer's WAV mode through Init, WriteAudio, Sync and Close, then reads the file back
// and compares it with what was sent. Wav builds the recording description and Bytes the audio.
// The tests rely on a 68-byte header with the RIFF size at offset 4, the data size at 64 and the
// audio from 68 on. Failures come from injected file-call faults and recorded contract reports,
// which are shared state that the tests reset or clear between cases. The parameterized test at
// the end reuses the helpers and lets ffprobe, ffmpeg and GStreamer decode the result.
class WavTest : public WriterTest {
protected:
    // The defaults describe 16-bit stereo at 48 kHz. The mask does not follow the channel count: a
    // caller that changes inChannels and cares about the mask has to pass a matching one.
    static Recording Wav(unsigned inChannels = 2, unsigned inBytes = 2, float inRate = 48000.0f,
                         Writer::AudioSampleType inType = Writer::kAudioSampleInteger, unsigned long inMask = 3) {
        Recording rec;
        rec.hasVideo = false;
        rec.hasAudio = true;
        rec.channels = inChannels;
        rec.bytesPerSample = inBytes;
        rec.audioRate = inRate;
        rec.sampleType = inType;
        rec.channelMask = inMask;
        rec.alignment = 0;  // not looked at in this mode
        rec.chunkSeconds = 0;
        return rec;
    }
    static std::vector<unsigned char> Bytes(std::size_t inCount) {
        std::vector<unsigned char> data(inCount);
        // 37 is odd, so the pattern runs through all 256 byte values before it repeats, and a
        // dropped or shifted byte shows in a comparison. Each call starts again at 11, so two
        // buffers of one length are equal.
        for (std::size_t i = 0; i < inCount; ++i) data[i] = static_cast<unsigned char>(i * 37 + 11);
        return data;
    }
};

// Writes 1000 bytes for each description and compares every field of the format record. The
// expected numbers depend on each other: block align is channels times bytes, and the byte rate is
// that times the whole-number sample rate, as in 6 * 3 = 18 and 18 * 96000 = 1728000.
TEST_F(WavTest, FormatRecordFollowsTheStreamDescription) {
    struct Case {
        unsigned channels, bytes;
        float rate;
        Writer::AudioSampleType type;
        unsigned long mask;
        std::uint32_t samplesPerSec, avgBytes;
        std::uint16_t blockAlign, bits;
        std::uint8_t subFormat;
    };
    // The last row passes a sample type that is neither of the two named ones and expects
    // sub-format 1, the same as for integer samples. Only the float type gives 3.
    const Case cases[] = {
        {2, 2, 250.0f, Writer::kAudioSampleInteger, 3, 250, 1000, 4, 16, 1},
        {2, 2, 250.9f, Writer::kAudioSampleInteger, 3, 250, 1000, 4, 16, 1},  // truncated, not rounded
        {1, 4, 48000.0f, Writer::kAudioSampleFloat, 4, 48000, 192000, 4, 32, 3},
        {6, 3, 96000.0f, static_cast<Writer::AudioSampleType>(7), 0x3F, 96000, 1728000, 18, 24, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.rate << " " << c.channels << "x" << c.bytes);
        Writer writer;
        const std::string path = NewPath("wav");
        Recording rec = Wav(c.channels, c.bytes, c.rate, c.type);
        rec.channelMask = c.mask;
        ASSERT_EQ(Init(writer, path, rec), 0);
        // 1000 is even, so no pad byte enters the sizes below. It is no multiple of the last
        // case's 18-byte block, so that case also shows that the data size is not rounded to whole
        // sample frames.
        const auto data = Bytes(1000);
        ASSERT_EQ(writer.WriteAudio(data.data(), 1000), 0);
        ASSERT_EQ(writer.Close(), 0);

        const riffcheck::WavFile file = riffcheck::ReadWav(path);
        const auto problems = riffcheck::ValidateWav(file);
        EXPECT_TRUE(problems.empty()) << riffcheck::JoinProblems(problems);
        EXPECT_EQ(file.format.wFormatTag, 0xFFFE);
        EXPECT_EQ(file.format.nChannels, c.channels);
        EXPECT_EQ(file.format.nSamplesPerSec, c.samplesPerSec);
        EXPECT_EQ(file.format.nAvgBytesPerSec, c.avgBytes);
        EXPECT_EQ(file.format.nBlockAlign, c.blockAlign);
        EXPECT_EQ(file.format.wBitsPerSample, c.bits);
        EXPECT_EQ(file.format.cbSize, 22);
        EXPECT_EQ(file.format.wValidBitsPerSample, c.bits);
        EXPECT_EQ(file.format.dwChannelMask, c.mask);
        // The format tag is the same for integer and float, so this first byte of the sub-format
        // is what tells them apart.
        EXPECT_EQ(file.format.subFormat[0], c.subFormat);
        EXPECT_EQ(file.dataSize, 1000u);
        // The RIFF size leaves out its own 8-byte chunk header: 1000 + 60 = 1060, in a file of
        // 1000 + 68 = 1068 bytes.
        EXPECT_EQ(file.riffSize, 1060u);
        EXPECT_EQ(file.fileLength, 1068u);
    }
}

TEST_F(WavTest, SizesCountTheAudioExactlyAndOddDataEndsInAZeroPadByteAndAnEmptyJunk) {
    struct Case {
        std::vector<std::size_t> calls;
        std::uint32_t data;
    };
    // Only the total decides about padding, never a single call. 0 + 1 + 0 + 2 gives 3 and a tail,
    // with no pad after the 1-byte call; 4096 + 1 + 333 gives 4430 and no tail in spite of its two
    // odd calls.
    for (const Case& c : {Case{{}, 0}, Case{{3}, 3}, Case{{0, 1, 0, 2}, 3}, Case{{4096, 1, 333}, 4430}}) {
        SCOPED_TRACE(c.data);
        Writer writer;
        const std::string path = NewPath("wav");
        ASSERT_EQ(Init(writer, path, Wav()), 0);
        std::vector<unsigned char> sent;
        for (std::size_t count : c.calls) {
            const auto data = Bytes(count);
            // For a count of 0 the vector is empty and its data() may be null; the writer has to
            // accept that call and return 0.
            ASSERT_EQ(writer.WriteAudio(data.data(), static_cast<unsigned>(count)), 0);
            sent.insert(sent.end(), data.begin(), data.end());
        }
        ASSERT_EQ(writer.Close(), 0);
        const auto head = testfiles::ReadBytes(path, 0, 68);
        // The tail is one zero pad byte plus the 8-byte header of a JUNK chunk of size 0. For 3
        // bytes of audio the RIFF size is 3 + 9 + 60 = 72 and the file is 68 + 3 + 9 = 80 bytes
        // long.
        const std::uint32_t tail = c.data % 2 != 0 ? 9 : 0;
        EXPECT_EQ(bytes::U32(head, 4), c.data + tail + 60) << "the RIFF size counts the pad byte and the JUNK";
        EXPECT_EQ(bytes::U32(head, 64), c.data) << "the data size does not";
        EXPECT_EQ(testfiles::FileSize(path), 68u + c.data + tail);
        // The pieces must lie back to back from offset 68, in the order they were sent.
        EXPECT_EQ(testfiles::ReadBytes(path, 68, c.data), std::vector<uint8_t>(sent.begin(), sent.end()));
        if (tail != 0) {
            EXPECT_EQ(testfiles::ReadBytes(path, 68 + c.data, 9), (std::vector<uint8_t>{0, 'J', 'U', 'N', 'K', 0, 0, 0, 0}));
        }
        EXPECT_TRUE(riffcheck::ValidateWav(riffcheck::ReadWav(path)).empty());
        EXPECT_EQ(writer.Close(), -1) << "no file open any more";
    }
}

TEST_F(WavTest, SyncStoresTheSizesOfTheAudioSoFarSoThatTheFileReadsAsItStands) {
    // The file as a power loss right after Sync leaves it (the audio and sizes flushed, nothing behind):
    // readers read the audio synced; the recording goes on to Close as before.
    Writer writer;
    const std::string path = NewPath("wav");
    ASSERT_EQ(Init(writer, path, Wav()), 0);
    const auto first = Bytes(4000), second = Bytes(1000);
    ASSERT_EQ(writer.WriteAudio(first.data(), static_cast<unsigned>(first.size())), 0);
    ASSERT_EQ(writer.Sync(), 0);
#if !defined(_WIN32)  // Windows shares a WAV file being written for writing only: it is read after Close
    const std::string synced = NewPath("wav");
    // Copies the file while the writer still has it open, so the checks below see the state Sync
    // left and nothing that Close adds.
    ASSERT_TRUE(testfiles::WriteFile(synced, testfiles::ReadBytes(path, 0, testfiles::FileSize(path))));
    const riffcheck::WavFile file = riffcheck::ReadWav(synced);
    EXPECT_TRUE(riffcheck::ValidateWav(file).empty());
    EXPECT_EQ(file.dataSize, first.size());
    EXPECT_EQ(testfiles::ReadBytes(synced, 68, first.size()), std::vector<uint8_t>(first.begin(), first.end()));
    if (realreaders::Available()) {
        const auto probe = realreaders::ProbeStreams(synced);
        EXPECT_TRUE(probe.ok) << probe.error;
    }
#endif
    ASSERT_EQ(writer.WriteAudio(second.data(), static_cast<unsigned>(second.size())), 0);
    ASSERT_EQ(writer.Close(), 0);
    // Close has to replace the sizes Sync stored: 4000 + 1000 = 5000. A header left as Sync wrote
    // it would still say 4000.
    EXPECT_EQ(riffcheck::ReadWav(path).dataSize, first.size() + second.size());
    EXPECT_EQ(writer.Sync(), -1) << "no file open any more";
}

// A refused Init leaves the writer without a file, so the calls after it return -1 as well and
// cannot reach the file that was there first.
TEST_F(WavTest, ExistingPathIsRefusedAndLeftUntouched) {
    const std::string path = NewPath("wav");
    ASSERT_TRUE(testfiles::WriteFile(path, {9, 8, 7}));
    Writer writer;
    EXPECT_EQ(Init(writer, path, Wav()), -1);
    const auto data = Bytes(10);
    EXPECT_EQ(writer.WriteAudio(data.data(), 10), -1);
    EXPECT_EQ(writer.Close(), -1);
    // Asks for 10 bytes where 3 are expected, so the comparison also fails if anything was
    // appended.
    EXPECT_EQ(testfiles::ReadBytes(path, 0, 10), (std::vector<uint8_t>{9, 8, 7}));
}

// Without audio Init still creates the file and its header. WriteAudio is refused, but that
// refusal does not make Close fail, and the sizes stay those of an empty recording: 60 and 0.
TEST_F(WavTest, WriterWithoutAudioStillClosesAnEmptyFile) {
    Writer writer;
    const std::string path = NewPath("wav");
    Recording rec = Wav();
    rec.hasAudio = false;
    ASSERT_EQ(Init(writer, path, rec), 0);
    const auto data = Bytes(10);
    EXPECT_EQ(writer.WriteAudio(data.data(), 10), -1);
    EXPECT_EQ(writer.Close(), 0);
    const auto head = testfiles::ReadBytes(path, 0, 68);
    EXPECT_EQ(bytes::U32(head, 4), 60u);
    EXPECT_EQ(bytes::U32(head, 64), 0u);
}

// Zero channels and a zero rate each break a contract. When the raiser throws, Init does not
// finish and no file appears; when it returns, Init carries on and gives 0, with one error
// recorded.
TEST_F(WavTest, OpeningContractsAreReported) {
    struct Case {
        const char* expression;
        // The source line each contract reports. Moving those checks within the writer's source
        // changes the numbers expected here.
        int line;
        unsigned channels;
        float rate;
    };
    // Negative zero compares equal to 0.0f, so it breaks the same contract as plain zero.
    const Case cases[] = {
        {"mNumAudioChannels != 0", 1406, 0, 48000.0f},
        {"mAudioFrameRate != 0.0f", 1407, 2, 0.0f},
        {"mAudioFrameRate != 0.0f", 1407, 2, -0.0f},
    };
    // The throwing pass has to come first: RaiserReturns holds for the rest of the test, and
    // nothing here switches back to throwing.
    for (bool throws : {true, false}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(testing::Message() << c.line << (throws ? " throwing" : " returning"));
            // Both lists gather reports over the whole test; without clearing them the checks for
            // exactly one entry would fail from the second case on.
            mContracts.clear();
            mErrors.clear();
            if (!throws) RaiserReturns();
            Writer writer;
            const std::string path = NewPath("wav");
            if (throws) {
                EXPECT_THROW(Init(writer, path, Wav(c.channels, 2, c.rate)), quillon::config::Error);
                EXPECT_FALSE(testfiles::Exists(path)) << "reported before the file is created";
            } else {
                EXPECT_EQ(Init(writer, path, Wav(c.channels, 2, c.rate)), 0) << "the opening goes on";
                ASSERT_EQ(mErrors.size(), 1u);
                EXPECT_EQ(mErrors[0].number, 105u);
                EXPECT_EQ(mErrors[0].code, 25);
            }
            ASSERT_EQ(mContracts.size(), 1u);
            EXPECT_EQ(mContracts[0].expression, c.expression);
            EXPECT_EQ(mContracts[0].line, c.line);
            EXPECT_NE(mContracts[0].file.find("Src/AVIWriter"), std::string::npos);
        }
    }
    // A rate that is not a number passes the test.
    mContracts.clear();
    // NaN compares unequal to everything, so the test against 0.0f holds for it and Init reports
    // nothing.
    Writer writer;
    EXPECT_EQ(Init(writer, NewPath("wav"), Wav(2, 2, std::numeric_limits<float>::quiet_NaN())), 0);
    EXPECT_TRUE(mContracts.empty());
}

TEST_F(WavTest, SecondOpeningOfAnOpenFileIsReportedAndRefused) {
    // Lets the broken contract come back as a return value. Unlike the zero rate above, this one
    // still ends in -1 after the raiser returns, and the second path is never created.
    RaiserReturns();
    Writer writer;
    const std::string first = NewPath("wav");
    ASSERT_EQ(Init(writer, first, Wav()), 0);
    const std::string second = NewPath("wav");
    EXPECT_EQ(Init(writer, second, Wav()), -1);
    ASSERT_EQ(mContracts.size(), 1u);
    EXPECT_EQ(mContracts[0].line, 1405);
    EXPECT_FALSE(testfiles::Exists(second));
}

TEST_F(WavTest, FailedWritesAreReported) {
    // The header is one write: when it fails, no broken file is left and the path can be used again.
    {
        Writer writer;
        const std::string path = NewPath("wav");
        // Set before Init, so the first counted call is the header write.
        FileFaults::FailCall(1);
        EXPECT_EQ(Init(writer, path, Wav()), -1);
        // Clears the fault before the retry, which has to succeed on the very same path.
        FileFaults::Reset();
        EXPECT_FALSE(testfiles::Exists(path));
        Writer retry;
        EXPECT_EQ(Init(retry, path, Wav()), 0);
        EXPECT_EQ(retry.Close(), 0);
    }
    // An append that fails does not count; later ones go on.
    {
        Writer writer;
        const std::string path = NewPath("wav");
        ASSERT_EQ(Init(writer, path, Wav()), 0);
        const auto data = Bytes(100);
        // Only the next file call fails. The second WriteAudio succeeds without a Reset, and the
        // stored size is 100, not 200.
        FileFaults::FailCall(1);
        EXPECT_EQ(writer.WriteAudio(data.data(), 100), -1);
        EXPECT_EQ(writer.WriteAudio(data.data(), 100), 0);
        EXPECT_EQ(writer.Close(), 0);
        EXPECT_EQ(bytes::U32(testfiles::ReadBytes(path, 64, 4), 0), 100u);
    }
    // A size that cannot be stored makes Close fail; calls: position and write of each size.
    for (std::uint64_t failing : {1u, 2u, 3u, 4u}) {
        SCOPED_TRACE(failing);
        Writer writer;
        // The recording stays empty on purpose: with no tail to write, the first four file calls
        // of Close are exactly those that store the two sizes.
        ASSERT_EQ(Init(writer, NewPath("wav"), Wav()), 0);
        FileFaults::FailCall(failing);
        EXPECT_EQ(writer.Close(), -1);
        FileFaults::Reset();
    }
    // Odd data: a pad byte whose write fails once is written again; one that cannot be written (both
    // tries fail) is left uncounted by the sizes. Close fails either way.
    struct PadCase {
        std::uint64_t failing, count;
        std::uint32_t riffSize, length;
    };
    // One failure, at either of the first two calls, still gives the complete file: 60 + 3 + 9 =
    // 72 and 80 bytes. When both calls fail the tail is missing and the RIFF size leaves it out:
    // 60 + 3 = 63 and 71 bytes. The data size is 3 in each case.
    for (const PadCase& c : {PadCase{1, 1, 72, 80}, PadCase{2, 1, 72, 80}, PadCase{1, 2, 63, 71}}) {
        SCOPED_TRACE(testing::Message() << c.count << " failing from call " << c.failing);
        Writer writer;
        const std::string path = NewPath("wav");
        ASSERT_EQ(Init(writer, path, Wav()), 0);
        const auto data = Bytes(3);
        ASSERT_EQ(writer.WriteAudio(data.data(), 3), 0);
        FileFaults::FailCalls(c.failing, c.count);
        // Close reports the failure even where the second try has completed the file.
        EXPECT_EQ(writer.Close(), -1);
        FileFaults::Reset();
        const auto head = testfiles::ReadBytes(path, 0, 68);
        EXPECT_EQ(bytes::U32(head, 4), c.riffSize);
        EXPECT_EQ(bytes::U32(head, 64), 3u);
        EXPECT_EQ(testfiles::FileSize(path), c.length);
    }
}

struct Format {
    const char* name;
    unsigned bytes, channels;
    Writer::AudioSampleType type;
    const char* sampleFormat;  // as ffprobe names it
    const char* codec;         // the codec that decodes the audio to its own bytes
};

// Adds a Format row as parameter to the WAV helpers, so that each format runs as a test with its
// own name.
class WavReadersTest : public WavTest, public ::testing::WithParamInterface<Format> {};

TEST_P(WavReadersTest, RealReadersDecodeTheBytesWritten) {
    if (!realreaders::Available()) GTEST_SKIP() << "ffprobe and ffmpeg are not installed";
    const Format& format = GetParam();
    Writer writer;
    const std::string path = NewPath("wav");
    // Sets one bit per channel from the lowest up: 1 channel gives 1, 2 give 3 and 6 give 0x3F.
    const unsigned long mask = (1ul << format.channels) - 1;
    ASSERT_EQ(Init(writer, path, Wav(format.channels, format.bytes, 44100.0f, format.type, mask)), 0);
    // A second and one sample frame: odd data with single-byte mono samples.
    std::vector<unsigned char> sent;
    for (int call = 0; call < 11; ++call) {
        // Ten calls of 4410 sample frames and one of a single frame make 44101. Each call holds
        // whole sample frames. Mono 24-bit audio is odd too: 44101 * 3 = 132303 bytes.
        std::vector<unsigned char> data((call < 10 ? 4410 : 1) * format.channels * format.bytes);
        // The pattern runs on from the bytes already sent instead of starting again, so calls
        // written in the wrong order change the MD5.
        for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<unsigned char>((sent.size() + i) * 13 / 5);
        if (format.type == Writer::kAudioSampleFloat) {
            // Finite samples: a decoder may treat NaN payloads differently.
            for (std::size_t i = 0; i + format.bytes <= data.size(); i += format.bytes) {
                // Replaces the byte pattern with a sine between -0.5 and 0.5, inside the nominal
                // range of float audio.
                const double sample = std::sin(double(sent.size() + i)) * 0.5;
                // Float rows must have 4 or 8 bytes per sample: any width other than 4 is stored
                // as an 8-byte double.
                if (format.bytes == 4) {
                    const float narrow = static_cast<float>(sample);
                    std::memcpy(&data[i], &narrow, 4);
                } else {
                    std::memcpy(&data[i], &sample, 8);
                }
            }
        }
        ASSERT_EQ(writer.WriteAudio(data.data(), static_cast<unsigned>(data.size())), 0);
        sent.insert(sent.end(), data.begin(), data.end());
    }
    ASSERT_EQ(writer.Close(), 0);
    EXPECT_TRUE(riffcheck::ValidateWav(riffcheck::ReadWav(path)).empty());
    const std::string sentMd5 = realreaders::Md5Hex(sent.data(), sent.size());

    const realreaders::ProbeResult probe = realreaders::ProbeStreams(path);
    ASSERT_TRUE(probe.ok) << probe.error;
    EXPECT_EQ(probe.error, "");
    ASSERT_EQ(probe.streams.size(), 1u);
    EXPECT_EQ(probe.streams[0].sampleRate, 44100);
    EXPECT_EQ(probe.streams[0].channels, static_cast<int>(format.channels));
    EXPECT_EQ(probe.streams[0].sampleFmt, format.sampleFormat);
    // 44101 frames at 44100 Hz last about 1.00002 s, well within the tolerance.
    EXPECT_NEAR(probe.duration, 1.0, 0.001);
    std::string error;
    // Naming the codec keeps the output in the width that was written. ffmpeg decodes 24-bit audio
    // to 32-bit samples, so without pcm_s24le the MD5 would cover four bytes per sample instead of
    // three.
    EXPECT_EQ(realreaders::AudioMd5(path, {"-c:a", format.codec}, &error), sentMd5) << error;

    // Returns rather than skips, so the ffprobe and ffmpeg checks above still count as a passed
    // test.
    if (!realreaders::GstAvailable()) return;
    // GStreamer's wavparse, pulling from a file, stops before the audio when a pad byte alone follows
    // odd data; the empty "JUNK" behind ours lets it read them whole, pulled as players do and pushed.
    // Pulling, it looks for a chunk right behind the data, pad byte not skipped, and says so.
    const bool odd = sent.size() % 2 != 0;
    for (const bool push : {false, true}) {
        SCOPED_TRACE(push ? "pushed" : "pulled");
        const realreaders::GstPadResult gst = realreaders::GstDemux(path, "wavparse", push);
        ASSERT_TRUE(gst.ok) << gst.error;
        EXPECT_EQ(gst.bytes, sent.size());
        EXPECT_EQ(gst.md5, sentMd5) << "the sample bytes as sent";
        for (const std::string& warning : gst.warnings) {
            // Read without skipping the pad byte, the tail 0 J U N K 0 0 0 0 gives the chunk name
            // ".JUN" and the size bytes K 0 0 0, which is 75 and reaches past the end of the file.
            // That explains both messages.
            const bool misread = warning.find("Ignoring chunk .JUN") != std::string::npos ||
                                 warning.find("Clipping chunk size to file size") != std::string::npos;
            // These two warnings are accepted only for odd data in pull mode; any other warning
            // fails the test.
            EXPECT_TRUE(odd && !push && misread) << warning;
        }
    }
}

// Both 24-bit rows expect "s32" because ffmpeg has no 24-bit sample format and widens such samples
// when it decodes them.
const Format kFormats[] = {
    {"u8_mono_odd", 1, 1, Writer::kAudioSampleInteger, "u8", "pcm_u8"},
    {"s16", 2, 2, Writer::kAudioSampleInteger, "s16", "pcm_s16le"},
    {"s24", 3, 2, Writer::kAudioSampleInteger, "s32", "pcm_s24le"},
    {"s24_mono_odd", 3, 1, Writer::kAudioSampleInteger, "s32", "pcm_s24le"},
    {"s32", 4, 2, Writer::kAudioSampleInteger, "s32", "pcm_s32le"},
    {"f32", 4, 2, Writer::kAudioSampleFloat, "flt", "pcm_f32le"},
    {"f64_6ch", 8, 6, Writer::kAudioSampleFloat, "dbl", "pcm_f64le"},
};
// The row's name becomes part of the test name, so it must be unique and hold only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Formats, WavReadersTest, ::testing::ValuesIn(kFormats),
                         [](const auto& inInfo) { return std::string(inInfo.param.name); });

}  // namespace
}  // namespace writertest
