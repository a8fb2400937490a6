// aviwritersink in gst-launch-1.0 pipelines: what test sources hand it, teed to a raw file on the side,
// must come back byte for byte from ffmpeg's and GStreamer's reading of the AVI; a full disk and an
// interrupted pipeline still leave a whole file.
#include <gst/video/video.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "support/RealReaders.h"
#include "support/RiffReader.h"
#include "support/TestFiles.h"

namespace {

using realreaders::CommandResult;
using realreaders::ShellQuote;

const std::string kAviwrite = AVIWRITE_PATH;

CommandResult Shell(const std::string& inScript) { return realreaders::Run({"sh", "-c", inScript}); }

// Runs inScript in a mount namespace of its own with a tmpfs of inSize mounted at inDir, which the script
// names "$0" (inArgument, when given, "$1"). Exit 99, or unshare's complaint: no private mount here.
CommandResult OnSmallTmpfs(const std::string& inDir, const std::string& inSize, const std::string& inScript,
                           const std::string& inArgument = {}) {
    return Shell("mkdir -p " + ShellQuote(inDir) + " && unshare -m sh -c 'mount -t tmpfs -o size=" + inSize +
                 " tmpfs \"$0\" || exit 99; " + inScript + "' " + ShellQuote(inDir) +
                 (inArgument.empty() ? std::string() : " " + ShellQuote(inArgument)));
}
bool NoPrivateMount(const CommandResult& inRun) {
    return inRun.exitCode == 99 || inRun.err.find("unshare: ") != std::string::npos;
}

// The last value gst-launch-1.0 -v printed for one of the element's counters; -1 when none.
long long Counter(const std::string& inOutput, const std::string& inName) {
    const std::string key = ": " + inName + " = ";
    const size_t at = inOutput.rfind(key);
    return at == std::string::npos ? -1 : std::atoll(inOutput.c_str() + at + key.size());
}

// The frames of a raw file: fixed-size frames, or JPEG images one after the other.
std::vector<std::string> FrameMd5s(const std::vector<uint8_t>& inBytes, size_t inFrameBytes) {
    std::vector<std::string> md5s;
    size_t start = 0;
    for (size_t i = 0; i < inBytes.size();) {
        size_t end = 0;
        if (inFrameBytes != 0) {
            end = std::min(inBytes.size(), i + inFrameBytes);
        } else if (i + 1 < inBytes.size() && inBytes[i] == 0xFF && inBytes[i + 1] == 0xD9) {
            end = i + 2;  // the end of an image; the coded data never holds this marker
        } else {
            ++i;
            continue;
        }
        md5s.push_back(realreaders::Md5Hex(inBytes.data() + start, end - start));
        start = i = end;
    }
    return md5s;
}

// What a reader's packets hold, a frame's pad byte dropped (JPEG frames of odd size get one).
std::string WithoutPad(const std::string& inPath, const riffcheck::ChunkRef& inChunk, size_t inBytes) {
    std::vector<uint8_t> data = riffcheck::ReadChunkData(inPath, inChunk);
    data.resize(std::min(data.size(), inBytes));
    return realreaders::Md5Hex(data);
}

void ExpectWholeFile(const std::string& inPath) {
    const CommandResult check = realreaders::Run({kAviwrite, "check", inPath});
    EXPECT_EQ(check.exitCode, 0) << check.out << check.err;
    EXPECT_NE(check.out.find("whole AVI file"), std::string::npos) << check.out;
}

class PipelineTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!realreaders::Available() || !realreaders::GstAvailable()) GTEST_SKIP() << "ffmpeg or GStreamer is missing";
    }
};

struct FormatCase {
    const char* name;
    const char* video;  // the source up to the sink's video pad
    size_t frameBytes;  // 0 for JPEG
};

class RecordedFormats : public PipelineTest, public ::testing::WithParamInterface<FormatCase> {};

