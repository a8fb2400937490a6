// `aviwrite mux`: ready-made frames (frame files or a raw stream) and a WAV file into one AVI file,
// the audio interleaved by time as a capture host passes it.
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <memory>

#include "Commands.h"
#include "FrameSource.h"
#include "Numbers.h"
#include "Progress.h"
#include "ReadAhead.h"
#include "Recording.h"
#include "WavReader.h"

namespace aviwrite {

namespace {

// Returns the extension without its dot, so a/B.JPG gives "jpg". A dot in a directory name does
// not count: shots.d/one has no extension.
std::string LowerExtension(const std::string& inPath) {
    const std::size_t dot = inPath.find_last_of('.');
    const std::size_t slash = inPath.find_last_of('/');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return "";
    std::string extension = inPath.substr(dot + 1);
    std::transform(extension.begin(), extension.end(), extension.begin(),
                   [](unsigned char c) { return std::tolower(c); });
    return extension;
}

// Where the frames come from: the frame files in order, or the raw stream.
class VideoInput {
public:
    VideoInput(std::vector<std::string> inFiles, std::uint32_t inMaxBytes, std::string inLimitText,
               std::uint64_t inExactBytes, bool inJpeg, FrameSize inSize)
        : mFiles(std::move(inFiles)),
          mMaxBytes(inMaxBytes),
          mLimitText(std::move(inLimitText)),
          mExactBytes(inExactBytes),
          mJpeg(inJpeg),
          mSize(inSize) {}
    VideoInput(const std::string& inRawPath, std::uint32_t inFrameBytes)
        : mRaw(std::make_unique<RawFrameReader>(inRawPath, inFrameBytes)), mRawFrameBytes(inFrameBytes) {}

    // For a raw pipe this is 0, meaning unknown.
    std::uint64_t TotalFrames() const { return mRaw ? mRaw->TotalFrames() : mFiles.size(); }

