/*
 * Draws a single point as a cross of two fading lines inside a ring, red when selected and green
 * otherwise, and tests clicks against its radius. The base class holds the point; FPoint refers to
 * it.
 */
#include "client_library/drawing/paper_dot.h"

#include <algorithm>

#include "client_library/drawing/finally.h"
#include "client_library/drawing/object_renderer.h"
#include "client_library/drawing/paper_geometry.h"

namespace vq {

// ---- TVqPaperDot -------------------------------------------------------------------------------

TVqPaperDot::TVqPaperDot(IVqPaperOwner* owner, TVqVirtualPaper* paper, int32_t x, int32_t y, bool is_virtual,
                         uint32_t size)
    : TVqPaperPoints(owner, paper, true, true, false, false), FSize(size) {
  FPoint = AddPoint(x, y, is_virtual);
}

void TVqPaperDot::SetSize(uint32_t v) {
  if (v > 2) FSize = v;
}

bool TVqPaperDot::IsSelected(int32_t x, int32_t y) {
  // The hit radius is one unit larger than the size: with size 5 a click 6 away hits and one 7
  // away misses.
  return FEnabled && Distance(FPoint->Point(), TPoint{x, y}) <= double(FSize) + 1;
}

void TVqPaperDot::Draw(TVqDirectX& directx, const TRect&, bool selected) {
  if (!FEnabled) return;
  directx.SetTexture(-1);
  directx.SetAlphaTest(false);
  directx.SetAlphaBlend(true);
  Finally off([&] { directx.SetAlphaBlend(false); });
  const float main = 1.0f, dark = 0.75f;
  const uint32_t c1 = selected ? FloatColorToARGB(main, 0, 0, 0.3f) : FloatColorToARGB(0, main, 0, 0.3f);
  const uint32_t c2 = selected ? FloatColorToARGB(dark, 0, 0, 0.5f) : FloatColorToARGB(0, dark, 0, 0.5f);
  const int32_t r = selected ? 255 : 0, g = selected ? 0 : 255;
  TVqDirectXObjectRenderer& rr = Renderer(directx);
  // The cap comes before the cast, so a huge unsigned size can't turn negative and adding 2 can't
  // overflow. Size 5 gives line size 7.
  const int32_t size = static_cast<int32_t>(std::min<uint32_t>(FSize, 1u << 20)) + 2;
  rr.RenderHoriztalAlphaLine(FPoint->Point(), size, 0, r, g, 0, 64, 255);
  rr.RenderVerticalAlphaLine(FPoint->Point(), size, 0, r, g, 0, 64, 255);
  rr.RenderCircle(FPoint->Point(), float(FSize) / Zoom(), c1, 1.0f, true, c2);
}

}  // namespace vq