// Every frame and every audio byte teed off before the sink is what both readers give back.
TEST_P(RecordedFormats, ReadersGiveBackWhatTheSourcesMade) {
    const FormatCase& c = GetParam();
    const std::string avi = testfiles::UniquePath(c.name, ".avi");
    const std::string video = testfiles::UniquePath(c.name, ".video");
    const std::string audio = testfiles::UniquePath(c.name, ".pcm");
    const std::string pipeline =
        std::string("gst-launch-1.0 -v ") + c.video + " ! tee name=tv ! queue ! s.video_0 tv. ! queue ! filesink location=" +
        ShellQuote(video) +
        " audiotestsrc num-buffers=12 samplesperbuffer=1600 wave=ticks ! "
        "audio/x-raw,format=S16LE,rate=48000,channels=2 ! tee name=ta ! queue ! s.audio_0 ta. ! queue ! "
        "filesink location=" + ShellQuote(audio) + " aviwritersink name=s location=" + ShellQuote(avi);
    const CommandResult run = Shell(pipeline);
    ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
    ExpectWholeFile(avi);

    const std::vector<std::string> expected = FrameMd5s(testfiles::ReadBytes(video, 0, testfiles::FileSize(video)), c.frameBytes);
    ASSERT_FALSE(expected.empty());
    EXPECT_EQ(Counter(run.out, "frames"), static_cast<long long>(expected.size()));

    // ffmpeg: one packet per frame; a pad byte behind an odd JPEG frame is the container's.
    const realreaders::FrameMd5Result ffmpeg = realreaders::FrameMd5(avi);
    ASSERT_TRUE(ffmpeg.ok) << ffmpeg.error;
    const riffcheck::AviFile file = riffcheck::ReadAvi(avi);
    const std::vector<riffcheck::ChunkRef> chunks = file.ChunksWithId("00db");
    ASSERT_EQ(chunks.size(), expected.size());
    std::vector<std::string> ffmpegVideo;
    for (const realreaders::PacketHash& p : ffmpeg.packets)
        if (p.stream == 0) ffmpegVideo.push_back(p.md5);
    ASSERT_EQ(ffmpegVideo.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE("frame " + std::to_string(i));
        const size_t bytes = c.frameBytes != 0 ? c.frameBytes : chunks[i].size;
        // What the reader handed on is the chunk; without its pad byte the chunk is the source's frame.
        EXPECT_EQ(ffmpegVideo[i], realreaders::Md5Hex(riffcheck::ReadChunkData(avi, chunks[i])));
        if (c.frameBytes != 0) {
            EXPECT_EQ(ffmpegVideo[i], expected[i]);
        }
        const std::string trimmed = WithoutPad(avi, chunks[i], bytes);
        EXPECT_TRUE(trimmed == expected[i] || WithoutPad(avi, chunks[i], bytes - 1) == expected[i]);
    }
    const realreaders::GstPadResult gstVideo = realreaders::GstDemux(avi, "avidemux name=d d.video_0");
    ASSERT_TRUE(gstVideo.ok) << gstVideo.error;
    EXPECT_EQ(gstVideo.md5s, ffmpegVideo);

    // Audio: the same bytes through both readers.
    const std::string pcmMd5 = realreaders::Md5Hex(testfiles::ReadBytes(audio, 0, testfiles::FileSize(audio)));
    EXPECT_EQ(realreaders::AudioMd5(avi, {"-c:a", "pcm_s16le"}), pcmMd5);
    const realreaders::GstPadResult gstAudio = realreaders::GstDemux(avi, "avidemux name=d d.audio_0");
    ASSERT_TRUE(gstAudio.ok) << gstAudio.error;
    EXPECT_EQ(gstAudio.md5, pcmMd5);
    for (const std::string& path : {avi, video, audio}) testfiles::RemoveFile(path);
}

INSTANTIATE_TEST_SUITE_P(
    Sources, RecordedFormats,
    ::testing::Values(
        FormatCase{"YUY2", "videotestsrc num-buffers=8 pattern=ball ! video/x-raw,format=YUY2,width=320,height=240,framerate=25/1",
                   320 * 240 * 2},
        FormatCase{"UYVY", "videotestsrc num-buffers=8 pattern=smpte ! video/x-raw,format=UYVY,width=176,height=144,framerate=30000/1001",
                   176 * 144 * 2},
        FormatCase{"I420", "videotestsrc num-buffers=8 pattern=ball ! video/x-raw,format=I420,width=176,height=144,framerate=25/1",
                   176 * 144 * 3 / 2},
        FormatCase{"YV12", "videotestsrc num-buffers=8 pattern=snow ! video/x-raw,format=YV12,width=160,height=120,framerate=25/1",
                   160 * 120 * 3 / 2},
        FormatCase{"NV12", "videotestsrc num-buffers=8 pattern=ball ! video/x-raw,format=NV12,width=160,height=90,framerate=25/1",
                   160 * 90 * 3 / 2},
        FormatCase{"GRAY8", "videotestsrc num-buffers=8 pattern=ball ! video/x-raw,format=GRAY8,width=164,height=91,framerate=25/1",
                   164 * 91},
        FormatCase{"JpegOdd", "videotestsrc num-buffers=8 pattern=snow ! video/x-raw,width=161,height=121,framerate=25/1 ! jpegenc", 0},
        FormatCase{"JpegEven", "videotestsrc num-buffers=8 pattern=ball ! video/x-raw,width=320,height=240,framerate=25/1 ! jpegenc", 0}),
    [](const ::testing::TestParamInfo<FormatCase>& inInfo) { return std::string(inInfo.param.name); });

