/*
 * Edits, draws and stores an upright rectangle kept as four points of the base's list. FCorners
 * refers to those points by place: 0 left top, 1 right top, 2 right bottom, 3 left bottom. The
 * base handles the mouse first, then OnMouseMove renames corners that have crossed and pulls the
 * neighbours of the dragged one into line. A rectangle tied to a line keeps its place there in
 * PosOnLine, and Draw moves it to that place before painting. A load may add no corners, so
 * methods that touch them test HasCorners first.
 */
#include "client_library/drawing/paper_rectangle.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "client_library/drawing/object_renderer.h"
#include "client_library/drawing/paper_geometry.h"
#include "client_library/drawing/paper_tripwire.h"
#include "video/geometry/rect_geometry.h"

namespace vq {

// ---- TVqPaperRectangle -------------------------------------------------------------------------

TVqPaperRectangle::TVqPaperRectangle(IVqPaperOwner* owner, TVqVirtualPaper* paper, int32_t x, int32_t y,
                                     int32_t x1, int32_t y1, bool is_virtual)
    : TVqPaperPoints(owner, paper, true, true, true, false), PosOnLine(std::numeric_limits<double>::quiet_NaN()) {
  // PosOnLine starts as NaN, meaning no place on a line is known yet, and Draw does not slide the
  // rectangle until one is measured.
  AddCorners(x, y, x1, y1, is_virtual);
}

TVqPaperRectangle::TVqPaperRectangle(IVqPaperOwner* owner, TVqVirtualPaper* paper, const IVqDataPtr& data,
                                     bool is_virtual)
    : TVqPaperPoints(owner, paper, true, true, true, false), PosOnLine(std::numeric_limits<double>::quiet_NaN()) {
  LoadFromVqData(data, is_virtual);
}

TVqPaperRectangle::TVqPaperRectangle(IVqPaperOwner* owner, TVqVirtualPaper* paper, const IVqDataPtr& data)
    : TVqPaperPoints(owner, paper, true, true, true, false), PosOnLine(std::numeric_limits<double>::quiet_NaN()) {
  // This form has no pixel variant: its numbers are read as virtual coordinates, as
  // SaveCoordsToArrayVqData writes them.
  LoadCoordsFromArrayVqData(data);
}

// Adds the points in order round the rectangle, so list neighbours share a side, which OnMouseMove
// relies on. FCorners only points into the list that owns them. A second call would append four
// more points and refer to those.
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

// With left 10 and right 50, SetLeft(20) gives d = 10 and moves corners 0 and 3 to 20. With
// SymetricScale, corners 1 and 2 also move by -10 to 40, so the middle stays at 30.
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
  // Measured once before any move, since after the first shift the same difference would be 0.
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

// Places all four corners outright, so SymetricScale has no part here. Halves round to the even
// number: 2.5 gives 2 and 3.5 gives 4.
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

// The place is measured at once, so the next Draw starts from where the rectangle stands. Null
// unties it: PosOnLine keeps its last value, but Draw and OnMouseMove test the line first.
void TVqPaperRectangle::SetMovingLine(TVqPaperTripWire* line) {
  FMovingLine = line;
  UpdatePosOnLine();
}

// Only the line's first two points count. With no line or a shorter one the last place is kept.
// The measure uses FBoundCenter, so the bound must be current.
void TVqPaperRectangle::UpdatePosOnLine() {
  if (!FMovingLine || FMovingLine->GetPointCount() < 2) return;
  const D3DXVECTOR2 c = PointToVector(FBoundCenter);
  PosOnLine = ClosestPointOnLine_Percent(FMovingLine->GetPointByIndex(0), FMovingLine->GetPointByIndex(1), c);
}

// Two opposite corners are enough, as AddCorners derives the other two. Without corners the
// document is empty, and LoadFromVqData then adds none either.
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

void TVqPaperRectangle::LoadFromVqData(const IVqDataPtr& data, bool is_virtual) {
  if (!data) return;
  const int32_t l = data->ReadInteger("Left", 0), t = data->ReadInteger("Top", 0), r = data->ReadInteger("Right", 0),
                b = data->ReadInteger("Bottom", 0);
  // A rectangle without width or height is not added, which also covers an empty document, where
  // all four values read as 0.
  if (l != r && t != b) AddCorners(l, t, r, b, is_virtual);
}

// Unlike LoadFromVqData this has no test for an empty area: a document without the items gives
// four corners at virtual (0, 0). Null data adds nothing.
void TVqPaperRectangle::LoadCoordsFromArrayVqData(const IVqDataPtr& data) {
  if (!data) return;
  AddCorners(data->ReadInteger("X0", 0), data->ReadInteger("Y0", 0), data->ReadInteger("X1", 0),
             data->ReadInteger("Y1", 0), true);
}

void TVqPaperRectangle::OnMouseDown(TVqMouseButton button, TShiftState shift, int32_t x, int32_t y) {
  TVqPaperPoints::OnMouseDown(button, shift, x, y);
  // The centre at the press is what a symmetric resize holds on to during the drag.
  FPrevCenter = PointToVector(FBoundCenter);
}

void TVqPaperRectangle::OnMouseMove(TShiftState shift, int32_t x, int32_t y) {
  TVqPaperPoints::OnMouseMove(shift, x, y);
  if (!HasCorners()) return;
  // When a drag carries one side past the other, only the references in FCorners trade places. The
  // point list keeps its order, so the dragged point stays the same object with the same index.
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
    // By list order, points 0 and 2 share x with the previous point and y with the next, and
    // points 1 and 3 the reverse. Dragging point 0 to (20, 30) gives point 3 the x 20 and point 1
    // the y 30.
    if (i == 0 || i == 2) {
      prev->SetPoint(FSelectedPoint->X(), prev->Y());
      next->SetPoint(next->X(), FSelectedPoint->Y());
    } else {
      prev->SetPoint(prev->X(), FSelectedPoint->Y());
      next->SetPoint(FSelectedPoint->X(), next->Y());
    }
    // The neighbours moved after the base's handler ran, and the symmetric step below needs the
    // new centre.
    CalculateBound();
  }
  if (SymetricScale && (FMouseMode == 1 || FMouseMode == 2)) {
    // Shifts the whole rectangle so that its centre returns to where it was at the press. If 100
    // to 200 is dragged out to 220, the centre goes from 150 to 160, and an offset of -10 gives 90
    // to 210, so both sides grow by 10.
    const D3DXVECTOR2 d = FPrevCenter - PointToVector(FBoundCenter);
    OffsetObject(VectorToPoint(d));
  }
  if (FMovingLine && FMovingLine->GetPointCount() >= 2 && FMouseMode == 3) {
    // During a move the place follows the mouse, not the rectangle's centre, and Draw then brings
    // the rectangle there.
    PosOnLine = ClosestPointOnLine_Percent(FMovingLine->GetPointByIndex(0), FMovingLine->GetPointByIndex(1),
                                           {float(x), float(y)});
  }
}

void TVqPaperRectangle::Draw(TVqDirectX& directx, const TRect&, bool selected) {
  if (!FVisible || !FEnabled || !HasCorners()) return;
  directx.SetTexture(-1);
  directx.SetAlphaTest(false);
  directx.SetAlphaBlend(true);
  if (FMovingLine && FMovingLine->GetPointCount() >= 2 && !std::isnan(PosOnLine)) {
    const D3DXVECTOR2 a = FMovingLine->GetPointByIndex(0), b = FMovingLine->GetPointByIndex(1);
    // PosOnLine is a share of the line, not a percentage: on a line from (0, 0) to (200, 0), 0.25
    // gives the target (50, 0).
    const D3DXVECTOR2 target = a + VecScale(b - a, PosOnLine);
    OffsetObject(VectorToPoint(target - PointToVector(FBoundCenter)));
    // Measured again from the centre actually reached, as the offset is in whole pixels and may
    // differ from the target.
    UpdatePosOnLine();
  }
  // Read only after the slide above, so the fill, the border and the name use the new position.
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

}  // namespace vq
