/*
 * Computes angles, line crossings and hit tests on float vectors, and rescales values between
 * ranges. CheckPointInLine widens a segment into a four-cornered band and hands it to PointInPoly,
 * while LineIntX, LineIntY and LineIntRect all solve through LineInt. PointInPolyEx stands apart,
 * with integer points and a crossing count. Intermediate values pass through Single at chosen
 * places, so adding, moving or removing one of those calls can change results in the last bits.
 */
#include "video/geometry/vector_geometry.h"

#include <cmath>
#include <cstdint>
#include <numbers>

namespace vq {

namespace {

inline float Single(double v) { return static_cast<float>(v); }

}  // namespace

float D3DXVec2Dist(const D3DXVECTOR2& a, const D3DXVECTOR2& b) {
  const double dx = double{a.x} - b.x, dy = double{a.y} - b.y;
  return Single(std::sqrt(dx * dx + dy * dy));
}

D3DXVECTOR4 D3DXVec2ToVec4(const D3DXVECTOR2& v) { return {v.x, v.y, 0, 1}; }
// Drops z and w without dividing by w.
D3DXVECTOR2 D3DXVec4ToVec2(const D3DXVECTOR4& v) { return {v.x, v.y}; }
D3DXVECTOR2 D3DXVec3ToVec2(const D3DXVECTOR3& v) { return {v.x, v.y}; }

float AngleBetween(const D3DXVECTOR2& a, const D3DXVECTOR2& b, bool is_signed) {
  const double la = Single(std::sqrt(double{a.x} * a.x + double{a.y} * a.y));
  const double lb = Single(std::sqrt(double{b.x} * b.x + double{b.y} * b.y));
  if (la == 0 || lb == 0) return 0;
  double c = Single(Single(double{a.x} * b.x + double{a.y} * b.y) / (la * lb));
  // Rounding can push the cosine of parallel vectors slightly past 1 or -1, where acos would
  // return NaN.
  if (c < -1) c = -1;
  if (!(c < 1)) c = 1;  // also for a NaN
  double angle = std::acos(c);
  // A positive cross product means b lies clockwise of a with y growing downward. For a = (1, 0)
  // and b = (0, 1) it is 1, so the angle of pi/2 becomes 3pi/2.
  if (is_signed && Single(double{a.x} * b.y - double{a.y} * b.x) > 0) {
    const double p = Single(std::numbers::pi);
    angle = (p - angle) + p;
  }
  return Single(angle);
}

bool VecInt(const D3DXVECTOR2& p1, const D3DXVECTOR2& p2, const D3DXVECTOR2& p3, const D3DXVECTOR2& p4,
            D3DXVECTOR2& r) {
  // Each line is written as a*x + b*y = c and the pair is solved by determinants. For (0,0)-(2,2)
  // and (0,2)-(2,0), d is -8 and the crossing is (1, 1).
  const double a1 = double{p2.y} - p1.y, b1 = double{p1.x} - p2.x, c1 = a1 * p1.x + b1 * p1.y;
  const double a2 = double{p4.y} - p3.y, b2 = double{p3.x} - p4.x, c2 = a2 * p3.x + b2 * p3.y;
  const double d = b2 * a1 - b1 * a2;
  // d is the product of both segment lengths and the sine of the angle between them, so this limit
  // depends on the distance between the given points as well as on direction.
  if (std::fabs(d) < 0.1) return false;
  r.x = Single((b2 * c1 - b1 * c2) / d);
  r.y = Single((a2 * c1 - a1 * c2) / (a2 * b1 - a1 * b2));
  return true;
}

bool PointInPoly(std::span<const D3DXVECTOR2> points, int32_t x, int32_t y) {
  const double qx = Single(x), qy = Single(y);
  const size_t n = points.size();
  size_t positive = 0, other = 0;
  for (size_t i = 0; i < n; ++i) {
    const D3DXVECTOR2& pi = points[i];
    const D3DXVECTOR2& pj = points[i + 1 < n ? i + 1 : 0];
    const double ex = Single(double{pi.x} - pj.x), ey = Single(double{pi.y} - pj.y);
    const double dx = Single(qx - pi.x), dy = Single(qy - pi.y);
    // The sign tells on which side of the edge the point lies, and either winding order is
    // accepted. Zero counts as other, so a border point is inside a polygon listed clockwise on
    // screen and outside one listed counter-clockwise.
    if (Single(ex * dy - ey * dx) > 0) {
      ++positive;
    } else {
      ++other;
    }
  }
  return positive == n || other == n;
}

bool PointInPolyEx(std::span<const TPoint> points, int32_t x, int32_t y) {
  bool inside = false;
  if (points.empty()) return false;
  size_t j = points.size() - 1;
  for (size_t i = 0; i < points.size(); ++i) {
    const TPoint& pi = points[i];
    const TPoint& pj = points[j];
    // Each edge covers a half-open range of rows, so a vertex shared by two edges is not counted
    // twice. A horizontal edge meets neither condition, which keeps the divisor below from being
    // zero.
    if ((pi.Y <= y && y < pj.Y) || (pj.Y <= y && y < pi.Y)) {
      // The product in 64 bits: wrapping it in 32 bits would move the crossing for large
      // coordinates.
      const int64_t product = (int64_t{pj.X} - pi.X) * (int64_t{y} - pi.Y);
      const double cx = static_cast<double>(product) / static_cast<double>(int64_t{pj.Y} - pi.Y) + pi.X;
      // Counts crossings strictly to the right. In a square 0..10 at y = 5, x = 0 passes only the
      // right edge and is inside; x = 10 passes none and is outside.
      if (x < cx) inside = !inside;
    }
    j = i;
  }
  return inside;
}

bool CheckPointInLine(const D3DXVECTOR2& a, const D3DXVECTOR2& b, double distance, int32_t x, int32_t y) {
  const float dir_x = Single(double{b.x} - a.x), dir_y = Single(double{b.y} - a.y);
  double nx = -dir_y, ny = dir_x;
  const double len = Single(std::sqrt(nx * nx + ny * ny));
  // Coincident end points have no direction, and the division below would be by zero.
  if (len == 0) return false;
  const double f = Single(distance / len);
  nx = Single(nx * f);
  ny = Single(ny * f);
  // The corners run along one side and back along the other, which keeps the outline convex as
  // PointInPoly needs. For (0,0)-(10,0) and distance 2, (5, 1) is inside, while (5, 2) lies on the
  // border and is outside.
  const D3DXVECTOR2 band[4] = {{Single(a.x + nx), Single(a.y + ny)},
                               {Single(b.x + nx), Single(b.y + ny)},
                               {Single(b.x - nx), Single(b.y - ny)},
                               {Single(a.x - nx), Single(a.y - ny)}};
  return PointInPoly(band, x, y);
}

namespace {

// The crossing of a-b with the line where component `axis` (0 x, 1 y) equals `at`; the range
// test runs on the other component.
bool LineInt(const D3DXVECTOR4& a, const D3DXVECTOR4& b, double low, double high, double at, int axis,
             D3DXVECTOR4& i) {
  const float d[4] = {Single(double{b.x} - a.x), Single(double{b.y} - a.y), Single(double{b.z} - a.z),
                      Single(double{b.w} - a.w)};
  const float start[4] = {a.x, a.y, a.z, a.w};
  // A segment almost parallel to the line has no usable crossing, and the division below needs a
  // nonzero component.
  if (std::fabs(double{d[axis]}) <= 0.0001) return false;
  const double t = (double{start[axis]} - at) / (-double{d[axis]});
  // Limits the crossing to the segment itself, ends included; in this negated form a NaN is
  // rejected too.
  if (!(t >= 0 && t <= 1)) return false;
  const double ts = Single(t);
  float out[4];
  for (int c = 0; c < 4; ++c) out[c] = Single(start[c] + double{Single(d[c] * ts)});
  // Written before the range test, so a crossing outside [low, high] returns false with i already
  // changed.
  i = {out[0], out[1], out[2], out[3]};
  const double other = out[1 - axis];
  return low <= other && other <= high;
}

}  // namespace

bool LineIntX(const D3DXVECTOR4& a, const D3DXVECTOR4& b, double low, double high, double x, D3DXVECTOR4& i) {
  return LineInt(a, b, low, high, x, 0, i);
}

bool LineIntY(const D3DXVECTOR4& a, const D3DXVECTOR4& b, double low, double high, double y, D3DXVECTOR4& i) {
  return LineInt(a, b, low, high, y, 1, i);
}

bool LineIntRect(const TRect& rect, const D3DXVECTOR4& a, const D3DXVECTOR4& b, D3DXVECTOR4& edge_start,
                 D3DXVECTOR4& edge_end, D3DXVECTOR4& i) {
  auto point = [](int32_t x, int32_t y) { return D3DXVECTOR4{static_cast<float>(x), static_cast<float>(y), 0, 1}; };
  struct Edge {
    int axis;  // 1: horizontal edge at `at` (range in x), 0: vertical edge (range in y)
    int32_t at, low, high;
    TPoint start, end;
  };
  // Clockwise on the screen: top, right, bottom, left.
  const Edge edges[4] = {
      {1, rect.Top, rect.Left, rect.Right, {rect.Left, rect.Top}, {rect.Right, rect.Top}},
      {0, rect.Right, rect.Top, rect.Bottom, {rect.Right, rect.Top}, {rect.Right, rect.Bottom}},
      {1, rect.Bottom, rect.Left, rect.Right, {rect.Right, rect.Bottom}, {rect.Left, rect.Bottom}},
      {0, rect.Left, rect.Top, rect.Bottom, {rect.Left, rect.Bottom}, {rect.Left, rect.Top}},
  };
  // The first match in table order wins, not the one nearest to a: a vertical segment rising from
  // below the rectangle to above it reports the top edge. The edge outputs are written only on
  // success.
  for (const Edge& e : edges) {
    if (!LineInt(a, b, e.low, e.high, e.at, e.axis, i)) continue;
    edge_start = point(e.start.X, e.start.Y);
    edge_end = point(e.end.X, e.end.Y);
    return true;
  }
  return false;
}

// Values outside the source range extrapolate: from 0..10 to 100..200, 5 gives 150 and 20 gives
// 300.
float ReScale(float from_low, float from_high, float value, float to_low, float to_high) {
  if (from_high == from_low) return to_low;
  const double q = Single((double{value} - from_low) / (double{from_high} - from_low));
  return Single(to_low + q * (double{to_high} - to_low));
}

float ReScaleStrict(float from_low, float from_high, float value, float to_low, float to_high) {
  // The negated test also sends a NaN to from_low. The two clamps expect from_low not to exceed
  // from_high.
  if (!(value > from_low)) value = from_low;
  if (value > from_high) value = from_high;
  return ReScale(from_low, from_high, value, to_low, to_high);
}

}  // namespace vq
