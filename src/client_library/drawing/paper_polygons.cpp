/*
 * Draws, hit-tests and stores closed outlines whose corners live in the base's point list. A
 * polygon reads that list afresh on each draw, hit test and save, while FNewPoint is only the
 * loose end of the preview lines in DrawCreating. The arrow treats its four points as a frame and
 * derives from them an outline (FArrowPoints) and a direction (FDir). Both are cached, so code
 * that moves frame points must reach UpdateArrowPoints before it relies on the length, the
 * direction or the live picture.
 */
#include "client_library/drawing/paper_polygons.h"

#include "client_library/drawing/even_odd_fill.h"
#include "client_library/drawing/finally.h"
#include "client_library/drawing/object_renderer.h"
#include "client_library/drawing/paper_geometry.h"
#include "client_library/drawing/polygon_path.h"
#include "client_library/drawing/virtual_paper.h"
#include "video/geometry/rect_geometry.h"
#include "video/geometry/vector_geometry.h"

namespace vq {

// ---- TVqPaperPolygon ---------------------------------------------------------------------------

TVqPaperPolygon::TVqPaperPolygon(IVqPaperOwner* owner, TVqVirtualPaper* paper)
    : TVqPaperPoints(owner, paper, true, true, true, true), Color(0), BorderColor(0), InactiveColor(0),
      InactiveBorderColor(0) {}

TVqPaperPolygon::TVqPaperPolygon(IVqPaperOwner* owner, TVqVirtualPaper* paper, int32_t x, int32_t y, bool is_virtual)
    : TVqPaperPoints(owner, paper, true, true, true, true) {
  AddPoint(x, y, is_virtual);
  // The loose end starts on the point itself, and SetNewPoint moves it from there.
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
  // Values are taken in x, y pairs and an odd last one is dropped: five values give two points.
  // Testing i + 1 instead of size() - 1 keeps an empty list from wrapping the unsigned size.
  for (size_t i = 0; i + 1 < points.size(); i += 2) AddPoint(points[i], points[i + 1], is_virtual);
  if (points.size() >= 2) FNewPoint = {float(points[0]), float(points[1])};
}

TVqPaperPolygon::TVqPaperPolygon(IVqPaperOwner* owner, TVqVirtualPaper* paper, const IVqDataPtr& data,
                                 bool is_virtual)
    : TVqPaperPoints(owner, paper, true, true, true, true) {
  LoadFromVqData(data, is_virtual);
  if (!FPoints.empty()) FNewPoint = FPoints[0]->Vector();
}

// A shape without a surface counts as being on the current layer, so it gets the active colours.
bool TVqPaperPolygon::OnCurrentLayer() const { return FPaper == nullptr || FLayer == FPaper->CurrentLayer(); }

bool TVqPaperPolygon::IsSelected(int32_t x, int32_t y) {
  if (!FVisible || !FEnabled) return false;
  const std::vector<TPoint> p = GetPointList(false);
  return PointInPolyEx(p, x, y);
}

void TVqPaperPolygon::Draw(TVqDirectX& directx, const TRect&, bool selected) {
  if (!FVisible || !FEnabled) return;
  // The bitmap fill draws the outline with its own pen in DrawToBitmap, so the wire is left out
  // for it. DrawWire gets false because the handles are added below, and true would draw them
  // twice.
  if (directx.Features().PolygonDrawType != TVqPolygonDrawType::pdtBitmap) DrawWire(directx, false);
  if (selected) DrawPoints(directx);
}

void TVqPaperPolygon::DrawWire(TVqDirectX& directx, bool selected) {
  if (!FVisible || !FEnabled) return;
  directx.SetTexture(-1);
  directx.SetAlphaTest(false);
  directx.SetAlphaBlend(true);
  {
    // Blending ends with this block, so it is already off when the handles are drawn, and it is
    // also switched off if rendering throws.
    Finally off([&] { directx.SetAlphaBlend(false); });
    Renderer(directx).RenderPolygon(GetPointList(false), OnCurrentLayer() ? BorderColor : InactiveBorderColor);
  }
  if (selected) DrawPoints(directx);
}

// Shows the polygon as it would close through the loose end: one line from the first point and one
// from the last. With a single point the two would coincide, so only one is drawn. With exactly
// two points their common edge is added here, and from three on the edges are left to Draw.
void TVqPaperPolygon::DrawCreating(TVqDirectX& directx, const TRect& target) {
  if (!FVisible || !FEnabled) return;
  directx.SetTexture(-1);
  directx.SetAlphaTest(false);
  directx.SetAlphaBlend(false);
  TVqDirectXObjectRenderer& r = Renderer(directx);
  // The width shrinks as the zoom grows, for example 0.5 at zoom 2, to offset the enlargement.
  const float w = 1.0f / Zoom();
  if (!FPoints.empty()) r.RenderLine(FPoints[0]->Vector(), FNewPoint, BorderColor, w);
  if (FPoints.size() == 2) r.RenderLine(FPoints[0]->Vector(), FPoints[1]->Vector(), BorderColor, w);
  if (FPoints.size() > 1) r.RenderLine(FPoints.back()->Vector(), FNewPoint, BorderColor, w);
  Draw(directx, target, false);
  DrawPoints(directx);
}

// Sets no texture, alpha test or blending itself, unlike DrawWire, so the caller's device state
// applies to the fill.
void TVqPaperPolygon::DrawToTexture(TVqDirectX& directx, bool) {
  if (!FVisible || !FEnabled) return;
  Renderer(directx).RenderFilledPolygon(GetPointList(false), LayerColor());
}

void TVqPaperPolygon::DrawToBitmap(TVqDirectX&, TVqBitmap& bitmap, bool, TPoint top_left) {
  if (!FVisible || !FEnabled) return;
  constexpr uint32_t kGray = 0x808080u, kSilver = 0xC0C0C0u;
  // The shape's colours are device colours (alpha, red, green, blue); the picture takes their
  // red, green and blue, so the bitmap fill shows the colours the stencil fill does.
  const bool current = OnCurrentLayer();
  // The mask drops the alpha byte: 0xFF00C800 becomes 0x00C800.
  const uint32_t pen = current ? BorderColor & 0xFFFFFFu : kGray;
  const uint32_t brush = current ? Color & 0xFFFFFFu : kSilver;
  std::vector<D3DXVECTOR2> points;
  points.reserve(FPoints.size());
  for (const TPoint& p : GetPointList(false)) {
    // The bitmap's origin lies at top_left: with top_left (100, 50) the point (120, 80) lands at
    // (20, 30).
    points.push_back({float(p.X - top_left.X), float(p.Y - top_left.Y)});
  }
  CanvasPolygon(bitmap, points, pen, brush);
}

// Writes x and y alternately, the layout that the constructor from 16-bit values reads back. The
// same is_virtual must be used both ways.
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
  for (const TPoint& p : GetPointList(is_virtual)) AddPaperXY(d, p);
  return d;
}

