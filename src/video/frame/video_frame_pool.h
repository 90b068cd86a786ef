// The frame pools: every frame comes from a pool and goes back to it when its last reference
// goes (frames are reused, not allocated per received frame). A process-wide default pool
// keeps up to 2048 idle frames; each camera sub-stream has a private pool of up to 1024.
// Taking a frame is a short spin-locked pop and the frame's reset. Any thread.
#pragma once

#include <cstdint>

#include "core/mem.h"
#include "video/frame/video_frame.h"

namespace vq {

inline constexpr size_t kDefaultVideoFramePoolCapacity = 2048;
inline constexpr size_t kVideoFramePoolCapacity = 1024;

// A new private pool on the default heap; the handle shuts it down when its last copy goes.
IVqVideoFramePoolPtr CreateVideoFramePool();
// The process-wide pool, made on first use and shut down when the program's statics go.
IVqVideoFramePoolPtr GetDefaultVideoFramePool();

// A key frame of the default pool wrapping one compressed picture (a snapshot): type image,
// key-frame flag and sizes set when frame is not nullptr; only the image time otherwise.
IVqVideoFramePtr CreateKeyVideoFrame(const IVqMemPtr& frame, TUTCTime image_time);

}  // namespace vq
