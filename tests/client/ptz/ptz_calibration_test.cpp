// PTZ calibration: the interpolation reproduces a plane exactly, mixes inside the triangulated
// area and takes the nearest boundary point outside it; the fixed-camera settings estimate only
// from three usable points, keep what a site sent, and never produce a value that is not finite.
#include "client/ptz/ptz_calibration.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <limits>
#include <random>

#include "client/ptz/ptz_triangulation.h"
#include "core/exception.h"
#include "data/vq_data.h"

namespace vq::testing {
namespace {

// A plane per value: v_k = a_k x + b_k y + c_k.
std::array<double, 3> Plane(double x, double y) { return {0.5 * x - 0.25 * y + 7, -0.125 * x + 3 * y - 100, 42}; }

TEST(PTZTriangulation, ReproducesAPlaneExactly) {
  std::mt19937 random(1234);
  std::uniform_int_distribution<int32_t> coordinate(0, 1920);
  TDelaunayInterpolator interpolator(3);
  // Corners make the hull the whole picture; a regular grid adds co-circular quadruples; the
  // rest are random.
  for (auto [x, y] : {std::pair{0, 0}, {1920, 0}, {0, 1080}, {1920, 1080}}) {
    ASSERT_TRUE(interpolator.AddPoint(x, y, Plane(x, y)));
  }
  for (int x = 240; x < 1920; x += 480) {
    for (int y = 270; y < 1080; y += 270) ASSERT_TRUE(interpolator.AddPoint(x, y, Plane(x, y)));
  }
  for (int i = 0; i < 200; ++i) {
    const int32_t x = coordinate(random), y = coordinate(random) * 1080 / 1920;
    interpolator.AddPoint(x, y, Plane(x, y));  // a repeat is left out
  }
  interpolator.Build();
  // Euler: a triangulation of n points with h on the hull has 2n - 2 - h triangles (h >= 3).
  EXPECT_GE(interpolator.TriangleCount(), interpolator.PointCount());
  for (int i = 0; i < 2000; ++i) {
    const int32_t x = coordinate(random), y = coordinate(random) * 1080 / 1920;
    std::array<double, 3> out{};
    ASSERT_TRUE(interpolator.Estimate(x, y, out));
    const std::array<double, 3> want = Plane(x, y);
    for (int k = 0; k < 3; ++k) EXPECT_NEAR(out[k], want[k], 1e-9) << x << "," << y;
  }
}

TEST(PTZTriangulation, InsideMixesOutsideTakesTheNearestBoundaryPoint) {
  TDelaunayInterpolator interpolator(1);
  // A square with values that are not a plane: the inside mixes its corners.
  const std::pair<std::array<int32_t, 2>, double> corners[] = {
      {{100, 100}, 0}, {{200, 100}, 10}, {{200, 200}, 30}, {{100, 200}, 10}};
  for (const auto& [at, value] : corners) ASSERT_TRUE(interpolator.AddPoint(at[0], at[1], std::array{value}));
  interpolator.Build();
  EXPECT_EQ(interpolator.TriangleCount(), 2u);

  struct Case {
    int32_t x, y;
    double value;
  };
  const Case cases[] = {
      {100, 100, 0},   {200, 200, 30},  {150, 100, 5},   {200, 150, 20},  // corners and edges
      {-500, 100, 0},  {150, 0, 5},     {1000, 1000, 30}, {150, 250, 20},  // outside: nearest edge point
      {300, 150, 20},  {INT32_MIN, INT32_MAX, 10}};
  for (const Case& c : cases) {
    std::array<double, 1> out{-1};
    ASSERT_TRUE(interpolator.Estimate(c.x, c.y, out));
    EXPECT_NEAR(out[0], c.value, 1e-9) << c.x << "," << c.y;
  }
  // Inside, the value stays between the corners' values and matches one of the two possible
  // diagonals' mixes.
  std::array<double, 1> centre{};
  interpolator.Estimate(150, 150, centre);
  EXPECT_TRUE(std::fabs(centre[0] - 15) < 1e-9 || std::fabs(centre[0] - 10) < 1e-9) << centre[0];
}

TEST(PTZTriangulation, CollinearRepeatedAndUnusablePoints) {
  TDelaunayInterpolator line(1);
  EXPECT_FALSE(line.Estimate(0, 0, std::span<double>()));
  ASSERT_TRUE(line.AddPoint(0, 0, std::array{0.0}));
  ASSERT_TRUE(line.AddPoint(20, 20, std::array{20.0}));
  ASSERT_TRUE(line.AddPoint(10, 10, std::array{10.0}));
  EXPECT_FALSE(line.AddPoint(10, 10, std::array{99.0}));  // the same point again
  EXPECT_FALSE(line.AddPoint(5, 5, std::array{std::nan("")}));
  EXPECT_FALSE(line.AddPoint(5, 6, std::array{std::numeric_limits<double>::infinity()}));
  EXPECT_FALSE(line.AddPoint(TDelaunayInterpolator::kMaxCoordinate + 1, 0, std::array{1.0}));
  EXPECT_FALSE(line.AddPoint(1, 2, std::array{1.0, 2.0}));  // another value count
  line.Build();
  EXPECT_EQ(line.TriangleCount(), 0u);
  std::array<double, 1> out{};
  for (auto [x, y, value] : {std::tuple{5, 5, 5.0}, {15, 15, 15.0}, {-10, -10, 0.0}, {40, 40, 20.0}, {20, 0, 10.0}}) {
    ASSERT_TRUE(line.Estimate(x, y, out));
    EXPECT_NEAR(out[0], value, 1e-9) << x << "," << y;
  }

  TDelaunayInterpolator single(1);
  single.AddPoint(7, 7, std::array{3.0});
  single.Build();
  ASSERT_TRUE(single.Estimate(1000, -1000, out));
  EXPECT_EQ(out[0], 3.0);
}

TVqPTZFixedPoint Calibration(int32_t x, int32_t y, double pan, double tilt) {
  TVqPTZFixedPoint point;
  point.FPTZPos = {pan, tilt, 9, pan + tilt};
  point.FFixPoint = {x, y};
  point.FFixedPeopleRect = {x, y, x + 40, y + 100};
  point.FPTZPeopleRect = {1, 2, 3, 4};
  point.FUsePTZPeopleRect = true;
  return point;
}

const TGUID kPTZCamera = *TryStringToGUID("{F1000000-0000-4000-8000-000000000001}");
const TGUID kFixedCamera = *TryStringToGUID("{F1000000-0000-4000-8000-000000000002}");
const TGUID kSite = *TryStringToGUID("{F1000000-0000-4000-8000-000000000003}");

TEST(PTZCalibration, EstimatesFromThreePointsOn) {
  TVqAutoPTZSettings settings;
  TVqAutoPTZPosition pos;
  EXPECT_FALSE(settings.EstimatePoint(kFixedCamera, {10, 10}, pos));
  settings.SaveFixedPoint(kFixedCamera, kSite, 640, 480, 0, Calibration(0, 0, 0, 0));
  settings.SaveFixedPoint(kFixedCamera, kSite, 9999, 9999, 5, Calibration(640, 0, 64, 0));
  pos.FPosition = {-1, -1, 77, -1};
  EXPECT_TRUE(settings.EstimatePoint(kFixedCamera, {320, 10}, pos));
  EXPECT_EQ(pos.FPosition, (TVqPTZPosition{-1, -1, 77, -1}));  // two points: nothing written

  settings.SaveFixedPoint(kFixedCamera, kSite, 640, 480, 2, Calibration(0, 480, 0, 48));
  ASSERT_TRUE(settings.EstimatePoint(kFixedCamera, {320, 120}, pos));
  EXPECT_NEAR(pos.FPosition.FPan, 32, 1e-9);
  EXPECT_NEAR(pos.FPosition.FTilt, 12, 1e-9);
  EXPECT_NEAR(pos.FPosition.FCorrigatedZoom, 44, 1e-9);
  EXPECT_EQ(pos.FPosition.FZoom, 77);  // not interpolated
  EXPECT_NEAR(pos.FPeopleWidth, 40, 1e-9);
  EXPECT_NEAR(pos.FPeopleHeight, 100, 1e-9);

  TPoint dims;
  ASSERT_TRUE(settings.GetFixedCameraDims(kFixedCamera, dims));
  EXPECT_EQ(dims, (TPoint{640, 480}));  // the first size stays
  EXPECT_EQ(settings.GetFixedPointCount(kFixedCamera), 3);
  TVqPTZPosition at;
  EXPECT_TRUE(settings.GetFixedPoint(kFixedCamera, 1, at));
  EXPECT_EQ(at.FPan, 64);
  EXPECT_FALSE(settings.GetFixedPoint(kFixedCamera, 3, at));
  EXPECT_THROW(settings.GetFixedPoint(kFixedCamera, -1, at), EListError);

  // Replacing a point rebuilds the interpolation.
  settings.SaveFixedPoint(kFixedCamera, kSite, 640, 480, 1, Calibration(640, 0, 128, 0));
  settings.EstimatePoint(kFixedCamera, {320, 0}, pos);
  EXPECT_NEAR(pos.FPosition.FPan, 64, 1e-9);
}

TEST(PTZCalibration, RemovingAndClearingPoints) {
  TVqAutoPTZSettings settings;
  settings.SaveFixedPoint(kFixedCamera, kSite, 640, 480, 0, Calibration(1, 1, 1, 1));
  settings.SaveFixedPoint(kPTZCamera, kSite, 640, 480, 0, Calibration(1, 1, 1, 1));
  std::vector<TGUID> cameras, sites;
  settings.GetFixedCameras(cameras, sites);
  EXPECT_EQ(cameras, (std::vector<TGUID>{kFixedCamera, kPTZCamera}));
  EXPECT_EQ(sites, (std::vector<TGUID>{kSite, kSite}));
  settings.RemoveFixedPoint(kFixedCamera, 4);  // no such point
  settings.RemoveFixedPoint(kFixedCamera, 0);
  settings.GetFixedCameras(cameras, sites);
  EXPECT_EQ(cameras, std::vector<TGUID>{kPTZCamera});

  for (int i = 0; i < 3; ++i) settings.SaveFixedPoint(kFixedCamera, kSite, 640, 480, i, Calibration(i * 100, i * i * 50, i, i));
  settings.ClearFixPoints(kFixedCamera, false);
  EXPECT_EQ(settings.GetFixedPointCount(kFixedCamera), 0);
  TVqAutoPTZPosition pos;
  pos.FPosition.FPan = -5;
  EXPECT_TRUE(settings.EstimatePoint(kFixedCamera, {100, 50}, pos));
  EXPECT_EQ(pos.FPosition.FPan, -5);  // no estimate from points that are gone
  EXPECT_EQ(settings.SaveToVqData()->ReadVqData("FixCameras")->GetCount(), 1);  // without points: not written
  settings.ClearFixPoints(kFixedCamera, true);
  settings.GetFixedCameras(cameras, sites);
  EXPECT_EQ(cameras, std::vector<TGUID>{kPTZCamera});
}

TEST(PTZCalibration, DocumentRoundTripKeepsEveryPointAndSkipsUnusableOnes) {
  TVqAutoPTZSettings settings;
  settings.SaveFixedPoint(kFixedCamera, kSite, 640, 480, 0, Calibration(0, 0, 0, 0));
  settings.SaveFixedPoint(kFixedCamera, kSite, 640, 480, 1, Calibration(640, 0, 64, 0));
  settings.SaveFixedPoint(kFixedCamera, kSite, 640, 480, 2, Calibration(0, 480, 0, 48));
  // From a site: a point far outside the picture, one with a pan that is not a number.
  settings.SaveFixedPoint(kFixedCamera, kSite, 640, 480, 3, Calibration(5000, 5000, 1e6, 1e6));
  settings.SaveFixedPoint(kFixedCamera, kSite, 640, 480, 4, Calibration(320, 240, std::nan(""), 0));
  settings.SetEnabledState(kFixedCamera, false);
  const IVqDataPtr document = settings.SaveToVqData();
  const IVqDataPtr camera = document->ReadVqData("FixCameras")->ReadVqData(GUIDToName(kFixedCamera));
  const char* items[] = {"SiteID", "CameraID", "Enabled", "Width", "Height", "Points"};
  ASSERT_EQ(camera->GetCount(), 6);
  for (int i = 0; i < 6; ++i) EXPECT_EQ(camera->GetName(i), items[i]);
  const char* point_items[] = {"Pan", "Tilt", "Zoom", "CorrigatedZoom", "FixPointX", "FixPointY",
                               "FixedPeopleRect", "UsePTZPeopleRect", "PTZPeopleRect"};
  const IVqDataPtr first = camera->ReadVqData("Points")->ReadVqData(0);
  ASSERT_EQ(first->GetCount(), 9);
  for (int i = 0; i < 9; ++i) EXPECT_EQ(first->GetName(i), point_items[i]);

  // Saved under another name: the setting goes under the "CameraID" it holds.
  IVqDataPtr renamed = CreateVqData();
  renamed->WriteVqData("FixCameras")->WriteVqData("whatever", camera->Clone());
  renamed->ReadVqData("FixCameras")->WriteVqData("empty", CreateVqData());
  TVqAutoPTZSettings loaded;
  loaded.LoadFromVqData(renamed);
  std::vector<TGUID> cameras, sites;
  loaded.GetFixedCameras(cameras, sites);
  ASSERT_EQ(cameras, std::vector<TGUID>{kFixedCamera});
  EXPECT_FALSE(loaded.GetEnabledState(kFixedCamera));
  const TVqPTZFixedPointArray points = loaded.GetFixedPoints(kFixedCamera);
  ASSERT_EQ(points.size(), 5u);
  EXPECT_EQ(points[0], Calibration(0, 0, 0, 0));
  EXPECT_TRUE(std::isnan(points[4].FPTZPos.FPan));  // kept as it came

  TVqAutoPTZPosition pos;
  for (TPoint at : {TPoint{320, 240}, TPoint{639, 479}, TPoint{5000, 5000}, TPoint{-3, 2}}) {
    ASSERT_TRUE(loaded.EstimatePoint(kFixedCamera, at, pos));
    EXPECT_TRUE(std::isfinite(pos.FPosition.FPan) && std::isfinite(pos.FPosition.FTilt)) << at.X << "," << at.Y;
    EXPECT_LE(pos.FPosition.FPan, 64);  // the far point takes no part
  }
}

}  // namespace
}  // namespace vq::testing
