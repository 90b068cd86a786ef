/*
 * Fills outlines by the even-odd rule with Cairo, on the device's render target 0 or on a picture
 * in memory. Outlines are gathered into one Cairo path, so crossings are counted over all of them
 * together and an outline inside another makes a hole. A plain colour goes straight through that
 * path. For a fill that the renderer must paint, the pixels are saved first, the renderer draws
 * over them, and a mask then puts back those outside the area. Missing targets, empty clips and
 * outlines that are too short end quietly, without an error.
 */
#include "client_library/drawing/even_odd_fill.h"

#include <cairo.h>

#include <algorithm>
#include <memory>

namespace vq {

namespace {

using TCairoSurface = std::unique_ptr<cairo_surface_t, void (*)(cairo_surface_t*)>;

// Appends to the current path without starting a new one, so a rectangle added beforehand counts
// in the same even-odd test. Outlines under 3 points enclose no area and are skipped.
void AddOutlines(cairo_t* cr, const std::vector<std::vector<D3DXVECTOR2>>& outlines) {
  for (const auto& outline : outlines) {
    if (outline.size() < 3) continue;
    cairo_move_to(cr, outline[0].x, outline[0].y);
    for (size_t i = 1; i < outline.size(); ++i) cairo_line_to(cr, outline[i].x, outline[i].y);
    cairo_close_path(cr);
  }
}

// The top byte is ignored and the source is opaque.
void SetSourceRGB(cairo_t* cr, uint32_t rgb) {
  cairo_set_source_rgb(cr, ((rgb >> 16) & 0xFF) / 255.0, ((rgb >> 8) & 0xFF) / 255.0, (rgb & 0xFF) / 255.0);
}

}  // namespace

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
    // With the half-pixel shift the edges fall between pixels: Left 10 and Right 20 cover columns
    // 10 to 19. Widening to double before subtracting keeps the size from overflowing 32 bits.
    cairo_rectangle(cr, clip.Left - 0.5, clip.Top - 0.5, double(clip.Right) - clip.Left, double(clip.Bottom) - clip.Top);
  };
  rect();
  cairo_clip(cr);
  cairo_set_fill_rule(cr, CAIRO_FILL_RULE_EVEN_ODD);
  // Clipping consumed the first rectangle, so it is added again. It gives each pixel of the clip
  // one crossing: a pixel inside one outline then has two, which is even, and stays unpainted.
  if (invert) rect();
  AddOutlines(cr, outlines);
  // Without blending the colour replaces the pixel, alpha included.
  cairo_set_operator(cr, blend ? CAIRO_OPERATOR_OVER : CAIRO_OPERATOR_SOURCE);
  cairo_set_source_rgba(cr, ((color >> 16) & 0xFF) / 255.0, ((color >> 8) & 0xFF) / 255.0, (color & 0xFF) / 255.0,
                        (color >> 24) / 255.0);
  cairo_fill(cr);
  cairo_destroy(cr);
  cairo_surface_mark_dirty(target->CairoSurface());
  target->Touch();
}

void RenderFilledPolygonEvenOdd(TVqDirectX& directx, const std::vector<TPoint>& points, uint32_t color) {
  IVqRenderDevice* dev = directx.D3DDevice();
  if (dev == nullptr || points.size() < 3) return;
  const TVqRenderSurfacePtr target = dev->GetRenderTarget(0);
  if (!target) return;
  std::vector<D3DXVECTOR2> outline;
  outline.reserve(points.size());
  for (const TPoint& p : points) outline.push_back({float(p.X), float(p.Y)});
  const TRect whole{0, 0, target->GetDesc().Width, target->GetDesc().Height};
  const bool blend = dev->GetRenderState(TD3DRenderState::AlphaBlendEnable) != 0;
  FillEvenOdd(directx, {outline}, whole, false, color, blend);
}

