// Completing a recording that was cut short (a crash, a kill, a power loss) before Close: the data
// region is walked from the first block's recovery record and finished by the writer's own Close.
#pragma once

#include <cstdint>

#include "avi/StreamCheck.h"
#include "quillon/String.h"

namespace AVIWriter {

enum class RepairStatus {
    kRepaired,            // the file is complete now
    kWouldRepair,         // dry run: nothing was changed
    kCannotOpen,          // the file cannot be opened or read
    kCannotWrite,         // the file reads as repairable but cannot be opened for writing
    kAlreadyComplete,     // the header region is written: Close ran
    kNoRecord,            // no recovery record where the first block belongs
    kDamagedRecord,       // the record's checksum does not hold
    kUnsuitableRecord,    // its fields describe streams Init would have refused (see recordFault)
    kDamagedFirstBlock,   // the first block's "movi" list header is not the writer's
    kNewerRecord,         // written by a later version of the library
    kTruncatedFirstBlock, // the file ends inside the recovery record
    kWriteFailed,         // finishing the file failed part way; the file is as far as it got
};

struct RepairSummary {
    std::uint32_t segments = 0;            // segments of the repaired file
    std::uint64_t videoFrames = 0;
    std::uint64_t audioChunks = 0;
    std::uint64_t audioSampleFrames = 0;
    std::uint64_t keptBytes = 0;           // from the start of the file to the end of the last whole chunk
    std::uint64_t discardedBytes = 0;      // behind it: a partly written chunk, replaced by the indexes
    std::uint64_t originalLength = 0;
    std::uint64_t repairedLength = 0;      // 0 in a dry run
};

struct RepairResult {
    RepairStatus status = RepairStatus::kCannotOpen;
    DescriptionFault recordFault = DescriptionFault::kNone;  // with kUnsuitableRecord
    RepairSummary summary;
};

// Repairs inPath in place (inDryRun: only reports, after the same checks). No byte of a kept chunk
// changes; a file that is complete, carries no valid record or whose first block is damaged is refused
// and left untouched. The file is untrusted: time and memory stay proportional to its length.
RepairResult RepairRecording(const quillon::UTF16String& inPath, bool inDryRun);

}  // namespace AVIWriter
