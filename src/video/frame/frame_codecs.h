// The imaging-layer codecs the frame object needs and that live above it: the decoder of the
// native formats (codes 0 to 7) and the one-call JPEG encoder of its re-encodings. The imaging
// layer registers them once at start-up; until then a native frame (other than standard JPEG)
// cannot be decoded and re-encoding raises, each with EVqVideoDecoder/EVqVideoEncoder
// "Imaging layer not available". Custom-format frames need neither.
#pragma once

#include <cstdint>

#include "core/mem.h"
#include "video/image.h"
#include "video/video_codec.h"

namespace vq {

struct TVqFrameCodecCalls {
  IVqVideoDecoderPtr (*CreateVqVideoDecoder)(const IVqMemPtr& frame, TVqPixelFormat pixel_format,
                                             int32_t scale_down) = nullptr;
  IVqMemPtr (*CorvaneEncodeImage)(const IVqImagePtr& image, int32_t quality) = nullptr;
};
void RegisterFrameCodecCalls(const TVqFrameCodecCalls& calls);

IVqVideoDecoderPtr CreateNativeVideoDecoder(const IVqMemPtr& frame, TVqPixelFormat pixel_format, int32_t scale_down);
IVqMemPtr EncodeImageAsJPEG(const IVqImagePtr& image, int32_t quality);

}  // namespace vq
