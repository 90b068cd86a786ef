// Shapes in perspective: creating a direction from its start rung, the Valid and IsRectangular
// rules as tables, the calibrator's height vectors, calibration bands (limits, parallel rungs,
// saved centre line) and the area fill with the bands cut out where the device has a stencil.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "client_library/drawing/paper_geometry.h"
#include "client_library/drawing/virtual_paper.h"
#include "support/render_host.h"

namespace vq {
namespace {

struct Fixture {
  TVqPaperOwnerControl Owner{640, 480};
  TVqVirtualPaper Paper{&Owner, TRect{0, 0, 640, 480}, TVqVirtualPaperMode::pmPersDirection};
};

// Corners in the order of the eight-coordinate constructor: start A, start B, end A, end B.
struct Quad {
  TPoint SA, SB, EA, EB;
};

std::unique_ptr<TVqPaperPerspctiveCalibrator> Calibrator(Fixture& f, const Quad& q) {
  return std::make_unique<TVqPaperPerspctiveCalibrator>(&f.Owner, &f.Paper, q.SA.X, q.SA.Y, q.SB.X, q.SB.Y, q.EA.X,
                                                        q.EA.Y, q.EB.X, q.EB.Y, TPoint{q.SA.X, q.SA.Y - 50},
                                                        TPoint{q.EB.X, q.EB.Y - 50}, false);
}

TEST(DrawingPerspective, EndRungFromTheStartRung) {
  Fixture f;
  TVqPaperPerspctivedDirection d(&f.Owner, &f.Paper, 0, 100, 50, 100, false);
  EXPECT_FALSE(d.HasEndRung());
  EXPECT_TRUE(d.GetTopCounterPolygon().empty());
  d.SetFirstEndPoint(100, 100);
  ASSERT_TRUE(d.HasEndRung());
  EXPECT_EQ(d.GetPointList(false), (std::vector<TPoint>{{0, 100}, {100, 100}, {100, 250}, {0, 250}}));
  EXPECT_TRUE(d.Valid());
  // The top band lies at the end rung with its width, the bottom band at the start rung.
  d.SetTopLineWidth(10000 * 10 / 640);
  EXPECT_EQ(d.TopLineWidth(), 10);
  const std::vector<TPoint> top = d.GetTopCounterPolygon(), bottom = d.GetBottomCounterPolygon();
  EXPECT_EQ(top, (std::vector<TPoint>{{100, 250}, {100, 240}, {0, 240}, {0, 250}}));
  EXPECT_EQ(bottom, (std::vector<TPoint>{{100, 100}, {0, 100}, {0, 102}, {100, 102}}));
  EXPECT_GT(d.PeakPoint().y, 250 + 14.9f);  // the arrow head beyond the end rung
}

struct ValidCase {
  const char* Name;
  Quad Corners;
  bool Valid;
};

const ValidCase kValid[] = {
    {"a good trapezium", {{100, 100}, {300, 100}, {150, 300}, {250, 300}}, true},
    {"start rung of 15 px", {{100, 100}, {115, 100}, {100, 300}, {250, 300}}, false},
    {"end rung of 16 px", {{100, 100}, {300, 100}, {192, 300}, {208, 300}}, true},
    {"end rung of 15 px", {{100, 100}, {300, 100}, {192, 300}, {207, 300}}, false},
    {"rung middles 15 px apart", {{100, 100}, {300, 100}, {100, 115}, {300, 115}}, false},
    {"a corner above 160 degrees", {{100, 100}, {300, 100}, {100, 300}, {205, 205}}, false},
    {"the other winding reads as concave", {{300, 100}, {100, 100}, {250, 300}, {150, 300}}, false},
};

TEST(DrawingPerspective, ValidTable) {
  for (const ValidCase& c : kValid) {
    SCOPED_TRACE(c.Name);
    Fixture f;
    const Quad& q = c.Corners;
    TVqPaperPerspctivedDirection d(&f.Owner, &f.Paper, q.SA.X, q.SA.Y, q.SB.X, q.SB.Y, q.EA.X, q.EA.Y, q.EB.X,
                                   q.EB.Y, 4, 4, false);
    EXPECT_EQ(d.Valid(), c.Valid);
  }
}

struct RectangularCase {
  const char* Name;
  Quad Corners;
  bool Rectangular;
};

// The matching winding: start A left of start B with the end rung below (screen y down).
const RectangularCase kRectangular[] = {
    {"exact rectangle", {{0, 100}, {100, 100}, {0, 250}, {100, 250}}, true},
    {"the other winding", {{100, 100}, {0, 100}, {100, 250}, {0, 250}}, false},
    {"corners of 86 and 94 degrees", {{0, 100}, {100, 100}, {10, 243}, {110, 243}}, true},
    {"corners of 84 and 96 degrees", {{0, 100}, {100, 100}, {16, 243}, {116, 243}}, false},
    {"trapezium", {{0, 100}, {100, 100}, {20, 250}, {80, 250}}, false},
};

TEST(DrawingPerspective, IsRectangularTable) {
  for (const RectangularCase& c : kRectangular) {
    SCOPED_TRACE(c.Name);
    Fixture f;
    const auto cal = Calibrator(f, c.Corners);
    EXPECT_EQ(cal->IsRectangular(), c.Rectangular);
    EXPECT_EQ(cal->IsUpCalibration(), c.Rectangular);
    // Height vector B stands on end A over a rectangle, else on end B.
    EXPECT_EQ(cal->GetHeightVecBStart(), c.Rectangular ? cal->EndA() : cal->EndB());
  }
  Fixture f;
  TVqPaperPerspctiveCalibrator open(&f.Owner, &f.Paper, 0, 100, 100, 100, false);
  EXPECT_FALSE(open.IsRectangular());
}

TEST(DrawingPerspective, CalibratorHeightHandles) {
  Fixture f;
  const auto cal = Calibrator(f, {{100, 300}, {300, 300}, {120, 150}, {280, 150}});
  const std::vector<TPoint> corners = cal->GetPointList(false);
  const D3DXVECTOR2 a_end = cal->GetHeightVecAEnd();
  EXPECT_EQ(a_end, (D3DXVECTOR2{100, 250}));
  cal->OnMouseDown(TVqMouseButton::mbLeft, 0, 100, 250);
  EXPECT_EQ(cal->SelectedPart(), TVqPersDirSelectedPart::spNone);
  cal->OnMouseMove(0, 103, 297);  // within 5 px of the start: unchanged
  EXPECT_EQ(cal->GetHeightVecAEnd(), a_end);
  cal->OnMouseMove(0, 110, 220);
  EXPECT_EQ(cal->GetHeightVecAEnd(), (D3DXVECTOR2{110, 220}));
  cal->OnMouseUp(TVqMouseButton::mbLeft, 0, 110, 220);
  EXPECT_EQ(cal->GetPointList(false), corners) << "a handle drag moves no corner";
}

TEST(DrawingPerspective, CalibrationBands) {
  Fixture f;
  // Parallel rungs: a rectangle seen straight on.
  TVqPaperPerspctivedDirection d(&f.Owner, &f.Paper, 100, 100, 300, 100, 100, 400, 300, 400, 2, 2, false);
  TVqCalibrationObject* band = d.AddCalibration("1m", true, true);
  EXPECT_EQ(d.AddCalibration("1m", false, false), band);
  EXPECT_EQ(band->PercentA(), 0.5);
  EXPECT_EQ(band->DistanceTop(), 2.0);
  EXPECT_FALSE(band->Enabled);
  band->SetPercentA(1.0);
  band->SetPercentA(0.0);
  EXPECT_EQ(band->PercentA(), 0.5);
  band->SetPercentA(0.25);
  EXPECT_EQ(band->PercentA(), 0.25);
  const TCounterPolygonDouble p = band->GetPolygon();
  EXPECT_FLOAT_EQ(p[0].y, p[3].y) << "edges parallel to the start rung";
  EXPECT_FLOAT_EQ(p[1].y, p[2].y);
  // The saved centre line loads back to the same place.
  band->SetPercentB(0.75);
  const IVqDataPtr line = band->SaveCenterLine();
  TVqCalibrationObject* copy = d.AddCalibration("copy", false, false);
  copy->LoadAsCenterLine(line);
  EXPECT_NEAR(copy->PercentA(), 0.25, 0.01);
  EXPECT_NEAR(copy->PercentB(), 0.75, 0.01);
  // Dragging the top edge widens the band; never narrower than 2 px.
  band->Enabled = true;
  D3DXVECTOR2 pa, pb;
  band->GetPolygon(&pa, &pb);
  const TCounterPolygonDouble before = band->GetPolygon();
  const D3DXVECTOR2 top_mid = GetLineCenter(before[0], before[3]);
  const int32_t out = before[0].y < pa.y ? -1 : 1;  // outward from the centre line
  ASSERT_TRUE(band->OnMouseDown(int32_t(top_mid.x), int32_t(std::lround(top_mid.y)) + out));
  EXPECT_EQ(band->Mode(), TCalibrationMode::cbTop);
  band->OnMouseMove(int32_t(top_mid.x), int32_t(top_mid.y) + 12 * out);
  EXPECT_GT(band->DistanceTop(), 10.0);
}

TEST(DrawingPerspective, StencilCutsTheBandsOutOfTheArea) {
  for (const bool stencil : {true, false}) {
    SCOPED_TRACE(stencil ? "stencil" : "no stencil");
    testing::RenderHost host({.Width = 96, .Height = 96, .Record = false});
    host.Features.StencilSupported = stencil;
    host.DirectX->ClearTarget(0xFF000000u);
    TVqPaperOwnerControl owner(96, 96);
    TVqVirtualPaper paper(&owner, TRect{0, 0, 96, 96}, TVqVirtualPaperMode::pmPersDirection);
    TVqPaperPerspctivedDirection* d = paper.AddPersDirection(10, 10, 80, 10, 10, 90, 80, 90, 0, 0, false);
    TVqCalibrationObject* band = d->AddCalibration("b", false, false);
    band->Enabled = true;  // translucent red
    paper.Paint(*host.DirectX, TVqDXRect::Create(0, 0, 96, 96));
    const uint32_t under_band = host.Pixel(30, 50), area = host.Pixel(30, 30);
    // Only without the cut-out does the green area lie under the translucent red band.
    EXPECT_NE(under_band & 0x00FF0000u, 0u);
    EXPECT_EQ((under_band >> 8) & 0xFF, stencil ? 0u : 0x2Eu) << std::hex << under_band;
    EXPECT_EQ((area >> 8) & 0xFF, 0x4Bu) << "translucent green area";
  }
}

TEST(DrawingPerspective, MouseCreatesOnlyValidDirections) {
  for (const int end : {110, 300}) {
    TVqPaperOwnerControl owner(640, 480);
    TVqVirtualPaper paper(&owner, TVqVirtualPaperMode::pmCalibrator, false);
    paper.OnMouseDown(TVqMouseButton::mbLeft, 0, 100, 400);
    paper.OnMouseMove(0, end, 400);
    paper.OnMouseUp(TVqMouseButton::mbLeft, 0, end, 400);
    EXPECT_EQ(paper.GetObjectCount(), end == 300 ? 1 : 0) << end;
  }
}

}  // namespace
}  // namespace vq
