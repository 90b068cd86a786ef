// Inspection of compressed frames: size, format, frame type, reference flag and elementary
// payload, and the layers in which frames of the native formats may be stored. Native frames
// are read by the imaging layer (imaging_link.h); custom frames by their header.
#pragma once

#include <cstdint>
#include <vector>

#include "core/mem.h"
#include "video/imaging_link.h"
#include "video/jpeg_markers.h"
#include "video/video_codec.h"

namespace vq {

// A frame is stored as at most this many layers; more is refused.
inline constexpr int32_t kMaxFrameLayers = 4;

struct TVqFrameInfoResult {
  TVqFrameInfo Info;
  IVqMemPtr ElementaryFrame;  // a view into the frame (from the frame's own pool)
};

// The imaging layer's frame information. An elementary range outside the frame raises
// EVqVideoDecoder "DecodeImage: Invalid frame".
TVqFrameInfoResult GetFrameInfo(const IVqMemPtr& frame);
TVqFrameInfo GetFrameInfo(const uint8_t* data, size_t size);
TVqVideoFormat GetVideoFormat(const IVqMemPtr& frame);
// 0 x 0 for an empty buffer; the header's size for a custom frame; the picture's own size for
// a JPEG sent without a frame header (0 x 0 when it names none); else the imaging layer's.
TVqSize GetOriginalVideoImageSizeInPixels(const IVqMemPtr& frame);


// 1 for an empty buffer or a frame without layers. A count above kMaxFrameLayers raises
// EVqVideoDecoder "Invalid layer count: %d".
int32_t GetLayerCount(const IVqMemPtr& frame);
// layer_count 0 means GetLayerCount.
std::vector<int32_t> GetLayerSizes(const IVqMemPtr& frame, int32_t layer_count = 0);
IVqMemPtr ComposeFromLayers(const std::vector<IVqMemPtr>& layers);
std::vector<IVqMemPtr> DecomposeToLayers(const IVqMemPtr& frame, int32_t layer_count = 0);

}  // namespace vq
