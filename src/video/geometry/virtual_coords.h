// Virtual coordinates: the system's resolution-independent picture coordinates. Site data
// (privacy zones, detector areas) arrive in them, so the scale below is part of the data format
// and every user of virtual coordinates goes through these four functions.
//
// The scale: kVirtualCoordinateScale virtual units span the picture's WIDTH, and both axes take
// the width, so one virtual unit has the same pixel size on both axes (a square in virtual units
// is a square on screen; a 16:9 picture's bottom edge lies at 10000 * 9 / 16 = 5625). Pixel
// and virtual values convert with rounding to the nearest (halves away from zero), so for any
// width below the scale a pixel converted to virtual and back is the same pixel.
#pragma once

#include <cstdint>

namespace vq {

inline constexpr int32_t kVirtualCoordinateScale = 10000;

// The pixel column of a virtual X in a picture `width` pixels wide, and the pixel row of a
// virtual Y (also given the width, never the height). Pure; any thread; a width of 0 gives 0.
int32_t vqlib_getPixelXByVirtualX(int32_t virtual_x, int32_t width) noexcept;
int32_t vqlib_getPixelYByVirtualY(int32_t virtual_y, int32_t width) noexcept;
// The inverse conversions, both given the width.
int32_t vqlib_getVirtualXByPixelX(int32_t pixel_x, int32_t width) noexcept;
int32_t vqlib_getVirtualYByPixelY(int32_t pixel_y, int32_t width) noexcept;

}  // namespace vq
