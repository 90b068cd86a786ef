// Shapes seen in perspective: the perspective direction (a counting area of two rails between a
// start rung and an end rung, with a counter band along each rung, an arrow head beyond the end
// rung and named calibration bands across the rails) and the perspective calibrator (the same
// quadrilateral with two height vectors that mark a known height on the ground plane).
//
// Calibration bands are drawn in perspective: their centre line joins a point on each rail,
// their edges run through the rungs' vanishing point (parallel to the start rung when the rungs
// are parallel). The area between the counter bands is filled with the bands cut out of it: the
// device's stencil pass becomes an even-odd fill with the bands as holes.
//
// Ownership: a direction owns its bands; the surface owns the direction. Threading: the drawing
// thread only. Failures: nearly parallel lines leave a value unchanged; a document of fewer than
// four corners loads nothing; a shape without its end rung draws nothing.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "client_library/drawing/paper_points.h"

namespace vq {

class TVqPaperPerspctivedDirection;

enum class TCalibrationMode : uint8_t { cbNone, cbMove, cbTop, cbBottom };
// [0] top edge on rail A, [1] bottom edge on rail A, [2] bottom edge on rail B, [3] top edge on B.
using TCounterPolygonDouble = std::array<D3DXVECTOR2, 4>;

class TVqCalibrationObject {
 public:
  TVqCalibrationObject(TVqPaperPerspctivedDirection* direction, std::string name, bool can_resize, bool show_name);

  const std::string& Name() const { return FName; }
  bool Enabled = false;
  bool Visible = true;
  double PercentA() const { return FPercentA; }
  double PercentB() const { return FPercentB; }
  double DistanceTop() const { return FDistanceTop; }
  TCalibrationMode Mode() const { return FMode; }

  TCounterPolygonDouble GetPolygon(D3DXVECTOR2* center_start = nullptr, D3DXVECTOR2* center_end = nullptr) const;
  // Accepted only strictly between 0 and 1 and when the band then fits into the rails.
  void SetPercentA(double x);
  void SetPercentB(double x);
  bool FitIntoRails();
  void UpDateA();
  void UpDateB();
  void UpDate(int32_t x, int32_t y);
  bool OnMouseDown(int32_t x, int32_t y);
  bool OnMouseMove(int32_t x, int32_t y);
  bool SetMouseCursor(int32_t x, int32_t y, int32_t& cursor) const;
  void Draw(TVqDirectX& directx);
  IVqDataPtr SaveTopLine() const;
  IVqDataPtr SaveCenterLine() const;
  IVqDataPtr SaveBottomLine() const;
  void LoadAsCenterLine(const IVqDataPtr& data);
  void LoadAsPoly(const IVqDataPtr& top, const IVqDataPtr& bottom);

 private:
  bool GetVanishingPoint(D3DXVECTOR2& v) const;
  // The vanishing point, or a point that makes the line through p parallel to the start rung.
  D3DXVECTOR2 VanishingFor(D3DXVECTOR2 p) const;
  bool CheckPercent(double x, bool is_a);
  void SetPercentAFromLine(D3DXVECTOR2 v, D3DXVECTOR2 p);
  void SetPercentBFromLine(D3DXVECTOR2 v, D3DXVECTOR2 p);
  IVqDataPtr SaveLine(D3DXVECTOR2 a, D3DXVECTOR2 b) const;
  void LoadLine(const IVqDataPtr& data, D3DXVECTOR2& a, D3DXVECTOR2& b) const;
  bool OnEdge(int32_t x, int32_t y, bool top) const;

