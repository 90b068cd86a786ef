// The shapes of the drawing surface (virtual_paper.h): editable points held in pixels of the
// surface's owner control, with conversions to and from the picture's virtual coordinates in
// which zones are stored. TVqPaperPoints is the base: the point list, bound and rotation centre,
// hit tests, the mouse editing state machine (point drag, edge drag, move, rotation, cancel,
// insertion and removal of points) and the point handles. The concrete shapes add their
// drawing, hit tests, editing rules and their saved-settings documents.
//
// Mouse input arrives as plain events (TVqMouseButton, TShiftState); the owner control is any
// IVqPaperOwner (width, height, client rectangle, repaint, the screen cursor).
//
// Ownership: the surface owns its shapes; a shape owns its points and refers to its surface and
// owner control without owning them. Threading: the drawing thread only; no locks.
// Failures: an index outside the point list raises EListError; moves that would leave the
// allowed area are refused silently; documents read missing items as 0.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "data/vq_data.h"
#include "drawing/tripwire_direction.h"
#include "render/direct_x.h"
#include "render/dx_rect.h"

namespace vq {

class TVqVirtualPaper;
class TVqDirectXObjectRenderer;

enum class TVqVirtualPaperMode : uint8_t {
  pmDot,
  pmLine,
  pmTripWire,
  pmRectangle,
  pmPolygon,
  pmDirection,
  pmThresholdedDirection,
  pmPersDirection,
  pmCalibrator,
  pmArrow
};
inline constexpr int kPaperModeCount = 10;

enum class TVqMouseButton : uint8_t { mbLeft, mbRight, mbMiddle };
using TShiftState = uint8_t;
inline constexpr TShiftState ssShift = 1, ssAlt = 2, ssCtrl = 4, ssLeft = 8, ssRight = 16, ssMiddle = 32,
                             ssDouble = 64;

// Screen cursors by their platform numbers.
inline constexpr int32_t crDefault = 0, crCross = -3, crDrag = -12, crHSplit = -14, crHelp = -20, crSizeAll = -22;

// The control a surface is shown in.
class IVqPaperOwner {
 public:
  virtual ~IVqPaperOwner() = default;
  virtual int32_t Width() const = 0;
  virtual int32_t Height() const = 0;
  virtual TRect GetClientRect() const = 0;
  virtual void Repaint() = 0;
  virtual TPoint ClientToScreen(TPoint p) const = 0;
  virtual void SetScreenCursor(int32_t cursor) = 0;
};

// A plain owner of a fixed size at the screen's origin: what an overlay drawn for one frame
// needs, and what tests drive. Counts repaints and keeps the last cursor.
class TVqPaperOwnerControl final : public IVqPaperOwner {
 public:
  TVqPaperOwnerControl(int32_t width, int32_t height) : FWidth(width), FHeight(height) {}
  int32_t Width() const override { return FWidth; }
  int32_t Height() const override { return FHeight; }
  TRect GetClientRect() const override { return {0, 0, FWidth, FHeight}; }
  void Repaint() override { ++FRepaints; }
  TPoint ClientToScreen(TPoint p) const override { return p; }
  void SetScreenCursor(int32_t cursor) override { FCursor = cursor; }
  int Repaints() const { return FRepaints; }
  int32_t Cursor() const { return FCursor; }

 private:
  int32_t FWidth;
  int32_t FHeight;
  int FRepaints = 0;
  int32_t FCursor = crDefault;
};

// Default colours of new polygons, rectangles and perspective directions.
inline constexpr uint32_t PaperDefaultColor = 0x6000C800u;
inline constexpr uint32_t PaperDefaultBorderColor = 0xFF00C800u;
inline constexpr uint32_t PaperDefaultInactiveColor = 0x80808080u;
inline constexpr uint32_t PaperDefaultInactiveBorderColor = 0x00808080u;

// Virtual <-> pixel through a surface (its owner width and height and image aspect); without a
// surface through the owner control alone, the picture filling it at its own aspect.
TPoint PaperVirtualToPixel(const TVqVirtualPaper* paper, const IVqPaperOwner* owner, TPoint virtual_point);
TPoint PaperPixelToVirtual(const TVqVirtualPaper* paper, const IVqPaperOwner* owner, TPoint pixel);

class TVqPaperPoint {
 public:
  TVqPaperPoint(TVqVirtualPaper* paper, IVqPaperOwner* owner, int32_t x, int32_t y, bool is_virtual);

