/*
 * Widens a line of points into triangles and border lines, then draws them on a device or
 * rasterises them into layer 0 of an image. PolygonPathPoints chooses the points to follow and
 * CreatePolygonPathFromPoints turns them into a band. PathBand runs that builder, rasterises if
 * asked, and tells the Render functions whether anything is left for the device. The screen and
 * world variants share these steps and differ in vertex format and culling. The builder emits a
 * segment when the next one fixes their joint, and the last one after its loop.
 */
#include "client_library/drawing/polygon_path.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "client_library/drawing/finally.h"
#include "client_library/drawing/paper_geometry.h"
#include "video/geometry/rect_geometry.h"
#include "video/geometry/vector_geometry.h"

namespace vq {

namespace {

// Interpolates between p1 and p2, with p0 and p3 shaping only the tangents: s = 0 gives exactly p1
// and s = 1 gives p2, so consecutive pieces meet at the path's own points.
D3DXVECTOR2 CatmullRom(D3DXVECTOR2 p0, D3DXVECTOR2 p1, D3DXVECTOR2 p2, D3DXVECTOR2 p3, float s) {
  const double s2 = double(s) * s, s3 = s2 * s;
  const auto c = [&](double a, double b, double cc, double d) {
    return float(0.5 * (2 * b + (-a + cc) * s + (2 * a - 5 * b + 4 * cc - d) * s2 + (-a + 3 * b - 3 * cc + d) * s3));
  };
  return {c(p0.x, p1.x, p2.x, p3.x), c(p0.y, p1.y, p2.y, p3.y)};
}

struct Edge {
  D3DXVECTOR2 A, B;
};

// The band edges of segment a-b at `width` from it; false for a degenerate segment.
bool GetVectorBorders(D3DXVECTOR2 a, D3DXVECTOR2 b, float width, Edge& left, Edge& right, D3DXVECTOR2& n) {
  const D3DXVECTOR2 d = b - a;
  // A quarter turn of d, later scaled to `width`, so the full band is twice that wide. For a
  // (0,0), b (10,0) and width 3, n becomes (0,3), left lies at y = 3 and right at y = -3. Callers
  // also use n for the square ends of the band.
  n = {-d.y, d.x};
  const double len = VecLength(n);
  if (len < 0.001) return false;
  n = VecScale(n, width / len);
  left = {a + n, b + n};
  right = {a - n, b - n};
  return true;
}

// Corner where two band edges cross. If VecInt finds no crossing, the end of the first edge serves
// instead; for segments in a straight line that is also the start of the second, so the band stays
// closed.
D3DXVECTOR2 Joint(const Edge& e1, const Edge& e2) {
  D3DXVECTOR2 r;
  return VecInt(e1.A, e1.B, e2.A, e2.B, r) ? r : e1.B;
}

void AddTri(TVqScreenVertexList& v, D3DXVECTOR2 a, D3DXVECTOR2 b, D3DXVECTOR2 c, uint32_t color) {
  v.push_back(CreateVertex(a, {}, color));
  v.push_back(CreateVertex(b, {}, color));
  v.push_back(CreateVertex(c, {}, color));
}

void AddBorderLine(TVqScreenVertexList& v, D3DXVECTOR2 a, D3DXVECTOR2 b, uint32_t color) {
  // Colour 0 means no border, which lets the band builder call this without testing the colour
  // each time.
  if (color == 0) return;
  v.push_back(CreateVertex(a, {}, color));
  v.push_back(CreateVertex(b, {}, color));
}

// Shared scan of both rasterisers: every cell of the triangle inside the map, once per row span.
template <class Cell>
void ScanTriangle(int32_t x0, int32_t y0, int32_t x1, int32_t y1, int32_t x2, int32_t y2, TVqMemImage& image,
                  int32_t layer, Cell cell) {
  if (layer < 0 || layer >= image.LayerCount() || !image.Addressable()) return;
  // Coordinates are widened to 64 bits so that differences of far-off 32-bit values cannot wrap.
  // Clamping the rows here keeps the loop short even when the triangle reaches far outside the
  // map.
  const int64_t top = std::max<int64_t>({0, std::min({int64_t{y0}, int64_t{y1}, int64_t{y2}})});
  const int64_t bottom = std::min<int64_t>(image.FHeight - 1, std::max({int64_t{y0}, int64_t{y1}, int64_t{y2}}));
  const int64_t edges[3][4] = {{x2, y2, x0, y0}, {x0, y0, x1, y1}, {x1, y1, x2, y2}};
  uint8_t* base = image.Layer(layer);
  for (int64_t y = top; y <= bottom; ++y) {
    // Starts as an empty span, so a row that no edge crosses visits no cell.
    int64_t xmin = image.FWidth, xmax = -1;
    for (const auto& e : edges) {
      const int64_t xa = e[0], ya = e[1], xb = e[2], yb = e[3];
      // Horizontal edges would divide by zero. Their end points are also ends of the other two
      // edges, so the span is still complete; a triangle lying entirely on one row marks nothing.
      if (ya == yb || y < std::min(ya, yb) || y > std::max(ya, yb)) continue;
      // Integer division drops the fraction: on the edge from (0,0) to (5,2), row 1 gives 1 * 5 /
      // 2 = 2.
      const int64_t x = (y - ya) * (xb - xa) / (yb - ya) + xa;
      xmin = std::min(xmin, x);
      xmax = std::max(xmax, x);
    }
    xmin = std::max<int64_t>(xmin, 0);
    xmax = std::min<int64_t>(xmax, image.FWidth - 1);
    for (int64_t x = xmin; x <= xmax; ++x) cell(base + y * image.FScanLine + x * image.FPixelSizeInByte);
  }
}

void Rasterise(const TVqScreenVertexList& t, TVqMemImage& image) {
  for (size_t i = 0; i + 2 < t.size(); i += 3) {
    const D3DXVECTOR4 &a = t[i].Position, &b = t[i + 1].Position, &c = t[i + 2].Position;
    const double cross = (double(c.x) - b.x) * (double(c.y) - a.y) - (double(c.y) - b.y) * (double(c.x) - a.x);
    // Keeps one winding only and drops triangles without area. For a (0,0), b (10,0), c (0,10) the
    // product is -100 and the triangle is kept; swapping b and c gives 100 and it is skipped. The
    // vertex order chosen in the band builder therefore decides what is rasterised.
    if (cross >= 0) continue;
    const int32_t x0 = RoundHalfEven(a.x), y0 = RoundHalfEven(a.y), x1 = RoundHalfEven(b.x), y1 = RoundHalfEven(b.y),
                  x2 = RoundHalfEven(c.x), y2 = RoundHalfEven(c.y);
    if (image.FIsBinary)
      AddTriangleToBinaryBackground(x0, y0, x1, y1, x2, y2, image, 0);
    else
      AddTriangleToBackground(x0, y0, x1, y1, x2, y2, image, 0);
  }
}

// The band's screen vertices as world vertices on the plane z = 0.
TVqScreenVertexList_T ToWorld(const TVqScreenVertexList& v) {
  TVqScreenVertexList_T r;
  r.reserve(v.size());
  for (const TVqScreenVertex& s : v) r.push_back(CreateVertex_T({s.Position.x, s.Position.y}, s.Texture, s.Color));
  return r;
}

// The band of the points Q, false when there is nothing to draw on a device: no band of more
// than one triangle, or the band rasterised into `image` instead.
bool PathBand(const TVqVectorArray& q, float width, const TVqColorArray& colors, uint32_t border_color,
              TVqMemImage* image, TVqPolygonPath& band) {
  if (q.size() < 2) return false;
  band = CreatePolygonPathFromPoints(q, width, colors, border_color);
  // Triangles are added in pairs, so this rejects a band with none, as when all points coincide or
  // no colours were given.
  if (band.Triangles.size() / 3 <= 1) return false;
  if (image == nullptr) return true;
  Rasterise(band.Triangles, *image);
  // False even though the band was built: the image has taken the output, and callers must not go
  // on to the device.
  return false;
}

}  // namespace

void AddTriangleToBackground(int32_t x0, int32_t y0, int32_t x1, int32_t y1, int32_t x2, int32_t y2,
                             TVqMemImage& image, int32_t layer) {
  // Counts are 32-bit cells, so a map with any other cell size is left unchanged. memcpy reads and
  // writes the cell without assuming that the byte pointer is aligned.
  if (image.FPixelSizeInByte != 4) return;
  ScanTriangle(x0, y0, x1, y1, x2, y2, image, layer, [](uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    ++v;
    std::memcpy(p, &v, 4);
  });
}

void AddTriangleToBinaryBackground(int32_t x0, int32_t y0, int32_t x1, int32_t y1, int32_t x2, int32_t y2,
                                   TVqMemImage& image, int32_t layer) {
  // Sets only the first byte of each cell, and repeated coverage leaves it at 1.
  ScanTriangle(x0, y0, x1, y1, x2, y2, image, layer, [](uint8_t* p) { *p = 1; });
}

TVqVectorArray PolygonPathPoints(const TVqScreenVertexList& path, bool spline) {
  TVqVectorArray points;
  points.reserve(path.size());
  for (const TVqScreenVertex& v : path) points.push_back({v.Position.x, v.Position.y});
  return PolygonPathPoints(points, spline);
}

TVqVectorArray PolygonPathPoints(const TVqVectorArray& path, bool spline) {
  const size_t n = path.size();
  TVqVectorArray q;
  const auto p = [&](size_t i) { return path[i]; };
  if (n <= 1) return q;
  // Up to three points are returned unchanged, even with `spline`, since a Catmull-Rom piece needs
  // four control points.
  if (n <= 3) {
    for (size_t i = 0; i < n; ++i) q.push_back(p(i));
    return q;
  }
  q.reserve(spline ? 8 * n : n + 1);
  q.push_back(p(0));
  // Output runs one point behind: each produce call stores the previous point and holds the new
  // one. Without `spline`, points A, B, C, D come out as A, A, B, C, D; the band builder skips the
  // zero-length first segment.
  D3DXVECTOR2 pending = p(0);
  const auto produce = [&](D3DXVECTOR2 v) {
    q.push_back(pending);
    pending = v;
  };
  // A spline piece from i to i + 1 also reads i - 1 and i + 2, so the last usable i is n - 3.
  const size_t last = spline ? n - 3 : n - 1;
  for (size_t i = 1; i <= last; ++i) {
    if (!spline) {
      produce(p(i));
      continue;
    }
    // About one step per 10 units, kept between 2 and 7: a segment of 12 units gets 2 steps and
    // one of 100 gets 7. Seven steps are 8 samples, which is why 8 * n is reserved.
    const int steps = std::clamp(RoundHalfEven(Distance(p(i + 1), p(i)) / 10), 2, 7);
    for (int k = 0; k <= steps; ++k) produce(CatmullRom(p(i - 1), p(i), p(i + 1), p(i + 2), float(k) / steps));
  }
  q.push_back(p(n - 1));
  return q;
}

// Walks the segments while u and d hold the two corners where the unfinished piece begins. For
// (0,0), (10,0), (10,10) and width 3, the joint at (10,0) has its corners at (7,3) and (13,-3).
TVqPolygonPath CreatePolygonPathFromPoints(const TVqVectorArray& q, float width, const TVqColorArray& colors,
                                           uint32_t border_color) {
  TVqPolygonPath r;
  const size_t m = q.size();
  if (m < 2 || colors.empty()) return r;
  r.Triangles.reserve((m - 1) * 6);
  // Each segment needs two side lines and the band two end lines, so m points take at most 4 * m
  // border vertices.
  if (border_color != 0) r.Borders.reserve(m * 4);
  const auto colour = [&](size_t i) { return i < colors.size() ? colors[i] : colors[0]; };
  D3DXVECTOR2 u, d, n;
  Edge prev_left, prev_right, left, right;
  bool started = false, turn = false;
  for (size_t i = 0; i + 1 < m; ++i) {
    // Zero-length segments have no direction and are skipped, leaving the previous edges in place
    // for the next real segment.
    if (!GetVectorBorders(q[i], q[i + 1], width, left, right, n)) continue;
    if (!started) {
      started = true;
      prev_left = left;
      prev_right = right;
      u = q[i] + n;
      d = q[i] - n;
      AddBorderLine(r.Borders, u, d, border_color);
      continue;
    }
    // The piece being closed lies between the previous joint and this one, so its corner order
    // depends on whether the previous joint was a turn; `turn` is about to be overwritten for this
    // joint.
    const bool prev_turn = turn;
    if (i > 0) {
      const float a = AngleBetween(q[i] - q[i - 1], q[i + 1] - q[i], true);
      turn = a > 1.5707963705062866f && a < 4.71238899230957f;
    } else {
      turn = false;
    }
    // When the path doubles back by more than a right angle, joining equal sides would throw a
    // long spike outwards. Crossing left with right keeps the corners near the bend, but u and d
    // then lie on exchanged sides of the next segment.
    const D3DXVECTOR2 ju = turn ? Joint(prev_left, right) : Joint(prev_left, left);
    const D3DXVECTOR2 jd = turn ? Joint(prev_right, left) : Joint(prev_right, right);
    const uint32_t c = colour(i - 1);
    if (prev_turn) {
      // After a turn, u continues to jd and d to ju. Using the ordinary order here would twist the
      // quad and draw the borders across the band.
      AddTri(r.Triangles, u, jd, ju, c);
      AddTri(r.Triangles, ju, d, u, c);
      AddBorderLine(r.Borders, u, jd, border_color);
      AddBorderLine(r.Borders, d, ju, border_color);
    } else {
      AddTri(r.Triangles, d, jd, ju, c);
      AddTri(r.Triangles, ju, u, d, c);
      AddBorderLine(r.Borders, u, ju, border_color);
      AddBorderLine(r.Borders, d, jd, border_color);
    }
    u = ju;
    d = jd;
    prev_left = left;
    prev_right = right;
  }
  // The final segment has no joint after it, so its edges are taken again and it is closed
  // squarely at b + n and b - n. A two-point path gets its only two triangles here.
  if (!started || !GetVectorBorders(q[m - 2], q[m - 1], width, left, right, n)) return r;
  const D3DXVECTOR2 b = q[m - 1];
  const uint32_t c = colour(m - 2);
  if (turn) {
    AddTri(r.Triangles, u, b - n, b + n, c);
    AddTri(r.Triangles, b + n, d, u, c);
    AddBorderLine(r.Borders, u, b - n, border_color);
    AddBorderLine(r.Borders, d, b + n, border_color);
  } else {
    AddTri(r.Triangles, d, b - n, b + n, c);
    AddTri(r.Triangles, b + n, u, d, c);
    AddBorderLine(r.Borders, u, b + n, border_color);
    AddBorderLine(r.Borders, d, b - n, border_color);
  }
  AddBorderLine(r.Borders, b + n, b - n, border_color);
  return r;
}

void RenderPolygonPathColor_T(TVqDirectX* directx, float width, bool spline, const TVqScreenVertexList_T& path,
                              const TVqColorArray& colors, TVqMemImage* image, uint32_t border_color) {
  TVqVectorArray points;
  points.reserve(path.size());
  for (const TVqScreenVertex_T& v : path) points.push_back({v.Position.x, v.Position.y});
  TVqPolygonPath t;
  // This comes before the device test, so rasterising into an image works with a null renderer.
  if (!PathBand(PolygonPathPoints(points, spline), width, colors, border_color, image, t)) return;
  if (directx == nullptr || directx->D3DDevice() == nullptr) return;
  IVqRenderDevice& dev = *directx->D3DDevice();
  const uint32_t triangles = static_cast<uint32_t>(t.Triangles.size() / 3);
  const TVqScreenVertexList_T band = ToWorld(t.Triangles), borders = ToWorld(t.Borders);
  directx->SetTexture(-1);
  dev.SetFVF(kWorldVertexFVF);
  // A projection may mirror the band; both windings are the path.
  const uint32_t cull = dev.GetRenderState(TD3DRenderState::CullMode);
  dev.SetRenderState(TD3DRenderState::CullMode, D3DCULL_NONE);
  Finally restore([&] { dev.SetRenderState(TD3DRenderState::CullMode, cull); });
  dev.DrawPrimitiveUP(TD3DPrimitiveType::TriangleList, triangles, band.data(), sizeof(TVqScreenVertex_T));
  if (border_color != 0 && borders.size() >= 2)
    dev.DrawPrimitiveUP(TD3DPrimitiveType::LineList, static_cast<uint32_t>(borders.size() / 2), borders.data(),
                        sizeof(TVqScreenVertex_T));
}

void RenderPolygonPath_T(TVqDirectX* directx, float width, bool spline, const TVqScreenVertexList_T& path,
                         uint32_t color, TVqMemImage* image, uint32_t border_color) {
  RenderPolygonPathColor_T(directx, width, spline, path, TVqColorArray{color}, image, border_color);
}

void RenderPolygonPathColor(TVqDirectX* directx, float width, bool spline, const TVqScreenVertexList& path,
                            const TVqColorArray& colors, TVqMemImage* image, uint32_t border_color,
                            bool render_directions) {
  // The screen variant draws with the culling state already set on the device, so here the winding
  // of the band's triangles matters.
  TVqPolygonPath t;
  if (!PathBand(PolygonPathPoints(path, spline), width, colors, border_color, image, t)) return;
  if (directx == nullptr || directx->D3DDevice() == nullptr) return;
  IVqRenderDevice& dev = *directx->D3DDevice();
  const uint32_t triangles = static_cast<uint32_t>(t.Triangles.size() / 3);
  directx->SetTexture(-1);
  dev.SetFVF(kScreenVertexFVF);
  dev.DrawPrimitiveUP(TD3DPrimitiveType::TriangleList, triangles, t.Triangles.data(), sizeof(TVqScreenVertex));
  if (border_color != 0 && t.Borders.size() >= 2)
    dev.DrawPrimitiveUP(TD3DPrimitiveType::LineList, static_cast<uint32_t>(t.Borders.size() / 2), t.Borders.data(),
                        sizeof(TVqScreenVertex));
  if (!render_directions) return;
  D3DXVECTOR2 last;
  for (size_t i = 0; i + 1 < path.size(); ++i) {
    const D3DXVECTOR2 a{path[i].Position.x, path[i].Position.y}, b{path[i + 1].Position.x, path[i + 1].Position.y};
    // Arrowheads sit at segment starts, at least 60 units from the last start used. With points at
    // x = 0, 40 and 80, the starts at 0 and 40 are considered and only 0 gets one, as 40 is too
    // near; the end point never has one.
    if (i != 0 && Distance(a, last) < 60) continue;
    last = a;
    const double len = Distance(a, b);
    // A segment of no length has no direction to show.
    if (len < 0.001) continue;
    const D3DXVECTOR2 d = VecScale(b - a, 16.0 / len);
    TVqScreenVertexList v;
    // colors[0] exists because an empty colour list yields no band and returns earlier. The head
    // reaches 16 units forward, and ratio 0.65 makes its base 10.4 wide.
    if (!CreateTriDirection(a, a + d, 0.65, colors[0], v)) continue;
    dev.DrawPrimitiveUP(TD3DPrimitiveType::TriangleList, 1, v.data(), sizeof(TVqScreenVertex));
    // Repeating the first vertex closes the outline, since a strip of 3 lines needs 4 vertices.
    v.push_back(v[0]);
    for (auto& x : v) x.Color = border_color;
    dev.DrawPrimitiveUP(TD3DPrimitiveType::LineStrip, 3, v.data(), sizeof(TVqScreenVertex));
  }
}

void RenderPolygonPath(TVqDirectX* directx, float width, bool spline, const TVqScreenVertexList& path, uint32_t color,
                       TVqMemImage* image, uint32_t border_color, bool render_directions) {
  RenderPolygonPathColor(directx, width, spline, path, TVqColorArray{color}, image, border_color, render_directions);
}

// Builds a triangle with its base centred on a and its tip at b; ratio is base width over length.
// v is replaced only on success, and alpha is forced to opaque whatever `color` holds.
bool CreateTriDirection(D3DXVECTOR2 a, D3DXVECTOR2 b, double ratio, uint32_t color, TVqScreenVertexList& v) {
  const D3DXVECTOR2 d = b - a;
  const double len = VecLength(d);
  if (len < 0.001) return false;
  const D3DXVECTOR2 h = VecScale(d, len * ratio / 2 / len);
  const D3DXVECTOR2 n{-h.y, h.x};
  if (VecLength(n) < 0.001) return false;
  const uint32_t c = color | 0xFF000000u;
  v = {CreateVertex(a - n, {}, c), CreateVertex(b, {}, c), CreateVertex(a + n, {}, c)};
  return true;
}

// Fills the arrow outline except p[3], which keeps the caller's value. For the mask (0,0), (10,0),
// (10,10), (0,10) with a (5,10) and b (5,0), the shaft starts at (2.5,10) and (7.5,10), the head
// corners are (0,3) and (10,3), and the shaft meets the head at (2.5,3) and (7.5,3).
bool FitDirectionInPolygon(const std::array<TPoint, 4>& mask, D3DXVECTOR2 a, D3DXVECTOR2 b, TVqVectorArray& p) {
  if (p.size() < 7) return false;
  const D3DXVECTOR2 m0 = PointToVector(mask[0]), m1 = PointToVector(mask[1]), m2 = PointToVector(mask[2]),
                    m3 = PointToVector(mask[3]);
  const D3DXVECTOR2 e = VecScale(m3 - m2, 0.25);
  p[0] = a + e;
  p[6] = a - e;
  p[2] = m3 + VecScale(m0 - m3, 0.7);
  p[4] = m2 + VecScale(m1 - m2, 0.7);
  const D3DXVECTOR2 f = VecScale(m0 - m1, 0.25);
  VecInt(p[0], b + f, p[2], p[4], p[1]);
  return VecInt(p[6], b - f, p[2], p[4], p[5]);
}

}  // namespace vq
