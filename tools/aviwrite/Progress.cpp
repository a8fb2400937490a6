// Formats progress and summary; the line is redrawn in place with a carriage return.
#include "Progress.h"

#include <cstdio>

namespace aviwrite {

namespace {

// Megabytes here are decimal, 1000000 bytes each, so 553385984 bytes read "553.4 MB".
std::string Megabytes(double inBytes) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f MB", inBytes / 1e6);
    return text;
}

// A duration of zero or less gives 0.0 MB/s instead of a division by zero.
std::string Rate(double inBytes, double inSeconds) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f MB/s", inSeconds > 0 ? inBytes / 1e6 / inSeconds : 0.0);
    return text;
}

}  // namespace

Progress::Progress(bool inEnabled, std::uint64_t inTotalFrames) : mEnabled(inEnabled), mTotalFrames(inTotalFrames) {}

Progress::~Progress() {
    Clear();
}

void Progress::Update(const Recording& inRecording) {
    if (!mEnabled) return;
    const double elapsed = inRecording.ElapsedSeconds();
    // mLastDraw starts at -1, so the first call draws at once; later calls wait until a quarter of
    // a second has passed since the last drawing.
    if (mLastDraw >= 0 && elapsed - mLastDraw < 0.25) return;
    mLastDraw = elapsed;
    const std::uint64_t frames = inRecording.Frames();
    const OutputSetup& setup = inRecording.Setup();
    std::string line;
    double seconds = 0;
    if (setup.hasVideo) {
        line = "frame " + std::to_string(frames);
        if (mTotalFrames > 0) line += "/" + std::to_string(mTotalFrames);
        // Converting to double first keeps the product out of integer arithmetic: 300 frames at
        // 30000/1001 give 300 * 1001 / 30000 = 10.01 seconds.
        seconds = double(frames) * setup.rate.den / setup.rate.num;
    } else {
        line = "audio";
        seconds = double(inRecording.AudioFrames()) / setup.audio.sampleRate;
    }
    char media[48];
    std::snprintf(media, sizeof media, "  %.1f s  ", seconds);
    line +=
        media + Megabytes(double(inRecording.BytesPassed())) + "  " + Rate(double(inRecording.BytesPassed()), elapsed);
    // The escape sequence erases from the cursor to the end of the line, so a shorter text leaves
    // no tail of the longer one before it.
    std::fprintf(stderr, "\r%s\033[K", line.c_str());
    std::fflush(stderr);
    mShown = true;
}

void Progress::Clear() {
    // Without a drawn line nothing is sent, so calling this again, as the destructor does after an
    // explicit call, has no effect.
    if (!mShown) return;
    std::fprintf(stderr, "\r\033[K");
    std::fflush(stderr);
    mShown = false;
}

std::string SummaryLine(const std::string& inPath, const Totals& inTotals) {
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%.1f s", inTotals.seconds);
    return inPath + ": " + Count(inTotals.frames, "frame") + ", " + Count(inTotals.audioFrames, "audio sample") + ", " +
           Megabytes(double(inTotals.fileBytes)) + " (" + std::to_string(inTotals.fileBytes) + " bytes), " +
           Count(inTotals.segments, "segment") + ", " + seconds + ", " +
           Rate(double(inTotals.fileBytes), inTotals.seconds);
}

}  // namespace aviwrite
