// `aviwrite check`'s words for a file's report: one paragraph for people, or one JSON object for
// scripts. The reading and the verdicts are the read layer's (avi/FileCheck.h).
#include "CheckReport.h"

#include <cstdio>

#include "PosixSource.h"

namespace aviwrite {

// Turns the result of checking one file into text for people or JSON for scripts. CheckFile opens
// the path and passes the source to the read layer; a path that does not open gives a
// default-built report. DescribeReport and ReportJson then work from that report alone, without
// touching the file again, and both choose what to print by its state. The caller supplies the
// repair text ready-made, and an empty one is left out. The small helpers between them each return
// a phrase, often an empty one, which is simply appended.
FileReport CheckFile(const std::string& inPath) {
    PosixSource source(inPath);
    if (!source.Open()) return FileReport{};
    return AVIWriter::CheckSource(source);
}

// Returns the text in quotes, ready to be placed in an object. Bytes from 0x80 up pass through
// unchanged, so the result is valid UTF-8 only where the text is.
std::string JsonString(const std::string& inText) {
    std::string out = "\"";
    for (const char c : inText) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (static_cast<unsigned char>(c) < 0x20) {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\u%04x", c);
            out += hex;
        } else {
            out += c;
        }
    }
    return out + "\"";
}

namespace {

// Adds an s for any count but 1, zero included: "1 segment", "0 segments". It suits only words
// with a regular plural.
std::string Count(std::uint64_t inCount, const char* inThing) {
    return std::to_string(inCount) + " " + inThing + (inCount == 1 ? "" : "s");
}

std::string PixelAspect(const FileReport& inReport) {
    // A zero here means that the file states no pixel aspect. The empty result lets Streams append
    // it without asking.
    if (inReport.pixelAspectX == 0) return "";
    return ", pixel aspect " + std::to_string(inReport.pixelAspectX) + ":" + std::to_string(inReport.pixelAspectY) +
           " (frame " + std::to_string(inReport.frameAspectX) + ":" + std::to_string(inReport.frameAspectY) + ")";
}

// A file's text on a terminal: control characters as \xNN, so that a tag cannot move the cursor.
std::string Printable(const std::string& inText) {
    std::string out;
    for (const char c : inText) {
        const auto byte = static_cast<unsigned char>(c);
        // Bytes from 0x80 up stay as they are, so UTF-8 letters remain readable, while an escape
        // byte comes out as \x1B. Backslashes are not doubled, so the text cannot be turned back
        // exactly.
        if (byte < 0x20 || byte == 0x7F) {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02X", byte);
            out += hex;
        } else {
            out += c;
        }
    }
    return out;
}

// An empty text marks the first tag, which gets the heading; later ones get a comma. Without tags
// nothing is returned, not even the heading, so the result can follow the stream text directly.
std::string Tags(const FileReport& inReport) {
    std::string text;
    for (const FileReport::Tag& tag : inReport.tags)
        text += (text.empty() ? "; tags: " : ", ") + tag.name + " \"" + Printable(tag.text) + "\"";
    return text;
}

std::string Streams(const FileReport& inReport) {
    std::string text;
    if (inReport.hasVideo)
        text += "video " + inReport.videoCodec + " " + std::to_string(inReport.width) + "x" + std::to_string(inReport.height) +
                (inReport.topDown ? " top-down" : "") + " at " + std::to_string(inReport.rate) + "/" +
                std::to_string(inReport.scale) + ": " + std::to_string(inReport.videoFrames) + " frames" +
                PixelAspect(inReport);
    if (inReport.hasAudio) {
        if (!text.empty()) text += "; ";
        // The samples flag decides what is counted: with it set, the bit depth and the number of
        // sample frames are shown; otherwise there is no depth and the length is given in bytes.
        text += "audio " + Count(inReport.channels, "channel") + ", " + std::to_string(inReport.sampleRate) + " Hz, " +
                (inReport.samples ? std::to_string(inReport.bitsPerSample) + "-bit " : std::string()) + inReport.audioFormat +
                (inReport.extensible ? " (extensible)" : "") + ": " +
                (inReport.samples ? std::to_string(inReport.audioSamples) + " sample frames" : Count(inReport.audioBytes, "byte"));
    }
    return text;
}

// What the check followed in a whole AVI file.
std::string Followed(const FileReport& inReport) {
    // Gathers only the indexes the file has, so that the sentence claims no check of an absent
    // one.
    std::vector<std::string> indexes;
    if (inReport.hasStdIndexes) indexes.push_back("standard index");
    if (inReport.hasIdx1) indexes.push_back("idx1");
    if (inReport.hasSuperIndexes) indexes.push_back("super index");
    std::string text = "every size field holds";
    // The first entry is tested before the last, so a single index still gets ", every ". All
    // three read "every standard index, idx1 and super index entry lands on its chunk"; with none
    // the sentence goes straight on to the header counts.
    for (std::size_t i = 0; i < indexes.size(); ++i)
        text += (i == 0 ? ", every " : i + 1 == indexes.size() ? " and " : ", ") + indexes[i];
    return text + (indexes.empty() ? "" : " entry lands on its chunk") + " and the header counts agree";
}

// What of the streams lies whole inside a file cut short.
std::string Survivors(const FileReport& inReport) {
    // A stream that is declared but has nothing whole is still named, as "0 frames". The fallback
    // sentence is used only when the report has neither stream.
    std::string text;
    if (inReport.hasVideo) text = std::to_string(inReport.videoFrames) + " frames";
    if (inReport.hasAudio)
        text += (text.empty() ? "" : " and ") + std::to_string(inReport.audioSamples) + " audio sample frames";
    return text.empty() ? "no stream's data lies whole inside it" : text + " lie whole inside it";
}

// These words are the "state" values that scripts read. Mind the pair that looks swapped: kCut
// gives "truncated", while "cut" stands for kNoHeader.
const char* StateName(FileReport::State inState) {
    switch (inState) {
        case FileReport::State::kWhole: return "whole";
        case FileReport::State::kDamaged: return "damaged";
        case FileReport::State::kCut: return "truncated";
        case FileReport::State::kNoHeader: return "cut";
        case FileReport::State::kNotRiff: return "not-avi";
        // Leaves the switch for the return below it, which also catches a value outside the
        // enumeration. With no default label, compilers can warn when a new state is not handled.
        case FileReport::State::kUnreadable: break;
    }
    return "unreadable";
}

}  // namespace

