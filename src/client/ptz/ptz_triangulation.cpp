#include "client/ptz/ptz_triangulation.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>

namespace vq {
namespace {

using Int128 = __int128;

struct XY {
  int64_t x, y;
};

// Twice the signed area of abc: positive when counter-clockwise. Coordinates stay below 2^26,
// so the products fit easily.
Int128 Orient(const XY& a, const XY& b, const XY& c) {
  return static_cast<Int128>(b.x - a.x) * (c.y - a.y) - static_cast<Int128>(b.y - a.y) * (c.x - a.x);
}

// Positive when d lies strictly inside the circle through the counter-clockwise abc. With
// coordinates below 2^26 every term stays below 2^106: exact in 128 bits.
bool InCircle(const XY& a, const XY& b, const XY& c, const XY& d) {
  const Int128 adx = a.x - d.x, ady = a.y - d.y;
  const Int128 bdx = b.x - d.x, bdy = b.y - d.y;
  const Int128 cdx = c.x - d.x, cdy = c.y - d.y;
  const Int128 ad = adx * adx + ady * ady;
  const Int128 bd = bdx * bdx + bdy * bdy;
  const Int128 cd = cdx * cdx + cdy * cdy;
  const Int128 det = adx * (bdy * cd - bd * cdy) - ady * (bdx * cd - bd * cdx) + ad * (bdx * cdy - bdy * cdx);
  return det > 0;
}

// Far enough outside the coordinate range that the triangles touching it are thin slivers at
// the hull, which the final pass removes.
constexpr int64_t kSuper = int64_t{1} << 24;

}  // namespace

TDelaunayInterpolator::TDelaunayInterpolator(size_t value_count) : FValueCount(std::min(value_count, kMaxValues)) {}

bool TDelaunayInterpolator::AddPoint(int32_t x, int32_t y, std::span<const double> values) {
  if (values.size() != FValueCount || FPoints.size() >= kMaxPoints) return false;
  if (x < -kMaxCoordinate || x > kMaxCoordinate || y < -kMaxCoordinate || y > kMaxCoordinate) return false;
  if (!std::all_of(values.begin(), values.end(), [](double v) { return std::isfinite(v); })) return false;
  for (const Point& p : FPoints) {
    if (p.x == x && p.y == y) return false;
  }
  Point point{x, y, {}};
  std::copy(values.begin(), values.end(), point.values.begin());
  FPoints.push_back(point);
  return true;
}

void TDelaunayInterpolator::Build() {
  FTriangles.clear();
  FOutline.clear();
  const uint32_t n = static_cast<uint32_t>(FPoints.size());
  std::vector<XY> at;
  at.reserve(n + 3);
  for (const Point& p : FPoints) at.push_back({p.x, p.y});
  at.push_back({-kSuper, -kSuper});
  at.push_back({kSuper, -kSuper});
  at.push_back({0, kSuper});

  std::vector<Triangle> mesh{{n, n + 1, n + 2}};
  std::vector<Triangle> kept;
  std::map<Edge, int> cavity;  // edge (lower index first) -> how many bad triangles hold it
  std::vector<Edge> rim;
  for (uint32_t i = 0; i < n; ++i) {
    kept.clear();
    cavity.clear();
    rim.clear();
    for (const Triangle& t : mesh) {
      if (!InCircle(at[t[0]], at[t[1]], at[t[2]], at[i])) {
        kept.push_back(t);
        continue;
      }
      for (int k = 0; k < 3; ++k) {
        const uint32_t a = t[k], b = t[(k + 1) % 3];
        rim.push_back({a, b});
        ++cavity[{std::min(a, b), std::max(a, b)}];
      }
    }
    // The cavity's rim keeps the bad triangles' counter-clockwise edge order, so each new
    // triangle (edge, point) is counter-clockwise too.
    for (const Edge& e : rim) {
      if (cavity[{std::min(e[0], e[1]), std::max(e[0], e[1])}] == 1) kept.push_back({e[0], e[1], i});
    }
    mesh.swap(kept);
  }

  for (const Triangle& t : mesh) {
    if (t[0] < n && t[1] < n && t[2] < n) FTriangles.push_back(t);
  }
  if (!FTriangles.empty()) {
    std::map<Edge, int> uses;
    for (const Triangle& t : FTriangles) {
      for (int k = 0; k < 3; ++k) ++uses[{std::min(t[k], t[(k + 1) % 3]), std::max(t[k], t[(k + 1) % 3])}];
    }
    for (const auto& [edge, count] : uses) {
      if (count == 1) FOutline.push_back(edge);
    }
    return;
  }
  // Collinear (or fewer than three) points: the segments between neighbours along the line.
  std::vector<uint32_t> order(n);
  for (uint32_t i = 0; i < n; ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) {
    return FPoints[a].x != FPoints[b].x ? FPoints[a].x < FPoints[b].x : FPoints[a].y < FPoints[b].y;
  });
  for (size_t k = 1; k < order.size(); ++k) FOutline.push_back({order[k - 1], order[k]});
}

bool TDelaunayInterpolator::Contains(const Triangle& t, int64_t x, int64_t y, std::span<double> out) const {
  const XY a{FPoints[t[0]].x, FPoints[t[0]].y}, b{FPoints[t[1]].x, FPoints[t[1]].y}, c{FPoints[t[2]].x, FPoints[t[2]].y};
  const XY p{x, y};
  const Int128 wa = Orient(b, c, p), wb = Orient(c, a, p), wc = Orient(a, b, p);
  if (wa < 0 || wb < 0 || wc < 0) return false;
  const double area = static_cast<double>(wa + wb + wc);
  const double fa = static_cast<double>(wa) / area, fb = static_cast<double>(wb) / area,
               fc = static_cast<double>(wc) / area;
  for (size_t v = 0; v < FValueCount; ++v) {
    out[v] = fa * FPoints[t[0]].values[v] + fb * FPoints[t[1]].values[v] + fc * FPoints[t[2]].values[v];
  }
  return true;
}

void TDelaunayInterpolator::Mix(uint32_t a, uint32_t b, double t, std::span<double> out) const {
  for (size_t v = 0; v < FValueCount; ++v) {
    out[v] = (1 - t) * FPoints[a].values[v] + t * FPoints[b].values[v];
  }
}

bool TDelaunayInterpolator::Estimate(int32_t x, int32_t y, std::span<double> out) const {
  if (FPoints.empty() || out.size() < FValueCount) return false;
  for (const Triangle& t : FTriangles) {
    if (Contains(t, x, y, out)) return true;
  }
  if (FOutline.empty()) {  // one point alone
    Mix(0, 0, 0, out);
    return true;
  }
  double best = std::numeric_limits<double>::infinity();
  for (const Edge& e : FOutline) {
    const Point& a = FPoints[e[0]];
    const Point& b = FPoints[e[1]];
    const double ex = static_cast<double>(b.x - a.x), ey = static_cast<double>(b.y - a.y);
    const double px = static_cast<double>(x - a.x), py = static_cast<double>(y - a.y);
    const double t = std::clamp((px * ex + py * ey) / (ex * ex + ey * ey), 0.0, 1.0);
    const double dx = px - t * ex, dy = py - t * ey;
    const double distance = dx * dx + dy * dy;
    if (distance < best) {
      best = distance;
      Mix(e[0], e[1], t, out);
    }
  }
  return true;
}

}  // namespace vq