void DrawThroughEvenOdd(TVqDirectX& directx, const std::vector<std::vector<D3DXVECTOR2>>& outlines,
                        const TRect& clip, bool invert, const std::function<void()>& draw) {
  IVqRenderDevice* dev = directx.D3DDevice();
  if (dev == nullptr) return;
  const TVqRenderSurfacePtr target = dev->GetRenderTarget(0);
  if (!target || target->CairoSurface() == nullptr || clip.Right <= clip.Left || clip.Bottom <= clip.Top) return;
  cairo_surface_t* surface = target->CairoSurface();
  cairo_surface_flush(surface);
  // What the draw may touch: the clip and the pixel beyond its right and bottom edges, where a
  // rectangle through the renderer ends.
  const int32_t left = std::max(clip.Left - 1, 0);
  // The area is cut to the surface: a clip of 10 to 20 gives 9 to 21, 12 pixels, while one
  // starting at 0 has no margin on that side.
  const int32_t top = std::max(clip.Top - 1, 0);
  const int32_t right = std::min(clip.Right + 1, cairo_image_surface_get_width(surface));
  const int32_t bottom = std::min(clip.Bottom + 1, cairo_image_surface_get_height(surface));
  if (right <= left || bottom <= top) return;
  const int32_t w = right - left, h = bottom - top;

  TCairoSurface saved(cairo_image_surface_create(cairo_image_surface_get_format(surface), w, h),
                      cairo_surface_destroy);
  // Opaque where the draw must be undone, clear where the stencil lets it through.
  TCairoSurface keep(cairo_image_surface_create(CAIRO_FORMAT_A8, w, h), cairo_surface_destroy);
  // Leaving before the draw matters here: without both surfaces its excess could not be undone.
  if (cairo_surface_status(saved.get()) != CAIRO_STATUS_SUCCESS ||
      cairo_surface_status(keep.get()) != CAIRO_STATUS_SUCCESS) {
    return;
  }
  cairo_t* cr = cairo_create(saved.get());
  cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
  // The negative offset puts target pixel (left, top) at the snapshot's origin.
  cairo_set_source_surface(cr, surface, -left, -top);
  cairo_paint(cr);
  cairo_destroy(cr);

  cr = cairo_create(keep.get());
  cairo_set_antialias(cr, CAIRO_ANTIALIAS_NONE);
  // A new context's source is opaque black, so this marks everything to be undone. It must come
  // before the clip, or the margin would not be restored.
  cairo_paint(cr);
  // Target coordinates become mask coordinates: with left 9, a clip starting at 10 begins in mask
  // column 1.
  cairo_translate(cr, 0.5 - left, 0.5 - top);
  cairo_rectangle(cr, clip.Left - 0.5, clip.Top - 0.5, double(clip.Right) - clip.Left, double(clip.Bottom) - clip.Top);
  cairo_clip(cr);
  cairo_set_fill_rule(cr, CAIRO_FILL_RULE_EVEN_ODD);
  if (invert) {
    cairo_rectangle(cr, clip.Left - 0.5, clip.Top - 0.5, double(clip.Right) - clip.Left,
                    double(clip.Bottom) - clip.Top);
  }
  AddOutlines(cr, outlines);
  cairo_set_operator(cr, CAIRO_OPERATOR_CLEAR);
  cairo_fill(cr);
  cairo_destroy(cr);
  cairo_surface_flush(keep.get());

  draw();

  cairo_surface_flush(surface);
  cr = cairo_create(surface);
  cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
  cairo_set_source_surface(cr, saved.get(), left, top);
  // Where the mask is opaque the saved pixel replaces the drawn one, alpha included; where it is
  // clear the drawn pixel stays.
  cairo_mask_surface(cr, keep.get(), left, top);
  cairo_destroy(cr);
  cairo_surface_mark_dirty(surface);
  target->Touch();
}

void CanvasPolygon(TVqBitmap& bitmap, const std::vector<D3DXVECTOR2>& points, uint32_t pen, uint32_t brush) {
  if (bitmap.BitsPerPixel != 32 || bitmap.Width <= 0 || bitmap.Height <= 0 || points.size() < 3) return;
  // The surface borrows the bitmap's pixels without copying, so they must stay in place until it
  // is destroyed.
  TCairoSurface surface(cairo_image_surface_create_for_data(bitmap.Pixels.data(), CAIRO_FORMAT_ARGB32, bitmap.Width,
                                                            bitmap.Height, bitmap.Stride()),
                        cairo_surface_destroy);
  if (cairo_surface_status(surface.get()) != CAIRO_STATUS_SUCCESS) return;
  cairo_t* cr = cairo_create(surface.get());
  cairo_set_antialias(cr, CAIRO_ANTIALIAS_NONE);
  cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
  cairo_translate(cr, 0.5, 0.5);
  AddOutlines(cr, {points});
  cairo_set_fill_rule(cr, CAIRO_FILL_RULE_EVEN_ODD);
  SetSourceRGB(cr, brush);
  // The path is kept for the stroke, which comes second so that the pen covers the brush along the
  // edge.
  cairo_fill_preserve(cr);
  cairo_set_line_width(cr, 1.0);
  SetSourceRGB(cr, pen);
  cairo_stroke(cr);
  cairo_destroy(cr);
  cairo_surface_flush(surface.get());
}

}  // namespace vq