// Without a tee in the way, videotestsrc takes the sink's pool and no frame is copied.
TEST_F(PipelineTest, FramesFromThePoolGoUncopied) {
    const std::string avi = testfiles::UniquePath("pool", ".avi");
    const std::string reference = testfiles::UniquePath("pool", ".video");
    const std::string source = "videotestsrc num-buffers=10 pattern=ball ! video/x-raw,format=YUY2,width=640,height=480,framerate=25/1";
    const CommandResult run = Shell("gst-launch-1.0 -v " + source + " ! aviwritersink location=" + ShellQuote(avi));
    ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
    EXPECT_EQ(Counter(run.out, "copies"), 0);
    EXPECT_EQ(Counter(run.out, "frames"), 10);
    ASSERT_EQ(Shell("gst-launch-1.0 -q " + source + " ! filesink location=" + ShellQuote(reference)).exitCode, 0);
    ExpectWholeFile(avi);
    const realreaders::FrameMd5Result ffmpeg = realreaders::FrameMd5(avi);
    ASSERT_TRUE(ffmpeg.ok) << ffmpeg.error;
    std::vector<std::string> read;
    for (const realreaders::PacketHash& p : ffmpeg.packets) read.push_back(p.md5);
    EXPECT_EQ(read, FrameMd5s(testfiles::ReadBytes(reference, 0, testfiles::FileSize(reference)), 640 * 480 * 2));
    testfiles::RemoveFile(avi);
    testfiles::RemoveFile(reference);
}

// The frames a file holds are the source's first ones, in order.
void ExpectSourceFrames(const std::string& inAvi, const std::string& inSource, size_t inFrameBytes) {
    const riffcheck::AviFile file = riffcheck::ReadAvi(inAvi);
    EXPECT_TRUE(riffcheck::ValidateAvi(file).empty()) << riffcheck::JoinProblems(riffcheck::ValidateAvi(file));
    const std::vector<riffcheck::ChunkRef> chunks = file.ChunksWithId("00db");
    ASSERT_FALSE(chunks.empty());
    const std::string reference = testfiles::UniquePath("reference", ".video");
    ASSERT_EQ(Shell("gst-launch-1.0 -q " + inSource + " num-buffers=" + std::to_string(chunks.size()) +
                    " ! video/x-raw,format=YUY2,width=320,height=240,framerate=25/1 ! filesink location=" +
                    ShellQuote(reference))
                  .exitCode,
              0);
    const std::vector<std::string> expected =
        FrameMd5s(testfiles::ReadBytes(reference, 0, testfiles::FileSize(reference)), inFrameBytes);
    ASSERT_EQ(expected.size(), chunks.size());
    for (size_t i = 0; i < chunks.size(); ++i)
        EXPECT_EQ(realreaders::Md5Hex(riffcheck::ReadChunkData(file, chunks[i])), expected[i]) << "frame " << i;
    testfiles::RemoveFile(reference);
}

TEST_F(PipelineTest, AFullDiskIsAnElementErrorAndLeavesAWholeFile) {
    if (::geteuid() != 0) GTEST_SKIP() << "a small tmpfs needs root";
    const std::string dir = testfiles::UniquePath("small", "");
    const std::string kept = testfiles::UniquePath("full", ".avi");
    // 4 MiB hold about 25 frames of 150 KiB: the recording runs into the end of the volume.
    const CommandResult run = OnSmallTmpfs(
        dir, "4m",
        "gst-launch-1.0 videotestsrc num-buffers=100 pattern=ball ! "
        "video/x-raw,format=YUY2,width=320,height=240,framerate=25/1 ! s.video_0 "
        "audiotestsrc num-buffers=40 ! audio/x-raw,format=S16LE,rate=48000,channels=2 ! s.audio_0 "
        "aviwritersink name=s location=\"$0\"/full.avi; echo \"exit=$?\"; cp \"$0\"/full.avi \"$1\"",
        kept);
    if (NoPrivateMount(run)) GTEST_SKIP() << "no private mount: " << run.err;
    EXPECT_NE(run.out.find("exit=1"), std::string::npos) << run.out << run.err;
    const std::string all = run.out + run.err;
    EXPECT_NE(all.find("No space left on the device for \"" + dir + "/full.avi\""), std::string::npos) << all;
    // The message says what the file holds; a Close that found no room for the indexes may have taken
    // the last chunk back for them, and says so ("up to").
    const bool exact = all.find("closed and holds ") != std::string::npos;
    const std::string marker = exact ? "holds " : "with up to ";
    const size_t at = all.find(marker);
    ASSERT_NE(at, std::string::npos) << all;
    const long long frames = std::atoll(all.c_str() + at + marker.size());
    EXPECT_GT(frames, 0);
    ExpectWholeFile(kept);
    const long long inFile = static_cast<long long>(riffcheck::ReadAvi(kept).ChunksWithId("00db").size());
    EXPECT_TRUE(inFile == frames || (!exact && inFile == frames - 1)) << inFile << " frames; " << all;
    ExpectSourceFrames(kept, "videotestsrc pattern=ball", 320 * 240 * 2);
    testfiles::RemoveFile(kept);
    ::rmdir(dir.c_str());
}

