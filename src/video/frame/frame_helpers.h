// The scale choices of pictures and re-encodings: pure rules on picture sizes, shared by the
// frame object and the recompression.
#pragma once

#include <cstdint>

#include "video/video_codec.h"

namespace vq {

// 1, 2, 4, 8 or 16: the largest number of halvings (up to 4) after which the source is still
// at least the target in one direction, when the source is larger in both. With
// allow_smaller, below 8, one halving more when that picture is at most a third smaller than
// the target's width.
int32_t GetScaleDownFromImageSizes(TVqSize source, TVqSize target, bool allow_smaller);
// The largest power-of-two scale-down whose width stays at least min_width (1 when min_width
// is 0 or below).
int32_t ScaleDownForMinWidth(int32_t width, int32_t min_width);
// The largest scale-down (up to max_scale_down) whose picture stays a multiple of 16 pixels
// in both directions.
int32_t MaxRecompressScaleDown(int32_t width, int32_t height, int32_t max_scale_down);

}  // namespace vq
