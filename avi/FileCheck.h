// Judging a file: what a finished AVI or WAV file holds, and whether every structure in it lands where
// it says. The file is untrusted input: every field is held against the file before it is followed.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "quillon/String.h"

namespace AVIWriter {

class ReadSource;

struct FileReport {
    enum class State {
        kWhole,     // every structure holds
        kDamaged,   // a structure does not: fault names the first
        kCut,       // the header is there, the end is missing (a partial copy): fault says where it ends,
                    // the counts are of what lies whole before that
        kNoHeader,  // no RIFF header where one belongs, and zeros there: a recording cut short
        kNotRiff,   // neither a RIFF AVI nor a RIFF WAVE file (format "RF64" for an RF64 file)
        kUnreadable,
    };
    State state = State::kUnreadable;
    std::string format;  // "AVI" or "WAVE"
    std::string fault;   // the first fault: offset, structure, field
    // What a whole file does differently from this library and readers accept, one sentence each.
    std::vector<std::string> remarks;
    std::uint64_t length = 0;
    unsigned segments = 0;
    bool hasVideo = false;
    std::string videoCodec;  // the FourCC, or "uncompressed RGB"
    std::uint32_t width = 0, height = 0, rate = 0, scale = 0;
    bool topDown = false;    // a negative biHeight
    std::uint64_t videoFrames = 0;
    // From the video's "vprp": the frame's shape and the pixel's that follows from it; 0:0 without one.
    std::uint32_t frameAspectX = 0, frameAspectY = 0, pixelAspectX = 0, pixelAspectY = 0;
    // The "INFO" list's tags in file order: name as readers show it ("title", or the chunk id), text.
    struct Tag {
        std::string name, text;
    };
    std::vector<Tag> tags;
    bool hasAudio = false;
    std::string audioFormat;  // as readers name it: "PCM", "IEEE float", "MP3" ...
    bool extensible = false;  // WAVEFORMATEXTENSIBLE
    bool samples = false;     // a format of whole samples (PCM, float, A-law, mu-law): bits and sample frames count
    std::uint32_t channels = 0, sampleRate = 0, bitsPerSample = 0, blockAlign = 0;
    bool isFloat = false;
    std::uint64_t audioSamples = 0;  // sample frames
    std::uint64_t audioBytes = 0;
    // Damaged behind a whole header region whose indexes locate every chunk: readers play it as it is.
    bool playableByIndexes = false;
    // Which indexes the file has, for the sentence of a whole file.
    bool hasStdIndexes = false, hasIdx1 = false, hasSuperIndexes = false;
};

// The report of the file ioSource reads.
FileReport CheckSource(ReadSource& ioSource);

// The check of the chunks' data (avi/DataCheck.cpp, beside repair's walk): every chunk of the AVI file
// at inPath read and held to its checksum. A torn chunk makes the report damaged (fault names it);
// otherwise a remark says whether the checksums hold or the file carries none.
void VerifyChunkData(const quillon::UTF16String& inPath, FileReport& ioReport);

}  // namespace AVIWriter
