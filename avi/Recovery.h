// Completing a recording that was cut short (a crash, a kill, a power loss) before Close: the data
// region is walked from the first block's recovery record and finished by the writer's own Close.
#pragma once

#include <cstdint>
#include <functional>

#include "avi/StreamCheck.h"
#include "quillon/String.h"

namespace AVIWriter {

enum class RepairStatus {
    kRepaired,            // the file is complete now
    kWouldRepair,         // dry run: nothing was changed
    kCannotOpen,          // the file cannot be opened or read
    kCannotWrite,         // the file reads as repairable but cannot be opened for writing
    kAlreadyComplete,     // the file is whole: Close ran and everything it wrote landed
    kPlayableAsItIs,      // damaged behind a whole header whose indexes locate every chunk: left as it is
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
    bool chunkChecksums = false;           // the recording's chunks carry CRC-32C checksums
    std::uint64_t tornChunk = 0;           // header offset of the chunk whose checksum failed, where the walk
    std::uint32_t tornChunkId = 0;         // ended ("00db", "01wb"); 0 when none did
    // The host's pixel aspect ratio and tags: kept (kValid), none recorded (kMissing), or left out as
    // their record is damaged (kDamaged) or of a later version (kNewer); the frames are kept either way.
    RecordState properties = RecordState::kMissing;
};

struct RepairResult {
    RepairStatus status = RepairStatus::kCannotOpen;
    DescriptionFault recordFault = DescriptionFault::kNone;  // with kUnsuitableRecord
    RepairSummary summary;
};

class ReadSource;

// Whether a file that begins as a RIFF "AVI " file is whole, as `aviwrite check` judges it: read from
// the file repair opened, never through its path again.
using WholeFileTest = std::function<bool(ReadSource& ioFile)>;

// Repairs inPath in place (inDryRun: only reports, after the same checks). No byte of a kept chunk
// changes; a file that inIsWhole calls whole, that inIsPlayable (when given) says readers play as it
// stands, that carries no valid record or whose first block is damaged is refused and left untouched:
// repair never cuts a file readers play. A file whose header region landed only in part is completed like a
// cut recording. The file is untrusted: time and memory stay proportional to its length.
RepairResult RepairRecording(const quillon::UTF16String& inPath, bool inDryRun, const WholeFileTest& inIsWhole,
                             const WholeFileTest& inIsPlayable = nullptr);

}  // namespace AVIWriter
