// The rectangle of the drawing surface: four corners kept axis-aligned while edges and corners
// are dragged, optionally moving along a tripwire. Contracts as for every shape
// (paper_points.h).
#pragma once

#include <cstdint>

#include "client_library/drawing/paper_points.h"

namespace vq {

class TVqPaperTripWire;

class TVqPaperRectangle final : public TVqPaperPoints {
 public:
  TVqPaperRectangle(IVqPaperOwner* owner, TVqVirtualPaper* paper, int32_t x, int32_t y, int32_t x1, int32_t y1,
                    bool is_virtual);
  TVqPaperRectangle(IVqPaperOwner* owner, TVqVirtualPaper* paper, const IVqDataPtr& data, bool is_virtual);
  // The corner ("array") form, always virtual.
  TVqPaperRectangle(IVqPaperOwner* owner, TVqVirtualPaper* paper, const IVqDataPtr& data);
  void Draw(TVqDirectX& directx, const TRect& target, bool selected) override;
  void OnMouseDown(TVqMouseButton button, TShiftState shift, int32_t x, int32_t y) override;
  void OnMouseMove(TShiftState shift, int32_t x, int32_t y) override;
  TVqVirtualPaperMode ObjectType() const override { return TVqVirtualPaperMode::pmRectangle; }

  // A rectangle loaded from a degenerate document has no corners: it reads as empty.
  bool HasCorners() const { return FCorners[0] != nullptr; }
  int32_t GetLeft() const;
  int32_t GetTop() const;
  int32_t GetRight() const;
  int32_t GetBottom() const;
  void SetLeft(int32_t v);
  void SetTop(int32_t v);
  void SetRight(int32_t v);
  void SetBottom(int32_t v);
  TVqDXRect GetRectangle() const;
  void SetRectangle(const TVqDXRect& r);
  void SetColors(uint32_t color, uint32_t border_color);
  void SetMovingLine(TVqPaperTripWire* line);
  void UpdatePosOnLine();
  IVqDataPtr SaveToVqData(bool is_virtual) const;
  IVqDataPtr SaveCoordsToArrayVqData() const;
  void LoadFromVqData(const IVqDataPtr& data, bool is_virtual);
  void LoadCoordsFromArrayVqData(const IVqDataPtr& data);

  double PosOnLine;
  bool SymetricScale = false;

 private:
  void AddCorners(int32_t x, int32_t y, int32_t x1, int32_t y1, bool is_virtual);
  // Moves corners `first` and `second` along one axis so that the first's coordinate is value.
  void MoveEdge(int first, int second, bool vertical, int32_t value);

  uint32_t FColor = PaperDefaultColor;
  TVqPaperPoint* FCorners[4] = {};
  D3DXVECTOR2 FPrevCenter;
  TVqPaperTripWire* FMovingLine = nullptr;
  uint32_t FBorderColor = PaperDefaultBorderColor;
};

}  // namespace vq
