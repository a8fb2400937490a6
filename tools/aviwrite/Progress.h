// The progress line shown on a terminal during long work, and the one-line summary at the end.
#pragma once

#include <cstdint>
#include <string>

#include "Recording.h"

namespace aviwrite {

class Progress {
public:
    // Shown only when inEnabled (standard error is a terminal and --quiet is off).
    Progress(bool inEnabled, std::uint64_t inTotalFrames);
    ~Progress();
    // Redraws the line at most a few times a second.
    void Update(const Recording& inRecording);
    // Erases the line, so that a message or the summary starts on a clean line.
    void Clear();

private:
    bool mEnabled;
    bool mShown = false;
    std::uint64_t mTotalFrames;  // 0 when not known
    double mLastDraw = -1;
};

// "OUT: 300 frames, 480480 audio samples, 553.4 MB (553385984 bytes), 1 segment, 0.6 s, 922.3 MB/s"
std::string SummaryLine(const std::string& inPath, const Totals& inTotals);

}  // namespace aviwrite
