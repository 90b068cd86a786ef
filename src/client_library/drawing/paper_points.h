// The base of the drawing surface's shapes (virtual_paper.h): editable points held in pixels of
// the surface's owner control, with conversions to and from the picture's virtual coordinates in
// which zones are stored. TVqPaperPoints holds the point list, bound and rotation centre, hit
// tests, the mouse editing state machine (point drag, edge drag, move, rotation, cancel,
// insertion and removal of points) and the point handles; each concrete shape (paper_dot.h,
// paper_lines.h, paper_tripwire.h, paper_polygons.h, paper_rectangle.h) adds its drawing, hit
// tests, editing rules and its saved-settings document.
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
#include "client_library/render/direct_x.h"
#include "client_library/render/dx_rect.h"

namespace vq {

class TVqVirtualPaper;
class TVqDirectXObjectRenderer;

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

// A point of a shape's settings document: read from two named items (0 when missing), and
// added to a list as an item of "X" and "Y".
TPoint ReadPaperXY(const IVqDataPtr& item, const char* x, const char* y);
void AddPaperXY(const IVqDataPtr& parent, TPoint p);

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

}  // namespace vq
