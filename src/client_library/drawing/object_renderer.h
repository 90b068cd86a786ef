// The object renderers: one set of drawing operations for the drawing surface's shapes in two
// coordinate modes. TVqDirectXObjectRenderer forwards every operation to the renderer's screen
// drawing (pixels) and the screen path routines (polygon_path.h); TVqDirectXTransformedRenderer
// to its world drawing (_T) and the world path routines, whose positions pass through the
// device's transforms. Neither keeps anything but the renderer it uses.
//
// Ownership: plain objects of their owner; the renderer is not owned and may be null until
// SetDirectX. Threading: the drawing thread.
#pragma once

#include <cstdint>
#include <vector>

#include "client_library/render/direct_x.h"

namespace vq {

struct TVqMemImage;

class TVqDirectXObjectRenderer {
 public:
  explicit TVqDirectXObjectRenderer(TVqDirectX* directx = nullptr) : FDirectX(directx) {}
  virtual ~TVqDirectXObjectRenderer() = default;
  void SetDirectX(TVqDirectX* directx) { FDirectX = directx; }
  TVqDirectX* DirectX() const { return FDirectX; }

  virtual void SetFVF();
  virtual void RenderLine(D3DXVECTOR2 start, D3DXVECTOR2 end, uint32_t color);
  virtual void RenderLine(D3DXVECTOR2 start, D3DXVECTOR2 end, uint32_t color, float width);
  virtual void RenderLine(D3DXVECTOR2 start, D3DXVECTOR2 end, uint32_t color, uint32_t border_color, float width);
  virtual void RenderPolygon(const std::vector<TPoint>& points, uint32_t color);
  // The drawing surface hands its points here with a border; the renderer gets a one-vertex
  // list, which draws nothing (a fan needs three vertices).
  virtual void RenderPolygon(const std::vector<TPoint>& points, uint32_t border_color, bool render_border);
  virtual void RenderFilledPolygon(const std::vector<TPoint>& points, uint32_t color);
  virtual void RenderIndexedFilledPolygon(const std::vector<TPoint>& points, const std::vector<uint16_t>& indices,
                                          uint32_t color);
  virtual void RenderRect(const TVqDXRect& rect, uint32_t color, uint8_t width);
  virtual void RenderRect(const TVqDXRect& rect, uint32_t color, bool disable_alpha);
  virtual void RenderTexturedRect(const TVqDXRect& rect, uint32_t color);
  virtual void RenderTexturedRect(const TVqDXRect& rect, const std::vector<uint32_t>& colors);
  virtual void RenderTexturedRect(const TVqDXRect& rect, uint32_t color, D3DXVECTOR2 t0, D3DXVECTOR2 t1,
                                  D3DXVECTOR2 t2, D3DXVECTOR2 t3);
  virtual void RenderTexturedRect(const TVqDXRect& rect, uint32_t color, const TVqDXRect& tex_coords);
  virtual void RenderCircle(TPoint pos, float radius, uint32_t color, float depth, bool need_border,
                            uint32_t border_color);
  virtual void RenderCircle(TPoint pos, float radius, int32_t segments, uint32_t color, float depth,
                            bool need_border, uint32_t border_color);
  virtual void RenderVerticalAlphaLine(TPoint center, int32_t size, int32_t x_ofs, int32_t r, int32_t g, int32_t b,
                                       int32_t a, int32_t a1);
  virtual void RenderHoriztalAlphaLine(TPoint center, int32_t size, int32_t y_ofs, int32_t r, int32_t g, int32_t b,
                                       int32_t a, int32_t a1);
  virtual void RenderDirection(D3DXVECTOR2 start, D3DXVECTOR2 end, uint32_t color, uint32_t border_color,
                               float width);
  virtual void RenderArrow(const TVqVectorArray& points, uint32_t color, uint32_t border_color);
  // A wide path through `path` (smoothed into a spline when asked), section i in colour i, drawn
  // with `directx` (not the renderer held here), or counted into `image` when one is given.
  virtual void RenderPolygonPathColor(TVqDirectX* directx, float width, bool spline, const TVqVectorArray& path,
                                      const TVqColorArray& colors, TVqMemImage* image, uint32_t border_color);
  virtual void RenderPolygonPath(TVqDirectX* directx, float width, bool spline, const TVqVectorArray& path,
                                 uint32_t color, TVqMemImage* image, uint32_t border_color);

 protected:
  TVqDirectX* FDirectX;
};

class TVqDirectXTransformedRenderer final : public TVqDirectXObjectRenderer {
 public:
  using TVqDirectXObjectRenderer::TVqDirectXObjectRenderer;

  void SetFVF() override;
  void RenderLine(D3DXVECTOR2 start, D3DXVECTOR2 end, uint32_t color) override;
  void RenderLine(D3DXVECTOR2 start, D3DXVECTOR2 end, uint32_t color, float width) override;
  void RenderLine(D3DXVECTOR2 start, D3DXVECTOR2 end, uint32_t color, uint32_t border_color, float width) override;
  void RenderPolygon(const std::vector<TPoint>& points, uint32_t color) override;
  void RenderPolygon(const std::vector<TPoint>& points, uint32_t border_color, bool render_border) override;
  void RenderFilledPolygon(const std::vector<TPoint>& points, uint32_t color) override;
  void RenderIndexedFilledPolygon(const std::vector<TPoint>& points, const std::vector<uint16_t>& indices,
                                  uint32_t color) override;
  void RenderRect(const TVqDXRect& rect, uint32_t color, uint8_t width) override;
  void RenderRect(const TVqDXRect& rect, uint32_t color, bool disable_alpha) override;
  void RenderTexturedRect(const TVqDXRect& rect, uint32_t color) override;
  void RenderTexturedRect(const TVqDXRect& rect, const std::vector<uint32_t>& colors) override;
  void RenderTexturedRect(const TVqDXRect& rect, uint32_t color, D3DXVECTOR2 t0, D3DXVECTOR2 t1, D3DXVECTOR2 t2,
                          D3DXVECTOR2 t3) override;
  void RenderTexturedRect(const TVqDXRect& rect, uint32_t color, const TVqDXRect& tex_coords) override;
  void RenderCircle(TPoint pos, float radius, uint32_t color, float depth, bool need_border,
                    uint32_t border_color) override;
  void RenderCircle(TPoint pos, float radius, int32_t segments, uint32_t color, float depth, bool need_border,
                    uint32_t border_color) override;
  void RenderVerticalAlphaLine(TPoint center, int32_t size, int32_t x_ofs, int32_t r, int32_t g, int32_t b, int32_t a,
                               int32_t a1) override;
  void RenderHoriztalAlphaLine(TPoint center, int32_t size, int32_t y_ofs, int32_t r, int32_t g, int32_t b, int32_t a,
                               int32_t a1) override;
  void RenderDirection(D3DXVECTOR2 start, D3DXVECTOR2 end, uint32_t color, uint32_t border_color,
                       float width) override;
  void RenderArrow(const TVqVectorArray& points, uint32_t color, uint32_t border_color) override;
  void RenderPolygonPathColor(TVqDirectX* directx, float width, bool spline, const TVqVectorArray& path,
                              const TVqColorArray& colors, TVqMemImage* image, uint32_t border_color) override;
  void RenderPolygonPath(TVqDirectX* directx, float width, bool spline, const TVqVectorArray& path, uint32_t color,
                         TVqMemImage* image, uint32_t border_color) override;
};

}  // namespace vq
