// aviwritersink: a bin with one request pad per stream, each backed by a base-class sink that hands its
// buffers to one shared recording. The base class gives every stream preroll, flushing and state
// handling as any sink has them, and the bin ends the pipeline once every stream sink posted EOS.
#include <gst/base/gstbasesink.h>
#include <gst/gst.h>
#include <gst/video/video.h>

#include <string>

#include "FramePool.h"
#include "Formats.h"
#include "SharedRecording.h"

// Records up to one video and one audio stream into a single AVI file. The outer bin makes one
// inner sink per requested pad, and those sinks turn caps, buffers, tags and EOS into calls on one
// SharedRecording, which the bin owns and the sinks merely point to. The recording is started
// before the inner sinks go to PAUSED and stopped after they are back in READY, so buffers flow
// only in between. Settings and sink conventions sit under the bin's object lock and are copied
// out before any call that could take that lock again. Failures come back as Failure values and
// are posted on the bin, not on the inner sinks.
GST_DEBUG_CATEGORY(aviwritersink_debug);

using aviwritersink::Failure;
using aviwritersink::SharedRecording;
using aviwritersink::Stream;

namespace {

// A failure without a domain was posted already (or says nothing new).
void PostMessage(GstElement* inElement, GstMessageType inType, const Failure& inFailure, const char* inFunction,
                 int inLine) {
    // Domain 0 is also what lets callers post unconditionally after a failed call: a Failure that
    // was never filled in produces no empty message on the bus.
    if (inFailure.domain == 0) return;
    // gst_element_message_full takes ownership of both strings and frees them with g_free, hence
    // the g_strdup copies; handing over c_str() would free memory that belongs to the std::string.
    gst_element_message_full(inElement, inType, inFailure.domain, inFailure.code, g_strdup(inFailure.text.c_str()),
                             g_strdup(inFailure.debug.c_str()), __FILE__, inFunction, inLine);
}
// A macro rather than a function, so that GST_FUNCTION and __LINE__ name the place that saw the
// failure and not PostMessage itself.
#define POST_FAILURE(element, failure) \
    PostMessage(GST_ELEMENT_CAST(element), GST_MESSAGE_ERROR, failure, GST_FUNCTION, __LINE__)
#define POST_WARNING(element, failure) \
    PostMessage(GST_ELEMENT_CAST(element), GST_MESSAGE_WARNING, failure, GST_FUNCTION, __LINE__)

// Called from the streaming threads after each render. Messages are posted here, once TakeWarnings
// has returned, and on the bin that applications know.
void PostWarnings(GstElement* inElement, SharedRecording& inRecording) {
    for (const Failure& warning : inRecording.TakeWarnings()) POST_WARNING(inElement, warning);
}

// The counters as they stand when a file is closed: `gst-launch-1.0 -v` prints them then.
void NotifyCounters(GstElement* inElement) {
    // Each name must be an installed property of the bin. A notify handler usually reads the value
    // back through avi_writer_sink_get_property, which takes the object lock, so callers must not
    // hold that lock here: it is not recursive.
    for (const char* name : {"frames", "audio-sample-frames", "bytes", "copies", "late-frames"})
        g_object_notify(G_OBJECT(inElement), name);
}

// ------------------------------------------------------------------------------------- stream sink

struct AVIWriterStreamSink {
    // Must stay the first member: GObject allocates the instance as one block, and STREAM_SINK and
    // the base class both cast between the two types by address.
    GstBaseSink parent;
    // Borrowed from the bin, which deletes it in its finalize. No method below checks it for null,
    // so it has to be set before the sink can receive caps, events or buffers.
    SharedRecording* recording;
    GstElement* owner;  // the aviwritersink that posts this stream's errors
    // Selects the video or the audio half of the recording in every call; set once when the pad is
    // requested.
    Stream stream;
    gboolean liveKnown;  // upstream asked whether it is live since the stream started
};
struct AVIWriterStreamSinkClass {
    GstBaseSinkClass parent_class;
};

GType stream_sink_get_type();
// Type names carry the project's prefix: one process may load other plugins with a "stream sink".
G_DEFINE_TYPE(AVIWriterStreamSink, stream_sink, GST_TYPE_BASE_SINK)
using StreamSink = AVIWriterStreamSink;
using StreamSinkClass = AVIWriterStreamSinkClass;
// An unchecked cast, unlike the usual GObject macros: the caller has to know that the object is a
// stream sink.
#define STREAM_SINK(object) (reinterpret_cast<StreamSink*>(object))

// One template serves both kinds of stream, because the kind is a field and not a type. What is
// acceptable is decided when the caps arrive, in stream_sink_set_caps.
GstStaticPadTemplate gStreamSinkTemplate = GST_STATIC_PAD_TEMPLATE("sink", GST_PAD_SINK, GST_PAD_ALWAYS,
                                                                   GST_STATIC_CAPS_ANY);

// The recording judges the caps. A refusal is posted as an error on the bin and returned as FALSE,
// which makes the base class fail the negotiation as well.
gboolean stream_sink_set_caps(GstBaseSink* inSink, GstCaps* inCaps) {
    StreamSink* self = STREAM_SINK(inSink);
    Failure failure;
    const bool ok = self->stream == Stream::kVideo ? self->recording->SetVideoCaps(inCaps, failure)
                                                   : self->recording->SetAudioCaps(inCaps, failure);
    if (!ok) POST_FAILURE(self->owner, failure);
    return ok;
}

// A buffer's place in time; GST_CLOCK_TIME_NONE for a buffer without a timestamp, which goes right
// behind the one before.
GstClockTime RunningTime(GstBaseSink* inSink, GstBuffer* inBuffer) {
    // The presentation time wins, and the decoding time stands in when there is none; a buffer
    // with neither leaves an invalid timestamp for the next check.
    const GstClockTime timestamp = GST_BUFFER_PTS_IS_VALID(inBuffer) ? GST_BUFFER_PTS(inBuffer) : GST_BUFFER_DTS(inBuffer);
    // Running time is defined here for TIME segments alone, so a stream in bytes, for example, is
    // treated like one without timestamps.
    if (!GST_CLOCK_TIME_IS_VALID(timestamp) || inSink->segment.format != GST_FORMAT_TIME) return GST_CLOCK_TIME_NONE;
    // With a segment that starts at 1 s, base 0 and rate 1, a timestamp of 3 s gives a running
    // time of 2 s. A timestamp of 0.5 s lies outside that segment and gives GST_CLOCK_TIME_NONE,
    // so it too counts as untimed.
    return gst_segment_to_running_time(&inSink->segment, GST_FORMAT_TIME, timestamp);
}

// Writes nothing: the base class hands the same buffer to render later. Preroll just tells the
// recording when this stream begins, which it can then know before the first render; a buffer
// without a usable time is not reported.
GstFlowReturn stream_sink_preroll(GstBaseSink* inSink, GstBuffer* inBuffer) {
    StreamSink* self = STREAM_SINK(inSink);
    const GstClockTime runningTime = RunningTime(inSink, inBuffer);
    if (GST_CLOCK_TIME_IS_VALID(runningTime)) self->recording->NoteFirstTime(self->stream, runningTime);
    return GST_FLOW_OK;
}

// Hands one buffer to the recording and turns the outcome into a flow return. The call may block
// until the other stream catches up, and stream_sink_unlock is what gets it out of that wait.
GstFlowReturn stream_sink_render(GstBaseSink* inSink, GstBuffer* inBuffer) {
    StreamSink* self = STREAM_SINK(inSink);
    // Asked at the first buffer after start rather than in start itself, since the latency query
    // travels upstream and needs linked, running elements to answer it. The flag keeps it to one
    // query and not one per buffer.
    if (!self->liveKnown) {
        gboolean live = FALSE;
        gboolean upstreamLive = FALSE;
        gst_base_sink_query_latency(inSink, &live, &upstreamLive, nullptr, nullptr);
        // Only the upstream answer is passed on. The other value, live, also depends on whether
        // this sink syncs to the clock, which says nothing about the source.
        self->recording->SetLive(self->stream, upstreamLive);
        self->liveKnown = TRUE;
    }
    const GstClockTime runningTime = RunningTime(inSink, inBuffer);
    Failure failure;
    GstFlowReturn result = GST_FLOW_OK;
    // Runs more than once only when a wait was interrupted. The same buffer and running time are
    // offered again, which is why a FLUSHING result has to mean that none of the buffer was
    // written; otherwise a pause would duplicate data.
    for (;;) {
        result = self->stream == Stream::kVideo ? self->recording->RenderVideo(inBuffer, runningTime, failure)
                                                : self->recording->RenderAudio(inBuffer, runningTime, failure);
        if (result != GST_FLOW_FLUSHING) break;
        // Woken from a wait for the other stream by unlock: a flush or going down ends here, a pause
        // waits for PLAYING and the buffer is taken then (nothing of it was written yet).
        result = gst_base_sink_wait_preroll(inSink);
        // Any result other than OK from wait_preroll must be returned from render as it is. After
        // OK the pipeline is PLAYING again and the loop retries.
        if (result != GST_FLOW_OK) break;
    }
    // Before the error and whatever the result, so that warnings gathered on the way to a failure
    // still reach the bus, and in front of it.
    PostWarnings(self->owner, *self->recording);
    // Only a real error fills the bus. Flushing and other results that are not OK are ordinary
    // control flow and go back upstream without a message.
    if (result == GST_FLOW_ERROR) POST_FAILURE(self->owner, failure);
    return result;
}

// Looks at the event first and then always passes it to the base class, which takes over the
// reference and does the normal EOS, flush and tag handling. Nothing here may touch the event
// after that call.
gboolean stream_sink_event(GstBaseSink* inSink, GstEvent* inEvent) {
    StreamSink* self = STREAM_SINK(inSink);
    if (GST_EVENT_TYPE(inEvent) == GST_EVENT_EOS) {
        // The file is complete before this stream's EOS reaches the bus: when the pipeline ends, it is whole.
        Failure failure;
        // A failure is posted but the EOS still goes on to the base class; the error message on
        // the bus is what tells the application that the file did not finish well.
        if (!self->recording->EndStream(self->stream, failure)) POST_FAILURE(self->owner, failure);
        NotifyCounters(self->owner);
    } else if (GST_EVENT_TYPE(inEvent) == GST_EVENT_FLUSH_STOP) {
        // Reported before the base class resets its own segment and preroll state for the buffers
        // that follow the flush.
        self->recording->FlushStopped(self->stream);
    } else if (GST_EVENT_TYPE(inEvent) == GST_EVENT_TAG) {
        GstTagList* tags = nullptr;
        gst_event_parse_tag(inEvent, &tags);
        // The tag list belongs to the event and is valid only until the event is handed on below,
        // so it is not freed here.
        if (tags != nullptr) self->recording->AddEventTags(tags);
    }
    return GST_BASE_SINK_CLASS(stream_sink_parent_class)->event(inSink, inEvent);
}

// Offers upstream a buffer layout and a pool from which frames can be written without a copy.
// Returning TRUE with nothing added is a valid answer: upstream then allocates as it likes.
gboolean stream_sink_propose_allocation(GstBaseSink* inSink, GstQuery* inQuery) {
    StreamSink* self = STREAM_SINK(inSink);
    GstCaps* caps = nullptr;
    gboolean needPool = FALSE;
    gst_query_parse_allocation(inQuery, &caps, &needPool);
    const std::uint32_t alignment = self->recording->Alignment();
    aviwritersink::VideoFormat format;
    std::string why;
    // The order matters: caps are tested for null before they are parsed, and the parse fills
    // format before frameBytes is read. Audio, an alignment that is still 0 and caps that give no
    // frame size all end without an offer.
    if (self->stream != Stream::kVideo || caps == nullptr || alignment == 0 ||
        !aviwritersink::VideoFormatFromCaps(caps, format, why) || format.frameBytes == 0)
        return TRUE;
    // Added even when no pool is wanted, so that an upstream element with its own allocator or
    // pool can still follow the alignment.
    const GstAllocationParams params = aviwritersink::FrameAllocationParams(format.frameBytes, alignment);
    gst_query_add_allocation_param(inQuery, nullptr, &params);
    // Frames with video meta are read where the meta puts their rows.
    gst_query_add_allocation_meta(inQuery, GST_VIDEO_META_API_TYPE, nullptr);
    if (needPool) {
        GstBufferPool* pool = aviwritersink::NewFramePool(caps, alignment);
        if (pool != nullptr) {
            // The two zeros are the minimum and maximum number of buffers: no minimum is asked for
            // and no limit set. The query takes its own reference to the pool, so the one from
            // NewFramePool is dropped right after.
            gst_query_add_allocation_pool(inQuery, pool, aviwritersink::FramePoolBufferBytes(caps), 0, 0);
            gst_object_unref(pool);
        }
    }
    return TRUE;
}

gboolean stream_sink_start(GstBaseSink* inSink) {
    // Makes the next render ask about liveness again, as the element may have been linked to
    // another source in the meantime.
    STREAM_SINK(inSink)->liveKnown = FALSE;
    return TRUE;
}

// Called from another thread than the one in render, for a flush or a state change. It must make a
// blocked RenderVideo or RenderAudio return GST_FLOW_FLUSHING, or the caller would wait for the
// streaming thread without end.
gboolean stream_sink_unlock(GstBaseSink* inSink) {
    StreamSink* self = STREAM_SINK(inSink);
    self->recording->Unlock(self->stream);
    return TRUE;
}

// Ends what stream_sink_unlock began, so that later renders may wait again. It concerns this
// stream alone; the other sink gets its own pair of calls.
gboolean stream_sink_unlock_stop(GstBaseSink* inSink) {
    StreamSink* self = STREAM_SINK(inSink);
    self->recording->UnlockStop(self->stream);
    return TRUE;
}

void stream_sink_class_init(AVIWriterStreamSinkClass* inClass) {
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
    sinkClass->start = stream_sink_start;
    sinkClass->unlock = stream_sink_unlock;
    sinkClass->unlock_stop = stream_sink_unlock_stop;
}

void stream_sink_init(AVIWriterStreamSink* self) {
    // A file takes buffers as fast as they come, as filesink does; the last one is not kept.
    gst_base_sink_set_sync(GST_BASE_SINK(self), FALSE);
    // A kept last sample would hold a reference to its buffer and so keep one of the pool's
    // buffers from being reused.
    gst_base_sink_set_last_sample_enabled(GST_BASE_SINK(self), FALSE);
    // Placeholders until avi_writer_sink_request_new_pad fills them in; GObject runs this function
    // inside g_object_new, before the caller can set anything.
    self->recording = nullptr;
    self->owner = nullptr;
    self->stream = Stream::kVideo;
    self->liveKnown = FALSE;
}

// ---------------------------------------------------------------------------------- aviwritersink

// The base-sink properties the element takes for its stream sinks, which apply them each.
struct SinkConventions {
    // These defaults repeat those of the property specs in avi_writer_sink_class_init and have to
    // change together with them, or the documented default and the value read back would differ.
    gboolean sync = FALSE;  // a file takes buffers as fast as they come, as filesink does
    gboolean async = TRUE;
    gint64 tsOffset = 0;
    gint64 maxLateness = -1;
};

struct AVIWriterSink {
    GstBin parent;
    // Made in init and deleted in finalize, with the pointer unchanged in between, so it is read
    // without the object lock. It outlives single recordings: Start and Stop bracket each one.
    SharedRecording* recording;
    // A pointer, like the two beside it, because GObject zero-fills the instance and runs no C++
    // constructors; a Settings member with its std::string would never be constructed.
    aviwritersink::Settings* settings;  // guarded by the object lock
    SinkConventions* conventions;       // guarded by the object lock
    // Written and read under the object lock, together with the settings it freezes.
    gboolean started;                   // READY to PAUSED made the recording; location stays as it is
};
struct AVIWriterSinkClass {
    GstBinClass parent_class;
};

// Declared ahead because the type definition below refers to it. The tag setter interface there
// needs no such function, as it has no methods to fill in.
void avi_writer_sink_uri_handler_init(gpointer inInterface, gpointer);

GType avi_writer_sink_get_type();
G_DEFINE_TYPE_WITH_CODE(AVIWriterSink, avi_writer_sink, GST_TYPE_BIN,
                        G_IMPLEMENT_INTERFACE(GST_TYPE_TAG_SETTER, nullptr)
                            G_IMPLEMENT_INTERFACE(GST_TYPE_URI_HANDLER, avi_writer_sink_uri_handler_init))
#define AVI_WRITER_SINK(object) (reinterpret_cast<AVIWriterSink*>(object))

enum {
    // GObject reserves property id 0, so the installed ids start at 1.
    PROP_0,
    PROP_LOCATION,
    PROP_ALIGNMENT,
    PROP_AUDIO_CHUNK_SECONDS,
    PROP_SYNC_EVERY,
    PROP_MAX_INTERLEAVE,
    PROP_SYNC,
    PROP_ASYNC,
    PROP_TS_OFFSET,
    PROP_MAX_LATENESS,
    PROP_FRAMES,
    PROP_AUDIO_SAMPLE_FRAMES,
    PROP_BYTES,
    PROP_COPIES,
    PROP_LATE_FRAMES,
};

// The raw formats are those Formats.cpp gives a FourCC, at every size: rows GStreamer pads are packed
// on the way to the file.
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

// The arguments go through varargs, where nothing converts them: the two nanosecond values must be
// gint64 to match their properties, and a plain int would be read with the wrong width. The sinks
// take their own object locks, so call this without holding the bin's.
void ApplyConventions(GstElement* inSink, const SinkConventions& inConventions) {
    g_object_set(inSink, "sync", inConventions.sync, "async", inConventions.async, "ts-offset", inConventions.tsOffset,
                 "max-lateness", inConventions.maxLateness, nullptr);
}

// Builds the inner sink, wires it to the recording and exposes its pad as a ghost pad of the bin.
// Returns null when the kind of stream asked for already exists.
GstPad* avi_writer_sink_request_new_pad(GstElement* inElement, GstPadTemplate* inTemplate, const gchar* inName,
                                        const GstCaps*) {
    AVIWriterSink* self = AVI_WRITER_SINK(inElement);
    const Stream stream = g_str_has_prefix(GST_PAD_TEMPLATE_NAME_TEMPLATE(inTemplate), "video") ? Stream::kVideo
                                                                                                  : Stream::kAudio;
    // An AVI recording here has one stream of each kind.
    if (self->recording->HasStream(stream)) return nullptr;
    const char* kind = stream == Stream::kVideo ? "video" : "audio";
    // Without a requested name the number is always 0, which cannot clash since there is one pad
    // per kind: \"video_0\", and \"video_0-sink\" for the element behind it.
    gchar* padName = inName != nullptr ? g_strdup(inName) : g_strdup_printf("%s_0", kind);
    gchar* sinkName = g_strdup_printf("%s-sink", padName);
    StreamSink* sink = STREAM_SINK(g_object_new(stream_sink_get_type(), "name", sinkName, nullptr));
    g_free(sinkName);
    // Set before the sink joins the bin, because from then on a state change of the bin can reach
    // it.
    sink->recording = self->recording;
    sink->owner = inElement;
    sink->stream = stream;
    GST_OBJECT_LOCK(self);
    const SinkConventions conventions = *self->conventions;
    GST_OBJECT_UNLOCK(self);
    ApplyConventions(GST_ELEMENT(sink), conventions);
    // The bin takes over the floating reference of the new sink, so there is nothing to unref
    // here.
    gst_bin_add(GST_BIN(self), GST_ELEMENT(sink));
    GstPad* target = gst_element_get_static_pad(GST_ELEMENT(sink), "sink");
    GstPad* pad = gst_ghost_pad_new_from_template(padName, target, inTemplate);
    gst_object_unref(target);
    g_free(padName);
    // The recording learns of the stream before the pad is returned, thus before upstream can link
    // to it and send data.
    self->recording->AddStream(stream);
    // GStreamer does not activate a pad that is added to an element already in PAUSED or PLAYING,
    // so it is done by hand, and before others can see the pad.
    gst_pad_set_active(pad, TRUE);
    gst_element_add_pad(inElement, pad);
    // A sink added to a running bin stays in NULL until told otherwise; this brings it to the
    // bin's state.
    gst_element_sync_state_with_parent(GST_ELEMENT(sink));
    return pad;
}

// Undoes the request in reverse. The stream kind is read from the sink behind the ghost pad, not
// from the pad's name, which the application may have chosen.
void avi_writer_sink_release_pad(GstElement* inElement, GstPad* inPad) {
    AVIWriterSink* self = AVI_WRITER_SINK(inElement);
    GstPad* target = gst_ghost_pad_get_target(GST_GHOST_PAD(inPad));
    if (target != nullptr) {
        GstElement* sink = gst_pad_get_parent_element(target);
        if (sink != nullptr) {
            self->recording->RemoveStream(STREAM_SINK(sink)->stream);
            // An element must be in NULL before its last reference goes. The reference from
            // gst_pad_get_parent_element keeps the sink alive through the removal and is dropped
            // afterwards.
            gst_element_set_state(sink, GST_STATE_NULL);
            gst_bin_remove(GST_BIN(self), sink);
            gst_object_unref(sink);
        }
        gst_object_unref(target);
    }
    gst_pad_set_active(inPad, FALSE);
    gst_element_remove_pad(inElement, inPad);
}

// The recording is opened before the parent class moves the children up and closed after it has
// moved them down, so no stream sink meets a recording that is not ready for it.
GstStateChangeReturn avi_writer_sink_change_state(GstElement* inElement, GstStateChange inTransition) {
    AVIWriterSink* self = AVI_WRITER_SINK(inElement);
    if (inTransition == GST_STATE_CHANGE_READY_TO_PAUSED) {
        GST_OBJECT_LOCK(self);
        // The copy and the started flag share one locked section: a location set from another
        // thread lands either in this copy or is refused, never in between.
        const aviwritersink::Settings settings = *self->settings;
        self->started = TRUE;
        GST_OBJECT_UNLOCK(self);
        Failure failure;
        // Run on the copy and without the lock, since opening a file can take time and posting a
        // failure needs the object lock itself.
        if (!self->recording->Start(settings, failure)) {
            POST_FAILURE(self, failure);
            GST_OBJECT_LOCK(self);
            // Start failed, so the location may be changed again for another try.
            self->started = FALSE;
            GST_OBJECT_UNLOCK(self);
            return GST_STATE_CHANGE_FAILURE;
        }
    }
    GstStateChangeReturn result = GST_ELEMENT_CLASS(avi_writer_sink_parent_class)->change_state(inElement, inTransition);
    if (inTransition == GST_STATE_CHANGE_PAUSED_TO_READY) {
        // Without EOS (an interrupted pipeline) the file still gets everything its streams accepted.
        Failure failure;
        // By now the parent class has taken the sinks out of PAUSED and their streaming has ended,
        // so nothing more can be accepted while the file is closed.
        if (!self->recording->Stop(failure)) {
            POST_FAILURE(self, failure);
            // Replaces even a successful result from the children: a file that could not be
            // finished makes the whole transition fail.
            result = GST_STATE_CHANGE_FAILURE;
        }
        GST_OBJECT_LOCK(self);
        self->started = FALSE;
        GST_OBJECT_UNLOCK(self);
        NotifyCounters(inElement);
    }
    // Tags set by the application last through READY, so they can be set before a recording, and
    // are forgotten in NULL.
    if (inTransition == GST_STATE_CHANGE_READY_TO_NULL) gst_tag_setter_reset_tags(GST_TAG_SETTER(self));
    return result;
}

// A new location, unless a recording is under way: its file keeps the name it was made with.
bool SetLocation(AVIWriterSink* self, const gchar* inLocation) {
    GST_OBJECT_LOCK(self);
    const bool started = self->started;
    if (!started) self->settings->location = inLocation != nullptr ? inLocation : "";
    // Copied so that the warning can quote it after the lock is released. Posting with the lock
    // held would deadlock, because building the message takes the same lock.
    const std::string kept = self->settings->location;
    GST_OBJECT_UNLOCK(self);
    if (started)
        GST_ELEMENT_WARNING(self, RESOURCE, SETTINGS,
                            ("The location cannot change while \"%s\" is being recorded; it stays.", kept.c_str()),
                            ("set the location in the NULL or READY state"));
    return !started;
}

void avi_writer_sink_set_property(GObject* inObject, guint inId, const GValue* inValue, GParamSpec* inSpec) {
    AVIWriterSink* self = AVI_WRITER_SINK(inObject);
    // Handled ahead of the lock because SetLocation takes it itself and may post a warning.
    if (inId == PROP_LOCATION) {
        SetLocation(self, g_value_get_string(inValue));
        return;
    }
    GST_OBJECT_LOCK(self);
    aviwritersink::Settings& settings = *self->settings;
    SinkConventions& conventions = *self->conventions;
    bool forSinks = false;
    switch (inId) {
    case PROP_ALIGNMENT: settings.alignment = g_value_get_uint(inValue); break;
    case PROP_AUDIO_CHUNK_SECONDS: settings.audioChunkSeconds = g_value_get_uint(inValue); break;
    case PROP_SYNC_EVERY: settings.syncEvery = g_value_get_uint(inValue); break;
    case PROP_MAX_INTERLEAVE: settings.maxInterleave = g_value_get_uint64(inValue); break;
    case PROP_SYNC: conventions.sync = g_value_get_boolean(inValue); forSinks = true; break;
    case PROP_ASYNC: conventions.async = g_value_get_boolean(inValue); forSinks = true; break;
    case PROP_TS_OFFSET: conventions.tsOffset = g_value_get_int64(inValue); forSinks = true; break;
    case PROP_MAX_LATENESS: conventions.maxLateness = g_value_get_int64(inValue); forSinks = true; break;
    default: G_OBJECT_WARN_INVALID_PROPERTY_ID(inObject, inId, inSpec); break;
    }
    // A snapshot for the loop below, which runs unlocked: iterating over the bin's children takes
    // the bin's object lock. Sinks requested later get the stored values in
    // avi_writer_sink_request_new_pad.
    const SinkConventions applied = conventions;
    GST_OBJECT_UNLOCK(self);
    if (!forSinks) return;
    GstIterator* children = gst_bin_iterate_elements(GST_BIN(self));
    GValue item = G_VALUE_INIT;
    while (gst_iterator_next(children, &item) == GST_ITERATOR_OK) {
        ApplyConventions(GST_ELEMENT(g_value_get_object(&item)), applied);
        // Drops the reference the iterator put into the value, so that the next step can fill it
        // again.
        g_value_reset(&item);
    }
    g_value_unset(&item);
    gst_iterator_free(children);
}

void avi_writer_sink_get_property(GObject* inObject, guint inId, GValue* outValue, GParamSpec* inSpec) {
    AVIWriterSink* self = AVI_WRITER_SINK(inObject);
    const SharedRecording& recording = *self->recording;
    GST_OBJECT_LOCK(self);
    const aviwritersink::Settings& settings = *self->settings;
    const SinkConventions& conventions = *self->conventions;
    switch (inId) {
    // An empty location reads back as null, the same as the property's default.
    case PROP_LOCATION: g_value_set_string(outValue, settings.location.empty() ? nullptr : settings.location.c_str()); break;
    case PROP_ALIGNMENT: g_value_set_uint(outValue, settings.alignment); break;
    case PROP_AUDIO_CHUNK_SECONDS: g_value_set_uint(outValue, settings.audioChunkSeconds); break;
    case PROP_SYNC_EVERY: g_value_set_uint(outValue, settings.syncEvery); break;
    case PROP_MAX_INTERLEAVE: g_value_set_uint64(outValue, settings.maxInterleave); break;
    case PROP_SYNC: g_value_set_boolean(outValue, conventions.sync); break;
    case PROP_ASYNC: g_value_set_boolean(outValue, conventions.async); break;
    case PROP_TS_OFFSET: g_value_set_int64(outValue, conventions.tsOffset); break;
    case PROP_MAX_LATENESS: g_value_set_int64(outValue, conventions.maxLateness); break;
    case PROP_FRAMES: g_value_set_uint64(outValue, recording.Frames()); break;
    case PROP_AUDIO_SAMPLE_FRAMES: g_value_set_uint64(outValue, recording.AudioSampleFrames()); break;
    case PROP_BYTES: g_value_set_uint64(outValue, recording.Bytes()); break;
    case PROP_COPIES: g_value_set_uint64(outValue, recording.Copies()); break;
    case PROP_LATE_FRAMES: g_value_set_uint64(outValue, recording.LateFrames()); break;
    default: G_OBJECT_WARN_INVALID_PROPERTY_ID(inObject, inId, inSpec); break;
    }
    GST_OBJECT_UNLOCK(self);
}

// ------------------------------------------------------------------------------------ URI handler

GstURIType avi_writer_sink_uri_get_type(GType) { return GST_URI_SINK; }

const gchar* const* avi_writer_sink_uri_get_protocols(GType) {
    static const gchar* const protocols[] = {"file", nullptr};
    return protocols;
}

gchar* avi_writer_sink_uri_get_uri(GstURIHandler* inHandler) {
    AVIWriterSink* self = AVI_WRITER_SINK(inHandler);
    GST_OBJECT_LOCK(self);
    const std::string location = self->settings->location;
    GST_OBJECT_UNLOCK(self);
    // The caller owns the returned string. Null says that no location is set.
    return location.empty() ? nullptr : gst_filename_to_uri(location.c_str(), nullptr);
}

// Sets the same location as the property does, with the difference that a refusal is also reported
// through outError. A URI with another scheme or a remote host does not convert to a file name and
// leaves the location untouched.
gboolean avi_writer_sink_uri_set_uri(GstURIHandler* inHandler, const gchar* inUri, GError** outError) {
    AVIWriterSink* self = AVI_WRITER_SINK(inHandler);
    gchar* location = g_filename_from_uri(inUri, nullptr, nullptr);
    if (location == nullptr) {
        g_set_error(outError, GST_URI_ERROR, GST_URI_ERROR_BAD_URI, "\"%s\" is not a local file URI", inUri);
        return FALSE;
    }
    const bool set = SetLocation(self, location);
    g_free(location);
    if (!set) g_set_error(outError, GST_URI_ERROR, GST_URI_ERROR_BAD_STATE, "a recording is under way");
    g_object_notify(G_OBJECT(self), "location");
    return set;
}

void avi_writer_sink_uri_handler_init(gpointer inInterface, gpointer) {
    GstURIHandlerInterface* iface = static_cast<GstURIHandlerInterface*>(inInterface);
    iface->get_type = avi_writer_sink_uri_get_type;
    iface->get_protocols = avi_writer_sink_uri_get_protocols;
    iface->get_uri = avi_writer_sink_uri_get_uri;
    iface->set_uri = avi_writer_sink_uri_set_uri;
}

// --------------------------------------------------------------------------------------- the class

void avi_writer_sink_finalize(GObject* inObject) {
    AVIWriterSink* self = AVI_WRITER_SINK(inObject);
    delete self->recording;
    delete self->settings;
    delete self->conventions;
    G_OBJECT_CLASS(avi_writer_sink_parent_class)->finalize(inObject);
}

void avi_writer_sink_class_init(AVIWriterSinkClass* inClass) {
    GObjectClass* objectClass = G_OBJECT_CLASS(inClass);
    GstElementClass* elementClass = GST_ELEMENT_CLASS(inClass);
    objectClass->set_property = avi_writer_sink_set_property;
    objectClass->get_property = avi_writer_sink_get_property;
    objectClass->finalize = avi_writer_sink_finalize;

    // The mutability flags are documentation for applications and tools; GObject does not enforce
    // them. The location is guarded by SetLocation, while the other recording settings are copied
    // when the bin goes to PAUSED, so a later change waits for the next recording.
    const auto settable = GParamFlags(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS | GST_PARAM_MUTABLE_READY);
    const auto playing = GParamFlags(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS | GST_PARAM_MUTABLE_PLAYING);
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
        objectClass, PROP_MAX_INTERLEAVE,
        g_param_spec_uint64("max-interleave", "Max interleave",
                            "How far in running time (ns) one stream may get ahead of the other before it waits "
                            "(0 = one audio chunk)",
                            0, G_MAXUINT64, 0, settable));
    g_object_class_install_property(
        objectClass, PROP_SYNC,
        g_param_spec_boolean("sync", "Sync", "Sync on the clock (the streams' sinks)", FALSE, playing));
    g_object_class_install_property(
        objectClass, PROP_ASYNC,
        g_param_spec_boolean("async", "Async", "Go asynchronously to PAUSED (the streams' sinks)", TRUE, settable));
    g_object_class_install_property(
        objectClass, PROP_TS_OFFSET,
        g_param_spec_int64("ts-offset", "TS Offset", "Timestamp offset in nanoseconds (the streams' sinks)",
                           G_MININT64, G_MAXINT64, 0, playing));
    g_object_class_install_property(
        objectClass, PROP_MAX_LATENESS,
        g_param_spec_int64("max-lateness", "Max Lateness",
                           "Maximum number of nanoseconds that a buffer can be late before it is dropped (-1 "
                           "unlimited; the streams' sinks, with sync)",
                           -1, G_MAXINT64, -1, playing));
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
                            "Video frames copied because they came without the writer's room (not from its pool) "
                            "or with padded rows",
                            0, G_MAXUINT64, 0, readable));
    g_object_class_install_property(
        objectClass, PROP_LATE_FRAMES,
        g_param_spec_uint64("late-frames", "Late frames",
                            "Video frames left out because the file already holds a frame for their time", 0,
                            G_MAXUINT64, 0, readable));

    gst_element_class_add_static_pad_template(elementClass, &gVideoTemplate);
    gst_element_class_add_static_pad_template(elementClass, &gAudioTemplate);
    gst_element_class_set_static_metadata(
        elementClass, "AVI writer sink", "Sink/File",
        "Writes video (raw or JPEG) and raw audio into an OpenDML AVI file past the file cache, without "
        "copying frames that come from its buffer pool",
        "AVIWriter developers");
    elementClass->request_new_pad = avi_writer_sink_request_new_pad;
    elementClass->release_pad = avi_writer_sink_release_pad;
    elementClass->change_state = avi_writer_sink_change_state;
}