// The video starts 200 ms after the audio: the file starts with the audio, and the first frame is
// the sixth slot, whichever stream's first buffer is written first (both are seen in preroll).
TEST_F(PipelineTest, TheFileStartsWithTheEarliestStream) {
    const std::string avi = testfiles::UniquePath("earliest", ".avi");
    const CommandResult run = Shell(
        "gst-launch-1.0 -q videotestsrc timestamp-offset=200000000 num-buffers=25 ! "
        "video/x-raw,format=I420,width=64,height=48,framerate=25/1 ! queue ! s.video_0 "
        "audiotestsrc num-buffers=10 samplesperbuffer=4410 ! audio/x-raw,format=S16LE,rate=44100,channels=2 ! queue ! "
        "s.audio_0 aviwritersink name=s location=" + ShellQuote(avi));
    ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
    ExpectWholeFile(avi);
    const riffcheck::AviFile file = riffcheck::ReadAvi(avi);
    const std::vector<riffcheck::ChunkRef> frames = file.ChunksWithId("00db");
    ASSERT_EQ(frames.size(), 30u);
    for (size_t i = 0; i < frames.size(); ++i) EXPECT_EQ(frames[i].size, i < 5 ? 0u : 64u * 48 * 3 / 2) << "slot " << i;
    uint64_t audioBytes = 0;
    for (const riffcheck::ChunkRef& chunk : file.ChunksWithId("01wb")) audioBytes += chunk.size;
    EXPECT_EQ(audioBytes, 44100u * 4) << "every sample, none cut";
    const realreaders::FrameMd5Result ffmpeg = realreaders::FrameMd5(avi);
    ASSERT_TRUE(ffmpeg.ok) << ffmpeg.error;
    const auto first = std::find_if(ffmpeg.packets.begin(), ffmpeg.packets.end(),
                                    [](const realreaders::PacketHash& inPacket) { return inPacket.stream == 0; });
    ASSERT_NE(first, ffmpeg.packets.end());
    EXPECT_EQ(first->pts, 5) << "the first frame at 0.2 s";
    testfiles::RemoveFile(avi);
}

// A volume too full for the file's first blocks: no file, and the error says why.
TEST_F(PipelineTest, AVolumeFullBeforeTheFileIsMadeIsNoSpaceLeft) {
    if (::geteuid() != 0) GTEST_SKIP() << "a small tmpfs needs root";
    const std::string dir = testfiles::UniquePath("tiny", "");
    const CommandResult run = OnSmallTmpfs(dir, "300k",
                                           "gst-launch-1.0 videotestsrc num-buffers=3 ! "
                                           "video/x-raw,format=GRAY8,width=64,height=48 ! "
                                           "aviwritersink location=\"$0\"/g.avi; echo \"exit=$?\"; ls \"$0\"");
    if (NoPrivateMount(run)) GTEST_SKIP() << "no private mount: " << run.err;
    const std::string all = run.out + run.err;
    EXPECT_NE(run.out.find("exit=1"), std::string::npos) << all;
    EXPECT_NE(all.find("No space left on the device for \"" + dir + "/g.avi\"; it was not created."), std::string::npos)
        << all;
    EXPECT_EQ(all.find("g.avi\n"), std::string::npos) << "no file is left: " << all;
    ::rmdir(dir.c_str());
}

