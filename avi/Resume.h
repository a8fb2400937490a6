// What repair found in a recording cut short, as the writer takes it to carry on to Close.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "avi/Recorder.h"
#include "avi/RecoveryRecord.h"
#include "platform/Sink.h"

namespace AVIWriter {

// One RIFF segment as far as it reached the disk.
struct FoundSegment {
    std::uint64_t start = 0;       // its "RIFF" FourCC
    std::uint64_t moviFourCC = 0;  // its "movi" list type
    std::vector<IndexEntry> video, audio;
    std::uint64_t dataEnd = 0;     // behind its last whole chunk: where the finishing structures go
    // Finished segments only: the places of their standard indexes and the end of the last of them.
    std::uint64_t videoIndex = 0, audioIndex = 0;
    // A place kept as zeros after a failed write, or an index whose filler did not land: written again.
    bool videoIndexZeroed = false, audioIndexZeroed = false;
    std::uint64_t legacyIndex = 0;  // the first segment's "idx1" whose filler did not land whole (0: none)
    std::uint64_t indexEnd = 0;
};

struct ResumePoint {
    quillon::UTF16String path;
    std::unique_ptr<Sink> file;        // the file walked, for unbuffered writing; the writer takes it over
    StreamDescription description;     // checked, with the block size the volume takes now
    RecordingProperties properties;    // the host's, from their record; none when it did not hold
    std::vector<FoundSegment> segments;  // every one but the last is finished
    std::uint64_t tailStart = 0;       // the block the tail begins at
    const unsigned char* tail = nullptr;  // aligned: the kept bytes of that block, then fillers
    std::uint32_t tailBytes = 0;       // up to the next unit boundary
};

}  // namespace AVIWriter