// Each branch returns complete text ending in a newline. The repair line is used only for damaged
// and cut files; for the other states it is ignored.
std::string DescribeReport(const std::string& inPath, const FileReport& inReport, const std::string& inRepairLine) {
    switch (inReport.state) {
        case FileReport::State::kWhole:
        {
            std::string text = inPath + ": whole " + inReport.format + " file, " + Count(inReport.segments, "segment") + "; " +
                               Streams(inReport) + Tags(inReport) +
                               (inReport.format == "AVI" ? "; " + Followed(inReport) : "");
            for (const std::string& remark : inReport.remarks) text += "; remark: " + remark;
            return text + "\n";
        }
        case FileReport::State::kDamaged:
            return inPath + ": damaged " + inReport.format + " file: " + inReport.fault +
                   (inRepairLine.empty() ? "" : "; " + inRepairLine) + "\n";
        case FileReport::State::kCut:
            return inPath + ": cut short " + inReport.format + " file, its header there and its end missing: " +
                   inReport.fault + "; " + Survivors(inReport) + (inRepairLine.empty() ? "" : "; " + inRepairLine) + "\n";
        case FileReport::State::kNoHeader:
            return inPath + ": cut short before its header was written" + (inRepairLine.empty() ? "" : "; " + inRepairLine) +
                   "\n";
        case FileReport::State::kNotRiff:
            // In this state the format field is used only to tell RF64 from everything else that
            // is not read.
            if (inReport.format == "RF64") return inPath + ": an RF64 file; RF64 is not read\n";
            return inPath + ": not a RIFF AVI or WAVE file\n";
        case FileReport::State::kUnreadable: break;
    }
    return inPath + ": cannot be opened as a regular file\n";
}

