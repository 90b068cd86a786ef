// A dot on the drawing surface: one point drawn as a ringed cross of a chosen size.
// Contracts as for every shape (paper_points.h).
#pragma once

#include <cstdint>

#include "client_library/drawing/paper_points.h"

namespace vq {

class TVqPaperDot final : public TVqPaperPoints {
 public:
  TVqPaperDot(IVqPaperOwner* owner, TVqVirtualPaper* paper, int32_t x, int32_t y, bool is_virtual, uint32_t size);
  bool IsSelected(int32_t x, int32_t y) override;
  void Draw(TVqDirectX& directx, const TRect& target, bool selected) override;
  TVqVirtualPaperMode ObjectType() const override { return TVqVirtualPaperMode::pmDot; }
  uint32_t Size() const { return FSize; }
  // Sizes of 2 and below are ignored.
  void SetSize(uint32_t v);
  TPoint GetPoint() const { return FPoint->Point(); }

 private:
  uint32_t FSize;
  TVqPaperPoint* FPoint;
};

}  // namespace vq
