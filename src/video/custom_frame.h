// The custom frame: a 16-byte header that the gateway and the site servers put in front of
// elementary streams of the formats numbered from 0x8000 up, in one buffer holding nothing else.
//
//   offset 0  "FRM" | 3 version 1 | 4 format (int32 LE, >= 0x8000) | 8 width (uint16 LE)
//          10 height (uint16 LE) | 12 reserved 0 | 16 payload
//
// Recognising and unpacking read only the header and never raise: frames come from the network.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/mem.h"
#include "video/video_codec.h"

namespace vq {

inline constexpr size_t kCustomFrameHeaderSize = 16;

// Builds a frame whose payload is block 1 followed by block 2 in a buffer from pool (the
// default pool when nullptr). A format below 0x8000 raises EVqCustomVideoFrame
// "CreateCustomVideoFrame: Invalid custom video format (%d)". Width and height keep their low
// 16 bits.
IVqMemPtr CreateCustomVideoFrame(const IVqMemPoolPtr& pool, TVqVideoFormat format, int32_t width, int32_t height,
                                 const void* data1, size_t size1, const void* data2, size_t size2);
IVqMemPtr CreateCustomVideoFrame(const IVqMemPoolPtr& pool, TVqVideoFormat format, int32_t width, int32_t height,
                                 const void* data, size_t size);
IVqMemPtr CreateCustomVideoFrame(TVqVideoFormat format, int32_t width, int32_t height, const void* data,
                                 size_t size);

// More than 16 bytes, "FRM", version 1 and a format of 0x8000 or above.
bool IsCustomVideoFrame(const IVqMemPtr& frame);

struct TVqCustomFrameHeader {
  TVqVideoFormat Format = vfNone;
  int32_t Width = 0;
  int32_t Height = 0;
};
// Header fields and a view of the payload (no copy; the view keeps frame alive); false and no
// payload for a buffer that is not a custom frame.
bool UnpackCustomFrame(const IVqMemPtr& frame, TVqCustomFrameHeader& header, IVqMemPtr& payload);
// The header fields alone (no view made); false for a buffer that is not a custom frame.
bool ReadCustomFrameHeader(const IVqMemPtr& frame, TVqCustomFrameHeader& header);

// The decoder of a custom format (the frame itself is not read). A code outside 0x8000 to
// 0x8009, or a format without decoder (0x8005), raises EVqVideoDecoder "Invalid video format: %d".
IVqVideoDecoderPtr CreateCustomVideoDecoder(const IVqMemPtr& frame, TVqVideoFormat format, TVqPixelFormat pixel_format,
                                            int32_t scale_down);

}  // namespace vq
