// The aviwrite command end to end: it runs the built binary, then ffprobe and ffmpeg read back what it wrote.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "Kiln/DiskUtils.h"
#include "RepairInput.h"
#include "quillon/String.h"
#include "support/RealReaders.h"
#include "support/RiffReader.h"
#include "support/TestFiles.h"

namespace {

using realreaders::CommandResult;
using realreaders::ShellQuote;

// Runs the built command as a host would and judges it from outside: by its exit code, the text it
// prints, and what ffprobe, ffmpeg and the project's RIFF parser find in the file it leaves. The
// fixture gives a test its own directory and lets ffmpeg make the inputs; the tests of check and
// repair write a good file first, then change bytes at offsets the parser found, or build a small
// file by hand. The helpers are shared by two sets of tests, and AVIWRITER_LARGE_TESTS decides
// which set is compiled: the usual one, or the one whose files pass 1 GB.
const std::string kAviwrite = AVIWRITE_PATH;

// Callers hand over arguments unquoted, one string per argument, so names with spaces and titles
// with odd bytes need no care. Tests that need a pipe, a redirection or a limit go through Shell
// instead, where quoting is the caller's job.
CommandResult Aviwrite(const std::vector<std::string>& inArgs) {
    std::vector<std::string> argv{kAviwrite};
    argv.insert(argv.end(), inArgs.begin(), inArgs.end());
    return realreaders::Run(argv);
}

// A shell script in which $AVIWRITE names the command, for pipes and limits.
[[maybe_unused]] CommandResult Shell(const std::string& inScript) {
    // The assignment makes a plain shell variable, not an exported one: the script itself can
    // expand $AVIWRITE, but a second shell started by the script cannot. The full disk case
    // therefore passes the command on to its inner shell as an argument.
    return realreaders::Run({"sh", "-c", "AVIWRITE=" + ShellQuote(kAviwrite) + "; " + inScript});
}

// ffmpeg decodes every stream and has nothing to say about it.
void ExpectDecodesCleanly(const std::string& inPath) {
    // With "-v error" a good decode prints nothing, and the null muxer throws the pictures and
    // samples away. ffmpeg can meet a broken packet, complain and still exit with 0, so the empty
    // error text is the stricter of the checks below.
    const CommandResult decode = realreaders::Run({"ffmpeg", "-v", "error", "-i", inPath, "-f", "null", "-"});
    EXPECT_EQ(decode.exitCode, 0);
    EXPECT_EQ(decode.err, "") << inPath;
    EXPECT_EQ(decode.out, "") << inPath;
}

// Sample frames of the first audio stream, as decoded.
std::int64_t DecodedAudioSamples(const std::string& inPath, int inChannels) {
    // Whatever format the file stores, the decoder's output is converted to 16-bit samples. That
    // makes the size of a sample frame known: 2 bytes times the channels. A 5.1 float recording of
    // 48048 sample frames gives 48048 * 12 = 576576 bytes here, and the division below turns that
    // back into 48048.
    const CommandResult decode = realreaders::Run(
        {"ffmpeg", "-v", "error", "-i", inPath, "-map", "0:a:0", "-f", "s16le", "-acodec", "pcm_s16le", "-"});
    EXPECT_EQ(decode.exitCode, 0) << decode.err;
    // inChannels has to be the stream's real channel count and not 0. The integer division drops a
    // partial sample frame at the end without a word.
    return static_cast<std::int64_t>(decode.out.size()) / (2 * inChannels);
}

// The attribute, here and on other helpers, is for builds with AVIWRITER_LARGE_TESTS: the tests
// compiled there do not call these functions, and an unused function in an unnamed namespace would
// otherwise be warned about.
[[maybe_unused]] std::string ChannelLayout(const std::string& inPath) {
    // "nw=1:nk=1" leaves out the section lines and the key, so what comes back is the bare value
    // and a line end. The line end is stripped below to let callers compare with plain text such
    // as "5.1".
    const CommandResult probe = realreaders::Run({"ffprobe", "-v", "error", "-select_streams", "a:0", "-show_entries",
                                                  "stream=channel_layout", "-of", "default=nw=1:nk=1", inPath});
    std::string layout = probe.out;
    while (!layout.empty() && (layout.back() == '\n' || layout.back() == '\r')) layout.pop_back();
    return layout;
}

// The result points into inProbe, so the probe result must outlive it; do not pass a temporary and
// keep the pointer. The first stream of the type is taken, and null means there is none, which the
// tests use to prove that audio or video is absent.
const realreaders::ProbeStream* StreamOf(const realreaders::ProbeResult& inProbe, const std::string& inType) {
    for (const auto& stream : inProbe.streams) {
        if (stream.codecType == inType) return &stream;
    }
    return nullptr;
}

// Stream 0 is taken to be the video, which holds for the files these tests pass in. One hash per
// packet, in the order ffmpeg reports them, lets a test compare stored frames byte for byte with
// their sources and notice a lost, doubled or swapped one.
[[maybe_unused]] std::vector<std::string> VideoPacketMd5s(const std::string& inPath) {
    const realreaders::FrameMd5Result hashes = realreaders::FrameMd5(inPath);
    EXPECT_TRUE(hashes.ok) << hashes.error;
    std::vector<std::string> md5s;
    for (const auto& packet : hashes.packets) {
        if (packet.stream == 0) md5s.push_back(packet.md5);
    }
    return md5s;
}

// Loads the file whole, at the size it has at the moment of the call. Tests that promise an
// unchanged file call it before and after a command and compare the two vectors.
[[maybe_unused]] std::vector<std::uint8_t> ReadAll(const std::string& inPath) {
    return testfiles::ReadBytes(inPath, 0, testfiles::FileSize(inPath));
}

// Counts line ends, not pieces of text: a last line without its newline does not count. An
// expected count of 1 thus also demands that the command ends its message with a newline and
// prints nothing more that has one.
[[maybe_unused]] std::size_t LineCount(const std::string& inText) {
    return static_cast<std::size_t>(std::count(inText.begin(), inText.end(), '\n'));
}

// The frames a failure message says the file holds ("holds N frames", "as far as it got (N frames"); -1
// when it names none.
[[maybe_unused]] int StatedFrames(const std::string& inMessage) {
    // The digits right behind the lead are read by atoi, which stops at the first character that
    // is no digit: "as far as it got (2 frames" gives 2. Text without digits there gives 0, which
    // callers must refuse along with -1.
    for (const std::string lead : {"holds ", "as far as it got ("}) {
        const std::size_t at = inMessage.find(lead);
        if (at != std::string::npos) return std::atoi(inMessage.c_str() + at + lead.size());
    }
    return -1;
}

// A fresh directory per test, with inputs that ffmpeg makes.
class CliTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A skip inside SetUp returns from it at once and keeps the test body from running. mDir
        // is still empty then, and TearDown relies on that to know there is nothing to remove.
        if (!realreaders::Available()) GTEST_SKIP() << "ffprobe and ffmpeg are needed";
        mDir = testfiles::UniquePath("cli", "d");
        std::filesystem::create_directories(mDir);
    }
    void TearDown() override {
        // The overload with an error code does not throw for a file that cannot be removed, so a
        // failed clean-up does not turn a passed test into a failed one. The directory goes with
        // everything in it, so tests need to remove a file only when they reuse its name.
        std::error_code ignored;
        if (!mDir.empty()) std::filesystem::remove_all(mDir, ignored);
    }

    // Builds a path only; the file need not exist. The name may hold a subdirectory or a pattern,
    // as "frames/%05d.jpg" does.
    std::string In(const std::string& inName) const { return mDir + "/" + inName; }

    // Traces a trivial command instead of looking for the program: where strace is installed but
    // the system forbids tracing, as some containers do, this fails too, and the tests that need
    // it are skipped.
    static bool StraceAvailable() { return realreaders::Run({"strace", "-qq", "-e", "trace=none", "true"}).exitCode == 0; }

    // The system calls inCalls (strace's trace=) of one `aviwrite demo` of a second into inOut, with
    // descriptors shown by their paths; the run must succeed.
    std::string TracedDemo(const std::string& inOut, const std::string& inCalls, const std::vector<std::string>& inExtra) {
        // The trace goes to a file of its own because the traced command's error output is needed
        // for the failure message. In the options below, "-f" follows further threads and
        // processes, and "-y" prints a descriptor's path beside its number, which is how a test
        // can tell a flushed directory from a flushed file.
        const std::string log = In("strace.log");
        // A sanitizer's leak check traces the process itself, which strace already does.
        std::vector<std::string> args{"env", "ASAN_OPTIONS=detect_leaks=0", "strace", "-f", "-qq", "-y", "-e",
                                      "trace=" + inCalls, "-o", log, kAviwrite, "demo", inOut, "--size", "64x48",
                                      "--seconds", "1", "-q"};
        // inExtra goes behind the demo's own options, so a caller can add "--audio-only" or
        // "--sync-every" without repeating the rest.
        args.insert(args.end(), inExtra.begin(), inExtra.end());
        const CommandResult run = realreaders::Run(args);
        // An expectation, not an assertion: the function returns a string, and the fatal form can
        // only be used in a function returning void. The log is read even after a failed run.
        EXPECT_EQ(run.exitCode, 0) << run.err;
        std::ifstream traced(log);
        const std::string calls(std::istreambuf_iterator<char>(traced), {});
        // One test may trace several runs in the same directory, so the log is taken away before
        // the next one.
        testfiles::RemoveFile(log);
        return calls;
    }

    // Returns void because ASSERT_EQ needs that. A failure ends this helper and not the test that
    // called it: the caller goes on and trips over the missing input. "-y" lets a test make the
    // same file name again, as the interleaving test does with its frames and tone in its second
    // round.
    void Ffmpeg(std::vector<std::string> inArgs) {
        inArgs.insert(inArgs.begin(), {"ffmpeg", "-v", "error", "-y"});
        const CommandResult made = realreaders::Run(inArgs);
        ASSERT_EQ(made.exitCode, 0) << made.err;
    }
    // 20 JPEG frames of 320x240 in frames/00001.jpg ...
    std::string MakeJpegFrames() {
        std::filesystem::create_directories(In("frames"));
        Ffmpeg({"-f", "lavfi", "-i", "testsrc=size=320x240:rate=25", "-frames:v", "20", In("frames/%05d.jpg")});
        return In("frames");
    }
    // A 440 Hz sine of inSeconds in the given PCM codec.
    std::string MakeWav(const std::string& inName, double inSeconds, int inChannels = 2,
                        const std::string& inCodec = "pcm_s16le") {
        // The sine source has one channel, and "-ac" spreads it over inChannels. At 48 kHz the
        // length follows directly from the seconds: 0.8 s are 38400 sample frames, the number the
        // mux test looks for in the summary.
        Ffmpeg({"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000", "-ac", std::to_string(inChannels), "-t",
                std::to_string(inSeconds), "-c:a", inCodec, In(inName)});
        return In(inName);
    }
    // inFrames raw YUY2 frames of inWidth x inHeight back to back.
    std::string MakeRawFrames(const std::string& inName, int inFrames, int inWidth, int inHeight) {
        // A YUY2 pixel takes 2 bytes and no row is padded, so a frame has width * height * 2
        // bytes: 2048 for 32x32 and 6144 for 64x48. Tests work out frame boundaries in the file
        // from that.
        Ffmpeg({"-f", "lavfi", "-i",
                "testsrc=size=" + std::to_string(inWidth) + "x" + std::to_string(inHeight) + ":rate=25", "-frames:v",
                std::to_string(inFrames), "-f", "rawvideo", "-pix_fmt", "yuyv422", In(inName)});
        return In(inName);
    }

    // The test's own directory, without a trailing slash. Empty until SetUp has run past its check
    // for the tools.
    std::string mDir;
};

#if !defined(AVIWRITER_LARGE_TESTS)

// What a demo run is expected to yield. The two counts also steer the test: with 0 frames it
// requires that there is no video stream and ignores fourcc and rate, with 0 channels it requires
// that there is no audio stream and ignores sampleFmt and layout. The frame and sample counts are
// looked for in the summary in either case.
struct DemoCase {
    const char* name;
    std::vector<std::string> args;
    const char* extension;
    int frames;  // 0: no video
    const char* fourcc;
    const char* rate;
    double duration;
    int channels;           // 0: no audio
    const char* sampleFmt;  // as ffmpeg decodes it
    const char* layout;
    std::int64_t samples;
};

