/*
 * Keeps shapes drawn over a picture as lists of points in pixels, lets the mouse edit them, draws
 * them through a shared renderer and stores them as data items. Coordinates arrive as pixels or
 * virtual units, become pixels when a point is made, and are turned back on saving. The base class
 * runs the mouse as a state machine: a press hit-tests and picks FMouseMode, moves act by that
 * mode, and a release returns it to 0. Derived shapes add their own hit tests, drawing and rules
 * between points, and rely on the order in which the points were added. CalculateBound has to
 * follow a change of points, because the move limits, the rotation centre and the rectangle's
 * centring read its results.
 */
#include "drawing/paper_shapes.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "containers/list_types.h"
#include "drawing/even_odd_fill.h"
#include "drawing/finally.h"
#include "drawing/paper_geometry.h"
#include "drawing/polygon_path.h"
#include "drawing/virtual_paper.h"
#include "drawing/object_renderer.h"
#include "video/geometry/rect_geometry.h"
#include "video/geometry/vector_geometry.h"
#include "video/geometry/virtual_coords.h"

namespace vq {

namespace {

TRect Inset(const TRect& r, int32_t d) { return {r.Left + d, r.Top + d, r.Right - d, r.Bottom - d}; }

// A value missing from the item reads as 0, so an item without either name gives the point (0, 0).
TPoint ReadXY(const IVqDataPtr& item, const char* x, const char* y) {
  return {item->ReadInteger(x, 0), item->ReadInteger(y, 0)};
}

// Appends one child item per call, so the order of the calls is the order in which the loaders
// read the points back.
void WriteXY(const IVqDataPtr& parent, TPoint p) {
  IVqDataPtr item = parent->AddVqData();
  item->WriteInteger("X", p.X);
  item->WriteInteger("Y", p.Y);
}

// The half-size 3/zoom square of a point handle as the integer rectangle it covers.
TRect HandleRect(TPoint p, float half) {
  return TVqDXRect::Create(p.X - half, p.Y - half, p.X + half, p.Y + half).ToRect();
}

}  // namespace

// ---- Coordinates ------------------------------------------------------------------------------

TPoint PaperVirtualToPixel(const TVqVirtualPaper* paper, const IVqPaperOwner* owner, TPoint v) {
  // The paper's size wins over the owner's. With neither, width and aspect are 0, the scaled
  // height below is 0 and y is returned without the division.
  const int32_t w = paper ? paper->OwnerWidth() : (owner ? owner->Width() : 0);
  const int32_t h = paper ? paper->OwnerHeight() : (owner ? owner->Height() : 0);
  const double aspect = paper ? paper->ImageAspect() : (w > 0 ? double(h) / w : 0.0);
  const int32_t x = vqlib_getPixelXByVirtualX(v.X, w);
  // Both axes convert by the width, so y comes out in the scale of a picture w wide and w * aspect
  // high; the return below stretches it to the real height. With w 640, aspect 0.5625 and h 480
  // the scaled height is 360, and a y of 90 becomes 90 * 480 / 360 = 120.
  const int32_t y = vqlib_getPixelYByVirtualY(v.Y, w);
  const double scaled_height = double(w) * aspect;
  return {x, scaled_height > 0 ? RoundHalfEven(y * double(h) / scaled_height) : y};
}

// The way back from PaperVirtualToPixel. Without a paper the width alone is enough, since the
// aspect is then h / w and the forward stretch comes to a factor of 1.
TPoint PaperPixelToVirtual(const TVqVirtualPaper* paper, const IVqPaperOwner* owner, TPoint p) {
  if (paper) return paper->GetVirtualPoint(p.X, p.Y);
  const int32_t w = owner ? owner->Width() : 0;
  return {vqlib_getVirtualXByPixelX(p.X, w), vqlib_getVirtualYByPixelY(p.Y, w)};
}

// ---- TVqPaperPoint ----------------------------------------------------------------------------

TVqPaperPoint::TVqPaperPoint(TVqVirtualPaper* paper, IVqPaperOwner* owner, int32_t x, int32_t y, bool is_virtual)
    : FOwner(owner), FPaper(paper) {
  // Positions are held in pixels whatever unit comes in. Going through SetPoint makes the original
  // position equal to the current one from the start.
  const TPoint p = is_virtual ? PaperVirtualToPixel(paper, owner, {x, y}) : TPoint{x, y};
  SetPoint(p.X, p.Y);
}

TPoint TVqPaperPoint::VirtualPoint() const { return PaperPixelToVirtual(FPaper, FOwner, Point()); }

// Dividing by the zoom keeps the handle's size on the screen: at zoom 1 it reaches 3 to each side
// of the point, at zoom 2 only 1.5.
TVqDXRect TVqPaperPoint::GetDrawRect(float zoom) const {
  const float h = 3.0f / zoom;
  return TVqDXRect::Create(FX - h, FY - h, FX + h, FY + h);
}

TPoint TVqPaperPoint::GetOffsettedVirtualPoint(TPoint offset) const {
  return PaperPixelToVirtual(FPaper, FOwner, {FX + offset.X, FY + offset.Y});
}

// Sets the current and the original position together, so a later Transform starts from the new
// place.
void TVqPaperPoint::SetPoint(int32_t x, int32_t y) {
  FX = FOrigX = x;
  FY = FOrigY = y;
}

// Starts from the original position and leaves it alone. A rotation can therefore call this on
// each mouse move with the whole angle so far, and the rounding to integers does not add up from
// move to move.
void TVqPaperPoint::Transform(const D3DMATRIX& m) {
  const TPoint p = VectorToPoint(D3DXVec2TransformCoord({float(FOrigX), float(FOrigY)}, m));
  FX = p.X;
  FY = p.Y;
}

// Makes the transformed position the base of the next Transform; OnMouseUp calls it to accept a
// finished rotation.
void TVqPaperPoint::SetCurrentAsOriginal() {
  FOrigX = FX;
  FOrigY = FY;
}

// Copies the original position over the current one, the reverse of what the name suggests. A
// cancelled rotation returns to its start this way.
void TVqPaperPoint::SetOriginalAsCurrent() {
  FX = FOrigX;
  FY = FOrigY;
}

// Only y depends on the aspect of the image. The corrected place must also become the original
// one, or the next Transform would bring back the old y.
void TVqPaperPoint::DoImageAspectChange() {
  if (FPaper) FY = RoundHalfEven(FPaper->GetCorrectedPointY(float(FY)));
  SetCurrentAsOriginal();
}

// Keeps the point at the same fraction of the client area while that area changes to `client`. No
// virtual coordinates take part. The paper must still report the old area at this time, because
// the fraction is measured in it.
void TVqPaperPoint::UpDateFromVirtual(const TVqDXRect& client) {
  if (!FPaper) return;
  const TRect ca = FPaper->GetClientArea();
  const int32_t cw = ca.Right - ca.Left, ch = ca.Bottom - ca.Top;
  // An empty old area has no ratio to keep: the point stays where it is.
  if (cw == 0 || ch == 0) return;
  // With an old area from 0 to 200, x 50 gives the ratio 0.25; a new area from 100 to 500 then
  // puts the point at 100 + 0.25 * 400 = 200.
  const float rx = float(FX - ca.Left) / float(cw), ry = float(FY - ca.Top) / float(ch);
  SetPoint(RoundHalfEven(client.FLeft + rx * client.GetWidth()), RoundHalfEven(client.FTop + ry * client.GetHeight()));
}

// ---- TVqPaperPoints ---------------------------------------------------------------------------

TVqPaperPoints::TVqPaperPoints(IVqPaperOwner* owner, TVqVirtualPaper* paper, bool enable_move,
                               bool enable_move_point, bool enable_move_edge, bool enable_rotate)
    : FLayer(paper ? paper->CurrentLayer() : 0),
      FOwner(owner),
      FPaper(paper),
      FEnableMove(enable_move),
      FEnableRotate(enable_rotate),
      FEnableMoveEdge(enable_move_edge),
      FEnableMovePoint(enable_move_point),
      FTresholdedClientRect(Inset(owner ? owner->GetClientRect() : TRect{}, 20)) {}

TVqPaperPoints::~TVqPaperPoints() = default;

// Sizes and hit distances are divided by this value, so a zoom of zero or less is replaced by 1.
float TVqPaperPoints::Zoom() const {
  const float z = FPaper ? FPaper->ZoomFactor() : 1.0f;
  return z > 0 ? z : 1.0f;
}

// Shapes on a paper share the paper's renderer, which is switched to the given device only when it
// holds another one. A shape without a paper creates its own on first use and keeps it. Either way
// the caller gets a reference and no ownership.
TVqDirectXObjectRenderer& TVqPaperPoints::Renderer(TVqDirectX& directx) {
  if (FPaper) {
    TVqDirectXObjectRenderer& r = FPaper->DirectXRenderer();
    if (r.DirectX() != &directx) r.SetDirectX(&directx);
    return r;
  }
  if (!FLocalRenderer) FLocalRenderer = std::make_unique<TVqDirectXObjectRenderer>();
  FLocalRenderer->SetDirectX(&directx);
  return *FLocalRenderer;
}

// The rectangle `o` holds distances from pos to the four sides, not coordinates. Without a paper,
// pos (50, 60) with {100, 100, 100, 100} gives left -50, top -40, right 150 and bottom 160.
TRect TVqPaperPoints::GetTransformedTextRect(D3DXVECTOR2 pos, const TRect& o) const {
  if (FPaper) return FPaper->GetTransformedTextRect(pos, o).ToRect();
  return TVqDXRect::Create(pos.x - o.Left, pos.y - o.Top, pos.x + o.Right, pos.y + o.Bottom).ToRect();
}

void TVqPaperPoints::SetScreenCursor(int32_t cursor) {
  if (FOwner) FOwner->SetScreenCursor(cursor);
}

// Recomputes what depends on the whole point list: bound, its centre, the flag that blocks a
// deletion, and the rotation centre. With no points it returns early and the earlier results stay,
// which also keeps the averages below from dividing by zero.
void TVqPaperPoints::CalculateBound() {
  if (FPoints.empty()) return;
  // Starts inside out, so the first point replaces all four sides.
  TRect b{2147483647, 2147483647, -2147483647, -2147483647};
  size_t outside = 0;
  int64_t sx = 0, sy = 0;
  for (const auto& p : FPoints) {
    b.Left = std::min(b.Left, p->X());
    b.Top = std::min(b.Top, p->Y());
    b.Right = std::max(b.Right, p->X());
    b.Bottom = std::max(b.Bottom, p->Y());
    if (!PointInRect(FTresholdedClientRect, p->X(), p->Y())) ++outside;
    sx += p->X();
    sy += p->Y();
  }
  FBound = b;
  // The width and height are taken in 64 bits, because the difference of two far apart 32-bit
  // coordinates can overflow.
  FBoundCenter = {int32_t(b.Left + (int64_t(b.Right) - b.Left) / 2), int32_t(b.Top + (int64_t(b.Bottom) - b.Top) / 2)};
  // Exactly one point inside the inset rectangle: removing it would leave nothing to grab.
  FPointsOutSide = outside == FPoints.size() - 1;
  // The rotation centre is the mean of the points, cut to integers. It is frozen during a
  // rotation: the angle is measured from it, and the rounded points would shift it on each mouse
  // move.
  if (FMouseMode != 5) {
    const int64_t n = static_cast<int64_t>(FPoints.size());
    FRotationCenter = {int32_t(sx / n), int32_t(sy / n)};
  }
}

TVqPaperPoint* TVqPaperPoints::AddPoint(int32_t x, int32_t y, bool is_virtual) {
  // Applies only to virtual input. The test for positive widths comes first because the source
  // width is a divisor below.
  if (is_virtual && FPaper && FPaper->CorrectDestWidth() > 0 && FPaper->CorrectSourceWidth() > 0) {
    // A zone stored for a picture of width S keeps its place in a picture of width D that shows
    // it centred.
    const int32_t s = FPaper->CorrectSourceWidth(), d = FPaper->CorrectDestWidth();
    const TPoint px = ConvertVirtualToScreen({x, y}, s);
    // Scales x about the middle of the picture. With s 640 and d 1280, pixel 160 becomes (160 -
    // 320) * 2 + 640 = 320. The pixel row is passed on as it is and converted with the new width.
    const int32_t cx = RoundHalfEven((px.X - s / 2.0) * (double(d) / s) + d / 2.0);
    const TPoint v = ConvertScreenToVirtual({cx, px.Y}, d);
    x = v.X;
    y = v.Y;
  }
  FPoints.push_back(std::make_unique<TVqPaperPoint>(FPaper, FOwner, x, y, is_virtual));
  TVqPaperPoint* p = FPoints.back().get();
  // The bound is refreshed for each point added, so it is up to date after any of the loaders that
  // add through here.
  CalculateBound();
  return p;
}

// The index must be valid. Erasing destroys the point, so the base class's hover and selection
// pointers to it are cleared first; otherwise they would dangle. The bound is left to the caller,
// as RemovePoint shows.
void TVqPaperPoints::RemovePointAt(int index) {
  TVqPaperPoint* p = FPoints[size_t(index)].get();
  for (TVqPaperPoint** ref : {&FPointedEdge, &FPointedPoint, &FSelectedEdge, &FSelectedPoint}) {
    if (*ref == p) *ref = nullptr;
  }
  FPoints.erase(FPoints.begin() + index);
}

// Index -1 inserts at the front. The list holds pointers to the points, so pointers to existing
// points stay valid when the entries shift. Coordinates are pixels.
void TVqPaperPoints::InsertPointAfter(int index, int32_t x, int32_t y) {
  FPoints.insert(FPoints.begin() + index + 1, std::make_unique<TVqPaperPoint>(FPaper, FOwner, x, y, false));
}

// Removes the first point whose pixel position matches exactly; with no match nothing changes.
void TVqPaperPoints::RemovePoint(int32_t x, int32_t y) {
  int index = -1;
  if (GetPointByCoord(x, y, index) == nullptr) return;
  RemovePointAt(index);
  CalculateBound();
}

// Hands a bad index to RaiseListIndexError before the list is touched. The accessors by index
// below all go through this check.
TVqPaperPoint* TVqPaperPoints::PointAt(int index) const {
  if (index < 0 || index >= GetPointCount()) RaiseListIndexError(index);
  return FPoints[size_t(index)].get();
}

void TVqPaperPoints::SetPoint(int index, int32_t x, int32_t y) { PointAt(index)->SetPoint(x, y); }

// The pointers are reset before the points they may refer to are destroyed.
void TVqPaperPoints::Clear() {
  FPointedEdge = FPointedPoint = FSelectedEdge = FSelectedPoint = nullptr;
  FPoints.clear();
}

D3DXVECTOR2 TVqPaperPoints::GetPointByIndex(int index) const { return PointAt(index)->Vector(); }
TPoint TVqPaperPoints::GetIntPointByIndex(int index) const { return PointAt(index)->Point(); }
TPoint TVqPaperPoints::GetVirtualPointByIndex(int index) const { return PointAt(index)->VirtualPoint(); }
TPoint TVqPaperPoints::GetOffsettedVirtualPointByIndex(int index, TPoint offset) const {
  return PointAt(index)->GetOffsettedVirtualPoint(offset);
}

// Compares exact pixels, with no tolerance; GetSelectedPoint is the one that serves the mouse.
// When two points coincide, the first in the list wins. A miss sets index to -1.
TVqPaperPoint* TVqPaperPoints::GetPointByCoord(int32_t x, int32_t y, int& index) const {
  for (size_t i = 0; i < FPoints.size(); ++i) {
    if (FPoints[i]->X() == x && FPoints[i]->Y() == y) {
      index = static_cast<int>(i);
      return FPoints[i].get();
    }
  }
  index = -1;
  return nullptr;
}

int TVqPaperPoints::IndexOfPoint(const TVqPaperPoint* point) const {
  for (size_t i = 0; i < FPoints.size(); ++i) {
    if (FPoints[i].get() == point) return static_cast<int>(i);
  }
  return -1;
}

// The list is treated as closed: the point after the last is the first, and a single point is its
// own neighbour. A point that is not in the list gives null.
TVqPaperPoint* TVqPaperPoints::GetNextPoint(const TVqPaperPoint* point) const {
  const int i = IndexOfPoint(point);
  return i < 0 ? nullptr : FPoints[(size_t(i) + 1) % FPoints.size()].get();
}

TVqPaperPoint* TVqPaperPoints::GetPrevPoint(const TVqPaperPoint* point) const {
  const int i = IndexOfPoint(point);
  // Adding the size before subtracting 1 keeps the unsigned index from wrapping below zero: for
  // index 0 of 4 points, (0 + 4 - 1) % 4 = 3.
  return i < 0 ? nullptr : FPoints[(size_t(i) + FPoints.size() - 1) % FPoints.size()].get();
}

// A shape not yet listed by its paper gets the object count, one past the last index in use.
int TVqPaperPoints::GetIndex() const {
  if (!FPaper) return 0;
  const int i = FPaper->IndexOfObject(this);
  return i < 0 ? FPaper->GetObjectCount() : i;
}

std::vector<TPoint> TVqPaperPoints::GetPointList(bool is_virtual) const {
  std::vector<TPoint> r;
  r.reserve(FPoints.size());
  for (const auto& p : FPoints) r.push_back(is_virtual ? p->VirtualPoint() : p->Point());
  return r;
}

// Replaces the points. The bound follows through AddPoint, so an empty list leaves the previous
// bound in place.
void TVqPaperPoints::SetPointList(const std::vector<TPoint>& points, bool is_virtual) {
  Clear();
  for (const TPoint& p : points) AddPoint(p.X, p.Y, is_virtual);
}

// A limit of 0 means there is no maximum, so the answer is then false.
bool TVqPaperPoints::IsReachMaxPointCount() const { return FMaxPointCount != 0 && GetPointCount() >= FMaxPointCount; }
// A limit of 0 means no minimum is asked for, so the answer is then true.
bool TVqPaperPoints::IsReachMinPointCount() const { return FMinPointCount == 0 || GetPointCount() >= FMinPointCount; }

// Measures at each point the angle between the directions to its two neighbours, wrapping round at
// the ends. One angle above the limit, about 160 degrees in radians, is enough for true. An empty
// list gives false.
bool TVqPaperPoints::IsConcave() const {
  const size_t n = FPoints.size();
  for (size_t i = 0; i < n; ++i) {
    const D3DXVECTOR2 p = FPoints[i]->Vector();
    const D3DXVECTOR2 a = FPoints[(i + n - 1) % n]->Vector() - p, b = FPoints[(i + 1) % n]->Vector() - p;
    if (AngleBetween(a, b, true) > 2.7925267f) return true;
  }
  return false;
}

// Fewer than three points enclose no area, so such a shape cannot be hit by its body here.
bool TVqPaperPoints::IsBaseSelected(int32_t x, int32_t y) const {
  if (!FVisible || !FEnabled || FPoints.size() < 3) return false;
  std::vector<D3DXVECTOR2> v;
  v.reserve(FPoints.size());
  for (const auto& p : FPoints) v.push_back(p->Vector());
  return PointInPoly(v, x, y);
}

bool TVqPaperPoints::IsSelected(int32_t x, int32_t y) { return IsBaseSelected(x, y); }

// Returns the first handle in list order under the pointer. It does not look at FEnableMovePoint;
// OnMouseDown checks that before it starts a drag.
TVqPaperPoint* TVqPaperPoints::GetSelectedPoint(int32_t x, int32_t y) const {
  if (!FEnabled) return nullptr;
  // Twice the half-size that GetDrawRect uses, so a press close beside the painted handle still
  // takes it.
  const float h = 6.0f / Zoom();
  for (const auto& p : FPoints) {
    if (PointInRect(HandleRect(p->Point(), h), x, y)) return p.get();
  }
  return nullptr;
}

// An edge is named by its starting point; its end is GetNextPoint of that point. The closing edge
// from the last point to the first is tested too. Shapes built without edge moves get null.
TVqPaperPoint* TVqPaperPoints::GetSelectedEdge(int32_t x, int32_t y) const {
  if (!FEnableMoveEdge || !FEnabled) return nullptr;
  const double d = 3.0 / Zoom();
  for (size_t i = 0; i < FPoints.size(); ++i) {
    const TVqPaperPoint& a = *FPoints[i];
    const TVqPaperPoint& b = *FPoints[(i + 1) % FPoints.size()];
    if (CheckPointInLine(a.Vector(), b.Vector(), d, x, y)) return FPoints[i].get();
  }
  return nullptr;
}

// Accepts a ring around the centre: at zoom 1 a distance above 2 and up to 5, at zoom 2 above 1
// and up to 2.5. Leaving out the middle also ensures that the start direction taken from the press
// is not a zero vector, which has no angle.
bool TVqPaperPoints::IsRotationCenterSelected(int32_t x, int32_t y) const {
  if (!FEnabled) return false;
  const double d = Distance(FRotationCenter, TPoint{x, y});
  return d > 2.0 / Zoom() && d <= 5.0 / Zoom();
}

// Modes 4 and 5 leave the cursor as it is.
void TVqPaperPoints::SetCursor() {
  switch (FMouseMode) {
    case 0: SetScreenCursor(crDefault); break;
    case 1:
    case 3: SetScreenCursor(crSizeAll); break;
    case 2: SetScreenCursor(crDrag); break;
    default: break;
  }
}

// Asks for the real type because right-click editing in the base OnMouseDown belongs to these
// shapes alone. TVqPaperArrow is built on TVqPaperPolygon and so counts as well.
bool TVqPaperPoints::IsPolygonOrTripWire() const {
  return dynamic_cast<const TVqPaperPolygon*>(this) != nullptr ||
         dynamic_cast<const TVqPaperTripWire*>(this) != nullptr;
}

// Decides what the following moves will do. A right press during a drag cancels it; on an idle
// polygon or trip wire a right press may remove or insert a point. Otherwise the targets are tried
// in the order point, edge, rotation centre, body, and the first hit sets FMouseMode to 1, 2, 5 or
// 3.
void TVqPaperPoints::OnMouseDown(TVqMouseButton button, TShiftState, int32_t x, int32_t y) {
  if (!FEnabled) return;
  // Cancelling undoes the drag by mode: one point, both ends of an edge, the whole shape by the
  // pointer's travel since the press, or the original positions kept for a rotation.
  if (button == TVqMouseButton::mbRight && FMouseMode != 0) {
    switch (FMouseMode) {
      case 1:
        if (FSelectedPoint) FSelectedPoint->SetPoint(FStartDragPos.X, FStartDragPos.Y);
        break;
      case 2:
        if (FSelectedEdge) {
          FSelectedEdge->SetPoint(FStartDragPos.X, FStartDragPos.Y);
          GetNextPoint(FSelectedEdge)->SetPoint(FStartDragPos1.X, FStartDragPos1.Y);
        }
        break;
      case 3:
        for (auto& p : FPoints) p->OffsetPoint(FStartDragPos.X - x, FStartDragPos.Y - y);
        break;
      case 5:
        for (auto& p : FPoints) p->SetOriginalAsCurrent();
        break;
      default: break;
    }
    // The mode is reset before the bound is computed, so that CalculateBound may update the
    // rotation centre again.
    FMouseMode = 0;
    CalculateBound();
    return;
  }
  if (button == TVqMouseButton::mbRight && IsPolygonOrTripWire()) {
    TVqPaperPoint* point = GetSelectedPoint(x, y);
    // The least a shape can keep: two points for a trip wire, three for a polygon. A right press
    // on a corner of a triangle therefore removes nothing and goes on to the normal hit test.
    const int minimum = dynamic_cast<const TVqPaperTripWire*>(this) != nullptr ? 2 : 3;
    if (point != nullptr && GetPointCount() > minimum && !FPointsOutSide) {
      RemovePointAt(IndexOfPoint(point));
      CalculateBound();
      return;
    }
    if (point == nullptr) {
      // The new point goes between the edge's two ends, at the pressed pixel.
      if (TVqPaperPoint* edge = GetSelectedEdge(x, y)) {
        InsertPointAfter(IndexOfPoint(edge), x, y);
        return;
      }
    }
  }
  FMouseMode = 0;
  // Remembered even when points may not be moved; only the mode depends on FEnableMovePoint.
  FSelectedPoint = GetSelectedPoint(x, y);
  if (FEnableMovePoint && FSelectedPoint != nullptr) {
    FMouseMode = 1;
    FStartDragPos = FSelectedPoint->Point();
  } else if (FEnableMoveEdge) {
    FSelectedEdge = GetSelectedEdge(x, y);
    if (FSelectedEdge != nullptr) {
      FMouseMode = 2;
      FStartDragPos = FSelectedEdge->Point();
      FStartDragPos1 = GetNextPoint(FSelectedEdge)->Point();
    }
  }
  if (FEnableRotate && FMouseMode == 0 && IsRotationCenterSelected(x, y)) {
    // FRotationCenter stays fixed from here on, and FStartRotateDir is the direction from which
    // the moves measure their angle.
    FMouseMode = 5;
    FRotate = 0;
    FStartDragPos = {x, y};
    FStartRotateDir = {float(x - FRotationCenter.X), float(y - FRotationCenter.Y)};
  }
  // Tried last, because handles, edges and the rotation ring can lie over the body and would
  // otherwise be out of reach.
  if (FEnableMove && FMouseMode == 0 && IsSelected(x, y)) {
    FMouseMode = 3;
    FStartDragPos = {x, y};
  }
  FDragPos = FStartDragPos;
  if (FMouseMode == 3 || FMouseMode == 5) FDragPos = {x, y};
  // The shape counts as selected when the press found something to drag.
  FSelected = FMouseMode != 0;
}

// Acts by the mode chosen at the press. Mode 0 only tracks what lies under the pointer and sets
// the cursor; the other modes handled here move points and refresh the bound. Mode 4 falls to the
// default and is left to the derived shapes that use it.
void TVqPaperPoints::OnMouseMove(TShiftState, int32_t x, int32_t y) {
  if (!FEnabled) return;
  switch (FMouseMode) {
    case 0: {
      FPointedEdge = GetSelectedEdge(x, y);
      FPointedPoint = GetSelectedPoint(x, y);
      const bool body = IsSelected(x, y);
      const bool rotation = FEnableRotate && IsRotationCenterSelected(x, y);
      // Nothing of this shape is under the pointer, so the cursor is left as it was.
      if (!body && FPointedEdge == nullptr && FPointedPoint == nullptr && !rotation) return;
      if (body && FEnableMove) SetScreenCursor(crSizeAll);
      // Handles are offered only on the paper's selected shape. A point wins over an edge and an
      // edge over the rotation ring, the order in which a press tries them.
      if (FPaper && FPaper->Selected() == this) {
        if (FPointedPoint)
          SetScreenCursor(crSizeAll);
        else if (FPointedEdge)
          SetScreenCursor(crDrag);
        else if (rotation)
          SetScreenCursor(crHelp);
      }
      FDragPos = {x, y};
      break;
    }
    case 1:
      if (FSelectedPoint) FSelectedPoint->SetPoint(x, y);
      CalculateBound();
      break;
    case 2: {
      if (!FSelectedEdge) break;
      TVqPaperPoint* end = GetNextPoint(FSelectedEdge);
      // The step is the pointer's offset from the nearest point of the edge's line, so the edge
      // moves square to itself and sliding along it does nothing. For a horizontal edge at y 100
      // and the pointer at (50, 107), the nearest point is (50, 100) and the step is (0, 7).
      const D3DXVECTOR2 q = ClosestPointOnLine(FSelectedEdge->Vector(), end->Vector(), {float(x), float(y)});
      const TPoint d{x - RoundHalfEven(q.x), y - RoundHalfEven(q.y)};
      const TRect client = FOwner ? FOwner->GetClientRect() : TRect{};
      // Both ends must stay in the client rectangle, or neither moves; moving one alone would
      // change the edge's direction.
      if (PointInRect(client, FSelectedEdge->X() + d.X, FSelectedEdge->Y() + d.Y) &&
          PointInRect(client, end->X() + d.X, end->Y() + d.Y)) {
        FSelectedEdge->OffsetPoint(d.X, d.Y);
        end->OffsetPoint(d.X, d.Y);
        FDragPos = {FDragPos.X + d.X, FDragPos.Y + d.Y};
        CalculateBound();
      }
      break;
    }
    case 3: {
      // Steps are measured from the last accepted position. A refused step leaves FDragPos
      // unchanged, so the next move carries the whole remaining distance and the shape catches up
      // with the pointer.
      const TPoint d{x - FDragPos.X, y - FDragPos.Y};
      if (!MoveAllowed(d)) break;
      for (auto& p : FPoints) p->OffsetPoint(d.X, d.Y);
      FDragPos = {x, y};
      CalculateBound();
      break;
    }
    case 5: {
      const D3DXVECTOR2 v{float(x - FRotationCenter.X), float(y - FRotationCenter.Y)};
      // The angle is the whole turn since the press, measured around the rotation centre, and
      // Transform applies it to the original positions. The pivot of the matrix is the pressed
      // pixel, which lies on the small ring around that centre.
      FRotate = AngleBetween(v, FStartRotateDir, true);
      const D3DMATRIX m = RotationAbout(PointToVector(FStartDragPos), FRotate);
      for (auto& p : FPoints) p->Transform(m);
      FDragPos = {x, y};
      CalculateBound();
      break;
    }
    default: break;
  }
}

// Ends any drag. A rotation is accepted first by making the turned positions the original ones;
// the mode must be 0 before CalculateBound so that the rotation centre is computed anew.
void TVqPaperPoints::OnMouseUp(TVqMouseButton, TShiftState, int32_t, int32_t) {
  if (!FEnabled) return;
  if (FMouseMode == 5) {
    for (auto& p : FPoints) p->SetCurrentAsOriginal();
  }
  FMouseMode = 0;
  CalculateBound();
}

// Tests the bound as it would be after the step, so FBound must be current. Without a paper, or
// when the paper does not hold its objects inside, any step is allowed.
bool TVqPaperPoints::MoveAllowed(TPoint offset) const {
  if (!FPaper || !FPaper->HoldObjectsInsideClientArea) return true;
  // The bound may leave the client area by 20 pixels at most.
  const TRect ca = FPaper->GetClientArea();
  const TVqDXRect allowed = TVqDXRect::Create(ca.Left - 20.0f, ca.Top - 20.0f, ca.Right + 20.0f, ca.Bottom + 20.0f);
  const TVqDXRect moved = TVqDXRect::Create(float(FBound.Left + offset.X), float(FBound.Top + offset.Y),
                                            float(FBound.Right + offset.X), float(FBound.Bottom + offset.Y));
  return allowed.IsBoundRect(moved);
}

// Moves the shape as a whole or not at all: a step that MoveAllowed refuses is dropped, not
// shortened.
void TVqPaperPoints::OffsetObject(TPoint offset) {
  if (!MoveAllowed(offset)) return;
  for (auto& p : FPoints) p->OffsetPoint(offset.X, offset.Y);
  CalculateBound();
}

void TVqPaperPoints::DoImageAspectChange() {
  for (auto& p : FPoints) p->DoImageAspectChange();
  CalculateBound();
}

// Draws over the shape, so it runs after the body is painted. It leaves blending switched off, and
// a caller that goes on with translucent colours has to switch it on again.
void TVqPaperPoints::DrawPoints(TVqDirectX& directx) {
  if (!FEnabled) return;
  directx.SetTexture(-1);
  directx.SetAlphaTest(false);
  directx.SetAlphaBlend(false);
  TVqDirectXObjectRenderer& r = Renderer(directx);
  for (const auto& p : FPoints) r.RenderTexturedRect(p->GetDrawRect(Zoom()), 0xFF0000FFu);
  // The radius equals the outer limit in IsRotationCenterSelected, so the painted circle shows
  // where a rotation can be started.
  if (FEnableRotate) r.RenderCircle(FRotationCenter, 5.0f / Zoom(), 0xFFFF0000u, 1.0f, false, 0);
}

void TVqPaperPoints::ReScaleObject(const TVqDXRect& area) {
  for (auto& p : FPoints) p->UpDateFromVirtual(area);
  CalculateBound();
}

// ---- TVqPaperDot -------------------------------------------------------------------------------

TVqPaperDot::TVqPaperDot(IVqPaperOwner* owner, TVqVirtualPaper* paper, int32_t x, int32_t y, bool is_virtual,
                         uint32_t size)
    : TVqPaperPoints(owner, paper, true, true, false, false), FSize(size) {
  // The pointer is kept for drawing and hit tests; the list of the base class owns the point.
  FPoint = AddPoint(x, y, is_virtual);
}

// Sizes of 2 and below are ignored, and the old size stays.
void TVqPaperDot::SetSize(uint32_t v) {
  if (v > 2) FSize = v;
}

bool TVqPaperDot::IsSelected(int32_t x, int32_t y) {
  return FEnabled && Distance(FPoint->Point(), TPoint{x, y}) <= double(FSize) + 1;
}

void TVqPaperDot::Draw(TVqDirectX& directx, const TRect&, bool selected) {
  if (!FEnabled) return;
  directx.SetTexture(-1);
  directx.SetAlphaTest(false);
  directx.SetAlphaBlend(true);
  // Switches blending off again on leaving the scope, also when a drawing call throws.
  Finally off([&] { directx.SetAlphaBlend(false); });
  const float main = 1.0f, dark = 0.75f;
  const uint32_t c1 = selected ? FloatColorToARGB(main, 0, 0, 0.3f) : FloatColorToARGB(0, main, 0, 0.3f);
  const uint32_t c2 = selected ? FloatColorToARGB(dark, 0, 0, 0.5f) : FloatColorToARGB(0, dark, 0, 0.5f);
  const int32_t r = selected ? 255 : 0, g = selected ? 0 : 255;
  TVqDirectXObjectRenderer& rr = Renderer(directx);
  // The size is unsigned and may be huge. Capping it at 2^20 before the cast keeps the signed
  // value from turning negative, or overflowing when 2 is added.
  const int32_t size = static_cast<int32_t>(std::min<uint32_t>(FSize, 1u << 20)) + 2;
  rr.RenderHoriztalAlphaLine(FPoint->Point(), size, 0, r, g, 0, 64, 255);
  rr.RenderVerticalAlphaLine(FPoint->Point(), size, 0, r, g, 0, 64, 255);
  rr.RenderCircle(FPoint->Point(), float(FSize) / Zoom(), c1, 1.0f, true, c2);
}

// ---- TVqPaperLine ------------------------------------------------------------------------------

TVqPaperLine::TVqPaperLine(IVqPaperOwner* owner, TVqVirtualPaper* paper, int32_t x, int32_t y, int32_t x1,
                           int32_t y1, bool is_virtual)
    : TVqPaperPoints(owner, paper, true, true, false, false) {
  FStart = AddPoint(x, y, is_virtual);
  FEnd = AddPoint(x1, y1, is_virtual);
}

TVqPaperLine::TVqPaperLine(IVqPaperOwner* owner, TVqVirtualPaper* paper, const IVqDataPtr& data, bool is_virtual)
    : TVqPaperPoints(owner, paper, true, true, false, false) {
  LoadFromVqData(data, is_virtual);
}

float TVqPaperLine::GetLength() const { return HasEnds() ? float(Distance(FStart->Vector(), FEnd->Vector())) : 0.0f; }

void TVqPaperLine::SetStartPoint(int32_t x, int32_t y) {
  if (FStart) FStart->SetPoint(x, y);
}

void TVqPaperLine::SetEndPoint(int32_t x, int32_t y) {
  if (FEnd) FEnd->SetPoint(x, y);
}

void TVqPaperLine::SetColors(uint32_t color, uint32_t border_color) {
  FColor = color;
  FBorderColor = border_color;
}

bool TVqPaperLine::IsSelected(int32_t x, int32_t y) {
  return FEnabled && HasEnds() && CheckPointInLine(FStart->Vector(), FEnd->Vector(), 3, x, y);
}

void TVqPaperLine::Draw(TVqDirectX& directx, const TRect&, bool selected) {
  if (!FEnabled || !HasEnds()) return;
  directx.SetTexture(-1);
  directx.SetAlphaTest(false);
  directx.SetAlphaBlend(true);
  Renderer(directx).RenderLine(FStart->Vector(), FEnd->Vector(), FColor, FBorderColor, 2.0f / Zoom());
  if (selected) DrawPoints(directx);
}

// Without both ends the result is an item with no children, which LoadFromVqData later ignores.
// The start is written first, because loading tells the ends apart by position.
IVqDataPtr TVqPaperLine::SaveToVqData(bool is_virtual) const {
  IVqDataPtr d = CreateVqData();
  if (!HasEnds()) return d;
  WriteXY(d, is_virtual ? GetVirtualPointByIndex(0) : FStart->Point());
  WriteXY(d, is_virtual ? GetVirtualPointByIndex(1) : FEnd->Point());
  return d;
}

void TVqPaperLine::LoadFromVqData(const IVqDataPtr& data, bool is_virtual) {
  // Anything short of two points is ignored as a whole, so the line does not end up with a start
  // and no end. Items beyond the second are not read.
  if (!data || data->GetCount() < 2) return;
  const TPoint s = ReadXY(data->ReadVqData(0), "X", "Y");
  const TPoint e = ReadXY(data->ReadVqData(1), "X", "Y");
  FStart = AddPoint(s.X, s.Y, is_virtual);
  FEnd = AddPoint(e.X, e.Y, is_virtual);
}

// ---- TVqPaperDirection -------------------------------------------------------------------------

D3DXVECTOR2 TVqPaperDirection::GetDirection() const { return GetPointByIndex(1) - GetPointByIndex(0); }

// Moves the end to the pointer and keeps the vector in FDir. A pointer on the start point is
// ignored, since a zero vector has no direction.
void TVqPaperDirection::SetEndByCoord(int32_t x, int32_t y) {
  if (!HasEnds()) return;
  const D3DXVECTOR2 d = D3DXVECTOR2{float(x), float(y)} - FStart->Vector();
  if (VecLength(d) < 0.001) return;
  FDir = d;
  FEnd->SetPoint(RoundHalfEven(FStart->X() + d.x), RoundHalfEven(FStart->Y() + d.y));
}

void TVqPaperDirection::Draw(TVqDirectX& directx, const TRect&, bool selected) {
  if (!FEnabled || !HasEnds()) return;
  directx.SetTexture(-1);
  directx.SetAlphaTest(false);
  directx.SetAlphaBlend(true);
  const float size = FPaper ? FPaper->DefaultDirectionSize : 2.0f;
  Renderer(directx).RenderDirection(FStart->Vector(), FEnd->Vector(), FColor, FBorderColor, size / Zoom());
  if (selected) DrawPoints(directx);
}

// Both ends are noted before the base class handles the move, so that the step can be taken back
// if the result is too short. With the start at (0, 0) and the end at (25, 0), a drag of the end
// to (15, 0) puts it back at (25, 0).
void TVqPaperDirection::OnMouseMove(TShiftState shift, int32_t x, int32_t y) {
  if (!HasEnds()) return TVqPaperPoints::OnMouseMove(shift, x, y);
  const TPoint s = FStart->Point(), e = FEnd->Point();
  TVqPaperPoints::OnMouseMove(shift, x, y);
  if (FMouseMode == 0 && IsSelected(x, y)) SetScreenCursor(crSizeAll);
  // In this mode the end follows the pointer; the base class does nothing in mode 4.
  if (FMouseMode == 4) SetEndByCoord(x, y);
  // A direction shorter than 20 pixels has no readable arrow: the move is undone.
  if (Distance(FStart->Point(), FEnd->Point()) < 20) {
    FStart->SetPoint(s.X, s.Y);
    FEnd->SetPoint(e.X, e.Y);
  }
}

// ---- TVqPaperTripWire --------------------------------------------------------------------------

TVqPaperTripWire::TVqPaperTripWire(IVqPaperOwner* owner, TVqVirtualPaper* paper, const std::vector<TPoint>& points,
                                   bool is_virtual)
    : TVqPaperPoints(owner, paper, true, true, false, false) {
  for (const TPoint& p : points) AddPoint(p.X, p.Y, is_virtual);
  Init();
}

TVqPaperTripWire::TVqPaperTripWire(IVqPaperOwner* owner, TVqVirtualPaper* paper, const IVqDataPtr& coords,
                                   bool is_virtual, bool array_source)
    : TVqPaperPoints(owner, paper, true, true, false, false) {
  if (array_source)
    LoadCoordsFromArrayVqData(coords, is_virtual);
  else
    LoadCoordsFromVqData(coords, is_virtual);
  Init();
}

// Puts the moving end of the wire on its last point, so it has to run after the points are loaded.
// DrawCreating then finds a distance of 0 and draws no extra section until FNewPoint is moved.
void TVqPaperTripWire::Init() {
  FNewPoint = FPoints.empty() ? D3DXVECTOR2{} : FPoints.back()->Vector();
}

void TVqPaperTripWire::LoadCoordsFromVqData(const IVqDataPtr& data, bool is_virtual) {
  if (!data) return;
  for (int i = 0; i < data->GetCount(); ++i) {
    const TPoint p = ReadXY(data->ReadVqData(i), "X", "Y");
    AddPoint(p.X, p.Y, is_virtual);
  }
}

// Reads sections with two ends each: the start of the first one, then the end of each. Three
// sections give four points.
void TVqPaperTripWire::LoadCoordsFromArrayVqData(const IVqDataPtr& data, bool is_virtual) {
  if (!data || data->GetCount() == 0) return;
  const TPoint first = ReadXY(data->ReadVqData(0), "X0", "Y0");
  AddPoint(first.X, first.Y, is_virtual);
  // Sections are contiguous: only the first start is read.
  for (int i = 0; i < data->GetCount(); ++i) {
    const TPoint p = ReadXY(data->ReadVqData(i), "X1", "Y1");
    AddPoint(p.X, p.Y, is_virtual);
  }
}

// Writes one item per point in virtual units. The count goes out through num_coords.
IVqDataPtr TVqPaperTripWire::SaveCoordsToVqData(int32_t& num_coords) const {
  IVqDataPtr d = CreateVqData();
  for (int i = 0; i < GetPointCount(); ++i) WriteXY(d, GetVirtualPointByIndex(i));
  num_coords = GetPointCount();
  return d;
}

// Writes one item per section, repeating the shared point as the end of one and the start of the
// next. num_coords still counts points: four points give three items and the number 4.
IVqDataPtr TVqPaperTripWire::SaveCoordsToArrayVqData(int32_t& num_coords) const {
  IVqDataPtr d = CreateVqData();
  for (int i = 1; i < GetPointCount(); ++i) {
    const TPoint a = GetVirtualPointByIndex(i - 1), b = GetVirtualPointByIndex(i);
    IVqDataPtr s = d->AddVqData();
    s->WriteInteger("X0", a.X);
    s->WriteInteger("Y0", a.Y);
    s->WriteInteger("X1", b.X);
    s->WriteInteger("Y1", b.Y);
  }
  num_coords = GetPointCount();
  return d;
}

// Walks the neighbouring pairs without closing the wire from last to first. The first section near
// enough wins, and -1 means none.
int TVqPaperTripWire::GetSelectedSectionIndex(int32_t x, int32_t y) const {
  if (FPoints.size() < 2 || !FEnabled) return -1;
  for (size_t i = 0; i + 1 < FPoints.size(); ++i) {
    if (CheckPointInLine(FPoints[i]->Vector(), FPoints[i + 1]->Vector(), 3, x, y)) return static_cast<int>(i);
  }
  return -1;
}

// Besides answering, it records the section that was hit in FLastSelectedSection, so each hover or
// press that tests the wire replaces that value.
bool TVqPaperTripWire::IsSelected(int32_t x, int32_t y) {
  FLastSelectedSection = GetSelectedSectionIndex(x, y);
  return FLastSelectedSection != -1;
}

// An empty name keeps the one already set, so the display can be switched without passing the
// names again.
void TVqPaperTripWire::SetCounterNames(bool show, const std::string& rtl_name, const std::string& ltr_name) {
  if (!rtl_name.empty()) FRTLName = rtl_name;
  if (!ltr_name.empty()) FLTRName = ltr_name;
  FShowCounterNames = show;
}

// The name is compared with both directions separately; if both carry the same name, both change,
// and an unknown name changes nothing.
void TVqPaperTripWire::SetCounterVisible(const std::string& name, bool visible) {
  if (name == FRTLName) FRTLVisible = visible;
  if (name == FLTRName) FLTRVisible = visible;
}

void TVqPaperTripWire::SetColors(uint32_t color, uint32_t border_color) {
  FColor = color;
  FBorderColor = border_color;
}

// FCreating is set for this one Draw call and makes it append FNewPoint to the path. The guard
// clears it on leaving, so normal drawing shows the stored points only.
void TVqPaperTripWire::DrawCreating(TVqDirectX& directx, const TRect& target) {
  if (!FEnabled) return;
  FCreating = !FPoints.empty() && Distance(FPoints.back()->Vector(), FNewPoint) != 0;
  Finally done([&] { FCreating = false; });
  Draw(directx, target, true);
}

// Draws one arrow across the middle of a section. `side` picks which way it points and `offset`
// shifts it along the section, towards the first point when positive. A section of no length has
// no normal and is skipped.
void TVqPaperTripWire::AddDirection(TVqDirectX& directx, int section, int side, bool granted, float offset) {
  const D3DXVECTOR2 p0 = FPoints[size_t(section)]->Vector(), p1 = FPoints[size_t(section) + 1]->Vector();
  const D3DXVECTOR2 v = p0 - p1;
  const double len = VecLength(v);
  if (len == 0) return;
  // v points from the second point back to the first. For a section from (0, 0) to (100, 0) v is
  // (-100, 0), and an offset of 7 moves the centre from (50, 0) to (43, 0). Side 1 then has the
  // normal (0, 100), which is down on the screen, and side 2 points up.
  const D3DXVECTOR2 m = GetLineCenter(p0, p1) + VecScale(v, offset / len);
  const D3DXVECTOR2 n = side == 1 ? D3DXVECTOR2{v.y, -v.x} : D3DXVECTOR2{-v.y, v.x};
  const double back = LargeArrows ? 8 : 5, length = LargeArrows ? 30 : 18, width = LargeArrows ? 6 : 4;
  // Dividing by the normal's length and by the zoom turns the sizes above into screen pixels,
  // whatever the section's length. At zoom 1 a small arrow starts 5 before the line and ends 13
  // beyond it.
  const double nz = VecLength(n) * Zoom();
  const D3DXVECTOR2 s = m - VecScale(n, back / nz);
  const D3DXVECTOR2 e = s + VecScale(n, length / nz);
  if (granted)
    Renderer(directx).RenderDirection(s, e, 0xC800FF00u, 0xFF008000u, float(width / Zoom()));
  else
    Renderer(directx).RenderDirection(s, e, 0xC8FF0000u, 0xFF800000u, float(width / Zoom()));
}

// Paints in layers: the path, icons, direction arrows and tag number under blending, then the
// handles and counter names. The handles follow FSelected; the selection argument is not used.
void TVqPaperTripWire::Draw(TVqDirectX& directx, const TRect&, bool) {
  if (!FEnabled || FPoints.empty()) return;
  {
    TVqVectorArray path;
    path.reserve(FPoints.size() + 1);
    for (const auto& p : FPoints) path.push_back(p->Vector());
    // While the wire is being created, the last section runs to the pointer's position without
    // that position being stored.
    if (FCreating) path.push_back(FNewPoint);
    directx.SetAlphaBlend(true);
    Finally off([&] { directx.SetAlphaBlend(false); });
    // The surface's renderer makes screen or world vertices of the path, as its mode draws.
    const float width = 3.0f / Zoom();
    if (LineColors != nullptr && !LineColors->empty())
      Renderer(directx).RenderPolygonPathColor(&directx, width, false, path, *LineColors, nullptr, 0xFF008000u);
    else
      Renderer(directx).RenderPolygonPath(&directx, width, false, path, FColor, nullptr, FBorderColor);
    if (LineIcons != nullptr) {
      Finally untexture([&] { directx.SetTexture(-1); });
      // The icon list may be shorter than the wire; sections beyond its end get no icon. An entry
      // of -1 also means none.
      for (size_t i = 0; i + 1 < FPoints.size() && i < LineIcons->size(); ++i) {
        if ((*LineIcons)[i] == -1) continue;
        directx.SetTexture((*LineIcons)[i]);
        const D3DXVECTOR2 c = GetLineCenter(FPoints[i]->Vector(), FPoints[i + 1]->Vector());
        Renderer(directx).RenderTexturedRect(TVqDXRect::Create(c.x - 10, c.y - 10, c.x + 10, c.y + 10), 0xFFFFFFFFu,
                                             TVqDXRect::Create(0, 0, 1, 1));
      }
    }
    if (ShowForbiddenDirections) {
      // Two arrows on one section are moved apart by 7 screen pixels to each side, so they do not
      // cover each other. A single arrow, shown when the granted direction is hidden, stays in the
      // middle.
      const float d = 7.0f / Zoom();
      for (size_t i = 0; i + 1 < FPoints.size(); ++i) {
        const int s = static_cast<int>(i);
        switch (ForbiddenDirection) {
          case TVqTripWireForbieddenDirection::twfBoth:
            AddDirection(directx, s, 1, false, d);
            AddDirection(directx, s, 2, false, -d);
            break;
          case TVqTripWireForbieddenDirection::twfLeftToRight:
            if (HideGrantedDirection) {
              AddDirection(directx, s, 1, false, 0);
            } else {
              AddDirection(directx, s, 1, false, d);
              AddDirection(directx, s, 2, true, -d);
            }
            break;
          case TVqTripWireForbieddenDirection::twfRightToLeft:
            if (HideGrantedDirection) {
              AddDirection(directx, s, 2, false, 0);
            } else {
              AddDirection(directx, s, 1, true, d);
              AddDirection(directx, s, 2, false, -d);
            }
            break;
        }
      }
    }
    if (RenderTag) RenderTagNumber(directx);
  }
  if (FSelected) DrawPoints(directx);
  if (FShowCounterNames) DrawCounterNames(directx, FRTLName, FLTRName);
}

void TVqPaperTripWire::DrawCounterNames(TVqDirectX& directx, const std::string& rtl, const std::string& ltr) {
  if (FPoints.empty() || !FEnabled) return;
  const D3DXVECTOR2 a = FPoints[0]->Vector();
  // A wire with a single point takes its direction from the section being drawn, so the names can
  // be shown before the second point is set.
  const D3DXVECTOR2 b = FPoints.size() > 1 ? FPoints[1]->Vector() : PointToVector(VectorToPoint(FNewPoint));
  const D3DXVECTOR2 d = b - a;
  const double len = VecLength(d);
  if (len < 0.0001) return;
  const D3DXVECTOR2 m = a + VecScale(d, 0.5);
  // Places the names 40 screen pixels from the middle of the section. With d (100, 0) at zoom 1, k
  // is 0.4: the RTL name lands at m.y - 40, above the line, and the LTR name at m.y + 40, below
  // it. Lengths near zero were refused above because k divides by them.
  const double k = 40.0 / len / Zoom();
  const TRect box{100, 100, 100, 100};
  if (FRTLVisible) {
    const D3DXVECTOR2 p{float(m.x + d.y * k), float(m.y - d.x * k)};
    directx.RenderText(rtl, GetTransformedTextRect(p, box), 5, true, false);
  }
  if (FLTRVisible) {
    const D3DXVECTOR2 p{float(m.x - d.y * k), float(m.y + d.x * k)};
    directx.RenderText(ltr, GetTransformedTextRect(p, box), 5, true, false);
  }
  // Sets the renderer's vertex format again after the text, so later shapes are drawn in the
  // format they expect.
  Renderer(directx).SetFVF();
}

void TVqPaperTripWire::RenderTagNumber(TVqDirectX& directx) {
  if (FPoints.size() < 2 || !FEnabled) return;
  // The middle section: 0 for two points, 1 for three or four, 2 for five. Since there are at
  // least two points, m + 1 is a valid index.
  const size_t m = (FPoints.size() - 1) / 2;
  const D3DXVECTOR2 a = FPoints[m]->Vector(), b = FPoints[m + 1]->Vector();
  const D3DXVECTOR2 d = b - a;
  const double len = VecLength(d);
  if (len < 0.0001) return;
  const D3DXVECTOR2 c = a + VecScale(d, 0.5);
  const double k = 5.0 / len / Zoom();
  const D3DXVECTOR2 p{float(c.x + d.y * k), float(c.y - d.x * k)};
  directx.RenderText(std::to_string(FTag), GetTransformedTextRect(p, {100, 100, 100, 100}), 5, false, false);
}

// ---- TVqPaperPolygon ---------------------------------------------------------------------------

TVqPaperPolygon::TVqPaperPolygon(IVqPaperOwner* owner, TVqVirtualPaper* paper)
    : TVqPaperPoints(owner, paper, true, true, true, true), Color(0), BorderColor(0), InactiveColor(0),
      InactiveBorderColor(0) {}

TVqPaperPolygon::TVqPaperPolygon(IVqPaperOwner* owner, TVqVirtualPaper* paper, int32_t x, int32_t y, bool is_virtual)
    : TVqPaperPoints(owner, paper, true, true, true, true) {
  AddPoint(x, y, is_virtual);
  FNewPoint = {float(x), float(y)};
}

TVqPaperPolygon::TVqPaperPolygon(IVqPaperOwner* owner, TVqVirtualPaper* paper, const std::vector<TPoint>& points,
                                 bool is_virtual)
    : TVqPaperPoints(owner, paper, true, true, true, true) {
  for (const TPoint& p : points) AddPoint(p.X, p.Y, is_virtual);
  if (!points.empty()) FNewPoint = PointToVector(points.front());
}

TVqPaperPolygon::TVqPaperPolygon(IVqPaperOwner* owner, TVqVirtualPaper* paper, const std::vector<int16_t>& points,
                                 bool is_virtual)
    : TVqPaperPoints(owner, paper, true, true, true, true) {
  // The array holds x and y in turn. A leftover x at the end is not used: five values give two
  // points.
  for (size_t i = 0; i + 1 < points.size(); i += 2) AddPoint(points[i], points[i + 1], is_virtual);
  if (points.size() >= 2) FNewPoint = {float(points[0]), float(points[1])};
}

TVqPaperPolygon::TVqPaperPolygon(IVqPaperOwner* owner, TVqVirtualPaper* paper, const IVqDataPtr& data,
                                 bool is_virtual)
    : TVqPaperPoints(owner, paper, true, true, true, true) {
  LoadFromVqData(data, is_virtual);
  if (!FPoints.empty()) FNewPoint = FPoints[0]->Vector();
}

// Without a paper there are no layers to tell apart, so the shape counts as current.
bool TVqPaperPolygon::OnCurrentLayer() const { return FPaper == nullptr || FLayer == FPaper->CurrentLayer(); }

bool TVqPaperPolygon::IsSelected(int32_t x, int32_t y) {
  if (!FVisible || !FEnabled) return false;
  const std::vector<TPoint> p = GetPointList(false);
  return PointInPolyEx(p, x, y);
}

void TVqPaperPolygon::Draw(TVqDirectX& directx, const TRect&, bool selected) {
  if (!FVisible || !FEnabled) return;
  // On devices that use the bitmap way the outline is skipped here, because DrawToBitmap paints it
  // together with the fill.
  if (directx.Features().PolygonDrawType != TVqPolygonDrawType::pdtBitmap) DrawWire(directx, false);
  if (selected) DrawPoints(directx);
}

void TVqPaperPolygon::DrawWire(TVqDirectX& directx, bool selected) {
  if (!FVisible || !FEnabled) return;
  directx.SetTexture(-1);
  directx.SetAlphaTest(false);
  directx.SetAlphaBlend(true);
  {
    Finally off([&] { directx.SetAlphaBlend(false); });
    // A polygon on another layer than the paper's current one is outlined in the inactive border
    // colour.
    Renderer(directx).RenderPolygon(GetPointList(false), OnCurrentLayer() ? BorderColor : InactiveBorderColor);
  }
  if (selected) DrawPoints(directx);
}

// Shows the polygon as it would close at the pointer: lines run from the first and the last point
// to FNewPoint. The second is left out for a single point, where it would repeat the first.
void TVqPaperPolygon::DrawCreating(TVqDirectX& directx, const TRect& target) {
  if (!FVisible || !FEnabled) return;
  directx.SetTexture(-1);
  directx.SetAlphaTest(false);
  directx.SetAlphaBlend(false);
  TVqDirectXObjectRenderer& r = Renderer(directx);
  const float w = 1.0f / Zoom();
  if (!FPoints.empty()) r.RenderLine(FPoints[0]->Vector(), FNewPoint, BorderColor, w);
  if (FPoints.size() == 2) r.RenderLine(FPoints[0]->Vector(), FPoints[1]->Vector(), BorderColor, w);
  if (FPoints.size() > 1) r.RenderLine(FPoints.back()->Vector(), FNewPoint, BorderColor, w);
  Draw(directx, target, false);
  DrawPoints(directx);
}

void TVqPaperPolygon::DrawToTexture(TVqDirectX& directx, bool) {
  if (!FVisible || !FEnabled) return;
  Renderer(directx).RenderFilledPolygon(GetPointList(false), LayerColor());
}

// Fills the picture instead of the device. Points are shifted by top_left, the place of the
// bitmap's corner in shape coordinates: with top_left (100, 50) the point (120, 80) is painted at
// (20, 30). Polygons on other layers are painted in grey tones.
void TVqPaperPolygon::DrawToBitmap(TVqDirectX&, TVqBitmap& bitmap, bool, TPoint top_left) {
  if (!FVisible || !FEnabled) return;
  constexpr uint32_t kGray = 0x808080u, kSilver = 0xC0C0C0u;
  // The shape's colours are device colours (alpha, red, green, blue); the picture takes their
  // red, green and blue, so the bitmap fill shows the colours the stencil fill does.
  const bool current = OnCurrentLayer();
  const uint32_t pen = current ? BorderColor & 0xFFFFFFu : kGray;
  const uint32_t brush = current ? Color & 0xFFFFFFu : kSilver;
  std::vector<D3DXVECTOR2> points;
  points.reserve(FPoints.size());
  for (const TPoint& p : GetPointList(false)) {
    points.push_back({float(p.X - top_left.X), float(p.Y - top_left.Y)});
  }
  CanvasPolygon(bitmap, points, pen, brush);
}

std::vector<int16_t> TVqPaperPolygon::SaveToArray(bool is_virtual) const {
  std::vector<int16_t> r;
  r.reserve(FPoints.size() * 2);
  for (const TPoint& p : GetPointList(is_virtual)) {
    // The stored form keeps the low 16 bits: coordinates lie within the signed 16-bit range.
    r.push_back(static_cast<int16_t>(p.X));
    r.push_back(static_cast<int16_t>(p.Y));
  }
  return r;
}

IVqDataPtr TVqPaperPolygon::SaveToVqData(bool is_virtual) const {
  IVqDataPtr d = CreateVqData();
  for (const TPoint& p : GetPointList(is_virtual)) WriteXY(d, p);
  return d;
}

// Adds to the points already present; it does not clear the list first.
void TVqPaperPolygon::LoadFromVqData(const IVqDataPtr& data, bool is_virtual) {
  if (!data) return;
  for (int i = 0; i < data->GetCount(); ++i) {
    const TPoint p = ReadXY(data->ReadVqData(i), "X", "Y");
    AddPoint(p.X, p.Y, is_virtual);
  }
}

// ---- TVqPaperArrow -----------------------------------------------------------------------------

TVqPaperArrow::TVqPaperArrow(IVqPaperOwner* owner, TVqVirtualPaper* paper, int32_t x, int32_t y, int32_t x1,
                             int32_t y1, bool is_virtual)
    : TVqPaperPolygon(owner, paper) {
  // The order gives the corners their roles: 0 and 1 are the side the arrow points to, 2 and 3 the
  // side it starts from. UpdateArrowPoints and SetEndPoint depend on it.
  AddPoint(x, y, is_virtual);
  AddPoint(x1, y, is_virtual);
  AddPoint(x1, y1, is_virtual);
  AddPoint(x, y1, is_virtual);
}

TVqPaperArrow::TVqPaperArrow(IVqPaperOwner* owner, TVqVirtualPaper* paper, const std::vector<TPoint>& mask,
                             bool is_virtual)
    : TVqPaperPolygon(owner, paper) {
  for (const TPoint& p : mask) AddPoint(p.X, p.Y, is_virtual);
  if (!FPoints.empty()) FNewPoint = FPoints[0]->Vector();
}

// FDir is set by UpdateArrowPoints, so the length is that of the frame at its last update.
float TVqPaperArrow::GetLength() const { return float(VecLength(FDir)); }

// Derives the arrow from the frame: it runs from the middle of side 2-3 to the middle of side 0-1.
// For a frame from (0, 0) to (100, 200) that is (50, 200) to (50, 0), so FDir is (0, -200) and the
// length 200.
void TVqPaperArrow::UpdateArrowPoints() {
  // The frame is four points; a mask of another count frames no arrow.
  if (FPoints.size() != 4) return;
  const TPoint p0 = FPoints[0]->Point(), p1 = FPoints[1]->Point(), p2 = FPoints[2]->Point(), p3 = FPoints[3]->Point();
  const D3DXVECTOR2 a{float(p2.X + (p3.X - p2.X) / 2), float(p2.Y + (p3.Y - p2.Y) / 2)};
  const D3DXVECTOR2 b{float(p1.X + (p0.X - p1.X) / 2), float(p1.Y + (p0.Y - p1.Y) / 2)};
  FDir = b - a;
  // The array gets its eight places before CreateDirection fills it. The last place repeats the
  // first to close the outline, and is copied after the fitting because that step changes the
  // points.
  FArrowPoints.resize(8);
  if (CreateDirection(a, b, 100, FArrowPoints)) {
    FitDirectionInPolygon({p0, p1, p2, p3}, a, b, FArrowPoints);
    FArrowPoints[7] = FArrowPoints[0];
  }
}

// Rebuilds the frame between its fixed tail and the pointer, 100 wide and turned along the new
// direction. A pointer closer than 1 to the tail gives no direction and is ignored.
void TVqPaperArrow::SetEndPoint(int32_t x, int32_t y) {
  if (FPoints.size() != 4) return;
  const D3DXVECTOR2 c = GetLineCenter(FPoints[2]->Vector(), FPoints[3]->Vector());
  const D3DXVECTOR2 m{float(x), float(y)};
  const D3DXVECTOR2 d = m - c;
  const double len = VecLength(d);
  if (len < 1) return;
  // A vector of length 50 square to the direction. With the tail at (0, 0) and the pointer at (0,
  // -200), r is (-50, 0): corners 0 and 1 land at (-50, -200) and (50, -200), corners 3 and 2 at
  // (-50, 0) and (50, 0). The tail's middle stays at c.
  const D3DXVECTOR2 r = VecScale({d.y, -d.x}, 50.0 / len);
  const auto set = [&](int i, D3DXVECTOR2 v) { FPoints[size_t(i)]->SetPoint(RoundHalfEven(v.x), RoundHalfEven(v.y)); };
  set(0, m + r);
  set(1, m - r);
  set(3, c + r);
  set(2, c - r);
  CalculateBound();
  // The length the surface checks on release is the new frame's, painted or not.
  UpdateArrowPoints();
}

void TVqPaperArrow::DrawCreating(TVqDirectX& directx, const TRect& target) { Draw(directx, target, true); }

void TVqPaperArrow::Draw(TVqDirectX& directx, const TRect&, bool selected) {
  if (!FEnabled) return;
  // While it is being configured the frame can change at any time, so the arrow is derived anew on
  // each draw. In the other modes the stored arrow is used once it exists.
  if (FArrowPoints.empty() || (FRenderMode & rmConfigure)) UpdateArrowPoints();
  if (FArrowPoints.empty()) return;
  directx.SetTexture(-1);
  directx.SetAlphaTest(false);
  directx.SetAlphaBlend(true);
  TVqDirectXObjectRenderer& r = Renderer(directx);
  const bool source = (FRenderMode & rmSource) != 0;
  // The live mode wins when both mode bits are set, and it shows neither the frame nor its
  // handles.
  if (FRenderMode & rmLive) {
    const uint32_t colour = source ? (selected ? 0x801369C0u : 0x401369C0u) : (selected ? 0x80008000u : 0x40008000u);
    r.RenderArrow(FArrowPoints, colour, selected ? 0xFFC8C8C8u : 0x80C8C8C8u);
  } else if (FRenderMode & rmConfigure) {
    r.RenderFilledPolygon(GetPointList(false), source ? 0x4013699Au : 0x4000A000u);
    r.RenderArrow(FArrowPoints, source ? 0xC01369C0u : 0xC0008000u, 0xFFC8C8C8u);
    if (selected) DrawPoints(directx);
  }
}

bool TVqPaperArrow::IsSelected(int32_t x, int32_t y) {
  if (!FVisible || !FEnabled) return false;
  // In this mode the whole frame can be grabbed; otherwise only the arrow's own outline counts,
  // and it is updated first so the test matches the present points.
  if (FRenderMode & rmConfigure) return PointInPolyEx(GetPointList(false), x, y);
  UpdateArrowPoints();
  std::vector<TPoint> outline;
  outline.reserve(FArrowPoints.size());
  for (const D3DXVECTOR2& v : FArrowPoints) outline.push_back(VectorToPoint(v));
  return PointInPolyEx(outline, x, y);
}

// ---- TVqPaperRectangle -------------------------------------------------------------------------

TVqPaperRectangle::TVqPaperRectangle(IVqPaperOwner* owner, TVqVirtualPaper* paper, int32_t x, int32_t y,
                                     int32_t x1, int32_t y1, bool is_virtual)
    : TVqPaperPoints(owner, paper, true, true, true, false), PosOnLine(std::numeric_limits<double>::quiet_NaN()) {
  // PosOnLine starts as not-a-number, which marks that no place on a line is known yet; Draw
  // checks for it before it moves the rectangle.
  AddCorners(x, y, x1, y1, is_virtual);
}

TVqPaperRectangle::TVqPaperRectangle(IVqPaperOwner* owner, TVqVirtualPaper* paper, const IVqDataPtr& data,
                                     bool is_virtual)
    : TVqPaperPoints(owner, paper, true, true, true, false), PosOnLine(std::numeric_limits<double>::quiet_NaN()) {
  LoadFromVqData(data, is_virtual);
}

TVqPaperRectangle::TVqPaperRectangle(IVqPaperOwner* owner, TVqVirtualPaper* paper, const IVqDataPtr& data)
    : TVqPaperPoints(owner, paper, true, true, true, false), PosOnLine(std::numeric_limits<double>::quiet_NaN()) {
  LoadCoordsFromArrayVqData(data);
}

// Corners go round from (x, y), so neighbours in the list share one coordinate and corners 0 and 2
// are opposite. The getters, the edge setters and OnMouseMove build on this order.
void TVqPaperRectangle::AddCorners(int32_t x, int32_t y, int32_t x1, int32_t y1, bool is_virtual) {
  FCorners[0] = AddPoint(x, y, is_virtual);
  FCorners[1] = AddPoint(x1, y, is_virtual);
  FCorners[2] = AddPoint(x1, y1, is_virtual);
  FCorners[3] = AddPoint(x, y1, is_virtual);
}

int32_t TVqPaperRectangle::GetLeft() const { return HasCorners() ? FCorners[0]->X() : 0; }
int32_t TVqPaperRectangle::GetTop() const { return HasCorners() ? FCorners[0]->Y() : 0; }
int32_t TVqPaperRectangle::GetRight() const { return HasCorners() ? FCorners[2]->X() : 0; }
int32_t TVqPaperRectangle::GetBottom() const { return HasCorners() ? FCorners[2]->Y() : 0; }

// `first` and `second` are the corners of one edge and `value` its new coordinate. With left 10
// and right 50, moving the left edge to 5 shifts it by -5; with SymetricScale the right edge goes
// to 55, so the centre keeps its place.
void TVqPaperRectangle::MoveEdge(int first, int second, bool vertical, int32_t value) {
  if (!HasCorners()) return;
  // The edge's two corners move by the same amount; with symmetric scaling the other two the
  // opposite way.
  const auto coord = [&](const TVqPaperPoint* p) { return vertical ? p->Y() : p->X(); };
  const auto shift = [&](TVqPaperPoint* p, int32_t d) {
    if (vertical)
      p->SetPoint(p->X(), p->Y() + d);
    else
      p->SetPoint(p->X() + d, p->Y());
  };
  // The distance is taken once, before any corner moves, because the first shift changes the
  // coordinate it is measured from.
  const int32_t d = value - coord(FCorners[first]);
  shift(FCorners[first], d);
  shift(FCorners[second], d);
  if (!SymetricScale) return;
  for (int i = 0; i < 4; ++i) {
    if (i != first && i != second) shift(FCorners[i], -d);
  }
}

void TVqPaperRectangle::SetLeft(int32_t v) { MoveEdge(0, 3, false, v); }
void TVqPaperRectangle::SetTop(int32_t v) { MoveEdge(0, 1, true, v); }
void TVqPaperRectangle::SetRight(int32_t v) { MoveEdge(1, 2, false, v); }
void TVqPaperRectangle::SetBottom(int32_t v) { MoveEdge(2, 3, true, v); }

TVqDXRect TVqPaperRectangle::GetRectangle() const {
  return TVqDXRect::Create(float(GetLeft()), float(GetTop()), float(GetRight()), float(GetBottom()));
}

void TVqPaperRectangle::SetRectangle(const TVqDXRect& r) {
  if (!HasCorners()) return;
  const int32_t l = RoundHalfEven(r.FLeft), t = RoundHalfEven(r.FTop), rr = RoundHalfEven(r.FRight),
                b = RoundHalfEven(r.FBottom);
  FCorners[0]->SetPoint(l, t);
  FCorners[1]->SetPoint(rr, t);
  FCorners[2]->SetPoint(rr, b);
  FCorners[3]->SetPoint(l, b);
}

void TVqPaperRectangle::SetColors(uint32_t color, uint32_t border_color) {
  FColor = color;
  FBorderColor = border_color;
}

void TVqPaperRectangle::SetMovingLine(TVqPaperTripWire* line) {
  FMovingLine = line;
  UpdatePosOnLine();
}

// Stores where the rectangle's centre falls on the first section of the line, as a fraction: 0 is
// the first point and 1 the second. A line of fewer than two points leaves the old value.
void TVqPaperRectangle::UpdatePosOnLine() {
  if (!FMovingLine || FMovingLine->GetPointCount() < 2) return;
  const D3DXVECTOR2 c = PointToVector(FBoundCenter);
  PosOnLine = ClosestPointOnLine_Percent(FMovingLine->GetPointByIndex(0), FMovingLine->GetPointByIndex(1), c);
}

IVqDataPtr TVqPaperRectangle::SaveToVqData(bool is_virtual) const {
  IVqDataPtr d = CreateVqData();
  if (!HasCorners()) return d;
  const TPoint a = is_virtual ? GetVirtualPointByIndex(0) : FCorners[0]->Point();
  const TPoint b = is_virtual ? GetVirtualPointByIndex(2) : FCorners[2]->Point();
  d->WriteInteger("Left", a.X);
  d->WriteInteger("Top", a.Y);
  d->WriteInteger("Right", b.X);
  d->WriteInteger("Bottom", b.Y);
  return d;
}

IVqDataPtr TVqPaperRectangle::SaveCoordsToArrayVqData() const {
  IVqDataPtr d = CreateVqData();
  if (!HasCorners()) return d;
  const TPoint a = GetVirtualPointByIndex(0), b = GetVirtualPointByIndex(2);
  d->WriteInteger("X0", a.X);
  d->WriteInteger("X1", b.X);
  d->WriteInteger("Y0", a.Y);
  d->WriteInteger("Y1", b.Y);
  return d;
}

// A rectangle with no width or no height is not created. Missing values read as 0, so an empty
// item ends the same way and the shape stays without corners.
void TVqPaperRectangle::LoadFromVqData(const IVqDataPtr& data, bool is_virtual) {
  if (!data) return;
  const int32_t l = data->ReadInteger("Left", 0), t = data->ReadInteger("Top", 0), r = data->ReadInteger("Right", 0),
                b = data->ReadInteger("Bottom", 0);
  if (l != r && t != b) AddCorners(l, t, r, b, is_virtual);
}

void TVqPaperRectangle::LoadCoordsFromArrayVqData(const IVqDataPtr& data) {
  if (!data) return;
  AddCorners(data->ReadInteger("X0", 0), data->ReadInteger("Y0", 0), data->ReadInteger("X1", 0),
             data->ReadInteger("Y1", 0), true);
}

void TVqPaperRectangle::OnMouseDown(TVqMouseButton button, TShiftState shift, int32_t x, int32_t y) {
  TVqPaperPoints::OnMouseDown(button, shift, x, y);
  // Taken after the base class has handled the press; symmetric scaling brings the centre back to
  // this place during the drag.
  FPrevCenter = PointToVector(FBoundCenter);
}

void TVqPaperRectangle::OnMouseMove(TShiftState shift, int32_t x, int32_t y) {
  TVqPaperPoints::OnMouseMove(shift, x, y);
  if (!HasCorners()) return;
  // A corner dragged past its neighbour turns the roles round, so the array is reordered to keep
  // entry 0 at the top left. If corner 0 is pulled to x 60 while corner 1 is at 50, entries 0 and
  // 1 and entries 2 and 3 change places. The points themselves stay where they are in FPoints.
  if (FCorners[1]->X() < FCorners[0]->X()) {
    std::swap(FCorners[0], FCorners[1]);
    std::swap(FCorners[2], FCorners[3]);
  }
  if (FCorners[3]->Y() < FCorners[0]->Y()) {
    std::swap(FCorners[0], FCorners[3]);
    std::swap(FCorners[1], FCorners[2]);
  }
  if ((FMouseMode == 1 || FMouseMode == 2) && FSelectedPoint != nullptr) {
    const int i = IndexOfPoint(FSelectedPoint);
    TVqPaperPoint* prev = GetPrevPoint(FSelectedPoint);
    TVqPaperPoint* next = GetNextPoint(FSelectedPoint);
    // The index is that of FPoints, which the swaps above do not touch. From points 0 and 2 the
    // previous neighbour shares x and the next shares y; from points 1 and 3 it is the other way
    // round. Copying the shared coordinate keeps the sides straight after one corner moved.
    if (i == 0 || i == 2) {
      prev->SetPoint(FSelectedPoint->X(), prev->Y());
      next->SetPoint(next->X(), FSelectedPoint->Y());
    } else {
      prev->SetPoint(prev->X(), FSelectedPoint->Y());
      next->SetPoint(FSelectedPoint->X(), next->Y());
    }
    CalculateBound();
  }
  // Scaling moves one side, so the centre drifts by half of that; shifting the whole shape back
  // makes the opposite side move as well. A right side pulled by 10 moves the centre by 5, and the
  // shift of -5 leaves +5 on the right and -5 on the left.
  if (SymetricScale && (FMouseMode == 1 || FMouseMode == 2)) {
    const D3DXVECTOR2 d = FPrevCenter - PointToVector(FBoundCenter);
    OffsetObject(VectorToPoint(d));
  }
  // While the rectangle is dragged its place on the line follows the pointer, and Draw then puts
  // the centre on that place.
  if (FMovingLine && FMovingLine->GetPointCount() >= 2 && FMouseMode == 3) {
    PosOnLine = ClosestPointOnLine_Percent(FMovingLine->GetPointByIndex(0), FMovingLine->GetPointByIndex(1),
                                           {float(x), float(y)});
  }
}

void TVqPaperRectangle::Draw(TVqDirectX& directx, const TRect&, bool selected) {
  if (!FVisible || !FEnabled || !HasCorners()) return;
  directx.SetTexture(-1);
  directx.SetAlphaTest(false);
  directx.SetAlphaBlend(true);
  // Moves the centre to its place on the line before painting, so the rectangle follows when the
  // line is edited. Afterwards the place is read back from the real centre, because the offset is
  // rounded to pixels and may be refused by MoveAllowed.
  if (FMovingLine && FMovingLine->GetPointCount() >= 2 && !std::isnan(PosOnLine)) {
    const D3DXVECTOR2 a = FMovingLine->GetPointByIndex(0), b = FMovingLine->GetPointByIndex(1);
    const D3DXVECTOR2 target = a + VecScale(b - a, PosOnLine);
    OffsetObject(VectorToPoint(target - PointToVector(FBoundCenter)));
    UpdatePosOnLine();
  }
  const TVqDXRect r = TVqDXRect::Create(float(FCorners[0]->X()), float(FCorners[0]->Y()), float(FCorners[2]->X()),
                                        float(FCorners[2]->Y()));
  TVqDirectXObjectRenderer& rr = Renderer(directx);
  rr.RenderTexturedRect(r, FColor);
  rr.RenderRect(r, FBorderColor, false);
  if (selected) DrawPoints(directx);
  if (!FDisplayName.empty())
    directx.RenderText(FDisplayName, GetTransformedTextRect(r.FCenter, {100, 100, 100, 100}), 5, false, false);
  rr.SetFVF();
}

// ---- TVqPaperThresholdDirection ----------------------------------------------------------------

namespace {

constexpr double kPi = 3.14159265358979323846;

// The clockwise-as-seen angle of v from (1, 0) in screen coordinates.
double ScreenAngle(D3DXVECTOR2 v) { return AngleBetween(v, {1, 0}, true); }

// Shortens an arrow that leaves the rectangle to the point where it crosses the border, so its
// head stays in view. Without a crossing the end is returned unchanged.
D3DXVECTOR2 CutAtRect(const TRect& rect, D3DXVECTOR2 start, D3DXVECTOR2 end) {
  D3DXVECTOR4 es, ee, i;
  if (LineIntRect(rect, {start.x, start.y, 0, 0}, {end.x, end.y, 0, 0}, es, ee, i)) return {i.x, i.y};
  return end;
}

}  // namespace

TVqPaperThresholdDirection::TVqPaperThresholdDirection(IVqPaperOwner* owner, TVqVirtualPaper* paper, int32_t x,
                                                       int32_t y, int32_t length, double dir_in_degree,
                                                       double threshold_in_degree, bool show_threshold)
    : TVqPaperLine(owner, paper, x, y, x, y + length, false),
      FDir{0, float(length)},
      FLength(length),
      FMainWidth(std::min(length / 12.0f, 13.0f)),
      FShowTreshold(show_threshold),
      FTresholdWidth(std::min(length / 15.0f, 10.0f)) {
  // The base line is laid straight down first and then turned. The direction must be set before
  // the threshold, because the two arms are placed on either side of FDir. Widths grow with the
  // length up to a limit: length 120 gives 10 and 8, and the limits are 13 and 10.
  FEnableMove = true;
  SetDirectionInDegress(dir_in_degree);
  SetDirectionTresholdInDegress(threshold_in_degree);
}

// The arguments stand in the reverse order of ScreenAngle, so the angle counts the opposite way,
// against the clock as seen.
double TVqPaperThresholdDirection::GetDirectionInDegress() const {
  return AngleBetween({1, 0}, FDir, true) * 180.0 / kPi;
}

// The minus sign makes angles grow upwards although y grows downwards: 90 degrees gives (0,
// -FLength), straight up. The arms are not turned along, so the threshold has to be set again
// after this.
void TVqPaperThresholdDirection::SetDirectionInDegress(double degrees) {
  const double a = degrees * kPi / 180.0;
  FDir = {float(std::cos(a) * FLength), float(-std::sin(a) * FLength)};
  FEnd->SetPoint(RoundHalfEven(FStart->X() + FDir.x), RoundHalfEven(FStart->Y() + FDir.y));
}

// Arm A is enough to measure the threshold, since arm B is kept as its mirror image across the
// main direction.
double TVqPaperThresholdDirection::GetDirectionTresholdInDegress() const {
  return AngleBetween(FDir, FTresholdDirA, false) * 180.0 / kPi;
}

// Places the arms at the same angle on both sides of FDir, at 0.8 of its length. With the
// direction straight up, alpha is 270 degrees; a threshold of 30 puts the arms at 300 and 240
// degrees.
void TVqPaperThresholdDirection::SetDirectionTresholdInDegress(double degrees) {
  const double t = degrees * kPi / 180.0, alpha = ScreenAngle(FDir), l = 0.8 * FLength;
  FTresholdDirA = {float(std::cos(alpha + t) * l), float(std::sin(alpha + t) * l)};
  FTresholdDirB = {float(std::cos(alpha - t) * l), float(std::sin(alpha - t) * l)};
}

// Also stores in FSelectedDir which arrow was hit, and SetDirByCoord turns that one. The threshold
// arms are tested before the main arrow, so they win near the start point where all three meet.
// Hidden arms cannot be hit.
bool TVqPaperThresholdDirection::IsSelected(int32_t x, int32_t y) {
  if (!FEnabled) return false;
  const D3DXVECTOR2 s = FStart->Vector();
  if (FShowTreshold) {
    if (CheckPointInLine(s, s + FTresholdDirA, 4, x, y)) {
      FSelectedDir = TVqSelectedDir::sdTreshA;
      return true;
    }
    if (CheckPointInLine(s, s + FTresholdDirB, 4, x, y)) {
      FSelectedDir = TVqSelectedDir::sdTreshB;
      return true;
    }
  }
  if (CheckPointInLine(s, FEnd->Vector(), 6, x, y)) {
    FSelectedDir = TVqSelectedDir::sdMain;
    return true;
  }
  FSelectedDir = TVqSelectedDir::sdNone;
  return false;
}

// Replaces the base version, so there is no cancelling or point editing by right click. A press on
// the start point moves the whole gauge; a left press elsewhere on an arrow turns that arrow in
// mode 4.
void TVqPaperThresholdDirection::OnMouseDown(TVqMouseButton button, TShiftState, int32_t x, int32_t y) {
  if (!IsSelected(x, y)) {
    FMouseMode = 0;
    return;
  }
  FSelected = true;
  if (PointInRect(FStart->BoundRect(), x, y)) {
    FMouseMode = 3;
    FDragPos = {x, y};
  } else if (button == TVqMouseButton::mbLeft) {
    FMouseMode = 4;
  }
}

// IsSelected overwrites FSelectedDir, so it is asked only in the idle mode. Called during a turn,
// it could switch to another arrow as the pointer passes over it.
void TVqPaperThresholdDirection::OnMouseMove(TShiftState shift, int32_t x, int32_t y) {
  if (FMouseMode == 3)
    TVqPaperPoints::OnMouseMove(shift, x, y);
  else if (FMouseMode == 4)
    SetDirByCoord(x, y);
  else if (FMouseMode == 0 && IsSelected(x, y))
    SetScreenCursor(crSizeAll);
}

void TVqPaperThresholdDirection::OnMouseUp(TVqMouseButton button, TShiftState shift, int32_t x, int32_t y) {
  TVqPaperPoints::OnMouseUp(button, shift, x, y);
  // The base version returns early for a disabled shape, so the mode is reset here in any case.
  FMouseMode = 0;
}

// Shortens the given arm to 0.8 and makes the other one its mirror image across the main arrow.
// With the start at (0, 0), the end at (100, 0) and the arm at (50, 50), the arm becomes (40, 40),
// its nearest point on the arrow is (40, 0) and the other arm becomes (40, -40).
void TVqPaperThresholdDirection::SetTresholdVector(bool arm_a) {
  D3DXVECTOR2& set = arm_a ? FTresholdDirA : FTresholdDirB;
  D3DXVECTOR2& other = arm_a ? FTresholdDirB : FTresholdDirA;
  set = VecScale(set, 0.800000011920929);
  const D3DXVECTOR2 s = FStart->Vector();
  const D3DXVECTOR2 p = s + set;
  const D3DXVECTOR2 q = ClosestPointOnSubLine(s, FEnd->Vector(), p);
  const D3DXVECTOR2 m = q + (q - p);
  other = m - s;
}

// Turns the arrow picked by IsSelected towards the pointer. The vector is brought to FLength
// first, so the pointer sets the direction alone; a pointer on the start point gives none and is
// ignored.
void TVqPaperThresholdDirection::SetDirByCoord(int32_t x, int32_t y) {
  D3DXVECTOR2 v = D3DXVECTOR2{float(x), float(y)} - FStart->Vector();
  const double len = VecLength(v);
  if (len < 0.001) return;
  v = VecScale(v, FLength / len);
  switch (FSelectedDir) {
    case TVqSelectedDir::sdMain: {
      const double old_a = ScreenAngle(FDir), new_a = ScreenAngle(v);
      FDir = v;
      FEnd->SetPoint(RoundHalfEven(FStart->X() + v.x), RoundHalfEven(FStart->Y() + v.y));
      // Arm A turns by the same angle as the main arrow, which keeps the threshold. It is rebuilt
      // at full length because SetTresholdVector shortens what it gets to 0.8; starting from the
      // shortened arm would shrink it on each move.
      const double beta = ScreenAngle(FTresholdDirA) + new_a - old_a;
      FTresholdDirA = {float(std::cos(beta) * FLength), float(std::sin(beta) * FLength)};
      SetTresholdVector(true);
      break;
    }
    case TVqSelectedDir::sdTreshA:
      // An arm can open to 90 degrees at most. Beyond that the threshold is set to 90 for both
      // arms and the pointer's direction is dropped.
      if (AngleBetween(FDir, v, false) > kPi / 2) {
        SetDirectionTresholdInDegress(90);
        return;
      }
      FTresholdDirA = v;
      SetTresholdVector(true);
      break;
    case TVqSelectedDir::sdTreshB:
      if (AngleBetween(v, FDir, false) > kPi / 2) {
        SetDirectionTresholdInDegress(90);
        return;
      }
      FTresholdDirB = v;
      SetTresholdVector(false);
      break;
    case TVqSelectedDir::sdNone: break;
  }
}

void TVqPaperThresholdDirection::Draw(TVqDirectX& directx, const TRect& target, bool) {
  if (!FEnabled) return;
  directx.SetTexture(-1);
  directx.SetAlphaTest(false);
  directx.SetAlphaBlend(true);
  TVqDirectXObjectRenderer& r = Renderer(directx);
  const D3DXVECTOR2 s = FStart->Vector();
  if (FShowTreshold) {
    // The arms are drawn first, so the main arrow and the start handle lie on top of them.
    for (const D3DXVECTOR2& arm : {FTresholdDirA, FTresholdDirB})
      r.RenderDirection(s, CutAtRect(target, s, s + arm), 0x800000C8u, 0xFF0000FFu, FTresholdWidth / Zoom());
  }
  r.RenderDirection(s, CutAtRect(target, s, FEnd->Vector()), 0x80C80000u, 0xFFFF0000u, FMainWidth / Zoom());
  // The start handle and the labels are drawn without blending.
  directx.SetAlphaBlend(false);
  r.RenderTexturedRect(FStart->GetDrawRect(Zoom()), 0xFF0000FFu);
  const auto label = [&](double degrees, D3DXVECTOR2 pos) {
    char text[32];
    // Rounds to whole degrees; the two bytes at the end are the degree sign in UTF-8. The size
    // given to snprintf keeps the text within the buffer.
    std::snprintf(text, sizeof text, "%.0f\xC2\xB0", degrees);
    directx.RenderText(text, GetTransformedTextRect(pos, {25, 10, 25, 10}), 5, true, false);
  };
  // The labels sit on the axis of the main arrow and clear of it: the direction beyond the tip,
  // the threshold behind the start. At zoom 1 the gap is a fifth of the arrow's length.
  label(GetDirectionInDegress(), FEnd->Vector() + VecScale(FDir, 0.2 / Zoom()));
  if (FShowTreshold) label(GetDirectionTresholdInDegress(), s - VecScale(FDir, 0.2 / Zoom()));
  r.SetFVF();
}

}  // namespace vq