  TPoint Point() const { return {FX, FY}; }
  D3DXVECTOR2 Vector() const { return {float(FX), float(FY)}; }
  int32_t X() const { return FX; }
  int32_t Y() const { return FY; }
  TPoint Original() const { return {FOrigX, FOrigY}; }
  TRect BoundRect() const { return {FX - 10, FY - 10, FX + 10, FY + 10}; }
  TPoint VirtualPoint() const;
  TVqDXRect GetDrawRect(float zoom) const;
  TPoint GetOffsettedVirtualPoint(TPoint offset) const;
  // Current and original together.
  void SetPoint(int32_t x, int32_t y);
  void OffsetPoint(int32_t dx, int32_t dy) { SetPoint(FX + dx, FY + dy); }
  // The original position transformed; the original stays.
  void Transform(const D3DMATRIX& m);
  void SetCurrentAsOriginal();
  void SetOriginalAsCurrent();
  void DoImageAspectChange();
  void UpDateFromVirtual(const TVqDXRect& client_rect);

 private:
  int32_t FX = 0;
  int32_t FY = 0;
  IVqPaperOwner* FOwner;
  TVqVirtualPaper* FPaper;
  int32_t FOrigX = 0;
  int32_t FOrigY = 0;
};

class TVqPaperPoints {
 public:
  TVqPaperPoints(IVqPaperOwner* owner, TVqVirtualPaper* paper, bool enable_move, bool enable_move_point,
                 bool enable_move_edge, bool enable_rotate);
  virtual ~TVqPaperPoints();
  TVqPaperPoints(const TVqPaperPoints&) = delete;
  TVqPaperPoints& operator=(const TVqPaperPoints&) = delete;

  virtual void CalculateBound();
  virtual bool IsSelected(int32_t x, int32_t y);
  virtual void Draw(TVqDirectX& directx, const TRect& target, bool selected) = 0;
  virtual void OnMouseUp(TVqMouseButton button, TShiftState shift, int32_t x, int32_t y);
  virtual void OnMouseDown(TVqMouseButton button, TShiftState shift, int32_t x, int32_t y);
  virtual void OnMouseMove(TShiftState shift, int32_t x, int32_t y);
  virtual void DoImageAspectChange();
  virtual void OffsetObject(TPoint offset);
  virtual TVqVirtualPaperMode ObjectType() const = 0;

  TVqPaperPoint* AddPoint(int32_t x, int32_t y, bool is_virtual);
  void RemovePoint(int32_t x, int32_t y);
  void SetPoint(int index, int32_t x, int32_t y);
  void Clear();
  int GetPointCount() const { return static_cast<int>(FPoints.size()); }
  D3DXVECTOR2 GetPointByIndex(int index) const;
  TPoint GetIntPointByIndex(int index) const;
  TPoint GetVirtualPointByIndex(int index) const;
  TPoint GetOffsettedVirtualPointByIndex(int index, TPoint offset) const;
  TVqPaperPoint* GetPointByCoord(int32_t x, int32_t y, int& index) const;
  TVqPaperPoint* GetNextPoint(const TVqPaperPoint* point) const;
  TVqPaperPoint* GetPrevPoint(const TVqPaperPoint* point) const;
  int IndexOfPoint(const TVqPaperPoint* point) const;
  TVqPaperPoint* PointAt(int index) const;
  int GetIndex() const;
  std::vector<TPoint> GetPointList(bool is_virtual) const;
  void SetPointList(const std::vector<TPoint>& points, bool is_virtual);
  bool IsReachMaxPointCount() const;
  bool IsReachMinPointCount() const;
  bool IsConcave() const;
  bool IsBaseSelected(int32_t x, int32_t y) const;
  TVqPaperPoint* GetSelectedPoint(int32_t x, int32_t y) const;
  TVqPaperPoint* GetSelectedEdge(int32_t x, int32_t y) const;
  bool IsRotationCenterSelected(int32_t x, int32_t y) const;
  void SetCursor();
  void DrawPoints(TVqDirectX& directx);
  void ReScaleObject(const TVqDXRect& new_client_area);

  int32_t Tag() const { return FTag; }
  void SetTag(int32_t v) { FTag = v; }
  int32_t Mode() const { return FMouseMode; }
  void SetMode(int32_t v) { FMouseMode = v; }
  int32_t Layer() const { return FLayer; }
  void SetLayer(int32_t v) { FLayer = v; }
  bool Selected() const { return FSelected; }
  void SetSelectedFlag(bool v) { FSelected = v; }
  bool Visible() const { return FVisible; }
  void SetVisible(bool v) { FVisible = v; }
  bool Enabled() const { return FEnabled; }
  void SetEnabled(bool v) { FEnabled = v; }
  int32_t MaxPointCount() const { return FMaxPointCount; }
  void SetMaxPointCount(int32_t v) { FMaxPointCount = v; }
  int32_t MinPointCount() const { return FMinPointCount; }
  void SetMinPointCount(int32_t v) { FMinPointCount = v; }
  const std::string& DisplayName() const { return FDisplayName; }
  void SetDisplayName(std::string v) { FDisplayName = std::move(v); }
  const TRect& Bound() const { return FBound; }
  TPoint RotationCenter() const { return FRotationCenter; }
  TPoint BoundCenter() const { return FBoundCenter; }
  bool PointsOutSide() const { return FPointsOutSide; }
  TVqPaperPoint* PointedPoint() const { return FPointedPoint; }
  TVqPaperPoint* PointedEdge() const { return FPointedEdge; }
  TVqVirtualPaper* Paper() const { return FPaper; }
  IVqPaperOwner* Owner() const { return FOwner; }
  float Zoom() const;