// With video, the audio is as long as the frames last, not as long as --seconds says: 60 frames of
// 1001/30000 s are 2.002 s, times 48000 gives 96096, and 30 frames give 48048. At 25 frames a
// second, or without video, the length is the round one. 24-bit audio shows up as "s32" since
// ffmpeg has no 24-bit sample format to decode it to.
TEST_F(CliTest, DemoWritesRecordingsThatReadersAccept) {
    // 30000/1001 frames a second: 2 s are 60 frames, whose end is at 96096 samples of 48 kHz.
    const std::vector<DemoCase> cases = {
        {"defaults, two seconds", {"--seconds", "2"},  //
         "avi", 60, "YUY2", "30000/1001", 2.002, 2, "s16", "stereo", 96096},
        {"5.1 float", {"--seconds", "1", "--sample-format", "f32", "--channels", "6"},  //
         "avi", 30, "YUY2", "30000/1001", 1.001, 6, "flt", "5.1", 48048},
        {"mono 24-bit, UYVY", {"--seconds", "1", "--sample-format", "s24", "--channels", "1", "--fourcc", "UYVY"},
         "avi", 30, "UYVY", "30000/1001", 1.001, 1, "s32", "mono", 48048},
        {"no audio, 25 fps", {"--seconds", "1", "--no-audio", "--rate", "25"},  //
         "avi", 25, "YUY2", "25/1", 1.0, 0, "", "", 0},
        {"audio only", {"--seconds", "1", "--audio-only", "--sample-format", "f32"},  //
         "wav", 0, "", "", 1.0, 2, "flt", "stereo", 48000},
    };
    for (const DemoCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string out = In(std::string("demo.") + c.extension);
        std::vector<std::string> args{"demo", out, "--size", "160x120"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const CommandResult run = Aviwrite(args);
        ASSERT_EQ(run.exitCode, 0) << run.err;
        EXPECT_EQ(run.err, "") << "no progress line without a terminal";
        // The searched text stops before the plural "s", so "1 segment" and "60 frame" are found
        // whichever form the summary uses.
        EXPECT_NE(run.out.find(std::to_string(c.frames) + " frame"), std::string::npos) << run.out;
        EXPECT_NE(run.out.find(std::to_string(c.samples) + " audio sample"), std::string::npos) << run.out;
        EXPECT_NE(run.out.find("1 segment"), std::string::npos) << run.out;
        EXPECT_EQ(LineCount(run.out), 1u) << run.out;

        // The file is probed before the individual checks, and a failed probe ends the test: the
        // pointers taken from it below would have nothing to point at.
        const realreaders::ProbeResult probe = realreaders::ProbeStreams(out);
        ASSERT_TRUE(probe.ok) << probe.error;
        EXPECT_NEAR(probe.duration, c.duration, 0.01);
        const realreaders::ProbeStream* video = StreamOf(probe, "video");
        if (c.frames > 0) {
            ASSERT_NE(video, nullptr);
            EXPECT_EQ(video->codecTagString, c.fourcc);
            EXPECT_EQ(video->rFrameRate, c.rate);
            EXPECT_EQ(video->width, 160);
            EXPECT_EQ(video->height, 120);
            EXPECT_EQ(video->nbReadPackets, c.frames);
            // Each frame drawn anew into the buffer: the number and the box change every frame.
            const std::vector<std::string> md5s = VideoPacketMd5s(out);
            EXPECT_EQ(md5s.size(), std::size_t(c.frames));
            // A set drops equal hashes, so equal sizes mean that no two packets hold the same
            // picture. A buffer written twice without being drawn again would make the set
            // smaller.
            EXPECT_EQ(std::set<std::string>(md5s.begin(), md5s.end()).size(), md5s.size());
        } else {
            EXPECT_EQ(video, nullptr);
            EXPECT_EQ(probe.formatName, "wav");
        }
        const realreaders::ProbeStream* audio = StreamOf(probe, "audio");
        if (c.channels > 0) {
            ASSERT_NE(audio, nullptr);
            EXPECT_EQ(audio->sampleRate, 48000);
            EXPECT_EQ(audio->channels, c.channels);
            EXPECT_EQ(audio->sampleFmt, c.sampleFmt);
            EXPECT_EQ(ChannelLayout(out), c.layout);
            EXPECT_EQ(DecodedAudioSamples(out, c.channels), c.samples);
        } else {
            EXPECT_EQ(audio, nullptr);
        }
        ExpectDecodesCleanly(out);
        // Four of the cases write to the same demo.avi, and the command refuses a path that
        // exists, so the file must go before the next round.
        testfiles::RemoveFile(out);
    }
}

// Follows the pixel aspect ratio and the tags along two ways out of the file: through ffprobe as
// an independent reader, and through check's plain and JSON output. The AVI and WAV cases differ
// in the name ffprobe gives the software tag, "software" or "encoder", which is why a case lists
// the reader's names.
TEST_F(CliTest, AspectAndTagsReachTheFileAndCheckNamesThem) {
    const std::string frames = MakeJpegFrames();
    struct Case {
        const char* name;
        std::vector<std::string> args;  // {out} and {frames}
        const char* sar;                // as ffprobe reads it; empty: no video
        std::vector<std::pair<std::string, std::string>> tags;  // ffprobe's name, text
        const char* checkNames;         // a part of check's line
    };
    // The dash is three bytes of UTF-8, so the title also shows that text beyond ASCII comes
    // through unchanged.
    const std::string title = "Test card \xE2\x80\x94 PAL";
    // The frame aspect in check's line is the picture's size times the pixel aspect. 720x576 at
    // 16:15 is 11520 to 8640, which is 4:3; 320x240 at 4:3 is 1280 to 720, which is 16:9. The
    // frame count of the first case is 0.2 s at 25 a second, thus 5.
    const std::vector<Case> cases = {
        {"demo", {"demo", "{out}.avi", "--size", "720x576", "--rate", "25", "--seconds", "0.2", "--aspect", "16:15",
                  "--title", title},
         "16:15", {{"title", title}, {"software", "AVIWriter " AVIWRITER_VERSION}},
         "5 frames, pixel aspect 16:15 (frame 4:3)"},
        {"mux", {"mux", "-o", "{out}.avi", "{frames}", "--aspect", "4:3", "--comment", "from JPEG files"},
         "4:3", {{"comment", "from JPEG files"}},
         "20 frames, pixel aspect 4:3 (frame 16:9)"},
        {"demo audio only", {"demo", "{out}.wav", "--audio-only", "--seconds", "0.2", "--title", title, "--comment", "tone"},
         "", {{"title", title}, {"comment", "tone"}, {"encoder", "AVIWriter " AVIWRITER_VERSION}},
         "tags: title \"Test card \xE2\x80\x94 PAL\", comment \"tone\", software"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string out = In(std::string("tagged"));
        std::vector<std::string> args;
        // The loop takes a copy of the argument because it edits it. "{out}" is replaced only at
        // the start, keeping what follows its five characters, so the case itself chooses the
        // extension; "{frames}" has to be the whole argument.
        for (std::string arg : c.args) {
            if (arg.rfind("{out}", 0) == 0) arg = out + arg.substr(5);
            if (arg == "{frames}") arg = frames;
            args.push_back(arg);
        }
        const CommandResult run = Aviwrite(args);
        ASSERT_EQ(run.exitCode, 0) << run.err;
        // The output path sits behind "-o" in mux and directly behind the command name in demo. A
        // new case must keep that order, or another argument is probed instead.
        const std::string path = args[c.args[0] == "mux" ? 2 : 1];

        const realreaders::ProbeResult probe = realreaders::ProbeStreams(path);
        ASSERT_TRUE(probe.ok) << probe.error;
        const realreaders::ProbeStream* video = StreamOf(probe, "video");
        if (*c.sar != '\0') {
            ASSERT_NE(video, nullptr);
            EXPECT_EQ(video->sampleAspectRatio, c.sar);
        }
        for (const auto& [name, text] : c.tags) {
            // Checked before at() is called, which would throw for a missing name and lose the
            // message that says which tag it was.
            ASSERT_EQ(probe.tags.count(name), 1u) << name;
            EXPECT_EQ(probe.tags.at(name), text);
        }
        ExpectDecodesCleanly(path);

        const CommandResult check = Aviwrite({"check", path});
        EXPECT_EQ(check.exitCode, 0) << check.out << check.err;
        EXPECT_NE(check.out.find(c.checkNames), std::string::npos) << check.out;
        for (const auto& [name, text] : c.tags)
            EXPECT_NE(check.out.find("\"" + text + "\""), std::string::npos) << name << ": " << check.out;
        const CommandResult json = Aviwrite({"check", "--json", path});
        EXPECT_NE(json.out.find("\"tags\":[{\"name\":"), std::string::npos) << json.out;
        if (*c.sar != '\0') {
            EXPECT_NE(json.out.find(std::string("\"pixelAspect\":\"") + c.sar + "\""), std::string::npos) << json.out;
        }
        testfiles::RemoveFile(path);
    }
}

// Proves that mux copies and does not re-encode. Hashes of the source files and of the WAV's audio
// are taken first; the same hashes must then come back from the finished file, for three ways of
// naming the same 20 frames.
TEST_F(CliTest, MuxKeepsJpegFramesAndWavAudioAsTheyAre) {
    const std::string frames = MakeJpegFrames();
    const std::string wav = MakeWav("tone.wav", 0.8);
    std::vector<std::string> jpegs;
    for (int i = 1; i <= 20; ++i) {
        // A slash, five digits and ".jpg" make 10 characters and the closing zero, so 16 are
        // enough. ffmpeg numbers the files from 1, and so does the loop.
        char name[16];
        std::snprintf(name, sizeof name, "/%05d.jpg", i);
        jpegs.push_back(frames + name);
    }
    // Odd-sized files included: each packet is the file exactly, without the chunk's pad byte.
    std::vector<std::string> jpegMd5s;
    bool oddFrame = false;
    for (const std::string& jpeg : jpegs) {
        const std::vector<std::uint8_t> bytes = ReadAll(jpeg);
        oddFrame = oddFrame || bytes.size() % 2 != 0;
        jpegMd5s.push_back(realreaders::Md5Hex(bytes));
    }
    // RIFF chunks are padded to an even length, and that padding is what could leak into a frame.
    // Without a file of odd size the comparison below would pass without having tried it, so the
    // test insists on having one.
    ASSERT_TRUE(oddFrame) << "the frames should include an odd-sized file";
    const std::string wavAudio = realreaders::AudioMd5(wav);
    ASSERT_FALSE(wavAudio.empty());

    // The list of files states the order itself; the directory and the pattern leave it to the
    // command to find the files and sort them. All three are held to the same sequence of hashes.
    const std::vector<std::pair<const char*, std::vector<std::string>>> forms = {
        {"directory", {frames}},
        {"pattern", {frames + "/%05d.jpg"}},
        {"list of files", jpegs},
    };
    for (const auto& [name, inputs] : forms) {
        SCOPED_TRACE(name);
        const std::string out = In("mux.avi");
        std::vector<std::string> args{"mux", "-o", out, "--audio", wav};
        args.insert(args.end(), inputs.begin(), inputs.end());
        const CommandResult run = Aviwrite(args);
        ASSERT_EQ(run.exitCode, 0) << run.err;
        // 20 frames at 25 a second last 0.8 s, and so does the tone: 0.8 * 48000 = 38400 sample
        // frames.
        EXPECT_NE(run.out.find("20 frames, 38400 audio samples"), std::string::npos) << run.out;

        const realreaders::ProbeResult probe = realreaders::ProbeStreams(out);
        ASSERT_TRUE(probe.ok) << probe.error;
        const realreaders::ProbeStream* video = StreamOf(probe, "video");
        const realreaders::ProbeStream* audio = StreamOf(probe, "audio");
        ASSERT_NE(video, nullptr);
        ASSERT_NE(audio, nullptr);
        // FourCC and size come from the JPEG files, the rate from the default.
        EXPECT_EQ(video->codecTagString, "MJPG");
        EXPECT_EQ(video->width, 320);
        EXPECT_EQ(video->height, 240);
        EXPECT_EQ(video->rFrameRate, "25/1");
        EXPECT_NEAR(probe.duration, 0.8, 0.01);
        EXPECT_EQ(audio->sampleRate, 48000);
        EXPECT_EQ(audio->channels, 2);
        EXPECT_EQ(DecodedAudioSamples(out, 2), 38400);
        EXPECT_EQ(VideoPacketMd5s(out), jpegMd5s) << "every JPEG file is one frame, byte for byte, in order";
        EXPECT_EQ(realreaders::AudioMd5(out), wavAudio);
        ExpectDecodesCleanly(out);
        testfiles::RemoveFile(out);
    }
}

// No audio option is given, so channels, sample format and speaker layout can only come from the
// WAV's format record. Ten frames last as long as the 0.4 s of tone at 25 a second, so the two
// streams end together and the hashes of the whole audio can be compared.
TEST_F(CliTest, MuxTakesTheAudioFormatFromTheWav) {
    const std::string raw = MakeRawFrames("frames.yuv", 10, 32, 32);
    struct WavCase {
        const char* codec;
        int channels;
        const char* sampleFmt;
        const char* layout;
    };
    // Six channels make ffmpeg write an extensible format record; the others are plain.
    const std::vector<WavCase> cases = {
        {"pcm_s16le", 2, "s16", "stereo"},
        {"pcm_u8", 1, "u8", "mono"},
        {"pcm_f32le", 2, "flt", "stereo"},
        {"pcm_s24le", 6, "s32", "5.1"},
        {"pcm_f64le", 2, "dbl", "stereo"},
    };
    for (const WavCase& c : cases) {
        SCOPED_TRACE(c.codec);
        const std::string wav = MakeWav(std::string(c.codec) + ".wav", 0.4, c.channels, c.codec);
        const std::string out = In("mux.avi");
        const CommandResult run = Aviwrite({"mux", "-o", out, "--raw", raw, "--size", "32x32", "--audio", wav});
        ASSERT_EQ(run.exitCode, 0) << run.err;
        const realreaders::ProbeResult probe = realreaders::ProbeStreams(out);
        ASSERT_TRUE(probe.ok) << probe.error;
        const realreaders::ProbeStream* audio = StreamOf(probe, "audio");
        ASSERT_NE(audio, nullptr);
        EXPECT_EQ(audio->channels, c.channels);
        EXPECT_EQ(audio->sampleFmt, c.sampleFmt);
        EXPECT_EQ(ChannelLayout(out), c.layout);
        EXPECT_EQ(realreaders::AudioMd5(out), realreaders::AudioMd5(wav));
        ExpectDecodesCleanly(out);
        testfiles::RemoveFile(out);
    }
}

TEST_F(CliTest, MuxReadsRawFramesFromAFileOrStandardInput) {
    // 64 * 48 * 2 = 6144 bytes a frame. The size check on the raw file two steps on makes sure
    // that slicing it at multiples of 6144 hits real frame boundaries.
    const int kFrames = 10, kFrameBytes = 64 * 48 * 2;
    const std::string raw = MakeRawFrames("frames.yuv", kFrames, 64, 48);
    const std::vector<std::uint8_t> bytes = ReadAll(raw);
    ASSERT_EQ(bytes.size(), std::size_t(kFrames * kFrameBytes));
    std::vector<std::string> frameMd5s;
    for (int i = 0; i < kFrames; ++i)
        frameMd5s.push_back(realreaders::Md5Hex(bytes.data() + i * kFrameBytes, kFrameBytes));

    const std::string out = In("raw.avi");
    // These arguments are the same for the three cases; what differs is where the bytes come from.
    // "--raw" takes a name, or "-" for standard input, which is a pipe in one case and a seekable
    // file in the other.
    const std::string common = " mux -o " + ShellQuote(out) + " --size 64x48 --fourcc YUY2 --rate 30000/1001";
    const std::vector<std::pair<const char*, std::string>> cases = {
        {"file", "\"$AVIWRITE\"" + common + " --raw " + ShellQuote(raw)},
        // A pipe hands over frames in pieces: each frame must still be read whole.
        {"pipe", "cat " + ShellQuote(raw) + " | \"$AVIWRITE\"" + common + " --raw -"},
        {"redirected file",
         "\"$AVIWRITE\"" + common + " --raw - --frame-bytes " + std::to_string(kFrameBytes) + " < " + ShellQuote(raw)},
    };
    for (const auto& [name, script] : cases) {
        SCOPED_TRACE(name);
        const CommandResult run = Shell(script);
        ASSERT_EQ(run.exitCode, 0) << run.err;
        EXPECT_NE(run.out.find("10 frames, 0 audio samples"), std::string::npos) << run.out;
        const realreaders::ProbeResult probe = realreaders::ProbeStreams(out);
        ASSERT_TRUE(probe.ok) << probe.error;
        const realreaders::ProbeStream* video = StreamOf(probe, "video");
        ASSERT_NE(video, nullptr);
        EXPECT_EQ(video->rFrameRate, "30000/1001");
        EXPECT_EQ(VideoPacketMd5s(out), frameMd5s);
        ExpectDecodesCleanly(out);
        testfiles::RemoveFile(out);
    }
}

TEST_F(CliTest, MuxInterleavesAudioWithVideoByTime) {
    // Each audio chunk must reach the file when the video has got to its time: at 25 frames a second,
    // and with frames 3 s apart, whose audio is read ahead in steps of its own.
    struct Case {
        const char* rate;
        int frames;
        double frameSeconds;
    };
    // 125 frames at 25 a second last 5 s, and 4 frames of 3 s each last 12 s. In the second case
    // one frame covers several audio chunks, so audio cannot simply be written in step with
    // frames.
    for (const Case& c : {Case{"25", 125, 1 / 25.0}, Case{"1/3", 4, 3.0}}) {
        SCOPED_TRACE(c.rate);
        const double seconds = c.frames * c.frameSeconds;
        const std::string raw = MakeRawFrames("frames.yuv", c.frames, 16, 16);
        const std::string wav = MakeWav("tone.wav", seconds);
        const std::string out = In("interleaved.avi");
        // In the second round the path still holds the first round's file, and mux would refuse to
        // replace it.
        testfiles::RemoveFile(out);
        const CommandResult run =
            Aviwrite({"mux", "-o", out, "--raw", raw, "--size", "16x16", "--rate", c.rate, "--audio", wav});
        ASSERT_EQ(run.exitCode, 0) << run.err;

        const riffcheck::AviFile file = riffcheck::ReadAvi(out);
        ASSERT_EQ(file.segments.size(), 1u);
        int framesBefore = 0;
        std::int64_t samplesThrough = 0;
        std::vector<std::pair<int, std::int64_t>> audioChunks;  // frames before each audio chunk, samples through it
        // One walk through the "movi" list in file order. For an audio chunk it notes how many
        // frames lie in front of it and how many sample frames have gone by up to its end. The
        // tone is 16-bit stereo, hence 4 bytes a sample frame.
        for (const riffcheck::ChunkRef& chunk : file.segments.front().moviChunks) {
            if (chunk.id == "00db") ++framesBefore;
            if (chunk.id == "01wb") {
                samplesThrough += chunk.size / 4;
                audioChunks.emplace_back(framesBefore, samplesThrough);
            }
        }
        EXPECT_EQ(framesBefore, c.frames);
        EXPECT_EQ(samplesThrough, std::llround(seconds * 48000));
        ASSERT_GE(audioChunks.size(), 4u) << "a chunk a second";
        // All but the last chunk are written while frames still come: behind the frame whose end passed them.
        for (std::size_t k = 0; k + 1 < audioChunks.size(); ++k) {
            const double videoSeconds = audioChunks[k].first * c.frameSeconds;
            const double audioSeconds = audioChunks[k].second / 48000.0;
            // The lower bound says the video has reached the end of the audio chunk that follows
            // it; the 1e-9 absorbs rounding in 1 / 25.0. The upper bound keeps the audio from
            // trailing too far behind: 2 * max(0.04, 1) = 2 s in the first case and 2 * 3 = 6 s in
            // the second.
            EXPECT_GE(videoSeconds, audioSeconds - 1e-9) << "chunk " << k;
            EXPECT_LT(videoSeconds, audioSeconds + 2 * std::max(c.frameSeconds, 1.0)) << "chunk " << k;
        }
    }
}

// Both args and message go through the same replacement of "{dir}", since some messages repeat the
// path they complain about.
struct ErrorCase {
    const char* name;
    std::vector<std::string> args;  // {dir} stands for the test's directory
    const char* message;            // a part of the one line on standard error
};

// The inputs are made first, so that a case fails for the reason it names and not for a missing
// file. exists.avi has contents of its own, which are compared at the end to show that the refused
// run left them alone.
TEST_F(CliTest, ErrorsAreOneLineAndExitNonZero) {
    MakeJpegFrames();
    MakeRawFrames("frames.yuv", 2, 32, 32);
    MakeWav("tone.wav", 0.2);
    std::ofstream(In("exists.avi")) << "keep me";
    // Some messages carry numbers that follow from the inputs. frames.yuv has two frames of 32 *
    // 32 * 2 = 2048 bytes, 4096 in all; read as 32x30 a frame has 1920 bytes, and 4096 is two of
    // those and 256 over. A 32768x32768 frame needs 2147483648 bytes, and 100 frames of 3600 s
    // last 360000 s.
    const std::vector<ErrorCase> cases = {
        {"missing frame directory", {"mux", "-o", "{dir}/out.avi", "{dir}/nowhere/"}, "nowhere/: No such file"},
        {"missing frame pattern", {"mux", "-o", "{dir}/out.avi", "{dir}/frames/%03d.png"}, "no frame files match"},
        {"missing WAV",
         {"mux", "-o", "{dir}/out.avi", "{dir}/frames", "--audio", "{dir}/none.wav"},
         "none.wav: No such file"},
        {"WAV that is no WAV",
         {"mux", "-o", "{dir}/out.avi", "{dir}/frames", "--audio", "{dir}/frames/00001.jpg"},
         "is not a WAV file"},
        {"directory as WAV",
         {"mux", "-o", "{dir}/out.avi", "{dir}/frames", "--audio", "{dir}/frames"},
         "is not a WAV file"},
        {"frame larger than --frame-bytes",
         {"mux", "-o", "{dir}/out.avi", "{dir}/frames", "--frame-bytes", "1000"},
         "more than --frame-bytes 1000"},
        {"raw frames larger than --size",
         {"mux", "-o", "{dir}/out.avi", "--raw", "{dir}/frames.yuv", "--size", "32x32", "--frame-bytes", "4096"},
         "does not match a 32x32 YUY2 frame, which has 2048 bytes"},
        {"raw stream that is not whole frames",
         {"mux", "-o", "{dir}/out.avi", "--raw", "{dir}/frames.yuv", "--size", "32x30"},
         "not a whole number of 1920-byte frames"},
        {"output exists", {"demo", "{dir}/exists.avi"}, "exists.avi already exists"},
        {"output directory missing", {"demo", "{dir}/none/out.avi"}, "directory {dir}/none does not exist"},
        {"no video input", {"mux", "-o", "{dir}/out.avi", "--audio", "{dir}/tone.wav"}, "no video input"},
        {"size without height", {"demo", "{dir}/out.avi", "--size", "320"}, "--size: '320' is not a size"},
        {"size of zero", {"demo", "{dir}/out.avi", "--size", "0x240"}, "--size: 0x240 is out of range"},
        {"odd YUY2 width", {"demo", "{dir}/out.avi", "--size", "321x240"}, "even width"},
        {"rate over zero", {"demo", "{dir}/out.avi", "--rate", "25/0"}, "--rate: 25/0 is not a positive rate"},
        {"rate that is no number", {"demo", "{dir}/out.avi", "--rate", "fast"}, "--rate: 'fast' is not a rate"},
        {"alignment not a power of two",
         {"demo", "{dir}/out.avi", "--alignment", "1000"},
         "--alignment: 1000 is not a power of two"},
        {"alignment below 512",
         {"demo", "{dir}/out.avi", "--alignment", "256"},
         "--alignment: 256 is not a power of two"},
        {"too many channels", {"demo", "{dir}/out.avi", "--channels", "9"}, "--channels: 9 is out of range"},
        {"channels not a number", {"demo", "{dir}/out.avi", "--channels", "two"}, "--channels"},
        {"no length", {"demo", "{dir}/out.avi", "--seconds", "0"}, "--seconds: 0 is out of range"},
        {"zero frame bytes",
         {"mux", "-o", "{dir}/out.avi", "--raw", "{dir}/frames.yuv", "--size", "32x32", "--frame-bytes", "0"},
         "--frame-bytes: Value 0 not in range"},
        {"no audio chunk", {"demo", "{dir}/out.avi", "--chunk-seconds", "0"}, "--chunk-seconds: 0 is out of range"},
        {"negative flush interval",
         {"demo", "{dir}/out.avi", "--sync-every", "-1"},
         "--sync-every: -1 is out of range"},
        {"unknown sample format", {"demo", "{dir}/out.avi", "--sample-format", "s12"}, "--sample-format: 's12'"},
        {"FourCC the demo cannot draw", {"demo", "{dir}/out.avi", "--fourcc", "MJPG"}, "the demo draws YUY2 or UYVY"},
        {"nothing to write", {"demo", "{dir}/out.wav", "--audio-only", "--no-audio"}, "leave nothing to write"},
        {"aspect without its height", {"demo", "{dir}/out.avi", "--aspect", "16"}, "--aspect: '16' is not a pixel aspect"},
        {"aspect of zero", {"demo", "{dir}/out.avi", "--aspect", "0:1"}, "--aspect: 0:1 is out of range"},
        {"aspect of no picture", {"demo", "{dir}/out.wav", "--audio-only", "--aspect", "1:1"}, "writes none"},
        {"title that is no UTF-8", {"demo", "{dir}/out.avi", "--title", "caf\xE9"}, "--title: the library takes valid UTF-8"},
        {"unknown option", {"mux", "-o", "{dir}/out.avi", "--speed", "2"}, "--speed"},
        {"a frame count of -1", {"demo", "{dir}/out.avi", "--frames", "-1"}, "--frames: Value -1 not in range"},
        {"a frame-byte count of -1",
         {"mux", "-o", "{dir}/out.avi", "--raw", "{dir}/frames.yuv", "--frame-bytes", "-1"},
         "--frame-bytes: Value -1 not in range"},
        {"one frame outlasting the recording",
         {"demo", "{dir}/out.avi", "--rate", "1/3600", "--seconds", "10"},
         "one frame lasts 3600 s, longer than --seconds 10"},
        {"a rate whose frames never end", {"demo", "{dir}/out.avi", "--rate", "1/2147483647"}, "one frame lasts"},
        {"frames lasting more than a day",
         {"demo", "{dir}/out.avi", "--frames", "100", "--rate", "1/3600"},
         "last 360000 s, more than 86400"},
        {"frames larger than the writer takes",
         {"demo", "{dir}/out.avi", "--size", "32768x32768"},
         "a frame of 2147483648 bytes is larger than the 268435456"},
        {"alignment the header cannot index with audio",
         {"demo", "{dir}/out.avi", "--alignment", "262144"},
         "--alignment 262144: the alignment leaves the header region no room to index the streams: at most 131072 with audio"},
        {"alignment the header cannot index",
         {"demo", "{dir}/out.avi", "--alignment", "524288", "--no-audio"},
         "--alignment 524288: the alignment leaves the header region no room to index the streams"},
        {"file name too long", {"demo", "{dir}/" + std::string(256, 'x') + ".avi"}, "the file name is too long"},
        {"WAV whose block size its samples cannot fill",
         {"mux", "-o", "{dir}/out.avi", "--raw", "{dir}/frames.yuv", "--size", "32x32", "--audio", "{dir}/wide.wav"},
         "inconsistent format chunk (block size 65535, 16 bits, 1 channels)"},
    };
    // A PCM format record of one 16-bit channel whose sample frames are said to take 65535 bytes.
    std::vector<std::uint8_t> wide = {'R', 'I', 'F', 'F', 36, 0, 0, 0, 'W', 'A', 'V', 'E', 'f', 'm', 't', ' ', 16, 0,
                                      0, 0, 1, 0, 1, 0, 0x80, 0xBB, 0, 0, 0x80, 0x44, 0xBB, 0x2E, 0xFF, 0xFF, 16, 0,
                                      'd', 'a', 't', 'a', 0, 0, 0, 0};
    ASSERT_TRUE(testfiles::WriteFile(In("wide.wav"), wide));
    auto expand = [this](std::string inText) {
        // Replaces one "{dir}" per round until none is found. It ends because the directory's own
        // path does not contain that text.
        for (std::size_t at; (at = inText.find("{dir}")) != std::string::npos;) inText.replace(at, 5, mDir);
        return inText;
    };
    for (const ErrorCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args;
        for (const std::string& arg : c.args) args.push_back(expand(arg));
        const CommandResult run = Aviwrite(args);
        EXPECT_NE(run.exitCode, 0);
        // rfind with position 0 can match only at the very start, so this asks whether the message
        // begins with the program's name.
        EXPECT_EQ(run.err.rfind("aviwrite: ", 0), 0u) << run.err;
        EXPECT_EQ(LineCount(run.err), 1u) << run.err;
        EXPECT_NE(run.err.find(expand(c.message)), std::string::npos) << run.err;
        // A refused command must not leave an empty or partial output behind. As no case creates
        // out.avi or out.wav, the next case also starts with both names free.
        EXPECT_FALSE(testfiles::Exists(In("out.avi")));
        EXPECT_FALSE(testfiles::Exists(In("out.wav")));
    }
    std::ifstream kept(In("exists.avi"));
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "keep me") << "the writer never replaces a file";
}

// The temporary stream below is closed at the end of its statement, so the old contents are on
// disk before the command runs. One second at the demo's default 30000/1001 rate comes to the 30
// packets expected at the end.
TEST_F(CliTest, ForceReplacesAnExistingFile) {
    const std::string out = In("again.avi");
    std::ofstream(out) << "old";
    const CommandResult run =
        Aviwrite({"demo", out, "--force", "--size", "64x48", "--seconds", "1", "--no-audio", "-q"});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(run.out, "") << "--quiet prints no summary";
    const realreaders::ProbeResult probe = realreaders::ProbeStreams(out);
    ASSERT_TRUE(probe.ok) << probe.error;
    ASSERT_NE(StreamOf(probe, "video"), nullptr);
    EXPECT_EQ(StreamOf(probe, "video")->nbReadPackets, 30);
}

// Two paths that exist but are not regular files. The symbolic link leads to a regular one, so
// following it would make the link look replaceable; the test checks that the link, its target and
// the target's contents all outlast the refusal.
TEST_F(CliTest, ForceRemovesOnlyARegularFile) {
    const std::string fifo = In("pipe.avi");
    ASSERT_EQ(realreaders::Run({"mkfifo", fifo}).exitCode, 0);
    const std::string link = In("link.avi");
    std::ofstream(In("target")) << "keep me";
    std::filesystem::create_symlink(In("target"), link);
    for (const std::string& path : {fifo, link}) {
        SCOPED_TRACE(path);
        const CommandResult run = Aviwrite({"demo", path, "--force", "--size", "64x48", "--seconds", "1", "-q"});
        EXPECT_EQ(run.exitCode, 1);
        EXPECT_NE(run.err.find("is not a regular file: --force removes only a regular file"), std::string::npos)
            << run.err;
    }
    EXPECT_TRUE(std::filesystem::is_fifo(fifo));
    EXPECT_TRUE(std::filesystem::is_symlink(link));
    std::ifstream kept(In("target"));
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "keep me");
}

