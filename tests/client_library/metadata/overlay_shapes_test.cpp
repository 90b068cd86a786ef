// Pixel probes of the shapes the metadata overlays draw through the drawing surface: a watched
// direction points where its degrees say on screen (counter-clockwise, y down), a tripwire
// that alarms one way shows a red arrow on the side whose crossing alarms, on every section,
// and a traffic lane is the surface's perspective direction.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "data/vq_data.h"
#include "client_library/drawing/virtual_paper.h"
#include "client_library/metadata/area_detectors.h"
#include "client_library/metadata/smart_live.h"
#include "client_library/metadata/tarvek_detectors.h"
#include "client_library/metadata/tracker.h"
#include "support/metadata_records.h"
#include "support/render_host.h"

namespace vq {
namespace {

using testing::MetadataRecord;
using testing::PanelOf;
using testing::RenderHost;

constexpr int32_t kPanel = 240;
constexpr uint32_t kShapesBlack = 0xFF000000u;

uint8_t Channel(uint32_t argb, int shift) { return static_cast<uint8_t>((argb >> shift) & 0xFF); }
bool Reddish(uint32_t argb) { return Channel(argb, 16) >= 0x50 && Channel(argb, 8) < 0x40 && Channel(argb, 0) < 0x40; }
bool Greenish(uint32_t argb) { return Channel(argb, 8) >= 0x50 && Channel(argb, 16) < 0x40; }

// Whether any pixel of the box [x0, x1] x [y0, y1] passes.
bool AnyIn(RenderHost& host, int32_t x0, int32_t y0, int32_t x1, int32_t y1, const std::function<bool(uint32_t)>& ok) {
  for (int32_t y = y0; y <= y1; ++y) {
    for (int32_t x = x0; x <= x1; ++x) {
      if (ok(host.Pixel(x, y))) return true;
    }
  }
  return false;
}

class MetadataOverlayShapesTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { InitAnalyticsMetadata(); }

  // Draws the member of `record` on a black panel of kPanel x kPanel.
  void DrawOnPanel(const IVqDataPtr& record) {
    const TVqMotionInfoPtr info = CreateMetadataMotionInfo(record, nullptr);
    ASSERT_NE(info, nullptr);
    Host.DirectX->ClearTarget(kShapesBlack);
    info->Draw(*Host.DirectX, PanelOf(kPanel, kPanel));
  }

  RenderHost Host{{.Width = kPanel, .Height = kPanel, .Record = false}};
};

// Every overlay that watches a direction: 90 degrees points up the screen from the panel's
// centre (a sixth of the panel long), never down.
TEST_F(MetadataOverlayShapesTest, DirectionOfNinetyDegreesPointsUp) {
  struct Case {
    const char* Name;
    const char* Class;
    int32_t Version;
    std::vector<std::pair<const char*, double>> Keys;
  };
  const Case cases[] = {
      {"classic direction", "AlarmDetectorDirection", 0, {{"Target_deg", 90}, {"Max_delta_deg", 20}}},
      {"unstopping", "AlarmDetectorUnstopping", 0, {{"Target_deg", 90}, {"Max_delta_deg", 20}}},
      {"Tarvek direction", "AlarmDetectorDirection", 0x20000,
       {{"AlarmDirectionDeg", 90}, {"AlarmDirectionDegRange", 20}}},
      {"wrong way", "AlarmDetectorWrongWay", 0x20000, {{"AlarmDirectionDeg", 90}, {"AlarmDirectionDegRange", 20}}},
      {"smart live direction", "SmartLiveDirection", 0,
       {{"DirectionAngleDeg", 90}, {"ToleranceMinusDeg", 20}, {"TolerancePlusDeg", 20}}},
  };
  // Start (120, 120), length 40: the tip at (120, 80).
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    IVqDataPtr data;
    IVqDataPtr record = MetadataRecord(c.Class, c.Version, data);
    for (const auto& [key, value] : c.Keys) data->WriteDouble(key, value);
    DrawOnPanel(record);
    EXPECT_TRUE(AnyIn(Host, 118, 90, 122, 100, Reddish)) << "the main arrow runs up from its start";
    EXPECT_EQ(Host.Pixel(120, 150), kShapesBlack) << "nothing below the start";
    EXPECT_EQ(Host.Pixel(120, 158), kShapesBlack);
  }
}

