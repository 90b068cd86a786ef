/*
 * Builds, saves, hit-tests and draws a polyline with optional direction arrows, section icons,
 * counter names and a tag number. Both constructors add the points first, then Init parks
 * FNewPoint on the last of them. SetNewPoint moves that point while the wire is being drawn, and
 * DrawCreating makes Draw include it for one call. Hit testing leaves the section it found in
 * FLastSelectedSection. Line width, arrows and text offsets are divided by Zoom(), so they keep
 * their apparent size as the zoom changes.
 */
#include "client_library/drawing/paper_tripwire.h"

#include <string>

#include "client_library/drawing/finally.h"
#include "client_library/drawing/object_renderer.h"
#include "client_library/drawing/paper_geometry.h"
#include "video/geometry/vector_geometry.h"

namespace vq {

// ---- TVqPaperTripWire --------------------------------------------------------------------------

TVqPaperTripWire::TVqPaperTripWire(IVqPaperOwner* owner, TVqVirtualPaper* paper, const std::vector<TPoint>& points,
                                   bool is_virtual)
    : TVqPaperPoints(owner, paper, true, true, false, false) {
  for (const TPoint& p : points) AddPoint(p.X, p.Y, is_virtual);
  Init();
}

// array_source picks the record layout: sections with X0, Y0, X1, Y1 when set, single points with
// X, Y otherwise.
TVqPaperTripWire::TVqPaperTripWire(IVqPaperOwner* owner, TVqVirtualPaper* paper, const IVqDataPtr& coords,
                                   bool is_virtual, bool array_source)
    : TVqPaperPoints(owner, paper, true, true, false, false) {
  if (array_source)
    LoadCoordsFromArrayVqData(coords, is_virtual);
  else
    LoadCoordsFromVqData(coords, is_virtual);
  Init();
}

// Must run after the points are loaded. With FNewPoint equal to the last point, DrawCreating sees
// a distance of 0 and adds no trailing section until SetNewPoint moves it.
void TVqPaperTripWire::Init() {
  FNewPoint = FPoints.empty() ? D3DXVECTOR2{} : FPoints.back()->Vector();
}

void TVqPaperTripWire::LoadCoordsFromVqData(const IVqDataPtr& data, bool is_virtual) {
  if (!data) return;
  for (int i = 0; i < data->GetCount(); ++i) {
    const TPoint p = ReadPaperXY(data->ReadVqData(i), "X", "Y");
    AddPoint(p.X, p.Y, is_virtual);
  }
}

void TVqPaperTripWire::LoadCoordsFromArrayVqData(const IVqDataPtr& data, bool is_virtual) {
  // Null or empty data must stop here, because the start point is read from record 0 before the
  // loop.
  if (!data || data->GetCount() == 0) return;
  const TPoint first = ReadPaperXY(data->ReadVqData(0), "X0", "Y0");
  AddPoint(first.X, first.Y, is_virtual);
  // Sections are contiguous: only the first start is read.
  for (int i = 0; i < data->GetCount(); ++i) {
    const TPoint p = ReadPaperXY(data->ReadVqData(i), "X1", "Y1");
    AddPoint(p.X, p.Y, is_virtual);
  }
}

IVqDataPtr TVqPaperTripWire::SaveCoordsToVqData(int32_t& num_coords) const {
  IVqDataPtr d = CreateVqData();
  for (int i = 0; i < GetPointCount(); ++i) AddPaperXY(d, GetVirtualPointByIndex(i));
  num_coords = GetPointCount();
  return d;
}

// Writes one record per section, so inner points appear twice, as the end of one record and the
// start of the next. num_coords still counts points: 3 points give 2 records and num_coords 3, and
// a lone point gives no record but num_coords 1.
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

// Returns the lowest matching index, so a hit on a point shared by two sections selects the
// earlier one. A disabled wire or one with fewer than two points gives -1.
int TVqPaperTripWire::GetSelectedSectionIndex(int32_t x, int32_t y) const {
  if (FPoints.size() < 2 || !FEnabled) return -1;
  for (size_t i = 0; i + 1 < FPoints.size(); ++i) {
    if (CheckPointInLine(FPoints[i]->Vector(), FPoints[i + 1]->Vector(), 3, x, y)) return static_cast<int>(i);
  }
  return -1;
}

bool TVqPaperTripWire::IsSelected(int32_t x, int32_t y) {
  // Every test overwrites the remembered section, and a miss resets it to -1; read
  // LastSelectedSection() before testing another position.
  FLastSelectedSection = GetSelectedSectionIndex(x, y);
  return FLastSelectedSection != -1;
}

// An empty name keeps the current one, so a caller can toggle the display without repeating the
// names.
void TVqPaperTripWire::SetCounterNames(bool show, const std::string& rtl_name, const std::string& ltr_name) {
  if (!rtl_name.empty()) FRTLName = rtl_name;
  if (!ltr_name.empty()) FLTRName = ltr_name;
  FShowCounterNames = show;
}

// Matches against the names currently set, so rename first and then change visibility. An unknown
// name changes nothing, and if both sides share a name both change.
void TVqPaperTripWire::SetCounterVisible(const std::string& name, bool visible) {
  if (name == FRTLName) FRTLVisible = visible;
  if (name == FLTRName) FLTRVisible = visible;
}

void TVqPaperTripWire::SetColors(uint32_t color, uint32_t border_color) {
  FColor = color;
  FBorderColor = border_color;
}

void TVqPaperTripWire::DrawCreating(TVqDirectX& directx, const TRect& target) {
  if (!FEnabled) return;
  // The trailing section appears only once the new point has left the last fixed one. Draw reads
  // this flag, and the guard clears it afterwards so that ordinary drawing never shows the
  // unfinished section.
  FCreating = !FPoints.empty() && Distance(FPoints.back()->Vector(), FNewPoint) != 0;
  Finally done([&] { FCreating = false; });
  Draw(directx, target, true);
}

// Draws one arrow across a section. v points from the section's end back to its start, so a
// positive offset moves the arrow towards the start. For p0 (0,0), p1 (100,0), zoom 1, small
// arrows, side 1 and offset 7, the base is (43,0) and the arrow runs from (43,-5) to (43,13); side
// 2 points the opposite way.
void TVqPaperTripWire::AddDirection(TVqDirectX& directx, int section, int side, bool granted, float offset) {
  const D3DXVECTOR2 p0 = FPoints[size_t(section)]->Vector(), p1 = FPoints[size_t(section) + 1]->Vector();
  const D3DXVECTOR2 v = p0 - p1;
  const double len = VecLength(v);
  if (len == 0) return;
  const D3DXVECTOR2 m = GetLineCenter(p0, p1) + VecScale(v, offset / len);
  const D3DXVECTOR2 n = side == 1 ? D3DXVECTOR2{v.y, -v.x} : D3DXVECTOR2{-v.y, v.x};
  const double back = LargeArrows ? 8 : 5, length = LargeArrows ? 30 : 18, width = LargeArrows ? 6 : 4;
  // Dividing by the length of n and by the zoom turns pixel sizes into wire units: at zoom 2 an 18
  // pixel arrow is 9 units long.
  const double nz = VecLength(n) * Zoom();
  const D3DXVECTOR2 s = m - VecScale(n, back / nz);
  const D3DXVECTOR2 e = s + VecScale(n, length / nz);
  if (granted)
    Renderer(directx).RenderDirection(s, e, 0xC800FF00u, 0xFF008000u, float(width / Zoom()));
  else
    Renderer(directx).RenderDirection(s, e, 0xC8FF0000u, 0xFF800000u, float(width / Zoom()));
}

// The target and selected arguments are ignored; the point handles depend on FSelected alone. The
// inner block ends before they are drawn, so its guard has already switched alpha blending off by
// then.
void TVqPaperTripWire::Draw(TVqDirectX& directx, const TRect&, bool) {
  if (!FEnabled || FPoints.empty()) return;
  {
    TVqVectorArray path;
    path.reserve(FPoints.size() + 1);
    for (const auto& p : FPoints) path.push_back(p->Vector());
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
      // Stops at the shorter of sections and icons, and -1 leaves a section without an icon. The
      // square is 20 units wide and, unlike the line width, is not corrected for zoom.
      for (size_t i = 0; i + 1 < FPoints.size() && i < LineIcons->size(); ++i) {
        if ((*LineIcons)[i] == -1) continue;
        directx.SetTexture((*LineIcons)[i]);
        const D3DXVECTOR2 c = GetLineCenter(FPoints[i]->Vector(), FPoints[i + 1]->Vector());
        Renderer(directx).RenderTexturedRect(TVqDXRect::Create(c.x - 10, c.y - 10, c.x + 10, c.y + 10), 0xFFFFFFFFu,
                                             TVqDXRect::Create(0, 0, 1, 1));
      }
    }
    if (ShowForbiddenDirections) {
      // Paired arrows are shifted by d in opposite directions along the section so that they stand
      // side by side; a single arrow gets offset 0 and sits in the middle.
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
  // With only one fixed point, the names are placed along the section still being drawn, up to
  // FNewPoint.
  const D3DXVECTOR2 b = FPoints.size() > 1 ? FPoints[1]->Vector() : PointToVector(VectorToPoint(FNewPoint));
  const D3DXVECTOR2 d = b - a;
  const double len = VecLength(d);
  if (len < 0.0001) return;
  const D3DXVECTOR2 m = a + VecScale(d, 0.5);
  // Scales d to 40 pixels; the swapped components below make it perpendicular. For a (0,0), b
  // (100,0) and zoom 1, k is 0.4, which puts rtl at (50,-40) and ltr at (50,40).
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
  Renderer(directx).SetFVF();
}

void TVqPaperTripWire::RenderTagNumber(TVqDirectX& directx) {
  if (FPoints.size() < 2 || !FEnabled) return;
  // Picks the middle section, or the later of the two middle ones: 4 points give section 1 of 0 to
  // 2, and 3 points give section 1 of 0 and 1. With at least two points, m + 1 stays in range.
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

}  // namespace vq
