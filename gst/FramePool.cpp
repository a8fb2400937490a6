// A GstBufferPool that marks the memory it makes, so the sink knows which buffers' room it may use.
#include "FramePool.h"

namespace aviwritersink {

namespace {

GQuark RoomQuark() {
    static const GQuark quark = g_quark_from_static_string("aviwritersink-frame-room");
    return quark;
}

struct FramePool {
    GstBufferPool parent;
};
struct FramePoolClass {
    GstBufferPoolClass parent_class;
};

GType frame_pool_get_type();
G_DEFINE_TYPE(FramePool, frame_pool, GST_TYPE_BUFFER_POOL)

GstFlowReturn frame_pool_alloc_buffer(GstBufferPool* inPool, GstBuffer** outBuffer,
                                      GstBufferPoolAcquireParams* inParams) {
    const GstFlowReturn result =
        GST_BUFFER_POOL_CLASS(frame_pool_parent_class)->alloc_buffer(inPool, outBuffer, inParams);
    if (result != GST_FLOW_OK) return result;
    for (guint i = 0; i < gst_buffer_n_memory(*outBuffer); ++i)
        gst_mini_object_set_qdata(GST_MINI_OBJECT_CAST(gst_buffer_peek_memory(*outBuffer, i)), RoomQuark(),
                                  GINT_TO_POINTER(1), nullptr);
    return GST_FLOW_OK;
}

void frame_pool_class_init(FramePoolClass* inClass) {
    GST_BUFFER_POOL_CLASS(inClass)->alloc_buffer = frame_pool_alloc_buffer;
}

void frame_pool_init(FramePool*) {}

}  // namespace

std::uint64_t FrameBufferBytes(std::uint64_t inFrameBytes, std::uint32_t inAlignment) {
    return (inFrameBytes + 21 + inAlignment - 1) / inAlignment * inAlignment;
}

GstAllocationParams FrameAllocationParams(std::uint32_t inFrameBytes, std::uint32_t inAlignment) {
    GstAllocationParams params;
    gst_allocation_params_init(&params);
    params.align = inAlignment - 1;
    params.padding = FrameBufferBytes(inFrameBytes, inAlignment) - inFrameBytes;
    // The room behind the frame goes to the file too: zeroed once made, then only the writer's own bytes.
    params.flags = GST_MEMORY_FLAG_ZERO_PADDED;
    return params;
}

GstBufferPool* NewFramePool(GstCaps* inCaps, std::uint32_t inFrameBytes, std::uint32_t inAlignment) {
    GstBufferPool* pool = GST_BUFFER_POOL_CAST(g_object_new(frame_pool_get_type(), nullptr));
    gst_object_ref_sink(pool);
    GstStructure* config = gst_buffer_pool_get_config(pool);
    gst_buffer_pool_config_set_params(config, inCaps, inFrameBytes, 0, 0);
    const GstAllocationParams params = FrameAllocationParams(inFrameBytes, inAlignment);
    gst_buffer_pool_config_set_allocator(config, nullptr, &params);
    if (!gst_buffer_pool_set_config(pool, config)) {
        gst_object_unref(pool);
        return nullptr;
    }
    return pool;
}

bool IsFramePoolMemory(GstMemory* inMemory) {
    return inMemory->parent == nullptr && inMemory->offset == 0 &&
           gst_mini_object_get_qdata(GST_MINI_OBJECT_CAST(inMemory), RoomQuark()) != nullptr;
}

}  // namespace aviwritersink
