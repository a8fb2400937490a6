// A GstBufferPool that marks the memory it makes, so the sink knows which buffers' room it may use.
#include "FramePool.h"

#include <gst/video/video.h>

#include <algorithm>
#include <string>

#include "Formats.h"
#include <AVIWriter.h>

namespace aviwritersink {

namespace {

// Marking and testing must use the same quark, so both get it from here. The string is not copied
// by GLib and has to be a literal.
GQuark RoomQuark() {
    static const GQuark quark = g_quark_from_static_string("aviwritersink-frame-room");
    return quark;
}

// parent must stay first, since the code casts between GstBufferPool and this struct. GObject
// allocates the instance zeroed and runs no C++ constructor, so members must be plain data; the
// defaults in VideoFormat take effect only once frame_pool_set_config assigns a format.
struct AVIWriterFramePool {
    GstBufferPool parent;
    VideoFormat format;  // of the configured caps
    bool tightMeta;      // frames get the file's tight rows and a video meta saying so
};
struct AVIWriterFramePoolClass {
    GstBufferPoolClass parent_class;
};

GType frame_pool_get_type();
G_DEFINE_TYPE(AVIWriterFramePool, frame_pool, GST_TYPE_BUFFER_POOL)
using FramePool = AVIWriterFramePool;

GstFlowReturn frame_pool_alloc_buffer(GstBufferPool* inPool, GstBuffer** outBuffer,
                                      GstBufferPoolAcquireParams* inParams) {
    const GstFlowReturn result =
        GST_BUFFER_POOL_CLASS(frame_pool_parent_class)->alloc_buffer(inPool, outBuffer, inParams);
    if (result != GST_FLOW_OK) return result;
    // The mark sits on each memory, not on the buffer, so it is still found when the memory is put
    // into another buffer. The value 1 only has to differ from null.
    for (guint i = 0; i < gst_buffer_n_memory(*outBuffer); ++i)
        gst_mini_object_set_qdata(GST_MINI_OBJECT_CAST(gst_buffer_peek_memory(*outBuffer, i)), RoomQuark(),
                                  GINT_TO_POINTER(1), nullptr);
    const FramePool* self = reinterpret_cast<FramePool*>(inPool);
    if (self->tightMeta) {
        const VideoFormat& f = self->format;
        gsize offsets[GST_VIDEO_MAX_PLANES] = {};
        gint strides[GST_VIDEO_MAX_PLANES] = {};
        // Lays the planes end to end, as GstLayoutIsTight expects them: I420 at 6x4 has strides 6,
        // 3, 3 and offsets 0, 24, 30. Without this meta an element would assume the padded strides
        // that follow from the caps.
        gsize offset = 0;
        for (unsigned p = 0; p < f.planes; ++p) {
            offsets[p] = offset;
            strides[p] = static_cast<gint>(f.rowBytes[p]);
            offset += gsize(f.rowBytes[p]) * f.rows[p];
        }
        gst_buffer_add_video_meta_full(*outBuffer, GST_VIDEO_FRAME_FLAG_NONE, GstVideoFormat(f.gstFormat),
                                       guint(f.width), guint(f.height), f.planes, offsets, strides);
    }
    return GST_FLOW_OK;
}

// Adjusts the buffer size before the parent class reads it from the config. Caps that do not
// parse, and JPEG with its frameBytes of 0, are refused with the pool's fields unchanged.
gboolean frame_pool_set_config(GstBufferPool* inPool, GstStructure* inConfig) {
    FramePool* self = reinterpret_cast<FramePool*>(inPool);
    GstCaps* caps = nullptr;
    guint size = 0;
    guint min = 0;
    guint max = 0;
    VideoFormat format;
    std::string why;
    if (!gst_buffer_pool_config_get_params(inConfig, &caps, &size, &min, &max) || caps == nullptr ||
        !VideoFormatFromCaps(caps, format, why) || format.frameBytes == 0)
        return FALSE;
    self->format = format;
    // Tight rows that differ from GStreamer's need the meta to describe them, so they are used
    // only if the config asks for that option. Otherwise the buffers keep GStreamer's layout.
    self->tightMeta = !format.GstLayoutIsTight() &&
                      gst_buffer_pool_config_has_option(inConfig, GST_BUFFER_POOL_OPTION_VIDEO_META);
    // For I420 at 6x4 the tight frame takes 36 bytes, whatever size was proposed; GStreamer's
    // layout needs at least 48.
    size = self->tightMeta ? format.frameBytes : std::max<guint>(size, guint(format.gstFrameBytes));
    gst_buffer_pool_config_set_params(inConfig, caps, size, min, max);
    return GST_BUFFER_POOL_CLASS(frame_pool_parent_class)->set_config(inPool, inConfig);
}

const gchar** frame_pool_get_options(GstBufferPool*) {
    static const gchar* options[] = {GST_BUFFER_POOL_OPTION_VIDEO_META, nullptr};
    return options;
}

void frame_pool_class_init(AVIWriterFramePoolClass* inClass) {
    GstBufferPoolClass* poolClass = GST_BUFFER_POOL_CLASS(inClass);
    poolClass->alloc_buffer = frame_pool_alloc_buffer;
    poolClass->set_config = frame_pool_set_config;
    poolClass->get_options = frame_pool_get_options;
}

void frame_pool_init(AVIWriterFramePool* self) { self->tightMeta = false; }

}  // namespace

// A size above 32 bits is turned into 0 first, since the cast would cut 0x100000010 down to 16.
// The largest value stands for failure, so no real buffer size reaches it.
std::uint64_t FrameBufferBytes(std::uint64_t inFrameBytes, std::uint32_t inAlignment) {
    const unsigned bytes =
        inFrameBytes > 0xFFFFFFFFu ? 0 : AVIWriter::AVIWriter::FrameBufferBytes(unsigned(inFrameBytes), inAlignment);
    return bytes != 0 ? bytes : ~0ull;  // 0: no buffer the writer takes
}

GstAllocationParams FrameAllocationParams(std::uint32_t inFrameBytes, std::uint32_t inAlignment) {
    GstAllocationParams params;
    gst_allocation_params_init(&params);
    // GStreamer takes the alignment as a mask, 4095 for 4096, so inAlignment must be a power of
    // two.
    params.align = inAlignment - 1;
    // Padding comes on top of the requested size: it is the difference between the frame and the
    // buffer the writer wants.
    params.padding = FrameBufferBytes(inFrameBytes, inAlignment) - inFrameBytes;
    // The room behind the frame goes to the file too: zeroed once made, then only the writer's own bytes.
    params.flags = GST_MEMORY_FLAG_ZERO_PADDED;
    return params;
}

// The larger of the two sizes lets a buffer hold either layout. JPEG gives 0, as do caps that
// cannot be described.
std::uint32_t FramePoolBufferBytes(GstCaps* inCaps) {
    VideoFormat format;
    std::string why;
    if (!VideoFormatFromCaps(inCaps, format, why)) return 0;
    return static_cast<std::uint32_t>(std::max<std::size_t>(format.frameBytes, format.gstFrameBytes));
}

GstBufferPool* NewFramePool(GstCaps* inCaps, std::uint32_t inAlignment) {
    VideoFormat format;
    std::string why;
    if (!VideoFormatFromCaps(inCaps, format, why) || format.frameBytes == 0) return nullptr;
    GstBufferPool* pool = GST_BUFFER_POOL_CAST(g_object_new(frame_pool_get_type(), nullptr));
    // A new pool has a floating reference; sinking it gives the caller a reference of its own to
    // release.
    gst_object_ref_sink(pool);
    GstStructure* config = gst_buffer_pool_get_config(pool);
    // A minimum and maximum of 0 mean no buffers made in advance and no upper limit. The video
    // meta option is not set here, so tight rows come only with a later config that adds it.
    gst_buffer_pool_config_set_params(config, inCaps, FramePoolBufferBytes(inCaps), 0, 0);
    const GstAllocationParams params = FrameAllocationParams(format.frameBytes, inAlignment);
    gst_buffer_pool_config_set_allocator(config, nullptr, &params);
    // The call takes ownership of config even when it fails, so only the pool is released here.
    if (!gst_buffer_pool_set_config(pool, config)) {
        gst_object_unref(pool);
        return nullptr;
    }
    return pool;
}

// Memory shared out of a larger block has a parent, and memory trimmed at the front has an offset;
// both are refused even if marked, because they no longer stand for the whole allocation from its
// aligned start.
bool IsFramePoolMemory(GstMemory* inMemory) {
    return inMemory->parent == nullptr && inMemory->offset == 0 &&
           gst_mini_object_get_qdata(GST_MINI_OBJECT_CAST(inMemory), RoomQuark()) != nullptr;
}

}  // namespace aviwritersink
