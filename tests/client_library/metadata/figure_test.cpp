// Colour codes and figures: the code table, figure records (states, colours, confidence,
// directions, trails), the corner brackets and area mapping on the Cairo device, and which
// figures RenderFigures draws.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "data/vq_data.h"
#include "client_library/metadata/color_codes.h"
#include "client_library/metadata/figure.h"
#include "support/expect_raise.h"
#include "support/render_host.h"

namespace vq {
namespace {

using testing::RenderHost;

// Codes 2 to 18 are the opaque colours and 22 to 38 their half transparent twins. A code in the
// gap from 19 to 21 or beyond either end gives colour 0, an empty name and description code 0, not
// the code that was asked for.
TEST(MetadataColorCodesTest, Table) {
  struct Case {
    int32_t Code;
    uint32_t Color;
    const char* Name;
    int32_t DescCode;
  };
  const Case cases[] = {
      {2, 0xFF000000u, "Black", 2},           {3, 0xFFFFFFFFu, "White", 3},
      {5, 0xFFA0A0A4u, "Gray", 5},            {7, 0xFFFF0000u, "Red", 7},
      {12, 0xFFFFFF00u, "Yellow", 12},        {18, 0xFF808000u, "Dark Yellow", 18},
      {22, 0x80000000u, "Transparent Black", 22}, {30, 0x8000FFFFu, "Transparent Cyan", 30},
      {38, 0x80808000u, "Transparent Dark Yellow", 38},
      {0, 0, "", 0}, {1, 0, "", 0}, {19, 0, "", 0}, {20, 0, "", 0}, {21, 0, "", 0},
      {-1, 0, "", 0}, {39, 0, "", 0}, {255, 0, "", 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(GetTarvekColorByColorCode(c.Code), c.Color) << c.Code;
    const TVqTarvekColorCode d = GetTarvekColorDescByColorCode(c.Code);
    EXPECT_EQ(d.Color, c.Color) << c.Code;
    EXPECT_EQ(d.ColorName, c.Name) << c.Code;
    EXPECT_EQ(d.ColorCode, c.DescCode) << c.Code;
  }
  for (int32_t code = 2; code <= 18; ++code) {
    // The twin keeps the red, green and blue of the code 20 below it and has alpha 0x80: code 2 is
    // 0xFF000000 and code 22 is 0x80000000.
    EXPECT_EQ(GetTarvekColorByColorCode(code + 20), (GetTarvekColorByColorCode(code) & 0xFFFFFFu) | 0x80000000u)
        << "transparent twin of " << code;
  }
}

// A figure with ID 42 and a box from (100,200) to (300,400). A null state leaves the key out,
// which is a different case from a state with an unknown word.
IVqDataPtr FigureRecord(const char* state, bool tracked) {
  IVqDataPtr d = CreateVqData();
  d->WriteInt64("ID", 42);
  d->WriteString("Type", "Human");
  IVqDataPtr box = d->WriteVqData("BoundingBox");
  box->WriteInteger("X1", 100);
  box->WriteInteger("Y1", 200);
  box->WriteInteger("X2", 300);
  box->WriteInteger("Y2", 400);
  if (state) d->WriteString("FigureState", state);
  d->WriteBoolean("Tracked", tracked);
  return d;
}

// State words are matched without regard to case, and an unknown or absent word keeps the active
// colour. "NonVisibleStopped" gives the same state as "Stopped" but also sets FStoppedVisible,
// which turns the half transparent orange opaque. Not being tracked outranks the state when the
// colour is chosen.
TEST(MetadataFigureTest, StateAndColourFromTheRecord) {
  struct Case {
    const char* State;
    bool Tracked;
    TVqFigureState Expected;
    bool StoppedVisible;
    uint32_t Color;
  };
  const Case cases[] = {
      {"Active", true, TVqFigureState::fsActive, false, FigureColorActive},
      {"STOPPED", true, TVqFigureState::fsStopped, false, 0x80FF8000u},
      {"NonVisibleStopped", true, TVqFigureState::fsStopped, true, 0xFFFF8000u},
      {"moving", true, TVqFigureState::fsUnknown, false, FigureColorActive},
      {nullptr, true, TVqFigureState::fsUnknown, false, FigureColorActive},
      {"Stopped", false, TVqFigureState::fsStopped, false, FigureColorUntracked},
      {"Active", false, TVqFigureState::fsActive, false, FigureColorUntracked},
  };
  for (const Case& c : cases) {
    const auto f = TVqFigure::Make(FigureRecord(c.State, c.Tracked), "ID");
    EXPECT_EQ(f->FState, c.Expected) << (c.State ? c.State : "(absent)");
    EXPECT_EQ(f->FStoppedVisible, c.StoppedVisible) << (c.State ? c.State : "(absent)");
    EXPECT_EQ(f->GetColor(), c.Color) << (c.State ? c.State : "(absent)") << " tracked " << c.Tracked;
  }
  const auto f = TVqFigure::Make(FigureRecord("Active", true), "ID");
  EXPECT_EQ(f->FID, 42);
  EXPECT_EQ(f->FType, "Human");
  EXPECT_EQ(f->FRect, (TRect{100, 200, 300, 400}));
  // A figure without a confidence gets 127, the largest value of the signed byte the field is
  // written as.
  EXPECT_EQ(f->FConfidence, 127) << "absent confidence";
  EXPECT_FALSE(f->FHasDirection);
  // The second argument names the key the ID is read from. The record has "ID" but no "Figure_Id",
  // so the ID stays at -1. A null record likewise gives a default figure and not a null pointer.
  EXPECT_EQ(TVqFigure::Make(FigureRecord("Active", true), "Figure_Id")->FID, -1) << "ID read under its own key";
  EXPECT_EQ(TVqFigure::Make(nullptr, "ID")->FID, -1);
}

TEST(MetadataFigureTest, ColoursDirectionAndTrail) {
  IVqDataPtr d = FigureRecord("Active", true);
  d->WriteInt8("Confidence", 55);
  IVqDataPtr colours = d->WriteVqData("ObjectColors");
  colours->AddInteger(7);
  colours->AddInteger(12);
  colours->AddInteger(40);
  IVqDataPtr dir = d->WriteVqData("DirectionVector");
  dir->WriteInteger("X", 10);
  dir->WriteInteger("Y", -20);
  dir->WriteInteger("TimeMSec", 500);
  // The trail is stored as x and y in turn, so these 120 values are 60 points. Point i is (i, 1000
  // + i), which makes it possible to tell below which points were kept.
  std::vector<int16_t> trail;
  for (int i = 0; i < 60; ++i) {
    trail.push_back(static_cast<int16_t>(i));
    trail.push_back(static_cast<int16_t>(1000 + i));
  }
  d->WriteInt16Array("SimplifiedHistory", trail);
  d->WriteUTCTime("StopTimeMs", 1234);
  const auto f = TVqFigure::Make(d, "ID");
  EXPECT_EQ(f->FConfidence, 55);
  // The names are joined with a comma and a space. Code 40 has no name, so the text ends with the
  // separator in front of it.
  EXPECT_EQ(f->FObjectColors, "Red, Yellow, ") << "a code outside the table adds an empty name";
  EXPECT_TRUE(f->FHasDirection);
  // The vector covers TimeMSec milliseconds and is stored per second: 10 x 1000 / 500 = 20 and -20
  // x 1000 / 500 = -40.
  EXPECT_FLOAT_EQ(f->FDirection.x, 20.0f) << "per second";
  EXPECT_FLOAT_EQ(f->FDirection.y, -40.0f);
  EXPECT_EQ(f->FHistoryLength, kFigurePathLength) << "a trail of 60 points keeps 50";
  // Index 49 holds the fiftieth point of the record, so it is the start of the trail that is kept.
  // Keeping the last 50 points would put point 59 here.
  EXPECT_EQ(f->FHistory[49], (D3DXVECTOR2{49, 1049}));
  EXPECT_EQ(f->FStopTimestamp, 1234);

  // The handle still refers to the vector inside the record, so changing it here is enough for the
  // next Make to see a time of zero.
  dir->WriteInteger("TimeMSec", 0);
  EXPECT_TRUE(testing::Raises<EVqMotionInfo>([&] { TVqFigure::Make(d, "ID"); }))
      << "a direction over no time is refused, not divided by zero";
  IVqDataPtr untracked = FigureRecord("Active", false);
  untracked->WriteInt16Array("SimplifiedHistory", trail);
  EXPECT_EQ(TVqFigure::Make(untracked, "ID")->FHistoryLength, 0) << "trails of tracked figures only";
}

// The lookup ignores case and returns the display form, so "smallobject" gains its space and
// capitals. A word outside the known types becomes "Unknown" and is not passed through.
TEST(MetadataFigureTest, LocalizedTypes) {
  EXPECT_EQ(LocalizeTrackerObjectType("HUMAN"), "Human");
  EXPECT_EQ(LocalizeTrackerObjectType("smallobject"), "Small Object");
  EXPECT_EQ(LocalizeTrackerObjectType("Large"), "Large");
  EXPECT_EQ(LocalizeTrackerObjectType("tree"), "Unknown");
}

TEST(MetadataFigureTest, BlendOfAlarmColours) {
  EXPECT_EQ(BlendColor(FigureColorNoAlarm, FigureColorAlarm, 0), 0xFF00FF00u);
  EXPECT_EQ(BlendColor(FigureColorNoAlarm, FigureColorAlarm, 1), 0xFFFF0000u);
  // Each channel is blended on its own. Halfway between 0 and 255 is 127.5, which comes out as 128
  // (0x80), while alpha is 255 on both sides and stays there.
  EXPECT_EQ(BlendColor(FigureColorNoAlarm, FigureColorAlarm, 0.5f), 0xFF808000u);
}

constexpr uint32_t kBlack = 0xFF000000u;
constexpr uint32_t kRed = 0xFFFF0000u;

// The arm length L grows with the box. A 10 x 10 box gets arms of 2, so pixels one step from the
// corner are lit and those four steps away are not.
TEST(MetadataFigureTest, CornerBracketsScaleWithTheBox) {
  RenderHost host({.Width = 96, .Height = 96, .Record = false});
  TVqDirectX& dx = *host.DirectX;
  dx.ClearTarget(kBlack);
  RenderSpecRect(dx, TVqDXRect::Create(10, 10, 20, 20), kRed, 1);  // L = 2
  EXPECT_EQ(host.Pixel(11, 10), kRed);
  EXPECT_EQ(host.Pixel(14, 10), kBlack);
  EXPECT_EQ(host.Pixel(10, 11), kRed);
  EXPECT_EQ(host.Pixel(10, 14), kBlack);
  // For the 80 x 20 box the arm comes from the longer side and is used on both axes, so the short
  // left side is lit at y = 45 as well.
  RenderSpecRect(dx, TVqDXRect::Create(10, 40, 90, 60), kRed, 1);  // L = 6 (from the width)
  EXPECT_EQ(host.Pixel(15, 40), kRed);
  EXPECT_EQ(host.Pixel(18, 40), kBlack);
  EXPECT_EQ(host.Pixel(10, 45), kRed) << "the height's bracket takes the larger length";
  EXPECT_EQ(host.Pixel(50, 40), kBlack);
}

// Sets the panel alone. The zoom rectangle and image size keep their defaults, which the mapping
// test treats as unzoomed and without an image size.
TVqMotionInfoRenderingData Panel(float l, float t, float r, float b) {
  TVqMotionInfoRenderingData rd;
  rd.FPanel = TVqDXRect::Create(l, t, r, b);
  return rd;
}

TEST(MetadataFigureTest, AreasMapIntoThePanel) {
  TVqMotionInfoRenderingData rd = Panel(10, 20, 110, 95);
  // Unzoomed without an image size: the virtual scale at the panel width, plus the offset.
  EXPECT_EQ(AreaPointToPanel({5000, 2500}, rd), (TPoint{60, 45}));
  // The right half of the picture now fills the panel, so the scale doubles to 0.02. For x, 5000
  // gives 100, less the hidden 100, plus the offset 10. For y, 2500 gives 50, less half of 150,
  // plus 20, which is -5. The result lies above the panel: points are mapped, not clipped.
  rd.FZoomRect = TVqDXRect::Create(0.5f, 0.5f, 1, 1);
  EXPECT_EQ(AreaPointToPanel({5000, 2500}, rd), (TPoint{10, -5})) << "zoomed in twice on the lower right";
  EXPECT_EQ(MagnifyVirtualPoint({5000, 2500}, rd), (TPoint{10, -5}));
  // A zoom rectangle of another shape than the panel: markers and areas still agree.
  rd.FZoomRect = TVqDXRect::Create(0.25f, 0.0f, 0.75f, 0.25f);
  // Each axis has its own zoom: half the width doubles x and a quarter of the height multiplies y
  // by four. So x is 100 - 50 + 10 = 60, and y is 25 x 4 + 20 = 120.
  EXPECT_EQ(AreaPointToPanel({5000, 2500}, rd), (TPoint{60, 120}));
  EXPECT_EQ(MagnifyVirtualPoint({5000, 2500}, rd), AreaPointToPanel({5000, 2500}, rd));
  EXPECT_EQ(MagnifyVirtualRect({5000, 2500, 5000, 2500}, rd), (TRect{60, 120, 60, 120}));

  RenderHost host({.Width = 96, .Height = 96, .Record = false});
  host.DirectX->ClearTarget(kBlack);
  // Receives the mapped points. It stays empty when fewer than three points are given, and after
  // the colour area it holds one screen point per corner, 5000 x 96 / 10000 = 48 for the third.
  std::vector<TPoint> screen;
  const TVqMotionInfoRenderingData whole = Panel(0, 0, 96, 96);
  DrawArea(screen, {{0, 0}, {5000, 0}}, whole, *host.DirectX);
  EXPECT_TRUE(screen.empty()) << "two points cover nothing";
  DrawColorArea(screen, {{1000, 1000}, {5000, 1000}, {5000, 5000}, {1000, 5000}}, whole, *host.DirectX,
                0xFF00FF00u, 0xFFFF0000u);
  ASSERT_EQ(screen.size(), 4u);
  EXPECT_EQ(screen[2], (TPoint{48, 48}));
  EXPECT_EQ(host.Pixel(30, 30), 0xFF00FF00u);
  EXPECT_EQ(host.Pixel(60, 60), kBlack);
}

TEST(MetadataFigureTest, RenderFiguresSkipsUntrackedAndKeepsOptions) {
  RenderHost host({.Width = 96, .Height = 96});
  auto tracked = TVqFigure::Make(FigureRecord("Active", true), "ID");
  auto untracked = TVqFigure::Make(FigureRecord("Active", false), "ID");
  const TVqMotionInfoRenderingData rd = Panel(0, 0, 96, 96);
  host.Recorder->Take();
  // The list may hold null pointers, which are passed over. The untracked figure is passed over
  // too, and its options are left as they were.
  RenderFigures({tracked.get(), nullptr, untracked.get()}, *host.DirectX, rd, RenderFigureOptionBit(rfoConfidence),
                false);
  EXPECT_EQ(tracked->FRenderOptions, RenderFigureOptionBit(rfoConfidence));
  EXPECT_EQ(untracked->FRenderOptions, 0) << "not drawn, not touched";
  // Four corners with two arms each make the eight lines. The count is exact, so the untracked
  // figure has added none and neither has the confidence option.
  EXPECT_EQ(host.Recorder->CallsStartingWith("DrawPrimitiveUP").size(), 8u) << "eight bracket lines";
  // The new option is added to those already on the figure. A caller that wants an option gone
  // cannot get there by leaving it out of a later call.
  RenderFigures({tracked.get(), untracked.get()}, *host.DirectX, rd, RenderFigureOptionBit(rfoColors), true);
  EXPECT_EQ(tracked->FRenderOptions, RenderFigureOptionBit(rfoConfidence) | RenderFigureOptionBit(rfoColors))
      << "options accumulate";
}

}  // namespace
}  // namespace vq