// Ctrl-C in gst-launch-1.0 without -e takes the pipeline to NULL with no EOS: the file is still whole.
TEST_F(PipelineTest, AnInterruptedPipelineLeavesAWholeFile) {
    const std::string avi = testfiles::UniquePath("interrupted", ".avi");
    const std::string log = testfiles::UniquePath("interrupted", ".log");
    const CommandResult run = Shell(
        // Paced by the clock, but numbered by the sources themselves: a loaded machine delays frames
        // rather than skipping them, so the file still holds the reference's first frames.
        "gst-launch-1.0 -v videotestsrc pattern=ball ! "
        "video/x-raw,format=YUY2,width=320,height=240,framerate=25/1 ! identity sync=true ! s.video_0 "
        "audiotestsrc ! audio/x-raw,format=S16LE,rate=48000,channels=2 ! identity sync=true ! s.audio_0 "
        "aviwritersink name=s location=" + ShellQuote(avi) + " >" + ShellQuote(log) +
        " 2>&1 & pid=$!; "
        // A loaded machine may take a while to reach PLAYING: the interrupt comes 1.5 s after it.
        "for i in $(seq 200); do grep -q 'Setting pipeline to PLAYING' " + ShellQuote(log) +
        " && break; sleep 0.1; done; sleep 1.5; kill -INT $pid; wait $pid");
    const std::vector<uint8_t> output = testfiles::ReadBytes(log, 0, testfiles::FileSize(log));
    const std::string printed(output.begin(), output.end());
    EXPECT_NE(printed.find("handling interrupt"), std::string::npos) << printed;
    ExpectWholeFile(avi);
    EXPECT_GT(riffcheck::ReadAvi(avi).ChunksWithId("01wb").size(), 0u);
    ExpectSourceFrames(avi, "videotestsrc pattern=ball", 320 * 240 * 2);
    testfiles::RemoveFile(avi);
    testfiles::RemoveFile(log);
}

// Frames of a raw file in GStreamer's layout for the caps, each with its rows packed as the AVI holds them.
std::vector<std::string> TightFrameMd5s(const std::string& inPath, GstVideoFormat inFormat, int inWidth, int inHeight) {
    GstVideoInfo info;
    gst_video_info_set_format(&info, inFormat, guint(inWidth), guint(inHeight));
    const std::vector<uint8_t> bytes = testfiles::ReadBytes(inPath, 0, testfiles::FileSize(inPath));
    const GstVideoFormatInfo* format = info.finfo;
    std::vector<std::string> md5s;
    for (size_t at = 0; at + info.size <= bytes.size(); at += info.size) {
        std::vector<uint8_t> tight;
        for (guint p = 0; p < GST_VIDEO_INFO_N_PLANES(&info); ++p) {
            guint component = 0;
            for (guint c = 0; c < GST_VIDEO_FORMAT_INFO_N_COMPONENTS(format); ++c)
                if (GST_VIDEO_FORMAT_INFO_PLANE(format, c) == p) component = c;
            const gint rows = GST_VIDEO_FORMAT_INFO_SCALE_HEIGHT(format, component, inHeight);
            const gint width = GST_VIDEO_FORMAT_INFO_SCALE_WIDTH(format, component, inWidth);
            // The 4:2:2 formats' rows hold whole macropixels; NV12's chroma rows two bytes a sample.
            const gint rowBytes = inFormat == GST_VIDEO_FORMAT_YUY2 || inFormat == GST_VIDEO_FORMAT_UYVY ? (inWidth + 1) / 2 * 4
                                  : inFormat == GST_VIDEO_FORMAT_NV12 && p == 1                        ? width * 2
                                                                                                        : width;
            for (gint row = 0; row < rows; ++row) {
                const uint8_t* from = bytes.data() + at + info.offset[p] + size_t(row) * info.stride[p];
                tight.insert(tight.end(), from, from + rowBytes);
            }
        }
        md5s.push_back(realreaders::Md5Hex(tight));
    }
    return md5s;
}

std::vector<std::string> VideoPacketMd5s(const std::string& inAvi) {
    const realreaders::FrameMd5Result ffmpeg = realreaders::FrameMd5(inAvi);
    EXPECT_TRUE(ffmpeg.ok) << ffmpeg.error;
    std::vector<std::string> md5s;
    for (const realreaders::PacketHash& p : ffmpeg.packets)
        if (p.stream == 0) md5s.push_back(p.md5);
    return md5s;
}

// ffmpeg decodes every frame without a complaint: the chunks are the size its raw decoder expects.
void ExpectCleanDecode(const std::string& inAvi) {
    const CommandResult decode = realreaders::Run({"ffmpeg", "-v", "error", "-i", inAvi, "-f", "null", "-"});
    EXPECT_EQ(decode.exitCode, 0) << decode.err;
    EXPECT_EQ(decode.err, "");
}

struct SizeCase {
    const char* format;
    int width;
    int height;
};

class RecordedSizes : public PipelineTest, public ::testing::WithParamInterface<SizeCase> {};

