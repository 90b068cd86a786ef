/*
 * Picks power-of-two scale-downs from picture sizes using integer halving, with no state.
 */
#include "video/frame/frame_helpers.h"

namespace vq {

int32_t GetScaleDownFromImageSizes(TVqSize source, TVqSize target, bool allow_smaller) {
  int32_t e = 0;
  int32_t w = source.cx, h = source.cy;
  if (w > target.cx && h > target.cy) {
    for (int i = 0; i < 4; ++i) {
      if ((w >= target.cx && target.cx > w / 2) || (h >= target.cy && target.cy > h / 2)) break;
      w /= 2;
      h /= 2;
      ++e;
    }
  }
  if (e < 3 && allow_smaller) {
    // For a 1920 x 1080 source and a 700 x 394 target the loop stops at e = 1. The next width is
    // 480, and (700 - 480) / 480 = 0.46 is below 0.5, so the result is 4 instead of 2.
    const int32_t half = source.cx / (1 << (e + 1));
    if (half > 0 && static_cast<double>(target.cx - half) / half < 0.5) ++e;
  }
  return 1 << e;
}

int32_t ScaleDownForMinWidth(int32_t width, int32_t min_width) {
  int32_t s = 1;
  if (min_width > 0) {
    // Width 1920 with minimum 400 passes 960 and 480, stops at 240 and gives 4.
    for (int32_t w = width / 2; w >= min_width && s < (1 << 30); w /= 2) s *= 2;
  }
  return s;
}

int32_t MaxRecompressScaleDown(int32_t width, int32_t height, int32_t max_scale_down) {
  int32_t w = width / 16, h = height / 16, c = 1;
  // 1920 x 1088 is 120 x 68 blocks, halved to 60 x 34 and 30 x 17; the odd 17 stops it at 4.
  while (c < max_scale_down && w % 2 == 0 && h % 2 == 0) {
    w /= 2;
    h /= 2;
    c *= 2;
  }
  return c;
}

}  // namespace vq
