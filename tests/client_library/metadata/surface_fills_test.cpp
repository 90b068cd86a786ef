// Zone fills of the metadata members go through the drawing surface's even-odd fill: a concave
// zone leaves its notch clear, a zone past the panel stays inside it, and the simple-motion
// member's inverted masks darken everything but the zones.
#include <gtest/gtest.h>

#include <vector>

#include "data/vq_data.h"
#include "client_library/metadata/figure.h"
#include "client_library/metadata/motion_info_base.h"
#include "client_library/metadata/tarvek_motion.h"
#include "support/metadata_records.h"
#include "support/render_host.h"

namespace vq {
namespace {

using testing::RenderHost;

constexpr uint32_t kSurfaceFillsBlack = 0xFF000000u;
constexpr uint32_t kSurfaceFillsRed = 0xFFFF0000u;

// Virtual units of a 96-pixel panel: 10000 / 96 per pixel.
int16_t V(int pixels) { return static_cast<int16_t>(pixels * 10000 / 96); }

TEST(MetadataSurfaceFills, ConcaveZonesFillAsDrawnAndStayInThePanel) {
  RenderHost host({.Width = 96, .Height = 96, .Record = false});
  host.DirectX->ClearTarget(kSurfaceFillsBlack);
  std::vector<TPoint> screen;
  // A C open to the right: its notch is outside the zone (a fan from the first corner covers it).
  const TVqArea l = {{V(10), V(10)}, {V(80), V(10)}, {V(80), V(30)}, {V(30), V(30)},
                     {V(30), V(60)}, {V(80), V(60)}, {V(80), V(80)}, {V(10), V(80)}};
  TVqMotionInfoRenderingData rd = testing::PanelOf(96, 96);
  DrawColorArea(screen, l, rd, *host.DirectX, kSurfaceFillsRed, 0);
  EXPECT_EQ(host.Pixel(20, 70), kSurfaceFillsRed);
  EXPECT_EQ(host.Pixel(70, 20), kSurfaceFillsRed);
  EXPECT_EQ(host.Pixel(70, 70), kSurfaceFillsRed);
  EXPECT_EQ(host.Pixel(60, 48), kSurfaceFillsBlack) << "the notch";
  // A zone reaching past a smaller panel is cut at the panel's edge.
  host.DirectX->ClearTarget(kSurfaceFillsBlack);
  rd = testing::PanelOf(48, 48);
  DrawColorArea(screen, {{0, 0}, {20000, 0}, {20000, 20000}, {0, 20000}}, rd, *host.DirectX, kSurfaceFillsRed, 0);
  EXPECT_EQ(host.Pixel(40, 40), kSurfaceFillsRed);
  EXPECT_EQ(host.Pixel(60, 20), kSurfaceFillsBlack);
}

TEST(MetadataSurfaceFills, InvertedMotionMasksDarkenOutsideTheZones) {
  SetDisplayFeatureFlags(0xFFFF);
  InitAnalyticsMetadata();
  IVqDataPtr data;
  IVqDataPtr record = testing::MetadataRecord("AlarmDetectorMotion", 0x20000, data);
  IVqDataPtr motion = data->WriteVqData("Motions")->AddVqData();
  testing::AddInt16Area(motion, "Masks", {V(20), V(20), V(70), V(20), V(70), V(70), V(20), V(70)});
  auto simple = testing::MakeMember<TVqSimpleMotionInfo>(record);
  ASSERT_NE(simple, nullptr);
  simple->ShowInvertedMask();
  RenderHost host({.Width = 96, .Height = 96, .Record = false});
  host.DirectX->ClearTarget(kSurfaceFillsBlack);
  simple->Draw(*host.DirectX, testing::PanelOf(96, 96));
  EXPECT_EQ(host.Pixel(45, 45), kSurfaceFillsBlack) << "inside the zone";
  EXPECT_NE(host.Pixel(5, 5), kSurfaceFillsBlack) << "outside is darkened grey";
  EXPECT_EQ(host.Pixel(5, 5), host.Pixel(90, 90));
}

}  // namespace
}  // namespace vq
