// The Tarvek family and the classic tracker and tripwire: headers and alarm colours, the Tarvek
// tracker's record, figures of tracker-based detectors matched against the frame's tracker (and
// the record that names itself), the alarmed bound, the classic tripwire's sections, counts and
// figures, and drawing on the recording device.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "data/vq_data.h"
#include "client_library/metadata/tarvek.h"
#include "client_library/metadata/tarvek_osd.h"
#include "client_library/metadata/tracker.h"
#include "support/metadata_records.h"
#include "support/render_host.h"
#include "video/frame/video_frame.h"
#include "video/frame/video_frame_pool.h"

namespace vq {
namespace {

using testing::AddTrackerFigure;
using testing::RenderHost;

// A tracker-based detector as the detector families build them.
class TestTrackerBased : public TVqTarvekTrackerBaseMotionInfo {
 public:
  // Records carry "TrackerTestDetector" and version 0x20000 apart. The casts in the tests below
  // succeed only if the two resolve to this registered name with its v20 ending, so change them
  // together.
  static constexpr const char* kClassName = "TrackerTestDetectorv20";
  TestTrackerBased(const IVqDataPtr& record, IVqVideoFrame* frame)
      : TVqTarvekTrackerBaseMotionInfo(record, frame),
        FData(std::make_unique<Data>(RecordData(record), frame)) {}
  void Draw(TVqDirectX& directx, const TVqMotionInfoRenderingData& rd) override { DrawFigures(directx, rd); }
  std::string GetClassName() const override { return kClassName; }
  // Hands out a bare pointer. The object keeps ownership through FData, so the pointer is good
  // only while the detector lives.
  TVqTarvekTrackerBaseMotionInfoData* GetTrackerBaseData() const override { return FData.get(); }