// Runs before any property can be set or pad requested, so the other methods can use all three
// pointers without a check.
void avi_writer_sink_init(AVIWriterSink* self) {
    self->recording = new SharedRecording();
    self->settings = new aviwritersink::Settings();
    self->conventions = new SinkConventions();
    self->started = FALSE;
    // The element passes itself as a plain tag setter, so the recording can reach the
    // application's tags without knowing the bin's type.
    self->recording->SetTagSetter(GST_TAG_SETTER(self));
}

gboolean plugin_init(GstPlugin* inPlugin) {
    GST_DEBUG_CATEGORY_INIT(aviwritersink_debug, "aviwritersink", 0, "AVI writer sink");
    // Rank none leaves the choice of this element to the application rather than to automatic
    // plugging.
    return gst_element_register(inPlugin, "aviwritersink", GST_RANK_NONE, avi_writer_sink_get_type());
}

}  // namespace

// Stands outside the unnamed namespace because GStreamer looks up the plugin's symbols in the
// shared library. The name given here is part of those symbols and has to match the library's file
// name.
GST_PLUGIN_DEFINE(GST_VERSION_MAJOR, GST_VERSION_MINOR, aviwriter,
                  "Records video and audio into OpenDML AVI files past the file cache", plugin_init,
                  AVIWRITER_VERSION, "MIT/X11", "AVIWriter", "AVIWriter developers")