// Appends to the points already held and does not clear them. Null data adds nothing, and the
// order of the items becomes the order of the corners.
void TVqPaperPolygon::LoadFromVqData(const IVqDataPtr& data, bool is_virtual) {
  if (!data) return;
  for (int i = 0; i < data->GetCount(); ++i) {
    const TPoint p = ReadPaperXY(data->ReadVqData(i), "X", "Y");
    AddPoint(p.X, p.Y, is_virtual);
  }
}

// ---- TVqPaperArrow -----------------------------------------------------------------------------

TVqPaperArrow::TVqPaperArrow(IVqPaperOwner* owner, TVqVirtualPaper* paper, int32_t x, int32_t y, int32_t x1,
                             int32_t y1, bool is_virtual)
    : TVqPaperPolygon(owner, paper) {
  // The corners run round the frame, with side 0-1 at y and side 2-3 at y1. The arrow points from
  // side 2-3 to side 0-1, so swapping y and y1 turns it round.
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

// Measures FDir as the last UpdateArrowPoints left it, not the frame points as they stand now.
float TVqPaperArrow::GetLength() const { return float(VecLength(FDir)); }

void TVqPaperArrow::UpdateArrowPoints() {
  // The frame is four points; a mask of another count frames no arrow.
  if (FPoints.size() != 4) return;
  const TPoint p0 = FPoints[0]->Point(), p1 = FPoints[1]->Point(), p2 = FPoints[2]->Point(), p3 = FPoints[3]->Point();
  // The arrow runs from a, the middle of side 2-3, to b, the middle of side 0-1. A frame from (0,
  // 0) to (100, 200) gives a = (50, 200), b = (50, 0) and FDir = (0, -200). The halves are whole
  // numbers cut towards zero, so 10 to 15 gives 12 but 15 to 10 gives 13.
  const D3DXVECTOR2 a{float(p2.X + (p3.X - p2.X) / 2), float(p2.Y + (p3.Y - p2.Y) / 2)};
  const D3DXVECTOR2 b{float(p1.X + (p0.X - p1.X) / 2), float(p1.Y + (p0.Y - p1.Y) / 2)};
  FDir = b - a;
  FArrowPoints.resize(8);
  if (CreateDirection(a, b, 100, FArrowPoints)) {
    FitDirectionInPolygon({p0, p1, p2, p3}, a, b, FArrowPoints);
    // The last entry closes the outline by repeating the first, and is copied after the fit so
    // that it matches the final position.
    FArrowPoints[7] = FArrowPoints[0];
  }
}

// Keeps the arrow's start, the middle of side 2-3, and rebuilds the frame 100 wide around the line
// to (x, y). With the start at (100, 200) and the end at (100, 100), r is (-50, 0), points 0 and 1
// become (50, 100) and (150, 100), and points 3 and 2 become (50, 200) and (150, 200).
void TVqPaperArrow::SetEndPoint(int32_t x, int32_t y) {
  if (FPoints.size() != 4) return;
  const D3DXVECTOR2 c = GetLineCenter(FPoints[2]->Vector(), FPoints[3]->Vector());
  const D3DXVECTOR2 m{float(x), float(y)};
  const D3DXVECTOR2 d = m - c;
  const double len = VecLength(d);
  // An end on top of the start gives no direction and would divide by zero below, so the old frame
  // stays.
  if (len < 1) return;
  const D3DXVECTOR2 r = VecScale({d.y, -d.x}, 50.0 / len);
  const auto set = [&](int i, D3DXVECTOR2 v) { FPoints[size_t(i)]->SetPoint(RoundHalfEven(v.x), RoundHalfEven(v.y)); };
  set(0, m + r);
  set(1, m - r);
  set(3, c + r);
  set(2, c - r);
  // The corners were set on the points directly, so the bound has to be recomputed here.
  CalculateBound();
  // The length the surface checks on release is the new frame's, painted or not.
  UpdateArrowPoints();
}

void TVqPaperArrow::DrawCreating(TVqDirectX& directx, const TRect& target) { Draw(directx, target, true); }

void TVqPaperArrow::Draw(TVqDirectX& directx, const TRect&, bool selected) {
  if (!FEnabled) return;
  // While configuring, the frame can change between draws, so the outline is rebuilt each time.
  // Otherwise the cached one is drawn until UpdateArrowPoints runs again.
  if (FArrowPoints.empty() || (FRenderMode & rmConfigure)) UpdateArrowPoints();
  if (FArrowPoints.empty()) return;
  directx.SetTexture(-1);
  directx.SetAlphaTest(false);
  directx.SetAlphaBlend(true);
  TVqDirectXObjectRenderer& r = Renderer(directx);
  const bool source = (FRenderMode & rmSource) != 0;
  // rmLive wins when both mode bits are set, and with neither bit nothing is drawn. rmSource only
  // chooses the colours.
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
  // While configuring, the whole frame can be hit, and otherwise only the arrow's outline.
  if (FRenderMode & rmConfigure) return PointInPolyEx(GetPointList(false), x, y);
  // Brings the outline up to date with the frame before the test, which also refreshes what
  // GetLength and Dir return.
  UpdateArrowPoints();
  std::vector<TPoint> outline;
  outline.reserve(FArrowPoints.size());
  for (const D3DXVECTOR2& v : FArrowPoints) outline.push_back(VectorToPoint(v));
  return PointInPolyEx(outline, x, y);
}

}  // namespace vq
