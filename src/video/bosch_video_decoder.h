// FFmpeg H.263 decoding of two camera formats: vfBoschH263, whose picture carries the two
// fields of an interlaced frame one above the other (woven at full size from 480 lines up,
// top field alone when scaled down), and vfH263Interlace, an ordinary H.263 picture. The
// factory of vfHikvision makes no decoder: that format cannot be decoded.
#pragma once

#include <cstdint>

#include "video/video_codec.h"

namespace vq {

VQ_DECLARE_EXCEPTION(EVqBoschVideoDecoder, Exception);

IVqVideoDecoderPtr CreateBoschVideoDecoder(TVqPixelFormat pixel_format, int32_t scale_down);
IVqVideoDecoderPtr CreateH263InterlacedVideoDecoder(TVqPixelFormat pixel_format, int32_t scale_down);
// Always nullptr.
IVqVideoDecoderPtr CreateHikvisionVideoDecoder(TVqPixelFormat pixel_format, int32_t scale_down);

}  // namespace vq
