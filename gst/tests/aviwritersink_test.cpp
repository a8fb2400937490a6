// aviwritersink driven through GstHarness: what the caps become in the file, the buffer pool it
// proposes, where buffers land in time, and how a recording ends. Files are read back with the
// tests' own RIFF reader.
#include <gst/check/gstharness.h>
#include <gst/gst.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "ByteView.h"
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
        {"video/x-raw,format=I420,width=321,height=240,framerate=25/1", nullptr, "padded rows"},
        {"video/x-raw,format=NV12,width=66,height=50,framerate=25/1", nullptr, "padded rows"},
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
    // out; a jitter of under half a frame, late or early, still counts as slots 5 and 6.
    const Push pushes[] = {{0, true},          {kFrame, true},         {4 * kFrame, true},
                           {4 * kFrame + 1, false}, {2 * kFrame, false}, {5 * kFrame + kFrame / 3, true},
                           {6 * kFrame - kFrame / 3, true}};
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

}  // namespace