// videoconvert passes the source's format through at any size, rows padded or not; the file holds them
// packed, and the source, drawing into the sink's pool with video meta, needs no copy.
TEST_P(RecordedSizes, VideoconvertPassesThroughAndTheFileHoldsPackedRows) {
    const SizeCase& c = GetParam();
    const std::string name = std::string(c.format) + "_" + std::to_string(c.width) + "x" + std::to_string(c.height);
    const std::string avi = testfiles::UniquePath(name, ".avi");
    const std::string reference = testfiles::UniquePath(name, ".video");
    const std::string source = std::string("videotestsrc num-buffers=3 pattern=ball ! video/x-raw,format=") + c.format +
                               ",width=" + std::to_string(c.width) + ",height=" + std::to_string(c.height) +
                               ",framerate=25/1";
    const CommandResult run =
        Shell("gst-launch-1.0 -v " + source + " ! videoconvert ! aviwritersink location=" + ShellQuote(avi));
    ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
    EXPECT_EQ(Counter(run.out, "copies"), 0);
    ASSERT_EQ(Shell("gst-launch-1.0 -q " + source + " ! filesink location=" + ShellQuote(reference)).exitCode, 0);
    ExpectWholeFile(avi);
    const riffcheck::AviFile file = riffcheck::ReadAvi(avi);
    ASSERT_EQ(file.streams.size(), 1u);
    EXPECT_EQ(file.streams[0].bitmap.biWidth, c.width);
    EXPECT_EQ(file.streams[0].bitmap.biHeight, c.height);
    EXPECT_EQ(VideoPacketMd5s(avi),
              TightFrameMd5s(reference, gst_video_format_from_string(c.format), c.width, c.height));
    ExpectCleanDecode(avi);
    testfiles::RemoveFile(avi);
    testfiles::RemoveFile(reference);
}

INSTANTIATE_TEST_SUITE_P(Sizes, RecordedSizes,
                         ::testing::Values(SizeCase{"I420", 854, 480}, SizeCase{"I420", 1366, 768},
                                           SizeCase{"I420", 1920, 1080}, SizeCase{"I420", 853, 479},
                                           SizeCase{"YV12", 855, 481}, SizeCase{"NV12", 853, 479},
                                           SizeCase{"GRAY8", 854, 480}, SizeCase{"YUY2", 853, 479}),
                         [](const ::testing::TestParamInfo<SizeCase>& inInfo) {
                             return std::string(inInfo.param.format) + "_" + std::to_string(inInfo.param.width) + "x" +
                                    std::to_string(inInfo.param.height);
                         });

// A decoded 854x480 file through decodebin and videoconvert, no capsfilter: the decoder's I420 records.
TEST_F(PipelineTest, DecodebinAndVideoconvertRecordWithoutACapsfilter) {
    const std::string source = testfiles::UniquePath("decoded", ".mkv");
    const std::string avi = testfiles::UniquePath("decoded", ".avi");
    const std::string reference = testfiles::UniquePath("decoded", ".video");
    ASSERT_EQ(realreaders::Run({"ffmpeg", "-v", "error", "-f", "lavfi", "-i", "testsrc=size=854x480:rate=25:duration=1",
                                "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000:duration=1", "-c:v", "mjpeg",
                                "-pix_fmt", "yuvj420p", "-c:a", "pcm_s16le", "-ac", "2", source})
                  .exitCode,
              0);
    const std::string decoded = "filesrc location=" + ShellQuote(source) + " ! decodebin name=d ";
    const CommandResult run = Shell("gst-launch-1.0 -v " + decoded + "d. ! videoconvert ! queue ! s.video_0 d. ! "
                                    "audioconvert ! queue ! s.audio_0 aviwritersink name=s location=" + ShellQuote(avi));
    ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
    ASSERT_EQ(Shell("gst-launch-1.0 -q " + decoded + "! videoconvert ! video/x-raw,format=I420 ! filesink location=" +
                    ShellQuote(reference))
                  .exitCode,
              0);
    ExpectWholeFile(avi);
    const riffcheck::AviFile file = riffcheck::ReadAvi(avi);
    ASSERT_EQ(file.streams.size(), 2u);
    EXPECT_EQ(file.streams[0].strh.fccHandler, "I420");
    EXPECT_EQ(file.streams[0].bitmap.biWidth, 854);
    EXPECT_EQ(VideoPacketMd5s(avi), TightFrameMd5s(reference, GST_VIDEO_FORMAT_I420, 854, 480));
    EXPECT_EQ(Counter(run.out, "frames"), 25);
    EXPECT_EQ(Counter(run.out, "audio-sample-frames"), 48000);
    ExpectCleanDecode(avi);
    for (const std::string& path : {source, avi, reference}) testfiles::RemoveFile(path);
}

// Seconds of each stream at every chunk in file order, over all segments.
struct FilePoint {
    double video;
    double audio;
};
std::vector<FilePoint> FileOrder(const std::string& inAvi, double inFrameSeconds, double inAudioBytesPerSecond) {
    const riffcheck::AviFile file = riffcheck::ReadAvi(inAvi);
    std::vector<FilePoint> points;
    FilePoint at{0, 0};
    for (const riffcheck::RiffSegment& segment : file.segments)
        for (const riffcheck::ChunkRef& chunk : segment.moviChunks) {
            if (chunk.id == "00db") at.video += inFrameSeconds;
            else if (chunk.id == "01wb") at.audio += chunk.size / inAudioBytesPerSecond;
            else continue;
            points.push_back(at);
        }
    return points;
}