// Builds the object on one line, since control characters inside strings are escaped. inRepairJson
// goes in as it stands, so it must already be valid JSON.
std::string ReportJson(const std::string& inPath, const FileReport& inReport, const std::string& inRepairJson) {
    std::string json = "{\"file\":" + JsonString(inPath) + ",\"state\":\"" + StateName(inReport.state) + "\"";
    // Empty fields are left out rather than written as empty strings, so a reader of the JSON has
    // to expect missing keys.
    if (!inReport.format.empty()) json += ",\"format\":" + JsonString(inReport.format);
    if (!inReport.fault.empty()) json += ",\"fault\":" + JsonString(inReport.fault);
    // Of a file cut short, what lies whole inside it.
    if (inReport.state == FileReport::State::kWhole || inReport.state == FileReport::State::kDamaged ||
        inReport.state == FileReport::State::kCut) {
        json += ",\"segments\":" + std::to_string(inReport.segments);
        // Within the video object, topDown appears only when true, and the two aspects appear
        // together or not at all.
        if (inReport.hasVideo)
            json += ",\"video\":{\"codec\":" + JsonString(inReport.videoCodec) + ",\"width\":" + std::to_string(inReport.width) +
                    ",\"height\":" + std::to_string(inReport.height) + (inReport.topDown ? ",\"topDown\":true" : "") +
                    ",\"rate\":" + std::to_string(inReport.rate) +
                    ",\"scale\":" + std::to_string(inReport.scale) + ",\"frames\":" + std::to_string(inReport.videoFrames) +
                    (inReport.pixelAspectX == 0
                         ? std::string()
                         : ",\"pixelAspect\":\"" + std::to_string(inReport.pixelAspectX) + ":" +
                               std::to_string(inReport.pixelAspectY) + "\",\"frameAspect\":\"" +
                               std::to_string(inReport.frameAspectX) + ":" + std::to_string(inReport.frameAspectY) + "\"") +
                    "}";
        // Unlike the text form, this always gives bits, sample frames and bytes, whether or not
        // the audio counts in samples.
        if (inReport.hasAudio)
            json += ",\"audio\":{\"format\":" + JsonString(inReport.audioFormat) + ",\"channels\":" +
                    std::to_string(inReport.channels) + ",\"sampleRate\":" +
                    std::to_string(inReport.sampleRate) + ",\"bits\":" + std::to_string(inReport.bitsPerSample) +
                    ",\"float\":" + (inReport.isFloat ? "true" : "false") + ",\"sampleFrames\":" +
                    std::to_string(inReport.audioSamples) + ",\"bytes\":" + std::to_string(inReport.audioBytes) + "}";
        // Tag text goes through JsonString and not Printable, so a script gets the control
        // characters back when it parses the string.
        if (!inReport.tags.empty()) {
            json += ",\"tags\":[";
            for (std::size_t i = 0; i < inReport.tags.size(); ++i)
                json += std::string(i == 0 ? "" : ",") + "{\"name\":" + JsonString(inReport.tags[i].name) +
                        ",\"text\":" + JsonString(inReport.tags[i].text) + "}";
            json += "]";
        }
        if (!inReport.remarks.empty()) {
            json += ",\"remarks\":[";
            for (std::size_t i = 0; i < inReport.remarks.size(); ++i) json += (i == 0 ? "" : ",") + JsonString(inReport.remarks[i]);
            json += "]";
        }
    }
    // Outside the state test above, so a repair result is added for any state, including a file
    // cut before its header.
    if (!inRepairJson.empty()) json += ",\"repair\":" + inRepairJson;
    return json + "}\n";
}

}  // namespace aviwrite

