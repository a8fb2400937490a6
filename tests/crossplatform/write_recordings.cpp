// write_recordings OUTDIR [--no-large]: writes every cross-platform recording into OUTDIR.
#include <cstdio>
#include <cstring>
#include <string>

#include "crossplatform/Recordings.h"

int main(int argc, char** argv) {
    // argv[2] is looked at only when argc is 3, and any other word there is refused rather than
    // ignored.
    if (argc < 2 || argc > 3 || (argc == 3 && std::strcmp(argv[2], "--no-large") != 0)) {
        std::fprintf(stderr, "usage: write_recordings OUTDIR [--no-large]\n");
        return 2;
    }
    const bool large = argc == 2;
    int failures = 0;
    for (const crossplatform::RecordingCase& recording : crossplatform::Recordings()) {
        if (recording.large && !large) continue;
        // A failed recording is reported and counted, and the loop goes on to the next; one
        // failure is enough for exit code 1.
        const std::string problem = crossplatform::WriteRecording(recording, argv[1]);
        if (!problem.empty()) {
            std::fprintf(stderr, "%s: %s\n", recording.FileName().c_str(), problem.c_str());
            ++failures;
        }
    }
    return failures == 0 ? 0 : 1;
}