// Six copies are written and the third is changed, so there are good frames on both sides of the
// bad one. Exactly two packets in the output show that mux neither let the bad frame in nor went
// on behind it.
TEST_F(CliTest, MuxStopsAtAFrameFileThatIsNoWholeJpegOfTheStreamsSize) {
    // Frame 3 of 6 damaged or of another size: the file holds the two frames before it and readers open it.
    struct Damage {
        const char* name;
        std::function<void(std::vector<std::uint8_t>&)> apply;
        const char* message;
    };
    const std::string frames = MakeJpegFrames();
    Ffmpeg({"-f", "lavfi", "-i", "testsrc=size=160x120:rate=25", "-frames:v", "1", In("small.jpg")});
    const std::vector<std::uint8_t> small = ReadAll(In("small.jpg"));
    // The edits rely on how a JPEG starts: bytes 0 and 1 are the start-of-image marker, the first
    // segment's marker is at byte 2, and its two length bytes are at 4 and 5. Setting those to
    // 0xFF claims 65535 bytes, more than the file has left. Cutting to 200 bytes takes the end
    // marker away.
    const std::vector<Damage> damages = {
        {"truncated to 200 bytes", [](auto& b) { b.resize(200); }, "is not a whole JPEG: it does not end with an end-of-image marker"},
        {"no start-of-image marker", [](auto& b) { b[1] = 0; }, "is not a whole JPEG: it does not begin with a start-of-image marker"},
        {"a header segment running past the end", [](auto& b) { b[4] = 0xFF; b[5] = 0xFF; },
         "is not a whole JPEG: the marker segment at byte 2 runs past its end"},
        {"a picture of another size", [&](auto& b) { b = small; }, "is a 160x120 JPEG, not of the stream's size 320x240"},
    };
    for (const Damage& damage : damages) {
        SCOPED_TRACE(damage.name);
        const std::string dir = In("damaged");
        // The directory is made anew for each case, so that nothing of the damage before it
        // remains.
        std::filesystem::remove_all(dir);
        std::filesystem::create_directories(dir);
        for (int i = 1; i <= 6; ++i) {
            char name[16];
            std::snprintf(name, sizeof name, "/%05d.jpg", i);
            std::vector<std::uint8_t> bytes = ReadAll(frames + name);
            if (i == 3) damage.apply(bytes);
            ASSERT_TRUE(testfiles::WriteFile(dir + name, bytes));
        }
        const std::string out = In("damaged.avi");
        const CommandResult run = Aviwrite({"mux", "-o", out, dir});
        EXPECT_EQ(run.exitCode, 1);
        EXPECT_NE(run.err.find("the frame file " + dir + "/00003.jpg " + damage.message),
                  std::string::npos)
            << run.err;
        EXPECT_NE(run.err.find("closed as far as it got (2 frames"), std::string::npos) << run.err;
        EXPECT_EQ(VideoPacketMd5s(out).size(), 2u);
        ExpectDecodesCleanly(out);
        testfiles::RemoveFile(out);
    }
}

