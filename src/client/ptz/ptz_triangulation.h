// Piecewise-linear interpolation of a few values given at scattered integer points of a
// picture: the PTZ calibration maps a point of a fixed camera's picture to the PTZ position
// (and the size of a person there) measured at the calibration points around it.
//
// The points are joined into a Delaunay triangulation (Bowyer-Watson); every predicate is
// evaluated exactly in integer arithmetic, so co-circular and collinear calibration grids
// (the usual case: an operator clicks a regular pattern) triangulate without a broken mesh.
// Inside the triangulated area a point takes the barycentric mix of its triangle's corners, so
// values that form a plane are reproduced exactly. Outside it the point takes the values of the
// nearest point of the area's boundary: a calibration never extrapolates the camera beyond the
// positions somebody measured. When all points lie on one line the line's segments stand in
// for the area.
//
// Not thread-safe: one thread at a time (the calibration it serves is used that way).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace vq {

class TDelaunayInterpolator {
 public:
  // The largest coordinate magnitude a point may have; it keeps every predicate exact.
  static constexpr int32_t kMaxCoordinate = 1 << 16;
  // Points beyond this count are left out: a calibration has tens of them, and the building
  // cost grows with the square of the count.
  static constexpr size_t kMaxPoints = 1024;
  static constexpr size_t kMaxValues = 8;

  explicit TDelaunayInterpolator(size_t value_count);

  // Takes the point for the next Build. False (the point is left out) when a coordinate is
  // outside +-kMaxCoordinate, a value is not finite, the value count differs, the point
  // repeats an earlier one, or kMaxPoints are already taken.
  bool AddPoint(int32_t x, int32_t y, std::span<const double> values);
  // Triangulates the points taken so far (again after more were added).
  void Build();

  size_t PointCount() const { return FPoints.size(); }
  size_t TriangleCount() const { return FTriangles.size(); }
  // The values at (x, y) into `out` (value_count of them); false without any point built.
  bool Estimate(int32_t x, int32_t y, std::span<double> out) const;

 private:
  struct Point {
    int64_t x, y;
    std::array<double, kMaxValues> values;
  };
  using Triangle = std::array<uint32_t, 3>;  // counter-clockwise vertex indexes
  using Edge = std::array<uint32_t, 2>;

  bool Contains(const Triangle& t, int64_t x, int64_t y, std::span<double> out) const;
  void Mix(uint32_t a, uint32_t b, double t, std::span<double> out) const;

  size_t FValueCount;
  std::vector<Point> FPoints;
  std::vector<Triangle> FTriangles;
  // The outline the nearest-point rule projects onto: the boundary edges of the triangles, or
  // the segments of the line when the points are collinear.
  std::vector<Edge> FOutline;
};

}  // namespace vq
