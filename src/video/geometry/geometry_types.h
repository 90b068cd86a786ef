// The plain geometry records the video code and the client library share: integer points and
// rectangles in pixel or virtual coordinates, the 32-bit float vectors of the drawing code,
// fractional display-panel rectangles and float rectangles.
#pragma once

#include <cstdint>

namespace vq {

struct TPoint {
  int32_t X = 0;
  int32_t Y = 0;
  bool operator==(const TPoint&) const = default;
};

struct TRect {
  int32_t Left = 0;
  int32_t Top = 0;
  int32_t Right = 0;
  int32_t Bottom = 0;
  bool operator==(const TRect&) const = default;
};

struct D3DXVECTOR2 {
  float x = 0;
  float y = 0;
  bool operator==(const D3DXVECTOR2&) const = default;
};

struct D3DXVECTOR3 {
  float x = 0;
  float y = 0;
  float z = 0;
  bool operator==(const D3DXVECTOR3&) const = default;
};

struct D3DXVECTOR4 {
  float x = 0;
  float y = 0;
  float z = 0;
  float w = 0;
  bool operator==(const D3DXVECTOR4&) const = default;
};

// Fractions of a display: 0 at the left or top edge, 1 at the right or bottom edge.
struct TVqDisplayPanelRect {
  float Top = 0;
  float Left = 0;
  float Bottom = 0;
  float Right = 0;
};

struct TGPRectF {
  float X = 0;
  float Y = 0;
  float Width = 0;
  float Height = 0;
  bool operator==(const TGPRectF&) const = default;
};

}  // namespace vq
