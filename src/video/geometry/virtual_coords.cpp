#include "video/geometry/virtual_coords.h"

#include <limits>

namespace vq {
namespace {

// value * mul / div rounded to the nearest, halves away from zero, in 64 bits and clamped to
// the 32-bit range, so hostile coordinates from the site cannot overflow.
int32_t ScaleRounded(int32_t value, int32_t mul, int32_t div) noexcept {
  if (div <= 0 || mul < 0) return 0;
  const int64_t product = static_cast<int64_t>(value) * mul;
  const int64_t half = div / 2;
  const int64_t result = product >= 0 ? (product + half) / div : -((-product + half) / div);
  if (result > std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
  if (result < std::numeric_limits<int32_t>::min()) return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(result);
}

}  // namespace

int32_t vqlib_getPixelXByVirtualX(int32_t virtual_x, int32_t width) noexcept {
  return ScaleRounded(virtual_x, width, kVirtualCoordinateScale);
}
int32_t vqlib_getPixelYByVirtualY(int32_t virtual_y, int32_t width) noexcept {
  return ScaleRounded(virtual_y, width, kVirtualCoordinateScale);
}
int32_t vqlib_getVirtualXByPixelX(int32_t pixel_x, int32_t width) noexcept {
  return ScaleRounded(pixel_x, kVirtualCoordinateScale, width);
}
int32_t vqlib_getVirtualYByPixelY(int32_t pixel_y, int32_t width) noexcept {
  return ScaleRounded(pixel_y, kVirtualCoordinateScale, width);
}

}  // namespace vq