  std::string FName;
  TCalibrationMode FMode = TCalibrationMode::cbNone;
  D3DXVECTOR2 FMovePos;
  double FPercentA = 0.5;
  double FPercentB = 0.5;
  bool FShowName;
  bool FCanResize;
  TVqPaperPerspctivedDirection* FDirection;
  double FDistanceTop = 2.0;
  double FDistanceBottom = 2.0;
};

enum class TVqPersDirSelectedPart : uint8_t {
  spNone,
  spBottomCounter,
  spTopCounter,
  spCalibLine,
  spStartPointA,
  spStartPointB,
  spEndPointA,
  spEndPointB
};

class TVqPaperPerspctivedDirection : public TVqPaperPoints {
 public:
  // From the start rung only (the end rung comes with SetFirstEndPoint).
  TVqPaperPerspctivedDirection(IVqPaperOwner* owner, TVqVirtualPaper* paper, int32_t sx, int32_t sy, int32_t sx1,
                               int32_t sy1, bool is_virtual);
  TVqPaperPerspctivedDirection(IVqPaperOwner* owner, TVqVirtualPaper* paper, int32_t sx, int32_t sy, int32_t sx1,
                               int32_t sy1, int32_t ex, int32_t ey, int32_t ex1, int32_t ey1, int32_t start_thickness,
                               int32_t end_thickness, bool is_virtual);
  TVqPaperPerspctivedDirection(IVqPaperOwner* owner, TVqVirtualPaper* paper, const IVqDataPtr& data);

  bool IsSelected(int32_t x, int32_t y) override;
  void Draw(TVqDirectX& directx, const TRect& target, bool selected) override;
  void OnMouseUp(TVqMouseButton button, TShiftState shift, int32_t x, int32_t y) override;
  void OnMouseDown(TVqMouseButton button, TShiftState shift, int32_t x, int32_t y) override;
  void OnMouseMove(TShiftState shift, int32_t x, int32_t y) override;
  TVqVirtualPaperMode ObjectType() const override { return TVqVirtualPaperMode::pmPersDirection; }

  IVqDataPtr SaveToVqData() const;
  void LoadFromVqData(const IVqDataPtr& data);
  TVqCalibrationObject* AddCalibration(const std::string& name, bool can_resize, bool show_name);
  TVqCalibrationObject* GetCalibrationObject(const std::string& name) const;
  void SetCalibrationState(const std::string& name, bool enable);
  void SetCalibrationVisible(const std::string& name, bool visible);
  bool Valid() const;
  bool HasEndRung() const { return FEndLineA != nullptr && FEndLineB != nullptr; }
  std::vector<TPoint> GetTopCounterPolygon() const;
  std::vector<TPoint> GetBottomCounterPolygon() const;
  void SetTopLineWidth(int32_t virtual_width);
  void SetBottomLineWidth(int32_t virtual_width);
  int32_t TopLineWidth() const { return FTopLineWidth; }
  int32_t BottomLineWidth() const { return FBottomLineWidth; }
  void SetFirstEndPoint(int32_t x, int32_t y);
  TVqPersDirSelectedPart SelectedPart() const { return FSelectedPart; }
  D3DXVECTOR2 PeakPoint() const { return FPeakPoint; }

  // Corners in pixels (float) and in virtual coordinates.
  D3DXVECTOR2 StartA() const { return FStartLineA->Vector(); }
  D3DXVECTOR2 StartB() const { return FStartLineB->Vector(); }
  D3DXVECTOR2 EndA() const { return FEndLineA->Vector(); }
  D3DXVECTOR2 EndB() const { return FEndLineB->Vector(); }
  TPoint GetStartLineA() const { return FStartLineA->VirtualPoint(); }
  TPoint GetStartLineB() const { return FStartLineB->VirtualPoint(); }
  TPoint GetEndLineA() const { return FEndLineA->VirtualPoint(); }
  TPoint GetEndLineB() const { return FEndLineB->VirtualPoint(); }
  // The owner control's width, which bands convert their virtual lines with.
  int32_t OwnerControlWidth() const { return FOwner ? FOwner->Width() : 0; }
  TVqDirectXObjectRenderer& BandRenderer(TVqDirectX& directx) { return Renderer(directx); }
  TRect TextRect(D3DXVECTOR2 pos, const TRect& offsets) const { return GetTransformedTextRect(pos, offsets); }

