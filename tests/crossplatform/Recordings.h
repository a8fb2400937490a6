// The recordings both platforms write for the byte-for-byte comparison: one table, one way to write them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace crossplatform {

struct RecordingCase {
    std::string name;  // file name without extension
    bool video = true;
    bool audio = false;
    std::uint32_t alignment = 4096;
    std::uint32_t blockSize = 4096;  // fixed through the stand-in's override, whatever the disk reports
    unsigned frames = 0;
    std::uint32_t frameBytes = 0;  // first frame; each next one is frameStep bytes longer
    std::uint32_t frameStep = 0;
    unsigned channels = 2;
    unsigned bytesPerSample = 2;
    bool floatSamples = false;
    float audioRate = 48000.0f;
    std::uint32_t audioPerCall = 0;  // bytes per WriteAudio, one call after each frame (or `calls` in WAV mode)
    unsigned calls = 0;              // WAV mode: number of WriteAudio calls
    std::uint32_t tailBytes = 0;     // one last, odd WriteAudio before Close
    unsigned segments = 1;           // RIFF segments the file must have
    bool large = false;              // about a GiB: the segment rollover
    unsigned pixelAspectX = 0, pixelAspectY = 0;  // set before Init unless 0
    std::string title, comment, software;         // UTF-8 tags set before Init unless empty

    std::string FileName() const { return name + (video ? ".avi" : ".wav"); }
    std::uint64_t AudioBytes() const;
};

// Every recording, in a fixed order.
const std::vector<RecordingCase>& Recordings();

// Writes inRecording to inDir/FileName() through the exported class; an empty string or what failed.
std::string WriteRecording(const RecordingCase& inRecording, const std::string& inDir);

}  // namespace crossplatform