// Builds one file for each state check can report, and for the cut ones works out independently
// what should survive. The exit code follows the verdict: 0 for a whole file, 1 for an AVI or WAVE
// file that is not whole, 2 for something that is neither.
TEST_F(CliTest, CheckSaysWhetherAFileIsWholeAndWhatRepairWouldKeep) {
    const std::string ours = In("ours.avi");
    ASSERT_EQ(Aviwrite({"demo", ours, "--size", "160x120", "--seconds", "2", "-q"}).exitCode, 0);
    const std::string wav = In("ours.wav");
    ASSERT_EQ(Aviwrite({"demo", wav, "--audio-only", "--seconds", "1", "-q"}).exitCode, 0);
    const std::string theirs = In("theirs.avi");
    Ffmpeg({"-f", "lavfi", "-i", "testsrc=size=160x120:rate=25", "-f", "lavfi", "-i", "sine=sample_rate=48000", "-t",
            "2", "-c:v", "mjpeg", "-c:a", "pcm_s16le", theirs});
    const std::vector<std::uint8_t> bytes = ReadAll(ours);
    // A recording cut short: everything but its header region, which Init leaves as zeros.
    std::vector<std::uint8_t> headless = bytes;
    // The header region is 80 units of 4096 bytes, 327680 in all, and the audio and frames start
    // behind it. Zeroing just that much keeps every chunk of the recording in place.
    std::fill(headless.begin(), headless.begin() + 80 * 4096, 0);
    ASSERT_TRUE(testfiles::WriteFile(In("cut.avi"), headless));
    // A power loss during Close: only the first sector of the header region landed.
    std::vector<std::uint8_t> torn = bytes;
    // Starts one unit later than the case before, so the first 4096 bytes of the header stay. The
    // file begins like a proper AVI file and then breaks off into zeros.
    std::fill(torn.begin() + 4096, torn.begin() + 80 * 4096, 0);
    ASSERT_TRUE(testfiles::WriteFile(In("torn.avi"), torn));
    // A whole file copied only in part: what lies whole in its first half survives.
    std::vector<std::uint8_t> shortened(bytes.begin(), bytes.begin() + bytes.size() / 2);
    ASSERT_TRUE(testfiles::WriteFile(In("short.avi"), shortened));
    const riffcheck::AviFile file = riffcheck::ReadAvi(ours);
    ASSERT_EQ(file.segments.size(), 1u);
    std::uint64_t wholeFrames = 0, wholeAudioBytes = 0;
    // Chunks lie one behind the other, so the first that ends past the cut also ends the count:
    // those behind it cannot be whole either. The counts go into the text that check has to print.
    for (const riffcheck::ChunkRef& chunk : file.segments[0].moviChunks) {
        if (chunk.dataOffset + chunk.size > shortened.size()) break;
        if (chunk.id == "00db") ++wholeFrames;
        if (chunk.id == "01wb") wholeAudioBytes += chunk.size;
    }
    // Guards the case itself: with few or no frames in the first half, the comparison would say
    // little.
    ASSERT_GT(wholeFrames, 10u);
    const std::string survivors =
        std::to_string(wholeFrames) + " frames and " + std::to_string(wholeAudioBytes / 4) + " audio sample frames lie whole";
    const std::vector<std::uint8_t> wavBytes = ReadAll(wav);
    // The length is chosen so that it is no whole number of sample frames behind the header. With
    // the samples starting at byte 68, 99934 bytes remain: 24983 sample frames of 4 bytes and 2
    // bytes over, which must not be counted.
    ASSERT_TRUE(testfiles::WriteFile(In("short.wav"), std::vector<std::uint8_t>(wavBytes.begin(), wavBytes.begin() + 100002)));
    const riffcheck::WavFile wavFile = riffcheck::ReadWav(wav);
    const auto data = std::find_if(wavFile.chunks.begin(), wavFile.chunks.end(), [](const riffcheck::ChunkRef& c) { return c.id == "data"; });
    ASSERT_NE(data, wavFile.chunks.end());
    const std::string wavSurvivors = std::to_string((100002 - data->dataOffset) / 4) + " audio sample frames lie whole";
    // The legacy index's fourth entry names a size no chunk has.
    const auto& top = file.segments[0].topChunks;
    const auto legacy = std::find_if(top.begin(), top.end(), [](const riffcheck::ChunkRef& c) { return c.id == "idx1"; });
    ASSERT_NE(legacy, top.end());
    std::vector<std::uint8_t> badIndex = bytes;
    // An "idx1" entry has 16 bytes: id, flags, offset and size. 3 * 16 + 12 is therefore the size
    // field of the fourth entry, which check calls entry 3 as it counts from 0. Flipping one bit
    // keeps the entry plausible but makes it disagree with the chunk.
    badIndex[legacy->dataOffset + 3 * 16 + 12] ^= 0x10;
    ASSERT_TRUE(testfiles::WriteFile(In("index.avi"), badIndex));
    ASSERT_TRUE(testfiles::WriteFile(In("text.avi"), std::vector<std::uint8_t>(5000, 'x')));
    // Every "JUNK" filler in "movi" zeroed whole, behind frames whose size is no multiple of 8: the walk
    // of the data region stops at the first, the header and its indexes still locate every chunk, and
    // readers play all of it.
    const std::string odd = In("odd.avi");
    // A YUY2 frame of 162x121 has 162 * 2 * 121 = 39204 bytes, which leaves 4 when divided by 8.
    // The common 160x120 has 38400, which leaves nothing.
    ASSERT_EQ(Aviwrite({"demo", odd, "--size", "162x121", "--seconds", "2", "-q"}).exitCode, 0);
    std::vector<std::uint8_t> zeroedJunk = ReadAll(odd);
    const riffcheck::AviFile oddFile = riffcheck::ReadAvi(odd);
    for (const riffcheck::ChunkRef& chunk : oddFile.segments[0].moviChunks)
        if (chunk.id == "JUNK") std::fill(zeroedJunk.begin() + chunk.offset, zeroedJunk.begin() + chunk.dataOffset + chunk.size, 0);
    ASSERT_TRUE(testfiles::WriteFile(In("junk.avi"), zeroedJunk));

    struct CheckCase {
        std::string file;
        int exit;
        std::vector<std::string> words;  // in what it says
        const char* state;               // in --json
    };
    // In the last case the state is "damaged" although players cope with the file. check and
    // repair have to agree on it: one says that repair leaves it alone, and the end of this test
    // holds repair to that.
    const std::vector<CheckCase> cases = {
        {ours, 0, {"whole AVI file, 1 segment", "YUY2 160x120", "60 frames", "96096 sample frames"}, "whole"},
        {wav, 0, {"whole WAVE file", "48000 sample frames"}, "whole"},
        {theirs, 0, {"whole AVI file", "MJPG 160x120", "50 frames", "96000 sample frames"}, "whole"},
        {In("cut.avi"), 1, {"cut short before its header was written", "would keep 60 frames, 96096 audio sample"}, "cut"},
        {In("short.avi"), 1, {"cut short AVI file, its header there and its end missing", survivors}, "truncated"},
        {In("short.wav"), 1, {"cut short WAVE file", wavSurvivors}, "truncated"},
        {In("index.avi"), 1, {"damaged AVI file", "\"idx1\" entry 3 names no \"00db\" chunk"}, "damaged"},
        {In("torn.avi"), 1, {"damaged AVI file", "would keep 60 frames, 96096 audio sample"}, "damaged"},
        {In("text.avi"), 2, {"not a RIFF AVI or WAVE file"}, "not-avi"},
        {In("junk.avi"), 1, {"damaged AVI file", "runs past the end of its \"movi\" list", "`aviwrite repair` leaves it as it is",
                             "readers play it"},
         "damaged"},
    };
    for (const CheckCase& c : cases) {
        SCOPED_TRACE(c.file);
        const std::vector<std::uint8_t> before = ReadAll(c.file);
        const CommandResult run = Aviwrite({"check", c.file});
        EXPECT_EQ(run.exitCode, c.exit) << run.out << run.err;
        // Both outputs are searched, since a file that is no RIFF file at all may be reported as
        // an error and not as a verdict.
        for (const std::string& word : c.words) EXPECT_NE((run.out + run.err).find(word), std::string::npos) << run.out << run.err;
        const CommandResult json = Aviwrite({"check", "--json", c.file});
        EXPECT_EQ(json.exitCode, c.exit);
        EXPECT_NE(json.out.find(std::string("\"state\":\"") + c.state + "\""), std::string::npos) << json.out;
        EXPECT_EQ(ReadAll(c.file), before) << "check changes nothing";
        if (c.file == ours || c.file == wav) {
            EXPECT_EQ(run.out.find("remark"), std::string::npos) << "a file of this library is as check expects: " << run.out;
        }
    }
    // What check does not call whole, repair completes; what it calls whole, repair refuses.
    ASSERT_EQ(Aviwrite({"repair", In("torn.avi")}).exitCode, 0);
    const CommandResult repaired = Aviwrite({"check", In("torn.avi")});
    EXPECT_EQ(repaired.exitCode, 0) << repaired.out;
    EXPECT_NE(repaired.out.find("60 frames"), std::string::npos) << repaired.out;
    EXPECT_NE(Aviwrite({"repair", ours}).err.find("already complete"), std::string::npos);
    // Repair makes no file worse for readers: one they play through its header is left as it is.
    const CommandResult playable = Aviwrite({"repair", In("junk.avi")});
    EXPECT_NE(playable.exitCode, 0);
    EXPECT_NE(playable.err.find("readers play it as it is"), std::string::npos) << playable.err;
    EXPECT_EQ(ReadAll(In("junk.avi")), zeroedJunk);
    if (realreaders::Available()) {
        const auto packets = realreaders::FrameMd5(In("junk.avi"));
        std::size_t frames = 0;
        for (const auto& packet : packets.packets) frames += packet.stream == 0 ? 1 : 0;
        EXPECT_EQ(frames, 60u) << packets.error;
    }
}

// Guards against a check so tuned to this library's files that it calls other writers' files
// damaged. Differences that do no harm may appear as remarks, but the exit code has to stay 0. The
// second half then edits some of these files to find the border between a remark and damage.
TEST_F(CliTest, CheckFindsOtherWritersFilesWholeAndRemarksOnWhatTheyDoDifferently) {
    struct Made {
        const char* name;
        std::function<bool(const std::string&)> make;  // false: the writer is not installed
        std::vector<std::string> words;
    };
    const auto ffmpeg = [this](std::vector<std::string> inArgs) {
        // inArgs is captured by value: the outer lambda has returned by the time the inner one is
        // called, and a reference to its parameter would dangle.
        return [this, inArgs](const std::string& inPath) {
            std::vector<std::string> args = {"-f", "lavfi", "-i", "testsrc=size=160x120:rate=25"};
            args.insert(args.end(), inArgs.begin(), inArgs.end());
            args.push_back(inPath);
            Ffmpeg(args);
            return true;
        };
    };
    const auto gst = [](const std::string& inPipeline) {
        return [inPipeline](const std::string& inPath) {
            if (!realreaders::GstAvailable()) return false;
            std::string pipeline = inPipeline;
            // The first "OUT" in the pipeline is replaced by a sink with the quoted path. Every
            // pipeline given here must contain it, as replace() throws when find() comes back
            // empty-handed.
            pipeline.replace(pipeline.find("OUT"), 3, "filesink location=" + ShellQuote(inPath));
            const CommandResult made = Shell("gst-launch-1.0 -q " + pipeline);
            EXPECT_EQ(made.exitCode, 0) << made.err;
            return made.exitCode == 0;
        };
    };
    // The pipeline's exit code is grep's, so this is true only if ffmpeg lists the MP3 encoder.
    // Cases that need it give up when it is missing, and the loop moves on.
    const bool lame = realreaders::Run({"sh", "-c", "ffmpeg -hide_banner -encoders | grep -q libmp3lame"}).exitCode == 0;
    const std::string video = "videotestsrc num-buffers=50 ! video/x-raw,format=I420,width=160,height=120,framerate=25/1";
    const std::string sound = "audiotestsrc num-buffers=100 samplesperbuffer=1024 ! audio/x-raw,format=S16LE,rate=48000,channels=2";
    // Expected lengths follow from the sources: 2 s at 25 a second are 50 frames, 100 buffers of
    // 1024 are 102400 sample frames, and 20 buffers are 20480. Where an encoder works in blocks of
    // its own, the expected text stops behind the codec's name and leaves the count open.
    const std::vector<Made> files = {
        {"ffmpeg MJPEG and PCM",
         ffmpeg({"-f", "lavfi", "-i", "sine=sample_rate=48000", "-t", "2", "-c:v", "mjpeg", "-c:a", "pcm_s16le"}),
         {"MJPG 160x120 at 25/1: 50 frames", "audio 1 channel, 48000 Hz, 16-bit PCM: 96000 sample frames"}},
        {"ffmpeg raw RGB, top-down", ffmpeg({"-t", "1", "-c:v", "rawvideo", "-pix_fmt", "bgr24"}),
         {"uncompressed RGB 160x120 top-down at 25/1: 25 frames"}},
        {"ffmpeg MPEG-4 and MP3",
         [&](const std::string& inPath) {
             return lame && ffmpeg({"-f", "lavfi", "-i", "sine=sample_rate=44100", "-t", "2", "-c:v", "mpeg4", "-c:a",
                                    "libmp3lame"})(inPath);
         },
         {"FMP4 160x120", "audio 1 channel, 44100 Hz, MP3: "}},
        {"ffmpeg MJPEG and ADPCM",
         ffmpeg({"-f", "lavfi", "-i", "sine=sample_rate=22050", "-t", "2", "-c:v", "mjpeg", "-c:a", "adpcm_ms"}),
         {"audio 1 channel, 22050 Hz, ADPCM: "}},
        {"avimux JPEG and S16", gst(video + " ! jpegenc ! avimux name=m ! OUT " + sound + " ! m."),
         {"MJPG 160x120 at 25/1: 50 frames", "2 channels, 48000 Hz, 16-bit PCM"}},
        {"avimux raw and S16", gst(video + " ! avimux name=m ! OUT " + sound + " ! m."), {"I420 160x120 at 25/1: 50 frames"}},
        {"avimux audio only", gst(sound + " ! avimux ! OUT"),
         {"102400 sample frames", "remark: stream 0 header dwLength 102399 is one short of the 102400 sample frames"}},
        // Compressed audio comes in blocks of its own: neither its data nor its dwLength counts sample frames.
        {"ffmpeg MP3 in WAV",
         [&](const std::string& inPath) {
             if (!lame) return false;
             Ffmpeg({"-f", "lavfi", "-i", "sine=duration=2", "-c:a", "libmp3lame", "-f", "wav", inPath});
             return true;
         },
         {"whole WAVE file", "audio 1 channel, 44100 Hz, MP3: "}},
        // Tags in an "INFO" list before the samples, and behind them.
        {"ffmpeg PCM in WAV with tags",
         [&](const std::string& inPath) {
             Ffmpeg({"-f", "lavfi", "-i", "sine=duration=1", "-metadata", "title=tone", "-c:a", "pcm_s16le", "-f", "wav", inPath});
             return true;
         },
         {"whole WAVE file", "audio 1 channel, 44100 Hz, 16-bit PCM: 44100 sample frames"}},
        {"wavenc with tags", gst("audiotestsrc num-buffers=20 ! taginject tags=title=tone,artist=test ! wavenc ! OUT"),
         {"whole WAVE file", "audio 1 channel, 44100 Hz, 16-bit PCM: 20480 sample frames"}},
        {"avimux MP3",
         [&](const std::string& inPath) {
             return realreaders::Run({"gst-inspect-1.0", "lamemp3enc"}).exitCode == 0 &&
                    gst("audiotestsrc num-buffers=20 ! lamemp3enc ! avimux ! OUT")(inPath);
         },
         {"audio 1 channel, 44100 Hz, MP3: "}},
        {"mencoder MJPEG and PCM",
         [this](const std::string& inPath) {
             if (realreaders::Run({"sh", "-c", "command -v mencoder"}).exitCode != 0) return false;
             const std::string frames = MakeJpegFrames();
             const std::string wav = MakeWav("mencoder.wav", 0.8);
             const CommandResult made = Shell("mencoder -really-quiet " + ShellQuote("mf://" + frames + "/*.jpg") +
                                              " -mf fps=25:type=jpg -ovc lavc -lavcopts vcodec=mjpeg -audiofile " +
                                              ShellQuote(wav) + " -oac pcm -o " + ShellQuote(inPath));
             EXPECT_EQ(made.exitCode, 0) << made.err;
             return made.exitCode == 0;
         },
         {"MJPG 320x240 at 25/1: 20 frames", "2 channels, 48000 Hz, 16-bit PCM"}},
    };
    for (const Made& made : files) {
        SCOPED_TRACE(made.name);
        // The case's name becomes the file's name, and two of these files are opened again by name
        // further down, so renaming a case means changing that place too. WAV files get ".avi" as
        // well, which shows that check goes by content and not by extension.
        const std::string path = In(std::string(made.name) + ".avi");
        if (!made.make(path)) continue;
        const CommandResult check = Aviwrite({"check", path});
        EXPECT_EQ(check.exitCode, 0) << check.out << check.err;
        for (const std::string& word : made.words) EXPECT_NE(check.out.find(word), std::string::npos) << check.out;
        EXPECT_EQ(check.out.find("-bit integer"), std::string::npos) << check.out;
        const auto probe = realreaders::ProbeStreams(path);
        EXPECT_TRUE(probe.ok) << probe.error << ": ffprobe reads it too";
    }
    // The same top-down file, stored bottom-up.
    const std::string topDown = In("ffmpeg raw RGB, top-down.avi");
    std::vector<std::uint8_t> bytes = ReadAll(topDown);
    const riffcheck::AviFile file = riffcheck::ReadAvi(topDown);
    ASSERT_FALSE(file.streams.empty());
    // A BITMAPINFOHEADER starts with its own size and the width, 4 bytes each, so the height is at
    // byte 8. A negative height means rows stored from the top; writing 120 in place of -120 flips
    // the meaning and leaves everything else as it was.
    const std::uint64_t height = file.streams[0].strfChunk.dataOffset + 8;
    const std::uint32_t stored = 120;
    std::memcpy(bytes.data() + height, &stored, 4);
    ASSERT_TRUE(testfiles::WriteFile(In("bottom-up.avi"), bytes));
    const CommandResult check = Aviwrite({"check", In("bottom-up.avi")});
    EXPECT_EQ(check.exitCode, 0);
    EXPECT_NE(check.out.find("uncompressed RGB 160x120 at 25/1"), std::string::npos) << check.out;
    // Compressed audio's dwRate / dwScale counts blocks, frames or bytes: never more a second than its
    // format has samples or bytes.
    const std::string adpcm = In("ffmpeg MJPEG and ADPCM.avi");
    const riffcheck::AviFile blocks = riffcheck::ReadAvi(adpcm);
    ASSERT_EQ(blocks.streams.size(), 2u);
    std::vector<std::uint8_t> fast = ReadAll(adpcm);
    const std::uint32_t rate = 0xFFFFFFFEu;
    // dwRate is at byte 24 of the stream header's data. The value written, 4294967294, is far
    // beyond the format's 22050 samples a second, so no choice of block size could explain it.
    std::memcpy(fast.data() + blocks.streams[1].strh.chunk.dataOffset + 24, &rate, 4);
    ASSERT_TRUE(testfiles::WriteFile(In("fast ADPCM.avi"), fast));
    const CommandResult fastCheck = Aviwrite({"check", In("fast ADPCM.avi")});
    EXPECT_EQ(fastCheck.exitCode, 1);
    EXPECT_NE(fastCheck.out.find("stream 1 \"strh\" dwRate 4294967294 over dwScale"), std::string::npos) << fastCheck.out;
    EXPECT_NE(fastCheck.out.find("is more a second than the 22050 Hz"), std::string::npos) << fastCheck.out;
    // A "dmlh" counting fewer frames than the file holds, as some OpenDML writers leave it; more is damage.
    const std::string ours = In("ours.avi");
    ASSERT_EQ(Aviwrite({"demo", ours, "--size", "160x120", "--frames", "30", "-q"}).exitCode, 0);
    const riffcheck::AviFile mine = riffcheck::ReadAvi(ours);
    ASSERT_TRUE(mine.odml.present);
    // The file holds 30 frames. A count of 24 falls short and earns a remark with exit code 0; 31
    // promises a frame that is not there, and the exit code becomes 1. dwTotalFrames is the first
    // field of the chunk, so it is written at the start of its data.
    for (const std::uint32_t frames : {24u, 31u}) {
        std::vector<std::uint8_t> counted = ReadAll(ours);
        std::memcpy(counted.data() + mine.odml.dmlh.dataOffset, &frames, 4);
        ASSERT_TRUE(testfiles::WriteFile(In("dmlh.avi"), counted));
        const CommandResult run = Aviwrite({"check", In("dmlh.avi")});
        EXPECT_EQ(run.exitCode, frames < 30 ? 0 : 1) << run.out;
        EXPECT_NE(run.out.find(frames < 30 ? "remark: \"dmlh\" dwTotalFrames 24 counts fewer than the 30 frames"
                                           : "\"dmlh\" dwTotalFrames 31, the file holds 30 frames"),
                  std::string::npos)
            << run.out;
    }
}

