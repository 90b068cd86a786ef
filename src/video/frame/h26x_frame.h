// The frame's compressed data as H.26x data a client or a decoder can take: a native H.264 frame
// becomes a custom H.264 frame of its payload, custom H.264 and H.265 frames go as they are; any
// other format (or a frame whose inner format is not its own) gives nullptr.
#pragma once

#include "core/mem.h"
#include "video/frame/video_frame.h"

namespace vq {

IVqMemPtr GetH26xFrame(const IVqVideoFramePtr& frame);

}  // namespace vq
