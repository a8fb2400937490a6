// `aviwrite repair`: completes a recording that was cut short before Close, in place.
#include <cstdio>
#include <string>

#include "Commands.h"
#include "FileCheck.h"
#include "Numbers.h"
#include "avi/Recovery.h"

namespace aviwrite {
namespace {

// Each text is the rest of a sentence, so the caller puts the file name or "it" in front. The two
// statuses that stand for success are sorted out by the callers before they ask for a text.
const char* Refusal(AVIWriter::RepairStatus inStatus) {
    switch (inStatus) {
        case AVIWriter::RepairStatus::kCannotOpen: return "cannot be opened or read";
        case AVIWriter::RepairStatus::kCannotWrite: return "cannot be opened for writing";
        case AVIWriter::RepairStatus::kAlreadyComplete: return "is already complete: its header is written";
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

// The refusal in words, the record's fault named.
std::string RefusalText(const AVIWriter::RepairResult& inResult) {
    std::string text = Refusal(inResult.status);
    // This is the one status for which recordFault is looked up; the others are fully told by
    // their fixed text.
    if (inResult.status == AVIWriter::RepairStatus::kUnsuitableRecord)
        text += std::string(": ") + AVIWriter::DescriptionFaultText(inResult.recordFault);
    return text;
}

std::string Kept(const AVIWriter::RepairSummary& inSummary) {
    return std::to_string(inSummary.videoFrames) + " frames, " + std::to_string(inSummary.audioSampleFrames) +
           " audio sample frames in " + std::to_string(inSummary.segments) + " segment" +
           (inSummary.segments == 1 ? "" : "s");
}

}  // namespace

// Builds the answer without printing it. The status is 0 for a whole file, 1 for a damaged, cut or
// headerless recording and 2 for a file that cannot be read or recognised.
CheckOutcome Check(const CheckOptions& inOptions) {
    const FileReport report = CheckFile(inOptions.file);
    CheckOutcome outcome;
    // Stores the report in the form the options ask for. Callers supply the extra part in both
    // forms, and just one of them is used.
    auto say = [&](const FileReport& inReport, const std::string& inLine, const std::string& inJson) {
        outcome.text = inOptions.json ? ReportJson(inOptions.file, inReport, inJson) : DescribeReport(inOptions.file, inReport, inLine);
    };
    switch (report.state) {
        case FileReport::State::kWhole: outcome.status = 0; break;
        case FileReport::State::kDamaged:
        case FileReport::State::kCut: outcome.status = 1; break;
        case FileReport::State::kUnreadable: outcome.status = 2; break;
        case FileReport::State::kNotRiff:
        case FileReport::State::kNoHeader: {
            // Without a header it may be a recording cut short: what would repair keep?
            const AVIWriter::RepairResult dry = AVIWriter::RepairRecording(quillon::FromUTF8(inOptions.file), true);
            // With no recovery record nothing marks the file as a recording cut short, so the
            // original report is used and handled below the switch.
            if (dry.status == AVIWriter::RepairStatus::kNoRecord || dry.status == AVIWriter::RepairStatus::kCannotOpen) {
                outcome.status = 2;
                break;
            }
            // A file that does not even start as RIFF but has a recovery record is a recording
            // without its header, so a copy of the report is relabelled. The original is const and
            // keeps its state.
            FileReport cut = report;
            cut.state = FileReport::State::kNoHeader;
            outcome.status = 1;
            // Checking needs no write access: a file repair could not open for writing is judged alike.
            if (dry.status == AVIWriter::RepairStatus::kWouldRepair || dry.status == AVIWriter::RepairStatus::kCannotWrite) {
                const char* unwritable = dry.status == AVIWriter::RepairStatus::kCannotWrite ? " once it can be written" : "";
                say(cut, "`aviwrite repair` would keep " + Kept(dry.summary) + unwritable,
                    "{\"possible\":true,\"frames\":" + std::to_string(dry.summary.videoFrames) + ",\"sampleFrames\":" +
                        std::to_string(dry.summary.audioSampleFrames) + ",\"segments\":" + std::to_string(dry.summary.segments) +
                        ",\"discardedBytes\":" + std::to_string(dry.summary.discardedBytes) +
                        ",\"writable\":" + (*unwritable != 0 ? "false" : "true") + "}");
            } else {
                // The reason goes through JsonString because a refusal text can itself contain
                // quotation marks, as the one about the "movi" list does.
                say(cut, "`aviwrite repair` cannot complete it: it " + RefusalText(dry),
                    "{\"possible\":false,\"reason\":" + JsonString(RefusalText(dry)) + "}");
            }
            // Returns directly: the code after the switch would replace this text with the plain
            // report.
            return outcome;
        }
    }
    // In plain text, status 2 is an error message for standard error. With JSON the report stays
    // on standard output, so a program reading it gets an object whatever the status.
    if (outcome.status == 2 && !inOptions.json) {
        outcome.text = "aviwrite: " + DescribeReport(inOptions.file, report, "");
        outcome.toError = true;
    } else {
        say(report, "", "");
    }
    return outcome;
}

// The returned value is the check's status, meant to be handed on by the caller. fputs adds no
// newline, so the text has to carry its own.
int RunCheck(const CheckOptions& inOptions) {
    const CheckOutcome outcome = Check(inOptions);
    std::fputs(outcome.text.c_str(), outcome.toError ? stderr : stdout);
    return outcome.status;
}

// Success prints one line and returns; each refusal leaves as a Failure. A dry run goes through
// the same call and reports the same figures.
void RunRepair(const RepairOptions& inOptions) {
    const AVIWriter::RepairResult result = AVIWriter::RepairRecording(quillon::FromUTF8(inOptions.file), inOptions.dryRun);
    // kRepaired and kWouldRepair are the two good outcomes. The words "left unchanged" are held
    // back after a failed write, since part of the repair may already be in the file.
    if (result.status != AVIWriter::RepairStatus::kRepaired && result.status != AVIWriter::RepairStatus::kWouldRepair)
        throw Failure(inOptions.file + " " + RefusalText(result) + (result.status == AVIWriter::RepairStatus::kWriteFailed ? "" : "; left unchanged"));
    const AVIWriter::RepairSummary& summary = result.summary;
    // The casts make the arguments match %llu on platforms where the 64-bit type is unsigned long.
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
