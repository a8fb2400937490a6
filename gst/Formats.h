// What the caps of a pad tell the writer: the video stream's FourCC, size and rate, the audio
// stream's format record. The caps these functions take are the ones the pad templates allow.
#pragma once

#include <cstdint>
#include <string>

#include <gst/gst.h>

namespace aviwritersink {

struct VideoFormat {
    std::uint32_t fourcc = 0;
    int width = 0;
    int height = 0;
    int rate = 0;   // frames per `scale` seconds
    int scale = 0;
    // Raw video: the bytes of one frame, rows packed as AVI readers expect them; 0 for JPEG, whose
    // frames are as long as each buffer.
    std::uint32_t frameBytes = 0;

    bool operator==(const VideoFormat& inOther) const;
    bool operator!=(const VideoFormat& inOther) const { return !(*this == inOther); }
};

struct AudioFormat {
    unsigned channels = 0;
    std::uint32_t channelMask = 0;  // the speaker bits of the format record, 0 for unpositioned channels
    unsigned bytesPerSample = 0;    // of one channel
    bool isFloat = false;
    int rate = 0;
    unsigned char silence = 0;  // the byte that fills a sample of silence

    unsigned BytesPerFrame() const { return channels * bytesPerSample; }
    bool operator==(const AudioFormat& inOther) const;
    bool operator!=(const AudioFormat& inOther) const { return !(*this == inOther); }
};

// The FourCC as the little-endian word the file stores.
constexpr std::uint32_t FourCC(const char (&inText)[5]) {
    return std::uint32_t(std::uint8_t(inText[0])) | std::uint32_t(std::uint8_t(inText[1])) << 8 |
           std::uint32_t(std::uint8_t(inText[2])) << 16 | std::uint32_t(std::uint8_t(inText[3])) << 24;
}

// The video stream the caps describe. False with outWhy saying what the file cannot describe.
bool VideoFormatFromCaps(const GstCaps* inCaps, VideoFormat& outFormat, std::string& outWhy);

// The audio stream the caps describe. False with outWhy saying what the file cannot describe.
bool AudioFormatFromCaps(const GstCaps* inCaps, AudioFormat& outFormat, std::string& outWhy);

}  // namespace aviwritersink
