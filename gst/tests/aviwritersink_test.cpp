// aviwritersink driven through GstHarness: what the caps become in the file, the buffer pool it
// proposes, where buffers land in time, and how a recording ends. Files are read back with the
// tests' own RIFF reader.
#include <gst/check/gstharness.h>
#include <gst/gst.h>
#include <gst/video/video.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "ByteView.h"
#include "support/RealReaders.h"
#include "support/RiffReader.h"
#include "support/TestFiles.h"

namespace {

using riffcheck::AviFile;

class GstEnvironment : public ::testing::Environment {
public:
    void SetUp() override { gst_init(nullptr, nullptr); }
    // The streaming threads end before the process does, so that the leak check at exit sees no thread
    // half way out.
    void TearDown() override { gst_deinit(); }
};
const auto* const gGstEnvironment = ::testing::AddGlobalTestEnvironment(new GstEnvironment);

std::vector<uint8_t> Pattern(size_t inBytes, uint8_t inSeed) {
    std::vector<uint8_t> bytes(inBytes);
    for (size_t i = 0; i < inBytes; ++i) bytes[i] = static_cast<uint8_t>(inSeed + i * 7 + i / 251);
    return bytes;
}

GstBuffer* BufferAt(const std::vector<uint8_t>& inBytes, GstClockTime inPts, GstClockTime inDuration) {
    GstBuffer* buffer = gst_buffer_new_memdup(inBytes.data(), inBytes.size());
    GST_BUFFER_PTS(buffer) = inPts;
    GST_BUFFER_DURATION(buffer) = inDuration;
    return buffer;
}

// One aviwritersink with a harness per requested stream, its bus kept for the errors it posts.
class Recording {
public:
    explicit Recording(const std::string& inVideoCaps, const std::string& inAudioCaps = {},
                       const char* inProperties = nullptr)
        : path(testfiles::UniquePath("sink", ".avi")) {
        element = gst_element_factory_make("aviwritersink", nullptr);
        g_object_set(element, "location", path.c_str(), nullptr);
        if (inProperties != nullptr) gst_util_set_object_arg(G_OBJECT(element), "alignment", inProperties);
        bus = gst_bus_new();
        gst_element_set_bus(element, bus);
        // One thread pushes every stream here: no stream may wait in preroll for the other.
        if (!inVideoCaps.empty()) RequestPad("video_%u", "video_0-sink");
        if (!inAudioCaps.empty()) RequestPad("audio_%u", "audio_0-sink");
        if (!inVideoCaps.empty()) video = AddStream("video_0", inVideoCaps);
        if (!inAudioCaps.empty()) audio = AddStream("audio_0", inAudioCaps);
    }
    ~Recording() {
        if (video != nullptr) gst_harness_teardown(video);
        if (audio != nullptr) gst_harness_teardown(audio);
        gst_element_set_bus(element, nullptr);
        gst_object_unref(bus);
        gst_object_unref(element);
        testfiles::RemoveFile(path);
    }

    // Ends both streams; the file is complete when this returns.
    void End() {
        if (video != nullptr) gst_harness_push_event(video, gst_event_new_eos());
        if (audio != nullptr) gst_harness_push_event(audio, gst_event_new_eos());
    }

    guint64 Count(const char* inProperty) const {
        guint64 value = 0;
        g_object_get(element, inProperty, &value, nullptr);
        return value;
    }

    // The texts of the warnings on the bus so far (before Error(), which passes over them).
    std::vector<std::string> Warnings() const {
        std::vector<std::string> texts;
        while (GstMessage* message = gst_bus_pop_filtered(bus, GST_MESSAGE_WARNING)) {
            GError* error = nullptr;
            gst_message_parse_warning(message, &error, nullptr);
            texts.push_back(error->message);
            g_error_free(error);
            gst_message_unref(message);
        }
        return texts;
    }

    // The text of the first error on the bus, or "" when there is none.
    std::string Error() const {
        GstMessage* message = gst_bus_pop_filtered(bus, GST_MESSAGE_ERROR);
        if (message == nullptr) return "";
        GError* error = nullptr;
        gchar* debug = nullptr;
        gst_message_parse_error(message, &error, &debug);
        std::string text = std::string(g_quark_to_string(error->domain)) + ":" + std::to_string(error->code) + " " +
                           error->message + " | " + (debug != nullptr ? debug : "");
        g_error_free(error);
        g_free(debug);
        gst_message_unref(message);
        return text;
    }

