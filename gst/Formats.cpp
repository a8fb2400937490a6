// Caps to the stream descriptions the file's headers carry.
#include "Formats.h"

#include <gst/audio/audio.h>
#include <gst/video/video.h>

#include <initializer_list>

namespace aviwritersink {

namespace {

// Raw formats by the FourCC AVI readers know them by. Rows go to the file packed, top row first.
struct RawVideoMapping {
    GstVideoFormat format;
    std::uint32_t fourcc;
};
constexpr RawVideoMapping kRawVideo[] = {
    {GST_VIDEO_FORMAT_YUY2, GST_STR_FOURCC("YUY2")}, {GST_VIDEO_FORMAT_UYVY, GST_STR_FOURCC("UYVY")},
    {GST_VIDEO_FORMAT_I420, GST_STR_FOURCC("I420")}, {GST_VIDEO_FORMAT_YV12, GST_STR_FOURCC("YV12")},
    {GST_VIDEO_FORMAT_NV12, GST_STR_FOURCC("NV12")}, {GST_VIDEO_FORMAT_GRAY8, GST_STR_FOURCC("Y800")},
};

// The planes of a frame as the file takes them: rows packed, the chroma of odd sizes rounded up, a
// macropixel of the 4:2:2 formats whole. False for a format without a FourCC here.
bool TightPlanes(GstVideoFormat inFormat, std::uint64_t inWidth, std::uint64_t inHeight, VideoFormat& ioFormat) {
    // Both halves round up, so a width of 5 has 3 chroma samples a row and a height of 3 has 2
    // chroma rows.
    const std::uint64_t halfWidth = (inWidth + 1) / 2;
    const std::uint64_t halfHeight = (inHeight + 1) / 2;
    // Each list gives one value per plane, in file order. Entries past inPlanes keep what ioFormat
    // held before, so readers must stop at planes.
    auto set = [&ioFormat](unsigned inPlanes, std::initializer_list<std::uint64_t> inRowBytes,
                           std::initializer_list<std::uint64_t> inRows) {
        ioFormat.planes = inPlanes;
        unsigned i = 0;
        for (std::uint64_t b : inRowBytes) ioFormat.rowBytes[i++] = static_cast<std::uint32_t>(b);
        i = 0;
        for (std::uint64_t r : inRows) ioFormat.rows[i++] = static_cast<std::uint32_t>(r);
    };
    switch (inFormat) {
    case GST_VIDEO_FORMAT_YUY2:
    // Two pixels share 4 bytes: a width of 5 takes 3 whole macropixels, 12 bytes a row.
    case GST_VIDEO_FORMAT_UYVY: set(1, {halfWidth * 4}, {inHeight}); return true;
    case GST_VIDEO_FORMAT_I420:
    // The two formats differ only in which chroma plane comes first, so their sizes are the same.
    // A 5x3 frame has planes of 5*3, 3*2 and 3*2 bytes, 27 in all.
    case GST_VIDEO_FORMAT_YV12: set(3, {inWidth, halfWidth, halfWidth}, {inHeight, halfHeight, halfHeight}); return true;
    // The second plane interleaves both chroma samples, hence two bytes for each halved column: 6
    // bytes a row at a width of 5.
    case GST_VIDEO_FORMAT_NV12: set(2, {inWidth, halfWidth * 2}, {inHeight, halfHeight}); return true;
    case GST_VIDEO_FORMAT_GRAY8: set(1, {inWidth}, {inHeight}); return true;
    default: return false;
    }
}

// GStreamer's channel positions as the speaker bits of the format record, in the record's order.
struct SpeakerMapping {
    GstAudioChannelPosition position;
    std::uint32_t bit;
};
// Mono and front center share bit 0x4, so a stream with both would fail the ascending test in
// AudioFormatFromCaps. A position without a row here has no bit and is refused there.
constexpr SpeakerMapping kSpeakers[] = {
    {GST_AUDIO_CHANNEL_POSITION_FRONT_LEFT, 0x1},
    {GST_AUDIO_CHANNEL_POSITION_FRONT_RIGHT, 0x2},
    {GST_AUDIO_CHANNEL_POSITION_FRONT_CENTER, 0x4},
    {GST_AUDIO_CHANNEL_POSITION_MONO, 0x4},
    {GST_AUDIO_CHANNEL_POSITION_LFE1, 0x8},
    {GST_AUDIO_CHANNEL_POSITION_REAR_LEFT, 0x10},
    {GST_AUDIO_CHANNEL_POSITION_REAR_RIGHT, 0x20},
    {GST_AUDIO_CHANNEL_POSITION_FRONT_LEFT_OF_CENTER, 0x40},
    {GST_AUDIO_CHANNEL_POSITION_FRONT_RIGHT_OF_CENTER, 0x80},
    {GST_AUDIO_CHANNEL_POSITION_REAR_CENTER, 0x100},
    {GST_AUDIO_CHANNEL_POSITION_SIDE_LEFT, 0x200},
    {GST_AUDIO_CHANNEL_POSITION_SIDE_RIGHT, 0x400},
    {GST_AUDIO_CHANNEL_POSITION_TOP_CENTER, 0x800},
    {GST_AUDIO_CHANNEL_POSITION_TOP_FRONT_LEFT, 0x1000},
    {GST_AUDIO_CHANNEL_POSITION_TOP_FRONT_CENTER, 0x2000},
    {GST_AUDIO_CHANNEL_POSITION_TOP_FRONT_RIGHT, 0x4000},
    {GST_AUDIO_CHANNEL_POSITION_TOP_REAR_LEFT, 0x8000},
    {GST_AUDIO_CHANNEL_POSITION_TOP_REAR_CENTER, 0x10000},
    {GST_AUDIO_CHANNEL_POSITION_TOP_REAR_RIGHT, 0x20000},
};

std::uint32_t SpeakerBit(GstAudioChannelPosition inPosition) {
    for (const SpeakerMapping& m : kSpeakers)
        if (m.position == inPosition) return m.bit;
    return 0;
}

}  // namespace

// Walks the planes with the offset a packed frame would have and stops at the first difference.
// I420 at 8x4 passes: strides 8, 4, 4 and offsets 0, 32, 40 are the packed ones. At 6x4 GStreamer
// pads the first stride to 8 against 6 packed bytes, so it fails. The stride of a one-row plane is
// ignored, since no second row depends on it. Bytes behind the last plane are not looked at, and
// with no planes, as for JPEG, the result is true.
bool VideoFormat::GstLayoutIsTight() const {
    std::size_t offset = 0;
    for (unsigned p = 0; p < planes; ++p) {
        if (gstOffset[p] != offset || (rows[p] > 1 && std::uint32_t(gstStride[p]) != rowBytes[p])) return false;
        offset += std::size_t(rowBytes[p]) * rows[p];
    }
    return true;
}

// The pixel aspect ratio and the plane layout take no part, so formats that differ only there
// compare equal. Rate and scale are compared one by one, not as a quotient.
bool VideoFormat::operator==(const VideoFormat& inOther) const {
    return fourcc == inOther.fourcc && width == inOther.width && height == inOther.height && rate == inOther.rate &&
           scale == inOther.scale && frameBytes == inOther.frameBytes;
}

// silence is left out because it follows from the sample size: AudioFormatFromCaps sets it only
// for the one-byte format.
bool AudioFormat::operator==(const AudioFormat& inOther) const {
    return channels == inOther.channels && channelMask == inOther.channelMask &&
           bytesPerSample == inOther.bytesPerSample && isFloat == inOther.isFloat && rate == inOther.rate;
}

// Fills a local format and copies it out only on success, so a failed call leaves outFormat as it
// was and sets outWhy. Only the first structure of the caps is read, so they must be fixed and not
// empty.
bool VideoFormatFromCaps(const GstCaps* inCaps, VideoFormat& outFormat, std::string& outWhy) {
    const GstStructure* s = gst_caps_get_structure(inCaps, 0);
    VideoFormat format;
    int fpsN = 0;
    int fpsD = 0;
    if (!gst_structure_get_int(s, "width", &format.width) || !gst_structure_get_int(s, "height", &format.height) ||
        format.width <= 0 || format.height <= 0) {
        outWhy = "the caps give no frame size";
        return false;
    }
    // GStreamer writes a variable frame rate as 0/1, which the test on fpsN refuses. It also keeps
    // zero out of rate and scale.
    if (!gst_structure_get_fraction(s, "framerate", &fpsN, &fpsD) || fpsN <= 0 || fpsD <= 0) {
        outWhy = "AVI needs a constant frame rate and the caps give none";
        return false;
    }
    // 30000/1001 becomes rate 30000 and scale 1001, so the fraction stays exact.
    format.rate = fpsN;
    format.scale = fpsD;
    if (!gst_structure_get_fraction(s, "pixel-aspect-ratio", &format.parN, &format.parD) || format.parN <= 0 ||
        format.parD <= 0)
        format.parN = format.parD = 1;
    // JPEG leaves here with frameBytes, planes and gstFrameBytes still 0. The frame pool relies on
    // that zero to turn such caps down.
    if (gst_structure_has_name(s, "image/jpeg")) {
        format.fourcc = GST_STR_FOURCC("MJPG");
        outFormat = format;
        return true;
    }
    GstVideoInfo info;
    if (!gst_video_info_from_caps(&info, inCaps)) {
        outWhy = "the raw video caps are incomplete";
        return false;
    }
    for (const RawVideoMapping& m : kRawVideo) {
        if (m.format != GST_VIDEO_INFO_FORMAT(&info)) continue;
        // Only raw video gets this far, so the interlace mode of JPEG caps is not examined.
        if (GST_VIDEO_INFO_INTERLACE_MODE(&info) != GST_VIDEO_INTERLACE_MODE_PROGRESSIVE) {
            outWhy = "interlaced raw video is not taken";
            return false;
        }
        // The result can be ignored because each format in kRawVideo has a case in TightPlanes. A
        // new row in the table needs a case there too, or planes and frameBytes stay 0 and the
        // format looks like JPEG to the pool.
        TightPlanes(m.format, std::uint64_t(format.width), std::uint64_t(format.height), format);
        // Summed in 64 bits so that the limit below is tested on the true size. I420 at 1920x1080
        // gives 2073600 + 2 * 518400 = 3110400 bytes.
        std::uint64_t packed = 0;
        for (unsigned p = 0; p < format.planes; ++p) {
            packed += std::uint64_t(format.rowBytes[p]) * format.rows[p];
            format.gstOffset[p] = GST_VIDEO_INFO_PLANE_OFFSET(&info, p);
            format.gstStride[p] = GST_VIDEO_INFO_PLANE_STRIDE(&info, p);
        }
        // The limit lies below 2^32, so the cast to 32 bits for frameBytes loses nothing.
        if (packed > 0xFFFFFF00u) {
            outWhy = "a raw frame of " + std::to_string(packed) + " bytes does not fit an AVI chunk";
            return false;
        }
        format.fourcc = m.fourcc;
        format.gstFormat = m.format;
        format.frameBytes = static_cast<std::uint32_t>(packed);
        // This size includes GStreamer's row padding and can exceed frameBytes: GRAY8 at 5x3 has
        // 8-byte strides, 24 bytes against 15 packed.
        format.gstFrameBytes = GST_VIDEO_INFO_SIZE(&info);
        outFormat = format;
        return true;
    }
    outWhy = std::string("raw video in ") + gst_video_format_to_string(GST_VIDEO_INFO_FORMAT(&info)) +
             " has no FourCC here";
    return false;
}

// As with video, outFormat is written only on success and outWhy only on failure.
bool AudioFormatFromCaps(const GstCaps* inCaps, AudioFormat& outFormat, std::string& outWhy) {
    GstAudioInfo info;
    if (!gst_audio_info_from_caps(&info, inCaps)) {
        outWhy = "the raw audio caps are incomplete";
        return false;
    }
    if (GST_AUDIO_INFO_LAYOUT(&info) != GST_AUDIO_LAYOUT_INTERLEAVED) {
        outWhy = "audio must be interleaved";
        return false;
    }
    AudioFormat format;
    // Unsigned 8-bit samples have their midpoint at 0x80, while zero bytes are silence in the
    // signed and float formats. S32LE and F32LE have the same size, so isFloat alone tells them
    // apart. Big-endian samples and 24-bit samples in 32-bit words end in the default case.
    switch (GST_AUDIO_INFO_FORMAT(&info)) {
    case GST_AUDIO_FORMAT_U8: format.bytesPerSample = 1; format.silence = 0x80; break;
    case GST_AUDIO_FORMAT_S16LE: format.bytesPerSample = 2; break;
    case GST_AUDIO_FORMAT_S24LE: format.bytesPerSample = 3; break;
    case GST_AUDIO_FORMAT_S32LE: format.bytesPerSample = 4; break;
    case GST_AUDIO_FORMAT_F32LE: format.bytesPerSample = 4; format.isFloat = true; break;
    case GST_AUDIO_FORMAT_F64LE: format.bytesPerSample = 8; format.isFloat = true; break;
    default:
        outWhy = std::string("audio in ") + GST_AUDIO_INFO_NAME(&info) + " has no format record here";
        return false;
    }
    format.channels = static_cast<unsigned>(GST_AUDIO_INFO_CHANNELS(&info));
    format.rate = GST_AUDIO_INFO_RATE(&info);
    if (format.channels < 1 || format.channels > 8 || format.rate <= 0) {
        outWhy = "audio takes 1 to 8 channels at a positive rate";
        return false;
    }
    // Unpositioned channels skip the check and keep channelMask 0.
    if (!(GST_AUDIO_INFO_FLAGS(&info) & GST_AUDIO_FLAG_UNPOSITIONED)) {
        // The record names its speakers by bits, and the samples must come in the order of the bits.
        std::uint32_t lastBit = 0;
        for (unsigned c = 0; c < format.channels; ++c) {
            const std::uint32_t bit = SpeakerBit(GST_AUDIO_INFO_POSITION(&info, c));
            // Bits must rise strictly, which refuses both a wrong order and a repeated speaker.
            // Front left, front right, center, LFE, rear left, rear right gives 1, 2, 4, 8, 0x10,
            // 0x20 and the mask 0x3F. Center before front left gives 4, then 1, and fails.
            if (bit == 0 || bit <= lastBit) {
                outWhy = "the channel positions have no speaker mask in this order; put audioconvert in front";
                return false;
            }
            format.channelMask |= bit;
            lastBit = bit;
        }
    }
    outFormat = format;
    return true;
}

}  // namespace aviwritersink