// Changes one field at a time in otherwise good files and requires check to name that field. The
// parser supplies the offsets, and the assertions on the way make sure the structures exist before
// anything is written at them.
TEST_F(CliTest, CheckNamesTheHeaderFieldNoReaderCanWorkWith) {
    const std::string avi = In("ours.avi");
    ASSERT_EQ(Aviwrite({"demo", avi, "--size", "160x120", "--seconds", "1", "--aspect", "1:1", "--title", "t", "-q"})
                  .exitCode,
              0);
    const std::string wav = In("ours.wav");
    ASSERT_EQ(Aviwrite({"demo", wav, "--audio-only", "--seconds", "1", "--title", "t", "-q"}).exitCode, 0);
    const std::vector<std::uint8_t> aviBytes = ReadAll(avi), wavBytes = ReadAll(wav);
    const riffcheck::AviFile file = riffcheck::ReadAvi(avi);
    ASSERT_EQ(file.streams.size(), 2u);
    ASSERT_TRUE(file.streams[0].vprp.present && file.info.present);
    // Mind the two kinds of offset collected here. "offset" is where a chunk's 8-byte header
    // starts, "dataOffset" is where its contents start. That is why the width, at byte 4 of its
    // record, is changed at videoFormat + 12, while a stream header's rate is at audioHeader + 24
    // without the extra 8.
    const std::uint64_t vprp = file.streams[0].vprp.chunk.offset, aviTag = file.info.tags.at(0).chunk.offset;
    const riffcheck::WavFile wavFile = riffcheck::ReadWav(wav);
    ASSERT_TRUE(wavFile.info.present);
    const std::uint64_t wavTag = wavFile.info.tags.at(0).chunk.offset;
    const std::uint64_t videoFormat = file.streams[0].strfChunk.offset, audioFormat = file.streams[1].strfChunk.offset;
    ASSERT_TRUE(file.odml.present);
    const std::uint64_t dmlh = file.odml.dmlh.offset;
    const std::uint64_t videoHeader = file.streams[0].strh.chunk.dataOffset, audioHeader = file.streams[1].strh.chunk.dataOffset;
    const std::uint64_t audioIndx = file.streams[1].indx.chunk.dataOffset;
    ASSERT_TRUE(file.closingJunk.present);
    ASSERT_FALSE(file.stdIndexes.empty());
    const riffcheck::StdIndex& stdIndex = file.stdIndexes[0];
    // Writes the bytes one by one, low byte first, so the result does not depend on the byte order
    // of the machine. The bytes must already exist: nothing is appended.
    const auto put32 = [](std::vector<std::uint8_t>& ioBytes, std::uint64_t inAt, std::uint32_t inValue) {
        for (int i = 0; i < 4; ++i) ioBytes[inAt + i] = static_cast<std::uint8_t>(inValue >> (8 * i));
    };
    const auto put16 = [](std::vector<std::uint8_t>& ioBytes, std::uint64_t inAt, std::uint16_t inValue) {
        ioBytes[inAt] = static_cast<std::uint8_t>(inValue);
        ioBytes[inAt + 1] = static_cast<std::uint8_t>(inValue >> 8);
    };
    // A format chunk of inSize bytes, the rest of its 40 bytes a "JUNK" chunk.
    const auto shorten = [&](std::vector<std::uint8_t>& ioBytes, std::uint64_t inAt, std::uint32_t inSize) {
        // Keeps the file's layout while shrinking the record. With inSize 16, the "JUNK" header
        // lands 24 bytes in and claims 40 - 16 - 8 = 16 bytes, so the pair ends at byte 48, just
        // where the 40-byte chunk ended. inSize must be even and at most 32, or the filler's
        // header would not fit.
        put32(ioBytes, inAt + 4, inSize);
        std::memcpy(ioBytes.data() + inAt + 8 + inSize, "JUNK", 4);
        put32(ioBytes, inAt + 12 + inSize, 40 - inSize - 8);
    };
    // An "INFO" list of one 5-byte "ISFT" text whose size field says inSize.
    const auto info = [&](std::uint32_t inSize) {
        // 26 bytes: the list's header, its type, the text's header, then "test" with its closing
        // zero and a pad byte. A size of 5 is the truth. With 7 the text would run from byte 20 to
        // 27, one past the list's end, although the list's own size is still right.
        std::vector<std::uint8_t> list(8 + 4 + 8 + 6, 0);
        std::memcpy(list.data(), "LIST", 4);
        put32(list, 4, static_cast<std::uint32_t>(list.size() - 8));
        std::memcpy(list.data() + 8, "INFOISFT", 8);
        put32(list, 16, inSize);
        std::memcpy(list.data() + 20, "test", 4);
        return list;
    };
    // inChunk behind a WAV file's samples, counted in its RIFF size.
    const auto behind = [&](std::vector<std::uint8_t>& ioBytes, const std::vector<std::uint8_t>& inChunk) {
        // The RIFF size is written after the chunk is appended, so the file remains consistent on
        // the outside and check has to look into the chunk itself to find fault with it.
        ioBytes.insert(ioBytes.end(), inChunk.begin(), inChunk.end());
        put32(ioBytes, 4, static_cast<std::uint32_t>(ioBytes.size() - 8));
    };
    // inChunk at the start of the "JUNK" that closes the header list, the rest of it still "JUNK".
    const auto intoJunk = [&](std::vector<std::uint8_t>& ioBytes, const std::vector<std::uint8_t>& inChunk) {
        // Splits the filler in two without moving what follows it. A 26-byte chunk leaves a "JUNK"
        // whose size is smaller by exactly 26, so both pieces together end where the old one did.
        // The filler must have room for the chunk and another 8-byte header.
        const std::uint64_t at = file.closingJunk.offset, rest = at + inChunk.size();
        std::copy(inChunk.begin(), inChunk.end(), ioBytes.begin() + static_cast<std::ptrdiff_t>(at));
        std::memcpy(ioBytes.data() + rest, "JUNK", 4);
        put32(ioBytes, rest + 4, static_cast<std::uint32_t>(at + 8 + file.closingJunk.size - rest - 8));
    };
    // The first standard index's base moved to 4096 bytes short of 2^64 and its entries on by as much:
    // they land where they did, by wrapping.
    const auto wrapBase = [&](std::vector<std::uint8_t>& ioBytes) {
        // The base becomes qwBaseOffset - (qwBaseOffset + 4096), which in unsigned 64-bit
        // arithmetic is 2^64 - 4096 = 18446744073709547520. Each entry grows by the same amount,
        // so base plus entry wraps round to the old position. A reader that just adds finds the
        // chunks; check still has to object to the base.
        const std::uint64_t by = stdIndex.qwBaseOffset + 4096, at = stdIndex.chunk.dataOffset;
        for (int i = 0; i < 8; ++i) ioBytes[at + 12 + i] = static_cast<std::uint8_t>((stdIndex.qwBaseOffset - by) >> (8 * i));
        for (std::size_t i = 0; i < stdIndex.entries.size(); ++i)
            put32(ioBytes, at + 24 + 8 * i, static_cast<std::uint32_t>(stdIndex.entries[i].dwOffset + by));
    };
    // "field" is the text check must print, and "exit" defaults to 1 because most cases are
    // damage. The few that give 0 are neighbours of a damaged case that must pass, so that a rule
    // drawn too tightly is caught as well.
    struct Damage {
        const char* name;
        bool isWav;
        std::function<void(std::vector<std::uint8_t>&)> change;
        std::string field;
        int exit = 1;
    };
    // In the WAV files the format chunk's header is at byte 12 and its record at 20. Hence 22 is
    // the channel count, 24 the sample rate and 32 the block align.
    const std::vector<Damage> damages = {
        {"wav of no channels", true, [&](auto& b) { put16(b, 22, 0); }, "\"fmt \" nChannels 0"},
        {"wav of 0 Hz", true, [&](auto& b) { put32(b, 24, 0); }, "\"fmt \" nSamplesPerSec 0"},
        {"wav of a block align that does not fit", true, [&](auto& b) { put16(b, 32, 3); },
         "\"fmt \" nBlockAlign 3 does not fit 2 channels of 16-bit samples"},
        {"wav of a format chunk too short for its record", true, [&](auto& b) { shorten(b, 12, 16); },
         "\"fmt \" of 16 bytes is shorter than an extensible format record"},
        {"an RF64 file", true, [](auto& b) { std::memcpy(b.data(), "RF64", 4); }, "RF64 is not read", 2},
        {"video strf of 0 bytes", false, [&](auto& b) { shorten(b, videoFormat, 0); },
         "video \"strf\" of 0 bytes is shorter than a BITMAPINFOHEADER"},
        {"a width of 0xFFFFFFFF", false, [&](auto& b) { put32(b, videoFormat + 12, 0xFFFFFFFFu); }, "biWidth -1"},
        {"a height of 0", false, [&](auto& b) { put32(b, videoFormat + 16, 0); }, "biHeight 0"},
        {"audio strf of no channels", false, [&](auto& b) { put16(b, audioFormat + 10, 0); }, "audio \"strf\" nChannels 0"},
        {"audio strf of 0 Hz", false, [&](auto& b) { put32(b, audioFormat + 12, 0); }, "audio \"strf\" nSamplesPerSec 0"},
        {"audio strf of 2^31 Hz and more", false, [&](auto& b) { put32(b, audioFormat + 12, 0x80000000u | 44100); },
         "audio \"strf\" nSamplesPerSec 2147527748 is more than readers take"},
        {"audio strf of 2^31 Hz", false, [&](auto& b) { put32(b, audioFormat + 12, 0x80000000u); },
         "audio \"strf\" nSamplesPerSec 2147483648 is more than readers take"},
        {"audio strf of 2^31 - 1 Hz, the most readers take", false,
         [&](auto& b) {
             // Both rates have to move together. Changing the format alone would make the stream
             // header disagree with it, which another case here shows to be damage, and the test
             // would no longer probe the limit of 2147483647 by itself.
             put32(b, audioFormat + 12, 0x7FFFFFFFu);
             put32(b, audioHeader + 24, 0x7FFFFFFFu);  // the stream header's rate with it
         },
         "whole AVI file", 0},
        // Readers refuse the list, or take a sample rate of 2^32 - 2, or file one stream's index under another.
        {"wav of a trailing LIST of size 0", true, [&](auto& b) { behind(b, {'L', 'I', 'S', 'T', 0, 0, 0, 0}); },
         "at offset " + std::to_string(wavBytes.size() + 4) + ": \"LIST\" size 0 is shorter than its list type"},
        {"wav of a trailing INFO list", true, [&](auto& b) { behind(b, info(5)); }, "whole WAVE file", 0},
        {"wav of a trailing INFO text past its list", true, [&](auto& b) { behind(b, info(7)); },
         "\"ISFT\" size 7 runs past the end of the \"INFO\" list"},
        {"an INFO list in the header", false, [&](auto& b) { intoJunk(b, info(5)); }, "whole AVI file", 0},
        {"an INFO text past its list in the header", false, [&](auto& b) { intoJunk(b, info(7)); },
         "\"ISFT\" size 7 runs past the end of the \"INFO\" list"},
        {"audio strh dwRate 0xFFFFFFFE", false, [&](auto& b) { put32(b, audioHeader + 24, 0xFFFFFFFEu); },
         "stream 1 \"strh\" dwRate 4294967294 over dwScale 1 is not the 48000 Hz of its format"},
        {"video strh dwRate 0", false, [&](auto& b) { put32(b, videoHeader + 24, 0); }, "stream 0 \"strh\" dwRate 0"},
        {"an audio indx of the video stream's chunk id", false, [&](auto& b) { std::memcpy(b.data() + audioIndx + 8, "00db", 4); },
         "stream 1 \"indx\" dwChunkId \"00db\" names stream 0"},
        {"a standard index base outside the file", false, wrapBase,
         "standard index qwBaseOffset 18446744073709547520 lies outside the file of " + std::to_string(aviBytes.size()) +
             " bytes"},
        {"a dmlh past its list and the file", false, [&](auto& b) { put32(b, dmlh + 4, 0xFFFFFFF0u); },
         "\"dmlh\" size 4294967280 runs past the end of the \"odml\" list"},
        {"a vprp of more fields than it holds", false, [&](auto& b) { put32(b, vprp + 8 + 32, 2); },
         "\"vprp\" nbFieldPerFrame 2 does not fit the chunk"},
        {"a tag past its INFO list", false, [&](auto& b) { put32(b, aviTag + 4, 4000); },
         "\"INAM\" size 4000 runs past the end of the \"INFO\" list"},
        {"a WAV tag past its INFO list", true, [&](auto& b) { put32(b, wavTag + 4, 4000); },
         "\"INAM\" size 4000 runs past the end of the \"INFO\" list"},
    };
    for (const Damage& damage : damages) {
        SCOPED_TRACE(damage.name);
        // Starts from a fresh copy, so the changes do not add up from case to case.
        std::vector<std::uint8_t> bytes = damage.isWav ? wavBytes : aviBytes;
        damage.change(bytes);
        const std::string path = In(std::string(damage.name) + (damage.isWav ? ".wav" : ".avi"));
        ASSERT_TRUE(testfiles::WriteFile(path, bytes));
        const CommandResult check = Aviwrite({"check", path});
        EXPECT_EQ(check.exitCode, damage.exit);
        EXPECT_NE((check.out + check.err).find(damage.field), std::string::npos) << check.out << check.err;
    }
}

