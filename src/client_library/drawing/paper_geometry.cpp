/*
 * Plane geometry for the drawing shapes: lengths, projections onto lines and rotation matrices.
 * Intermediate sums are done in double and narrowed to float on return. Degenerate input, such as
 * a line whose ends coincide, yields a defined value instead of a division by zero.
 */
#include "client_library/drawing/paper_geometry.h"

#include <cmath>

#include "video/geometry/rect_geometry.h"

namespace vq {

double Distance(D3DXVECTOR2 a, D3DXVECTOR2 b) {
  const double dx = double(b.x) - a.x, dy = double(b.y) - a.y;
  return std::sqrt(dx * dx + dy * dy);
}

double Distance(TPoint a, TPoint b) {
  // Widening before the subtraction keeps far-apart integer coordinates from overflowing.
  const double dx = double(b.X) - a.X, dy = double(b.Y) - a.Y;
  return std::sqrt(dx * dx + dy * dy);
}

double VecLength(D3DXVECTOR2 v) { return std::sqrt(double(v.x) * v.x + double(v.y) * v.y); }

D3DXVECTOR2 VecScale(D3DXVECTOR2 v, double s) { return {float(v.x * s), float(v.y * s)}; }

D3DXVECTOR2 VecNormalize(D3DXVECTOR2 v) {
  const double l = VecLength(v);
  return l > 0 ? VecScale(v, 1.0 / l) : D3DXVECTOR2{};
}

float VecDot(D3DXVECTOR2 a, D3DXVECTOR2 b) { return float(double(a.x) * b.x + double(a.y) * b.y); }

TPoint VectorToPoint(D3DXVECTOR2 v) { return {RoundHalfEven(v.x), RoundHalfEven(v.y)}; }

D3DXVECTOR2 PointToVector(TPoint p) { return {float(p.X), float(p.Y)}; }

bool PointInCircle(TPoint center, double radius, int32_t x, int32_t y) {
  return Distance(center, TPoint{x, y}) <= radius;
}

D3DXVECTOR2 GetLineCenter(D3DXVECTOR2 a, D3DXVECTOR2 b) { return a + VecScale(b - a, 0.5); }

double GetPrecOfLine(D3DXVECTOR2 a, D3DXVECTOR2 b, D3DXVECTOR2 p) {
  const double len = Distance(a, b);
  if (len == 0) return 0;
  const float dot = VecDot(a - b, a - p);
  // (A - B).(A - P) is positive when P lies on B's side of A.
  const double sign = dot > 0 ? 1.0 : (dot < 0 ? -1.0 : 0.0);
  // With A (0, 0), B (10, 0) and P (3, 4) this gives 5 / 10 = 0.5, whereas the projection in
  // ClosestPointOnLine_Percent gives 0.3. The two agree in size for points on the line.
  return Distance(a, p) / len * sign;
}

D3DXVECTOR2 ClosestPointOnSubLine(D3DXVECTOR2 a, D3DXVECTOR2 b, D3DXVECTOR2 p) {
  const D3DXVECTOR2 n = VecNormalize(b - a);
  // The unit direction makes t a length, comparable with |AB|. When A equals B the direction is
  // zero, so t is 0 and A is returned.
  const double t = VecDot(n, p - a);
  if (t <= 0) return a;
  if (t >= Distance(a, b)) return b;
  return a + VecScale(n, t);
}

D3DXVECTOR2 ClosestPointOnLine(D3DXVECTOR2 a, D3DXVECTOR2 b, D3DXVECTOR2 p) {
  const D3DXVECTOR2 n = VecNormalize(b - a);
  return a + VecScale(n, VecDot(n, p - a));
}

double ClosestPointOnLine_Percent(D3DXVECTOR2 a, D3DXVECTOR2 b, D3DXVECTOR2 p) {
  const double len = Distance(a, b);
  if (len == 0) return 0;
  return VecDot(VecNormalize(b - a), p - a) / len;
}

D3DXVECTOR2 D3DXVec2TransformCoord(D3DXVECTOR2 v, const D3DMATRIX& m) {
  const double x = v.x, y = v.y;
  const double w = m.m[0][3] * x + m.m[1][3] * y + m.m[3][3];
  if (w == 0) return {};
  return {float((m.m[0][0] * x + m.m[1][0] * y + m.m[3][0]) / w),
          float((m.m[0][1] * x + m.m[1][1] * y + m.m[3][1]) / w)};
}

D3DMATRIX RotationAbout(D3DXVECTOR2 center, float angle) {
  const double c = std::cos(angle), s = std::sin(angle);
  D3DMATRIX m = D3DMATRIX::Identity();
  m.m[0][0] = float(c);
  m.m[0][1] = float(s);
  m.m[1][0] = float(-s);
  m.m[1][1] = float(c);
  // The translation row maps the centre onto itself. For centre (10, 0) and a quarter turn it is
  // (10, -10), and the rotated centre (0, 10) lands back on (10, 0).
  m.m[3][0] = float(center.x - center.x * c + center.y * s);
  m.m[3][1] = float(center.y - center.x * s - center.y * c);
  return m;
}

}  // namespace vq
