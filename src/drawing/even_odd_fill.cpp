/*
 * Gathers all outlines into one Cairo path and fills it once, so overlapping outlines cancel by
 * parity instead of painting twice.
 */
#include "drawing/even_odd_fill.h"

#include <cairo.h>

namespace vq {

void FillEvenOdd(TVqDirectX& directx, const std::vector<std::vector<D3DXVECTOR2>>& outlines, const TRect& clip,
                 bool invert, uint32_t color, bool blend) {
  IVqRenderDevice* dev = directx.D3DDevice();
  if (dev == nullptr) return;
  const TVqRenderSurfacePtr target = dev->GetRenderTarget(0);
  if (!target || target->CairoSurface() == nullptr || clip.Right <= clip.Left || clip.Bottom <= clip.Top) return;
  cairo_t* cr = cairo_create(target->CairoSurface());
  cairo_set_antialias(cr, CAIRO_ANTIALIAS_NONE);
  // Whole coordinates are pixel centres, as for every draw call of the device.
  cairo_translate(cr, 0.5, 0.5);
  const auto rect = [&] {
    // Taking off 0.5 cancels the translation, so Left 0 and Right 10 cover exactly pixels 0 to 9.
    cairo_rectangle(cr, clip.Left - 0.5, clip.Top - 0.5, double(clip.Right) - clip.Left, double(clip.Bottom) - clip.Top);
  };
  rect();
  // Clipping also empties the current path, so the rectangle counts in the fill only if added
  // again.
  cairo_clip(cr);
  cairo_set_fill_rule(cr, CAIRO_FILL_RULE_EVEN_ODD);
  // One more enclosing edge flips the parity of every point in the clip.
  if (invert) rect();
  for (const auto& outline : outlines) {
    if (outline.size() < 3) continue;
    cairo_move_to(cr, outline[0].x, outline[0].y);
    for (size_t i = 1; i < outline.size(); ++i) cairo_line_to(cr, outline[i].x, outline[i].y);
    cairo_close_path(cr);
  }
  cairo_set_operator(cr, blend ? CAIRO_OPERATOR_OVER : CAIRO_OPERATOR_SOURCE);
  // Alpha is the top byte: 0x80FF0000 gives red 1.0 at alpha 128/255, about 0.5.
  cairo_set_source_rgba(cr, ((color >> 16) & 0xFF) / 255.0, ((color >> 8) & 0xFF) / 255.0, (color & 0xFF) / 255.0,
                        (color >> 24) / 255.0);
  cairo_fill(cr);
  cairo_destroy(cr);
  cairo_surface_mark_dirty(target->CairoSurface());
  target->Touch();
}

}  // namespace vq
