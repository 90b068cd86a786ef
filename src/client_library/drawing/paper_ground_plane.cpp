/*
 * Models a ground plane seen in perspective as a four-cornered shape: a start rung and an end rung
 * joined by two rails, A and B. Bands lie across the rails; each stores its centre as a fraction
 * of each rail and takes its edges from the rungs' vanishing point. Mouse presses pick a part in
 * FSelectedPart, moves shift corners or bands, and UpDateCalibrationLine then realigns the bands
 * with the changed rails. The calibrator subclass adds two draggable height vectors and tries
 * their handles before passing events to the base shape. The corner pointers are cached, so
 * AssignCorners must follow a rebuild of the point list.
 */
#include "client_library/drawing/paper_ground_plane.h"

#include <algorithm>
#include <cmath>

#include "client_library/drawing/even_odd_fill.h"
#include "client_library/drawing/finally.h"
#include "client_library/drawing/paper_geometry.h"
#include "client_library/drawing/virtual_paper.h"
#include "client_library/drawing/object_renderer.h"
#include "video/geometry/rect_geometry.h"
#include "video/geometry/vector_geometry.h"
#include "video/geometry/virtual_coords.h"

namespace vq {

namespace {

D3DXVECTOR2 Mid(D3DXVECTOR2 a, D3DXVECTOR2 b) { return GetLineCenter(a, b); }

std::vector<TPoint> Rounded(std::initializer_list<D3DXVECTOR2> v) {
  std::vector<TPoint> r;
  for (const D3DXVECTOR2& p : v) r.push_back(VectorToPoint(p));
  return r;
}

TRect HandleOf(const TVqDXRect& r) { return r.ToRect(); }

// The point on R's rail (towards S) whose perpendicular distance from the rung's line is
// `width`; along the rung's normal when the rail runs along the rung.
TPoint GetCounterBandPoint(D3DXVECTOR2 q, D3DXVECTOR2 r, D3DXVECTOR2 s, D3DXVECTOR2 v, int32_t width) {
  // A step of width / sin(theta) along the rail moves width away from the rung. With width 20, a
  // rail of 200 and a right angle the factor is 20 / 200 = 0.1; at 30 degrees the step is 40 and
  // the factor 0.2.
  const double theta = AngleBetween(q - r, s - r, false);
  const double rail = Distance(r, s);
  if (std::fabs(theta) > 0.0001 && rail > 0) return VectorToPoint(r + VecScale(s - r, width / (std::sin(theta) * rail)));
  const D3DXVECTOR2 p{v.y, -v.x};
  const double len = VecLength(p);
  if (len <= 0.0001) return {};
  // Without a usable rail angle the point goes straight off the rung's normal, by at least one
  // pixel so that the band keeps some depth. A rung of no length has no normal and gives (0, 0)
  // above.
  return VectorToPoint(r + VecScale(p, std::max(width, 1) / len));
}

}  // namespace

// ---- TVqCalibrationObject ----------------------------------------------------------------------

TVqCalibrationObject::TVqCalibrationObject(TVqPaperPerspctivedDirection* direction, std::string name,
                                           bool can_resize, bool show_name)
    : FName(std::move(name)), FShowName(show_name), FCanResize(can_resize), FDirection(direction) {}

// The vanishing point is where the lines through the start and end rungs meet. VecInt returns
// false when there is no crossing, which VanishingFor handles for its callers.
bool TVqCalibrationObject::GetVanishingPoint(D3DXVECTOR2& v) const {
  return VecInt(FDirection->StartA(), FDirection->StartB(), FDirection->EndA(), FDirection->EndB(), v);
}

D3DXVECTOR2 TVqCalibrationObject::VanishingFor(D3DXVECTOR2 p) const {
  D3DXVECTOR2 v;
  if (GetVanishingPoint(v)) return v;
  // With parallel rungs there is no meeting point, so p is shifted by the start rung's direction.
  // The line from p to the result then runs parallel to the rungs, and callers can treat both
  // cases as a line through two points.
  return p + (FDirection->StartA() - FDirection->StartB());
}

// Builds the band's corners from the two rail fractions and the half width. Corners 0 and 3 are
// one edge on rails A and B, corners 1 and 2 the other. Without an end rung the result is all
// zeros and the centre outputs are left untouched.
TCounterPolygonDouble TVqCalibrationObject::GetPolygon(D3DXVECTOR2* center_start, D3DXVECTOR2* center_end) const {
  TCounterPolygonDouble r{};
  if (!FDirection->HasEndRung()) return r;
  const D3DXVECTOR2 sa = FDirection->StartA(), sb = FDirection->StartB(), ea = FDirection->EndA(),
                    eb = FDirection->EndB();
  const D3DXVECTOR2 pb = sb + VecScale(eb - sb, FPercentB);
  const D3DXVECTOR2 pa = sa + VecScale(ea - sa, FPercentA);
  if (center_start) *center_start = pa;
  if (center_end) *center_end = pb;
  const D3DXVECTOR2 c = Mid(pa, pb), d = pb - pa;
  // The offset is perpendicular to the centre line. For centres (0, 50) and (100, 50) with
  // distance 10 it is (0, 10), so with level rungs and upright rails one edge runs at y = 60 and
  // the other at y = 40. The same distance serves both edges.
  const D3DXVECTOR2 n = VecScale(VecNormalize({-d.y, d.x}), FDistanceTop);
  const auto edge = [&](D3DXVECTOR2 through, D3DXVECTOR2& on_a, D3DXVECTOR2& on_b) {
    const D3DXVECTOR2 v = VanishingFor(through);
    // An edge running along a rail has no crossing with it: the corner stays at the edge's point.
    if (!VecInt(through, v, sa, ea, on_a)) on_a = through;
    if (!VecInt(through, v, sb, eb, on_b)) on_b = through;
  };
  edge(c + n, r[0], r[3]);
  edge(c - n, r[1], r[2]);
  return r;
}

// Checks that the corners lie strictly between the rail ends and, if not, adjusts the band. It
// returns true just when nothing had to change; after a correction it returns false, even if the
// band now fits.
bool TVqCalibrationObject::FitIntoRails() {
  const TCounterPolygonDouble p = GetPolygon();
  const D3DXVECTOR2 sa = FDirection->StartA(), sb = FDirection->StartB(), ea = FDirection->EndA(),
                    eb = FDirection->EndB();
  double f[4];
  // The corners are measured against their own rail: 0 and 1 on rail A, 2 and 3 on rail B. A value
  // of exactly 0 or 1 counts as outside.
  f[0] = GetPrecOfLine(sa, ea, p[0]);
  f[1] = GetPrecOfLine(sa, ea, p[1]);
  f[2] = GetPrecOfLine(sb, eb, p[2]);
  f[3] = GetPrecOfLine(sb, eb, p[3]);
  int outside = 0, highest = -1;
  for (int i = 0; i < 4; ++i) {
    if (f[i] <= 0 || f[i] >= 1) {
      ++outside;
      highest = i;
    }
  }
  if (outside == 0) return true;
  // When no corner is inside, moving the band can't help, so its half width becomes the distance
  // from the centre to the start rung, measured along the centre line's normal.
  if (outside == 4) {
    D3DXVECTOR2 pa, pb;
    GetPolygon(&pa, &pb);
    const D3DXVECTOR2 m = Mid(pa, pb), d = pb - pa;
    D3DXVECTOR2 x;
    if (VecInt(m, m + D3DXVECTOR2{-d.y, d.x}, sa, sb, x)) FDistanceTop = FDistanceBottom = Distance(x, m);
    return false;
  }
  // The highest-numbered outside corner picks the edge to shift back. If f[0] is 1.05 and f[3] is
  // 1.02, the fractions drop by 0.05 and 0.02, which brings that edge to the rail ends.
  if (highest == 0 || highest == 3) {
    FPercentA += 1 - f[0];
    FPercentB += 1 - f[3];
  } else {
    // For the other edge the fraction itself is taken off: f[1] = -0.04 raises FPercentA by 0.04,
    // so the edge lands near the start of the rail.
    FPercentA -= f[1];
    FPercentB -= f[2];
  }
  return false;
}

// Tries a fraction by storing it, running FitIntoRails and putting the previous value back. The
// restored value is that of the tested rail; what FitIntoRails changed on the other rail or in the
// width stays.
bool TVqCalibrationObject::CheckPercent(double x, bool is_a) {
  double& target = is_a ? FPercentA : FPercentB;
  const double previous = target;
  target = x;
  bool ok = false;
  {
    // The inner block ends before the return, so the old fraction is back in place by the time the
    // setters below decide whether to store the new one.
    Finally back([&] { (is_a ? FPercentA : FPercentB) = previous; });
    ok = FitIntoRails();
  }
  return ok;
}

void TVqCalibrationObject::SetPercentA(double x) {
  // A value is taken when the band fits with it and it lies strictly between 0 and 1; otherwise
  // the stored fraction stays as it was.
  if (CheckPercent(x, true) && x > 0 && x < 1) FPercentA = x;
}

void TVqCalibrationObject::SetPercentB(double x) {
  if (CheckPercent(x, false) && x > 0 && x < 1) FPercentB = x;
}

// Places the centre on rail A where the line through p and v crosses it. A crossing 50 along a
// rail of 200 becomes 0.25. A rail of zero length or a line without a crossing changes nothing.
void TVqCalibrationObject::SetPercentAFromLine(D3DXVECTOR2 v, D3DXVECTOR2 p) {
  const D3DXVECTOR2 sa = FDirection->StartA(), ea = FDirection->EndA();
  D3DXVECTOR2 x;
  const double rail = Distance(sa, ea);
  if (rail > 0 && VecInt(p, v, sa, ea, x)) SetPercentA(Distance(sa, x) / rail);
}

void TVqCalibrationObject::SetPercentBFromLine(D3DXVECTOR2 v, D3DXVECTOR2 p) {
  const D3DXVECTOR2 sb = FDirection->StartB(), eb = FDirection->EndB();
  D3DXVECTOR2 x;
  const double rail = Distance(sb, eb);
  if (rail > 0 && VecInt(p, v, sb, eb, x)) SetPercentB(Distance(sb, x) / rail);
}

// Recomputes the A side from the B side: the line from B's centre to the vanishing point is cut
// with rail A. Use it after rail A has moved, so that the centre line follows the perspective
// again; UpDateB is the mirror case.
void TVqCalibrationObject::UpDateA() {
  D3DXVECTOR2 pa, pb;
  GetPolygon(&pa, &pb);
  SetPercentAFromLine(VanishingFor(pb), pb);
}

void TVqCalibrationObject::UpDateB() {
  D3DXVECTOR2 pa, pb;
  GetPolygon(&pa, &pb);
  SetPercentBFromLine(VanishingFor(pa), pa);
}

// Moves the band during a drag that OnMouseDown started inside it. Both fractions come from one
// line towards the vanishing point, which keeps the centre line in perspective.
void TVqCalibrationObject::UpDate(int32_t x, int32_t y) {
  if (!Enabled || FMode != TCalibrationMode::cbMove) return;
  const D3DXVECTOR2 mouse{float(x), float(y)};
  const D3DXVECTOR2 delta = mouse - FMovePos;
  D3DXVECTOR2 pa, pb;
  GetPolygon(&pa, &pb);
  // Adding the mouse step to the nearest point on the centre line avoids a jump to the pointer.
  // With the centre line at y = 100 and the mouse going from (50, 104) to (50, 110), the target is
  // (50, 106), not (50, 110).
  const D3DXVECTOR2 t = ClosestPointOnLine(pa, pb, mouse) + delta;
  FMovePos = FMovePos + delta;
  const D3DXVECTOR2 v = VanishingFor(t);
  SetPercentAFromLine(v, t);
  SetPercentBFromLine(v, t);
}

bool TVqCalibrationObject::OnEdge(int32_t x, int32_t y, bool top) const {
  const TCounterPolygonDouble p = GetPolygon();
  return top ? CheckPointInLine(p[3], p[0], 3, x, y) : CheckPointInLine(p[1], p[2], 3, x, y);
}

// The interior is tested before the edges, so a press that matches both starts a move. Edges
// respond just on resizable bands. A true result tells the direction that this band has taken the
// press.
bool TVqCalibrationObject::OnMouseDown(int32_t x, int32_t y) {
  if (!Enabled) return false;
  FMode = TCalibrationMode::cbNone;
  const TCounterPolygonDouble p = GetPolygon();
  if (PointInPoly(p, x, y)) {
    FMode = TCalibrationMode::cbMove;
    FMovePos = {float(x), float(y)};
    return true;
  }
  if (!FCanResize) return false;
  if (OnEdge(x, y, true)) {
    FMode = TCalibrationMode::cbTop;
    return true;
  }
  if (OnEdge(x, y, false)) {
    FMode = TCalibrationMode::cbBottom;
    return true;
  }
  return false;
}

bool TVqCalibrationObject::SetMouseCursor(int32_t x, int32_t y, int32_t& cursor) const {
  if (!Enabled) return false;
  if (PointInPoly(GetPolygon(), x, y)) {
    cursor = crDrag;
    return true;
  }
  if (FCanResize && (OnEdge(x, y, true) || OnEdge(x, y, false))) {
    cursor = crHSplit;
    return true;
  }
  return false;
}

// Changes the half width while an edge is dragged. An enabled, resizable band returns true whether
// or not its width changed, and the direction's loop over the bands stops there.
bool TVqCalibrationObject::OnMouseMove(int32_t x, int32_t y) {
  if (!Enabled || !FCanResize) return false;
  D3DXVECTOR2 pa, pb;
  GetPolygon(&pa, &pb);
  const D3DXVECTOR2 mouse{float(x), float(y)};
  const D3DXVECTOR2 m = Mid(pa, pb), d = pb - pa;
  D3DXVECTOR2 cross;
  // The mouse is carried along the perspective onto the centre line's normal, so the position
  // along the edge doesn't affect the width.
  if (VecInt(mouse, VanishingFor(mouse), m, m + D3DXVECTOR2{-d.y, d.x}, cross)) {
    const D3DXVECTOR2 e = mouse - m, ab = pa - pb;
    // The sign of this cross product tells the side of the centre line. For centres (0, 50) and
    // (100, 50) and the mouse at (50, 70) it is 2000, the side of corners 0 and 3, and the half
    // width becomes 20. The edge can't be pulled through the centre, and the floor of 2 keeps the
    // band from collapsing.
    const double c = double(e.x) * ab.y - double(e.y) * ab.x;
    if ((FMode == TCalibrationMode::cbTop && c > 0) || (FMode == TCalibrationMode::cbBottom && c < 0))
      FDistanceTop = std::max(Distance(cross, m), 2.0);
  }
  return true;
}

void TVqCalibrationObject::Draw(TVqDirectX& directx) {
  if (!Visible && !Enabled) return;
  // Colours are ARGB. An enabled band is a see-through red with alpha 100 of 255; a band that is
  // just visible is opaque green.
  const uint32_t fill = Enabled ? 0x64C80000u : 0xFF00C800u, outline = Enabled ? 0x64FF0000u : 0xFF00FF00u;
  D3DXVECTOR2 pa, pb;
  const TCounterPolygonDouble p = GetPolygon(&pa, &pb);
  const std::vector<TPoint> corners = Rounded({p[0], p[1], p[2], p[3]});
  TVqDirectXObjectRenderer& r = FDirection->BandRenderer(directx);
  r.RenderFilledPolygon(corners, fill);
  r.RenderPolygon(corners, outline);
  if (FShowName) directx.RenderText(FName, FDirection->TextRect(Mid(pa, pb), {100, 100, 100, 100}), 5, false, false);
}

// Stores pixel positions as virtual coordinates scaled by the owner's control width, so that a
// line can be restored at another control size. Rounding to whole points happens before and after
// scaling, so a reload can differ slightly.
IVqDataPtr TVqCalibrationObject::SaveLine(D3DXVECTOR2 a, D3DXVECTOR2 b) const {
  const int32_t w = FDirection->OwnerControlWidth();
  const TPoint va = ConvertScreenToVirtual(VectorToPoint(a), w), vb = ConvertScreenToVirtual(VectorToPoint(b), w);
  IVqDataPtr d = CreateVqData();
  d->WriteInteger("X0Virtual", va.X);
  d->WriteInteger("Y0Virtual", va.Y);
  d->WriteInteger("X1Virtual", vb.X);
  d->WriteInteger("Y1Virtual", vb.Y);
  return d;
}

// Expects data that isn't null, which both callers test first. A missing key reads as virtual
// coordinate 0.
void TVqCalibrationObject::LoadLine(const IVqDataPtr& data, D3DXVECTOR2& a, D3DXVECTOR2& b) const {
  const int32_t w = FDirection->OwnerControlWidth();
  a = PointToVector(ConvertVirtualToScreen({data->ReadInteger("X0Virtual", 0), data->ReadInteger("Y0Virtual", 0)}, w));
  b = PointToVector(ConvertVirtualToScreen({data->ReadInteger("X1Virtual", 0), data->ReadInteger("Y1Virtual", 0)}, w));
}

IVqDataPtr TVqCalibrationObject::SaveTopLine() const {
  const TCounterPolygonDouble p = GetPolygon();
  return SaveLine(p[0], p[3]);
}

IVqDataPtr TVqCalibrationObject::SaveCenterLine() const {
  D3DXVECTOR2 pa, pb;
  GetPolygon(&pa, &pb);
  return SaveLine(pa, pb);
}

IVqDataPtr TVqCalibrationObject::SaveBottomLine() const {
  const TCounterPolygonDouble p = GetPolygon();
  return SaveLine(p[1], p[2]);
}

// Turns the saved end points back into rail fractions. They are stored without a range test;
// FitIntoRails corrects a value beyond the rails when the next drag reaches UpDateCalibrationLine.
void TVqCalibrationObject::LoadAsCenterLine(const IVqDataPtr& data) {
  if (!data || !FDirection->HasEndRung()) return;
  D3DXVECTOR2 a, b;
  LoadLine(data, a, b);
  FPercentA = GetPrecOfLine(FDirection->StartA(), FDirection->EndA(), a);
  FPercentB = GetPrecOfLine(FDirection->StartB(), FDirection->EndB(), b);
}

// Restores a band from its two edges, each saved with the rail A end first. Edges at y = 40 and y
// = 60 from x = 0 to 100 give centres (0, 50) and (100, 50) and, along the normal, a half width of
// 10.
void TVqCalibrationObject::LoadAsPoly(const IVqDataPtr& top, const IVqDataPtr& bottom) {
  if (!top || !bottom || !FDirection->HasEndRung()) return;
  D3DXVECTOR2 t0, t1, b0, b1;
  LoadLine(top, t0, t1);
  LoadLine(bottom, b0, b1);
  const D3DXVECTOR2 ca = Mid(t0, b0), cb = Mid(t1, b1);
  FPercentA = GetPrecOfLine(FDirection->StartA(), FDirection->EndA(), ca);
  FPercentB = GetPrecOfLine(FDirection->StartB(), FDirection->EndB(), cb);
  const D3DXVECTOR2 m = Mid(ca, cb), d = cb - ca;
  D3DXVECTOR2 x;
  if (VecInt(t0, t1, m, m + D3DXVECTOR2{-d.y, d.x}, x)) FDistanceTop = FDistanceBottom = Distance(x, m);
}

// ---- TVqPaperPerspctivedDirection --------------------------------------------------------------

TVqPaperPerspctivedDirection::TVqPaperPerspctivedDirection(IVqPaperOwner* owner, TVqVirtualPaper* paper, int32_t sx,
                                                           int32_t sy, int32_t sx1, int32_t sy1, bool is_virtual)
    : TVqPaperPoints(owner, paper, false, true, false, false) {
  FStartLineA = AddPoint(sx, sy, is_virtual);
  FStartLineB = AddPoint(sx1, sy1, is_virtual);
  // With just the start rung present UpdatePeakPoint sets the direction and returns before it
  // reaches the peak, so the peak needs this starting value.
  FPeakPoint = Mid(StartA(), StartB());
  UpdatePeakPoint(true);
}

TVqPaperPerspctivedDirection::TVqPaperPerspctivedDirection(IVqPaperOwner* owner, TVqVirtualPaper* paper, int32_t sx,
                                                           int32_t sy, int32_t sx1, int32_t sy1, int32_t ex,
                                                           int32_t ey, int32_t ex1, int32_t ey1,
                                                           int32_t start_thickness, int32_t end_thickness,
                                                           bool is_virtual)
    : TVqPaperPoints(owner, paper, false, true, false, false) {
  AddPoint(sx, sy, is_virtual);
  AddPoint(sx1, sy1, is_virtual);
  // The end rung goes in B first. The points then run round the outline as start A, start B, end
  // B, end A, the order AssignCorners and the saved data rely on.
  AddPoint(ex1, ey1, is_virtual);
  AddPoint(ex, ey, is_virtual);
  AssignCorners();
  const int32_t w = OwnerControlWidth();
  // The widths are kept in pixels, so virtual thicknesses are converted once here; the two setters
  // below do the same.
  FBottomLineWidth = is_virtual ? vqlib_getPixelXByVirtualX(start_thickness, w) : start_thickness;
  FTopLineWidth = is_virtual ? vqlib_getPixelXByVirtualX(end_thickness, w) : end_thickness;
  UpdatePeakPoint(false);
  CalculateBound();
}

TVqPaperPerspctivedDirection::TVqPaperPerspctivedDirection(IVqPaperOwner* owner, TVqVirtualPaper* paper,
                                                           const IVqDataPtr& data)
    : TVqPaperPoints(owner, paper, false, true, false, false) {
  LoadFromVqData(data);
  // Loading leaves the corners null when the data is missing or has fewer than four items, and the
  // rung can't be read then.
  if (FStartLineA != nullptr) {
    FPeakPoint = Mid(StartA(), StartB());
    UpdatePeakPoint(true);
  }
}

// Refreshes the cached corner pointers from the point list. The end corners are set together and
// just when four points exist, so a partly built shape has neither.
void TVqPaperPerspctivedDirection::AssignCorners() {
  FStartLineA = GetPointCount() > 0 ? PointAt(0) : nullptr;
  FStartLineB = GetPointCount() > 1 ? PointAt(1) : nullptr;
  FEndLineB = GetPointCount() > 3 ? PointAt(2) : nullptr;
  FEndLineA = GetPointCount() > 3 ? PointAt(3) : nullptr;
}

IVqDataPtr TVqPaperPerspctivedDirection::SaveToVqData() const {
  IVqDataPtr d = CreateVqData();
  for (int i = 0; i < std::min(GetPointCount(), 4); ++i) {
    const TPoint v = GetVirtualPointByIndex(i);
    IVqDataPtr item = d->AddVqData();
    item->WriteInteger("X", v.X);
    item->WriteInteger("Y", v.Y);
  }
  return d;
}

void TVqPaperPerspctivedDirection::LoadFromVqData(const IVqDataPtr& data) {
  // Data with fewer than four points is ignored as a whole. The points are appended, not replaced,
  // so this belongs on a shape that has none yet.
  if (!data || data->GetCount() < 4) return;
  for (int i = 0; i < 4; ++i) {
    const IVqDataPtr item = data->ReadVqData(i);
    AddPoint(item->ReadInteger("X", 0), item->ReadInteger("Y", 0), true);
  }
  AssignCorners();
}

TVqCalibrationObject* TVqPaperPerspctivedDirection::AddCalibration(const std::string& name, bool can_resize,
                                                                   bool show_name) {
  // Names are unique keys: asking for an existing name returns that band and ignores the two
  // flags. The direction owns the bands through unique_ptr, so returned pointers stay good when
  // the vector grows.
  if (TVqCalibrationObject* b = GetCalibrationObject(name)) return b;
  FCalibrationLines.push_back(std::make_unique<TVqCalibrationObject>(this, name, can_resize, show_name));
  return FCalibrationLines.back().get();
}

TVqCalibrationObject* TVqPaperPerspctivedDirection::GetCalibrationObject(const std::string& name) const {
  for (const auto& b : FCalibrationLines) {
    if (b->Name() == name) return b.get();
  }
  return nullptr;
}

void TVqPaperPerspctivedDirection::SetCalibrationState(const std::string& name, bool enable) {
  if (TVqCalibrationObject* b = GetCalibrationObject(name)) b->Enabled = enable;
}

void TVqPaperPerspctivedDirection::SetCalibrationVisible(const std::string& name, bool visible) {
  if (TVqCalibrationObject* b = GetCalibrationObject(name)) b->Visible = visible;
}

// A usable shape needs both rungs and the distance between their midpoints to exceed 15 pixels and
// an outline that isn't concave. Draw shows the result through the fill colour.
bool TVqPaperPerspctivedDirection::Valid() const {
  if (!HasEndRung()) return false;
  const TPoint sa = FStartLineA->Point(), sb = FStartLineB->Point(), ea = FEndLineA->Point(), eb = FEndLineB->Point();
  const D3DXVECTOR2 ms = Mid(PointToVector(sa), PointToVector(sb)), me = Mid(PointToVector(ea), PointToVector(eb));
  return Distance(sa, sb) > 15 && Distance(ea, eb) > 15 && Distance(ms, me) > 15 && !IsConcave();
}

std::vector<TPoint> TVqPaperPerspctivedDirection::GetTopCounterPolygon() const {
  if (!HasEndRung()) return {};
  const D3DXVECTOR2 sa = StartA(), sb = StartB(), ea = EndA(), eb = EndB(), v = eb - ea;
  // The order is end B, inner B, inner A, end A. Draw addresses these corners by index, so it has
  // to change together with this list.
  return {FEndLineB->Point(), GetCounterBandPoint(ea, eb, sb, v, FTopLineWidth),
          GetCounterBandPoint(eb, ea, sa, v, FTopLineWidth), FEndLineA->Point()};
}

std::vector<TPoint> TVqPaperPerspctivedDirection::GetBottomCounterPolygon() const {
  if (!HasEndRung()) return {};
  const D3DXVECTOR2 sa = StartA(), sb = StartB(), ea = EndA(), eb = EndB(), v = sa - sb;
  // The order here is start B, start A, inner A, inner B, which Draw also uses by index.
  return {FStartLineB->Point(), FStartLineA->Point(), GetCounterBandPoint(sb, sa, ea, v, FBottomLineWidth),
          GetCounterBandPoint(sa, sb, eb, v, FBottomLineWidth)};
}

void TVqPaperPerspctivedDirection::SetTopLineWidth(int32_t v) {
  FTopLineWidth = vqlib_getPixelXByVirtualX(v, OwnerControlWidth());
}

void TVqPaperPerspctivedDirection::SetBottomLineWidth(int32_t v) {
  FBottomLineWidth = vqlib_getPixelXByVirtualX(v, OwnerControlWidth());
}

void TVqPaperPerspctivedDirection::UpdatePeakPoint(bool start_only) {
  if (FStartLineA == nullptr || FStartLineB == nullptr) return;
  const D3DXVECTOR2 ms = Mid(StartA(), StartB());
  if (!HasEndRung() || start_only) {
    const D3DXVECTOR2 u = VecNormalize(StartA() - StartB());
    // A quarter turn of the unit vector along the start rung. For A (0, 0) and B (100, 0) the
    // direction is (0, 1).
    FDir = {u.y, -u.x};
  } else {
    FDir = VecScale(Mid(EndA(), EndB()) - ms, 0.5);
  }
  if (!HasEndRung()) return;
  const D3DXVECTOR2 me = Mid(EndA(), EndB());
  // The tip lies an eighth of the shape's length beyond the end rung, but at least 15 pixels. A
  // length of 400 gives 50; a length of 80 would give 10 and is raised to 15. If the two midpoints
  // coincide the tip stays on the end rung's middle.
  D3DXVECTOR2 e = VecScale(me - ms, 0.125);
  if (VecLength(e) < 15) e = VecScale(VecNormalize(e), 15);
  FPeakPoint = me + e;
}

// Sets the second start point and builds a full shape on that rung, 1.5 times as deep as the rung
// is long. A rung from (0, 0) to (100, 0) gets end corners (0, 150) and (100, 150). If the two
// start points coincide there is no direction, and no end rung is built.
void TVqPaperPerspctivedDirection::SetFirstEndPoint(int32_t x, int32_t y) {
  if (FStartLineA == nullptr || FStartLineB == nullptr) return;
  FStartLineB->SetPoint(x, y);
  UpdatePeakPoint(true);
  if (VecLength(FDir) < 0.001) return;
  // The positions are copied before Clear, since the cached pointers refer to points of the list
  // being emptied. They are usable again after AssignCorners below.
  const TPoint a = FStartLineA->Point(), b = FStartLineB->Point();
  Clear();
  AddPoint(a.X, a.Y, false);
  AddPoint(b.X, b.Y, false);
  const D3DXVECTOR2 sa = PointToVector(a), sb = PointToVector(b);
  const D3DXVECTOR2 g = VecScale(FDir, VecLength(VecScale(sa - sb, 1.5)));
  const TPoint eb = VectorToPoint(sb + g), ea = VectorToPoint(sa + g);
  AddPoint(eb.X, eb.Y, false);
  AddPoint(ea.X, ea.Y, false);
  AssignCorners();
  UpdatePeakPoint(false);
}

// Besides answering the hit test this records which counter band lies under the mouse. The
// outline, which includes the tip, has the last word: a miss there clears the part even if a band
// matched.
bool TVqPaperPerspctivedDirection::IsSelected(int32_t x, int32_t y) {
  if (!FEnabled || !HasEndRung()) return false;
  if (PointInPolyEx(GetTopCounterPolygon(), x, y))
    FSelectedPart = TVqPersDirSelectedPart::spTopCounter;
  else if (PointInPolyEx(GetBottomCounterPolygon(), x, y))
    FSelectedPart = TVqPersDirSelectedPart::spBottomCounter;
  const std::vector<TPoint> outline = {FStartLineB->Point(), FStartLineA->Point(), FEndLineA->Point(),
                                       VectorToPoint(FPeakPoint), FEndLineB->Point()};
  const bool hit = PointInPolyEx(outline, x, y);
  if (!hit) FSelectedPart = TVqPersDirSelectedPart::spNone;
  return hit || FSelectedPart != TVqPersDirSelectedPart::spNone;
}

// Tests the parts from small to large, because they overlap: corners, then calibration bands, then
// the two counter bands, then the whole shape. Corner presses continue into the base handler,
// while presses on a band end here.
void TVqPaperPerspctivedDirection::OnMouseDown(TVqMouseButton button, TShiftState shift, int32_t x, int32_t y) {
  if (button != TVqMouseButton::mbLeft || !HasEndRung()) return TVqPaperPoints::OnMouseDown(button, shift, x, y);
  FStartDrag = {x, y};
  FPrevMousePos = FOwner ? FOwner->ClientToScreen({x, y}) : TPoint{x, y};
  using P = TVqPersDirSelectedPart;
  if (PointInRect(FStartLineA->BoundRect(), x, y)) {
    FSelectedPart = P::spStartPointA;
  } else if (PointInRect(FStartLineB->BoundRect(), x, y)) {
    FSelectedPart = P::spStartPointB;
  } else if (PointInRect(FEndLineA->BoundRect(), x, y)) {
    FSelectedPart = P::spEndPointA;
  } else if (PointInRect(FEndLineB->BoundRect(), x, y)) {
    FSelectedPart = P::spEndPointB;
  } else if (std::any_of(FCalibrationLines.begin(), FCalibrationLines.end(),
                         [&](const auto& b) { return b->OnMouseDown(x, y); })) {
    FSelectedPart = P::spCalibLine;
    return;
  } else if (PointInPolyEx(GetTopCounterPolygon(), x, y)) {
    FSelectedPart = P::spTopCounter;
    return;
  } else if (PointInPolyEx(GetBottomCounterPolygon(), x, y)) {
    FSelectedPart = P::spBottomCounter;
    return;
  } else {
    TVqPaperPoints::OnMouseDown(button, shift, x, y);
    if (FMouseMode == 0) FSelectedPart = P::spNone;
    return;
  }
  TVqPaperPoints::OnMouseDown(button, shift, x, y);
}

// Brings the bands back into line after a drag step. The part being dragged decides which rail
// serves as the reference.
void TVqPaperPerspctivedDirection::UpDateCalibrationLine(int32_t x, int32_t y) {
  using P = TVqPersDirSelectedPart;
  for (auto& b : FCalibrationLines) {
    b->FitIntoRails();
    switch (FSelectedPart) {
      case P::spCalibLine:
        if (IsBaseSelected(x, y)) b->UpDate(x, y);
        break;
      case P::spBottomCounter:
      case P::spTopCounter:
        // When a whole rung has moved, both rails have changed. The fraction on the longer one is
        // kept and the other is recomputed from it.
        if (Distance(StartA(), EndA()) > Distance(StartB(), EndB()))
          b->UpDateB();
        else
          b->UpDateA();
        break;
      case P::spStartPointA:
      // A moved A corner changes rail A, so its fraction is derived again from the untouched rail
      // B; the B corners are handled the other way round.
      case P::spEndPointA: b->UpDateA(); break;
      case P::spStartPointB:
      case P::spEndPointB: b->UpDateB(); break;
      case P::spNone: break;
    }
  }
}

void TVqPaperPerspctivedDirection::OnMouseMove(TShiftState shift, int32_t x, int32_t y) {
  using P = TVqPersDirSelectedPart;
  if (!HasEndRung()) return TVqPaperPoints::OnMouseMove(shift, x, y);
  if (FSelectedPart != P::spNone) {
    // The offset is taken from the last position, which the two counter cases then advance. A
    // press at x = 100 followed by moves to 104 and 107 shifts the rung by 4 and then 3; without
    // the update the second step would add 7.
    const TPoint d{x - FStartDrag.X, y - FStartDrag.Y};
    switch (FSelectedPart) {
      case P::spBottomCounter:
        FStartLineA->OffsetPoint(d.X, d.Y);
        FStartLineB->OffsetPoint(d.X, d.Y);
        FStartDrag = {x, y};
        break;
      case P::spTopCounter:
        FEndLineA->OffsetPoint(d.X, d.Y);
        FEndLineB->OffsetPoint(d.X, d.Y);
        FStartDrag = {x, y};
        break;
      case P::spCalibLine:
        // This loop handles the resizing of a band. Moving one is left to UpDate, reached through
        // UpDateCalibrationLine below; the band's own mode decides which of the two has an effect.
        for (auto& b : FCalibrationLines) {
          if (b->OnMouseMove(x, y)) break;
        }
        break;
      default: TVqPaperPoints::OnMouseMove(shift, x, y); break;
    }
    UpDateCalibrationLine(x, y);
    CalculateBound();
  } else {
    // With no part held the mouse just picks a cursor, in the same order of parts as OnMouseDown,
    // so the cursor announces what a press would grab.
    int32_t cursor = crDefault;
    if (PointInRect(FStartLineA->BoundRect(), x, y) || PointInRect(FStartLineB->BoundRect(), x, y) ||
        PointInRect(FEndLineA->BoundRect(), x, y) || PointInRect(FEndLineB->BoundRect(), x, y)) {
      SetScreenCursor(crHSplit);
    } else if (PointInPolyEx(GetTopCounterPolygon(), x, y) || PointInPolyEx(GetBottomCounterPolygon(), x, y)) {
      SetScreenCursor(crDrag);
    } else if (std::any_of(FCalibrationLines.begin(), FCalibrationLines.end(),
                           [&](const auto& b) { return b->SetMouseCursor(x, y, cursor); })) {
      SetScreenCursor(cursor);
    } else {
      TVqPaperPoints::OnMouseMove(shift, x, y);
    }
  }
  // The tip is derived from the rungs, so it has to be recomputed after the corners may have
  // moved.
  UpdatePeakPoint(false);
}

void TVqPaperPerspctivedDirection::OnMouseUp(TVqMouseButton button, TShiftState shift, int32_t x, int32_t y) {
  TVqPaperPoints::OnMouseUp(button, shift, x, y);
  FMouseMode = 0;
  FSelectedPart = TVqPersDirSelectedPart::spNone;
}

void TVqPaperPerspctivedDirection::Draw(TVqDirectX& directx, const TRect&, bool selected) {
  if (!HasEndRung() || !FEnabled) return;
  const uint32_t area = Valid() ? 0x6000C800u : 0x80FF0000u;
  directx.SetTexture(-1);
  directx.SetAlphaTest(false);
  directx.SetAlphaBlend(true);
  TVqDirectXObjectRenderer& r = Renderer(directx);
  const std::vector<TPoint> top = GetTopCounterPolygon(), bottom = GetBottomCounterPolygon();
  r.RenderFilledPolygon(bottom, 0x80FF0000u);
  r.RenderFilledPolygon(top, 0x80FF0000u);
  if (directx.Features().StencilSupported) {
    // The bands are cut out of the area: the area's outline and every band's as one even-odd path.
    std::vector<std::vector<D3DXVECTOR2>> outlines = {
        {PointToVector(bottom[2]), PointToVector(top[2]), PointToVector(top[1]), PointToVector(bottom[3])}};
    for (const auto& b : FCalibrationLines) {
      if (!b->Visible && !b->Enabled) continue;
      const TCounterPolygonDouble p = b->GetPolygon();
      outlines.push_back({p[0], p[1], p[2], p[3]});
    }
    const TRect clip = FPaper ? FPaper->GetClientArea() : (FOwner ? FOwner->GetClientRect() : TRect{});
    FillEvenOdd(directx, outlines, clip, false, area, true);
  } else {
    // Without a stencil the area is drawn as triangles over an eight-point ring. Triangles 1-2-6
    // and 2-5-6 cover the space between the counter bands; the other four run along the rails and
    // have next to no area while the inner points lie on them. The calibration bands aren't cut
    // out here.
    const std::vector<TPoint> v = {bottom[0], bottom[3], bottom[2], bottom[1], top[3], top[2], top[1], top[0]};
    r.RenderIndexedFilledPolygon(v, {1, 7, 0, 1, 6, 7, 1, 2, 6, 2, 5, 6, 2, 3, 4, 2, 4, 5}, area);
  }
  for (auto& b : FCalibrationLines) b->Draw(directx);
  r.RenderFilledPolygon({FEndLineB->Point(), FEndLineA->Point(), VectorToPoint(FPeakPoint)}, area);
  r.RenderPolygon({FStartLineB->Point(), FStartLineA->Point(), FEndLineA->Point(), VectorToPoint(FPeakPoint),
                   FEndLineB->Point()},
                  0xFF00C800u, true);
  if (selected) DrawPoints(directx);
}

// ---- TVqPaperPerspctiveCalibrator --------------------------------------------------------------

TVqPaperPerspctiveCalibrator::TVqPaperPerspctiveCalibrator(IVqPaperOwner* owner, TVqVirtualPaper* paper, int32_t sx,
                                                           int32_t sy, int32_t sx1, int32_t sy1, bool is_virtual)
    : TVqPaperPerspctivedDirection(owner, paper, sx, sy, sx1, sy1, is_virtual) {
  FIsUpCalibration = IsRectangular();
}

TVqPaperPerspctiveCalibrator::TVqPaperPerspctiveCalibrator(IVqPaperOwner* owner, TVqVirtualPaper* paper, int32_t sx,
                                                           int32_t sy, int32_t sx1, int32_t sy1, int32_t ex,
                                                           int32_t ey, int32_t ex1, int32_t ey1, TPoint height_a,
                                                           TPoint height_b, bool is_virtual)
    : TVqPaperPerspctivedDirection(owner, paper, sx, sy, sx1, sy1, ex, ey, ex1, ey1, 0, 0, is_virtual) {
  const TPoint ha = is_virtual ? PaperVirtualToPixel(paper, owner, height_a) : height_a;
  const TPoint hb = is_virtual ? PaperVirtualToPixel(paper, owner, height_b) : height_b;
  // Heights are stored as offsets from their corner instead of as positions, so they travel with
  // the shape when it is moved.
  FHeightVecA = PointToVector(ha) - StartA();
  FHeightVecB = PointToVector(hb) - EndB();
  FIsUpCalibration = IsRectangular();
}

// Accepts four corner angles from 85 to 95 degrees, both included, so a slightly skewed rectangle
// still counts. The factor converts radians to degrees, and (i + 3) % 4 is the previous corner,
// for example 3 when i is 0.
bool TVqPaperPerspctiveCalibrator::IsRectangular() const {
  if (!HasEndRung()) return false;
  const D3DXVECTOR2 ring[4] = {StartB(), StartA(), EndA(), EndB()};
  for (int i = 0; i < 4; ++i) {
    const D3DXVECTOR2 c = ring[i], next = ring[(i + 1) % 4], prev = ring[(i + 3) % 4];
    const double degrees = AngleBetween(next - c, prev - c, true) * 57.29577951308232;
    if (degrees < 85 || degrees > 95) return false;
  }
  return true;
}

D3DXVECTOR2 TVqPaperPerspctiveCalibrator::GetHeightVecAStart() const { return StartA(); }

D3DXVECTOR2 TVqPaperPerspctiveCalibrator::GetHeightVecBStart() const {
  if (!HasEndRung()) return StartB();
  // The second height stands on end A for a rectangular shape and on end B otherwise, so a change
  // of FIsUpCalibration moves its foot to the other corner.
  return FIsUpCalibration ? EndA() : EndB();
}

TPoint TVqPaperPerspctiveCalibrator::GetHeightVecAEndVirtual() const {
  return PaperPixelToVirtual(FPaper, FOwner, VectorToPoint(GetHeightVecAEnd()));
}
TPoint TVqPaperPerspctiveCalibrator::GetHeightVecBEndVirtual() const {
  return PaperPixelToVirtual(FPaper, FOwner, VectorToPoint(GetHeightVecBEnd()));
}
TPoint TVqPaperPerspctiveCalibrator::GetHeightVecAStartVirtual() const {
  return PaperPixelToVirtual(FPaper, FOwner, VectorToPoint(GetHeightVecAStart()));
}
TPoint TVqPaperPerspctiveCalibrator::GetHeightVecBStartVirtual() const {
  return PaperPixelToVirtual(FPaper, FOwner, VectorToPoint(GetHeightVecBStart()));
}

TVqDXRect TVqPaperPerspctiveCalibrator::GetHeightVecARect() const {
  const D3DXVECTOR2 e = GetHeightVecAEnd();
  // Dividing by the zoom cancels the magnification: at zoom 2 the handle is 3 units wide in shape
  // coordinates and still 6 on screen.
  const float h = 3.0f / Zoom();
  return TVqDXRect::Create(e.x - h, e.y - h, e.x + h, e.y + h);
}

TVqDXRect TVqPaperPerspctiveCalibrator::GetHeightVecBRect() const {
  const D3DXVECTOR2 e = GetHeightVecBEnd();
  const float h = 3.0f / Zoom();
  return TVqDXRect::Create(e.x - h, e.y - h, e.x + h, e.y + h);
}

bool TVqPaperPerspctiveCalibrator::IsSelected(int32_t x, int32_t y) {
  if (!FEnabled || !HasEndRung()) return false;
  // The height handles may lie outside the quad, so they are tested first and count as part of the
  // shape.
  if (PointInRect(HandleOf(GetHeightVecARect()), x, y) || PointInRect(HandleOf(GetHeightVecBRect()), x, y)) return true;
  const bool hit =
      PointInPolyEx(std::vector<TPoint>{FStartLineB->Point(), FStartLineA->Point(), FEndLineA->Point(), FEndLineB->Point()},
                    x, y);
  if (!hit) FSelectedPart = TVqPersDirSelectedPart::spNone;
  return hit;
}

// A press on a height handle is kept from the base class, so a corner underneath doesn't start
// moving as well. FSelectedHeight then steers the moves until the button is released.
void TVqPaperPerspctiveCalibrator::OnMouseDown(TVqMouseButton button, TShiftState shift, int32_t x, int32_t y) {
  if (IsSelected(x, y)) {
    if (PointInRect(HandleOf(GetHeightVecARect()), x, y)) {
      FSelectedHeight = TCalibSelectType::cstHeightA;
      return;
    }
    if (PointInRect(HandleOf(GetHeightVecBRect()), x, y)) {
      FSelectedHeight = TCalibSelectType::cstHeightB;
      return;
    }
  }
  FSelectedHeight = TCalibSelectType::cstNone;
  TVqPaperPerspctivedDirection::OnMouseDown(button, shift, x, y);
}

void TVqPaperPerspctiveCalibrator::OnMouseMove(TShiftState shift, int32_t x, int32_t y) {
  const D3DXVECTOR2 mouse{float(x), float(y)};
  switch (FSelectedHeight) {
    case TCalibSelectType::cstHeightA: {
      const D3DXVECTOR2 v = mouse - GetHeightVecAStart();
      // Vectors of 5 units or less are ignored and the last longer one stays, so the handle can't
      // be dropped onto its own corner.
      if (VecLength(v) > 5) FHeightVecA = v;
      break;
    }
    case TCalibSelectType::cstHeightB: {
      const D3DXVECTOR2 v = mouse - GetHeightVecBStart();
      if (VecLength(v) > 5) FHeightVecB = v;
      break;
    }
    case TCalibSelectType::cstNone:
      TVqPaperPerspctivedDirection::OnMouseMove(shift, x, y);
      // Corners may have moved in the base handler, so the rectangle test is repeated here;
      // dragging a height leaves the corners alone and skips it.
      FIsUpCalibration = IsRectangular();
      break;
  }
}

void TVqPaperPerspctiveCalibrator::OnMouseUp(TVqMouseButton button, TShiftState shift, int32_t x, int32_t y) {
  FSelectedHeight = TCalibSelectType::cstNone;
  TVqPaperPerspctivedDirection::OnMouseUp(button, shift, x, y);
}

void TVqPaperPerspctiveCalibrator::DoImageAspectChange() {
  if (!HasEndRung() || FPaper == nullptr) return TVqPaperPoints::DoImageAspectChange();
  // Both tips are corrected before the base call, because that call moves the corners they are
  // measured from. Afterwards the offsets are rebuilt: a corrected tip at y = 80 over a corner now
  // at y = 200 gives -120.
  const float a = float(RoundHalfEven(FPaper->GetCorrectedPointY(GetHeightVecAEnd().y)));
  const float b = float(RoundHalfEven(FPaper->GetCorrectedPointY(GetHeightVecBEnd().y)));
  TVqPaperPoints::DoImageAspectChange();
  FHeightVecA.y = a - StartA().y;
  FHeightVecB.y = b - EndB().y;
}

void TVqPaperPerspctiveCalibrator::Draw(TVqDirectX& directx, const TRect&, bool selected) {
  if (!HasEndRung() || !FEnabled) return;
  TVqDirectXObjectRenderer& r = Renderer(directx);
  if (OnStartRender) OnStartRender(*this);
  {
    // The guard fires at the end of the inner block, so the two callbacks enclose just the quad;
    // the arrows and handles below are drawn after OnEndRender.
    Finally end([&] {
      if (OnEndRender) OnEndRender(*this);
    });
    directx.SetTexture(-1);
    directx.SetAlphaTest(false);
    directx.SetAlphaBlend(true);
    const bool valid = Valid();
    const std::vector<TPoint> quad = {FStartLineA->Point(), FStartLineB->Point(), FEndLineB->Point(), FEndLineA->Point()};
    r.RenderFilledPolygon(quad, valid ? 0x6000C800u : 0x80FF0000u);
    r.RenderPolygon(quad, valid ? 0x8000C800u : 0x80FF0000u, true);
  }
  const float w = 4.0f / Zoom();
  // With the arrows hidden the height vectors keep their colour but drop to alpha 32 of 255, so
  // they remain faintly visible.
  const uint32_t height_colour = ArrowVisible ? 0xFFFFFF00u : 0x20FFFF00u;
  r.RenderDirection(GetHeightVecAStart(), GetHeightVecAEnd(), height_colour, 0xFF808000u, w);
  r.RenderDirection(GetHeightVecBStart(), GetHeightVecBEnd(), height_colour, 0xFF808000u, w);
  if (ArrowVisible) {
    // The arrows along the two edges from start B stop at 98 percent of the way: on an edge of 200
    // the arrow ends at 196, just short of the next corner.
    const double k = 0.9800000190734863;
    r.RenderDirection(StartB(), StartB() + VecScale(StartA() - StartB(), k), 0xFF00C800u, 0xFF00FF00u, w);
    r.RenderDirection(StartB(), StartB() + VecScale(EndB() - StartB(), k), 0xFF00C800u, 0xFF00FF00u, w);
  }
  r.RenderTexturedRect(GetHeightVecARect(), 0xFF0000FFu);
  r.RenderTexturedRect(GetHeightVecBRect(), 0xFF0000FFu);
  if (selected) DrawPoints(directx);
}

}  // namespace vq
