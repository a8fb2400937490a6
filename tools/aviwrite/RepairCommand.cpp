// `aviwrite repair`: completes a recording that was cut short before Close, in place.
#include <cstdio>
#include <string>

#include "Commands.h"
#include "Numbers.h"
#include "avi/Recovery.h"

namespace aviwrite {
namespace {

const char* Refusal(AVIWriter::RepairStatus inStatus) {
    switch (inStatus) {
        case AVIWriter::RepairStatus::kCannotOpen: return "cannot be opened or read";
        case AVIWriter::RepairStatus::kAlreadyComplete: return "is already complete: its header is written";
        case AVIWriter::RepairStatus::kNoRecord: return "carries no recovery record: it was not written by this library";
        case AVIWriter::RepairStatus::kDamagedRecord: return "has a damaged recovery record (its checksum does not match)";
        case AVIWriter::RepairStatus::kNewerRecord: return "was written by a newer version of the library";
        case AVIWriter::RepairStatus::kTruncatedFirstBlock: return "ends inside its first block: nothing to recover";
        case AVIWriter::RepairStatus::kWriteFailed: return "could not be completed: a write failed part way";
        default: return "cannot be repaired";
    }
}

}  // namespace

void RunRepair(const RepairOptions& inOptions) {
    const AVIWriter::RepairResult result = AVIWriter::RepairRecording(quillon::FromUTF8(inOptions.file), inOptions.dryRun);
    if (result.status != AVIWriter::RepairStatus::kRepaired && result.status != AVIWriter::RepairStatus::kWouldRepair)
        throw Failure(inOptions.file + " " + Refusal(result.status) + (result.status == AVIWriter::RepairStatus::kWriteFailed ? "" : "; left unchanged"));
    const AVIWriter::RepairSummary& summary = result.summary;
    std::printf("%s%s: %llu frames, %llu audio chunks (%llu sample frames) in %u segment%s; %llu bytes kept, %llu "
                "discarded%s\n",
                inOptions.dryRun ? "would repair " : "repaired ", inOptions.file.c_str(),
                static_cast<unsigned long long>(summary.videoFrames), static_cast<unsigned long long>(summary.audioChunks),
                static_cast<unsigned long long>(summary.audioSampleFrames), summary.segments,
                summary.segments == 1 ? "" : "s", static_cast<unsigned long long>(summary.keptBytes),
                static_cast<unsigned long long>(summary.discardedBytes),
                inOptions.dryRun ? " (dry run: nothing changed)" : "");
}

}  // namespace aviwrite