// Audio made far faster than video in a pipeline that is not live: the audio waits for the video, so that
// at every point of the file the two are within the interleave (plus the audio chunk the library fills
// before it writes one), until the video ends; then the audio goes on alone to its end.
TEST_F(PipelineTest, StreamsStayInterleavedInFileOrder) {
    struct Case {
        const char* maxInterleave;
        double bound;  // seconds
    };
    for (const Case& c : {Case{"0", 1.0}, Case{"300000000", 0.3}}) {
        SCOPED_TRACE(std::string("max-interleave=") + c.maxInterleave);
        const std::string avi = testfiles::UniquePath("interleave", ".avi");
        const CommandResult run = Shell(
            "gst-launch-1.0 -v videotestsrc num-buffers=90 ! video/x-raw,format=YUY2,width=320,height=240,framerate=30/1 "
            "! s.video_0 audiotestsrc num-buffers=200 samplesperbuffer=4800 ! "
            "audio/x-raw,format=S16LE,rate=48000,channels=2 ! s.audio_0 aviwritersink name=s max-interleave=" +
            std::string(c.maxInterleave) + " location=" + ShellQuote(avi));
        ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
        ExpectWholeFile(avi);
        const std::vector<FilePoint> points = FileOrder(avi, 1.0 / 30, 48000.0 * 4);
        ASSERT_FALSE(points.empty());
        const double buffer = 0.1;
        const double frame = 1.0 / 30;
        for (const FilePoint& p : points) {
            if (p.video >= 3.0 - frame / 2) break;  // the video has ended
            EXPECT_LE(p.audio - p.video, c.bound + buffer + frame) << "at " << p.video << " s of video";
            EXPECT_LE(p.video - p.audio, c.bound + 1.0 + frame) << "at " << p.audio << " s of audio";
        }
        EXPECT_NEAR(points.back().audio, 20.0, 1e-6);
        EXPECT_EQ(Counter(run.out, "frames"), 90);
        testfiles::RemoveFile(avi);
    }
}

// Interrupted while the sources run as fast as they can: the streams end nearly together.
TEST_F(PipelineTest, AnInterruptLeavesStreamsOfNearlyEqualLength) {
    const std::string avi = testfiles::UniquePath("ctrlc", ".avi");
    const std::string log = testfiles::UniquePath("ctrlc", ".log");
    Shell("gst-launch-1.0 videotestsrc ! video/x-raw,format=GRAY8,width=64,height=48,framerate=30/1 ! s.video_0 "
          "audiotestsrc samplesperbuffer=800 ! audio/x-raw,format=S16LE,rate=8000,channels=1 ! s.audio_0 "
          "aviwritersink name=s location=" + ShellQuote(avi) + " >" + ShellQuote(log) + " 2>&1 & pid=$!; "
          "for i in $(seq 200); do grep -q 'Setting pipeline to PLAYING' " + ShellQuote(log) +
          " && break; sleep 0.1; done; sleep 1; kill -INT $pid; wait $pid");
    ExpectWholeFile(avi);
    const std::vector<FilePoint> points = FileOrder(avi, 1.0 / 30, 8000.0 * 2);
    ASSERT_FALSE(points.empty());
    const FilePoint end = points.back();
    EXPECT_GT(end.video, 1.0);
    // One audio chunk (a second) and a buffer at most apart.
    EXPECT_NEAR(end.audio, end.video, 1.0 + 0.1 + 1.0 / 30) << end.video << " s of video";
    testfiles::RemoveFile(avi);
    testfiles::RemoveFile(log);
}

// What gst-inspect-1.0 shows: a sink's properties, the tag and URI interfaces, the licence and origin.
TEST_F(PipelineTest, GstInspectShowsTheConventions) {
    const CommandResult inspect = realreaders::Run({"gst-inspect-1.0", "aviwritersink"});
    ASSERT_EQ(inspect.exitCode, 0) << inspect.err;
    for (const char* shown : {"GstTagSetter", "GstURIHandler", "AVIWriterSink", "MIT/X11", "AVIWriter developers",
                              "  sync ", "  async ", "  ts-offset ", "  max-lateness ", "  max-interleave ",
                              "  late-frames "})
        EXPECT_NE(inspect.out.find(shown), std::string::npos) << shown;
    for (const char* gone : {"localhost", "Proprietary"}) EXPECT_EQ(inspect.out.find(gone), std::string::npos) << gone;
}

