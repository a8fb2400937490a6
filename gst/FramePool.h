// The buffer pool the video pad proposes upstream: frames in memory aligned to the recording's
// alignment, with the room behind each frame that the writer frames its chunk in.
#pragma once

#include <cstdint>

#include <gst/gst.h>

namespace aviwritersink {

// The bytes a frame of inFrameBytes takes with the writer's room behind it, as the writer says; all
// bits set when it takes no buffer for such a frame.
std::uint64_t FrameBufferBytes(std::uint64_t inFrameBytes, std::uint32_t inAlignment);

// A pool of raw frames of inCaps whose memory suits the writer; configured, not yet active. Where
// GStreamer's layout pads rows, a user that takes video meta gets frames with the file's tight rows
// (uncopied); one that does not gets GStreamer's layout, which the sink packs in its one copy.
GstBufferPool* NewFramePool(GstCaps* inCaps, std::uint32_t inAlignment);

// The size of the pool's buffers for inCaps before a user says whether it takes video meta.
std::uint32_t FramePoolBufferBytes(GstCaps* inCaps);

// The allocation parameters the pool's memory is made with.
GstAllocationParams FrameAllocationParams(std::uint32_t inFrameBytes, std::uint32_t inAlignment);

// True when inMemory came from a frame pool and is whole: the bytes behind its data are the pool's
// room, which nobody else reads, so the writer may frame its chunk there.
bool IsFramePoolMemory(GstMemory* inMemory);

}  // namespace aviwritersink
