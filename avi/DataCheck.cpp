// The check of a file's chunk data: every chunk held to the checksum its recording stored behind it,
// by repair's own walk.
#include <string>

#include "avi/FileCheck.h"
#include "avi/Recovery.h"

namespace AVIWriter {

void VerifyChunkData(const quillon::UTF16String& inPath, FileReport& ioReport) {
    // The walk repair makes, over the whole file: it stops at the first chunk whose checksum fails.
    const RepairResult walk = RepairRecording(inPath, true, [](ReadSource&) { return false; });
    const RepairSummary& summary = walk.summary;
    // Only a walk that repair would carry out (once the file can be written) read every chunk.
    const bool walked = walk.status == RepairStatus::kWouldRepair || walk.status == RepairStatus::kCannotWrite;
    if (!walked || !summary.chunkChecksums) {
        ioReport.remarks.push_back("its chunks carry no checksums to verify");
        return;
    }
    if (summary.tornChunk != 0) {
        ioReport.state = FileReport::State::kDamaged;
        const char id[5] = {static_cast<char>(summary.tornChunkId), static_cast<char>(summary.tornChunkId >> 8),
                            static_cast<char>(summary.tornChunkId >> 16), static_cast<char>(summary.tornChunkId >> 24), 0};
        const bool video = std::string(id) == "00db";
        ioReport.fault = "at offset " + std::to_string(summary.tornChunk) + ": the data of \"" + id + "\" chunk " +
                         std::to_string(video ? summary.videoFrames : summary.audioChunks) + " (counted from 0 in its stream)" +
                         " does not match its checksum: it did not land whole";
        return;
    }
    ioReport.remarks.push_back("the checksums of its " + std::to_string(summary.videoFrames + summary.audioChunks) +
                               " chunks hold");
}

}  // namespace AVIWriter
