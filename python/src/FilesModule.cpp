// aviwriter._files: check() and repair() through the library's read layer, as `aviwrite check --json` and
// `aviwrite repair` run them. It links the internal library, whose symbols it keeps to itself, so that the
// shared library loaded beside it for the writer stays the only one the process sees.
#include <pybind11/pybind11.h>

#include <string>

#include "Commands.h"
#include "RepairCommand.h"

namespace py = pybind11;

namespace {

// The names are the first element of the tuple that repair() returns, so changing one changes what
// Python callers compare against. The switch has no default, which lets a compiler that warns
// about unhandled enumerators point here when a status is added.
const char* StatusName(AVIWriter::RepairStatus inStatus) {
    switch (inStatus) {
        case AVIWriter::RepairStatus::kRepaired: return "repaired";
        case AVIWriter::RepairStatus::kWouldRepair: return "would_repair";
        case AVIWriter::RepairStatus::kCannotOpen: return "cannot_open";
        case AVIWriter::RepairStatus::kCannotWrite: return "cannot_write";
        case AVIWriter::RepairStatus::kAlreadyComplete: return "already_complete";
        case AVIWriter::RepairStatus::kPlayableAsItIs: return "playable_as_it_is";
        case AVIWriter::RepairStatus::kNoRecord: return "no_record";
        case AVIWriter::RepairStatus::kDamagedRecord: return "damaged_record";
        case AVIWriter::RepairStatus::kUnsuitableRecord: return "unsuitable_record";
        case AVIWriter::RepairStatus::kDamagedFirstBlock: return "damaged_first_block";
        case AVIWriter::RepairStatus::kNewerRecord: return "newer_record";
        case AVIWriter::RepairStatus::kTruncatedFirstBlock: return "truncated_first_block";
        case AVIWriter::RepairStatus::kWriteFailed: return "write_failed";
    }
    // Reached only by a value outside the cases above; without it such a value would run off the
    // end of the function, which is undefined behaviour.
    return "unknown";
}

}  // namespace

// The name must match the extension's file name, since Python looks for the init function
// PyInit__files in it.
PYBIND11_MODULE(_files, m) {
    m.doc() = "The file tools behind aviwriter.check and aviwriter.repair; import aviwriter instead.";

    m.def(
        "check",
        [](const std::string& inPath, bool inData) {
            aviwrite::CheckOptions options;
            options.file = inPath;
            options.json = true;
            options.data = inData;
            aviwrite::CheckOutcome outcome;
            {
                // Other Python threads run while the file is read, so nothing in this block may
                // touch a Python object. inPath is pybind11's own std::string copy and stays
                // valid. The lock is retaken at the closing brace, also when Check throws, before
                // the exception is turned into a Python one.
                py::gil_scoped_release release;
                outcome = aviwrite::Check(options);
            }
            // Building the tuple needs the lock again, and the text is decoded as UTF-8: invalid
            // bytes would raise UnicodeDecodeError.
            return py::make_tuple(outcome.status, outcome.text);
        },
        py::arg("path"), py::arg("data") = false,
        "(status, JSON text) of `aviwrite check --json [--data]`: 0 whole, 1 damaged or cut short, 2 neither AVI nor WAV.");

    m.def(
        "repair",
        [](const std::string& inPath, bool inDryRun) {
            // Declared outside the block below so that it outlives the unlocked section and can be
            // converted with the lock held.
            AVIWriter::RepairResult result;
            {
                py::gil_scoped_release release;
                result = aviwrite::Repair(inPath, inDryRun);
            }
            const AVIWriter::RepairSummary& s = result.summary;
            // Filled whatever the status is, so a refused repair gives the same keys as a
            // successful one.
            py::dict summary;
            summary["frames"] = s.videoFrames;
            summary["audio_chunks"] = s.audioChunks;
            summary["audio_sample_frames"] = s.audioSampleFrames;
            summary["segments"] = s.segments;
            summary["kept_bytes"] = s.keptBytes;
            summary["discarded_bytes"] = s.discardedBytes;
            summary["original_length"] = s.originalLength;
            summary["repaired_length"] = s.repairedLength;
            summary["chunk_checksums"] = s.chunkChecksums;
            summary["torn_chunk"] = s.tornChunk;
            return py::make_tuple(StatusName(result.status), aviwrite::RefusalText(result), summary);
        },
        py::arg("path"), py::arg("dry_run") = false,
        "(status, refusal text, summary) of `aviwrite repair [--dry-run]`.");
}
