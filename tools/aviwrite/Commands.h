// The two commands and their options as the command line fills them in.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace aviwrite {

struct CommonOptions {
    std::string output;
    bool force = false;
    bool quiet = false;
    std::int64_t alignment = 4096;
    std::int64_t chunkSeconds = 1;
    double syncEvery = 0;
    std::string aspect;   // the pixel aspect ratio W:H; empty: none stated
    std::string title;    // tags; empty: none
    std::string comment;
};

struct OutputSetup;
// The options both commands share, checked, into the output's description.
void ApplyCommonOptions(const CommonOptions& inOptions, OutputSetup& outSetup);

struct DemoOptions : CommonOptions {
    std::string size = "1280x720";
    std::string rate = "30000/1001";
    double seconds = 10;
    std::int64_t frames = -1;  // -1: from --seconds
    std::string fourcc = "YUY2";
    bool noAudio = false;
    bool audioOnly = false;
    std::string sampleFormat = "s16";
    std::int64_t channels = 2;
    std::int64_t audioRate = 48000;
    double toneHertz = 1000;
};

struct MuxOptions : CommonOptions {
    std::vector<std::string> frames;  // frame files, one directory or one pattern
    std::string raw;                  // a raw frame stream; "-" is standard input
    std::string audio;                // a WAV file
    std::string fourcc;               // empty: from the frame files' type
    std::string size;                 // empty: from the first JPEG frame
    std::string rate = "25";
    std::int64_t frameBytes = -1;   // -1: not given
    std::int64_t startNumber = -1;  // -1: the first of 0 to 4 that exists
};

struct RepairOptions {
    std::string file;
    bool dryRun = false;
};

struct CheckOptions {
    std::string file;
    bool json = false;
    bool data = false;  // verify every chunk's checksum too
};

// Each writes its file and prints the summary; a Failure reports what went wrong.
void RunDemo(const DemoOptions& inOptions);
void RunMux(const MuxOptions& inOptions);
// Completes a recording cut short before Close; a Failure when it cannot (the file is then unchanged).
// Part of aviwrite-repair, not of aviwrite.
void RunRepair(const RepairOptions& inOptions);
// Says whether a file is whole, and if not what is wrong or what repair would keep. The exit status:
// 0 whole, 1 damaged or cut short, 2 not an AVI or WAV file. Part of aviwrite-repair.
int RunCheck(const CheckOptions& inOptions);
// The same without printing: its status and its one line, meant for standard error when toError.
struct CheckOutcome {
    int status = 2;
    std::string text;
    bool toError = false;
};
CheckOutcome Check(const CheckOptions& inOptions);

}  // namespace aviwrite
