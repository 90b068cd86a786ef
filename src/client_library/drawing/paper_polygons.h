// The area shapes of the drawing surface: a polygon (a zone, filled or as a wire, on its layer)
// and the arrow, a polygon of the arrow's outline drawn from its start and direction. Contracts as
// for every shape (paper_points.h).
#pragma once

#include <cstdint>
#include <vector>

#include "client_library/drawing/paper_points.h"

namespace vq {

class TVqPaperPolygon : public TVqPaperPoints {
 public:
  TVqPaperPolygon(IVqPaperOwner* owner, TVqVirtualPaper* paper, int32_t x, int32_t y, bool is_virtual);
  TVqPaperPolygon(IVqPaperOwner* owner, TVqVirtualPaper* paper, const std::vector<TPoint>& points, bool is_virtual);
  TVqPaperPolygon(IVqPaperOwner* owner, TVqVirtualPaper* paper, const std::vector<int16_t>& points, bool is_virtual);
  TVqPaperPolygon(IVqPaperOwner* owner, TVqVirtualPaper* paper, const IVqDataPtr& data, bool is_virtual);
  bool IsSelected(int32_t x, int32_t y) override;
  void Draw(TVqDirectX& directx, const TRect& target, bool selected) override;
  TVqVirtualPaperMode ObjectType() const override { return TVqVirtualPaperMode::pmPolygon; }
  virtual void DrawCreating(TVqDirectX& directx, const TRect& target);
  // The area in the fill colour of its layer, through the surface's primitive renderer.
  virtual void DrawToTexture(TVqDirectX& directx, bool selected);
  // The outline and area on the bitmap fill's picture, the points shifted by -top_left: grey
  // and silver off the surface's current layer, else the border and fill colours (their RGB).
  virtual void DrawToBitmap(TVqDirectX& directx, TVqBitmap& bitmap, bool selected, TPoint top_left);

  void SetNewPoint(int32_t x, int32_t y) { FNewPoint = {float(x), float(y)}; }
  void DrawWire(TVqDirectX& directx, bool selected);
  std::vector<int16_t> SaveToArray(bool is_virtual) const;
  IVqDataPtr SaveToVqData(bool is_virtual) const;
  void LoadFromVqData(const IVqDataPtr& data, bool is_virtual);
  bool OnCurrentLayer() const;
  // The fill colour of the polygon's layer state (active or inactive).
  uint32_t LayerColor() const { return OnCurrentLayer() ? Color : InactiveColor; }

  uint32_t Color = PaperDefaultColor;
  uint32_t BorderColor = PaperDefaultBorderColor;
  uint32_t InactiveColor = PaperDefaultInactiveColor;
  uint32_t InactiveBorderColor = PaperDefaultInactiveBorderColor;

 protected:
  // The arrow's base constructor: no points and no default colours.
  TVqPaperPolygon(IVqPaperOwner* owner, TVqVirtualPaper* paper);
  D3DXVECTOR2 FNewPoint;
};

enum TVqArrowRenderMode : uint8_t { rmLive = 1, rmConfigure = 2, rmSource = 4 };
using TVqArrowRenderModes = uint8_t;

class TVqPaperArrow final : public TVqPaperPolygon {
 public:
  TVqPaperArrow(IVqPaperOwner* owner, TVqVirtualPaper* paper, int32_t x, int32_t y, int32_t x1, int32_t y1,
                bool is_virtual);
  TVqPaperArrow(IVqPaperOwner* owner, TVqVirtualPaper* paper, const std::vector<TPoint>& mask, bool is_virtual);
  bool IsSelected(int32_t x, int32_t y) override;
  void Draw(TVqDirectX& directx, const TRect& target, bool selected) override;
  TVqVirtualPaperMode ObjectType() const override { return TVqVirtualPaperMode::pmArrow; }
  void DrawCreating(TVqDirectX& directx, const TRect& target) override;

  void SetEndPoint(int32_t x, int32_t y);
  void SetRenderMode(TVqArrowRenderModes mode) { FRenderMode = mode; }
  TVqArrowRenderModes RenderMode() const { return FRenderMode; }
  float GetLength() const;
  D3DXVECTOR2 Dir() const { return FDir; }
  const TVqVectorArray& ArrowPoints() const { return FArrowPoints; }
  void UpdateArrowPoints();

 private:
  D3DXVECTOR2 FDir;
  TVqArrowRenderModes FRenderMode = rmLive;
  TVqVectorArray FArrowPoints;
};

}  // namespace vq
