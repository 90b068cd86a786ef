/*
 * Holds the points that paper shapes are made of and the mouse editing they share. Points keep a
 * current and an original pixel position; virtual coordinates are converted on entry and computed
 * again on request, using the paper's size or, without a paper, the owner's. A shape owns its
 * points and hands out plain pointers to them. Mouse-down chooses a mode (1 point, 2 edge, 3 whole
 * shape, 5 rotation), mouse-move applies it and mouse-up ends it. Code that moves points calls
 * CalculateBound afterwards, since move limits, the rotation centre and point removal depend on
 * its results.
 */
#include "client_library/drawing/paper_points.h"

#include <algorithm>

#include "containers/list_types.h"
#include "client_library/drawing/object_renderer.h"
#include "client_library/drawing/paper_geometry.h"
#include "client_library/drawing/virtual_paper.h"
#include "video/geometry/rect_geometry.h"
#include "video/geometry/vector_geometry.h"
#include "video/geometry/virtual_coords.h"

namespace vq {

namespace {

TRect Inset(const TRect& r, int32_t d) { return {r.Left + d, r.Top + d, r.Right - d, r.Bottom - d}; }

// The half-size 3/zoom square of a point handle as the integer rectangle it covers.
TRect HandleRect(TPoint p, float half) {
  return TVqDXRect::Create(p.X - half, p.Y - half, p.X + half, p.Y + half).ToRect();
}

}  // namespace

// ---- Point documents --------------------------------------------------------------------------

TPoint ReadPaperXY(const IVqDataPtr& item, const char* x, const char* y) {
  return {item->ReadInteger(x, 0), item->ReadInteger(y, 0)};
}

// Appends one item per call, so the order of the calls is the order in which the points are read
// back.
void AddPaperXY(const IVqDataPtr& parent, TPoint p) {
  IVqDataPtr item = parent->AddVqData();
  item->WriteInteger("X", p.X);
  item->WriteInteger("Y", p.Y);
}

// ---- Coordinates ------------------------------------------------------------------------------

TPoint PaperVirtualToPixel(const TVqVirtualPaper* paper, const IVqPaperOwner* owner, TPoint v) {
  const int32_t w = paper ? paper->OwnerWidth() : (owner ? owner->Width() : 0);
  const int32_t h = paper ? paper->OwnerHeight() : (owner ? owner->Height() : 0);
  // Without a paper the ratio is the owner's own, which makes the height correction below a factor
  // of 1.
  const double aspect = paper ? paper->ImageAspect() : (w > 0 ? double(h) / w : 0.0);
  const int32_t x = vqlib_getPixelXByVirtualX(v.X, w);
  // Both axes are converted with the width. The y result therefore belongs to a picture of height
  // w * aspect and still has to be fitted to the real height.
  const int32_t y = vqlib_getPixelYByVirtualY(v.Y, w);
  const double scaled_height = double(w) * aspect;
  // For w = 800, h = 300 and aspect 0.75, the scaled height is 600 and a y of 200 becomes 100. The
  // test avoids dividing by zero when there is no width or ratio.
  return {x, scaled_height > 0 ? RoundHalfEven(y * double(h) / scaled_height) : y};
}

TPoint PaperPixelToVirtual(const TVqVirtualPaper* paper, const IVqPaperOwner* owner, TPoint p) {
  // The paper does its own conversion; the branch below uses the owner's width for both axes, as
  // PaperVirtualToPixel does.
  if (paper) return paper->GetVirtualPoint(p.X, p.Y);
  const int32_t w = owner ? owner->Width() : 0;
  return {vqlib_getVirtualXByPixelX(p.X, w), vqlib_getVirtualYByPixelY(p.Y, w)};
}

// ---- TVqPaperPoint ----------------------------------------------------------------------------

TVqPaperPoint::TVqPaperPoint(TVqVirtualPaper* paper, IVqPaperOwner* owner, int32_t x, int32_t y, bool is_virtual)
    : FOwner(owner), FPaper(paper) {
  const TPoint p = is_virtual ? PaperVirtualToPixel(paper, owner, {x, y}) : TPoint{x, y};
  SetPoint(p.X, p.Y);
}

// Computed from the current pixel position on each call, so it reflects a drag still in progress.
TPoint TVqPaperPoint::VirtualPoint() const { return PaperPixelToVirtual(FPaper, FOwner, Point()); }

TVqDXRect TVqPaperPoint::GetDrawRect(float zoom) const {
  // Half the side of the handle, divided by the zoom: at zoom 2 it is 1.5, giving a square 3 wide.
  const float h = 3.0f / zoom;
  return TVqDXRect::Create(FX - h, FY - h, FX + h, FY + h);
}

// The offset is in pixels and is added before the conversion.
TPoint TVqPaperPoint::GetOffsettedVirtualPoint(TPoint offset) const {
  return PaperPixelToVirtual(FPaper, FOwner, {FX + offset.X, FY + offset.Y});
}

// Sets the current and original positions together, so a later SetOriginalAsCurrent returns here
// and not to an older place.
void TVqPaperPoint::SetPoint(int32_t x, int32_t y) {
  FX = FOrigX = x;
  FY = FOrigY = y;
}

// Starts from the original position, not the current one, so repeated calls during a drag do not
// add up: turning by 10 and then by 20 degrees ends at 20. It also keeps rounding errors from
// accumulating.
void TVqPaperPoint::Transform(const D3DMATRIX& m) {
  const TPoint p = VectorToPoint(D3DXVec2TransformCoord({float(FOrigX), float(FOrigY)}, m));
  FX = p.X;
  FY = p.Y;
}

// Makes the result of Transform permanent; SetOriginalAsCurrent below is the opposite and discards
// it.
void TVqPaperPoint::SetCurrentAsOriginal() {
  FOrigX = FX;
  FOrigY = FY;
}

void TVqPaperPoint::SetOriginalAsCurrent() {
  FX = FOrigX;
  FY = FOrigY;
}

void TVqPaperPoint::DoImageAspectChange() {
  if (FPaper) FY = RoundHalfEven(FPaper->GetCorrectedPointY(float(FY)));
  SetCurrentAsOriginal();
}

// Keeps the point's relative place while the client area changes. The paper must still report the
// old area when this runs, because the ratio is taken from it. With an old area of 0..400, an x of
// 100 gives 0.25; in a new area starting at 50 and 800 wide it becomes 250.
void TVqPaperPoint::UpDateFromVirtual(const TVqDXRect& client) {
  if (!FPaper) return;
  const TRect ca = FPaper->GetClientArea();
  const int32_t cw = ca.Right - ca.Left, ch = ca.Bottom - ca.Top;
  // An empty old area has no ratio to keep: the point stays where it is.
  if (cw == 0 || ch == 0) return;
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

// Defined here, where the renderer type held by FLocalRenderer is complete, as deleting through a
// unique_ptr requires.
TVqPaperPoints::~TVqPaperPoints() = default;

// The result is positive whatever the paper reports, which callers rely on because they divide by
// it.
float TVqPaperPoints::Zoom() const {
  const float z = FPaper ? FPaper->ZoomFactor() : 1.0f;
  return z > 0 ? z : 1.0f;
}

// Shapes on a paper share its renderer, which is switched over when the device differs. A shape
// without a paper creates its own on first use and keeps it.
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

// The members of o are distances from pos, not coordinates: without a paper, {25, 10, 25, 10}
// around (100, 100) gives 75..125 by 90..110.
TRect TVqPaperPoints::GetTransformedTextRect(D3DXVECTOR2 pos, const TRect& o) const {
  if (FPaper) return FPaper->GetTransformedTextRect(pos, o).ToRect();
  return TVqDXRect::Create(pos.x - o.Left, pos.y - o.Top, pos.x + o.Right, pos.y + o.Bottom).ToRect();
}

void TVqPaperPoints::SetScreenCursor(int32_t cursor) {
  if (FOwner) FOwner->SetScreenCursor(cursor);
}

// Refreshes the bound, its centre, the removal lock and the rotation centre in one pass. A shape
// without points keeps its previous values.
void TVqPaperPoints::CalculateBound() {
  if (FPoints.empty()) return;
  // Starts inverted, so the first point replaces all four sides.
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
  // Half the 64-bit difference is added to the lower side, so large coordinates do not overflow:
  // 10 and 21 give 15.
  FBoundCenter = {int32_t(b.Left + (int64_t(b.Right) - b.Left) / 2), int32_t(b.Top + (int64_t(b.Bottom) - b.Top) / 2)};
  // Exactly one point inside the inset rectangle: removing it would leave nothing to grab.
  FPointsOutSide = outside == FPoints.size() - 1;
  // The pivot stays fixed while rotating; recomputing it from rounded points would shift the angle
  // under the pointer. Otherwise it is the mean of the points, which can differ from the bound's
  // centre: (0, 0), (10, 0) and (10, 10) give (6, 3), not (5, 5).
  if (FMouseMode != 5) {
    const int64_t n = static_cast<int64_t>(FPoints.size());
    FRotationCenter = {int32_t(sx / n), int32_t(sy / n)};
  }
}

// The list owns the new point. The returned pointer stays valid as the list grows, because the
// list stores pointers and not the points themselves.
TVqPaperPoint* TVqPaperPoints::AddPoint(int32_t x, int32_t y, bool is_virtual) {
  if (is_virtual && FPaper && FPaper->CorrectDestWidth() > 0 && FPaper->CorrectSourceWidth() > 0) {
    // A zone stored for a picture of width S keeps its place in a picture of width D that shows
    // it centred.
    const int32_t s = FPaper->CorrectSourceWidth(), d = FPaper->CorrectDestWidth();
    const TPoint px = ConvertVirtualToScreen({x, y}, s);
    // Scales the distance from the middle: with S = 800 and D = 400, a pixel x of 600 lies 200
    // right of the centre and becomes 200 * 0.5 + 200 = 300. The pixel y is carried over
    // unchanged.
    const int32_t cx = RoundHalfEven((px.X - s / 2.0) * (double(d) / s) + d / 2.0);
    const TPoint v = ConvertScreenToVirtual({cx, px.Y}, d);
    // The values are virtual again at this point, so is_virtual still holds for the constructor
    // below.
    x = v.X;
    y = v.Y;
  }
  FPoints.push_back(std::make_unique<TVqPaperPoint>(FPaper, FOwner, x, y, is_virtual));
  TVqPaperPoint* p = FPoints.back().get();
  CalculateBound();
  return p;
}

// Drops the hover and selection pointers to the point before erase destroys it. The index is not
// checked, and the caller has to refresh the bound.
void TVqPaperPoints::RemovePointAt(int index) {
  TVqPaperPoint* p = FPoints[size_t(index)].get();
  for (TVqPaperPoint** ref : {&FPointedEdge, &FPointedPoint, &FSelectedEdge, &FSelectedPoint}) {
    if (*ref == p) *ref = nullptr;
  }
  FPoints.erase(FPoints.begin() + index);
}

void TVqPaperPoints::InsertPointAfter(int index, int32_t x, int32_t y) {
  // The index plus one places the point behind the given one; with the last index it is appended.
  // The coordinates are pixels.
  FPoints.insert(FPoints.begin() + index + 1, std::make_unique<TVqPaperPoint>(FPaper, FOwner, x, y, false));
}

// Needs an exact match of the pixel position and removes the first such point; duplicates further
// on stay.
void TVqPaperPoints::RemovePoint(int32_t x, int32_t y) {
  int index = -1;
  if (GetPointByCoord(x, y, index) == nullptr) return;
  RemovePointAt(index);
  CalculateBound();
}

// The range check shared by the index-based accessors below, which rely on it instead of testing
// the index themselves.
TVqPaperPoint* TVqPaperPoints::PointAt(int index) const {
  if (index < 0 || index >= GetPointCount()) RaiseListIndexError(index);
  return FPoints[size_t(index)].get();
}

void TVqPaperPoints::SetPoint(int index, int32_t x, int32_t y) { PointAt(index)->SetPoint(x, y); }

void TVqPaperPoints::Clear() {
  // Reset together with the list, because these pointers refer to points that the next line
  // destroys.
  FPointedEdge = FPointedPoint = FSelectedEdge = FSelectedPoint = nullptr;
  FPoints.clear();
}

D3DXVECTOR2 TVqPaperPoints::GetPointByIndex(int index) const { return PointAt(index)->Vector(); }
TPoint TVqPaperPoints::GetIntPointByIndex(int index) const { return PointAt(index)->Point(); }
TPoint TVqPaperPoints::GetVirtualPointByIndex(int index) const { return PointAt(index)->VirtualPoint(); }
TPoint TVqPaperPoints::GetOffsettedVirtualPointByIndex(int index, TPoint offset) const {
  return PointAt(index)->GetOffsettedVirtualPoint(offset);
}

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

// Wraps around, so the point after the last is the first, which closes the outline. A point that
// is not in this shape gives null.
TVqPaperPoint* TVqPaperPoints::GetNextPoint(const TVqPaperPoint* point) const {
  const int i = IndexOfPoint(point);
  return i < 0 ? nullptr : FPoints[(size_t(i) + 1) % FPoints.size()].get();
}

TVqPaperPoint* TVqPaperPoints::GetPrevPoint(const TVqPaperPoint* point) const {
  const int i = IndexOfPoint(point);
  // The size is added before subtracting 1 because the index is unsigned: index 0 of 4 becomes 3
  // instead of underflowing.
  return i < 0 ? nullptr : FPoints[(size_t(i) + FPoints.size() - 1) % FPoints.size()].get();
}

int TVqPaperPoints::GetIndex() const {
  if (!FPaper) return 0;
  const int i = FPaper->IndexOfObject(this);
  // A shape not yet on the paper reports the object count, the index it would get if it were
  // appended.
  return i < 0 ? FPaper->GetObjectCount() : i;
}

std::vector<TPoint> TVqPaperPoints::GetPointList(bool is_virtual) const {
  std::vector<TPoint> r;
  r.reserve(FPoints.size());
  for (const auto& p : FPoints) r.push_back(is_virtual ? p->VirtualPoint() : p->Point());
  return r;
}

void TVqPaperPoints::SetPointList(const std::vector<TPoint>& points, bool is_virtual) {
  Clear();
  for (const TPoint& p : points) AddPoint(p.X, p.Y, is_virtual);
}

// A maximum of 0 means no limit, so this is then false; with a minimum of 0 the next method is
// true.
bool TVqPaperPoints::IsReachMaxPointCount() const { return FMaxPointCount != 0 && GetPointCount() >= FMaxPointCount; }
bool TVqPaperPoints::IsReachMinPointCount() const { return FMinPointCount == 0 || GetPointCount() >= FMinPointCount; }

bool TVqPaperPoints::IsConcave() const {
  const size_t n = FPoints.size();
  for (size_t i = 0; i < n; ++i) {
    const D3DXVECTOR2 p = FPoints[i]->Vector();
    const D3DXVECTOR2 a = FPoints[(i + n - 1) % n]->Vector() - p, b = FPoints[(i + 1) % n]->Vector() - p;
    // The angle runs from the previous neighbour to the next one, in radians. The limit is about
    // 160 degrees, so a corner measured as 170 already counts although it is nearly straight.
    if (AngleBetween(a, b, true) > 2.7925267f) return true;
  }
  return false;
}

bool TVqPaperPoints::IsBaseSelected(int32_t x, int32_t y) const {
  // Fewer than three points enclose no area, so lines need their own hit test.
  if (!FVisible || !FEnabled || FPoints.size() < 3) return false;
  std::vector<D3DXVECTOR2> v;
  v.reserve(FPoints.size());
  for (const auto& p : FPoints) v.push_back(p->Vector());
  return PointInPoly(v, x, y);
}

bool TVqPaperPoints::IsSelected(int32_t x, int32_t y) { return IsBaseSelected(x, y); }

TVqPaperPoint* TVqPaperPoints::GetSelectedPoint(int32_t x, int32_t y) const {
  if (!FEnabled) return nullptr;
  // The grab area reaches 6/zoom from the point, twice as far as the drawn handle. Where two areas
  // overlap, the point earlier in the list wins.
  const float h = 6.0f / Zoom();
  for (const auto& p : FPoints) {
    if (PointInRect(HandleRect(p->Point(), h), x, y)) return p.get();
  }
  return nullptr;
}

// An edge is identified by its first point; the other end is GetNextPoint of it. The index wraps,
// so the edge from the last point back to the first is tested too.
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

bool TVqPaperPoints::IsRotationCenterSelected(int32_t x, int32_t y) const {
  if (!FEnabled) return false;
  const double d = Distance(FRotationCenter, TPoint{x, y});
  // Hits a ring, not a disc: at zoom 1 a distance of 3 counts, while 2 or 6 does not. Leaving out
  // the middle also ensures that the start direction of a rotation is not a zero vector.
  return d > 2.0 / Zoom() && d <= 5.0 / Zoom();
}

void TVqPaperPoints::SetCursor() {
  switch (FMouseMode) {
    case 0: SetScreenCursor(crDefault); break;
    case 1:
    case 3: SetScreenCursor(crSizeAll); break;
    case 2: SetScreenCursor(crDrag); break;
    default: break;
  }
}

bool TVqPaperPoints::IsPolygonOrTripWire() const {
  return dynamic_cast<const TVqPaperPolygon*>(this) != nullptr ||
         dynamic_cast<const TVqPaperTripWire*>(this) != nullptr;
}

// A right click during a drag cancels it; on an idle polygon or trip wire it removes the corner or
// splits the edge under the pointer. Other clicks look for something to drag, in the order point,
// edge, rotation centre, body.
void TVqPaperPoints::OnMouseDown(TVqMouseButton button, TShiftState, int32_t x, int32_t y) {
  if (!FEnabled) return;
  if (button == TVqMouseButton::mbRight && FMouseMode != 0) {
    switch (FMouseMode) {
      case 1:
        if (FSelectedPoint) FSelectedPoint->SetPoint(FStartDragPos.X, FStartDragPos.Y);
        break;
      case 2:
        if (FSelectedEdge) {
          FSelectedEdge->SetPoint(FStartDragPos.X, FStartDragPos.Y);
          // Moving an edge shifts both of its points, so both saved positions are needed to undo
          // it.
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
    // Cleared before CalculateBound, which would otherwise leave the rotation centre untouched
    // after a cancelled rotation.
    FMouseMode = 0;
    CalculateBound();
    return;
  }
  if (button == TVqMouseButton::mbRight && IsPolygonOrTripWire()) {
    TVqPaperPoint* point = GetSelectedPoint(x, y);
    const int minimum = dynamic_cast<const TVqPaperTripWire*>(this) != nullptr ? 2 : 3;
    // Requiring more than the minimum leaves at least 2 points for a trip wire and 3 for a
    // polygon. FPointsOutSide also blocks removal when a single point is left inside the inset
    // client area.
    if (point != nullptr && GetPointCount() > minimum && !FPointsOutSide) {
      RemovePointAt(IndexOfPoint(point));
      CalculateBound();
      return;
    }
    if (point == nullptr) {
      if (TVqPaperPoint* edge = GetSelectedEdge(x, y)) {
        // Inserting behind the edge's first point puts the new corner between its two ends:
        // splitting the edge from 1 to 2 makes it index 2.
        InsertPointAfter(IndexOfPoint(edge), x, y);
        return;
      }
    }
  }
  FMouseMode = 0;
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
  // Tested only while no point or edge was taken, and before the body, since the centre often lies
  // inside the shape and would otherwise start a move.
  if (FEnableRotate && FMouseMode == 0 && IsRotationCenterSelected(x, y)) {
    FMouseMode = 5;
    FRotate = 0;
    FStartDragPos = {x, y};
    // The direction from the centre to the grab point is the zero mark against which the moves
    // measure their angle.
    FStartRotateDir = {float(x - FRotationCenter.X), float(y - FRotationCenter.Y)};
  }
  if (FEnableMove && FMouseMode == 0 && IsSelected(x, y)) {
    FMouseMode = 3;
    FStartDragPos = {x, y};
  }
  FDragPos = FStartDragPos;
  if (FMouseMode == 3 || FMouseMode == 5) FDragPos = {x, y};
  // A click that grabs nothing deselects the shape.
  FSelected = FMouseMode != 0;
}

void TVqPaperPoints::OnMouseMove(TShiftState, int32_t x, int32_t y) {
  if (!FEnabled) return;
  switch (FMouseMode) {
    case 0: {
      FPointedEdge = GetSelectedEdge(x, y);
      FPointedPoint = GetSelectedPoint(x, y);
      const bool body = IsSelected(x, y);
      const bool rotation = FEnableRotate && IsRotationCenterSelected(x, y);
      if (!body && FPointedEdge == nullptr && FPointedPoint == nullptr && !rotation) return;
      if (body && FEnableMove) SetScreenCursor(crSizeAll);
      // Handle cursors appear on the paper's selected shape alone and replace the body cursor set
      // just before.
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
      // Uses the nearest point on the edge's line, so the edge moves at right angles to itself.
      // With an edge from (0, 0) to (100, 0) and the pointer at (30, 12), q is (30, 0) and the
      // shift is (0, 12).
      const D3DXVECTOR2 q = ClosestPointOnLine(FSelectedEdge->Vector(), end->Vector(), {float(x), float(y)});
      const TPoint d{x - RoundHalfEven(q.x), y - RoundHalfEven(q.y)};
      const TRect client = FOwner ? FOwner->GetClientRect() : TRect{};
      // Both ends must stay inside the client area or neither moves, which keeps the edge's length
      // and direction.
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
      const TPoint d{x - FDragPos.X, y - FDragPos.Y};
      // A refused move leaves FDragPos alone, so the shape catches up with the pointer once it
      // returns to an allowed place.
      if (!MoveAllowed(d)) break;
      for (auto& p : FPoints) p->OffsetPoint(d.X, d.Y);
      FDragPos = {x, y};
      CalculateBound();
      break;
    }
    case 5: {
      const D3DXVECTOR2 v{float(x - FRotationCenter.X), float(y - FRotationCenter.Y)};
      // The full angle since the grab, not the step since the last move; this fits Transform,
      // which starts from the original positions.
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

void TVqPaperPoints::OnMouseUp(TVqMouseButton, TShiftState, int32_t, int32_t) {
  if (!FEnabled) return;
  if (FMouseMode == 5) {
    // Until now the originals held the positions from before the rotation, ready for a cancel;
    // releasing the button makes the turned ones permanent.
    for (auto& p : FPoints) p->SetCurrentAsOriginal();
  }
  // The mode is cleared first so that CalculateBound computes the rotation centre anew.
  FMouseMode = 0;
  CalculateBound();
}

// Tests the whole bound after the shift, so FBound must be current. With a client area 640 wide
// and a right side at 650, a shift of 5 passes and one of 15 is refused.
bool TVqPaperPoints::MoveAllowed(TPoint offset) const {
  if (!FPaper || !FPaper->HoldObjectsInsideClientArea) return true;
  // The bound may leave the client area by 20 pixels at most.
  const TRect ca = FPaper->GetClientArea();
  const TVqDXRect allowed = TVqDXRect::Create(ca.Left - 20.0f, ca.Top - 20.0f, ca.Right + 20.0f, ca.Bottom + 20.0f);
  const TVqDXRect moved = TVqDXRect::Create(float(FBound.Left + offset.X), float(FBound.Top + offset.Y),
                                            float(FBound.Right + offset.X), float(FBound.Bottom + offset.Y));
  return allowed.IsBoundRect(moved);
}

// All or nothing: a shift that would leave the allowed area is dropped, not shortened.
void TVqPaperPoints::OffsetObject(TPoint offset) {
  if (!MoveAllowed(offset)) return;
  for (auto& p : FPoints) p->OffsetPoint(offset.X, offset.Y);
  CalculateBound();
}

void TVqPaperPoints::DoImageAspectChange() {
  for (auto& p : FPoints) p->DoImageAspectChange();
  CalculateBound();
}

void TVqPaperPoints::DrawPoints(TVqDirectX& directx) {
  if (!FEnabled) return;
  directx.SetTexture(-1);
  directx.SetAlphaTest(false);
  directx.SetAlphaBlend(false);
  TVqDirectXObjectRenderer& r = Renderer(directx);
  for (const auto& p : FPoints) r.RenderTexturedRect(p->GetDrawRect(Zoom()), 0xFF0000FFu);
  // The radius equals the outer limit in IsRotationCenterSelected, so the drawn circle shows how
  // far the grab area reaches.
  if (FEnableRotate) r.RenderCircle(FRotationCenter, 5.0f / Zoom(), 0xFFFF0000u, 1.0f, false, 0);
}

// Call this before the paper takes over the new area, because the points read the old one from the
// paper.
void TVqPaperPoints::ReScaleObject(const TVqDXRect& area) {
  for (auto& p : FPoints) p->UpDateFromVirtual(area);
  CalculateBound();
}

}  // namespace vq