TEST_F(CliTest, CheckReadsAWavPastFourGiBToTheEndOfTheFile) {
    // As Close leaves a WAV file past 4 GiB: both sizes 0xFFFFFFFF. Sparse: check reads only its ends.
    const std::string wav = In("long.wav");
    ASSERT_EQ(Aviwrite({"demo", wav, "--audio-only", "--seconds", "1", "-q"}).exitCode, 0);
    std::vector<std::uint8_t> bytes = ReadAll(wav);
    // Byte 4 is the RIFF size and byte 64 the size of "data", whose samples start at 68. Both are
    // set to the value that stands for a length that 32 bits cannot hold, so check has to take the
    // length from the file itself.
    for (const std::size_t at : {4u, 64u}) std::fill_n(bytes.begin() + at, 4, 0xFF);
    ASSERT_TRUE(testfiles::WriteFile(wav, bytes));
    // 2^32 + 4000 bytes of audio, which is 1073742824 sample frames of 4 bytes. A length cut to 32
    // bits would come out as 1000 sample frames instead.
    const std::uint64_t audio = (1ull << 32) + 4 * 1000;
    std::filesystem::resize_file(wav, 68 + audio);
    const CommandResult check = Aviwrite({"check", wav});
    EXPECT_EQ(check.exitCode, 0) << check.out << check.err;
    EXPECT_NE(check.out.find(std::to_string(audio / 4) + " sample frames"), std::string::npos) << check.out;
    EXPECT_NE(check.out.find("remark: the RIFF and \"data\" sizes are 0xFFFFFFFF"), std::string::npos) << check.out;
    // Two bytes more are half a sample frame. With no usable size in the header, the file's length
    // is the only evidence, and check must not round the rest away.
    std::filesystem::resize_file(wav, 68 + audio + 2);
    EXPECT_EQ(Aviwrite({"check", wav}).exitCode, 1) << "a part of a sample frame at the end";
}

