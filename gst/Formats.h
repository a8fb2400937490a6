// What the caps of a pad tell the writer: the video stream's FourCC, size and rate, the audio
// stream's format record. The caps these functions take are the ones the pad templates allow.
#pragma once

#include <cstddef>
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
    // Raw video: each plane's rows as the file takes them (tight, one plane behind the other), and where
    // GStreamer's own layout for the caps puts them (its rows padded to 4 bytes).
    int gstFormat = 0;  // GstVideoFormat
    unsigned planes = 0;
    std::uint32_t rowBytes[4] = {};
    std::uint32_t rows[4] = {};
    std::size_t gstOffset[4] = {};
    int gstStride[4] = {};
    std::size_t gstFrameBytes = 0;
    // The caps' pixel aspect ratio; 1/1 when they give none.
    int parN = 1;
    int parD = 1;

    // True when GStreamer's layout is the file's: frames go to the file as they come.
    bool GstLayoutIsTight() const;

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

// The video stream the caps describe. False with outWhy saying what the file cannot describe.
bool VideoFormatFromCaps(const GstCaps* inCaps, VideoFormat& outFormat, std::string& outWhy);

// The audio stream the caps describe. False with outWhy saying what the file cannot describe.
bool AudioFormatFromCaps(const GstCaps* inCaps, AudioFormat& outFormat, std::string& outWhy);

}  // namespace aviwritersink
