// Rectangle helpers of the display code: fitting a picture of a given aspect into a
// rectangle, holding a rectangle inside bounds, cropping, bounds of point sets, and the
// conversions between pixel and the imaging layer's virtual coordinates.
//
// Every function is pure, lock-free and allocation-free. Values are computed exactly as the
// drawing code of the client library expects them, including the precision of intermediate
// values (32-bit floats where a value is rounded to float, halves rounded to even), so the
// file is built without floating-point contraction.
#pragma once

#include <cstdint>
#include <span>

#include "video/geometry/geometry_types.h"

namespace vq {

// The imaging layer's pixel <-> virtual conversions (coordinate, picture width). The layer
// registers them at start-up; until then the conversions raise EVqVideoDecoder "Imaging layer
// not available".
struct TVqVirtualCoordinateCalls {
  int32_t (*getVirtualXByPixelX)(int32_t x, int32_t width) = nullptr;
  int32_t (*getVirtualYByPixelY)(int32_t y, int32_t width) = nullptr;
  int32_t (*getPixelXByVirtualX)(int32_t x, int32_t width) = nullptr;
  int32_t (*getPixelYByVirtualY)(int32_t y, int32_t width) = nullptr;
};
void RegisterVirtualCoordinateCalls(const TVqVirtualCoordinateCalls& calls);
// The conversions of video/geometry/virtual_coords.h, in force until another table is registered.
TVqVirtualCoordinateCalls VirtualCoordinateScaleCalls();

// `size` is the picture width for both coordinates.
TPoint ConvertScreenToVirtual(TPoint point, int32_t size);
TPoint ConvertVirtualToScreen(TPoint point, int32_t size);
TRect ConvertVirtualRectToScreen(const TRect& rect, int32_t size);

TRect CreateRect(int32_t left, int32_t top, int32_t right, int32_t bottom);
// Strictly inside: a point on an edge is outside.
bool PointInRect(const TRect& rect, int32_t x, int32_t y);
// The overlap of the two, uncorrected: a rectangle outside the bounds comes back inverted.
TRect CropRect(const TRect& rect, const TRect& bounds);
// Moves rect into bounds without changing its size; one wider than the bounds sticks to the
// left (or top) edge and out on the right (or bottom).
TRect HoldRectInRect(const TRect& rect, const TRect& bounds, bool& moved);
TRect HoldRectInRect(const TRect& rect, const TRect& bounds);
// The largest rectangle of aspect width:height centred in rect. A width or height of 0 or
// below gives rect itself.
TRect GetOptimalRect(const TRect& rect, int32_t width, int32_t height);
TRect VqDisplayPanelRectToDisplayRect(const TVqDisplayPanelRect& panel, int32_t width, int32_t height);
// Smallest and largest X and Y; an empty set gives (2147483647, 2147483647, -2147483647,
// -2147483647).
TRect GetBound(std::span<const TPoint> points);
// Odd values move one step toward zero.
TRect CheckCornersParity(const TRect& rect);
TGPRectF WinRectToGDIPRectF(const TRect& rect);
void FlipInt(int32_t& a, int32_t& b);

// Rounds to the nearest integer, halves to the even neighbour; saturates outside int32.
int32_t RoundHalfEven(double value);

}  // namespace vq
