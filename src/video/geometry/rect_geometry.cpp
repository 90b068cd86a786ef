/*
 * Does integer rectangle arithmetic and converts points between pixel and virtual coordinates. The
 * conversions go through one table of four function pointers: it starts as the built-in scale,
 * RegisterVirtualCoordinateCalls can replace it, and each conversion loads and checks it before
 * calling through it. The rectangle functions depend on their arguments alone. Where they subtract
 * edges they widen to 64 bits first, and fractional results become integers through RoundHalfEven.
 */
#include "video/geometry/rect_geometry.h"

#include "video/geometry/virtual_coords.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <utility>

#include "video/video_codec.h"

namespace vq {

namespace {

// Virtual coordinates have one scale in this system (video/geometry/virtual_coords.h): the
// conversions start there; tests may register others.
int32_t VirtualX(int32_t x, int32_t width) { return vqlib_getVirtualXByPixelX(x, width); }
int32_t VirtualY(int32_t y, int32_t width) { return vqlib_getVirtualYByPixelY(y, width); }
int32_t PixelX(int32_t x, int32_t width) { return vqlib_getPixelXByVirtualX(x, width); }
int32_t PixelY(int32_t y, int32_t width) { return vqlib_getPixelYByVirtualY(y, width); }
const TVqVirtualCoordinateCalls kVirtualScale{VirtualX, VirtualY, PixelX, PixelY};
std::atomic<const TVqVirtualCoordinateCalls*> g_virtual_calls{&kVirtualScale};

// Checks all four entries, so a partly filled table raises the exception here instead of being
// called through a null pointer.
const TVqVirtualCoordinateCalls& VirtualCalls() {
  const TVqVirtualCoordinateCalls* calls = g_virtual_calls.load(std::memory_order_acquire);
  if (calls == nullptr || calls->getVirtualXByPixelX == nullptr || calls->getVirtualYByPixelY == nullptr ||
      calls->getPixelXByVirtualX == nullptr || calls->getPixelYByVirtualY == nullptr) {
    throw EVqVideoDecoder("Imaging layer not available");
  }
  return *calls;
}

}  // namespace

TVqVirtualCoordinateCalls VirtualCoordinateScaleCalls() { return kVirtualScale; }

void RegisterVirtualCoordinateCalls(const TVqVirtualCoordinateCalls& calls) {
  // Registered once at start-up and kept for the process: the copy is never freed so that a
  // late conversion on another thread never reads freed memory.
  static TVqVirtualCoordinateCalls stored;
  stored = calls;
  // The pointer is stored after the copy, and the release pairs with the acquire load in
  // VirtualCalls: a reader that sees the first registration also sees the filled entries.
  g_virtual_calls.store(&stored, std::memory_order_release);
}

int32_t RoundHalfEven(double value) {
  // A NaN fails both range tests below and would reach the cast, which is undefined for it.
  if (std::isnan(value)) return 0;
  const double r = std::nearbyint(value);  // default rounding mode: to nearest, ties to even
  // The limits are tested before the cast because converting a double outside the int32 range is
  // undefined. Ties go to the even neighbour: 2.5 gives 2, 3.5 gives 4.
  if (r >= 2147483647.0) return std::numeric_limits<int32_t>::max();
  if (r <= -2147483648.0) return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(r);
}

// With the built-in scale and a size of 1920, (960, 540) becomes (5000, 2813): the exact row is
// 2812.5, and that scale rounds halves away from zero.
TPoint ConvertScreenToVirtual(TPoint point, int32_t size) {
  const auto& calls = VirtualCalls();
  return {calls.getVirtualXByPixelX(point.X, size), calls.getVirtualYByPixelY(point.Y, size)};
}

TPoint ConvertVirtualToScreen(TPoint point, int32_t size) {
  const auto& calls = VirtualCalls();
  return {calls.getPixelXByVirtualX(point.X, size), calls.getPixelYByVirtualY(point.Y, size)};
}

// The corners are converted separately, so two rectangles that share a virtual edge also share the
// pixel edge; the pixel width is the difference of two rounded values.
TRect ConvertVirtualRectToScreen(const TRect& rect, int32_t size) {
  const TPoint top_left = ConvertVirtualToScreen({rect.Left, rect.Top}, size);
  const TPoint bottom_right = ConvertVirtualToScreen({rect.Right, rect.Bottom}, size);
  return {top_left.X, top_left.Y, bottom_right.X, bottom_right.Y};
}

TRect CreateRect(int32_t left, int32_t top, int32_t right, int32_t bottom) { return {left, top, right, bottom}; }

// With both comparisons strict, a span from 0 to 2 contains only 1, and a rectangle one pixel wide
// contains no point.
bool PointInRect(const TRect& rect, int32_t x, int32_t y) {
  return rect.Left < x && x < rect.Right && rect.Top < y && y < rect.Bottom;
}

// For example, 0..10 cropped to 20..30 gives Left 20 and Right 10, so callers have to test for
// Left < Right before using the result as an area.
TRect CropRect(const TRect& rect, const TRect& bounds) {
  return {std::max(rect.Left, bounds.Left), std::max(rect.Top, bounds.Top), std::min(rect.Right, bounds.Right),
          std::min(rect.Bottom, bounds.Bottom)};
}

namespace {

// One direction of HoldRectInRect: the span [low, high) moved inside [bound_low, bound_high)
// at its size (differences in 64 bits: a span may cover more than half the 32-bit range).
bool HoldSpan(int32_t& low, int32_t& high, int32_t bound_low, int32_t bound_high) {
  // Measured before either edge is overwritten, because the opposite edge is rebuilt from it:
  // 15..25 held in 0..20 becomes 10..20.
  const int64_t size = int64_t{high} - low;
  if (low < bound_low) {
    low = bound_low;
    high = static_cast<int32_t>(bound_low + size);
    return true;
  }
  if (high > bound_high) {
    high = bound_high;
    low = static_cast<int32_t>(bound_high - size);
    return true;
  }
  return false;
}

}  // namespace

TRect HoldRectInRect(const TRect& rect, const TRect& bounds, bool& moved) {
  TRect result = rect;
  const bool horizontal = HoldSpan(result.Left, result.Right, bounds.Left, bounds.Right);
  const bool vertical = HoldSpan(result.Top, result.Bottom, bounds.Top, bounds.Bottom);
  // Both directions have already been held here. Calling HoldSpan inside the || would skip the
  // vertical one whenever the horizontal one had moved.
  moved = horizontal || vertical;
  return result;
}

TRect HoldRectInRect(const TRect& rect, const TRect& bounds) {
  bool moved = false;
  return HoldRectInRect(rect, bounds, moved);
}

TRect GetOptimalRect(const TRect& rect, int32_t width, int32_t height) {
  if (width <= 0 || height <= 0) return rect;
  const double w = static_cast<double>(int64_t{rect.Right} - rect.Left);
  const double h = static_cast<double>(int64_t{rect.Bottom} - rect.Top);
  const float sx = static_cast<float>(w / width), sy = static_cast<float>(h / height);
  // The smaller scale is the one at which both sides fit. For a 100 x 100 rectangle and 16:9, sx
  // is 6.25 and sy about 11.11, so the picture is 100 x 56.25 and the result is (0, 22, 100, 78).
  const double scale = sy > sx ? sx : sy;
  TRect result;
  result.Left = static_cast<int32_t>(rect.Left + int64_t{RoundHalfEven((w - width * scale) / 2)});
  result.Top = static_cast<int32_t>(rect.Top + int64_t{RoundHalfEven((h - height * scale) / 2)});
  // Built from the rounded Left, so the width is the rounded picture width wherever the rectangle
  // lies; the bottom edge follows the same rule.
  result.Right = static_cast<int32_t>(result.Left + int64_t{RoundHalfEven(width * scale)});
  result.Bottom = static_cast<int32_t>(result.Top + int64_t{RoundHalfEven(height * scale)});
  return result;
}

// Each edge is rounded on its own, so panels that meet at the same fraction meet at the same
// pixel: 0.25 of a width of 1920 is 480 for both neighbours.
TRect VqDisplayPanelRectToDisplayRect(const TVqDisplayPanelRect& panel, int32_t width, int32_t height) {
  return {RoundHalfEven(double{panel.Left} * width), RoundHalfEven(double{panel.Top} * height),
          RoundHalfEven(double{panel.Right} * width), RoundHalfEven(double{panel.Bottom} * height)};
}

TRect GetBound(std::span<const TPoint> points) {
  // Starts inverted so that the first point replaces the limits. Right and Bottom are the largest
  // coordinates themselves, not one past them, so a single point gives a rectangle of zero size.
  TRect bound{2147483647, 2147483647, -2147483647, -2147483647};
  for (const TPoint& p : points) {
    bound.Left = std::min(bound.Left, p.X);
    bound.Right = std::max(bound.Right, p.X);
    bound.Top = std::min(bound.Top, p.Y);
    bound.Bottom = std::max(bound.Bottom, p.Y);
  }
  return bound;
}

TRect CheckCornersParity(const TRect& rect) {
  // The remainder takes the sign of the value, so 7 becomes 6 and -7 becomes -6.
  auto even = [](int32_t v) { return v - v % 2; };
  return {even(rect.Left), even(rect.Top), even(rect.Right), even(rect.Bottom)};
}

// The size is one less than the difference of the edges: 0..10 gives a width of 9, and an empty
// rectangle gives -1.
TGPRectF WinRectToGDIPRectF(const TRect& rect) {
  return {static_cast<float>(rect.Left), static_cast<float>(rect.Top),
          static_cast<float>(int64_t{rect.Right} - rect.Left - 1),
          static_cast<float>(int64_t{rect.Bottom} - rect.Top - 1)};
}

void FlipInt(int32_t& a, int32_t& b) { std::swap(a, b); }

}  // namespace vq
