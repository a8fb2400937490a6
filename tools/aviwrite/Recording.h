// One output file written through the library: Init from a description, aligned frame buffers, audio in
// pieces the writer accepts, failures turned into messages, and the closing summary.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Numbers.h"

namespace AVIWriter {
class AVIWriter;
}

namespace aviwrite {

struct AudioFormat {
    unsigned channels = 0;
    unsigned bytesPerSample = 0;  // of one channel's sample
    bool isFloat = false;
    std::uint32_t sampleRate = 0;
    std::uint32_t channelMask = 0;

    std::uint32_t FrameBytes() const { return channels * bytesPerSample; }
};

// Interleaved sample frames in the recording's audio format.
class AudioSource {
public:
    virtual ~AudioSource() = default;
    // Up to inMaxFrames sample frames into outData; the number given, 0 when there are no more.
    virtual std::size_t Read(unsigned char* outData, std::size_t inMaxFrames) = 0;
};

struct OutputSetup {
    std::string path;
    bool force = false;  // remove an existing file first
    bool hasVideo = true;
    std::uint32_t fourcc = 0;
    FrameSize size;
    FrameRate rate;
    bool hasAudio = false;
    AudioFormat audio;
    std::uint32_t alignment = 4096;
    std::uint32_t chunkSeconds = 1;
    double syncEvery = 0;  // seconds between flushes to the device; 0: never
    FrameRate pixelAspect{0, 0};  // width to height of a pixel; 0:0 when none is stated
    std::string title;            // UTF-8 tags; empty: not set
    std::string comment;
};

// A host frame buffer as the writer wants it (AVIWriter::FrameBufferBytes), where the writer frames the
// chunk in place.
class FrameBuffer {
public:
    explicit FrameBuffer(std::uint32_t inAlignment);
    // Room for a frame of inFrameBytes; the content is not kept when the buffer grows.
    void Reserve(std::uint32_t inFrameBytes);
    unsigned char* Data() const { return mData.get(); }
    // Room for a frame of inFrameBytes as it stands.
    bool Holds(std::uint32_t inFrameBytes) const;
    // The smallest buffer size the writer accepts for a frame of inFrameBytes.
    std::uint32_t BufferBytesFor(std::uint32_t inFrameBytes) const;

private:
    struct Free {
        void operator()(unsigned char* inBlock) const;
    };
    std::uint32_t mAlignment;
    std::uint32_t mCapacity = 0;
    std::unique_ptr<unsigned char, Free> mData;
};

// Frames larger than this are refused before they reach the writer (a segment holds about 1 GB).
constexpr std::uint32_t kMaxFrameBytes = 256u << 20;

struct Totals {
    std::uint64_t frames = 0;
    std::uint64_t audioFrames = 0;  // sample frames
    std::uint64_t fileBytes = 0;
    unsigned segments = 0;
    double seconds = 0;  // wall-clock time from Init to the end of Close
};

class Recording {
public:
    // Checks the description, removes an existing file only with inSetup.force, and creates the file.
    explicit Recording(const OutputSetup& inSetup);
    ~Recording();
    Recording(const Recording&) = delete;
    Recording& operator=(const Recording&) = delete;

    // Writes the frame of inFrameBytes at the start of ioBuffer; the buffer's tail is overwritten.
    void WriteFrame(FrameBuffer& ioBuffer, std::uint32_t inFrameBytes);
    // Whole sample frames, any amount: split into calls the writer's staging can take.
    void WriteAudio(const unsigned char* inData, std::size_t inBytes);
    // Sample frames to have written once inFrames video frames are in: audio up to those frames' end time.
    std::uint64_t AudioDueAfter(std::uint64_t inFrames) const;
    // Audio from inSource until inUpTo sample frames are written in all, or the source runs dry.
    void PassAudioUpTo(std::uint64_t inUpTo, AudioSource& inSource);

    // Completes the file and reports what is in it.
    Totals Close();
    // After a failure part way: closes the file as far as it got and says how far that was.
    std::string CloseAfterFailure();

    std::uint64_t Frames() const { return mFrames; }
    std::uint64_t AudioFrames() const { return mAudioFrames; }
    std::uint64_t BytesPassed() const { return mBytesPassed; }
    double ElapsedSeconds() const;
    const OutputSetup& Setup() const { return mSetup; }

private:
    void Init();
    void SyncIfDue();
    // Why the writer's last call failed, as it says.
    std::string WriteFailureText() const;
    // After a failed Close: what the file on disk holds, read back.
    std::string WhatTheFileHolds() const;

    OutputSetup mSetup;
    std::unique_ptr<AVIWriter::AVIWriter> mWriter;
    bool mOpen = false;
    std::size_t mAudioPieceFrames = 0;  // the most one WriteAudio call passes on
    std::vector<unsigned char> mAudioScratch;
    std::uint64_t mFrames = 0;
    std::uint64_t mAudioFrames = 0;
    std::uint64_t mBytesPassed = 0;
    std::int64_t mStartNanos = 0;
    double mLastSync = 0;
};

// Sample frames due once inFrames video frames of a recording of inSetup are in.
std::uint64_t AudioDueAfter(const OutputSetup& inSetup, std::uint64_t inFrames);

// "1 frame", "2 frames".
std::string Count(std::uint64_t inCount, const std::string& inNoun);

// Top-level RIFF chunks of a file: the segments of an AVI file (1 for a WAV file).
unsigned CountRiffSegments(const std::string& inPath);

}  // namespace aviwrite