// Separates two questions: whether the structure is sound, which plain check answers, and whether
// the bytes inside the chunks are those that were written, which takes "--data". The torn file
// passes the first and fails the second.
TEST_F(CliTest, CheckDataNamesTheFirstChunkThatDidNotLandWhole) {
    const std::string ours = In("ours.avi");
    ASSERT_EQ(Aviwrite({"demo", ours, "--size", "160x120", "--seconds", "2", "-q"}).exitCode, 0);
    const std::string theirs = In("theirs.avi");
    Ffmpeg({"-f", "lavfi", "-i", "testsrc=size=160x120:rate=25", "-t", "1", "-c:v", "mjpeg", theirs});
    // A power loss left one sector of frame 7 zero: the structure holds, the data does not.
    const riffcheck::AviFile file = riffcheck::ReadAvi(ours);
    const riffcheck::ChunkRef frame = file.ChunksWithId("00db").at(7);
    std::vector<std::uint8_t> bytes = ReadAll(ours);
    // Rounds the frame's start up to the next multiple of 4096 and clears one unit from there. A
    // frame has 38400 bytes and the rounding skips at most 4095, so the cleared part lies well
    // inside it and no chunk header or neighbour is touched.
    std::fill_n(bytes.begin() + static_cast<std::ptrdiff_t>((frame.dataOffset + 4095) / 4096 * 4096), 4096, 0);
    ASSERT_TRUE(testfiles::WriteFile(In("torn.avi"), bytes));
    struct Case {
        std::string file;
        int plain, data;  // exit without and with --data
        std::string words;
    };
    // 62 is the 60 frames of two seconds and 2 audio chunks. A file without checksums is no fault:
    // the exit code stays 0, and a remark says that nothing could be verified.
    const std::vector<Case> cases = {
        {ours, 0, 0, "remark: the checksums of its 62 chunks hold"},
        {theirs, 0, 0, "remark: its chunks carry no checksums to verify"},
        {In("torn.avi"), 0, 1,
         "damaged AVI file: at offset " + std::to_string(frame.offset) + ": the data of \"00db\" chunk 7"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        EXPECT_EQ(Aviwrite({"check", c.file}).exitCode, c.plain);
        const CommandResult run = Aviwrite({"check", "--data", c.file});
        EXPECT_EQ(run.exitCode, c.data) << run.out << run.err;
        EXPECT_NE(run.out.find(c.words), std::string::npos) << run.out;
    }
    // Cut short and repaired, the recording's last kept chunk, a frame or audio, keeps a checksum that
    // holds: cuts right behind the first audio chunk and behind frame 10, and across the file.
    const std::vector<std::uint8_t> whole = ReadAll(ours);
    // The first two cuts fall on the first 4096 boundary behind a known chunk, so that one audio
    // chunk and one frame each end up as the last thing kept. The loop below adds five more across
    // the file, and moves the odd ones 1000 bytes off the boundary.
    std::vector<std::size_t> cuts = {(file.ChunksWithId("01wb").at(0).End() + 4095) / 4096 * 4096,
                                     (file.ChunksWithId("00db").at(10).End() + 4095) / 4096 * 4096};
    for (std::size_t k = 1; k < 6; ++k) cuts.push_back(whole.size() * k / 6 / 4096 * 4096 + (k % 2) * 1000);
    for (const std::size_t cut : cuts) {
        SCOPED_TRACE("cut at " + std::to_string(cut));
        const std::string path = In("cut.avi");
        ASSERT_TRUE(testfiles::WriteFile(path, std::vector<std::uint8_t>(whole.begin(), whole.begin() + cut)));
        ASSERT_EQ(Aviwrite({"repair", path}).exitCode, 0);
        const CommandResult run = Aviwrite({"check", "--data", path});
        EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
        EXPECT_NE(run.out.find("remark: the checksums of its"), std::string::npos) << run.out;
        testfiles::RemoveFile(path);
    }
}

TEST_F(CliTest, CheckJudgesACutRecordingItMayNotWrite) {
    // Checking needs only reading: a cut recording on which repair cannot write is judged all the same.
    const std::string path = In("kept.avi");
    ASSERT_EQ(Aviwrite({"demo", path, "--size", "160x120", "--seconds", "1", "-q"}).exitCode, 0);
    std::vector<std::uint8_t> bytes = ReadAll(path);
    std::fill(bytes.begin(), bytes.begin() + 80 * 4096, 0);  // as a crash leaves it: no header
    ASSERT_TRUE(testfiles::WriteFile(path, bytes));
    // Root opens any file for writing, but not an immutable one.
    const bool root = geteuid() == 0;
    // An ordinary user is stopped by the file's mode, but root is not, so as root the immutable
    // flag is set instead. Either can fail, for instance on a filesystem without that flag, and
    // then the test is skipped.
    const auto protect = [&](bool inOn) {
        if (root) return realreaders::Run({"chattr", inOn ? "+i" : "-i", path}).exitCode == 0;
        return ::chmod(path.c_str(), inOn ? 0444 : 0644) == 0;
    };
    if (!protect(true)) GTEST_SKIP() << "cannot make " << path << " unwritable here";
    // All three commands run before the first check of their results, and the protection is lifted
    // in between. An assertion that ended the test earlier would leave behind a file that TearDown
    // cannot delete.
    const CommandResult check = Aviwrite({"check", path});
    const CommandResult json = Aviwrite({"check", "--json", path});
    const CommandResult repair = Aviwrite({"repair", path});
    ASSERT_TRUE(protect(false));
    EXPECT_EQ(check.exitCode, 1) << check.out << check.err;
    EXPECT_NE(check.out.find("would keep 30 frames"), std::string::npos) << check.out;
    EXPECT_NE(check.out.find("once it can be written"), std::string::npos) << check.out;
    EXPECT_NE(json.out.find("\"writable\":false"), std::string::npos) << json.out;
    EXPECT_NE(repair.exitCode, 0);
    EXPECT_NE(repair.err.find("cannot be opened for writing; left unchanged"), std::string::npos) << repair.err;
    EXPECT_EQ(ReadAll(path), bytes);
}

TEST_F(CliTest, CheckNamesAFaultInAFileCutAnywhere) {
    // A file cut at many points, with its header or, as a crash leaves it, without: never whole, and
    // without a header repair's verdict is given; check changes nothing and never fails itself.
    const std::string ours = In("ours.avi");
    ASSERT_EQ(Aviwrite({"demo", ours, "--size", "160x120", "--seconds", "1", "-q"}).exitCode, 0);
    const std::vector<std::uint8_t> bytes = ReadAll(ours);
    const std::string path = In("cut.avi");
    for (const bool headless : {false, true}) {
        // The step is a little more than a 23rd of the file, which gives at most 23 cuts, starting
        // with a file of a single byte. The cuts follow no structure, so they land inside headers,
        // frames and indexes alike.
        for (std::size_t cut = 1; cut < bytes.size(); cut += bytes.size() / 23 + 1) {
            SCOPED_TRACE(std::to_string(cut) + (headless ? " without its header" : " with its header"));
            std::vector<std::uint8_t> cutBytes(bytes.begin(), bytes.begin() + cut);
            // The cut can fall inside the header region, so the smaller of the two lengths bounds
            // the fill.
            if (headless) std::fill(cutBytes.begin(), cutBytes.begin() + std::min<std::size_t>(cut, 80 * 4096), 0);
            ASSERT_TRUE(testfiles::WriteFile(path, cutBytes));
            const CommandResult run = Aviwrite({"check", path});
            EXPECT_NE(run.exitCode, 0) << run.out;
            // check's own answers are 0, 1 and 2. Anything above would mean that the command broke
            // down on the file and gave no verdict.
            EXPECT_LE(run.exitCode, 2) << run.err;
            EXPECT_EQ(LineCount(run.out + run.err), 1u) << run.out << run.err;
            // Repair's verdict is demanded only when more than one unit lies behind the header
            // region. A shorter file has too little in it to say that a recording was there.
            if (headless && cut > 80 * 4096 + 4096) {
                EXPECT_EQ(run.exitCode, 1);
                EXPECT_NE(run.out.find("cut short before its header was written; `aviwrite repair` "), std::string::npos)
                    << run.out;
            }
            EXPECT_EQ(ReadAll(path), cutBytes);
        }
    }
}

// Little-endian fields into a file built by hand.
void Put(std::vector<std::uint8_t>& ioBytes, std::size_t inAt, std::uint64_t inValue, int inBytes) {
    // Writes the low inBytes bytes of the value, 8 at most, into bytes that must already exist. It
    // overwrites in place, which is what lets sizes and offsets be filled in after the structure
    // has been laid out.
    for (int i = 0; i < inBytes; ++i) ioBytes[inAt + i] = static_cast<std::uint8_t>(inValue >> (8 * i));
}

// A chunk (id, size, data, pad byte) appended to ioBytes; its header's offset.
std::size_t AddChunk(std::vector<std::uint8_t>& ioBytes, const char* inId, std::size_t inDataBytes) {
    // The size field counts the data alone, without the 8 header bytes and the pad byte: 5 bytes
    // of data take 14 in the file and say 5. New bytes are zero, so callers set only the fields
    // that matter. Offsets are returned, not pointers, since later growth may move the vector's
    // storage.
    const std::size_t at = ioBytes.size();
    ioBytes.resize(at + 8 + inDataBytes + (inDataBytes & 1), 0);
    std::copy(inId, inId + 4, ioBytes.begin() + static_cast<std::ptrdiff_t>(at));
    Put(ioBytes, at + 4, inDataBytes, 4);
    return at;
}

// A list header whose size is set once its chunks are in.
std::size_t OpenList(std::vector<std::uint8_t>& ioBytes, const char* inId, const char* inType) {
    // A list is a chunk whose data starts with a 4-byte type, so for now its size says 4. Chunks
    // appended from here on belong to the list, until CloseList sets the real size.
    const std::size_t at = AddChunk(ioBytes, inId, 4);
    std::copy(inType, inType + 4, ioBytes.begin() + static_cast<std::ptrdiff_t>(at + 8));
    return at;
}
// Takes everything from the list's type to the present end of the bytes as its contents. It must
// therefore be called before anything is appended that belongs behind the list, and an inner list
// must be closed no later than that too.
void CloseList(std::vector<std::uint8_t>& ioBytes, std::size_t inAt) { Put(ioBytes, inAt + 4, ioBytes.size() - inAt - 8, 4); }

// A small AVI file made by hand, whole: one stream of chunks of 8 bytes (frames, or 8-bit mono samples
// at 8 kHz), a standard index of them or several that share them, a super index that names each of
// those, and an "idx1" with offsets from the "movi" list, as ffmpeg writes it.
struct Shape {
    std::uint32_t chunks = 3;
    bool audio = false;
    std::uint32_t nesting = 0;  // lists around the chunks, one inside the other
    std::uint32_t indexes = 1;  // standard indexes
    std::uint32_t namings = 1;  // super index entries that name each
};
// The offsets of its structures, for changes.
struct HandMade {
    // Each offset is that of a chunk's header, so field n of its data is at offset + 8 + n.
    // innermost stays 0 without nesting, which would point at the RIFF header: change it only in a
    // shape that has nested lists.
    std::vector<std::uint8_t> bytes;
    std::size_t avih = 0, strf = 0, indx = 0, movi = 0, innermost = 0, ix = 0, idx1 = 0;
};
// Lays the file out front to back and goes back for what is not known at first. The super index is
// reserved at its full size in the header, and its entries are filled in once the standard indexes
// have been placed. List sizes are set as each list ends, the RIFF size last.
HandMade MakeAvi(const Shape& inShape) {
    HandMade f;
    std::vector<std::uint8_t>& b = f.bytes;
    const auto text = [&b](std::size_t inAt, const char* inText) {
        std::copy(inText, inText + std::strlen(inText), b.begin() + static_cast<std::ptrdiff_t>(inAt));
    };
    const char* const id = inShape.audio ? "00wb" : "00dc";
    const std::uint32_t n = inShape.chunks;
    const std::size_t riff = OpenList(b, "RIFF", "AVI ");
    const std::size_t hdrl = OpenList(b, "LIST", "hdrl");
    f.avih = AddChunk(b, "avih", 56);
    Put(b, f.avih + 8 + 16, inShape.audio ? 0 : n, 4);  // dwTotalFrames
    Put(b, f.avih + 8 + 24, 1, 4);                      // dwStreams
    const std::size_t strl = OpenList(b, "LIST", "strl");
    const std::size_t strh = AddChunk(b, "strh", 56);
    text(strh + 8, inShape.audio ? "auds" : "vidsYUY2");
    Put(b, strh + 8 + 20, 1, 4);                                // dwScale
    Put(b, strh + 8 + 24, inShape.audio ? 8000 : 25, 4);        // dwRate
    // The length counts frames for video and samples for audio. An audio chunk has 8 samples of
    // one byte, so three chunks make the 24 sample frames that a test expects.
    Put(b, strh + 8 + 32, inShape.audio ? 8ull * n : n, 4);     // dwLength
    Put(b, strh + 8 + 44, inShape.audio ? 1 : 0, 4);            // dwSampleSize
    if (inShape.audio) {
        f.strf = AddChunk(b, "strf", 16);
        Put(b, f.strf + 8, 1, 2);          // PCM
        Put(b, f.strf + 8 + 2, 1, 2);      // one channel
        Put(b, f.strf + 8 + 4, 8000, 4);
        Put(b, f.strf + 8 + 8, 8000, 4);
        Put(b, f.strf + 8 + 12, 1, 2);     // nBlockAlign
        Put(b, f.strf + 8 + 14, 8, 2);
    } else {
        f.strf = AddChunk(b, "strf", 40);
        Put(b, f.strf + 8, 40, 4);
        Put(b, f.strf + 8 + 4, 2, 4);
        Put(b, f.strf + 8 + 8, 2, 4);
        text(f.strf + 8 + 16, "YUY2");
    }
    // Widened before multiplying, so that large shapes cannot overflow 32 bits. The space is taken
    // here, in front of the data: adding entries later would shift every offset already noted.
    const std::size_t superEntries = std::size_t(inShape.indexes) * inShape.namings;
    f.indx = AddChunk(b, "indx", 24 + 16 * superEntries);
    Put(b, f.indx + 8, 4, 2);  // wLongsPerEntry; a super index of index chunks
    Put(b, f.indx + 8 + 4, superEntries, 4);
    text(f.indx + 8 + 8, id);
    CloseList(b, strl);
    CloseList(b, hdrl);
    f.movi = OpenList(b, "LIST", "movi");
    std::vector<std::size_t> lists;
    // Each level opens inside the one before and adds 12 bytes, and the chunks then go into the
    // innermost. Nothing follows the chunks inside these lists, so on closing they all end at the
    // same byte.
    for (std::uint32_t i = 0; i < inShape.nesting; ++i) lists.push_back(OpenList(b, "LIST", "rec "));
    f.innermost = lists.empty() ? 0 : lists.back();
    std::vector<std::size_t> chunks;
    for (std::uint32_t i = 0; i < n; ++i) chunks.push_back(AddChunk(b, id, 8));
    for (auto it = lists.rbegin(); it != lists.rend(); ++it) CloseList(b, *it);
    std::size_t entry = f.indx + 32;
    for (std::uint32_t k = 0; k < inShape.indexes; ++k) {
        // Shares n chunks among the indexes without gaps or overlaps: with 10 chunks and 3 indexes
        // they start at 0, 3 and 6 and hold 3, 3 and 4. The product is taken in 64 bits because
        // 100000 indexes of 100000 chunks would reach 10^10.
        const std::uint32_t first = static_cast<std::uint32_t>(std::uint64_t(k) * n / inShape.indexes);
        const std::uint32_t count = static_cast<std::uint32_t>(std::uint64_t(k + 1) * n / inShape.indexes) - first;
        const std::size_t ix = AddChunk(b, "ix00", 24 + 8 * std::size_t(count));
        if (k == 0) f.ix = ix;
        Put(b, ix + 8, 2, 2);      // wLongsPerEntry
        Put(b, ix + 8 + 3, 1, 1);  // bIndexType: chunks
        Put(b, ix + 8 + 4, count, 4);
        text(ix + 8 + 8, id);
        for (std::uint32_t i = 0; i < count; ++i) {
            // The index points at a chunk's data, 8 bytes past its header, while "idx1" further
            // down points at the header. With a base of 0 the entry is the position in the file
            // itself, so the file has to stay below 4 GiB.
            Put(b, ix + 32 + 8 * i, chunks[first + i] + 8, 4);  // from a base of 0
            Put(b, ix + 36 + 8 * i, 8, 4);
        }
        // namings above 1 repeats the entry for the same standard index, which is how a test gets
        // a super index that names one index many times over. The entry holds the index's
        // position, its size with the 8 header bytes, and its length in frames or samples.
        for (std::uint32_t r = 0; r < inShape.namings; ++r, entry += 16) {
            Put(b, entry, ix, 8);
            Put(b, entry + 8, 8 + 24 + 8 * std::size_t(count), 4);
            Put(b, entry + 12, inShape.audio ? 8ull * count : count, 4);
        }
    }
    CloseList(b, f.movi);
    f.idx1 = AddChunk(b, "idx1", 16 * std::size_t(n));
    for (std::uint32_t i = 0; i < n; ++i) {
        text(f.idx1 + 8 + 16 * i, id);
        Put(b, f.idx1 + 8 + 16 * i + 4, 0x10, 4);
        // Offsets count from the list's type, 8 bytes behind the list's header. Without nesting
        // the first chunk follows that type directly, so its offset is 4.
        Put(b, f.idx1 + 8 + 16 * i + 8, chunks[i] - (f.movi + 8), 4);
        Put(b, f.idx1 + 8 + 16 * i + 12, 8, 4);
    }
    CloseList(b, riff);
    return f;
}

// The order in which a directory lists its files is unspecified; sorting makes runs and their
// failure messages repeatable. Subdirectories are passed over, and a directory that does not exist
// throws.
std::vector<std::string> FilesIn(const std::string& inDir) {
    std::vector<std::string> files;
    for (const auto& entry : std::filesystem::directory_iterator(inDir))
        if (entry.is_regular_file()) files.push_back(entry.path().string());
    std::sort(files.begin(), files.end());
    return files;
}

// A FIFO at the path has no writer: opening it to read would wait for one for ever.
TEST_F(CliTest, AFifoIsRefusedWithoutWaitingForAWriter) {
#if defined(_WIN32)
    GTEST_SKIP() << "no FIFOs";
#else
    const std::string fifo = In("fifo.avi");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    for (const char* command : {"check", "check --data", "repair --dry-run", "repair"}) {
        SCOPED_TRACE(command);
        // timeout ends a command that hangs and then exits with 124, a code aviwrite does not use
        // for its own answers. The command word is left unquoted on purpose, so that "check
        // --data" reaches aviwrite as two arguments.
        const CommandResult run = Shell("timeout 30 " + ShellQuote(kAviwrite) + " " + command + " " + ShellQuote(fifo));
        EXPECT_NE(run.exitCode, 124) << "still waiting after 30 s";
        EXPECT_GE(run.exitCode, 1) << run.out << run.err;
        EXPECT_LE(run.exitCode, 2) << run.out << run.err;
    }
    ::unlink(fifo.c_str());
#endif
}

// Two groups of files go through the same general demands: an exit code from 0 to 2, one line of
// text, and a file left unchanged. Those in the table also have an exact verdict to meet, while
// for the fuzz inputs the general demands are enough.
TEST_F(CliTest, CheckReadsHostileAndFuzzedFilesSafely) {
    struct HostileCase {
        const char* name;
        std::function<std::vector<std::uint8_t>()> make;
        int exit;
        std::vector<std::string> words;  // in what it says
    };
    // The file comes in by value, so a change affects this copy alone, and the finished bytes are
    // handed back.
    const auto changed = [](HandMade inFile, const std::function<void(HandMade&)>& inChange) {
        inChange(inFile);
        return inFile.bytes;
    };
    const std::string fuzz = AVIWRITER_FUZZ_SOURCES;
    // Several expected numbers follow from the edits. A RIFF size of 4294967280 plus the 8 header
    // bytes ends at 4294967288, and ~7 in 64 bits is 18446744073709551608. The innermost list
    // really holds 4 + 16 bytes; saying 2 more makes it overrun its parent by just those. Sizes
    // are large where the work per entry matters: 100000 entries times 100000 is 10^10.
    const std::vector<HostileCase> hostile = {
        // The check target's seeds: the writer's own recording of three segments and a partial copy of it.
        {"three segments", [&] { return ReadAll(fuzz + "/check_corpus/segments"); }, 0,
         {"whole AVI file, 3 segments", "12 frames", "3840 sample frames"}},
        {"three segments, the copy cut short", [&] { return ReadAll(fuzz + "/check_corpus/segments-cut"); }, 1,
         {"cut short AVI file", "7 frames and 0 audio sample frames lie whole"}},
        {"made by hand, whole", [] { return MakeAvi({}).bytes; }, 0, {"whole AVI file", "3 frames"}},
        {"made by hand with audio, whole", [] { return MakeAvi({3, true}).bytes; }, 0, {"whole AVI file", "24 sample frames"}},
        // Walked by recursion, this overflowed the stack.
        {"a frame inside lists nested 300000 deep", [] { return MakeAvi({1, false, 300000}).bytes; }, 0,
         {"whole AVI file", "1 frames"}},
        {"the innermost of nested lists runs past its parent",
         [&] { return changed(MakeAvi({1, false, 1000}), [](HandMade& f) { Put(f.bytes, f.innermost + 4, 4 + 16 + 2, 4); }); }, 1,
         {"damaged AVI file", "runs past the end of a list inside \"movi\""}},
        // Each super index entry searched the standard indexes for its own and summed an audio index's
        // entries: 10^10 steps for either of these.
        {"100000 standard indexes, each named once", [] { return MakeAvi({100000, false, 0, 100000}).bytes; }, 0,
         {"whole AVI file", "100000 frames"}},
        {"100000 super index entries name one audio standard index of 100000 entries",
         [] { return MakeAvi({100000, true, 0, 1, 100000}).bytes; }, 1,
         {"super index entry 1 of stream 0 names the standard index at", "that an earlier entry names"}},
        {"a super index entry names the standard index of another stream's chunks",
         [&] {
             return changed(MakeAvi({1}), [](HandMade& f) {
                 Put(f.bytes, f.ix + 8 + 4, 0, 4);
                 std::copy_n("01wb", 4, f.bytes.begin() + static_cast<std::ptrdiff_t>(f.ix + 8 + 8));
             });
         },
         1, {"super index entry 0 of stream 0 names the standard index at", "which indexes \"01wb\" chunks"}},
        {"\"avih\" counts a frame more than the file holds",
         [&] { return changed(MakeAvi({}), [](HandMade& f) { Put(f.bytes, f.avih + 8 + 16, 4, 4); }); }, 1,
         {"\"avih\" dwTotalFrames 4, the file holds 3 frames"}},
        {"the \"movi\" list's size runs past the end",
         [&] { return changed(MakeAvi({}), [](HandMade& f) { Put(f.bytes, f.movi + 4, 0xFFFFFFF0u, 4); }); }, 1,
         {"\"LIST\" size 4294967280 runs past the end of its RIFF segment"}},
        {"\"strf\" size 0xFFFFFFFF",
         [&] { return changed(MakeAvi({}), [](HandMade& f) { Put(f.bytes, f.strf + 4, 0xFFFFFFFFu, 4); }); }, 1,
         {"\"strf\" size 4294967295 runs past the end of a \"strl\" list"}},
        {"the RIFF size runs past the end: the file's end is missing",
         [&] { return changed(MakeAvi({}), [](HandMade& f) { Put(f.bytes, 4, 0xFFFFFFF0u, 4); }); }, 1,
         {"cut short AVI file", "says it runs to byte 4294967288", "3 frames lie whole inside it"}},
        {"standard index nEntriesInUse past its chunk",
         [&] { return changed(MakeAvi({}), [](HandMade& f) { Put(f.bytes, f.ix + 8 + 4, 0xFFFFFFFFu, 4); }); }, 1,
         {"standard index nEntriesInUse 4294967295 does not fit the chunk"}},
        {"super index nEntriesInUse past its chunk",
         [&] { return changed(MakeAvi({}), [](HandMade& f) { Put(f.bytes, f.indx + 8 + 4, 0x10000000u, 4); }); }, 1,
         {"\"indx\" nEntriesInUse 268435456 does not fit the chunk"}},
        {"a super index entry names a place past the end",
         [&] { return changed(MakeAvi({}), [](HandMade& f) { Put(f.bytes, f.indx + 32, ~std::uint64_t(7), 8); }); }, 1,
         {"cut short AVI file", "before the standard index at offset 18446744073709551608"}},
        {"an \"idx1\" offset past the end",
         [&] { return changed(MakeAvi({}), [](HandMade& f) { Put(f.bytes, f.idx1 + 8 + 16 + 8, 0xFFFFFFF0u, 4); }); }, 1,
         {"\"idx1\" entry 1 names no \"00dc\" chunk of 8 bytes"}},
    };
    // The fuzz targets' seeds and findings, as they are, and those of repair as the files they stand for.
    std::vector<std::pair<std::string, std::vector<std::uint8_t>>> files;
    for (const char* dir : {"/corpus", "/repair_corpus", "/check_corpus"})
        for (const std::string& file : FilesIn(fuzz + dir)) files.emplace_back(file, ReadAll(file));
    for (const std::string& file : FilesIn(fuzz + "/repair_corpus")) {
        // An input of the repair target is not a file but a description of one. FileOf turns it
        // into the bytes it stands for, and inputs for which it makes no file are left out.
        const std::vector<std::uint8_t> input = ReadAll(file);
        std::vector<unsigned char> made;
        if (repairinput::FileOf(input.data(), input.size(), made) == repairinput::Made::kFile)
            files.emplace_back(file + " as a file", std::vector<std::uint8_t>(made.begin(), made.end()));
    }
    // Without this an empty directory would leave the last loop with nothing to do, and the test
    // would pass all the same.
    ASSERT_FALSE(files.empty()) << "the fuzz directories are read";

    const std::string path = In("hostile.avi");
    const auto checked = [&](const std::string& inName, const std::vector<std::uint8_t>& inBytes) {
        SCOPED_TRACE(inName);
        // ADD_FAILURE and not an assertion, because this lambda returns a value. The trace above
        // it names the file in each message, which is needed as every input is written to the same
        // path.
        if (!testfiles::WriteFile(path, inBytes)) ADD_FAILURE() << "cannot write " << path;
        const CommandResult run = Aviwrite({"check", path});
        EXPECT_GE(run.exitCode, 0) << run.err;
        EXPECT_LE(run.exitCode, 2) << run.err;
        EXPECT_EQ(LineCount(run.out + run.err), 1u) << run.out << run.err;
        EXPECT_EQ(ReadAll(path), inBytes) << "check changes nothing";
        return run;
    };
    for (const HostileCase& c : hostile) {
        const CommandResult run = checked(c.name, c.make());
        EXPECT_EQ(run.exitCode, c.exit) << c.name << ": " << run.out << run.err;
        for (const std::string& word : c.words) EXPECT_NE(run.out.find(word), std::string::npos) << c.name << ": " << run.out;
    }
    for (const auto& [name, bytes] : files) checked(name, bytes);
}

// A new file's name is its directory's data: Init flushes the directory once, so that a power loss
// after Close cannot lose the name of a file whose data is on the device.
TEST_F(CliTest, TheNewFilesNameIsFlushedToTheDevice) {
    if (!StraceAvailable()) GTEST_SKIP() << "strace is needed";
    for (const bool wav : {false, true}) {
        SCOPED_TRACE(wav ? "WAV" : "AVI");
        const std::string out = In(wav ? "named.wav" : "named.avi");
        const std::string calls = TracedDemo(out, "fsync", wav ? std::vector<std::string>{"--audio-only"} : std::vector<std::string>{});
        // strace prints the path the kernel knows, without symbolic links. The scratch directory
        // may be reached through one, so its path is resolved before it is looked for.
        const std::string directory = std::filesystem::canonical(std::filesystem::path(out).parent_path()).string();
        // The closing bracket right behind the directory's name rules out a file inside it, and "=
        // 0" shows that the flush succeeded. A flush of the file itself would not satisfy this.
        EXPECT_NE(calls.find("<" + directory + ">) = 0"), std::string::npos) << calls;
        testfiles::RemoveFile(out);
    }
}

TEST_F(CliTest, SyncEveryFlushesTheFileToTheDevice) {
    if (!StraceAvailable()) GTEST_SKIP() << "strace is needed";
    // The fdatasync calls of one demo run, and its openings of the output path: the writer flushes the
    // file it writes, which the path is never opened again for. Each run's file decodes.
    struct Traced {
        std::size_t flushes = 0, opens = 0;
    };
    // Counts two things in the trace: flushes, none of which may fail, and openings of the output
    // by its quoted name. The file is decoded and removed before returning, so the next run finds
    // the path free.
    auto trace = [this](const std::vector<std::string>& inExtra) {
        const std::string out = In("synced");
        const std::string calls = TracedDemo(out, "openat,fdatasync", inExtra);
        ExpectDecodesCleanly(out);
        testfiles::RemoveFile(out);
        Traced traced;
        std::istringstream lines(calls);
        for (std::string line; std::getline(lines, line);) {
            if (line.find("fdatasync(") != std::string::npos) {
                ++traced.flushes;
                EXPECT_EQ(line.find("= -1"), std::string::npos) << line;
            }
            if (line.find("\"" + out + "\"") != std::string::npos) ++traced.opens;
        }
        return traced;
    };
    for (const bool wav : {false, true}) {
        SCOPED_TRACE(wav ? "WAV" : "AVI");
        const std::vector<std::string> mode = wav ? std::vector<std::string>{"--audio-only"} : std::vector<std::string>{};
        std::vector<std::string> asked = mode;
        // An interval of a millisecond is shorter than the recording by far, so flushes have to
        // occur while it runs. The comparison is with a run that did not ask for them, as a
        // recording may flush of its own accord.
        asked.insert(asked.end(), {"--sync-every", "0.001"});
        const Traced unasked = trace(mode), synced = trace(asked);
        EXPECT_GT(synced.flushes, unasked.flushes);
        EXPECT_EQ(synced.opens, unasked.opens) << "no second way into the file by its name";
    }
}

TEST_F(CliTest, AlignmentTheVolumeCannotTakeIsRefused) {
    Kiln::UInt32 blockSize = 0;
    ASSERT_GE(Kiln::DiskUtils::GetEfficientDiskBufferSizeFromPath(quillon::FromUTF8(mDir), blockSize), 0);
    // On a volume that takes 512-byte writes the alignment below would be accepted, and there
    // would be nothing to refuse.
    if (blockSize <= 512) GTEST_SKIP() << "this volume takes 512-byte writes";
    const CommandResult run = Aviwrite({"demo", In("out.avi"), "--alignment", "512"});
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_NE(run.err.find("--alignment 512 does not suit the volume"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("block size, " + std::to_string(blockSize)), std::string::npos) << run.err;
    EXPECT_FALSE(testfiles::Exists(In("out.avi")));
}

TEST_F(CliTest, FailurePartWayClosesTheFileAndSaysSo) {
    const int kFrameBytes = 32 * 32 * 2;
    const std::string raw = MakeRawFrames("frames.yuv", 3, 32, 32);
    const std::string out = In("partial.avi");
    struct PartWayCase {
        const char* name;
        std::string script;
        const char* message;
        int framesKept;  // -1: as many as the message says
    };
    // The first case sends 2 * 2048 + 100 = 4196 bytes, so exactly 100 bytes of frame 3 arrive. In
    // the other two the point of failure depends on the system, so the count is taken from the
    // message. In the full disk script "$0" is the command and "$1" the place to copy the file to
    // before the mount vanishes, and exit code 99 means the mount was refused.
    const std::vector<PartWayCase> cases = {
        {"stream ends inside a frame",
         "head -c " + std::to_string(2 * kFrameBytes + 100) + " " + ShellQuote(raw) + " | \"$AVIWRITE\" mux -o " +
             ShellQuote(out) + " --raw - --size 32x32",
         "standard input ends inside frame 3 (100 of 2048 bytes)", 2},
        // A file-size limit makes the writes fail with the header region still writable.
        {"file size limit", "ulimit -f 2000 && \"$AVIWRITE\" demo " + ShellQuote(out) + " --size 320x240 --seconds 5",
         "failed: the file reached the size limit", -1},
        // A real full disk: a small memory filesystem in a mount namespace of its own, gone with the script,
        // so the file is copied out to be read. Units of 64 KiB meet the disk's end part way through one:
        // a short count, then a full disk.
        {"full disk",
         "mkdir -p " + ShellQuote(In("small")) + " && unshare -m sh -c 'mount -t tmpfs -o size=4m tmpfs " +
             In("small") + " || exit 99; \"$0\" demo " + In("small") +
             "/full.avi --size 64x48 --seconds 20 --alignment 65536; " +
             "status=$?; cp " + In("small") + "/full.avi \"$1\"; exit $status' \"$AVIWRITE\" " + ShellQuote(out),
         "failed: the disk is full", -1},
    };
    for (const PartWayCase& c : cases) {
        SCOPED_TRACE(c.name);
        const CommandResult run = Shell(c.script);
        // Where private mounts are not allowed, only this case is passed over, with a note in the
        // output. GTEST_SKIP would leave the test and mark the whole of it as skipped.
        if (run.exitCode == 99 || run.err.find("unshare: ") != std::string::npos) {
            std::printf("skipped \"%s\": no private mount here: %s\n", c.name, run.err.c_str());
            continue;
        }
        // Also shows that the command ended by itself: exceeding a file-size limit raises a signal
        // that by default kills the process, and the shell would then report a code above 128.
        EXPECT_EQ(run.exitCode, 1);
        EXPECT_EQ(LineCount(run.err), 1u) << run.err;
        EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
        // A refused write leaves Close the room it needs, under a file-size limit and on a full disk too.
        EXPECT_NE(run.err.find("was closed as far as it got"), std::string::npos) << run.err;
        EXPECT_EQ(run.err.find("closing it failed as well"), std::string::npos) << run.err;
        EXPECT_EQ(run.err.find("could not be completed"), std::string::npos) << run.err;
        if (c.framesKept >= 0) {
            EXPECT_NE(run.err.find("closed as far as it got (" + std::to_string(c.framesKept) + " frames"),
                      std::string::npos)
                << run.err;
        }
        // The file holds the frames the message gives it, as its header counts them and as readers read
        // them (a failed Close may have had to leave the indexes out).
        const int stated = StatedFrames(run.err);
        // Catches both a message without a count, which gives -1, and a count of 0. The number is
        // then held against the header, the chunks the parser finds and the packets ffprobe reads,
        // so the message, the books and the data have to agree.
        ASSERT_GT(stated, 0) << run.err;
        const riffcheck::AviFile file = riffcheck::ReadAvi(out);
        EXPECT_EQ(file.avih.dwTotalFrames, static_cast<std::uint32_t>(stated));
        EXPECT_EQ(file.ChunksWithId("00db").size(), static_cast<std::size_t>(stated));
        const realreaders::ProbeResult probe = realreaders::ProbeStreams(out);
        ASSERT_TRUE(probe.ok) << probe.error;
        ASSERT_NE(StreamOf(probe, "video"), nullptr);
        EXPECT_EQ(StreamOf(probe, "video")->nbReadPackets, stated);
        ExpectDecodesCleanly(out);
        testfiles::RemoveFile(out);
    }
}

TEST_F(CliTest, ProgressLineOnlyOnATerminal) {
    // script(1) gives the command a terminal; the progress line is redrawn in place and erased at the end.
    if (realreaders::Run({"script", "--version"}).exitCode != 0) GTEST_SKIP() << "script(1) is needed";
    const std::string out = In("progress.avi");
    const std::string command = ShellQuote(kAviwrite) + " demo " + ShellQuote(out) + " --size 320x240 --seconds 1";
    // "-e" passes on the exit code of the command, without which a failed run would look like a
    // good one, and the typescript goes to /dev/null. Through the terminal both of the command's
    // outputs arrive in run.out.
    const CommandResult run = realreaders::Run({"script", "-qec", command, "/dev/null"});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_NE(run.out.find("\rframe 1/30"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find(" MB/s"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("30 frames, 48048 audio samples"), std::string::npos) << run.out;
}

// Looks for the options' names and not for the wording, so the help can be rephrased freely, while
// an option that is dropped or renamed shows up here.
TEST_F(CliTest, HelpDescribesEachCommand) {
    const std::vector<std::pair<std::vector<std::string>, std::vector<std::string>>> cases = {
        {{"--help"}, {"demo", "mux"}},
        {{"demo", "--help"},
         {"--size", "--rate", "--seconds", "--fourcc", "--no-audio", "--audio-only", "--sample-format", "--channels",
          "--alignment", "--chunk-seconds", "--force", "--aspect", "--title", "--comment"}},
        {{"mux", "--help"},
         {"--output", "--raw", "--audio", "--fourcc", "--size", "--rate", "--frame-bytes", "--alignment", "--aspect",
          "--title", "--comment"}},
    };
    for (const auto& [args, words] : cases) {
        SCOPED_TRACE(args.front());
        const CommandResult run = Aviwrite(args);
        EXPECT_EQ(run.exitCode, 0) << run.err;
        for (const std::string& word : words) EXPECT_NE(run.out.find(word), std::string::npos) << word;
    }
}

// The reference and the killed recording get the same options, so their frames are the same up to
// the point of the kill. That makes the reference the measure for both the pictures and the tags
// after the repair.
TEST_F(CliTest, RepairCompletesAKilledRecording) {
    // A reference recording, and the same one killed part way: the repaired file holds its first
    // frames, byte for byte, and the pixel aspect ratio and title the recording was given.
    const std::string reference = In("reference.avi");
    const std::vector<std::string> options = {"--size", "640x480", "--seconds", "20", "-q", "--aspect", "16:15",
                                              "--title", "Caf\xC3\xA9"};
    std::vector<std::string> args = {"demo", reference};
    args.insert(args.end(), options.begin(), options.end());
    ASSERT_EQ(Aviwrite(args).exitCode, 0);
    const std::string killed = In("killed.avi");
    // This becomes a background job, since the script has to watch the file grow and kill the
    // process. It waits for 40000000 bytes; a 640x480 frame has 614400, so that is roughly 60
    // frames of the 20 s, enough to repair and far from the end.
    std::string command = "$AVIWRITE demo " + ShellQuote(killed);
    for (const std::string& option : options) command += " " + ShellQuote(option);
    // Killed once a few dozen frames are on the disk.
    const CommandResult run = Shell(command + " & pid=$!; while [ $(stat -c %s " + ShellQuote(killed) +
                                    " 2>/dev/null || echo 0) -lt 40000000 ]; do sleep 0.01; done; kill -KILL $pid; "
                                    "wait $pid; echo $?");
    // A shell reports a process killed by a signal as 128 plus its number, and SIGKILL is 9. Any
    // other value would mean that the recording ended by itself, and there would be nothing to
    // repair.
    ASSERT_EQ(run.out, "137\n") << "killed by SIGKILL";
    EXPECT_FALSE(realreaders::ProbeStreams(killed).ok) << "no reader opens a file cut short";

    // A copy whose properties record has a flipped byte: repaired all the same, without them, and said so.
    std::vector<std::uint8_t> damaged = ReadAll(killed);
    // The record is found by its closing mark, searched for in the first 600000 bytes, which the
    // file exceeds many times over. The byte flipped is the one directly in front of the mark.
    const std::string magic = "AVIWPROP";
    const auto record = std::search(damaged.begin(), damaged.begin() + 600000, magic.begin(), magic.end());
    ASSERT_NE(record, damaged.begin() + 600000) << "the properties record ends the header reserve";
    *(record - 1) ^= 0x20;
    const std::string flipped = In("flipped.avi");
    ASSERT_TRUE(testfiles::WriteFile(flipped, damaged));

    // The dry run comes first, on the file still unrepaired. That the real repair then succeeds is
    // also a sign that the dry run left the file as it was.
    const CommandResult dry = Aviwrite({"repair", killed, "--dry-run"});
    ASSERT_EQ(dry.exitCode, 0) << dry.err;
    EXPECT_NE(dry.out.find("would repair"), std::string::npos) << dry.out;
    const CommandResult repaired = Aviwrite({"repair", killed});
    ASSERT_EQ(repaired.exitCode, 0) << repaired.err;
    EXPECT_EQ(repaired.out.find("left out"), std::string::npos) << repaired.out;
    ExpectDecodesCleanly(killed);
    const realreaders::ProbeResult probe = realreaders::ProbeStreams(killed), closed = realreaders::ProbeStreams(reference);
    ASSERT_TRUE(probe.ok && closed.ok) << probe.error << closed.error;
    EXPECT_EQ(probe.streams.at(0).sampleAspectRatio, "16:15");
    // Compares with the recording that was closed normally, so a tag that repair adds, drops or
    // words differently is noticed and not just a missing title.
    EXPECT_EQ(probe.tags, closed.tags);
    EXPECT_EQ(probe.tags.count("title") != 0 ? probe.tags.at("title") : "", "Caf\xC3\xA9");
    const CommandResult withoutThem = Aviwrite({"repair", flipped});
    ASSERT_EQ(withoutThem.exitCode, 0) << withoutThem.err;
    EXPECT_NE(withoutThem.out.find("pixel aspect ratio and tags are left out: their record is damaged"), std::string::npos)
        << withoutThem.out;
    EXPECT_EQ(VideoPacketMd5s(flipped), VideoPacketMd5s(killed)) << "every frame all the same";
    EXPECT_EQ(realreaders::ProbeStreams(flipped).tags.count("title"), 0u);
    const std::vector<std::string> kept = VideoPacketMd5s(killed);
    const std::vector<std::string> all = VideoPacketMd5s(reference);
    ASSERT_GT(kept.size(), 10u);
    // Needed by the comparison below as well: std::equal with three iterators reads as many
    // elements from the second range as the first one has, so that range must not be the shorter.
    ASSERT_LT(kept.size(), all.size());
    EXPECT_TRUE(std::equal(kept.begin(), kept.end(), all.begin())) << "the first frames, unchanged";

    // Repair refuses what it cannot repair, with a message of its own, and changes nothing.
    const CommandResult again = Aviwrite({"repair", killed});
    EXPECT_EQ(again.exitCode, 1);
    EXPECT_NE(again.err.find("already complete"), std::string::npos) << again.err;
    const std::string other = In("other.avi");
    ASSERT_TRUE(testfiles::WriteFile(other, std::vector<std::uint8_t>(400000, 7)));
    const CommandResult refused = Aviwrite({"repair", other});
    EXPECT_EQ(refused.exitCode, 1);
    EXPECT_NE(refused.err.find("no recovery record"), std::string::npos) << refused.err;
    EXPECT_EQ(ReadAll(other), std::vector<std::uint8_t>(400000, 7));
}

#else

// No size is given, so this also exercises the demo's default. 21 s at 30000/1001 a second come to
// 629 frames of 1280 * 720 * 2 = 1843200 bytes, about 1.16 GB, and 629 * 1601.6 gives the 1007406
// sample frames.
TEST_F(CliTest, RecordingPastTheFirstSegment) {
    // About 1.16 GB of 720p frames: past the first RIFF segment's limit of about 1 GB.
    const std::string out = In("long.avi");
    const CommandResult run = Aviwrite({"demo", out, "--seconds", "21"});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_NE(run.out.find("629 frames, 1007406 audio samples"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("2 segments"), std::string::npos) << run.out;

    const riffcheck::AviFile file = riffcheck::ReadAvi(out);
    EXPECT_EQ(file.segments.size(), 2u);
    const std::vector<std::string> problems = riffcheck::ValidateAvi(file);
    EXPECT_TRUE(problems.empty()) << riffcheck::JoinProblems(problems);
    const realreaders::ProbeResult probe = realreaders::ProbeStreams(out);
    ASSERT_TRUE(probe.ok) << probe.error;
    ASSERT_NE(StreamOf(probe, "video"), nullptr);
    EXPECT_EQ(StreamOf(probe, "video")->nbReadPackets, 629);
    EXPECT_EQ(DecodedAudioSamples(out, 2), 1007406);
    ExpectDecodesCleanly(out);
    const CommandResult check = Aviwrite({"check", out});
    EXPECT_EQ(check.exitCode, 0) << check.out << check.err;
    EXPECT_NE(check.out.find("whole AVI file, 2 segments"), std::string::npos) << check.out;
}

// 24 s at 25 a second are 600 frames of 1843200 bytes, about 1.1 GB and just past the point where
// ffmpeg opens a second segment; 24 * 48000 gives 1152000 sample frames. The file shows that check
// follows another writer's layout across segments too.
TEST_F(CliTest, CheckFindsAnFfmpegFileOfSeveralSegmentsWhole) {
    // ffmpeg starts a new segment at 1 GB, and stores idx1 offsets from the "movi" list.
    const std::string out = In("ffmpeg.avi");
    Ffmpeg({"-f", "lavfi", "-i", "testsrc=size=1280x720:rate=25", "-f", "lavfi", "-i", "sine=sample_rate=48000", "-t",
            "24", "-c:v", "rawvideo", "-pix_fmt", "yuyv422", "-c:a", "pcm_s16le", out});
    const CommandResult check = Aviwrite({"check", out});
    EXPECT_EQ(check.exitCode, 0) << check.out << check.err;
    EXPECT_NE(check.out.find("whole AVI file, 2 segments"), std::string::npos) << check.out;
    EXPECT_NE(check.out.find("600 frames"), std::string::npos) << check.out;
    EXPECT_NE(check.out.find("1152000 sample frames"), std::string::npos) << check.out;
}

#endif

}  // namespace