 private:
  // Inherits the base constructors and supplies just the class name, which has to agree with the
  // one the outer class returns.
  class Data : public TVqTarvekTrackerBaseMotionInfoData {
   public:
    using TVqTarvekTrackerBaseMotionInfoData::TVqTarvekTrackerBaseMotionInfoData;
    std::string GetMotionDetectorClassName() const override { return kClassName; }
  };
  std::unique_ptr<Data> FData;
};

class MetadataTrackerTest : public ::testing::Test {
 protected:
  // googletest runs this once, before the first test of the suite. The detector class has to be
  // registered before a test creates an object from a TrackerBasedRecord.
  static void SetUpTestSuite() {
    InitAnalyticsMetadata();
    RegisterMotionInfoClass<TestTrackerBased>();
  }
};

// Returns the whole record and hands its "Data" item back through the reference, so callers can go
// on filling it. Version 0 writes no "Version" item at all, which is how the classic records are
// made.
IVqDataPtr Record(const char* cls, int32_t version, IVqDataPtr& data) {
  IVqDataPtr record = CreateVqData();
  record->WriteString("Class", cls);
  data = record->WriteVqData("Data");
  if (version) data->WriteInteger("Version", version);
  return record;
}

// Three figures with IDs 1 to 3 and distinct rectangles, so a test can tell from a rectangle which
// figure it came from. The 300,300,400,500 of ID 2 is the alarmed bound expected later.
IVqDataPtr TarvekTrackerRecord() {
  IVqDataPtr data;
  IVqDataPtr record = Record("Tracker", 0x20000, data);
  IVqDataPtr figures = data->WriteVqData("Figures");
  AddTrackerFigure(figures, 1, 100, 100, 200, 200);
  AddTrackerFigure(figures, 2, 300, 300, 400, 500);
  AddTrackerFigure(figures, 3, 50, 60, 70, 80);
  return record;
}

// The entries hold no rectangle on purpose: a detector built from this record can get one only by
// looking up the ID in the frame's tracker.
IVqDataPtr TrackerBasedRecord(std::initializer_list<std::pair<int64_t, double>> figures) {
  IVqDataPtr data;
  IVqDataPtr record = Record("TrackerTestDetector", 0x20000, data);
  IVqDataPtr list = data->WriteVqData("Figures");
  for (const auto& [id, percent] : figures) {
    IVqDataPtr f = list->AddVqData();
    f->WriteInt64("Id", id);
    f->WriteDouble("AlarmPercent", percent);
    f->WriteString("ObjectType", "Vehicle");
  }
  return record;
}

TEST_F(MetadataTrackerTest, AlarmColoursOfThePercentage) {
  struct Case {
    double Percent;
    uint32_t Fill;
    uint32_t Border;
  };
  // Half alarm lies midway between the ends. Fill alpha goes from 0x60 to 0x80, giving 0x70; red
  // from 0 to 255, giving 0x80 after rounding; green from 200 to 0, giving 0x64. The border
  // differs only in keeping alpha 0x80 throughout.
  const Case cases[] = {{0, 0x6000C800u, 0x8000C800u}, {100, 0x80FF0000u, 0x80FF0000u}, {50, 0x70806400u, 0x80806400u}};
  for (const Case& c : cases) {
    EXPECT_EQ(AlarmFillColor(c.Percent).ToARGB(), c.Fill) << c.Percent;
    EXPECT_EQ(AlarmBorderColor(c.Percent).ToARGB(), c.Border) << c.Percent;
  }
  EXPECT_EQ(AlarmFillColor(std::numeric_limits<double>::quiet_NaN()).ToARGB(), 0u)
      << "a percentage that is not a number gives no colour, not an undefined conversion";
  const TVqColorValue zero = AlarmFillColor(0);
  // The colour holds its channels as fractions of 255, so green 200 and alpha 96 must come back as
  // exactly those fractions.
  EXPECT_FLOAT_EQ(zero.g, 200.0f / 255.0f);
  EXPECT_FLOAT_EQ(zero.a, 96.0f / 255.0f);
}

TEST_F(MetadataTrackerTest, TarvekTrackerRecord) {
  IVqDataPtr record = TarvekTrackerRecord();
  IVqDataPtr data = record->ReadOrAddVqData("Data");
  AddTrackerFigure(data->ReadOrAddVqData("Figures"), 2, 1, 1, 2, 2);  // a second figure under ID 2
  IVqDataPtr features = data->WriteVqData("Features");
  features->AddString("Other");
  // Differs from the real feature name in case alone, so the flag has to stay false until the
  // exact spelling is added further down.
  features->AddString("deleteuntrackedfiguresafterdisappear");
  IVqDataPtr splits = data->WriteVqData("Splits");
  IVqDataPtr split = splits->AddVqData();
  split->WriteInt64("From", 5);
  split->WriteInt64("To", 9);
  const auto tracker = std::dynamic_pointer_cast<TVqTarvekTrackerInfo>(CreateMetadataMotionInfo(record, nullptr));
  ASSERT_NE(tracker, nullptr);
  // Class "Tracker" with version 0x20000 gives the name "Trackerv20". The classic record uses the
  // same class string without a version and yields a different type.
  EXPECT_EQ(tracker->GetClassName(), "Trackerv20");
  // The record has no "Status" yet: the status falls back to "Disabled" while the OSD text stays
  // empty. Once "Running" is written, that text is also what GetOSD returns.
  EXPECT_EQ(tracker->GetOSD(), "");
  EXPECT_EQ(tracker->GetStatus(), "Disabled");
  EXPECT_EQ(tracker->GetFigureCount(), 4) << "two figures under one ID both stay";
  // The list is now 1, 2, 3, 2, so ID 2 sits at positions 1 and 3 and the lower position wins.
  EXPECT_EQ(tracker->IndexOfFigure(2), 1) << "lookups find the first";
  EXPECT_EQ(tracker->GetFigure(4), nullptr);
  EXPECT_FALSE(tracker->GetDeleteUntrackedFiguresAfterDisappear()) << "the feature name is matched exactly";
  int32_t from = 0, to = 0;
  ASSERT_TRUE(tracker->GetSplit(0, from, to));
  EXPECT_EQ(from, 5);
  EXPECT_EQ(to, 9);
  EXPECT_FALSE(tracker->GetSplit(1, from, to));
  // No area was written to the record, so the whole 640 by 480 frame is returned as four corners,
  // starting at the origin.
  EXPECT_EQ(tracker->GetArea(640, 480), (std::vector<TPoint>{{0, 0}, {640, 0}, {640, 480}, {0, 480}}));
  EXPECT_EQ(tracker->GetTarvekOSDInfo(), nullptr);

  features->AddString("DeleteUntrackedFiguresAfterDisappear");
  data->WriteString("Status", "Running");
  data->WriteVqData("OSD");
  // Builds a second object from the changed record, so the new feature, status and OSD item are
  // read from the start.
  const auto again = std::dynamic_pointer_cast<TVqTarvekTrackerInfo>(CreateMetadataMotionInfo(record, nullptr));
  ASSERT_NE(again, nullptr);
  EXPECT_TRUE(again->GetDeleteUntrackedFiguresAfterDisappear());
  EXPECT_EQ(again->GetOSD(), "Running");
  EXPECT_NE(again->GetTarvekOSDInfo(), nullptr) << "an OSD item gives an OSD child";
}

TEST_F(MetadataTrackerTest, TrackerBasedFiguresComeFromTheFramesTracker) {
  const IVqVideoFramePtr frame = CreateKeyVideoFrame(nullptr, 0);
  const TGUID detector = CreateGUID();
  // The tracker is filed under TrackerDetectorID, the ID by which detectors on the same frame find
  // it. Both records are in place before the detector is asked for.
  frame->AddMotionInfo(TrackerDetectorID, GUIDToString(TrackerDetectorID), TarvekTrackerRecord(), false);
  // ID 7 sits in the middle to show that dropping it closes the gap: indexes 0, 1 and 2 are then
  // IDs 1, 2 and 3.
  frame->AddMotionInfo(detector, GUIDToString(detector),
                       TrackerBasedRecord({{1, 0}, {7, 100}, {2, 100}, {3, 150}}), false);
  const auto info = std::dynamic_pointer_cast<TestTrackerBased>(GetFrameMotionInfo(frame.get(), detector));
  ASSERT_NE(info, nullptr);
  ASSERT_EQ(info->GetIntelliFigureCount(), 3u) << "ID 7 is unknown to the tracker and dropped";
  const auto* first = dynamic_cast<TVqTarvekFigure*>(info->GetIntelliFigureByIndex(0));
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->FRect, (TRect{100, 100, 200, 200})) << "copied from the tracker's figure";
  EXPECT_EQ(first->FType, "Vehicle") << "the detector's own type";
  EXPECT_EQ(first->GetColor(), 0x6000C800u);
  // Index 1 is ID 2 at 100 percent, hence the full alarm fill. If ID 7 had kept its place, this
  // index would be a different figure.
  EXPECT_EQ(info->GetIntelliFigureByIndex(1)->GetColor(), 0x80FF0000u);
  EXPECT_EQ(info->GetIntelliFigureByIndex(3), nullptr);

