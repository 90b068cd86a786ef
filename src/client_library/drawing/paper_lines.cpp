/*
 * Builds, hit-tests, drags, draws and stores two-point shapes on top of TVqPaperPoints. The base
 * class owns the points, and FStart and FEnd are borrowed pointers into its list, which stay null
 * when a line is loaded from a document with too few items. Drags run through FMouseMode:
 * mouse-down picks a mode, mouse-move acts on it and mouse-up sets it back to 0. The thresholded
 * direction also keeps its main vector and two arms as offsets from the start point, so its hit
 * test must run first to tell a drag which of them to turn.
 */
#include "client_library/drawing/paper_lines.h"

#include <algorithm>
#include <cmath>

#include "client_library/drawing/object_renderer.h"
#include "client_library/drawing/paper_geometry.h"
#include "client_library/drawing/virtual_paper.h"
#include "video/geometry/rect_geometry.h"
#include "video/geometry/vector_geometry.h"

namespace vq {

// ---- TVqPaperLine ------------------------------------------------------------------------------

TVqPaperLine::TVqPaperLine(IVqPaperOwner* owner, TVqVirtualPaper* paper, int32_t x, int32_t y, int32_t x1,
                           int32_t y1, bool is_virtual)
    : TVqPaperPoints(owner, paper, true, true, false, false) {
  // The start must be added before the end: saving in virtual coordinates reads them back as index
  // 0 and 1 of the point list.
  FStart = AddPoint(x, y, is_virtual);
  FEnd = AddPoint(x1, y1, is_virtual);
}

TVqPaperLine::TVqPaperLine(IVqPaperOwner* owner, TVqVirtualPaper* paper, const IVqDataPtr& data, bool is_virtual)
    : TVqPaperPoints(owner, paper, true, true, false, false) {
  // A document that is null or has fewer than two items leaves the line without ends, which
  // HasEnds then reports to the drawing, hit-test and save paths.
  LoadFromVqData(data, is_virtual);
}

// Measured between the current pixel positions, so it follows a drag; a line without ends has
// length 0.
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

// The tolerance of 3 is in paper pixels and is not divided by the zoom, unlike the edge test of
// the base class.
bool TVqPaperLine::IsSelected(int32_t x, int32_t y) {
  return FEnabled && HasEnds() && CheckPointInLine(FStart->Vector(), FEnd->Vector(), 3, x, y);
}

void TVqPaperLine::Draw(TVqDirectX& directx, const TRect&, bool selected) {
  if (!FEnabled || !HasEnds()) return;
  directx.SetTexture(-1);
  directx.SetAlphaTest(false);
  directx.SetAlphaBlend(true);
  // The width is divided by the zoom, so a view enlarged 4 times passes 0.5 instead of 2.
  Renderer(directx).RenderLine(FStart->Vector(), FEnd->Vector(), FColor, FBorderColor, 2.0f / Zoom());
  // The handles come after the line so that they lie on top of it.
  if (selected) DrawPoints(directx);
}

// Writes the start as item 0 and the end as item 1, the order LoadFromVqData expects. A line
// without ends gives an empty document, which loading ignores because its count is below 2.
IVqDataPtr TVqPaperLine::SaveToVqData(bool is_virtual) const {
  IVqDataPtr d = CreateVqData();
  if (!HasEnds()) return d;
  AddPaperXY(d, is_virtual ? GetVirtualPointByIndex(0) : FStart->Point());
  AddPaperXY(d, is_virtual ? GetVirtualPointByIndex(1) : FEnd->Point());
  return d;
}

void TVqPaperLine::LoadFromVqData(const IVqDataPtr& data, bool is_virtual) {
  // The check comes before the first change, so a short document leaves the present ends as they
  // are.
  if (!data || data->GetCount() < 2) return;
  const TPoint s = ReadPaperXY(data->ReadVqData(0), "X", "Y");
  const TPoint e = ReadPaperXY(data->ReadVqData(1), "X", "Y");
  FStart = AddPoint(s.X, s.Y, is_virtual);
  FEnd = AddPoint(e.X, e.Y, is_virtual);
}

// ---- TVqPaperDirection -------------------------------------------------------------------------

D3DXVECTOR2 TVqPaperDirection::GetDirection() const { return GetPointByIndex(1) - GetPointByIndex(0); }

// Moves the end to the given pixel and keeps the start fixed. With the start at (10, 10) and the
// target (40, 50), d is (30, 40) and the end lands on (40, 50).
void TVqPaperDirection::SetEndByCoord(int32_t x, int32_t y) {
  if (!HasEnds()) return;
  const D3DXVECTOR2 d = D3DXVECTOR2{float(x), float(y)} - FStart->Vector();
  // A target on the start itself would give a vector without direction, so the old end stays.
  if (VecLength(d) < 0.001) return;
  FDir = d;
  FEnd->SetPoint(RoundHalfEven(FStart->X() + d.x), RoundHalfEven(FStart->Y() + d.y));
}

void TVqPaperDirection::Draw(TVqDirectX& directx, const TRect&, bool selected) {
  if (!FEnabled || !HasEnds()) return;
  directx.SetTexture(-1);
  directx.SetAlphaTest(false);
  directx.SetAlphaBlend(true);
  // The arrow size comes from the paper, or is 2 for a shape without one, and is then scaled down
  // by the zoom.
  const float size = FPaper ? FPaper->DefaultDirectionSize : 2.0f;
  Renderer(directx).RenderDirection(FStart->Vector(), FEnd->Vector(), FColor, FBorderColor, size / Zoom());
  if (selected) DrawPoints(directx);
}

// Lets the base class carry out the move first and then checks the result, so the length rule
// covers dragging an end as well as mode 4.
void TVqPaperDirection::OnMouseMove(TShiftState shift, int32_t x, int32_t y) {
  if (!HasEnds()) return TVqPaperPoints::OnMouseMove(shift, x, y);
  // Copies are taken because the base handler changes the points in place; the undo below needs
  // the positions from before the move. The mouse mode survives the undo, so a dragged end follows
  // the pointer again once it is far enough away.
  const TPoint s = FStart->Point(), e = FEnd->Point();
  TVqPaperPoints::OnMouseMove(shift, x, y);
  if (FMouseMode == 0 && IsSelected(x, y)) SetScreenCursor(crSizeAll);
  if (FMouseMode == 4) SetEndByCoord(x, y);
  // A direction shorter than 20 pixels has no readable arrow: the move is undone.
  if (Distance(FStart->Point(), FEnd->Point()) < 20) {
    FStart->SetPoint(s.X, s.Y);
    FEnd->SetPoint(e.X, e.Y);
  }
}

// ---- TVqPaperThresholdDirection ----------------------------------------------------------------

namespace {

constexpr double kPi = 3.14159265358979323846;

// The clockwise-as-seen angle of v from (1, 0) in screen coordinates.
double ScreenAngle(D3DXVECTOR2 v) { return AngleBetween(v, {1, 0}, true); }

// Gives the crossing point when LineIntRect reports one, otherwise the unchanged end. An arrow
// whose tip lies outside the target is thus drawn with its tip at the border.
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
  // The base line starts out vertical with the wanted length; the two setters below then replace
  // its end and fill in the arms. The direction has to be set before the threshold, because the
  // arms are computed from FDir.
  FEnableMove = true;
  SetDirectionInDegress(dir_in_degree);
  SetDirectionTresholdInDegress(threshold_in_degree);
}

// The arguments are swapped compared with ScreenAngle, so the angle grows counterclockwise as
// seen, matching the minus sign in SetDirectionInDegress.
double TVqPaperThresholdDirection::GetDirectionInDegress() const {
  return AngleBetween({1, 0}, FDir, true) * 180.0 / kPi;
}

// Turns the main direction and moves the end point but leaves both arms where they were; call
// SetDirectionTresholdInDegress afterwards to place them around the new direction.
void TVqPaperThresholdDirection::SetDirectionInDegress(double degrees) {
  const double a = degrees * kPi / 180.0;
  // Screen y grows downwards, hence the negated sine: 90 degrees with length 100 gives (0, -100),
  // an end straight above the start.
  FDir = {float(std::cos(a) * FLength), float(-std::sin(a) * FLength)};
  FEnd->SetPoint(RoundHalfEven(FStart->X() + FDir.x), RoundHalfEven(FStart->Y() + FDir.y));
}

// Measured on arm A alone, since arm B is kept as its mirror image.
double TVqPaperThresholdDirection::GetDirectionTresholdInDegress() const {
  return AngleBetween(FDir, FTresholdDirA, false) * 180.0 / kPi;
}

// Places the arms at equal angles on both sides of the main direction, at 0.8 of its length. For
// length 100, direction 0 and threshold 30, arm A becomes about (69.3, 40) and arm B (69.3, -40).
void TVqPaperThresholdDirection::SetDirectionTresholdInDegress(double degrees) {
  const double t = degrees * kPi / 180.0, alpha = ScreenAngle(FDir), l = 0.8 * FLength;
  FTresholdDirA = {float(std::cos(alpha + t) * l), float(std::sin(alpha + t) * l)};
  FTresholdDirB = {float(std::cos(alpha - t) * l), float(std::sin(alpha - t) * l)};
}

// Besides answering, it records the part that was hit in FSelectedDir, which SetDirByCoord later
// uses to decide what to turn. A disabled shape returns early and keeps the old record.
bool TVqPaperThresholdDirection::IsSelected(int32_t x, int32_t y) {
  if (!FEnabled) return false;
  const D3DXVECTOR2 s = FStart->Vector();
  // The arms are tested before the main direction, so where they meet near the start an arm wins.
  // Hidden arms cannot be hit.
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

// Replaces the base handler entirely. The start handle moves the whole shape with either button;
// elsewhere on the shape the left button starts turning the part that IsSelected has just
// recorded.
void TVqPaperThresholdDirection::OnMouseDown(TVqMouseButton button, TShiftState, int32_t x, int32_t y) {
  if (!IsSelected(x, y)) {
    FMouseMode = 0;
    return;
  }
  FSelected = true;
  if (PointInRect(FStart->BoundRect(), x, y)) {
    FMouseMode = 3;
    // The base class moves by the distance from FDragPos, so without this the first move would
    // jump.
    FDragPos = {x, y};
  } else if (button == TVqMouseButton::mbLeft) {
    FMouseMode = 4;
  }
}

// During a turn (mode 4) the hit test is not repeated, so the part chosen at mouse-down stays
// chosen even when the pointer crosses another arm.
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
  // The base handler returns early for a disabled shape, so the mode is also cleared here to end a
  // drag in that case.
  FMouseMode = 0;
}

// Shortens the arm just set to 0.8 of its length and mirrors it across the main direction to get
// the other arm. With start (0, 0), end (100, 0) and arm (60, 80), the arm becomes (48, 64), its
// foot q is (48, 0) and the other arm is (48, -64).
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

// Turns the part recorded by the last hit test towards the pointer; the pointer's distance does
// not matter. With length 100 and the pointer (30, 40) from the start, v is scaled by 100/50 to
// (60, 80).
void TVqPaperThresholdDirection::SetDirByCoord(int32_t x, int32_t y) {
  D3DXVECTOR2 v = D3DXVECTOR2{float(x), float(y)} - FStart->Vector();
  const double len = VecLength(v);
  if (len < 0.001) return;
  v = VecScale(v, FLength / len);
  switch (FSelectedDir) {
    case TVqSelectedDir::sdMain: {
      // Both angles are taken before FDir is overwritten, as the arms turn by their difference:
      // from 0 to 30 degrees, an arm at 20 goes to 50.
      const double old_a = ScreenAngle(FDir), new_a = ScreenAngle(v);
      FDir = v;
      FEnd->SetPoint(RoundHalfEven(FStart->X() + v.x), RoundHalfEven(FStart->Y() + v.y));
      const double beta = ScreenAngle(FTresholdDirA) + new_a - old_a;
      // The arm is rebuilt at full length because SetTresholdVector shortens it again; reusing the
      // stored 0.8 arm would shrink it to 0.64.
      FTresholdDirA = {float(std::cos(beta) * FLength), float(std::sin(beta) * FLength)};
      SetTresholdVector(true);
      break;
    }
    case TVqSelectedDir::sdTreshA:
      // An arm may open to 90 degrees at most. Beyond that both arms are set to 90 on their own
      // sides, and the return skips the mirroring, which is already done.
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

// The selected flag is ignored: the start handle is drawn whenever the shape is enabled. The arms
// go first so that the main arrow covers them near the start.
void TVqPaperThresholdDirection::Draw(TVqDirectX& directx, const TRect& target, bool) {
  if (!FEnabled) return;
  directx.SetTexture(-1);
  directx.SetAlphaTest(false);
  directx.SetAlphaBlend(true);
  TVqDirectXObjectRenderer& r = Renderer(directx);
  const D3DXVECTOR2 s = FStart->Vector();
  if (FShowTreshold) {
    for (const D3DXVECTOR2& arm : {FTresholdDirA, FTresholdDirB})
      r.RenderDirection(s, CutAtRect(target, s, s + arm), 0x800000C8u, 0xFF0000FFu, FTresholdWidth / Zoom());
  }
  r.RenderDirection(s, CutAtRect(target, s, FEnd->Vector()), 0x80C80000u, 0xFFFF0000u, FMainWidth / Zoom());
  directx.SetAlphaBlend(false);
  r.RenderTexturedRect(FStart->GetDrawRect(Zoom()), 0xFF0000FFu);
  const auto label = [&](double degrees, D3DXVECTOR2 pos) {
    char text[32];
    std::snprintf(text, sizeof text, "%.0f\xC2\xB0", degrees);
    directx.RenderText(text, GetTransformedTextRect(pos, {25, 10, 25, 10}), 5, true, false);
  };
  // The direction label sits beyond the tip and the threshold label behind the start, each by 0.2
  // of the main vector divided by the zoom: 20 pixels for length 100 at zoom 1.
  label(GetDirectionInDegress(), FEnd->Vector() + VecScale(FDir, 0.2 / Zoom()));
  if (FShowTreshold) label(GetDirectionTresholdInDegress(), s - VecScale(FDir, 0.2 / Zoom()));
  r.SetFVF();
}

}  // namespace vq