 protected:
  void UpdatePeakPoint(bool start_only);
  void UpDateCalibrationLine(int32_t x, int32_t y);
  void AssignCorners();

  D3DXVECTOR2 FDir;
  uint32_t FColor = PaperDefaultColor;
  TVqPaperPoint* FEndLineA = nullptr;
  TVqPaperPoint* FEndLineB = nullptr;
  TPoint FStartDrag;
  D3DXVECTOR2 FPeakPoint;
  TVqPaperPoint* FStartLineA = nullptr;
  TVqPaperPoint* FStartLineB = nullptr;
  uint32_t FBorderColor = PaperDefaultBorderColor;
  TPoint FPrevMousePos;
  int32_t FTopLineWidth = 2;
  TVqPersDirSelectedPart FSelectedPart = TVqPersDirSelectedPart::spNone;
  int32_t FBottomLineWidth = 2;
  std::vector<std::unique_ptr<TVqCalibrationObject>> FCalibrationLines;
};

enum class TCalibSelectType : uint8_t { cstNone, cstHeightA, cstHeightB };

class TVqPaperPerspctiveCalibrator final : public TVqPaperPerspctivedDirection {
 public:
  TVqPaperPerspctiveCalibrator(IVqPaperOwner* owner, TVqVirtualPaper* paper, int32_t sx, int32_t sy, int32_t sx1,
                               int32_t sy1, bool is_virtual);
  TVqPaperPerspctiveCalibrator(IVqPaperOwner* owner, TVqVirtualPaper* paper, int32_t sx, int32_t sy, int32_t sx1,
                               int32_t sy1, int32_t ex, int32_t ey, int32_t ex1, int32_t ey1, TPoint height_a,
                               TPoint height_b, bool is_virtual);

  bool IsSelected(int32_t x, int32_t y) override;
  void Draw(TVqDirectX& directx, const TRect& target, bool selected) override;
  void OnMouseUp(TVqMouseButton button, TShiftState shift, int32_t x, int32_t y) override;
  void OnMouseDown(TVqMouseButton button, TShiftState shift, int32_t x, int32_t y) override;
  void OnMouseMove(TShiftState shift, int32_t x, int32_t y) override;
  void DoImageAspectChange() override;
  TVqVirtualPaperMode ObjectType() const override { return TVqVirtualPaperMode::pmCalibrator; }

  // The quadrilateral is a rectangle within 85 to 95 degrees at every corner, in the winding
  // of StartLineB, StartLineA, EndLineA, EndLineB.
  bool IsRectangular() const;
  bool IsUpCalibration() const { return FIsUpCalibration; }
  D3DXVECTOR2 GetHeightVecAStart() const;
  D3DXVECTOR2 GetHeightVecBStart() const;
  D3DXVECTOR2 GetHeightVecAEnd() const { return GetHeightVecAStart() + FHeightVecA; }
  D3DXVECTOR2 GetHeightVecBEnd() const { return GetHeightVecBStart() + FHeightVecB; }
  TPoint GetHeightVecAEndVirtual() const;
  TPoint GetHeightVecBEndVirtual() const;
  TPoint GetHeightVecAStartVirtual() const;
  TPoint GetHeightVecBStartVirtual() const;
  TVqDXRect GetHeightVecARect() const;
  TVqDXRect GetHeightVecBRect() const;

  bool ArrowVisible = true;
  std::function<void(TVqPaperPerspctiveCalibrator&)> OnStartRender;
  std::function<void(TVqPaperPerspctiveCalibrator&)> OnEndRender;

 private:
  D3DXVECTOR2 FHeightVecA{0, -100};
  D3DXVECTOR2 FHeightVecB{0, -100};
  TCalibSelectType FSelectedHeight = TCalibSelectType::cstNone;
  bool FIsUpCalibration = false;
};

}  // namespace vq
