// The geometry of the renderer: every operation builds its vertices in memory and draws them
// with one or two user-memory draw calls. Screen operations set the vertex format themselves;
// the world (_T) twins leave it to the caller. An operation that turns culling off turns it
// back on (counter-clockwise) also when a call inside it raises.
#include <cmath>
#include <numbers>

#include "client_library/render/direct_x.h"

namespace vq {

namespace {

// Only the two specializations below have bodies, so a further vertex type needs its own.
// Coordinates come in as double, which lets integer points and float vectors share one path, with
// the narrowing to float done here.
template <class V>
V MakeV(double x, double y, float z, uint32_t color, float u = 0, float v = 0);

template <>
TVqScreenVertex MakeV<TVqScreenVertex>(double x, double y, float z, uint32_t color, float u, float v) {
  TVqScreenVertex r;
  // The fourth component is fixed at 1 for each screen vertex; the world vertex below has only
  // three.
  r.Position = {static_cast<float>(x), static_cast<float>(y), z, 1.0f};
  r.Color = color;
  r.Texture = {u, v};
  return r;
}

template <>
TVqScreenVertex_T MakeV<TVqScreenVertex_T>(double x, double y, float z, uint32_t color, float u, float v) {
  TVqScreenVertex_T r;
  r.Position = {static_cast<float>(x), static_cast<float>(y), z};
  r.Color = color;
  r.Texture = {u, v};
  return r;
}

// Sets the cull mode to none and back to counter-clockwise when it goes out of scope.
class CullOff {
 public:
  explicit CullOff(IVqRenderDevice& device) : FDevice(device) {
    FDevice.SetRenderState(TD3DRenderState::CullMode, D3DCULL_NONE);
  }
  // This sets a fixed mode and does not bring back the one found at construction. A guard nested
  // inside another would therefore switch culling on again for the rest of the outer scope, so
  // only one may be alive at a time.
  ~CullOff() { FDevice.SetRenderState(TD3DRenderState::CullMode, D3DCULL_CCW); }
  // A copy would have a destructor of its own and end the culling-off period early.
  CullOff(const CullOff&) = delete;
  CullOff& operator=(const CullOff&) = delete;