// A wire of two sections, (60, 60) to (180, 60) to (180, 180) on the panel, that alarms left to
// right (sides as seen walking from its first point): the alarming crossing of the first
// section runs down the screen, of the second towards the left; the granted ones the other way.
TEST_F(MetadataOverlayShapesTest, TripwireShowsItsForbiddenCrossingOnEverySection) {
  const auto add_points = [](const IVqDataPtr& lines) {
    for (const auto& [x, y] : {std::pair{2500, 2500}, std::pair{7500, 2500}, std::pair{7500, 7500}}) {
      IVqDataPtr p = lines->AddVqData();
      p->WriteInteger("X", x);
      p->WriteInteger("Y", y);
    }
  };
  const auto classic = [&](const IVqDataPtr& record) {
    auto wire = testing::MakeMember<TVqTripWireInfo>(record);
    ASSERT_NE(wire, nullptr);
    wire->SetShowForbiddenDirectionState(true);
    Host.DirectX->ClearTarget(kShapesBlack);
    wire->Draw(*Host.DirectX, PanelOf(kPanel, kPanel));
  };
  IVqDataPtr classic_data;
  IVqDataPtr classic_record = MetadataRecord("AlarmDetectorTripwire", 0, classic_data);
  classic_data->WriteString("Direction", "LeftToRight");
  add_points(classic_data->WriteVqData("Lines"));

  IVqDataPtr tarvek_data;
  IVqDataPtr tarvek_record = MetadataRecord("AlarmDetectorTripwire", 0x20000, tarvek_data);
  tarvek_data->WriteString("AlarmDirection", "LeftToRight");
  testing::AddLines(tarvek_data, "Lines", {{2500, 2500, 7500, 2500}, {7500, 2500, 7500, 7500}});

  for (const auto& [name, draw] : std::vector<std::pair<const char*, std::function<void()>>>{
           {"classic", [&] { classic(classic_record); }}, {"Tarvek", [&] { DrawOnPanel(tarvek_record); }}}) {
    SCOPED_TRACE(name);
    draw();
    // First section: red below the wire left of its middle, green above it right of the middle.
    EXPECT_TRUE(AnyIn(Host, 110, 65, 116, 71, Reddish)) << "forbidden arrow of section 0";
    EXPECT_TRUE(AnyIn(Host, 124, 49, 130, 55, Greenish)) << "granted arrow of section 0";
    EXPECT_FALSE(AnyIn(Host, 110, 48, 116, 54, Reddish)) << "no red on the granted side of section 0";
    // Second section: red west of the wire above its middle.
    EXPECT_TRUE(AnyIn(Host, 169, 110, 175, 116, Reddish)) << "forbidden arrow of section 1";
    EXPECT_TRUE(AnyIn(Host, 185, 124, 191, 130, Greenish)) << "granted arrow of section 1";
  }

  // Shown only when asked for.
  auto quiet = testing::MakeMember<TVqTripWireInfo>(classic_record);
  Host.DirectX->ClearTarget(kShapesBlack);
  quiet->Draw(*Host.DirectX, PanelOf(kPanel, kPanel));
  EXPECT_FALSE(AnyIn(Host, 110, 65, 116, 71, Reddish));
}

// A traffic lane of points (96, 72), (144, 72), (180, 192), (60, 192) on the panel: a band from
// its start edge (the first two points) to its end edge (the last two, taken in reverse), drawn
// as the drawing surface draws that perspective direction: its thin end rungs, its area and the
// arrow past its end edge, pixel for pixel.
TEST_F(MetadataOverlayShapesTest, TrafficLaneIsThePerspectiveDirection) {
  IVqDataPtr data;
  IVqDataPtr record = MetadataRecord("AlarmDetectorTraffic", 0, data);
  IVqDataPtr lane = data->WriteVqData("Areas")->AddVqData();
  for (const auto& [x, y] : {std::pair{4000, 3000}, std::pair{6000, 3000}, std::pair{7500, 8000}, std::pair{2500, 8000}}) {
    IVqDataPtr p = lane->AddVqData();
    p->WriteInteger("X", x);
    p->WriteInteger("Y", y);
  }
  DrawOnPanel(record);
  EXPECT_EQ(Host.Pixel(120, 130), 0xFF004B00u) << "the band in the surface's area colour";
  EXPECT_EQ(Host.Pixel(120, 190), 0xFF800000u) << "the end rung, two pixels thick";
  EXPECT_EQ(Host.Pixel(120, 200), 0xFF004B00u) << "the arrow past the end edge";
  EXPECT_EQ(Host.Pixel(120, 215), kShapesBlack) << "and nothing beyond it";

  RenderHost shape{{.Width = kPanel, .Height = kPanel, .Record = false}};
  shape.DirectX->ClearTarget(kShapesBlack);
  TVqPaperOwnerControl owner(kPanel, kPanel);
  TVqVirtualPaper paper(&owner, TRect{0, 0, kPanel, kPanel}, TVqVirtualPaperMode::pmPolygon);
  paper.AddPersDirection(96, 72, 144, 72, 60, 192, 180, 192, 2, 2, false);
  paper.SetSelected(nullptr);
  paper.Paint(*shape.DirectX, TVqDXRect::Create(0, 0, kPanel, kPanel));
  int differing = 0;
  for (int32_t y = 0; y < kPanel; ++y) {
    for (int32_t x = 0; x < kPanel; ++x) differing += Host.Pixel(x, y) != shape.Pixel(x, y);
  }
  EXPECT_EQ(differing, 0) << "pixels other than the surface's own perspective direction";
}

}  // namespace
}  // namespace vq