    // The next frame into ioBuffer and its size; false at the end.
    bool Next(FrameBuffer& ioBuffer, std::uint32_t& outBytes) {
        if (mRaw) {
            outBytes = mRawFrameBytes;
            return mRaw->Next(ioBuffer);
        }
        if (mNext == mFiles.size()) return false;
        const std::string& path = mFiles[mNext++];
        outBytes = ReadFrameFile(path, ioBuffer, mMaxBytes, mLimitText);
        if (mJpeg) CheckJpegFrame(ioBuffer.Data(), outBytes, path, mSize);
        if (mExactBytes != 0 && outBytes != mExactBytes)
            throw Failure("the frame file " + path + " has " + std::to_string(outBytes) + " bytes, not the " +
                          std::to_string(mExactBytes) + " of " + mLimitText);
        return true;
    }

private:
    std::vector<std::string> mFiles;
    std::size_t mNext = 0;
    std::uint32_t mMaxBytes = 0;
    std::string mLimitText;
    std::uint64_t mExactBytes = 0;
    bool mJpeg = false;  // each file is checked to be a whole JPEG of the stream's size
    FrameSize mSize;
    std::unique_ptr<RawFrameReader> mRaw;
    std::uint32_t mRawFrameBytes = 0;
};

}  // namespace

void RunMux(const MuxOptions& inOptions) {
    OutputSetup setup;
    ApplyCommonOptions(inOptions, setup);
    setup.rate = ParseRate(inOptions.rate, "--rate");
    const bool raw = !inOptions.raw.empty();
    if (raw && !inOptions.frames.empty()) throw Failure("give frame files or --raw, not both");

    std::vector<std::string> files;
    if (!raw) files = ListFrameFiles(inOptions.frames, inOptions.startNumber);
    const std::string extension = raw ? "" : LowerExtension(files.front());
    const bool jpeg = extension == "jpg" || extension == "jpeg";

    if (!inOptions.fourcc.empty()) {
        setup.fourcc = ParseFourCC(inOptions.fourcc, "--fourcc");
    } else if (jpeg) {
        setup.fourcc = ParseFourCC("MJPG", "--fourcc");
    } else if (raw) {
        setup.fourcc = ParseFourCC("YUY2", "--fourcc");
    } else {
        throw Failure("--fourcc is needed for frame files like " + files.front());
    }
    const std::string fourcc = FourCCText(setup.fourcc);
    // JPEG files, or frames said to be JPEG, are checked one by one as they are read.
    const bool jpegFrames = !raw && (jpeg || fourcc == "MJPG");
    if (!inOptions.size.empty()) {
        setup.size = ParseSize(inOptions.size, "--size");
    } else if (!(jpeg && JpegFrameSize(files.front(), setup.size))) {
        throw Failure("--size is needed (WxH): it cannot be read from the frames");
    }
    const std::string sizeText = std::to_string(setup.size.width) + "x" + std::to_string(setup.size.height);
    const std::uint64_t fixedBytes = UncompressedFrameBytes(setup.fourcc, setup.size);

    std::unique_ptr<VideoInput> video;
    if (raw) {
        std::uint64_t frameBytes = inOptions.frameBytes != -1 ? std::uint64_t(inOptions.frameBytes) : fixedBytes;
        if (frameBytes == 0) throw Failure("--frame-bytes is needed for raw " + fourcc + " frames");
        if (fixedBytes != 0 && frameBytes != fixedBytes)
            throw Failure("--frame-bytes " + std::to_string(frameBytes) + " does not match a " + sizeText + " " +
                          fourcc + " frame, which has " + std::to_string(fixedBytes) + " bytes");
        if (frameBytes > kMaxFrameBytes) throw Failure("a " + sizeText + " " + fourcc + " frame is too large");
        video = std::make_unique<VideoInput>(inOptions.raw, static_cast<std::uint32_t>(frameBytes));
    } else if (inOptions.frameBytes != -1) {
        video = std::make_unique<VideoInput>(files, static_cast<std::uint32_t>(inOptions.frameBytes),
                                             "--frame-bytes " + std::to_string(inOptions.frameBytes), 0, jpegFrames, setup.size);
    } else if (fixedBytes != 0) {
        video = std::make_unique<VideoInput>(
            files, static_cast<std::uint32_t>(std::min<std::uint64_t>(fixedBytes, kMaxFrameBytes)),
            "a " + sizeText + " " + fourcc + " frame", fixedBytes, jpegFrames, setup.size);
    } else {
        // A compressed frame above four bytes a pixel is not a frame of this size.
        const std::uint64_t limit = std::min<std::uint64_t>(
            std::uint64_t(setup.size.width) * std::uint64_t(setup.size.height) * 4 + 65536, kMaxFrameBytes);
        video = std::make_unique<VideoInput>(
            files, static_cast<std::uint32_t>(limit),
            "a " + sizeText + " frame may take (" + std::to_string(limit) + " bytes; --frame-bytes raises it)", 0,
            jpegFrames, setup.size);
    }

    std::unique_ptr<WavReader> wav;
    if (!inOptions.audio.empty()) {
        wav = std::make_unique<WavReader>(inOptions.audio);
        setup.hasAudio = true;
        setup.audio = wav->Format();
    }

    // Frames and their audio are read ahead while the writer writes. At most a second of audio a step:
    // the audio of a long gap between frames comes in steps of its own.
    const std::uint32_t sampleBytes = setup.audio.FrameBytes();
    const std::uint64_t totalFrames = video->TotalFrames();
    std::uint64_t framesRead = 0, audioRead = 0, audioDue = 0;
    bool audioDry = wav == nullptr;
    ReadAhead ahead(kReadAheadSteps, setup.alignment, [&](Step& ioStep) {
        if (audioDry || audioRead >= audioDue) {
            if (!video->Next(ioStep.buffer, ioStep.frameBytes)) return false;
            ioStep.hasFrame = true;
            if (!audioDry) audioDue = AudioDueAfter(setup, ++framesRead);
        }
        if (!audioDry)
            audioDry = !ReadAudioUpTo(*wav, std::min<std::uint64_t>(audioDue, audioRead + setup.audio.sampleRate),
                                      sampleBytes, audioRead, ioStep.audio);
        return true;
    });

    // The first frame is read before the file exists: a bad or missing first frame creates nothing.
    Step* step = ahead.Next();
    if (step == nullptr)
        throw Failure("no frames in " + (inOptions.raw == "-" ? std::string("standard input") : inOptions.raw));

    Recording recording(setup);
    Progress progress(!inOptions.quiet && ::isatty(STDERR_FILENO), totalFrames);
    try {
        do {
            if (step->hasFrame) recording.WriteFrame(step->buffer, step->frameBytes);
            if (!step->audio.empty()) recording.WriteAudio(step->audio.data(), step->audio.size());
            progress.Update(recording);
        } while ((step = ahead.Next()) != nullptr);
        // Audio that outlasts the video follows the last frame; the read-ahead has stopped.
        if (wav) recording.PassAudioUpTo(wav->TotalFrames(), *wav);
    } catch (const Failure& failure) {
        progress.Clear();
        throw Failure(failure.what() + recording.CloseAfterFailure());
    }
    const Totals totals = recording.Close();
    progress.Clear();
    if (!inOptions.quiet) std::printf("%s\n", SummaryLine(setup.path, totals).c_str());
}

}  // namespace aviwrite