 private:
  IVqRenderDevice& FDevice;
};

}  // namespace

TVqScreenVertex CreateVertex(D3DXVECTOR2 position, D3DXVECTOR2 texture, uint32_t color) {
  return MakeV<TVqScreenVertex>(position.x, position.y, 0.0f, color, texture.x, texture.y);
}

TVqScreenVertex_T CreateVertex_T(D3DXVECTOR2 position, D3DXVECTOR2 texture, uint32_t color) {
  return MakeV<TVqScreenVertex_T>(position.x, position.y, 0.0f, color, texture.x, texture.y);
}

// Corners run top left, top right, bottom right, bottom left, and t0 to t3 and c0 to c3 follow the
// same order. The callers draw them as a fan of two triangles. With y pointing down this order is
// clockwise, so it survives counter-clockwise culling; a rect with one pair of edges swapped
// reverses it.
template <class V>
static std::vector<V> Quad(const TVqDXRect& rect, D3DXVECTOR2 t0, D3DXVECTOR2 t1, D3DXVECTOR2 t2, D3DXVECTOR2 t3,
                           uint32_t c0, uint32_t c1, uint32_t c2, uint32_t c3, float depth) {
  const float right = static_cast<float>(static_cast<double>(rect.FLeft) + (static_cast<double>(rect.FRight) - rect.FLeft));
  const float bottom = static_cast<float>(static_cast<double>(rect.FTop) + (static_cast<double>(rect.FBottom) - rect.FTop));
  return {MakeV<V>(rect.FLeft, rect.FTop, depth, c0, t0.x, t0.y), MakeV<V>(right, rect.FTop, depth, c1, t1.x, t1.y),
          MakeV<V>(right, bottom, depth, c2, t2.x, t2.y), MakeV<V>(rect.FLeft, bottom, depth, c3, t3.x, t3.y)};
}

std::vector<TVqScreenVertex> CreateScreenQuad(const TVqDXRect& rect, D3DXVECTOR2 t0, D3DXVECTOR2 t1, D3DXVECTOR2 t2,
                                              D3DXVECTOR2 t3, uint32_t c0, uint32_t c1, uint32_t c2, uint32_t c3,
                                              float depth) {
  return Quad<TVqScreenVertex>(rect, t0, t1, t2, t3, c0, c1, c2, c3, depth);
}

std::vector<TVqScreenVertex_T> CreateScreenQuad_T(const TVqDXRect& rect, D3DXVECTOR2 t0, D3DXVECTOR2 t1,
                                                  D3DXVECTOR2 t2, D3DXVECTOR2 t3, uint32_t c0, uint32_t c1,
                                                  uint32_t c2, uint32_t c3, float depth) {
  return Quad<TVqScreenVertex_T>(rect, t0, t1, t2, t3, c0, c1, c2, c3, depth);
}

// Fills the first segments entries with points on a circle of radius 1 around the origin. One
// extra entry at the end stays as V{}, a slot in which the callers repeat the first point to close
// a border. With 20 segments the list holds 21 entries and the step is about 0.314 radians, or 18
// degrees. A count of zero or less leaves just the one spare entry, because the loop does not run.
template <class V>
static void UnitCircle(std::vector<V>& list, int32_t segments) {
  list.assign(static_cast<size_t>(std::max(segments, 0)) + 1, V{});
  const float pi = static_cast<float>(std::numbers::pi);
  const float step = static_cast<float>(2.0 * pi / segments);
  float a = 0;
  for (int32_t k = 0; k < segments; ++k) {
    list[k] = MakeV<V>(std::cos(a), std::sin(a), 0.0f, 0);
    a += step;
  }
}

void CreateCircle(TVqScreenVertexList& list, int32_t segments) { UnitCircle(list, segments); }
void CreateCircle_T(TVqScreenVertexList_T& list, int32_t segments) { UnitCircle(list, segments); }

// Writes the seven outline points of an arrow, going from one side of the tail round the tip to
// the other side. For start (0,0), end (100,0) and width 10 they are (0,5), (85,5), (85,10),
// (100,0), (85,-10), (85,-5), (0,-5). The shaft is width across and the head twice that.
bool CreateDirection(D3DXVECTOR2 start, D3DXVECTOR2 end, float width, TVqVectorArray& points) {
  const double dx = static_cast<double>(end.x) - start.x;
  const double dy = static_cast<double>(end.y) - start.y;
  const double len = std::sqrt(dx * dx + dy * dy);
  // This test comes before the divisions by len, so a near-zero arrow cannot blow up the
  // direction. On false the array is left untouched.
  if (len < 0.001 || points.size() < 7) return false;
  const double ux = dx / len, uy = dy / len;  // along the arrow
  const double nx = -uy, ny = ux;             // across it
  const double half = width / 2.0;
  // The head takes 1.5 widths but no more than the whole arrow. At length 10 and width 10 it is 10
  // rather than 15, so its base falls on the start and the shaft has no length.
  const double head = std::min(len, static_cast<double>(width) * 1.5);  // length of the head
  const double bx = end.x - ux * head, by = end.y - uy * head;         // base of the head
  auto p = [](double x, double y) { return D3DXVECTOR2{static_cast<float>(x), static_cast<float>(y)}; };
  points[0] = p(start.x + nx * half, start.y + ny * half);
  points[1] = p(bx + nx * half, by + ny * half);
  points[2] = p(bx + nx * width, by + ny * width);
  points[3] = end;
  points[4] = p(bx - nx * width, by - ny * width);
  points[5] = p(bx - nx * half, by - ny * half);
  points[6] = p(start.x - nx * half, start.y - ny * half);
  return true;
}

// ---- Helpers ----

template <class V>
void TVqDirectX::DrawUP(TD3DPrimitiveType type, uint32_t count, const std::vector<V>& v) {
  // The count is in primitives, not vertices, and the stride comes from V. The vertex format
  // active on the device has to describe the same V.
  FD3DDevice->DrawPrimitiveUP(type, count, v.data(), sizeof(V));
}

// Draws a closed outline through the points. The list is taken by value because it gains a closing
// vertex and has its depth and colour overwritten, while the caller's list stays as it was.
template <class V>
void TVqDirectX::DrawOutline(std::vector<V> v, uint32_t color) {
  if (v.size() < 3) return;
  const size_t n = v.size();
  // Repeating the first point closes the strip: 4 corners become 5 vertices and 4 lines, which is
  // why n is taken before the push.
  v.push_back(v[0]);
  for (auto& x : v) {
    x.Position.z = FDepthValue;
    x.Color = color;
  }
  DrawUP(TD3DPrimitiveType::LineStrip, static_cast<uint32_t>(n), v);
}

// Builds the four corners of a band around the line by moving both ends along the normal. The full
// width goes to each side, so the band is twice width across: from (0,0) to (10,0) with width 2
// the normal scales to (0,2) and the corners are (0,2), (10,2), (10,-2), (0,-2).
template <class V>
std::vector<V> TVqDirectX::ThickLine(D3DXVECTOR2 s, D3DXVECTOR2 e, uint32_t color, float width) {
  const D3DXVECTOR2 d = e - s;
  D3DXVECTOR2 n{-d.y, d.x};
  const float length = std::sqrt(n.x * n.x + n.y * n.y);
  // Equal end points give no normal to scale, and the division below would be by zero. Callers
  // read the empty list as nothing to draw.
  if (length == 0) return {};
  const float f = width / length;
  n = {n.x * f, n.y * f};
  return {MakeV<V>(s.x + n.x, s.y + n.y, FDepthValue, color, 0, 0),
          MakeV<V>(e.x + n.x, e.y + n.y, FDepthValue, color, 1, 0),
          MakeV<V>(e.x - n.x, e.y - n.y, FDepthValue, color, 1, 1),
          MakeV<V>(s.x - n.x, s.y - n.y, FDepthValue, color, 0, 1)};
}

template <class V>
std::vector<V> TVqDirectX::PointVertices(const std::vector<TPoint>& points, uint32_t color) {
  std::vector<V> v;
  v.reserve(points.size());
  for (const TPoint& p : points) v.push_back(MakeV<V>(p.X, p.Y, FDepthValue, color));
  return v;
}

// Draws the outline as width nested one-unit rings, growing inward from the edge, as one line list
// of 4 * width segments.
template <class V>
void TVqDirectX::RectOutline(const TVqDXRect& rect, uint32_t color, uint8_t width) {
  if (width == 0) return;
  TRect r = rect.ToRect();
  // The right and bottom edges are treated as lying outside the rect, so the lines go one unit
  // before them: a rect from 0 to 10 gets its first ring from 0 to 9 and the second from 1 to 8.
  // An axis with no extent is not shrunk, which would turn it inside out.
  if (r.Left < r.Right) --r.Right;
  if (r.Top < r.Bottom) --r.Bottom;
  std::vector<V> v;
  for (int i = 0; i < width; ++i) {
    const std::pair<TPoint, TPoint> segments[4] = {{{r.Left, r.Top}, {r.Right, r.Top}},
                                                   {{r.Right, r.Top}, {r.Right, r.Bottom}},
                                                   {{r.Right, r.Bottom}, {r.Left, r.Bottom}},
                                                   {{r.Left, r.Bottom}, {r.Left, r.Top}}};
    for (const auto& [a, b] : segments) {
      v.push_back(MakeV<V>(a.X, a.Y, FDepthValue, color));
      v.push_back(MakeV<V>(b.X, b.Y, FDepthValue, color));
    }
    r = {r.Left + 1, r.Top + 1, r.Right - 1, r.Bottom - 1};
  }
  DrawUP(TD3DPrimitiveType::LineList, static_cast<uint32_t>(v.size() / 2), v);
}

// Expands the indices into a plain triangle list, one vertex per index, so 6 indices give 2
// triangles. Fewer than three points, or an index count that is not a multiple of three, draws
// nothing.
template <class V>
void TVqDirectX::IndexedFill(const std::vector<TPoint>& points, const std::vector<uint16_t>& indices, uint32_t color) {
  if (points.size() <= 2 || indices.size() < 3 || indices.size() % 3 != 0) return;
  const std::vector<V> all = PointVertices<V>(points, color);
  std::vector<V> v;
  v.reserve(indices.size());
  for (uint16_t i : indices) {
    if (i >= all.size()) return;  // an index naming no point draws nothing
    v.push_back(all[i]);
  }
  DrawUP(TD3DPrimitiveType::TriangleList, static_cast<uint32_t>(indices.size() / 3), v);
}

// Reuses the ring left by the previous call: each vertex is scaled about the old centre to the new
// radius, then shifted to the new position. With old centre (100,100), a vertex at (110,100),
// radius 20 and pos (200,100), the factor is 2 and x becomes 100 + 20 + 100 = 220. The ring must
// have 21 entries, and circle and center must be passed as a matching pair.
template <class V>
void TVqDirectX::CircleCached(std::vector<V>& circle, TPoint& center, TPoint pos, float radius, uint32_t color,
                              float depth, bool need_border, uint32_t border_color, bool fill) {
  // The stored centre changes only on leaving the method, because the loops below still need the
  // old one. Doing it in a destructor keeps the centre in step with the moved vertices even if a
  // draw call raises.
  struct MoveCenter {
    TPoint& Center;
    TPoint Pos;
    ~MoveCenter() { Center = Pos; }
  } move_center{center, pos};
  // A circle collapsed by a zero radius has no direction left to scale: it is made again.
  for (int k = 0; k < 20; ++k) {
    if (circle[k].Position.x - center.X == 0 && circle[k].Position.y - center.Y == 0) {
      UnitCircle(circle, 20);
      // The new ring lies around the origin, so the old centre must be the origin too or the
      // scaling below would measure from the wrong point.
      center = {0, 0};
      break;
    }
  }
  for (int k = 0; k < 20; ++k) {
    V& x = circle[k];
    const float dx = x.Position.x - static_cast<float>(center.X);
    const float dy = x.Position.y - static_cast<float>(center.Y);
    const float f = radius / std::sqrt(dx * dx + dy * dy);
    x.Position.x = static_cast<float>(center.X) + dx * f + static_cast<float>(pos.X - center.X);
    x.Position.y = static_cast<float>(center.Y) + dy * f + static_cast<float>(pos.Y - center.Y);
    x.Position.z = depth;
    x.Color = color;
  }
  // A fan of 20 vertices makes 18 triangles. The closing slot is left out, as the loop above did
  // not move it.
  if (fill) DrawUP(TD3DPrimitiveType::TriangleFan, 18, std::vector<V>(circle.begin(), circle.begin() + 20));
  if (need_border) {
    // The closing point is copied only now, after the move, so that it matches the new first
    // vertex. The border colour then stays in the ring until the next call recolours it.
    circle[20] = circle[0];
    for (auto& x : circle) x.Color = border_color;
    DrawUP(TD3DPrimitiveType::LineStrip, 20, circle);
  }
}

// Builds a new ring on each call, so it neither reads nor changes the cached circles. With 12
// segments the fill has 10 triangles and the border 12 lines; below 3 segments there is no area
// and nothing is drawn.
template <class V>
void TVqDirectX::CircleSegments(TPoint pos, float radius, int32_t segments, uint32_t color, float depth,
                                bool need_border, uint32_t border_color) {
  if (segments < 3) return;
  std::vector<V> c;
  UnitCircle(c, segments);
  for (int32_t k = 0; k < segments; ++k) {
    V& x = c[k];
    const float len = std::sqrt(x.Position.x * x.Position.x + x.Position.y * x.Position.y);
    // Dividing by the measured length takes out the small rounding error of the sine and cosine,
    // so each vertex lies at the radius. For radius 50 at (100,100) the first vertex, (1,0), goes
    // to (150,100).
    const float f = radius / len;
    x.Position.x = x.Position.x * f + static_cast<float>(pos.X);
    x.Position.y = x.Position.y * f + static_cast<float>(pos.Y);
    x.Position.z = depth;
    x.Color = color;
  }
  const std::vector<V> fill(c.begin(), c.begin() + segments);
  DrawUP(TD3DPrimitiveType::TriangleFan, static_cast<uint32_t>(segments - 2), fill);
  if (need_border) {
    c[segments] = c[0];
    for (auto& x : c) x.Color = border_color;
    DrawUP(TD3DPrimitiveType::LineStrip, static_cast<uint32_t>(segments), c);
  }
}

// Draws a line in two halves whose ends have alpha al and whose middle point has alpha a1, so the
// device can blend between them. Depth is fixed at 0 here and does not follow FDepthValue.
template <class V>
void TVqDirectX::AlphaLine(TPoint a, TPoint m, TPoint b, int32_t r, int32_t g, int32_t bl, int32_t al, int32_t a1) {
  // The components are combined as given, without masking.
  const uint32_t rgb = (static_cast<uint32_t>(r) << 16) | ((static_cast<uint32_t>(g) & 0xFFFFFF) << 8) |
                       static_cast<uint32_t>(bl);
  // With red 255, the other colours 0, al 0 and a1 255, the ends are 0x00FF0000 and the middle is
  // 0xFFFF0000. Components should stay within 0 to 255: a blue of 256 would set the lowest bit of
  // green.
  const uint32_t ends = (static_cast<uint32_t>(al) << 24) | rgb;
  const uint32_t middle = (static_cast<uint32_t>(a1) << 24) | rgb;
  const std::vector<V> v = {MakeV<V>(a.X, a.Y, 0.0f, ends), MakeV<V>(m.X, m.Y, 0.0f, middle),
                            MakeV<V>(b.X, b.Y, 0.0f, ends)};
  DrawUP(TD3DPrimitiveType::LineStrip, 2, v);
}

// Fills the arrow and then draws its border from the same eight vertices, changing only the colour
// in between. The points must be in the order CreateDirection writes, with the eighth repeating
// the first.
template <class V>
void TVqDirectX::ArrowFromPoints(const TVqVectorArray& points, uint32_t color, uint32_t border_color) {
  if (points.size() < 8) return;
  std::vector<V> v;
  for (int i = 0; i < 8; ++i) v.push_back(MakeV<V>(points[i].x, points[i].y, FDepthValue, color));
  // An arrow is not convex, so it is split by hand: two triangles for the shaft (0, 6, 5 and 0, 5,
  // 1) and three for the head. For points from CreateDirection all five run clockwise with y
  // pointing down. The fill uses vertices 0 to 6; the eighth serves only the border strip.
  static const uint16_t kIndices[15] = {0, 6, 5, 0, 5, 1, 2, 1, 3, 3, 1, 5, 3, 5, 4};
  FD3DDevice->DrawIndexedPrimitiveUP(TD3DPrimitiveType::TriangleList, 0, 7, 5, kIndices, v.data(), sizeof(V));
  for (auto& x : v) x.Color = border_color;
  DrawUP(TD3DPrimitiveType::LineStrip, 7, v);
}

// ---- Screen operations ----

void TVqDirectX::RenderLine(D3DXVECTOR2 start, D3DXVECTOR2 end, uint32_t color) {
  FD3DDevice->SetTexture(0, nullptr);
  FD3DDevice->SetFVF(kScreenVertexFVF);
  const std::vector<TVqScreenVertex> v = {MakeV<TVqScreenVertex>(start.x, start.y, FDepthValue, color),
                                          MakeV<TVqScreenVertex>(end.x, end.y, FDepthValue, color)};
  DrawUP(TD3DPrimitiveType::LineList, 1, v);
}

void TVqDirectX::RenderLine(D3DXVECTOR2 start, D3DXVECTOR2 end, uint32_t color, float width) {
  // With no width the band would collapse to a flat quad, so the plain line is drawn instead.
  if (width == 0) {
    RenderLine(start, end, color);
    return;
  }
  // Unlike the thin line, this leaves the bound texture alone; the band's corners carry
  // coordinates from 0 to 1 along and across it.
  FD3DDevice->SetFVF(kScreenVertexFVF);
  const auto v = ThickLine<TVqScreenVertex>(start, end, color, width);
  if (v.empty()) return;
  // For a positive width the band's corners run counter-clockwise with y pointing down, so the
  // normal cull mode would drop both triangles.
  CullOff cull(*FD3DDevice);
  DrawUP(TD3DPrimitiveType::TriangleFan, 2, v);
}

// The colour fills the band and the border colour goes round it. RenderPolygon sets the format and
// the cull mode, so neither is done here.
void TVqDirectX::RenderLine(D3DXVECTOR2 start, D3DXVECTOR2 end, uint32_t color, uint32_t border_color, float width) {
  const auto v = ThickLine<TVqScreenVertex>(start, end, color, width);
  if (v.empty()) return;
  RenderPolygon(v, border_color, true);
}

// The second argument is an offset, not an end point: orig (5,5) with dir (10,0) ends at (15,5).
void TVqDirectX::RenderVector(D3DXVECTOR2 orig, D3DXVECTOR2 dir, uint32_t color) { RenderLine(orig, orig + dir, color); }

// The type of the third argument selects the overload: uint8_t gives nested rings of that
// thickness, bool a single outline.
void TVqDirectX::RenderRect(const TVqDXRect& rect, uint32_t color, uint8_t width) {
  FD3DDevice->SetTexture(0, nullptr);
  FD3DDevice->SetFVF(kScreenVertexFVF);
  RectOutline<TVqScreenVertex>(rect, color, width);
}

// Draws the four edges at the exact float coordinates, without pulling in the right and bottom
// edge as the width overload does.
void TVqDirectX::RenderRect(const TVqDXRect& rect, uint32_t color, bool disable_alpha) {
  if (disable_alpha) {
    // Alpha test and blending are not switched on again here, so they stay off for whatever is
    // drawn next.
    SetAlphaTest(false);
    SetAlphaBlend(false);
  }
  const float l = rect.FLeft, t = rect.FTop, r = rect.FRight, b = rect.FBottom;
  RenderLine({l, t}, {l, b}, color);
  RenderLine({l, t}, {r, t}, color);
  RenderLine({r, t}, {r, b}, color);
  RenderLine({r, b}, {l, b}, color);
}

void TVqDirectX::RenderPolygon(const std::vector<TPoint>& points, uint32_t color) {
  if (points.size() < 3) return;
  FD3DDevice->SetFVF(kScreenVertexFVF);
  CullOff cull(*FD3DDevice);
  DrawOutline(PointVertices<TVqScreenVertex>(points, color), color);
}

// The fill uses the depth and colour stored in the points, while the border is redrawn at
// FDepthValue in its own colour. The fan starts from the first point, so the shape should be
// convex or at least fully visible from there.
void TVqDirectX::RenderPolygon(const std::vector<TVqScreenVertex>& points, uint32_t border_color, bool render_border) {
  if (points.size() < 3) return;
  FD3DDevice->SetFVF(kScreenVertexFVF);
  CullOff cull(*FD3DDevice);
  DrawUP(TD3DPrimitiveType::TriangleFan, static_cast<uint32_t>(points.size() - 2), points);
  if (render_border) {
    // This comes after the fill, which may still need the caller's texture. The earlier texture is
    // not selected again afterwards.
    SetTexture(-1);
    DrawOutline(points, border_color);
  }
}

void TVqDirectX::RenderEmptyPolygon(const std::vector<TVqScreenVertex>& points, uint32_t color) {
  DrawOutline(points, color);
}

// A fan of n points gives n - 2 triangles, 3 for a pentagon, and suits convex shapes.
void TVqDirectX::RenderFilledPolygon(const std::vector<TPoint>& points, uint32_t color) {
  if (points.size() < 3) return;
  FD3DDevice->SetFVF(kScreenVertexFVF);
  CullOff cull(*FD3DDevice);
  DrawUP(TD3DPrimitiveType::TriangleFan, static_cast<uint32_t>(points.size() - 2),
         PointVertices<TVqScreenVertex>(points, color));
}

// Needs at least one colour per point, matched by index; surplus colours are ignored, and with too
// few nothing is drawn.
void TVqDirectX::RenderColorFilledPolygon(const std::vector<TPoint>& points, const std::vector<uint32_t>& colors) {
  if (points.size() < 3 || colors.size() < points.size()) return;
  FD3DDevice->SetFVF(kScreenVertexFVF);
  auto v = PointVertices<TVqScreenVertex>(points, 0);
  for (size_t i = 0; i < v.size(); ++i) v[i].Color = colors[i];
  CullOff cull(*FD3DDevice);
  DrawUP(TD3DPrimitiveType::TriangleFan, static_cast<uint32_t>(points.size() - 2), v);
}

void TVqDirectX::RenderIndexedFilledPolygon(const std::vector<TPoint>& points, const std::vector<uint16_t>& indices,
                                            uint32_t color) {
  FD3DDevice->SetFVF(kScreenVertexFVF);
  CullOff cull(*FD3DDevice);
  IndexedFill<TVqScreenVertex>(points, indices, color);
}

// Only the x, y and texture coordinates of the points are used. Depth and colour are replaced in a
// copy.
void TVqDirectX::RenderTexturedPolygon(const std::vector<TVqScreenVertex>& points, uint32_t color) {
  if (points.size() < 3) return;
  FD3DDevice->SetFVF(kScreenVertexFVF);
  auto v = points;
  for (auto& x : v) {
    x.Position.z = FDepthValue;
    x.Color = color;
  }
  CullOff cull(*FD3DDevice);
  DrawUP(TD3DPrimitiveType::TriangleFan, static_cast<uint32_t>(v.size() - 2), v);
}

void TVqDirectX::RenderTexturedRect(const TVqDXRect& rect, uint32_t color) {
  RenderTexturedRect(rect, color, {0, 0}, {1, 0}, {1, 1}, {0, 1});
}

// The first four colours go to the top left, top right, bottom right and bottom left corners, in
// that order.
void TVqDirectX::RenderTexturedRect(const TVqDXRect& rect, const std::vector<uint32_t>& colors) {
  if (colors.size() < 4) return;
  FD3DDevice->SetFVF(kScreenVertexFVF);
  DrawUP(TD3DPrimitiveType::TriangleFan, 2,
         CreateScreenQuad(rect, {0, 0}, {1, 0}, {1, 1}, {0, 1}, colors[0], colors[1], colors[2], colors[3],
                          FDepthValue));
}

// Culling is left as it is, so the quad relies on its clockwise corner order to be seen.
void TVqDirectX::RenderTexturedRect(const TVqDXRect& rect, uint32_t color, D3DXVECTOR2 t0, D3DXVECTOR2 t1,
                                    D3DXVECTOR2 t2, D3DXVECTOR2 t3) {
  FD3DDevice->SetFVF(kScreenVertexFVF);
  DrawUP(TD3DPrimitiveType::TriangleFan, 2, CreateScreenQuad(rect, t0, t1, t2, t3, color, color, color, color, FDepthValue));
}

// The second rect is in texture coordinates: left 0.5, top 0, right 1, bottom 1 shows the right
// half of the texture.
void TVqDirectX::RenderTexturedRect(const TVqDXRect& rect, uint32_t color, const TVqDXRect& tc) {
  RenderTexturedRect(rect, color, tc.GetTopLeft(), tc.GetTopRight(), tc.GetBottomRight(), tc.GetBottomLeft());
}

void TVqDirectX::RenderCircle(TPoint pos, float radius, uint32_t color, float depth, bool need_border,
                              uint32_t border_color) {
  FD3DDevice->SetFVF(kScreenVertexFVF);
  CullOff cull(*FD3DDevice);
  // The ring and its centre are shared with RenderCircleBorder, so each of the two methods starts
  // from whatever the other left behind.
  CircleCached(FCircle, FCircleCenter, pos, radius, color, depth, need_border, border_color, true);
}

void TVqDirectX::RenderCircle(TPoint pos, float radius, int32_t segments, uint32_t color, float depth,
                              bool need_border, uint32_t border_color) {
  FD3DDevice->SetFVF(kScreenVertexFVF);
  CullOff cull(*FD3DDevice);
  CircleSegments<TVqScreenVertex>(pos, radius, segments, color, depth, need_border, border_color);
}

void TVqDirectX::RenderCircleBorder(TPoint pos, float radius, uint32_t color) {
  FD3DDevice->SetFVF(kScreenVertexFVF);
  CullOff cull(*FD3DDevice);
  // With the fill off, only the border colour reaches the screen. The depth is fixed at 1 instead
  // of coming from the caller.
  CircleCached(FCircle, FCircleCenter, pos, radius, color, 1.0f, true, color, false);
}

void TVqDirectX::RenderHoriztalAlphaLine(TPoint c, int32_t size, int32_t y_ofs, int32_t r, int32_t g, int32_t b,
                                         int32_t a, int32_t a1) {
  // The size is half the length: centre (100,50), size 20 and y_ofs 5 give a line from (80,55)
  // through (100,55) to (120,55).
  AlphaLine<TVqScreenVertex>({c.X - size, c.Y + y_ofs}, {c.X, c.Y + y_ofs}, {c.X + size, c.Y + y_ofs}, r, g, b, a, a1);
}

void TVqDirectX::RenderVerticalAlphaLine(TPoint c, int32_t size, int32_t x_ofs, int32_t r, int32_t g, int32_t b,
                                         int32_t a, int32_t a1) {
  AlphaLine<TVqScreenVertex>({c.X + x_ofs, c.Y - size}, {c.X + x_ofs, c.Y}, {c.X + x_ofs, c.Y + size}, r, g, b, a, a1);
}

// CreateDirection fills seven of the eight slots and the last repeats the first to close the
// border. An arrow too short to have a direction draws nothing.
void TVqDirectX::RenderDirection(D3DXVECTOR2 start, D3DXVECTOR2 end, uint32_t color, uint32_t border_color,
                                 float width) {
  TVqVectorArray points(8);
  if (!CreateDirection(start, end, width, points)) return;
  points[7] = points[0];
  FD3DDevice->SetFVF(kScreenVertexFVF);
  ArrowFromPoints<TVqScreenVertex>(points, color, border_color);
}

// The caller supplies all eight points and may order them either way round, so culling is off
// here, whereas RenderDirection can rely on its own winding.
void TVqDirectX::RenderArrow(const TVqVectorArray& points, uint32_t color, uint32_t border_color) {
  FD3DDevice->SetFVF(kScreenVertexFVF);
  CullOff cull(*FD3DDevice);
  ArrowFromPoints<TVqScreenVertex>(points, color, border_color);
}

// ---- World operations ----

void TVqDirectX::RenderLine_T(D3DXVECTOR2 start, D3DXVECTOR2 end, uint32_t color) {
  // Neither the texture nor the vertex format is touched, so the caller's settings apply to the
  // line.
  const std::vector<TVqScreenVertex_T> v = {MakeV<TVqScreenVertex_T>(start.x, start.y, FDepthValue, color),
                                            MakeV<TVqScreenVertex_T>(end.x, end.y, FDepthValue, color)};
  DrawUP(TD3DPrimitiveType::LineList, 1, v);
}

// There is no cull guard here, so the caller's cull mode decides whether the band is visible; its
// winding is that of ThickLine.
void TVqDirectX::RenderLine_T(D3DXVECTOR2 start, D3DXVECTOR2 end, uint32_t color, float width) {
  if (width == 0) {
    RenderLine_T(start, end, color);
    return;
  }
  const auto v = ThickLine<TVqScreenVertex_T>(start, end, color, width);
  if (!v.empty()) DrawUP(TD3DPrimitiveType::TriangleFan, 2, v);
}

void TVqDirectX::RenderLine_T(D3DXVECTOR2 start, D3DXVECTOR2 end, uint32_t color, uint32_t border_color, float width) {
  const auto v = ThickLine<TVqScreenVertex_T>(start, end, color, width);
  if (!v.empty()) RenderPolygon_T(v, border_color, true);
}

void TVqDirectX::RenderRect_T(const TVqDXRect& rect, uint32_t color, uint8_t width) {
  RectOutline<TVqScreenVertex_T>(rect, color, width);
}

void TVqDirectX::RenderRect_T(const TVqDXRect& rect, uint32_t color, bool disable_alpha) {
  if (disable_alpha) {
    // As in the screen version, both settings remain off after the call.
    SetAlphaTest(false);
    SetAlphaBlend(false);
  }
  const float l = rect.FLeft, t = rect.FTop, r = rect.FRight, b = rect.FBottom;
  RenderLine_T({l, t}, {l, b}, color);
  RenderLine_T({l, t}, {r, t}, color);
  RenderLine_T({r, t}, {r, b}, color);
  RenderLine_T({r, b}, {l, b}, color);
}

void TVqDirectX::RenderPolygon_T(const std::vector<TPoint>& points, uint32_t color) {
  if (points.size() < 3) return;
  DrawOutline(PointVertices<TVqScreenVertex_T>(points, color), color);
}

// Fills with the points' own colours and depth under the caller's cull mode, then changes the
// texture for the border and leaves it changed.
void TVqDirectX::RenderPolygon_T(const std::vector<TVqScreenVertex_T>& points, uint32_t border_color,
                                 bool render_border) {
  if (points.size() < 3) return;
  DrawUP(TD3DPrimitiveType::TriangleFan, static_cast<uint32_t>(points.size() - 2), points);
  if (render_border) {
    SetTexture(-1);
    DrawOutline(points, border_color);
  }
}

void TVqDirectX::RenderFilledPolygon_T(const std::vector<TPoint>& points, uint32_t color) {
  if (points.size() < 3) return;
  DrawUP(TD3DPrimitiveType::TriangleFan, static_cast<uint32_t>(points.size() - 2),
         PointVertices<TVqScreenVertex_T>(points, color));
}

void TVqDirectX::RenderIndexedFilledPolygon_T(const std::vector<TPoint>& points, const std::vector<uint16_t>& indices,
                                              uint32_t color) {
  IndexedFill<TVqScreenVertex_T>(points, indices, color);
}

void TVqDirectX::RenderTexturedRect_T(const TVqDXRect& rect, uint32_t color) {
  RenderTexturedRect_T(rect, color, {0, 0}, {1, 0}, {1, 1}, {0, 1});
}

void TVqDirectX::RenderTexturedRect_T(const TVqDXRect& rect, const std::vector<uint32_t>& colors) {
  if (colors.size() < 4) return;
  DrawUP(TD3DPrimitiveType::TriangleFan, 2,
         CreateScreenQuad_T(rect, {0, 0}, {1, 0}, {1, 1}, {0, 1}, colors[0], colors[1], colors[2], colors[3],
                            FDepthValue));
}

// The corner order is the same as on the screen, but whether it faces the viewer depends on the
// caller's transform and cull mode.
void TVqDirectX::RenderTexturedRect_T(const TVqDXRect& rect, uint32_t color, D3DXVECTOR2 t0, D3DXVECTOR2 t1,
                                      D3DXVECTOR2 t2, D3DXVECTOR2 t3) {
  DrawUP(TD3DPrimitiveType::TriangleFan, 2,
         CreateScreenQuad_T(rect, t0, t1, t2, t3, color, color, color, color, FDepthValue));
}

void TVqDirectX::RenderTexturedRect_T(const TVqDXRect& rect, uint32_t color, const TVqDXRect& tc) {
  RenderTexturedRect_T(rect, color, tc.GetTopLeft(), tc.GetTopRight(), tc.GetBottomRight(), tc.GetBottomLeft());
}

// Uses a ring and centre separate from the screen ones, so the two kinds of circle can alternate
// without disturbing each other's cached state.
void TVqDirectX::RenderCircle_T(TPoint pos, float radius, uint32_t color, float depth, bool need_border,
                                uint32_t border_color) {
  CullOff cull(*FD3DDevice);
  CircleCached(FCircleM, FCircleCenterM, pos, radius, color, depth, need_border, border_color, true);
}

// Unlike the cached overload, this one does not turn culling off, so the fill depends on the
// caller's cull mode.
void TVqDirectX::RenderCircle_T(TPoint pos, float radius, int32_t segments, uint32_t color, float depth,
                                bool need_border, uint32_t border_color) {
  CircleSegments<TVqScreenVertex_T>(pos, radius, segments, color, depth, need_border, border_color);
}

void TVqDirectX::RenderHoriztalAlphaLine_T(TPoint c, int32_t size, int32_t y_ofs, int32_t r, int32_t g, int32_t b,
                                           int32_t a, int32_t a1) {
  AlphaLine<TVqScreenVertex_T>({c.X - size, c.Y + y_ofs}, {c.X, c.Y + y_ofs}, {c.X + size, c.Y + y_ofs}, r, g, b, a,
                               a1);
}

void TVqDirectX::RenderVerticalAlphaLine_T(TPoint c, int32_t size, int32_t x_ofs, int32_t r, int32_t g, int32_t b,
                                           int32_t a, int32_t a1) {
  AlphaLine<TVqScreenVertex_T>({c.X + x_ofs, c.Y - size}, {c.X + x_ofs, c.Y}, {c.X + x_ofs, c.Y + size}, r, g, b, a,
                               a1);
}

void TVqDirectX::RenderDirection_T(D3DXVECTOR2 start, D3DXVECTOR2 end, uint32_t color, uint32_t border_color,
                                   float width) {
  TVqVectorArray points(8);
  if (!CreateDirection(start, end, width, points)) return;
  points[7] = points[0];
  ArrowFromPoints<TVqScreenVertex_T>(points, color, border_color);
}

// Turns culling off because the points come from the caller, and needs eight of them, with the
// last equal to the first for a closed border.
void TVqDirectX::RenderArrow_T(const TVqVectorArray& points, uint32_t color, uint32_t border_color) {
  CullOff cull(*FD3DDevice);
  ArrowFromPoints<TVqScreenVertex_T>(points, color, border_color);
}

}  // namespace vq