 protected:
  // The primitive renderer of the surface attached to `directx` (a local one without a surface).
  TVqDirectXObjectRenderer& Renderer(TVqDirectX& directx);
  TRect GetTransformedTextRect(D3DXVECTOR2 pos, const TRect& offsets) const;
  void RemovePointAt(int index);
  void InsertPointAfter(int index, int32_t x, int32_t y);
  bool IsPolygonOrTripWire() const;
  void SetScreenCursor(int32_t cursor);
  bool MoveAllowed(TPoint offset) const;

  int32_t FTag = 0;
  TRect FBound;
  int32_t FLayer = 0;
  IVqPaperOwner* FOwner;
  TVqVirtualPaper* FPaper;
  float FRotate = 0;
  std::vector<std::unique_ptr<TVqPaperPoint>> FPoints;
  TPoint FDragPos;
  bool FVisible = true;
  bool FEnabled = true;
  bool FSelected = true;
  int32_t FMouseMode = 0;
  bool FEnableMove;
  TPoint FBoundCenter;
  std::string FDisplayName;
  TVqPaperPoint* FPointedEdge = nullptr;
  bool FEnableRotate;
  TPoint FStartDragPos;
  TVqPaperPoint* FPointedPoint = nullptr;
  TVqPaperPoint* FSelectedEdge = nullptr;
  TPoint FStartDragPos1;
  bool FPointsOutSide = false;
  int32_t FMaxPointCount = 0;
  int32_t FMinPointCount = 0;
  TVqPaperPoint* FSelectedPoint = nullptr;
  TPoint FRotationCenter;
  bool FEnableMoveEdge;
  D3DXVECTOR2 FStartRotateDir;
  bool FEnableMovePoint;
  TRect FTresholdedClientRect;

 private:
  std::unique_ptr<TVqDirectXObjectRenderer> FLocalRenderer;
};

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

class TVqPaperLine : public TVqPaperPoints {
 public:
  TVqPaperLine(IVqPaperOwner* owner, TVqVirtualPaper* paper, int32_t x, int32_t y, int32_t x1, int32_t y1,
               bool is_virtual);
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
  void LoadFromVqData(const IVqDataPtr& data, bool is_virtual);
  bool HasEnds() const { return FStart != nullptr && FEnd != nullptr; }
  TPoint StartPoint() const { return FStart->Point(); }
  TPoint EndPoint() const { return FEnd->Point(); }

 protected:
  TVqPaperPoint* FEnd = nullptr;
  uint32_t FColor = 0x8000FF00u;
  TVqPaperPoint* FStart = nullptr;
  uint32_t FBorderColor = 0xFF00C800u;
};

class TVqPaperDirection final : public TVqPaperLine {
 public:
  using TVqPaperLine::TVqPaperLine;
  void Draw(TVqDirectX& directx, const TRect& target, bool selected) override;
  void OnMouseMove(TShiftState shift, int32_t x, int32_t y) override;
  TVqVirtualPaperMode ObjectType() const override { return TVqVirtualPaperMode::pmDirection; }
  D3DXVECTOR2 GetDirection() const;
  void SetEndByCoord(int32_t x, int32_t y);

 private:
  D3DXVECTOR2 FDir;
};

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

enum class TVqSelectedDir : uint8_t { sdNone, sdMain, sdTreshA, sdTreshB };

class TVqPaperThresholdDirection final : public TVqPaperLine {
 public:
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
  void SetLength(int32_t length) { FLength = length; }
  void SetDirByCoord(int32_t x, int32_t y);
  TVqSelectedDir SelectedDir() const { return FSelectedDir; }
  D3DXVECTOR2 TresholdDirA() const { return FTresholdDirA; }
  D3DXVECTOR2 TresholdDirB() const { return FTresholdDirB; }

 private:
  void SetTresholdVector(bool arm_a);

  D3DXVECTOR2 FDir;
  int32_t FLength;
  float FMainWidth;
  bool FShowTreshold;
  TVqSelectedDir FSelectedDir = TVqSelectedDir::sdMain;
  D3DXVECTOR2 FTresholdDirA;
  D3DXVECTOR2 FTresholdDirB;
  float FTresholdWidth;
};

}  // namespace vq