  // Only the figure in full alarm counts: 0 % and 150 % do not.
  TVqDXRect bound;
  ASSERT_TRUE(info->GetAlarmedFiguresBound(bound));
  EXPECT_EQ(bound, TVqDXRect::Create(300, 300, 400, 500));

  RenderHost host({.Width = 96, .Height = 96});
  TVqMotionInfoRenderingData rd;
  rd.FPanel = TVqDXRect::Create(0, 0, 96, 96);
  // Clears out the calls recorded while the host was set up, so that the count below covers Draw
  // alone.
  host.Recorder->Take();
  info->Draw(*host.DirectX, rd);
  // Eight primitives for each figure make 24. The figures at 0 and 150 percent are drawn too,
  // although they are left out of the alarmed bound.
  EXPECT_EQ(host.Recorder->CallsStartingWith("DrawPrimitiveUP").size(), 3u * 8) << "brackets of three figures";
}

TEST_F(MetadataTrackerTest, WithoutTrackerOrWhenNamingItselfThereAreNoFigures) {
  // With a null frame there is no tracker to look in, so even a figure at 100 percent is dropped
  // and no bound can be formed.
  const auto alone = std::dynamic_pointer_cast<TestTrackerBased>(
      CreateMetadataMotionInfo(TrackerBasedRecord({{1, 100}}), nullptr));
  ASSERT_NE(alone, nullptr);
  EXPECT_EQ(alone->GetIntelliFigureCount(), 0u);
  TVqDXRect bound;
  EXPECT_FALSE(alone->GetAlarmedFiguresBound(bound));

  // Filed under the tracker's own ID, the record asks its frame for itself: it gets nothing
  // (instead of recursing) and is built without figures.
  const IVqVideoFramePtr frame = CreateKeyVideoFrame(nullptr, 0);
  frame->AddMotionInfo(TrackerDetectorID, GUIDToString(TrackerDetectorID), TrackerBasedRecord({{1, 100}}), false);
  const auto self = std::dynamic_pointer_cast<TestTrackerBased>(GetFrameMotionInfo(frame.get(), TrackerDetectorID));
  ASSERT_NE(self, nullptr);
  EXPECT_EQ(self->GetTrackerBaseData()->FTrackerInfo, nullptr);
  EXPECT_EQ(self->GetIntelliFigureCount(), 0u);
}

// The classic layout: no version, and figures, areas and OSD text sit one level deeper, under
// "TrackInfo", instead of directly in "Data".
IVqDataPtr ClassicTrackerRecord() {
  IVqDataPtr data;
  IVqDataPtr record = Record("Tracker", 0, data);
  IVqDataPtr info = data->WriteVqData("TrackInfo");
  info->WriteString("OSD", "tracking");
  AddTrackerFigure(info->WriteVqData("Figures"), 4, 10, 10, 20, 20);
  IVqDataPtr area = info->WriteVqData("Areas")->AddVqData();
  // Area points are in ten-thousandths of the frame size. For a frame 1000 wide, X 5000 becomes
  // 5000 * 1000 / 10000 = 500, as the test of this record expects.
  for (TPoint p : {TPoint{0, 0}, TPoint{5000, 0}, TPoint{5000, 5000}}) {
    IVqDataPtr pt = area->AddVqData();
    pt->WriteInteger("X", p.X);
    pt->WriteInteger("Y", p.Y);
  }
  IVqDataPtr hd = info->WriteVqData("SelectiveHD");
  IVqDataPtr r = hd->WriteVqData("HDRectList")->AddVqData();
  r->WriteInteger("x1", 1);
  r->WriteInteger("y1", 2);
  r->WriteInteger("x2", 3);
  r->WriteInteger("y2", 4);
  return record;
}

// A null direction or an empty crossed list leaves its item out, so the defaults can be tested.
// The points step by 1000 and 500, and n points make n - 1 sections: three points run from 0,0 to
// 2000,1000 in two sections.
IVqDataPtr TripWireRecord(const char* direction, std::vector<bool> crossed, int points) {
  IVqDataPtr data;
  IVqDataPtr record = Record("AlarmDetectorTripwire", 0, data);
  if (direction) data->WriteString("Direction", direction);
  IVqDataPtr lines = data->WriteVqData("Lines");
  for (int i = 0; i < points; ++i) {
    IVqDataPtr p = lines->AddVqData();
    p->WriteInteger("X", i * 1000);
    p->WriteInteger("Y", i * 500);
  }
  if (!crossed.empty()) {
    IVqDataPtr c = data->WriteVqData("Crossed");
    for (bool b : crossed) c->AddBoolean(b);
  }
  return record;
}

TEST_F(MetadataTrackerTest, ClassicTrackerRecord) {
  const auto tracker = std::dynamic_pointer_cast<TVqTrackerInfo>(CreateMetadataMotionInfo(ClassicTrackerRecord(), nullptr));
  ASSERT_NE(tracker, nullptr);
  EXPECT_EQ(tracker->GetOSD(), "tracking");
  EXPECT_EQ(tracker->GetStatus(), "Disabled");
  EXPECT_EQ(tracker->GetFigureCount(), 1);
  EXPECT_NE(tracker->GetFigureByID(4), nullptr);
  // The area is scaled to the size passed in, whereas the HD rectangle checked next comes back
  // with its numbers unchanged.
  EXPECT_EQ(tracker->GetArea(1000, 1000), (std::vector<TPoint>{{0, 0}, {500, 0}, {500, 500}}));
  EXPECT_EQ(tracker->GetHDContent().HDRectList, (std::vector<TRect>{{1, 2, 3, 4}}));
}

TEST_F(MetadataTrackerTest, TripWireSectionsCountsAndFigures) {
  struct DirectionCase {
    const char* Text;
    TVqTripWireForbieddenDirection Expected;
  };
  // Direction names are matched with exact case. Other text and a missing item both fall back to
  // twfBoth.
  for (const DirectionCase& c : {DirectionCase{"RightToLeft", twfRightToLeft}, DirectionCase{"LeftToRight", twfLeftToRight},
                                 DirectionCase{"righttoleft", twfBoth}, DirectionCase{nullptr, twfBoth}}) {
    const auto wire = std::dynamic_pointer_cast<TVqTripWireInfo>(
        CreateMetadataMotionInfo(TripWireRecord(c.Text, {}, 2), nullptr));
    ASSERT_NE(wire, nullptr);
    EXPECT_EQ(wire->Data()->FForbiddenDirection, c.Expected) << (c.Text ? c.Text : "(absent)");
    // Two points and no crossing states: the single section still gets a colour, the clear green.
    EXPECT_EQ(wire->GetLineColors(), (std::vector<uint32_t>{0x8000FF00u}));
  }
  IVqDataPtr record = TripWireRecord("Both", {true, false}, 3);
  IVqDataPtr crossings = record->ReadOrAddVqData("Data")->WriteVqData("Crossings");
  crossings->WriteInteger("RTL", 3);
  crossings->WriteInteger("LTR", 5);
  IVqDataPtr figures = record->ReadOrAddVqData("Data")->WriteVqData("Figures");
  // Classic entries use "Figure_Id" and reach full red at AlarmPercent 1.0, while the Tarvek
  // detector above needs 100. Figure 4 appears twice with different values, and both entries are
  // kept.
  for (auto [id, percent] : {std::pair{4.0, 0.0}, std::pair{4.0, 1.0}, std::pair{9.0, 1.0}}) {
    IVqDataPtr f = figures->AddVqData();
    f->WriteInt64("Figure_Id", int64_t(id));
    f->WriteDouble("AlarmPercent", percent);
  }
  IVqDataPtr nan_figure = figures->AddVqData();
  nan_figure->WriteInt64("Figure_Id", 4);
  nan_figure->WriteDouble("AlarmPercent", std::numeric_limits<double>::quiet_NaN());

  const IVqVideoFramePtr frame = CreateKeyVideoFrame(nullptr, 0);
  const TGUID detector = CreateGUID();
  frame->AddMotionInfo(TrackerDetectorID, GUIDToString(TrackerDetectorID), ClassicTrackerRecord(), false);
  frame->AddMotionInfo(detector, GUIDToString(detector), record, false);
  const auto wire = std::dynamic_pointer_cast<TVqTripWireInfo>(GetFrameMotionInfo(frame.get(), detector));
  ASSERT_NE(wire, nullptr);
  // One colour per section, in the order of the crossing states: the first section was crossed and
  // is red, the second is green.
  EXPECT_EQ(wire->GetLineColors(), (std::vector<uint32_t>{0x80FF0000u, 0x8000FF00u}));
  EXPECT_EQ(wire->RightToLeftLabel(), "RTL:3");
  EXPECT_EQ(wire->LeftToRightLabel(), "LTR:5");
  // The first argument corrects the left-to-right count and the second the right-to-left one: 5 +
  // 2 = 7 and 3 + 7 = 10. Swapping them would give 12 and 5.
  wire->SetCorrection(2, 7);
  EXPECT_EQ(wire->RightToLeftLabel(), "RTL:10");
  EXPECT_EQ(wire->LeftToRightLabel(), "LTR:7");
  // Four entries were written; the one for figure 9 is dropped, leaving the three for figure 4,
  // whose rectangle comes from the classic tracker.
  ASSERT_EQ(wire->GetIntelliFigureCount(), 3u) << "figure 9 is unknown to the tracker";
  EXPECT_EQ(wire->GetIntelliFigureByIndex(0)->GetColor(), 0xFF00FF00u);
  EXPECT_EQ(wire->GetIntelliFigureByIndex(1)->GetColor(), 0xFFFF0000u);
  EXPECT_EQ(wire->GetIntelliFigureByIndex(2)->GetColor(), 0xFFFF0000u) << "NaN counts as full alarm";
  EXPECT_EQ(wire->GetIntelliFigureByIndex(0)->FRect, (TRect{10, 10, 20, 20}));
  TVqDXRect bound;
  ASSERT_TRUE(wire->GetLineBound(bound));
  EXPECT_EQ(bound, TVqDXRect::Create(0, 0, 2000, 1000));

  const auto zero = std::dynamic_pointer_cast<TVqTripWireInfo>(CreateMetadataMotionInfo(TripWireRecord("Both", {}, 1), nullptr));
  EXPECT_FALSE(zero->GetLineBound(bound)) << "one point has no line";
  EXPECT_EQ(zero->RightToLeftLabel(), "RTL") << "a zero count shows the name alone";

  D3DXVECTOR2 a, b;
  // The centres lie 40 units to either side of the middle of the line, at right angles to it. For
  // 0,0 to 100,0 the middle is 50,0, which gives 50,-40 and 50,40.
  TripWireCounterCentres({0, 0}, {100, 0}, a, b);
  EXPECT_EQ(a, (D3DXVECTOR2{50, -40}));
  EXPECT_EQ(b, (D3DXVECTOR2{50, 40}));
  // Equal end points have no direction to be at right angles to, so the result must be the point
  // itself and not the outcome of a division by zero.
  TripWireCounterCentres({10, 10}, {10, 10}, a, b);
  EXPECT_EQ(a, (D3DXVECTOR2{10, 10})) << "a line of no length";
}

TEST_F(MetadataTrackerTest, TripWireWithMoreSectionsThanColoursDrawsEverySection) {
  // Four sections, one crossing state: the sections past the record's states are drawn clear,
  // never coloured from past the end of the colour list.
  const auto wire = std::dynamic_pointer_cast<TVqTripWireInfo>(
      CreateMetadataMotionInfo(TripWireRecord("Both", {true}, 5), nullptr));
  ASSERT_NE(wire, nullptr);
  RenderHost host({.Width = 96, .Height = 96});
  TVqMotionInfoRenderingData rd;
  rd.FPanel = TVqDXRect::Create(0, 0, 96, 96);
  host.Recorder->Take();
  wire->SetShowTripCounts(true);
  wire->Draw(*host.DirectX, rd);
  // A lower limit, not an exact count, because the trip counts are switched on and may add
  // primitives to the four sections.
  EXPECT_GE(host.Recorder->CallsStartingWith("DrawPrimitiveUP").size(), 4u);
  // Checked on the very last call, so whatever Draw gains later has to come before blending is
  // switched off, or this fails.
  EXPECT_EQ(host.Recorder->Calls().back(), "SetRenderState 27 0") << "blending off at the end";
}

}  // namespace
}  // namespace vq
