// The imaging-layer codecs the frame object needs and that live above it: the decoder of the
// native formats (codes 0 to 7) and the one-call JPEG encoder of its re-encodings. They start
// as this library's own imaging layer (video/imaging); a test may register others, and a table
// without a call makes that call raise EVqVideoDecoder/EVqVideoEncoder "Imaging layer not
// available". Custom-format frames need neither.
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
// The imaging layer's own calls, in force until another table is registered.
TVqFrameCodecCalls ImagingLayerFrameCodecCalls();

IVqVideoDecoderPtr CreateNativeVideoDecoder(const IVqMemPtr& frame, TVqPixelFormat pixel_format, int32_t scale_down);
IVqMemPtr EncodeImageAsJPEG(const IVqImagePtr& image, int32_t quality);

}  // namespace vq
