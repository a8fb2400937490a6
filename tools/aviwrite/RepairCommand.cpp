// `aviwrite repair`: completes a recording that was cut short before Close, in place.
#include "RepairCommand.h"

#include <cstdio>
#include <string>

#include "Commands.h"
#include "CheckReport.h"
#include "Numbers.h"
#include "avi/ReadWindow.h"
#include "avi/Recovery.h"

namespace aviwrite {
namespace {

// Each text continues a sentence that starts with the file's name or with "it", so a new one must
// begin with a verb. kRepaired and kWouldRepair are not refusals; callers sort them out first, and
// the default would misdescribe them.
const char* Refusal(AVIWriter::RepairStatus inStatus) {
    switch (inStatus) {
        case AVIWriter::RepairStatus::kCannotOpen: return "cannot be opened or read";
        case AVIWriter::RepairStatus::kCannotWrite: return "cannot be opened for writing";
        case AVIWriter::RepairStatus::kAlreadyComplete: return "is already complete: `aviwrite check` calls it whole";
        case AVIWriter::RepairStatus::kPlayableAsItIs:
            return "is damaged behind a whole header whose indexes locate every chunk: readers play it as it is, "
                   "and cutting it back to what its data region holds would make it worse";
        case AVIWriter::RepairStatus::kNoRecord: return "carries no recovery record: it was not written by this library";
        case AVIWriter::RepairStatus::kDamagedRecord: return "has a damaged recovery record (its checksum does not match)";
        case AVIWriter::RepairStatus::kUnsuitableRecord: return "has a recovery record that Init would have refused";
        case AVIWriter::RepairStatus::kDamagedFirstBlock:
            return "has a damaged first block: its \"movi\" list header is not the writer's";
        case AVIWriter::RepairStatus::kNewerRecord: return "was written by a newer version of the library";
        case AVIWriter::RepairStatus::kTruncatedFirstBlock: return "ends inside its first block: nothing to recover";
        case AVIWriter::RepairStatus::kWriteFailed: return "could not be completed: a write failed part way";
        default: return "cannot be repaired";
    }
}

std::string Kept(const AVIWriter::RepairSummary& inSummary) {
    return std::to_string(inSummary.videoFrames) + " frames, " + std::to_string(inSummary.audioSampleFrames) +
           " audio sample frames in " + std::to_string(inSummary.segments) + " segment" +
           (inSummary.segments == 1 ? "" : "s");
}

// A dry run that repair would carry out, once the file can be written if it cannot be now.
bool Repairable(const AVIWriter::RepairResult& inDry) {
    return inDry.status == AVIWriter::RepairStatus::kWouldRepair || inDry.status == AVIWriter::RepairStatus::kCannotWrite;
}

// Meant for a result that Repairable has accepted; for another status the promise to keep the
// frames would be wrong.
std::string WouldKeep(const AVIWriter::RepairResult& inDry) {
    return "`aviwrite repair` would keep " + Kept(inDry.summary) +
           (inDry.status == AVIWriter::RepairStatus::kCannotWrite ? " once it can be written" : "");
}

// "possible" is fixed to true, so this too is only for results Repairable accepts. The values are
// numbers and booleans, which need no escaping.
std::string RepairJson(const AVIWriter::RepairResult& inDry) {
    return "{\"possible\":true,\"frames\":" + std::to_string(inDry.summary.videoFrames) + ",\"sampleFrames\":" +
           std::to_string(inDry.summary.audioSampleFrames) + ",\"segments\":" + std::to_string(inDry.summary.segments) +
           ",\"discardedBytes\":" + std::to_string(inDry.summary.discardedBytes) + ",\"writable\":" +
           (inDry.status == AVIWriter::RepairStatus::kCannotWrite ? "false" : "true") + "}";
}

}  // namespace

// recordFault is read only for kUnsuitableRecord, where it tells which part of the description is
// at fault.
std::string RefusalText(const AVIWriter::RepairResult& inResult) {
    std::string text = Refusal(inResult.status);
    if (inResult.status == AVIWriter::RepairStatus::kUnsuitableRecord)
        text += std::string(": ") + AVIWriter::DescriptionFaultText(inResult.recordFault);
    return text;
}

// The two callbacks share seen: the first checks the file and keeps the report, the second answers
// from that report without reading again. The second therefore depends on the first having run,
// and neither may be kept beyond this call, since seen ends with it.
AVIWriter::RepairResult Repair(const std::string& inPath, bool inDryRun) {
    FileReport seen;
    return AVIWriter::RepairRecording(
        quillon::FromUTF8(inPath), inDryRun,
        [&seen](AVIWriter::ReadSource& ioFile) {
            seen = CheckSource(ioFile);
            return seen.state == FileReport::State::kWhole;
        },
        [&seen](AVIWriter::ReadSource&) { return seen.playableByIndexes; });
}

// Gives 0 for a whole file, 1 for a damaged or cut one and 2 for one that cannot be read or is no
// recording. It asks Repair for dry runs only, and prints nothing itself.
CheckOutcome Check(const CheckOptions& inOptions) {
    FileReport report = CheckFile(inOptions.file);
    // A file of ours whose structure holds: its chunks' data is what --data reads.
    if (inOptions.data && report.format == "AVI" && report.state == FileReport::State::kWhole)
        AVIWriter::VerifyChunkData(quillon::FromUTF8(inOptions.file), report);
    CheckOutcome outcome;
    // Takes both wordings and uses the one the options ask for. The report is a parameter because
    // the case without a header passes an altered copy.
    auto say = [&](const FileReport& inReport, const std::string& inLine, const std::string& inJson) {
        outcome.text = inOptions.json ? ReportJson(inOptions.file, inReport, inJson) : DescribeReport(inOptions.file, inReport, inLine);
    };
    switch (report.state) {
        case FileReport::State::kWhole: outcome.status = 0; break;
        case FileReport::State::kDamaged:
        case FileReport::State::kCut: {
            // Set before the breaks below, so a file that is not AVI, or that repair refuses,
            // still ends as damaged, with the plain report at the end.
            outcome.status = 1;
            // A recording of ours whose header region or end did not all land: repair can complete it.
            if (report.format != "AVI") break;
            const AVIWriter::RepairResult dry = Repair(inOptions.file, true);
            // Handled apart from other refusals, because here leaving the file alone is the better
            // outcome and the user should be told so; the others get the report without a word on
            // repair.
            if (dry.status == AVIWriter::RepairStatus::kPlayableAsItIs) {
                // The damage is reported; the file stays as it is, which readers play.
                say(report, "`aviwrite repair` leaves it as it is: it " + RefusalText(dry),
                    "{\"possible\":false,\"reason\":" + JsonString(RefusalText(dry)) + "}");
                return outcome;
            }
            if (!Repairable(dry)) break;
            say(report, WouldKeep(dry), RepairJson(dry));
            return outcome;
        }
        case FileReport::State::kUnreadable: outcome.status = 2; break;
        case FileReport::State::kNotRiff:
        case FileReport::State::kNoHeader: {
            // Without a header it may be a recording cut short: what would repair keep?
            const AVIWriter::RepairResult dry = Repair(inOptions.file, true);
            // With no recovery record, or no way to read the file, nothing suggests a recording,
            // so the first report stands and the status is 2.
            if (dry.status == AVIWriter::RepairStatus::kNoRecord || dry.status == AVIWriter::RepairStatus::kCannotOpen) {
                outcome.status = 2;
                break;
            }
            // The other results count as a recording cut short, so even a file first reported as
            // kNotRiff is described as one lacking its header. The change is made on a copy.
            FileReport cut = report;
            cut.state = FileReport::State::kNoHeader;
            outcome.status = 1;
            // Checking needs no write access: a file repair could not open for writing is judged alike.
            if (Repairable(dry)) {
                say(cut, WouldKeep(dry), RepairJson(dry));
            } else {
                say(cut, "`aviwrite repair` cannot complete it: it " + RefusalText(dry),
                    "{\"possible\":false,\"reason\":" + JsonString(RefusalText(dry)) + "}");
            }
            return outcome;
        }
    }
    // Only plain text goes to the error stream, with the program's name in front. JSON takes the
    // other branch whatever the status, so a script finds its report in the same place each time.
    if (outcome.status == 2 && !inOptions.json) {
        outcome.text = "aviwrite: " + DescribeReport(inOptions.file, report, "");
        outcome.toError = true;
    } else {
        say(report, "", "");
    }
    return outcome;
}

int RunCheck(const CheckOptions& inOptions) {
    const CheckOutcome outcome = Check(inOptions);
    // fputs rather than printf: the text contains the file's name, and a percent sign in it must
    // not be read as a format.
    std::fputs(outcome.text.c_str(), outcome.toError ? stderr : stdout);
    return outcome.status;
}

// Either prints a summary or throws. A file that is already complete also ends in the throw,
// although Check gives such a file 0.
void RunRepair(const RepairOptions& inOptions) {
    const AVIWriter::RepairResult result = Repair(inOptions.file, inOptions.dryRun);
    // "left unchanged" is dropped for kWriteFailed alone, since by then writing had begun.
    if (result.status != AVIWriter::RepairStatus::kRepaired && result.status != AVIWriter::RepairStatus::kWouldRepair)
        throw Failure(inOptions.file + " " + RefusalText(result) + (result.status == AVIWriter::RepairStatus::kWriteFailed ? "" : "; left unchanged"));
    const AVIWriter::RepairSummary& summary = result.summary;
    // %llu requires unsigned long long exactly, and the 64-bit types behind the counts differ
    // between platforms, hence the casts.
    std::printf("%s%s: %llu frames, %llu audio chunks (%llu sample frames) in %u segment%s; %llu bytes kept, %llu "
                "discarded%s\n",
                inOptions.dryRun ? "would repair " : "repaired ", inOptions.file.c_str(),
                static_cast<unsigned long long>(summary.videoFrames), static_cast<unsigned long long>(summary.audioChunks),
                static_cast<unsigned long long>(summary.audioSampleFrames), summary.segments,
                summary.segments == 1 ? "" : "s", static_cast<unsigned long long>(summary.keptBytes),
                static_cast<unsigned long long>(summary.discardedBytes),
                inOptions.dryRun ? " (dry run: nothing changed)" : "");
    // The frames are kept either way; what the host added is lost only with its record.
    if (summary.properties == AVIWriter::RecordState::kDamaged || summary.properties == AVIWriter::RecordState::kNewer)
        std::printf("its pixel aspect ratio and tags are left out: their record %s\n",
                    summary.properties == AVIWriter::RecordState::kDamaged ? "is damaged"
                                                                            : "was written by a newer version of the library");
}

}  // namespace aviwrite