// sync-every has the writer flush what it holds and the file it writes (fdatasync of that descriptor);
// the path is never opened a second time for it.
TEST_F(PipelineTest, SyncEveryFlushesTheFileThroughTheWriter) {
    if (Shell("command -v strace").exitCode != 0) GTEST_SKIP() << "strace is needed";
    struct Traced {
        std::size_t flushes = 0, opens = 0;
    };
    const auto trace = [](const std::string& inSyncEvery) {
        const std::string avi = testfiles::UniquePath("synced", ".avi");
        const std::string log = testfiles::UniquePath("synced", ".strace");
        // Live, 50 frames at 25 per second: two seconds, past a sync every second.
        // A sanitizer's leak check traces the process itself, which strace already does.
        const CommandResult run = Shell("ASAN_OPTIONS=\"${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0\" strace -f -qq -e "
                                        "trace=openat,fdatasync -o " + ShellQuote(log) +
                                        " gst-launch-1.0 -q videotestsrc is-live=true num-buffers=50 ! "
                                        "video/x-raw,format=YUY2,width=64,height=48,framerate=25/1 ! "
                                        "aviwritersink sync-every=" + inSyncEvery + " location=" + ShellQuote(avi));
        EXPECT_EQ(run.exitCode, 0) << run.err;
        ExpectWholeFile(avi);
        const std::vector<uint8_t> bytes = testfiles::ReadBytes(log, 0, testfiles::FileSize(log));
        const std::string calls(bytes.begin(), bytes.end());
        Traced traced;
        for (std::size_t at = 0; (at = calls.find("fdatasync(", at)) != std::string::npos; ++at) ++traced.flushes;
        for (std::size_t at = 0; (at = calls.find("\"" + avi + "\"", at)) != std::string::npos; ++at) ++traced.opens;
        testfiles::RemoveFile(avi);
        testfiles::RemoveFile(log);
        return traced;
    };
    const Traced unasked = trace("0"), synced = trace("1");
    EXPECT_GT(synced.flushes, unasked.flushes);
    EXPECT_EQ(synced.opens, unasked.opens) << "no second way into the file by its name";
}

#if defined(AVIWRITER_LARGE_TESTS)
// Past 1 GiB the recording runs over several RIFF segments; both readers still give back every frame.
TEST_F(PipelineTest, ARecordingPastOneGiBSpansSegments) {
    const std::string avi = testfiles::UniquePath("large", ".avi");
    const size_t frameBytes = 1280 * 720 * 2;
    const std::string source =
        "videotestsrc num-buffers=640 pattern=ball ! video/x-raw,format=YUY2,width=1280,height=720,framerate=25/1";
    const CommandResult run = Shell("gst-launch-1.0 -v " + source +
                                    " ! s.video_0 audiotestsrc num-buffers=1200 ! audio/x-raw,format=S16LE,rate=48000,"
                                    "channels=2 ! s.audio_0 aviwritersink name=s location=" + ShellQuote(avi));
    ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
    EXPECT_EQ(Counter(run.out, "copies"), 0);
    ExpectWholeFile(avi);
    const riffcheck::AviFile file = riffcheck::ReadAvi(avi);
    EXPECT_GE(file.segments.size(), 2u);
    EXPECT_GT(file.fileLength, uint64_t(1) << 30);

    std::vector<std::string> expected;
    std::vector<uint8_t> frame;
    const CommandResult made = realreaders::RunStreaming("gst-launch-1.0 -q " + source + " ! fdsink fd=1",
                                                         [&](const char* inData, size_t inSize) {
                                                             frame.insert(frame.end(), inData, inData + inSize);
                                                             while (frame.size() >= frameBytes) {
                                                                 expected.push_back(realreaders::Md5Hex(frame.data(), frameBytes));
                                                                 frame.erase(frame.begin(), frame.begin() + frameBytes);
                                                             }
                                                         });
    ASSERT_EQ(made.exitCode, 0) << made.err;
    ASSERT_EQ(expected.size(), 640u);
    const realreaders::FrameMd5Result ffmpeg = realreaders::FrameMd5(avi);
    ASSERT_TRUE(ffmpeg.ok) << ffmpeg.error;
    std::vector<std::string> read;
    for (const realreaders::PacketHash& p : ffmpeg.packets)
        if (p.stream == 0) read.push_back(p.md5);
    EXPECT_EQ(read, expected);
    const realreaders::GstPadResult gst = realreaders::GstDemux(avi, "avidemux name=d d.video_0");
    ASSERT_TRUE(gst.ok) << gst.error;
    EXPECT_EQ(gst.md5s, expected);
    testfiles::RemoveFile(avi);
}
#endif

}  // namespace
