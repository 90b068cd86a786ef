// The tripwire of the drawing surface: a polyline whose sections show which crossing alarms,
// with the counter names on either side and its tag number. Contracts as for every shape
// (paper_points.h).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "client_library/drawing/paper_points.h"
#include "client_library/drawing/tripwire_direction.h"

namespace vq {

class TVqPaperTripWire final : public TVqPaperPoints {
 public:
  TVqPaperTripWire(IVqPaperOwner* owner, TVqVirtualPaper* paper, const std::vector<TPoint>& points, bool is_virtual);
  TVqPaperTripWire(IVqPaperOwner* owner, TVqVirtualPaper* paper, const IVqDataPtr& coords, bool is_virtual,
                   bool array_source);
  bool IsSelected(int32_t x, int32_t y) override;
  void Draw(TVqDirectX& directx, const TRect& target, bool selected) override;
  TVqVirtualPaperMode ObjectType() const override { return TVqVirtualPaperMode::pmTripWire; }

  void LoadCoordsFromVqData(const IVqDataPtr& data, bool is_virtual);
  void LoadCoordsFromArrayVqData(const IVqDataPtr& data, bool is_virtual);
  IVqDataPtr SaveCoordsToVqData(int32_t& num_coords) const;
  IVqDataPtr SaveCoordsToArrayVqData(int32_t& num_coords) const;
  int GetSelectedSectionIndex(int32_t x, int32_t y) const;
  void SetNewPoint(int32_t x, int32_t y) { FNewPoint = {float(x), float(y)}; }
  void SetCounterNames(bool show, const std::string& rtl_name, const std::string& ltr_name);
  void SetCounterVisible(const std::string& name, bool visible);
  void SetColors(uint32_t color, uint32_t border_color);
  void DrawCreating(TVqDirectX& directx, const TRect& target);
  void DrawCounterNames(TVqDirectX& directx, const std::string& rtl_name, const std::string& ltr_name);
  void RenderTagNumber(TVqDirectX& directx);

  // n sections need n + 1 points; reading gives the point limit itself.
  void SetMaxLength(int32_t n) { FMaxPointCount = n + 1; }
  int32_t MaxLength() const { return FMaxPointCount; }
  int LastSelectedSection() const { return FLastSelectedSection; }
  bool RenderTag = false;
  bool LargeArrows = false;
  TVqTripWireForbieddenDirection ForbiddenDirection = TVqTripWireForbieddenDirection::twfBoth;
  bool ShowForbiddenDirections = false;
  bool HideGrantedDirection = false;
  // Not owned: the caller keeps them alive while the wire is drawn.
  const std::vector<int32_t>* LineIcons = nullptr;
  const TVqColorArray* LineColors = nullptr;

 private:
  void Init();
  void AddDirection(TVqDirectX& directx, int section, int side, bool granted, float offset);

  uint32_t FColor = 0x8000FF00u;
  std::string FRTLName = "RTL";
  std::string FLTRName = "LTR";
  bool FCreating = false;
  D3DXVECTOR2 FNewPoint;
  bool FRTLVisible = true;
  bool FLTRVisible = true;
  uint32_t FBorderColor = 0xFF008000u;
  bool FShowCounterNames = false;
  int FLastSelectedSection = -1;
};

}  // namespace vq