    std::string path;
    GstElement* element = nullptr;
    GstBus* bus = nullptr;
    GstHarness* video = nullptr;
    GstHarness* audio = nullptr;

private:
    void RequestPad(const char* inTemplate, const char* inSinkName) {
        GstPad* pad = gst_element_request_pad_simple(element, inTemplate);
        gst_object_unref(pad);
        GstElement* sink = gst_bin_get_by_name(GST_BIN(element), inSinkName);
        g_object_set(sink, "async", FALSE, nullptr);
        gst_object_unref(sink);
    }
    GstHarness* AddStream(const char* inPad, const std::string& inCaps) {
        GstHarness* h = gst_harness_new_with_element(element, inPad, nullptr);
        gst_harness_set_src_caps_str(h, inCaps.c_str());
        return h;
    }
};

std::vector<uint8_t> Concatenated(const AviFile& inFile, const char* inChunkId) {
    std::vector<uint8_t> all;
    for (const riffcheck::ChunkRef& chunk : inFile.ChunksWithId(inChunkId)) {
        const std::vector<uint8_t> data = riffcheck::ReadChunkData(inFile, chunk);
        all.insert(all.end(), data.begin(), data.end());
    }
    return all;
}

// The file is whole and its video chunks are exactly these frames.
void ExpectFrames(const AviFile& inFile, const std::vector<std::vector<uint8_t>>& inFrames) {
    EXPECT_TRUE(riffcheck::ValidateAvi(inFile).empty()) << riffcheck::JoinProblems(riffcheck::ValidateAvi(inFile));
    const std::vector<riffcheck::ChunkRef> chunks = inFile.ChunksWithId("00db");
    ASSERT_EQ(chunks.size(), inFrames.size());
    for (size_t i = 0; i < chunks.size(); ++i) {
        SCOPED_TRACE("frame " + std::to_string(i));
        const std::vector<uint8_t> data = riffcheck::ReadChunkData(inFile, chunks[i]);
        ASSERT_GE(data.size(), inFrames[i].size());
        EXPECT_LE(data.size() - inFrames[i].size(), 1u);  // the pad byte of an odd frame
        EXPECT_TRUE(std::equal(inFrames[i].begin(), inFrames[i].end(), data.begin()));
    }
}

// Behind each frame, up to the next chunk's header, only what the writer puts there: a pad byte,
// a "JUNK" filler and the checksum at the start of its payload; the rest is zeros, never leftovers
// of the buffer's memory.
void ExpectZeroRoom(const std::string& inPath, const AviFile& inFile) {
    for (const riffcheck::ChunkRef& chunk : inFile.ChunksWithId("00db")) {
        SCOPED_TRACE("frame at " + std::to_string(chunk.offset));
        const std::vector<uint8_t> filler = testfiles::ReadBytes(inPath, chunk.End(), 8);
        ASSERT_EQ(bytes::Tag(filler, 0), "JUNK");
        const uint32_t size = bytes::U32(filler, 4);
        if (size <= 4) continue;
        const std::vector<uint8_t> rest = testfiles::ReadBytes(inPath, chunk.End() + 12, size - 4);
        EXPECT_EQ(std::count(rest.begin(), rest.end(), 0), std::ptrdiff_t(rest.size()));
    }
}

constexpr GstClockTime kFrame = GST_SECOND / 25;

TEST(AviWriterSinkFormats, EveryMappedVideoFormatGetsItsFourCCAndSize) {
    struct Case {
        const char* caps;
        const char* fourcc;
        size_t frameBytes;  // 0: JPEG, frames of their own sizes
    };
    const Case cases[] = {
        {"video/x-raw,format=YUY2,width=64,height=48,framerate=25/1", "YUY2", 64 * 48 * 2},
        {"video/x-raw,format=UYVY,width=66,height=47,framerate=25/1", "UYVY", 66 * 47 * 2},
        {"video/x-raw,format=I420,width=64,height=48,framerate=25/1", "I420", 64 * 48 * 3 / 2},
        {"video/x-raw,format=YV12,width=64,height=48,framerate=25/1", "YV12", 64 * 48 * 3 / 2},
        {"video/x-raw,format=NV12,width=68,height=50,framerate=25/1", "NV12", 68 * 50 * 3 / 2},
        {"video/x-raw,format=GRAY8,width=64,height=47,framerate=25/1", "Y800", 64 * 47},
        {"image/jpeg,width=63,height=47,framerate=25/1", "MJPG", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.caps);
        std::vector<std::vector<uint8_t>> frames;
        {
            Recording recording(c.caps);
            for (int i = 0; i < 3; ++i) {
                frames.push_back(Pattern(c.frameBytes != 0 ? c.frameBytes : 1001 + i * 500 + i % 2, uint8_t(i)));
                ASSERT_EQ(gst_harness_push(recording.video, BufferAt(frames.back(), i * kFrame, kFrame)), GST_FLOW_OK);
            }
            recording.End();
            EXPECT_EQ(recording.Error(), "");
            const AviFile file = riffcheck::ReadAvi(recording.path);
            ASSERT_EQ(file.streams.size(), 1u);
            const riffcheck::Stream& video = file.streams[0];
            EXPECT_EQ(video.strh.fccHandler, c.fourcc);
            EXPECT_EQ(video.bitmap.biCompression, c.fourcc);
            EXPECT_EQ(video.strh.dwRate, 25u);
            EXPECT_EQ(video.strh.dwScale, 1u);
            const std::string size = std::string(c.caps).substr(std::string(c.caps).find("width="));
            EXPECT_EQ(size.substr(6, size.find(',') - 6), std::to_string(video.bitmap.biWidth));
            EXPECT_EQ(std::to_string(video.bitmap.biHeight),
                      size.substr(size.find("height=") + 7, size.find(",framerate") - size.find("height=") - 7));
            ExpectFrames(file, frames);
        }
    }
}

TEST(AviWriterSinkFormats, EveryAudioFormatGetsItsFormatRecord) {
    struct Case {
        const char* caps;
        uint16_t bits;
        bool isFloat;
        uint16_t channels;
        uint32_t mask;
    };
    const Case cases[] = {
        {"audio/x-raw,format=U8,layout=interleaved,rate=8000,channels=1", 8, false, 1, 0x4},
        {"audio/x-raw,format=S16LE,layout=interleaved,rate=48000,channels=2", 16, false, 2, 0x3},
        {"audio/x-raw,format=S24LE,layout=interleaved,rate=44100,channels=2", 24, false, 2, 0x3},
        {"audio/x-raw,format=S32LE,layout=interleaved,rate=96000,channels=6,channel-mask=(bitmask)0x3f", 32, false, 6,
         0x3f},
        {"audio/x-raw,format=F32LE,layout=interleaved,rate=48000,channels=8,channel-mask=(bitmask)0xc3f", 32, true, 8,
         0x63f},
        {"audio/x-raw,format=F64LE,layout=interleaved,rate=32000,channels=3,channel-mask=(bitmask)0x0", 64, true, 3, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.caps);
        Recording recording("video/x-raw,format=GRAY8,width=32,height=32,framerate=25/1", c.caps);
        ASSERT_EQ(gst_harness_push(recording.video, BufferAt(Pattern(32 * 32, 1), 0, kFrame)), GST_FLOW_OK);
        const std::vector<uint8_t> audio = Pattern(size_t(c.channels) * c.bits / 8 * 1000, 3);
        ASSERT_EQ(gst_harness_push(recording.audio, BufferAt(audio, 0, GST_SECOND / 100)), GST_FLOW_OK);
        recording.End();
        EXPECT_EQ(recording.Error(), "");
        const AviFile file = riffcheck::ReadAvi(recording.path);
        ASSERT_EQ(file.streams.size(), 2u);
        const riffcheck::WaveFormatExtensible& wave = file.streams[1].wave;
        EXPECT_EQ(wave.nChannels, c.channels);
        EXPECT_EQ(wave.wBitsPerSample, c.bits);
        EXPECT_EQ(wave.dwChannelMask, c.mask);
        EXPECT_EQ(wave.subFormat, c.isFloat ? riffcheck::kSubFormatFloat : riffcheck::kSubFormatPcm);
        EXPECT_EQ(Concatenated(file, "01wb"), audio);
        EXPECT_EQ(recording.Count("audio-sample-frames"), 1000u);
    }
}

TEST(AviWriterSinkFormats, CapsTheFileCannotDescribeAreRefused) {
    struct Case {
        const char* video;
        const char* audio;
        const char* message;
    };
    const Case cases[] = {
        {"video/x-raw,format=I420,width=320,height=240,framerate=25/1,interlace-mode=interleaved", nullptr,
         "interlaced"},
        {"video/x-raw,format=GRAY8,width=32,height=32,framerate=25/1",
         "audio/x-raw,format=S16LE,layout=interleaved,rate=48000,channels=2,channel-mask=(bitmask)0x0", nullptr},
        {"video/x-raw,format=GRAY8,width=32,height=32,framerate=25/1",
         "audio/x-raw,format=S16LE,layout=interleaved,rate=48000,channels=3,channel-mask=(bitmask)0x7000",
         "speaker mask"},
        {"video/x-raw,format=GRAY8,width=32,height=32,framerate=25/1",
         "audio/x-raw,format=S16LE,layout=interleaved,rate=48000,channels=3,channel-mask=(bitmask)0x203",
         "speaker mask"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.audio != nullptr ? c.audio : c.video);
        Recording recording(c.video, c.audio != nullptr ? c.audio : "");
        const std::string error = recording.Error();
        if (c.message == nullptr) {
            EXPECT_EQ(error, "");
            continue;
        }
        EXPECT_NE(error.find("gst-stream-error-quark:"), std::string::npos) << error;
        EXPECT_NE(error.find(c.message), std::string::npos) << error;
        // The end of a stream whose caps were refused blames nothing else.
        recording.End();
        EXPECT_EQ(recording.Error(), "");
    }
}

// A plane's rows from a frame laid out with inStrides/inOffsets, packed one behind the other.
struct Frame {
    std::vector<uint8_t> buffer;  // as handed to the sink
    std::vector<uint8_t> tight;   // as the file must hold it
};
Frame MakeFrame(const GstVideoInfo& inInfo, const gsize* inOffsets, const gint* inStrides, gsize inBytes, uint8_t inSeed) {
    Frame frame;
    frame.buffer.assign(inBytes, 0xEE);  // padding that must not reach the file
    const GstVideoFormatInfo* format = inInfo.finfo;
    for (guint p = 0; p < GST_VIDEO_INFO_N_PLANES(&inInfo); ++p) {
        guint component = 0;
        for (guint c = 0; c < GST_VIDEO_FORMAT_INFO_N_COMPONENTS(format); ++c)
            if (GST_VIDEO_FORMAT_INFO_PLANE(format, c) == p) component = c;
        const gint rows = GST_VIDEO_FORMAT_INFO_SCALE_HEIGHT(format, component, GST_VIDEO_INFO_HEIGHT(&inInfo));
        // Packed YUV: a macropixel holds two pixels; the planar formats hold one byte a sample.
        const gint width = GST_VIDEO_FORMAT_INFO_SCALE_WIDTH(format, component, GST_VIDEO_INFO_WIDTH(&inInfo));
        const gint rowBytes = GST_VIDEO_FORMAT_INFO_IS_YUV(format) && GST_VIDEO_INFO_N_PLANES(&inInfo) == 1 &&
                                      GST_VIDEO_FORMAT_INFO_N_COMPONENTS(format) == 3
                                  ? (GST_VIDEO_INFO_WIDTH(&inInfo) + 1) / 2 * 4
                              : GST_VIDEO_INFO_FORMAT(&inInfo) == GST_VIDEO_FORMAT_NV12 && p == 1 ? width * 2
                                                                                                   : width;
        for (gint row = 0; row < rows; ++row) {
            const std::vector<uint8_t> bytes = Pattern(size_t(rowBytes), uint8_t(inSeed + p * 31 + row));
            std::copy(bytes.begin(), bytes.end(), frame.buffer.begin() + inOffsets[p] + size_t(row) * inStrides[p]);
            frame.tight.insert(frame.tight.end(), bytes.begin(), bytes.end());
        }
    }
    return frame;
}

// GStreamer pads rows to 4 bytes; AVI readers take them packed. Frames in GStreamer's layout, with
// rows of a video meta's own strides, and from the sink's pool with the meta option all go to the
// file with tight rows, at every size the format has.
TEST(AviWriterSinkFormats, PaddedRowsGoToTheFilePacked) {
    struct Case {
        GstVideoFormat format;
        int width;
        int height;
    };
    const Case cases[] = {
        {GST_VIDEO_FORMAT_I420, 854, 480},  {GST_VIDEO_FORMAT_I420, 1366, 768}, {GST_VIDEO_FORMAT_I420, 1920, 1080},
        {GST_VIDEO_FORMAT_YV12, 855, 481},  {GST_VIDEO_FORMAT_NV12, 853, 479},  {GST_VIDEO_FORMAT_GRAY8, 853, 479},
        {GST_VIDEO_FORMAT_YUY2, 853, 479},  {GST_VIDEO_FORMAT_I420, 1, 1},
    };
    for (const Case& c : cases) {
        const std::string caps = std::string("video/x-raw,format=") + gst_video_format_to_string(c.format) +
                                 ",width=" + std::to_string(c.width) + ",height=" + std::to_string(c.height) +
                                 ",framerate=25/1";
        SCOPED_TRACE(caps);
        GstVideoInfo info;
        ASSERT_TRUE(gst_video_info_set_format(&info, c.format, guint(c.width), guint(c.height)));
        Recording recording(caps, "", "4096");
        std::vector<std::vector<uint8_t>> expected;
        // GStreamer's own layout.
        const Frame plain = MakeFrame(info, info.offset, info.stride, info.size, 1);
        ASSERT_EQ(gst_harness_push(recording.video, BufferAt(plain.buffer, 0, kFrame)), GST_FLOW_OK);
        expected.push_back(plain.tight);
        // Rows of a video meta's strides, planes in reverse order.
        gsize offsets[GST_VIDEO_MAX_PLANES] = {};
        gint strides[GST_VIDEO_MAX_PLANES] = {};
        gsize bytes = 0;
        for (int p = int(GST_VIDEO_INFO_N_PLANES(&info)) - 1; p >= 0; --p) {
            strides[p] = info.stride[p] + 64;
            offsets[p] = bytes;
            bytes += gsize(strides[p]) * guint(c.height);
        }
        const Frame strided = MakeFrame(info, offsets, strides, bytes, 2);
        GstBuffer* buffer = BufferAt(strided.buffer, kFrame, kFrame);
        gst_buffer_add_video_meta_full(buffer, GST_VIDEO_FRAME_FLAG_NONE, c.format, guint(c.width), guint(c.height),
                                       GST_VIDEO_INFO_N_PLANES(&info), offsets, strides);
        ASSERT_EQ(gst_harness_push(recording.video, buffer), GST_FLOW_OK);
        expected.push_back(strided.tight);
        EXPECT_EQ(recording.Count("copies"), 2u);

        // The pool, asked for video meta, hands out frames with the file's rows: they go uncopied.
        GstCaps* queryCaps = gst_caps_from_string(caps.c_str());
        GstQuery* query = gst_query_new_allocation(queryCaps, TRUE);
        gst_caps_unref(queryCaps);
        ASSERT_TRUE(gst_pad_peer_query(recording.video->srcpad, query));
        EXPECT_TRUE(gst_query_find_allocation_meta(query, GST_VIDEO_META_API_TYPE, nullptr));
        GstBufferPool* pool = nullptr;
        guint size = 0;
        ASSERT_EQ(gst_query_get_n_allocation_pools(query), 1u);
        gst_query_parse_nth_allocation_pool(query, 0, &pool, &size, nullptr, nullptr);
        gst_query_unref(query);
        EXPECT_EQ(size, std::max(plain.tight.size(), size_t(info.size)));  // enough for GStreamer's layout
        GstStructure* config = gst_buffer_pool_get_config(pool);
        gst_buffer_pool_config_add_option(config, GST_BUFFER_POOL_OPTION_VIDEO_META);
        ASSERT_TRUE(gst_buffer_pool_set_config(pool, config));
        ASSERT_TRUE(gst_buffer_pool_set_active(pool, TRUE));
        GstBuffer* pooled = nullptr;
        ASSERT_EQ(gst_buffer_pool_acquire_buffer(pool, &pooled, nullptr), GST_FLOW_OK);
        GstVideoFrame frame;
        ASSERT_TRUE(gst_video_frame_map(&frame, &info, pooled, GST_MAP_WRITE));
        gsize poolOffsets[GST_VIDEO_MAX_PLANES] = {};
        gint poolStrides[GST_VIDEO_MAX_PLANES] = {};
        for (guint p = 0; p < GST_VIDEO_FRAME_N_PLANES(&frame); ++p) {
            poolOffsets[p] = gsize(static_cast<guint8*>(GST_VIDEO_FRAME_PLANE_DATA(&frame, p)) -
                                   static_cast<guint8*>(GST_VIDEO_FRAME_PLANE_DATA(&frame, 0)));
            poolStrides[p] = GST_VIDEO_FRAME_PLANE_STRIDE(&frame, p);
        }
        const Frame fromPool = MakeFrame(info, poolOffsets, poolStrides, gst_buffer_get_size(pooled), 3);
        EXPECT_EQ(fromPool.tight.size(), gst_buffer_get_size(pooled));  // the rows are the file's
        gst_video_frame_unmap(&frame);
        gst_buffer_fill(pooled, 0, fromPool.buffer.data(), fromPool.buffer.size());
        GST_BUFFER_PTS(pooled) = 2 * kFrame;
        ASSERT_EQ(gst_harness_push(recording.video, pooled), GST_FLOW_OK);
        expected.push_back(fromPool.tight);
        EXPECT_EQ(recording.Count("copies"), 2u);
        recording.End();
        EXPECT_EQ(recording.Error(), "");
        gst_buffer_pool_set_active(pool, FALSE);
        gst_object_unref(pool);
        const AviFile file = riffcheck::ReadAvi(recording.path);
        ASSERT_EQ(file.streams.size(), 1u);
        EXPECT_EQ(file.streams[0].bitmap.biWidth, c.width);
        EXPECT_EQ(file.streams[0].bitmap.biHeight, c.height);
        ExpectFrames(file, expected);
        ExpectZeroRoom(recording.path, file);
    }
}

TEST(AviWriterSinkFormats, ACapsChangeTheFileCannotDescribeIsAnError) {
    Recording recording("video/x-raw,format=GRAY8,width=32,height=32,framerate=25/1");
    const std::vector<uint8_t> frame = Pattern(32 * 32, 5);
    ASSERT_EQ(gst_harness_push(recording.video, BufferAt(frame, 0, kFrame)), GST_FLOW_OK);
    // The same stream described again is fine; another size is not.
    gst_harness_set_src_caps_str(recording.video, "video/x-raw,format=GRAY8,width=32,height=32,framerate=25/1");
    EXPECT_EQ(recording.Error(), "");
    gst_harness_set_src_caps_str(recording.video, "video/x-raw,format=GRAY8,width=64,height=32,framerate=25/1");
    const std::string error = recording.Error();
    EXPECT_NE(error.find("changed during the recording"), std::string::npos) << error;
    EXPECT_NE(gst_harness_push(recording.video, BufferAt(Pattern(64 * 32, 6), kFrame, kFrame)), GST_FLOW_OK);
    // The base class offers the refused caps again with the buffer: the error is posted once.
    EXPECT_EQ(recording.Error(), "");
    gst_element_set_state(recording.element, GST_STATE_NULL);
    ExpectFrames(riffcheck::ReadAvi(recording.path), {frame});
}

TEST(AviWriterSinkPool, PoolFramesGoUncopiedOthersAreCopiedOnce) {
    const char* caps = "video/x-raw,format=YUY2,width=320,height=240,framerate=25/1";
    Recording recording(caps, "", "4096");
    const guint frameBytes = 320 * 240 * 2;
    GstCaps* queryCaps = gst_caps_from_string(caps);
    GstQuery* query = gst_query_new_allocation(queryCaps, TRUE);
    gst_caps_unref(queryCaps);
    ASSERT_TRUE(gst_pad_peer_query(recording.video->srcpad, query));
    ASSERT_EQ(gst_query_get_n_allocation_pools(query), 1u);
    GstBufferPool* pool = nullptr;
    guint size = 0;
    gst_query_parse_nth_allocation_pool(query, 0, &pool, &size, nullptr, nullptr);
    gst_query_unref(query);
    ASSERT_NE(pool, nullptr);
    EXPECT_EQ(size, frameBytes);
    GstStructure* config = gst_buffer_pool_get_config(pool);
    GstAllocationParams params;
    ASSERT_TRUE(gst_buffer_pool_config_get_allocator(config, nullptr, &params));
    gst_structure_free(config);
    EXPECT_EQ(params.align, 4095u);
    // The writer's room: up to the next multiple of the alignment, more than 20 bytes.
    const guint room = (frameBytes + 21 + 4095) / 4096 * 4096 - frameBytes;
    EXPECT_EQ(params.padding, room);
    EXPECT_TRUE(params.flags & GST_MEMORY_FLAG_ZERO_PADDED);
    ASSERT_TRUE(gst_buffer_pool_set_active(pool, TRUE));

    std::vector<std::vector<uint8_t>> frames;
    for (int i = 0; i < 3; ++i) {
        GstBuffer* buffer = nullptr;
        ASSERT_EQ(gst_buffer_pool_acquire_buffer(pool, &buffer, nullptr), GST_FLOW_OK);
        GstMapInfo map;
        ASSERT_TRUE(gst_buffer_map(buffer, &map, GST_MAP_WRITE));
        EXPECT_EQ(reinterpret_cast<uintptr_t>(map.data) % 4096, 0u);
        EXPECT_GE(map.maxsize, frameBytes + room);
        if (i == 0) {
            EXPECT_EQ(std::count(map.data + frameBytes, map.data + frameBytes + room, 0), std::ptrdiff_t(room));
        }
        frames.push_back(Pattern(frameBytes, uint8_t(i)));
        std::memcpy(map.data, frames.back().data(), frameBytes);
        gst_buffer_unmap(buffer, &map);
        GST_BUFFER_PTS(buffer) = i * kFrame;
        ASSERT_EQ(gst_harness_push(recording.video, buffer), GST_FLOW_OK);
    }
    EXPECT_EQ(recording.Count("copies"), 0u);
    // A buffer of its own, and a pool buffer's memory shared into another buffer, take the copy.
    frames.push_back(Pattern(frameBytes, 9));
    ASSERT_EQ(gst_harness_push(recording.video, BufferAt(frames.back(), 3 * kFrame, kFrame)), GST_FLOW_OK);
    GstBuffer* pooled = nullptr;
    ASSERT_EQ(gst_buffer_pool_acquire_buffer(pool, &pooled, nullptr), GST_FLOW_OK);
    gst_buffer_fill(pooled, 0, frames[0].data(), frameBytes);
    GstBuffer* shared = gst_buffer_new();
    gst_buffer_append_memory(shared, gst_memory_share(gst_buffer_peek_memory(pooled, 0), 0, frameBytes));
    GST_BUFFER_PTS(shared) = 4 * kFrame;
    frames.push_back(frames[0]);
    ASSERT_EQ(gst_harness_push(recording.video, shared), GST_FLOW_OK);
    gst_buffer_unref(pooled);
    EXPECT_EQ(recording.Count("copies"), 2u);
    recording.End();
    gst_buffer_pool_set_active(pool, FALSE);
    gst_object_unref(pool);
    const AviFile file = riffcheck::ReadAvi(recording.path);
    ExpectFrames(file, frames);
    ExpectZeroRoom(recording.path, file);
    EXPECT_EQ(recording.Count("frames"), 5u);
    EXPECT_EQ(recording.Count("bytes"), 5u * frameBytes);
}

TEST(AviWriterSinkTime, VideoGapsBecomeDroppedFramesAndLateFramesAreLeftOut) {
    Recording recording("video/x-raw,format=GRAY8,width=32,height=32,framerate=25/1");
    struct Push {
        GstClockTime pts;
        bool kept;
    };
    // Slots 0 and 1, a gap of two, slot 4; then a frame for slot 4 again and one for slot 2 (late), both left
    // out; a jitter of under half a frame, late or early, still counts as slots 5 and 6; then one for slot 3
    // (late again).
    const Push pushes[] = {{0, true},          {kFrame, true},         {4 * kFrame, true},
                           {4 * kFrame + 1, false}, {2 * kFrame, false}, {5 * kFrame + kFrame / 3, true},
                           {6 * kFrame - kFrame / 3, true}, {3 * kFrame, false}};
    std::vector<std::vector<uint8_t>> expected;
    for (size_t i = 0; i < std::size(pushes); ++i) {
        const std::vector<uint8_t> frame = Pattern(32 * 32, uint8_t(10 + i));
        ASSERT_EQ(gst_harness_push(recording.video, BufferAt(frame, pushes[i].pts, kFrame)), GST_FLOW_OK);
        if (i == 2) expected.insert(expected.end(), 2, std::vector<uint8_t>());
        if (pushes[i].kept) expected.push_back(frame);
    }
    recording.End();
    const AviFile file = riffcheck::ReadAvi(recording.path);
    ExpectFrames(file, expected);
    const std::vector<riffcheck::ChunkRef> chunks = file.ChunksWithId("00db");
    ASSERT_EQ(chunks.size(), 7u);
    EXPECT_EQ(chunks[2].size, 0u);
    EXPECT_EQ(chunks[3].size, 0u);
    EXPECT_EQ(file.avih.dwTotalFrames, 7u);
    EXPECT_EQ(recording.Count("frames"), 7u);
    // Three left out, in two runs: one warning a run.
    EXPECT_EQ(recording.Count("late-frames"), 3u);
    const std::vector<std::string> warnings = recording.Warnings();
    ASSERT_EQ(warnings.size(), 2u);
    EXPECT_NE(warnings[0].find("too late"), std::string::npos) << warnings[0];
}

// After a flushing seek running time starts again; what follows goes behind what the file holds, the
// two streams in step, the shorter one filled up to the longer, and the bus says so once.
TEST(AviWriterSinkTime, AFlushingSeekAppendsBehindWhatTheFileHolds) {
    // U8 at 1000 Hz: one byte per sample frame, silence is 0x80.
    Recording recording("video/x-raw,format=GRAY8,width=32,height=32,framerate=25/1",
                        "audio/x-raw,format=U8,layout=interleaved,rate=1000,channels=1");
    std::vector<std::vector<uint8_t>> frames;
    std::vector<uint8_t> audio;
    const auto push = [&](size_t inFrames, size_t inAudio, uint8_t inSeed) {
        for (size_t i = 0; i < inFrames; ++i) {
            frames.push_back(Pattern(32 * 32, uint8_t(inSeed + i)));
            ASSERT_EQ(gst_harness_push(recording.video, BufferAt(frames.back(), i * kFrame, kFrame)), GST_FLOW_OK);
        }
        const std::vector<uint8_t> samples = Pattern(inAudio, inSeed);
        ASSERT_EQ(gst_harness_push(recording.audio, BufferAt(samples, 0, inAudio * GST_MSECOND)), GST_FLOW_OK);
        audio.insert(audio.end(), samples.begin(), samples.end());
    };
    push(5, 150, 10);  // 200 ms of video, 150 ms of audio
    for (GstHarness* h : {recording.video, recording.audio}) {
        gst_harness_push_event(h, gst_event_new_flush_start());
        gst_harness_push_event(h, gst_event_new_flush_stop(TRUE));
        GstSegment segment;
        gst_segment_init(&segment, GST_FORMAT_TIME);
        gst_harness_push_event(h, gst_event_new_segment(&segment));
    }
    audio.insert(audio.end(), 50, 0x80);  // the audio catches up with the video's 200 ms
    push(3, 100, 40);
    recording.End();
    const std::vector<std::string> warnings = recording.Warnings();
    EXPECT_EQ(recording.Error(), "");
    const AviFile file = riffcheck::ReadAvi(recording.path);
    ExpectFrames(file, frames);
    EXPECT_EQ(Concatenated(file, "01wb"), audio);
    EXPECT_EQ(recording.Count("late-frames"), 0u);
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_NE(warnings[0].find("appended behind the 0.200 s"), std::string::npos) << warnings[0];
}

TEST(AviWriterSinkTime, AudioGapsBecomeSilenceAndOverlapsAreCut) {
    // U8 at 1000 Hz: one byte per sample frame, silence is 0x80.
    Recording recording("video/x-raw,format=GRAY8,width=32,height=32,framerate=25/1",
                        "audio/x-raw,format=U8,layout=interleaved,rate=1000,channels=1");
    ASSERT_EQ(gst_harness_push(recording.video, BufferAt(Pattern(32 * 32, 1), 0, kFrame)), GST_FLOW_OK);
    const std::vector<uint8_t> a = Pattern(100, 1);  // 0 to 100 ms
    const std::vector<uint8_t> b = Pattern(100, 2);  // 200 to 300 ms: a gap of 100 ms before it
    const std::vector<uint8_t> c = Pattern(100, 3);  // 250 to 350 ms: its first 50 ms overlap b
    const std::vector<uint8_t> d = Pattern(100, 4);  // 370 ms: 20 ms late, within the tolerance
    ASSERT_EQ(gst_harness_push(recording.audio, BufferAt(a, 0, 100 * GST_MSECOND)), GST_FLOW_OK);
    ASSERT_EQ(gst_harness_push(recording.audio, BufferAt(b, 200 * GST_MSECOND, 100 * GST_MSECOND)), GST_FLOW_OK);
    ASSERT_EQ(gst_harness_push(recording.audio, BufferAt(c, 250 * GST_MSECOND, 100 * GST_MSECOND)), GST_FLOW_OK);
    ASSERT_EQ(gst_harness_push(recording.audio, BufferAt(d, 370 * GST_MSECOND, 100 * GST_MSECOND)), GST_FLOW_OK);
    recording.End();
    std::vector<uint8_t> expected = a;
    expected.insert(expected.end(), 100, 0x80);
    expected.insert(expected.end(), b.begin(), b.end());
    expected.insert(expected.end(), c.begin() + 50, c.end());
    expected.insert(expected.end(), d.begin(), d.end());
    const AviFile file = riffcheck::ReadAvi(recording.path);
    EXPECT_TRUE(riffcheck::ValidateAvi(file).empty()) << riffcheck::JoinProblems(riffcheck::ValidateAvi(file));
    EXPECT_EQ(Concatenated(file, "01wb"), expected);
    EXPECT_EQ(recording.Count("audio-sample-frames"), expected.size());
}

// The file starts with the stream whose first buffer stands for the earliest time, whichever comes
// first: audio that comes before the first frame waits for it, up to its hold limit.
TEST(AviWriterSinkTime, TheFileStartsWithTheEarliestStream) {
    struct Case {
        const char* name;
        GstClockTime audioPts;  // pushed before any frame
        size_t frames;          // pushed from firstFrame on, one a slot; 0: the video ends without one
        size_t silence;         // sample frames in front of the audio
        size_t audioBuffers = 1;        // of 100 ms each
        GstClockTime firstFrame = 0;
    };
    const Case cases[] = {
        {"the audio a second after the first frame", GST_SECOND, 2, 1000},
        {"the first frame a little before the audio", 10 * GST_MSECOND, 2, 0},
        {"no frame comes", GST_SECOND, 0, 0},
        // More audio than is held fixes the origin at the audio; a frame under half a period before
        // it still takes slot 0.
        {"an early frame after the hold limit", GST_SECOND, 2, 0, 51, GST_SECOND - kFrame / 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // U8 at 1000 Hz: one byte per sample frame, silence is 0x80.
        Recording recording("video/x-raw,format=GRAY8,width=32,height=32,framerate=25/1",
                            "audio/x-raw,format=U8,layout=interleaved,rate=1000,channels=1");
        std::vector<uint8_t> audio;
        for (size_t k = 0; k < c.audioBuffers; ++k) {
            const std::vector<uint8_t> piece = Pattern(100, uint8_t(1 + k));
            audio.insert(audio.end(), piece.begin(), piece.end());
            ASSERT_EQ(gst_harness_push(recording.audio, BufferAt(piece, c.audioPts + k * 100 * GST_MSECOND, 100 * GST_MSECOND)),
                      GST_FLOW_OK);
        }
        std::vector<std::vector<uint8_t>> frames;
        for (size_t i = 0; i < c.frames; ++i) {
            frames.push_back(Pattern(32 * 32, uint8_t(20 + i)));
            ASSERT_EQ(gst_harness_push(recording.video, BufferAt(frames.back(), c.firstFrame + i * kFrame, kFrame)), GST_FLOW_OK);
        }
        recording.End();
        EXPECT_EQ(recording.Error(), "");
        std::vector<uint8_t> expected(c.silence, 0x80);
        expected.insert(expected.end(), audio.begin(), audio.end());
        const AviFile file = riffcheck::ReadAvi(recording.path);
        ExpectFrames(file, frames);
        EXPECT_EQ(Concatenated(file, "01wb"), expected);
    }
}

TEST(AviWriterSinkLifeCycle, EosOnEveryPadCompletesTheFileAndNullWithoutEosStillCloses) {
    for (const bool withEos : {true, false}) {
        SCOPED_TRACE(withEos ? "EOS" : "NULL without EOS");
        Recording recording("video/x-raw,format=GRAY8,width=32,height=32,framerate=25/1",
                            "audio/x-raw,format=S16LE,layout=interleaved,rate=8000,channels=1");
        const std::vector<uint8_t> frame = Pattern(32 * 32, 7);
        const std::vector<uint8_t> audio = Pattern(2 * 800, 8);
        ASSERT_EQ(gst_harness_push(recording.video, BufferAt(frame, 0, kFrame)), GST_FLOW_OK);
        ASSERT_EQ(gst_harness_push(recording.audio, BufferAt(audio, 0, GST_SECOND / 10)), GST_FLOW_OK);
        if (withEos) {
            gst_harness_push_event(recording.video, gst_event_new_eos());
            // One stream ended: the file is still open for the other.
            EXPECT_FALSE(riffcheck::ReadAvi(recording.path).avih.present);
            gst_harness_push_event(recording.audio, gst_event_new_eos());
        } else {
            gst_element_set_state(recording.element, GST_STATE_NULL);
        }
        EXPECT_EQ(recording.Error(), "");
        const AviFile file = riffcheck::ReadAvi(recording.path);
        ExpectFrames(file, {frame});
        EXPECT_EQ(Concatenated(file, "01wb"), audio);
    }
}

// AVI needs a video stream: a recording of audio alone is refused, whether buffers came or not, and
// no file is left.
TEST(AviWriterSinkLifeCycle, ARecordingWithoutVideoIsRefused) {
    for (const bool withBuffer : {true, false}) {
        SCOPED_TRACE(withBuffer ? "a buffer" : "no buffer");
        Recording recording("", "audio/x-raw,format=S16LE,layout=interleaved,rate=8000,channels=1");
        if (withBuffer) {
            EXPECT_EQ(gst_harness_push(recording.audio, BufferAt(Pattern(1600, 3), 0, GST_SECOND / 10)), GST_FLOW_ERROR);
        }
        recording.End();
        const std::string error = recording.Error();
        EXPECT_NE(error.find("needs a video stream"), std::string::npos) << error;
        EXPECT_EQ(recording.Error(), "");
        EXPECT_FALSE(testfiles::Exists(recording.path));
    }
}

// As any sink: each stream prerolls in PAUSED with nothing written yet, the frames go to the file in
// PLAYING, and the pipeline's EOS comes once the file is complete.
TEST(AviWriterSinkLifeCycle, PrerollsInPausedAndWritesInPlaying) {
    const std::string path = testfiles::UniquePath("preroll", ".avi");
    const std::string description =
        "videotestsrc num-buffers=5 ! video/x-raw,format=GRAY8,width=64,height=64,framerate=25/1 ! s.video_0 "
        "audiotestsrc num-buffers=4 ! audio/x-raw,format=S16LE,rate=8000,channels=1 ! s.audio_0 "
        "aviwritersink name=s location=" + path;
    GError* error = nullptr;
    GstElement* pipeline = gst_parse_launch(description.c_str(), &error);
    ASSERT_NE(pipeline, nullptr) << error->message;
    GstElement* sink = gst_bin_get_by_name(GST_BIN(pipeline), "s");
    const auto frames = [sink] {
        guint64 value = 0;
        g_object_get(sink, "frames", &value, nullptr);
        return value;
    };
    EXPECT_EQ(gst_element_set_state(pipeline, GST_STATE_PAUSED), GST_STATE_CHANGE_ASYNC);
    EXPECT_EQ(gst_element_get_state(pipeline, nullptr, nullptr, 10 * GST_SECOND), GST_STATE_CHANGE_SUCCESS);
    EXPECT_EQ(frames(), 0u);
    // The file is made for the first buffer written, when both streams' caps are known.
    EXPECT_FALSE(testfiles::Exists(path));
    gst_element_set_state(pipeline, GST_STATE_PLAYING);
    GstBus* bus = gst_element_get_bus(pipeline);
    GstMessage* end = gst_bus_timed_pop_filtered(bus, 10 * GST_SECOND,
                                                 GstMessageType(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
    ASSERT_NE(end, nullptr);
    EXPECT_EQ(GST_MESSAGE_TYPE(end), GST_MESSAGE_EOS);
    gst_message_unref(end);
    // Complete at EOS, before the pipeline leaves PLAYING.
    const AviFile file = riffcheck::ReadAvi(path);
    EXPECT_TRUE(riffcheck::ValidateAvi(file).empty()) << riffcheck::JoinProblems(riffcheck::ValidateAvi(file));
    EXPECT_EQ(file.ChunksWithId("00db").size(), 5u);
    EXPECT_EQ(frames(), 5u);
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(bus);
    gst_object_unref(sink);
    gst_object_unref(pipeline);
    testfiles::RemoveFile(path);
}

// Going to PAUSED checks what can be checked before the caps come; a refusal names the file and
// leaves an existing one as it was.
TEST(AviWriterSinkLifeCycle, AStartThatCannotRecordIsRefused) {
    const std::string existing = testfiles::UniquePath("exists", ".avi");
    ASSERT_TRUE(testfiles::WriteFile(existing, {1, 2, 3}));
    struct Case {
        const char* name;
        std::string location;
        const char* alignment;
        GstResourceError code;
    };
    const Case cases[] = {
        {"an existing file", existing, "0", GST_RESOURCE_ERROR_OPEN_WRITE},
        {"no directory", testfiles::UniquePath("missing", "") + "/x.avi", "0", GST_RESOURCE_ERROR_OPEN_WRITE},
        {"no location", "", "0", GST_RESOURCE_ERROR_NOT_FOUND},
        {"an alignment that is no power of two", testfiles::UniquePath("odd", ".avi"), "1536",
         GST_RESOURCE_ERROR_SETTINGS},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        GstElement* element = gst_element_factory_make("aviwritersink", nullptr);
        if (!c.location.empty()) g_object_set(element, "location", c.location.c_str(), nullptr);
        gst_util_set_object_arg(G_OBJECT(element), "alignment", c.alignment);
        GstBus* bus = gst_bus_new();
        gst_element_set_bus(element, bus);
        EXPECT_EQ(gst_element_set_state(element, GST_STATE_PAUSED), GST_STATE_CHANGE_FAILURE);
        GstMessage* message = gst_bus_pop_filtered(bus, GST_MESSAGE_ERROR);
        ASSERT_NE(message, nullptr);
        GError* error = nullptr;
        gst_message_parse_error(message, &error, nullptr);
        EXPECT_TRUE(g_error_matches(error, GST_RESOURCE_ERROR, c.code)) << error->message;
        EXPECT_NE(std::string(error->message).find(c.location), std::string::npos) << error->message;
        g_error_free(error);
        gst_message_unref(message);
        gst_element_set_state(element, GST_STATE_NULL);
        gst_element_set_bus(element, nullptr);
        gst_object_unref(bus);
        gst_object_unref(element);
        EXPECT_FALSE(c.location != existing && testfiles::Exists(c.location));
    }
    EXPECT_EQ(testfiles::ReadBytes(existing, 0, 4), (std::vector<uint8_t>{1, 2, 3}));
    testfiles::RemoveFile(existing);
}

// A stream ahead waits for the other only while that one moves: a live stream that stalls (here one
// that never comes again, pushed from the same thread) holds the other back for a bounded time only.
TEST(AviWriterSinkTime, AStreamAheadDoesNotWaitForAStalledLiveStream) {
    Recording recording("video/x-raw,format=GRAY8,width=32,height=32,framerate=25/1",
                        "audio/x-raw,format=U8,layout=interleaved,rate=1000,channels=1");
    gst_harness_set_live(recording.audio, TRUE);
    ASSERT_EQ(gst_harness_push(recording.audio, BufferAt(Pattern(100, 1), 0, 100 * GST_MSECOND)), GST_FLOW_OK);
    std::vector<std::vector<uint8_t>> frames;
    for (int i = 0; i < 50; ++i) {  // two seconds: past one audio chunk ahead
        frames.push_back(Pattern(32 * 32, uint8_t(i)));
        ASSERT_EQ(gst_harness_push(recording.video, BufferAt(frames.back(), i * kFrame, kFrame)), GST_FLOW_OK);
    }
    recording.End();
    EXPECT_EQ(recording.Error(), "");
    ExpectFrames(riffcheck::ReadAvi(recording.path), frames);
}

// The audio pad came after the file was made: the error says so rather than blaming a format change.
TEST(AviWriterSinkLifeCycle, AudioAfterTheFileIsMadeIsNamedSo) {
    Recording recording("video/x-raw,format=GRAY8,width=32,height=32,framerate=25/1");
    ASSERT_EQ(gst_harness_push(recording.video, BufferAt(Pattern(32 * 32, 1), 0, kFrame)), GST_FLOW_OK);
    GstPad* pad = gst_element_request_pad_simple(recording.element, "audio_%u");
    ASSERT_NE(pad, nullptr);
    gst_object_unref(pad);
    GstHarness* audio = gst_harness_new_with_element(recording.element, "audio_0", nullptr);
    gst_harness_set_src_caps_str(audio, "audio/x-raw,format=S16LE,layout=interleaved,rate=8000,channels=1");
    const std::string error = recording.Error();
    EXPECT_NE(error.find("created without an audio stream"), std::string::npos) << error;
    EXPECT_EQ(error.find("changed"), std::string::npos) << error;
    gst_harness_teardown(audio);
    recording.End();
    ExpectFrames(riffcheck::ReadAvi(recording.path), {Pattern(32 * 32, 1)});
}

// The base-sink properties of the element reach its stream sinks, those there and those to come.
TEST(AviWriterSinkConventions, BaseSinkPropertiesApplyToTheStreamSinks) {
    GstElement* element = gst_element_factory_make("aviwritersink", nullptr);
    g_object_set(element, "sync", TRUE, "ts-offset", G_GINT64_CONSTANT(5), nullptr);
    GstPad* video = gst_element_request_pad_simple(element, "video_%u");
    g_object_set(element, "max-lateness", G_GINT64_CONSTANT(7), "async", FALSE, nullptr);
    GstPad* audio = gst_element_request_pad_simple(element, "audio_%u");
    for (const char* name : {"video_0-sink", "audio_0-sink"}) {
        SCOPED_TRACE(name);
        GstElement* sink = gst_bin_get_by_name(GST_BIN(element), name);
        ASSERT_NE(sink, nullptr);
        gboolean sync = FALSE;
        gboolean async = TRUE;
        gint64 offset = 0;
        gint64 lateness = 0;
        g_object_get(sink, "sync", &sync, "async", &async, "ts-offset", &offset, "max-lateness", &lateness, nullptr);
        EXPECT_TRUE(sync);
        EXPECT_FALSE(async);
        EXPECT_EQ(offset, 5);
        EXPECT_EQ(lateness, 7);
        gst_object_unref(sink);
    }
    gst_element_release_request_pad(element, video);
    gst_element_release_request_pad(element, audio);
    gst_object_unref(video);
    gst_object_unref(audio);
    gst_object_unref(element);
}

// As filesink: file:// URIs set the location, and neither the location nor the URI changes while a
// file is being recorded (a warning says so); the file keeps its name.
TEST(AviWriterSinkConventions, TheLocationStaysWhileAFileIsRecorded) {
    GstElement* idle = gst_element_factory_make("aviwritersink", nullptr);
    ASSERT_TRUE(GST_IS_URI_HANDLER(idle));
    EXPECT_EQ(gst_uri_handler_get_uri_type(GST_URI_HANDLER(idle)), GST_URI_SINK);
    ASSERT_TRUE(gst_uri_handler_set_uri(GST_URI_HANDLER(idle), "file:///tmp/a%20b.avi", nullptr));
    gchar* location = nullptr;
    g_object_get(idle, "location", &location, nullptr);
    EXPECT_STREQ(location, "/tmp/a b.avi");
    g_free(location);
    gchar* uri = gst_uri_handler_get_uri(GST_URI_HANDLER(idle));
    EXPECT_STREQ(uri, "file:///tmp/a%20b.avi");
    g_free(uri);
    EXPECT_FALSE(gst_uri_handler_set_uri(GST_URI_HANDLER(idle), "http://host/x.avi", nullptr));
    gst_object_unref(idle);

    Recording recording("video/x-raw,format=GRAY8,width=32,height=32,framerate=25/1");
    ASSERT_EQ(gst_harness_push(recording.video, BufferAt(Pattern(32 * 32, 1), 0, kFrame)), GST_FLOW_OK);
    const std::string other = testfiles::UniquePath("other", ".avi");
    g_object_set(recording.element, "location", other.c_str(), nullptr);
    GError* error = nullptr;
    gchar* otherUri = gst_filename_to_uri(other.c_str(), nullptr);
    EXPECT_FALSE(gst_uri_handler_set_uri(GST_URI_HANDLER(recording.element), otherUri, &error));
    g_free(otherUri);
    ASSERT_NE(error, nullptr);
    g_error_free(error);
    g_object_get(recording.element, "location", &location, nullptr);
    EXPECT_EQ(std::string(location), recording.path);
    g_free(location);
    const std::vector<std::string> warnings = recording.Warnings();
    ASSERT_EQ(warnings.size(), 2u);
    EXPECT_NE(warnings[0].find("cannot change"), std::string::npos) << warnings[0];
    recording.End();
    ExpectFrames(riffcheck::ReadAvi(recording.path), {Pattern(32 * 32, 1)});
    EXPECT_FALSE(testfiles::Exists(other));
}

// What the file's header is to carry beyond the formats, as collected when the file is made: the
// caps' pixel aspect ratio, and the application's tags (the tag setter) over the streams' tag events.
TEST(AviWriterSinkConventions, PixelAspectRatioAndTagsReachTheFile) {
    struct Case {
        const char* name;
        const char* par;  // the caps' pixel-aspect-ratio
        bool tags;
        const char* sar;  // ffprobe's sample_aspect_ratio; empty: no "vprp" in the file
    };
    const Case cases[] = {
        {"anamorphic with tags", "10/11", true, "10:11"},
        {"square pixels and no tags: the header as it always was", "1/1", false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Recording recording(std::string("video/x-raw,format=GRAY8,width=32,height=32,framerate=25/1,"
                                        "pixel-aspect-ratio=") + c.par);
        if (c.tags) {
            gst_tag_setter_add_tags(GST_TAG_SETTER(recording.element), GST_TAG_MERGE_REPLACE, GST_TAG_TITLE,
                                    "Application", nullptr);
            GstTagList* tags = gst_tag_list_new(GST_TAG_TITLE, "Stream", GST_TAG_ARTIST, "Someone",
                                                GST_TAG_COMMENT, "A comment", nullptr);
            GstDateTime* date = gst_date_time_new_ymd(2026, 12, 31);
            gst_tag_list_add(tags, GST_TAG_MERGE_REPLACE, GST_TAG_DATE_TIME, date, nullptr);
            gst_date_time_unref(date);
            gst_harness_push_event(recording.video, gst_event_new_tag(tags));
        }
        ASSERT_EQ(gst_harness_push(recording.video, BufferAt(Pattern(32 * 32, 1), 0, kFrame)), GST_FLOW_OK);
        recording.End();
        const std::string& path = recording.path;
        const riffcheck::AviFile file = riffcheck::ReadAvi(path);
        EXPECT_EQ(riffcheck::JoinProblems(riffcheck::ValidateAvi(file)), "");
        ASSERT_FALSE(file.streams.empty());
        EXPECT_EQ(file.streams[0].vprp.present, c.sar[0] != 0);
        EXPECT_EQ(file.info.present, c.tags);
        if (c.tags) {
            // The application's title wins over the stream's (the setter's default merge mode keeps it).
            using Tags = std::vector<std::pair<std::string, std::string>>;
            Tags read;
            for (const auto& tag : file.info.tags) read.emplace_back(tag.chunk.id.Str(), tag.text);
            const Tags expected = {
                {"INAM", "Application"}, {"IART", "Someone"}, {"ICMT", "A comment"}, {"ICRD", "2026-12-31"}};
            ASSERT_GE(read.size(), expected.size());
            EXPECT_EQ(Tags(read.begin(), read.begin() + 4), expected);
        }
        if (realreaders::Available()) {
            const realreaders::ProbeResult probe = realreaders::ProbeStreams(path);
            ASSERT_TRUE(probe.ok) << probe.error;
            if (c.sar[0] != 0) {
                EXPECT_EQ(probe.streams[0].sampleAspectRatio, c.sar);
            }
            EXPECT_EQ(probe.tags.count("title") != 0 ? probe.tags.at("title") : "", c.tags ? "Application" : "");
        }
    }
}

// A pause while one stream waits for the other: after PLAYING again both go on to their ends, nothing
// lost (the waiting stream takes its buffer then instead of failing it).
TEST(AviWriterSinkLifeCycle, APauseWhileAStreamWaitsLosesNothing) {
    const std::string path = testfiles::UniquePath("pause", ".avi");
    // The audio, made far faster than the video, keeps waiting for it.
    const std::string description =
        "videotestsrc num-buffers=3000 ! video/x-raw,format=GRAY8,width=64,height=48,framerate=30/1 ! s.video_0 "
        "audiotestsrc num-buffers=3000 samplesperbuffer=800 ! audio/x-raw,format=S16LE,rate=8000,channels=1 ! "
        "s.audio_0 aviwritersink name=s location=" + path;
    GError* error = nullptr;
    GstElement* pipeline = gst_parse_launch(description.c_str(), &error);
    ASSERT_NE(pipeline, nullptr) << error->message;
    GstElement* sink = gst_bin_get_by_name(GST_BIN(pipeline), "s");
    const auto count = [sink](const char* inName) {
        guint64 value = 0;
        g_object_get(sink, inName, &value, nullptr);
        return value;
    };
    GstBus* bus = gst_element_get_bus(pipeline);
    gst_element_set_state(pipeline, GST_STATE_PLAYING);
    ASSERT_EQ(gst_element_get_state(pipeline, nullptr, nullptr, 10 * GST_SECOND), GST_STATE_CHANGE_SUCCESS);
    gst_element_set_state(pipeline, GST_STATE_PAUSED);
    ASSERT_NE(gst_element_get_state(pipeline, nullptr, nullptr, 10 * GST_SECOND), GST_STATE_CHANGE_FAILURE);
    EXPECT_LT(count("frames"), 3000u);  // paused part way
    g_usleep(100 * 1000);
    gst_element_set_state(pipeline, GST_STATE_PLAYING);
    GstMessage* end = gst_bus_timed_pop_filtered(bus, 30 * GST_SECOND, GstMessageType(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
    ASSERT_NE(end, nullptr);
    EXPECT_EQ(GST_MESSAGE_TYPE(end), GST_MESSAGE_EOS);
    gst_message_unref(end);
    EXPECT_EQ(count("frames"), 3000u);
    EXPECT_EQ(count("audio-sample-frames"), 3000u * 800);
    gst_element_set_state(pipeline, GST_STATE_NULL);
    const AviFile file = riffcheck::ReadAvi(path);
    EXPECT_TRUE(riffcheck::ValidateAvi(file).empty()) << riffcheck::JoinProblems(riffcheck::ValidateAvi(file));
    EXPECT_EQ(Concatenated(file, "01wb").size(), 3000u * 800 * 2);
    gst_object_unref(bus);
    gst_object_unref(sink);
    gst_object_unref(pipeline);
    testfiles::RemoveFile(path);
}

// A flushing seek in a playing pipeline: every buffer the sources made is in the file, the file's
// timeline going on, and the bus carries the warning.
TEST(AviWriterSinkLifeCycle, AFlushingSeekInAPipelineKeepsEveryBuffer) {
    const std::string path = testfiles::UniquePath("seek", ".avi");
    // sync: the pipeline runs in real time, so that the seek comes half way.
    const std::string description =
        "videotestsrc num-buffers=40 ! video/x-raw,format=GRAY8,width=64,height=64,framerate=50/1 ! s.video_0 "
        "audiotestsrc num-buffers=40 samplesperbuffer=160 ! audio/x-raw,format=S16LE,rate=8000,channels=1 ! s.audio_0 "
        "aviwritersink name=s sync=true location=" + path;
    GError* error = nullptr;
    GstElement* pipeline = gst_parse_launch(description.c_str(), &error);
    ASSERT_NE(pipeline, nullptr) << error->message;
    GstElement* sink = gst_bin_get_by_name(GST_BIN(pipeline), "s");
    GstBus* bus = gst_element_get_bus(pipeline);
    gst_element_set_state(pipeline, GST_STATE_PLAYING);
    ASSERT_EQ(gst_element_get_state(pipeline, nullptr, nullptr, 10 * GST_SECOND), GST_STATE_CHANGE_SUCCESS);
    g_usleep(300 * 1000);
    ASSERT_TRUE(gst_element_seek_simple(pipeline, GST_FORMAT_TIME, GST_SEEK_FLAG_FLUSH, 0));
    std::vector<std::string> warnings;
    GstMessageType ended = GST_MESSAGE_UNKNOWN;
    while (GstMessage* message = gst_bus_timed_pop_filtered(
               bus, 10 * GST_SECOND, GstMessageType(GST_MESSAGE_EOS | GST_MESSAGE_ERROR | GST_MESSAGE_WARNING))) {
        ended = GST_MESSAGE_TYPE(message);
        if (ended == GST_MESSAGE_WARNING) {
            GError* warning = nullptr;
            gst_message_parse_warning(message, &warning, nullptr);
            warnings.push_back(warning->message);
            g_error_free(warning);
        }
        gst_message_unref(message);
        if (ended != GST_MESSAGE_WARNING) break;
    }
    EXPECT_EQ(ended, GST_MESSAGE_EOS);
    guint64 late = 0;
    g_object_get(sink, "late-frames", &late, nullptr);
    gst_element_set_state(pipeline, GST_STATE_NULL);
    EXPECT_EQ(late, 0u);
    ASSERT_FALSE(warnings.empty());
    EXPECT_NE(warnings[0].find("flushing seek"), std::string::npos) << warnings[0];
    const AviFile file = riffcheck::ReadAvi(path);
    EXPECT_TRUE(riffcheck::ValidateAvi(file).empty()) << riffcheck::JoinProblems(riffcheck::ValidateAvi(file));
    // Every frame and all the audio are there but for the one buffer a stream may have had waiting for
    // the clock when the flush came (a flush discards it, as in any sink).
    size_t kept = 0;
    for (const riffcheck::ChunkRef& chunk : file.ChunksWithId("00db")) kept += chunk.size == 64 * 64 ? 1 : 0;
    EXPECT_GE(kept, 39u);
    EXPECT_GE(Concatenated(file, "01wb").size(), 39u * 160 * 2);
    gst_object_unref(bus);
    gst_object_unref(sink);
    gst_object_unref(pipeline);
    testfiles::RemoveFile(path);
}

}  // namespace
