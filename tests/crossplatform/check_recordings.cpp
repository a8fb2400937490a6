// check_recordings DIR_A DIR_B: every recording found in DIR_A must be valid to the test reader, show the
// shape its table entry asks for, and have exactly the bytes of the same recording in DIR_B.
#include <cstdio>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "crossplatform/Recordings.h"
#include "support/RiffReader.h"

namespace {

// The tags the entry asks for against the file's "INFO" list.
void CheckTags(const crossplatform::RecordingCase& inRecording, const riffcheck::InfoList& inInfo,
               std::vector<std::string>& ioProblems) {
    // The text members are references into inRecording, so nothing is copied and the array must
    // not outlive the entry.
    const struct {
        const char* id;
        const std::string& text;
    } wanted[] = {{"INAM", inRecording.title}, {"ICMT", inRecording.comment}, {"ISFT", inRecording.software}};
    // A tag the entry leaves empty is compared too, so text the file holds unasked is reported as
    // well as text it lacks.
    for (const auto& tag : wanted)
        if (inInfo.Text(tag.id) != tag.text)
            ioProblems.push_back(std::string("tag ") + tag.id + " '" + inInfo.Text(tag.id) + "', expected '" + tag.text + "'");
}

// The problems of one file against its table entry; empty when it is as asked.
std::vector<std::string> CheckShape(const crossplatform::RecordingCase& inRecording, const std::string& inPath) {
    std::vector<std::string> problems;
    if (inRecording.video) {
        const riffcheck::AviFile file = riffcheck::ReadAvi(inPath);
        // This assignment replaces the whole list, so it has to come before the checks below that
        // append to it.
        problems = riffcheck::ValidateAvi(file);
        if (file.segments.size() != inRecording.segments)
            problems.push_back(std::to_string(file.segments.size()) + " segments, expected " +
                               std::to_string(inRecording.segments));
        if (file.ChunksWithId("00db").size() != inRecording.frames)
            problems.push_back(std::to_string(file.ChunksWithId("00db").size()) + " frames, expected " +
                               std::to_string(inRecording.frames));
        // Only the total is compared, since the writer need not cut chunks where the calls ended.
        // For video_pcm_audio that is 60 * 7680 + 1332 = 462132 bytes.
        std::uint64_t audio = 0;
        for (const riffcheck::ChunkRef& chunk : file.ChunksWithId("01wb")) audio += chunk.size;
        if (audio != inRecording.AudioBytes())
            problems.push_back(std::to_string(audio) + " audio bytes, expected " + std::to_string(inRecording.AudioBytes()));
        // The empty() test guards streams[0]: a file without streams counts as having no vprp.
        const bool vprp = !file.streams.empty() && file.streams[0].vprp.present;
        if (vprp != (inRecording.pixelAspectX != 0))
            problems.push_back(vprp ? "a vprp nobody asked for" : "no vprp");
        CheckTags(inRecording, file.info, problems);
    } else {
        const riffcheck::WavFile file = riffcheck::ReadWav(inPath);
        problems = riffcheck::ValidateWav(file);
        // The size excludes the pad byte: wav_float expects 12 * 35280 + 3 = 423363, an odd
        // number.
        if (file.dataSize != inRecording.AudioBytes())
            problems.push_back(std::to_string(file.dataSize) + " audio bytes, expected " +
                               std::to_string(inRecording.AudioBytes()));
        CheckTags(inRecording, file.info, problems);
    }
    return problems;
}

// The offset of the first byte that differs, -1 when the files are the same, -2 when one cannot be read.
long long FirstDifference(const std::string& inA, const std::string& inB) {
    // Binary mode matters on Windows, where text mode would translate line ends and shift the
    // offsets.
    std::ifstream a(inA, std::ios::binary), b(inB, std::ios::binary);
    if (!a || !b) return -2;
    // Reading in 1 MiB pieces keeps memory use flat even for the rollover recording of about a
    // GiB.
    std::vector<char> bufferA(1 << 20), bufferB(1 << 20);
    long long offset = 0;
    for (;;) {
        a.read(bufferA.data(), static_cast<std::streamsize>(bufferA.size()));
        b.read(bufferB.data(), static_cast<std::streamsize>(bufferB.size()));
        // The last read usually comes up short and sets the stream's fail state, so the loop goes
        // by gcount() and not by the state.
        const std::streamsize gotA = a.gcount(), gotB = b.gcount();
        const std::streamsize common = gotA < gotB ? gotA : gotB;
        for (std::streamsize i = 0; i < common; ++i) {
            if (bufferA[i] != bufferB[i]) return offset + i;
        }
        // One file ended first and is a prefix of the other: lengths 10 and 12 with equal starts
        // give 10.
        if (gotA != gotB) return offset + common;
        // Both ended together. A length that is an exact multiple of the buffer takes one more
        // round to get here, and two empty files count as the same.
        if (gotA == 0) return -1;
        offset += gotA;
    }
}

}  // namespace

// Exit status: 0 when all is well, 1 when a recording has a problem, 2 for wrong usage.
int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: check_recordings DIR_A DIR_B\n");
        return 2;
    }
    int checked = 0, failed = 0;
    for (const crossplatform::RecordingCase& recording : crossplatform::Recordings()) {
        const std::string a = std::string(argv[1]) + "/" + recording.FileName();
        const std::string b = std::string(argv[2]) + "/" + recording.FileName();
        // Only DIR_A decides what is checked; a file absent from DIR_B alone surfaces as -2 from
        // FirstDifference.
        if (!std::ifstream(a)) {
            if (recording.large) continue;  // written only when asked for
            std::printf("%s: missing in %s\n", recording.FileName().c_str(), argv[1]);
            ++failed;
            continue;
        }
        ++checked;
        std::vector<std::string> problems;
        // An exception while reading becomes one more problem of this recording, so the byte
        // comparison and the remaining recordings still run.
        try {
            problems = CheckShape(recording, a);
        } catch (const std::exception& error) {
            problems.push_back(error.what());
        }
        const long long difference = FirstDifference(a, b);
        if (difference == -2) problems.push_back("cannot read " + b);
        if (difference >= 0) problems.push_back("differs from " + b + " from byte " + std::to_string(difference));
        std::printf("%s: %s\n", recording.FileName().c_str(), problems.empty() ? "valid, same bytes" : "FAILED");
        for (const std::string& problem : problems) std::printf("    %s\n", problem.c_str());
        if (!problems.empty()) ++failed;
    }
    std::printf("recordings checked: %d, with problems: %d\n", checked, failed);
    // A run that checked nothing is no success, even with no failure counted, as when each entry
    // is large and absent.
    return failed == 0 && checked > 0 ? 0 : 1;
}
