// The drawing surface's polygon fill on a memory device: where the original fills through the
// stencil buffer (each polygon's triangles invert the stencil, then a rectangle paints where it
// is set), the outlines become one even-odd Cairo path on the render target, clipped to a
// rectangle. Concave and self-crossing outlines fill by the even-odd rule; with `invert` the
// rectangle's area outside the outlines is filled instead.
//
// A fill that must go through the renderer (a textured rectangle, say) is let through the same
// even-odd area by DrawThroughEvenOdd: the renderer paints the rectangle, and the pixels the
// stencil would have kept get back what they held.
//
// The bitmap fill paints polygons on a picture in memory as a window canvas does
// (CanvasPolygon): the inside by the even-odd rule, then the outline one pixel wide.
//
// Threading: the renderer's thread. A render target without Cairo pixels (a YUV surface) is
// left as it is.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "client_library/render/bitmap.h"
#include "client_library/render/direct_x.h"

namespace vq {

void FillEvenOdd(TVqDirectX& directx, const std::vector<std::vector<D3DXVECTOR2>>& outlines, const TRect& clip,
                 bool invert, uint32_t color, bool blend);

// The filled polygon the renderer would draw with RenderFilledPolygon, but by the even-odd rule,
// so a concave or self-crossing outline is not filled as a fan: over the whole render target,
// blended when the device's alpha blending is on. Polygons of fewer than 3 points draw nothing.
void RenderFilledPolygonEvenOdd(TVqDirectX& directx, const std::vector<TPoint>& points, uint32_t color);

// `draw` paints through the renderer; afterwards every pixel of `clip` widened by one pixel
// that lies outside the outlines' even-odd area (inside it with `invert`), or outside `clip`,
// holds what it held before. Nothing is drawn when the render target has no Cairo pixels.
void DrawThroughEvenOdd(TVqDirectX& directx, const std::vector<std::vector<D3DXVECTOR2>>& outlines,
                        const TRect& clip, bool invert, const std::function<void()>& draw);

// Paints the polygon on a 32-bit bitmap: the inside by the even-odd rule in `brush`, then the
// closed outline one pixel wide in `pen` (both 0x00RRGGBB). Pixels painted are opaque. Other
// bitmaps and polygons of fewer than 3 points are left alone.
void CanvasPolygon(TVqBitmap& bitmap, const std::vector<D3DXVECTOR2>& points, uint32_t pen, uint32_t brush);

}  // namespace vq
