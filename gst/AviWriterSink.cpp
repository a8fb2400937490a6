// aviwritersink: a bin with one request pad per stream, each backed by a base-class sink that hands its
// buffers to one shared recording. The base class gives every stream preroll, flushing and state
// handling as any sink has them, and the bin ends the pipeline once every stream sink posted EOS.
#include <gst/base/gstbasesink.h>
#include <gst/gst.h>

#include "FramePool.h"
#include "Formats.h"
#include "SharedRecording.h"

GST_DEBUG_CATEGORY(aviwritersink_debug);

using aviwritersink::Failure;
using aviwritersink::SharedRecording;
using aviwritersink::Stream;

namespace {

void PostFailure(GstElement* inElement, const Failure& inFailure, const char* inFunction, int inLine) {
    gst_element_message_full(inElement, GST_MESSAGE_ERROR, inFailure.domain, inFailure.code,
                             g_strdup(inFailure.text.c_str()), g_strdup(inFailure.debug.c_str()), __FILE__,
                             inFunction, inLine);
}
#define POST_FAILURE(element, failure) PostFailure(GST_ELEMENT_CAST(element), failure, GST_FUNCTION, __LINE__)

// The counters as they stand when a file is closed: `gst-launch-1.0 -v` prints them then.
void NotifyCounters(GstElement* inElement) {
    for (const char* name : {"frames", "audio-sample-frames", "bytes", "copies"}) g_object_notify(G_OBJECT(inElement), name);
}

// ------------------------------------------------------------------------------------- stream sink

struct StreamSink {
    GstBaseSink parent;
    SharedRecording* recording;
    GstElement* owner;  // the aviwritersink that posts this stream's errors
    Stream stream;
};
struct StreamSinkClass {
    GstBaseSinkClass parent_class;
};

GType stream_sink_get_type();
G_DEFINE_TYPE(StreamSink, stream_sink, GST_TYPE_BASE_SINK)
#define STREAM_SINK(object) (reinterpret_cast<StreamSink*>(object))

GstStaticPadTemplate gStreamSinkTemplate = GST_STATIC_PAD_TEMPLATE("sink", GST_PAD_SINK, GST_PAD_ALWAYS,
                                                                   GST_STATIC_CAPS_ANY);

gboolean stream_sink_set_caps(GstBaseSink* inSink, GstCaps* inCaps) {
    StreamSink* self = STREAM_SINK(inSink);
    Failure failure;
    const bool ok = self->stream == Stream::kVideo ? self->recording->SetVideoCaps(inCaps, failure)
                                                   : self->recording->SetAudioCaps(inCaps, failure);
    if (!ok && failure.domain != 0) POST_FAILURE(self->owner, failure);
    return ok;
}

// A buffer's place in time; GST_CLOCK_TIME_NONE for a buffer without a timestamp, which goes right
// behind the one before.
GstClockTime RunningTime(GstBaseSink* inSink, GstBuffer* inBuffer) {
    const GstClockTime timestamp = GST_BUFFER_PTS_IS_VALID(inBuffer) ? GST_BUFFER_PTS(inBuffer) : GST_BUFFER_DTS(inBuffer);
    if (!GST_CLOCK_TIME_IS_VALID(timestamp) || inSink->segment.format != GST_FORMAT_TIME) return GST_CLOCK_TIME_NONE;
    return gst_segment_to_running_time(&inSink->segment, GST_FORMAT_TIME, timestamp);
}

GstFlowReturn stream_sink_preroll(GstBaseSink* inSink, GstBuffer* inBuffer) {
    StreamSink* self = STREAM_SINK(inSink);
    const GstClockTime runningTime = RunningTime(inSink, inBuffer);
    if (GST_CLOCK_TIME_IS_VALID(runningTime)) self->recording->NoteFirstTime(self->stream, runningTime);
    return GST_FLOW_OK;
}

GstFlowReturn stream_sink_render(GstBaseSink* inSink, GstBuffer* inBuffer) {
    StreamSink* self = STREAM_SINK(inSink);
    const GstClockTime runningTime = RunningTime(inSink, inBuffer);
    Failure failure;
    const GstFlowReturn result = self->stream == Stream::kVideo
                                     ? self->recording->RenderVideo(inBuffer, runningTime, failure)
                                     : self->recording->RenderAudio(inBuffer, runningTime, failure);
    if (result == GST_FLOW_ERROR && failure.domain != 0) POST_FAILURE(self->owner, failure);
    return result;
}

gboolean stream_sink_event(GstBaseSink* inSink, GstEvent* inEvent) {
    StreamSink* self = STREAM_SINK(inSink);
    if (GST_EVENT_TYPE(inEvent) == GST_EVENT_EOS) {
        // The file is complete before this stream's EOS reaches the bus: when the pipeline ends, it is whole.
        Failure failure;
        if (!self->recording->EndStream(self->stream, failure)) POST_FAILURE(self->owner, failure);
        NotifyCounters(self->owner);
    }
    return GST_BASE_SINK_CLASS(stream_sink_parent_class)->event(inSink, inEvent);
}

gboolean stream_sink_propose_allocation(GstBaseSink* inSink, GstQuery* inQuery) {
    StreamSink* self = STREAM_SINK(inSink);
    GstCaps* caps = nullptr;
    gboolean needPool = FALSE;
    gst_query_parse_allocation(inQuery, &caps, &needPool);
    const std::uint32_t alignment = self->recording->Alignment();
    aviwritersink::VideoFormat format;
    std::string why;
    if (self->stream != Stream::kVideo || caps == nullptr || alignment == 0 ||
        !aviwritersink::VideoFormatFromCaps(caps, format, why) || format.frameBytes == 0)
        return TRUE;
    const GstAllocationParams params = aviwritersink::FrameAllocationParams(format.frameBytes, alignment);
    gst_query_add_allocation_param(inQuery, nullptr, &params);
    if (needPool) {
        GstBufferPool* pool = aviwritersink::NewFramePool(caps, format.frameBytes, alignment);
        if (pool != nullptr) {
            gst_query_add_allocation_pool(inQuery, pool, format.frameBytes, 0, 0);
            gst_object_unref(pool);
        }
    }
    return TRUE;
}

gboolean stream_sink_unlock(GstBaseSink* inSink) {
    StreamSink* self = STREAM_SINK(inSink);
    self->recording->Unlock(self->stream);
    return TRUE;
}

gboolean stream_sink_unlock_stop(GstBaseSink* inSink) {
    StreamSink* self = STREAM_SINK(inSink);
    self->recording->UnlockStop(self->stream);
    return TRUE;
}

void stream_sink_class_init(StreamSinkClass* inClass) {
    GstElementClass* elementClass = GST_ELEMENT_CLASS(inClass);
    GstBaseSinkClass* sinkClass = GST_BASE_SINK_CLASS(inClass);
    gst_element_class_add_static_pad_template(elementClass, &gStreamSinkTemplate);
    gst_element_class_set_static_metadata(elementClass, "AVI writer stream sink", "Sink/File",
                                          "One stream of an aviwritersink", "AVIWriter developers");
    sinkClass->set_caps = stream_sink_set_caps;
    sinkClass->preroll = stream_sink_preroll;
    sinkClass->render = stream_sink_render;
    sinkClass->event = stream_sink_event;
    sinkClass->propose_allocation = stream_sink_propose_allocation;
    sinkClass->unlock = stream_sink_unlock;
    sinkClass->unlock_stop = stream_sink_unlock_stop;
}

void stream_sink_init(StreamSink* self) {
    // A file takes buffers as fast as they come, as filesink does; the last one is not kept.
    gst_base_sink_set_sync(GST_BASE_SINK(self), FALSE);
    gst_base_sink_set_last_sample_enabled(GST_BASE_SINK(self), FALSE);
    self->recording = nullptr;
    self->owner = nullptr;
    self->stream = Stream::kVideo;
}

// ---------------------------------------------------------------------------------- aviwritersink

struct AviWriterSink {
    GstBin parent;
    SharedRecording* recording;
    aviwritersink::Settings* settings;  // guarded by the object lock
};
struct AviWriterSinkClass {
    GstBinClass parent_class;
};

GType avi_writer_sink_get_type();
G_DEFINE_TYPE(AviWriterSink, avi_writer_sink, GST_TYPE_BIN)
#define AVI_WRITER_SINK(object) (reinterpret_cast<AviWriterSink*>(object))

enum {
    PROP_0,
    PROP_LOCATION,
    PROP_ALIGNMENT,
    PROP_AUDIO_CHUNK_SECONDS,
    PROP_SYNC_EVERY,
    PROP_FRAMES,
    PROP_AUDIO_SAMPLE_FRAMES,
    PROP_BYTES,
    PROP_COPIES,
};

// The raw formats are those Formats.cpp gives a FourCC.
constexpr char kVideoCaps[] =
    "image/jpeg, width = (int) [ 1, MAX ], height = (int) [ 1, MAX ], framerate = (fraction) [ 1/MAX, MAX ]; "
    "video/x-raw, format = (string) { YUY2, UYVY, I420, YV12, NV12, GRAY8 }, width = (int) [ 1, MAX ], "
    "height = (int) [ 1, MAX ], framerate = (fraction) [ 1/MAX, MAX ]";
constexpr char kAudioCaps[] =
    "audio/x-raw, format = (string) { U8, S16LE, S24LE, S32LE, F32LE, F64LE }, layout = (string) interleaved, "
    "rate = (int) [ 1, MAX ], channels = (int) [ 1, 8 ]";

GstStaticPadTemplate gVideoTemplate =
    GST_STATIC_PAD_TEMPLATE("video_%u", GST_PAD_SINK, GST_PAD_REQUEST, GST_STATIC_CAPS(kVideoCaps));
GstStaticPadTemplate gAudioTemplate =
    GST_STATIC_PAD_TEMPLATE("audio_%u", GST_PAD_SINK, GST_PAD_REQUEST, GST_STATIC_CAPS(kAudioCaps));

GstPad* avi_writer_sink_request_new_pad(GstElement* inElement, GstPadTemplate* inTemplate, const gchar* inName,
                                        const GstCaps*) {
    AviWriterSink* self = AVI_WRITER_SINK(inElement);
    const Stream stream = g_str_has_prefix(GST_PAD_TEMPLATE_NAME_TEMPLATE(inTemplate), "video") ? Stream::kVideo
                                                                                                  : Stream::kAudio;
    // An AVI recording here has one stream of each kind.
    if (self->recording->HasStream(stream)) return nullptr;
    const char* kind = stream == Stream::kVideo ? "video" : "audio";
    gchar* padName = inName != nullptr ? g_strdup(inName) : g_strdup_printf("%s_0", kind);
    gchar* sinkName = g_strdup_printf("%s-sink", padName);
    StreamSink* sink = STREAM_SINK(g_object_new(stream_sink_get_type(), "name", sinkName, nullptr));
    g_free(sinkName);
    sink->recording = self->recording;
    sink->owner = inElement;
    sink->stream = stream;
    gst_bin_add(GST_BIN(self), GST_ELEMENT(sink));
    GstPad* target = gst_element_get_static_pad(GST_ELEMENT(sink), "sink");
    GstPad* pad = gst_ghost_pad_new_from_template(padName, target, inTemplate);
    gst_object_unref(target);
    g_free(padName);
    self->recording->AddStream(stream);
    gst_pad_set_active(pad, TRUE);
    gst_element_add_pad(inElement, pad);
    gst_element_sync_state_with_parent(GST_ELEMENT(sink));
    return pad;
}

void avi_writer_sink_release_pad(GstElement* inElement, GstPad* inPad) {
    AviWriterSink* self = AVI_WRITER_SINK(inElement);
    GstPad* target = gst_ghost_pad_get_target(GST_GHOST_PAD(inPad));
    if (target != nullptr) {
        GstElement* sink = gst_pad_get_parent_element(target);
        if (sink != nullptr) {
            self->recording->RemoveStream(STREAM_SINK(sink)->stream);
            gst_element_set_state(sink, GST_STATE_NULL);
            gst_bin_remove(GST_BIN(self), sink);
            gst_object_unref(sink);
        }
        gst_object_unref(target);
    }
    gst_pad_set_active(inPad, FALSE);
    gst_element_remove_pad(inElement, inPad);
}

GstStateChangeReturn avi_writer_sink_change_state(GstElement* inElement, GstStateChange inTransition) {
    AviWriterSink* self = AVI_WRITER_SINK(inElement);
    if (inTransition == GST_STATE_CHANGE_READY_TO_PAUSED) {
        GST_OBJECT_LOCK(self);
        const aviwritersink::Settings settings = *self->settings;
        GST_OBJECT_UNLOCK(self);
        Failure failure;
        if (!self->recording->Start(settings, failure)) {
            POST_FAILURE(self, failure);
            return GST_STATE_CHANGE_FAILURE;
        }
    }
    GstStateChangeReturn result = GST_ELEMENT_CLASS(avi_writer_sink_parent_class)->change_state(inElement, inTransition);
    if (inTransition == GST_STATE_CHANGE_PAUSED_TO_READY) {
        // Without EOS (an interrupted pipeline) the file still gets everything its streams accepted.
        Failure failure;
        if (!self->recording->Stop(failure)) {
            POST_FAILURE(self, failure);
            result = GST_STATE_CHANGE_FAILURE;
        }
        NotifyCounters(inElement);
    }
    return result;
}

void avi_writer_sink_set_property(GObject* inObject, guint inId, const GValue* inValue, GParamSpec* inSpec) {
    AviWriterSink* self = AVI_WRITER_SINK(inObject);
    GST_OBJECT_LOCK(self);
    aviwritersink::Settings& settings = *self->settings;
    switch (inId) {
    case PROP_LOCATION: {
        const gchar* location = g_value_get_string(inValue);
        settings.location = location != nullptr ? location : "";
        break;
    }
    case PROP_ALIGNMENT: settings.alignment = g_value_get_uint(inValue); break;
    case PROP_AUDIO_CHUNK_SECONDS: settings.audioChunkSeconds = g_value_get_uint(inValue); break;
    case PROP_SYNC_EVERY: settings.syncEvery = g_value_get_uint(inValue); break;
    default: G_OBJECT_WARN_INVALID_PROPERTY_ID(inObject, inId, inSpec); break;
    }
    GST_OBJECT_UNLOCK(self);
}

void avi_writer_sink_get_property(GObject* inObject, guint inId, GValue* outValue, GParamSpec* inSpec) {
    AviWriterSink* self = AVI_WRITER_SINK(inObject);
    const SharedRecording& recording = *self->recording;
    GST_OBJECT_LOCK(self);
    const aviwritersink::Settings& settings = *self->settings;
    switch (inId) {
    case PROP_LOCATION: g_value_set_string(outValue, settings.location.empty() ? nullptr : settings.location.c_str()); break;
    case PROP_ALIGNMENT: g_value_set_uint(outValue, settings.alignment); break;
    case PROP_AUDIO_CHUNK_SECONDS: g_value_set_uint(outValue, settings.audioChunkSeconds); break;
    case PROP_SYNC_EVERY: g_value_set_uint(outValue, settings.syncEvery); break;
    case PROP_FRAMES: g_value_set_uint64(outValue, recording.Frames()); break;
    case PROP_AUDIO_SAMPLE_FRAMES: g_value_set_uint64(outValue, recording.AudioSampleFrames()); break;
    case PROP_BYTES: g_value_set_uint64(outValue, recording.Bytes()); break;
    case PROP_COPIES: g_value_set_uint64(outValue, recording.Copies()); break;
    default: G_OBJECT_WARN_INVALID_PROPERTY_ID(inObject, inId, inSpec); break;
    }
    GST_OBJECT_UNLOCK(self);
}

void avi_writer_sink_finalize(GObject* inObject) {
    AviWriterSink* self = AVI_WRITER_SINK(inObject);
    delete self->recording;
    delete self->settings;
    G_OBJECT_CLASS(avi_writer_sink_parent_class)->finalize(inObject);
}

void avi_writer_sink_class_init(AviWriterSinkClass* inClass) {
    GObjectClass* objectClass = G_OBJECT_CLASS(inClass);
    GstElementClass* elementClass = GST_ELEMENT_CLASS(inClass);
    objectClass->set_property = avi_writer_sink_set_property;
    objectClass->get_property = avi_writer_sink_get_property;
    objectClass->finalize = avi_writer_sink_finalize;

    const auto settable = GParamFlags(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS | GST_PARAM_MUTABLE_READY);
    const auto readable = GParamFlags(G_PARAM_READABLE | G_PARAM_STATIC_STRINGS);
    g_object_class_install_property(
        objectClass, PROP_LOCATION,
        g_param_spec_string("location", "File Location",
                            "Location of the AVI file to write; it must not exist yet", nullptr, settable));
    g_object_class_install_property(
        objectClass, PROP_ALIGNMENT,
        g_param_spec_uint("alignment", "Alignment",
                          "Write unit in bytes: a power of two from 512, a multiple of the volume's block size "
                          "(0 = the smallest the volume takes)",
                          0, 131072, 0, settable));
    g_object_class_install_property(
        objectClass, PROP_AUDIO_CHUNK_SECONDS,
        g_param_spec_uint("audio-chunk-seconds", "Audio chunk seconds", "Seconds of audio per audio chunk", 1, 60, 1,
                          settable));
    g_object_class_install_property(
        objectClass, PROP_SYNC_EVERY,
        g_param_spec_uint("sync-every", "Sync every",
                          "Flush the file to the device every this many seconds, against power loss (0 = never)", 0,
                          3600, 0, settable));
    g_object_class_install_property(
        objectClass, PROP_FRAMES,
        g_param_spec_uint64("frames", "Frames", "Video frames in the file, dropped frames for gaps included", 0,
                            G_MAXUINT64, 0, readable));
    g_object_class_install_property(
        objectClass, PROP_AUDIO_SAMPLE_FRAMES,
        g_param_spec_uint64("audio-sample-frames", "Audio sample frames",
                            "Audio sample frames in the file, silence for gaps included", 0, G_MAXUINT64, 0,
                            readable));
    g_object_class_install_property(
        objectClass, PROP_BYTES,
        g_param_spec_uint64("bytes", "Bytes", "Bytes of video frames and audio accepted", 0, G_MAXUINT64, 0,
                            readable));
    g_object_class_install_property(
        objectClass, PROP_COPIES,
        g_param_spec_uint64("copies", "Copies",
                            "Video frames copied because they came without the writer's room (not from its pool)",
                            0, G_MAXUINT64, 0, readable));

    gst_element_class_add_static_pad_template(elementClass, &gVideoTemplate);
    gst_element_class_add_static_pad_template(elementClass, &gAudioTemplate);
    gst_element_class_set_static_metadata(
        elementClass, "AVI writer sink", "Sink/File",
        "Writes video (raw or JPEG) and raw audio into an OpenDML AVI file past the file cache, without "
        "copying frames that come from its buffer pool",
        "AVIWriter developers <aviwriter@localhost>");
    elementClass->request_new_pad = avi_writer_sink_request_new_pad;
    elementClass->release_pad = avi_writer_sink_release_pad;
    elementClass->change_state = avi_writer_sink_change_state;
}

void avi_writer_sink_init(AviWriterSink* self) {
    self->recording = new SharedRecording();
    self->settings = new aviwritersink::Settings();
}

gboolean plugin_init(GstPlugin* inPlugin) {
    GST_DEBUG_CATEGORY_INIT(aviwritersink_debug, "aviwritersink", 0, "AVI writer sink");
    return gst_element_register(inPlugin, "aviwritersink", GST_RANK_NONE, avi_writer_sink_get_type());
}

}  // namespace

GST_PLUGIN_DEFINE(GST_VERSION_MAJOR, GST_VERSION_MINOR, aviwriter,
                  "Records video and audio into OpenDML AVI files past the file cache", plugin_init,
                  AVIWRITER_VERSION, "Proprietary", "AVIWriter", "https://localhost/aviwriter")
