// The line shapes of the drawing surface: a plain line between two points, a direction (an arrow
// from the first point to the second) and a thresholded direction (a main direction with two
// threshold arms a viewer turns by their handles). Contracts as for every shape
// (paper_points.h).
#pragma once

#include <cstdint>

#include "client_library/drawing/paper_points.h"

namespace vq {

// A line has either both ends or neither: the coordinate constructor adds two points, and loading
// adds two or none.
class TVqPaperLine : public TVqPaperPoints {
 public:
  TVqPaperLine(IVqPaperOwner* owner, TVqVirtualPaper* paper, int32_t x, int32_t y, int32_t x1, int32_t y1,
               bool is_virtual);
  // Reads the ends with LoadFromVqData, so the result may have no ends; check HasEnds before
  // asking for them.
  TVqPaperLine(IVqPaperOwner* owner, TVqVirtualPaper* paper, const IVqDataPtr& data, bool is_virtual);
  bool IsSelected(int32_t x, int32_t y) override;
  void Draw(TVqDirectX& directx, const TRect& target, bool selected) override;
  TVqVirtualPaperMode ObjectType() const override { return TVqVirtualPaperMode::pmLine; }

  float GetLength() const;
  void SetStartPoint(int32_t x, int32_t y);
  void SetEndPoint(int32_t x, int32_t y);
  void SetColors(uint32_t color, uint32_t border_color);
  uint32_t Color() const { return FColor; }
  uint32_t BorderColor() const { return FBorderColor; }
  IVqDataPtr SaveToVqData(bool is_virtual) const;
  // Expects the start as item 0 and the end as item 1; further items are ignored.
  void LoadFromVqData(const IVqDataPtr& data, bool is_virtual);
  bool HasEnds() const { return FStart != nullptr && FEnd != nullptr; }
  // Like EndPoint, this dereferences the pointer unchecked, so HasEnds must be true.
  TPoint StartPoint() const { return FStart->Point(); }
  TPoint EndPoint() const { return FEnd->Point(); }

 protected:
  // Borrowed from the base class's point list, as is FStart; do not delete it.
  TVqPaperPoint* FEnd = nullptr;
  uint32_t FColor = 0x8000FF00u;
  TVqPaperPoint* FStart = nullptr;
  uint32_t FBorderColor = 0xFF00C800u;
};

// An arrow that refuses mouse moves leaving its ends less than 20 pixels apart.
class TVqPaperDirection final : public TVqPaperLine {
 public:
  using TVqPaperLine::TVqPaperLine;
  void Draw(TVqDirectX& directx, const TRect& target, bool selected) override;
  void OnMouseMove(TShiftState shift, int32_t x, int32_t y) override;
  TVqVirtualPaperMode ObjectType() const override { return TVqVirtualPaperMode::pmDirection; }
  // Computed from the current points, so it includes drags; with fewer than two points the index
  // check of the base class raises an error.
  D3DXVECTOR2 GetDirection() const;
  void SetEndByCoord(int32_t x, int32_t y);

 private:
  D3DXVECTOR2 FDir;
};

// The part of a thresholded direction that the last hit test found, and so the part a drag turns.
enum class TVqSelectedDir : uint8_t { sdNone, sdMain, sdTreshA, sdTreshB };

// Dragging the main direction turns the arms with it, while dragging one arm opens or closes both
// symmetrically.
class TVqPaperThresholdDirection final : public TVqPaperLine {
 public:
  // Angles are in degrees, with 0 to the right and 90 up; the length is in pixels.
  TVqPaperThresholdDirection(IVqPaperOwner* owner, TVqVirtualPaper* paper, int32_t x, int32_t y, int32_t length,
                             double dir_in_degree, double threshold_in_degree, bool show_threshold);
  bool IsSelected(int32_t x, int32_t y) override;
  void Draw(TVqDirectX& directx, const TRect& target, bool selected) override;
  void OnMouseUp(TVqMouseButton button, TShiftState shift, int32_t x, int32_t y) override;
  void OnMouseDown(TVqMouseButton button, TShiftState shift, int32_t x, int32_t y) override;
  void OnMouseMove(TShiftState shift, int32_t x, int32_t y) override;
  TVqVirtualPaperMode ObjectType() const override { return TVqVirtualPaperMode::pmThresholdedDirection; }

  double GetDirectionInDegress() const;
  void SetDirectionInDegress(double degrees);
  double GetDirectionTresholdInDegress() const;
  void SetDirectionTresholdInDegress(double degrees);
  // Stores the number alone. The end point and arms take the new length when they are next set or
  // dragged; the arrow widths keep the values from construction.
  void SetLength(int32_t length) { FLength = length; }
  void SetDirByCoord(int32_t x, int32_t y);
  TVqSelectedDir SelectedDir() const { return FSelectedDir; }
  D3DXVECTOR2 TresholdDirA() const { return FTresholdDirA; }
  D3DXVECTOR2 TresholdDirB() const { return FTresholdDirB; }

 private:
  // Expects the chosen arm at full FLength and FEnd already in place, because it shortens the arm
  // and mirrors it across the line to FEnd.
  void SetTresholdVector(bool arm_a);

  D3DXVECTOR2 FDir;
  int32_t FLength;
  // A twelfth of the length, capped at 13: length 120 gives 10, length 300 gives 13.
  float FMainWidth;
  bool FShowTreshold;
  // Starts as the main direction, so SetDirByCoord has something to turn before the first hit
  // test.
  TVqSelectedDir FSelectedDir = TVqSelectedDir::sdMain;
  // An offset from the start point like FTresholdDirB, so moving the shape needs no change to the
  // arms.
  D3DXVECTOR2 FTresholdDirA;
  D3DXVECTOR2 FTresholdDirB;
  float FTresholdWidth;
};

}  // namespace vq
