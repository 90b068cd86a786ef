// The classic area detectors and the members on them (turn, entry, disappear, direction, crowd,
// appear, intelligent motion, unstopping, people and object counters, speeding, traffic): what
// each record resolves to, the alarm colours and alarmed bound on the fraction scale, figure
// texts, counter blocks, the traffic lane and tracker figures, and drawing on the recording
// device.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/guid.h"
#include "data/vq_data.h"
#include "client_library/metadata/area_detectors.h"
#include "support/metadata_records.h"
#include "support/render_host.h"
#include "video/frame/video_frame.h"
#include "video/frame/video_frame_pool.h"

namespace vq {
namespace {

using testing::AddTrackerFigure;
using testing::MetadataRecord;
using testing::PanelOf;
using testing::RenderHost;


// Appends to the list without clearing it, so a polygon can be built in one call or point by point
// over several.
void AddPoints(const IVqDataPtr& list, std::initializer_list<std::pair<int32_t, int32_t>> points) {
  for (const auto& [x, y] : points) {
    IVqDataPtr p = list->AddVqData();
    p->WriteInteger("X", x);
    p->WriteInteger("Y", y);
  }
}

// Takes two corners, not a corner and a size. The new figure is returned so that a caller can add
// optional fields such as the alarm percentage, or leave them out to test the defaults.
IVqDataPtr AddBoxFigure(const IVqDataPtr& list, int64_t id, int32_t x1, int32_t y1, int32_t x2, int32_t y2) {
  IVqDataPtr f = list->AddVqData();
  f->WriteInt64("Figure_Id", id);
  f->WriteInteger("X1", x1);
  f->WriteInteger("Y1", y1);
  f->WriteInteger("X2", x2);
  f->WriteInteger("Y2", y2);
  return f;
}


class MetadataAreaDetectorsTest : public ::testing::Test {
 protected:
  // Runs once, before the first test of the suite, so the setup is in place before any record is
  // resolved to a member.
  static void SetUpTestSuite() { InitAnalyticsMetadata(); }
};

TEST_F(MetadataAreaDetectorsTest, RecordsResolveAndDrawOnTheRecordingDevice) {
  struct Case {
    const char* Class;
    // The class name reported by the member's data. It differs from the record's class in three
    // cases: intelligent motion reports entry, unstopping reports direction and the people counter
    // reports tripwire.
    const char* DataName;
    void (*Fill)(const IVqDataPtr&);
  };
  // One body with the keys of several detectors, so that the same filler serves every row. It must
  // stay without captures, because only then does it convert to the plain function pointer in the
  // case table.
  const auto square = [](const IVqDataPtr& d) {
    AddPoints(d->WriteVqData("Area"), {{1000, 1000}, {5000, 1000}, {5000, 5000}, {1000, 5000}});
    // A list of areas, each itself a list of points, unlike the single polygon above. Three points
    // are too few for a traffic lane, which needs four.
    AddPoints(d->WriteVqData("Areas")->AddVqData(), {{1000, 1000}, {5000, 1000}, {5000, 5000}});
    AddBoxFigure(d->WriteVqData("Figures"), 1, 2000, 2000, 4000, 4000)->WriteBoolean("Detected", true);
    IVqDataPtr line = d->WriteVqData("lines_")->AddVqData();
    line->WriteInteger("end_virtual_x_", 5000);
    IVqDataPtr lines = d->WriteVqData("Lines");
    AddPoints(lines, {{0, 0}, {9000, 5000}});
  };
  const Case cases[] = {
      {"AlarmDetectorTurn", "AlarmDetectorTurn", square},
      {"AlarmDetectorEntry", "AlarmDetectorEntry", square},
      {"AlarmDetectorDisappear", "AlarmDetectorDisappear", square},
      {"AlarmDetectorDirection", "AlarmDetectorDirection", square},
      {"AlarmDetectorCrowd", "AlarmDetectorCrowd", square},
      {"AlarmDetectorAppear", "AlarmDetectorAppear", square},
      {"AlarmDetectorIntelligentMotion", "AlarmDetectorEntry", square},
      {"AlarmDetectorUnstopping", "AlarmDetectorDirection", square},
      {"AlarmDetectorPeopleCounter", "AlarmDetectorTripwire", square},
      {"AlarmDetectorObjectCounter", "AlarmDetectorObjectCounter", square},
      {"AlarmDetectorSpeeding", "AlarmDetectorSpeeding", square},
      {"AlarmDetectorTraffic", "AlarmDetectorTraffic", square},
  };
  RenderHost host({.Width = 96, .Height = 96});
  for (const Case& c : cases) {
    IVqDataPtr data;
    IVqDataPtr record = MetadataRecord(c.Class, 0, data);
    c.Fill(data);
    const TVqMotionInfoPtr info = CreateMetadataMotionInfo(record, nullptr);
    ASSERT_NE(info, nullptr) << c.Class;
    EXPECT_EQ(info->GetClassName(), c.Class);
    std::string data_name;
    // Each cast that matches overwrites the name, so the last match counts. If none matches, the
    // name stays empty and the comparison below fails for that class.
    if (auto* e = dynamic_cast<TVqEntryInfo*>(info.get())) data_name = e->Data().GetMotionDetectorClassName();
    if (auto* d = dynamic_cast<TVqDirectionInfo*>(info.get())) data_name = d->Data().GetMotionDetectorClassName();
    if (auto* t = dynamic_cast<TVqTripWireInfo*>(info.get())) data_name = t->Data()->GetMotionDetectorClassName();
    if (auto* a = dynamic_cast<TVqAppearInfo*>(info.get())) data_name = a->Data().GetMotionDetectorClassName();
    if (auto* d = dynamic_cast<TVqDisappearInfo*>(info.get())) data_name = d->Data().GetMotionDetectorClassName();
    if (auto* d = dynamic_cast<TVqCrowdInfo*>(info.get())) data_name = d->Data().GetMotionDetectorClassName();
    if (auto* d = dynamic_cast<TVqTrafficInfo*>(info.get())) data_name = d->Data().GetMotionDetectorClassName();
    // The turn member's name is set by its type alone, so for this row the check proves the type
    // and not a name read from the data.
    if (dynamic_cast<TVqTurnInfo*>(info.get())) data_name = "AlarmDetectorTurn";
    EXPECT_EQ(data_name, c.DataName) << c.Class;
    // The recorder is shared by all rows. Emptying it here leaves only the calls of the Draw that
    // follows.
    host.Recorder->Take();
    info->Draw(*host.DirectX, PanelOf());
    const std::vector<std::string> calls = host.Recorder->Calls();
    // Stops the test before back() is called on an empty list, which would be undefined.
    ASSERT_FALSE(calls.empty()) << c.Class;
    EXPECT_EQ(calls.back(), "SetRenderState 27 0") << c.Class << ": blending is off at the end";
    // Traffic is exempt because its sample has a three-point area, which gives no lane, and no
    // frame, which leaves it without tracker figures.
    if (std::string(c.Class) != "AlarmDetectorTraffic") {
      EXPECT_FALSE(host.Recorder->CallsStartingWith("DrawPrimitiveUP").empty()) << c.Class;
    }
  }
  IVqDataPtr data;
  auto unstopping = testing::MakeMember<TVqDirectionInfo>(MetadataRecord("AlarmDetectorUnstopping", 0, data));
  // Unstopping and direction share one member type, and this flag is where the two differ.
  EXPECT_FALSE(unstopping->FShowThreshold);
  EXPECT_TRUE(testing::MakeMember<TVqDirectionInfo>(MetadataRecord("AlarmDetectorDirection", 0, data))->FShowThreshold);
}

TEST_F(MetadataAreaDetectorsTest, AlarmColoursAndTheAlarmedBound) {
  struct ColourCase {
    double Percent;
    uint32_t Area, Direction;
  };
  // The scale runs from 0 to 1 and values outside it are clamped: -1 gives the colour of 0, and 2
  // that of 1. At 0.5 the area colour mixes half red with half green (80, 80), while the direction
  // colour has both at full (FF, FF), which is yellow.
  for (const ColourCase& c : {ColourCase{0, 0xFF00FF00u, 0xFF00FF00u}, ColourCase{0.5, 0xFF808000u, 0xFFFFFF00u},
                              ColourCase{1, 0xFFFF0000u, 0xFFFF0000u}, ColourCase{-1, 0xFF00FF00u, 0xFF00FF00u},
                              ColourCase{2, 0xFFFF0000u, 0xFFFF0000u}}) {
    EXPECT_EQ(AreaAlarmColor(c.Percent), c.Area) << c.Percent;
    EXPECT_EQ(DirectionFigureColor(c.Percent), c.Direction) << c.Percent;
  }

  IVqDataPtr data;
  IVqDataPtr record = MetadataRecord("AlarmDetectorEntry", 0, data);
  IVqDataPtr figures = data->WriteVqData("Figures");
  AddBoxFigure(figures, 1, 10, 20, 30, 40);  // no AlarmPercent: full alarm
  // Half alarm: the figure is loaded and counted but must stay out of the alarmed bound, which
  // would otherwise reach to 200.
  AddBoxFigure(figures, 2, 100, 100, 200, 200)->WriteDouble("AlarmPercent", 0.5);
  AddBoxFigure(figures, 3, 0, 0, 5, 5)->WriteDouble("AlarmPercent", 0);
  auto entry = testing::MakeMember<TVqEntryInfo>(record);
  ASSERT_EQ(entry->GetIntelliFigureCount(), 3u);
  const auto* first = dynamic_cast<TVqEntryFigure*>(entry->GetIntelliFigureByIndex(0));
  EXPECT_EQ(first->FAlarmPercent, 1.0);
  EXPECT_EQ(first->GetColor(), FigureColorAlarm);
  EXPECT_FALSE(first->FTracked) << "not detected";
  EXPECT_EQ(entry->GetIntelliFigureByIndex(2)->GetColor(), FigureColorNoAlarm);
  // The three figures have indexes 0 to 2, so 3 is the first one past the end and gives null
  // instead of failing.
  EXPECT_EQ(entry->GetIntelliFigureByIndex(3), nullptr);
  TVqDXRect bound;
  ASSERT_TRUE(entry->GetAlarmedFiguresBound(bound));
  EXPECT_EQ(bound, TVqDXRect::Create(10, 20, 30, 40)) << "only the figure at full alarm (1) counts";

  IVqDataPtr none;
  auto empty = testing::MakeMember<TVqEntryInfo>(MetadataRecord("AlarmDetectorEntry", 0, none));
  // With nothing alarmed the call returns false but still overwrites the rectangle. It is left
  // inside out, with the left edge at 2 to the power 31 and the right edge at the negative of
  // that, so a caller must check the result before using it.
  EXPECT_FALSE(empty->GetAlarmedFiguresBound(bound));
  EXPECT_EQ(bound.FLeft, 2147483648.0f);
  EXPECT_EQ(bound.FRight, -2147483648.0f);
}

TEST_F(MetadataAreaDetectorsTest, FigureTextsAndDirections) {
  struct TimeCase {
    int64_t Seconds;
    const char* Text;
  };
  // Zero hours and zero minutes are left out, but seconds are always written, and each part ends
  // in a space. For example 3725 is 1 x 3600 + 2 x 60 + 5, while 3600 skips the minutes and keeps
  // "0s".
  for (const TimeCase& c : {TimeCase{3725, "1h 2m 5s "}, TimeCase{59, "59s "}, TimeCase{3600, "1h 0s "},
                            TimeCase{5400, "1h 30m 0s "}}) {
    EXPECT_EQ(FormatAlarmedTime(c.Seconds), c.Text);
  }
  IVqDataPtr item = CreateVqData();
  item->WriteInteger("Time", 5400000);  // milliseconds
  TVqAppearFigure appear("Figure_Id");
  appear.LoadFromVqData(item);
  EXPECT_EQ(appear.FAlarmedTimeInSec, 5400);

  TVqSpeedFigure speed("Figure_Id");
  // A record without a speed gives 0, and the text is still shown.
  speed.LoadFromVqData(CreateVqData());
  EXPECT_EQ(speed.SpeedText({0, 0, 10, 31}), "0km/h");
  IVqDataPtr fast = CreateVqData();
  fast->WriteInteger("Speed", 57);
  speed.LoadFromVqData(fast);
  EXPECT_EQ(speed.SpeedText({0, 0, 10, 31}), "57km/h");
  // The height limit is strict: the same figure shows its text at 31 pixels and none at 30.
  EXPECT_EQ(speed.SpeedText({0, 0, 10, 30}), "") << "only above 30 pixels";

  struct DirectionCase {
    int32_t X, Y;
    double Percent;
    D3DXVECTOR2 Move;
    bool Tracked;
  };
  // The move keeps the direction of the input: (3, 4) becomes (15, 20), five times as long. A zero
  // direction stays exactly zero. The tracked bound is strict, so 0.75 is not tracked and 0.76 is.
  for (const DirectionCase& c : {DirectionCase{3, 4, 0.75, {15, 20}, false}, DirectionCase{3, 4, 0.76, {15, 20}, true},
                                 DirectionCase{0, 0, 1, {0, 0}, true}}) {
    IVqDataPtr d = CreateVqData();
    d->WriteInteger("Deg_X", c.X);
    d->WriteInteger("Deg_Y", c.Y);
    d->WriteDouble("AlarmPercent", c.Percent);
    TVqDirectionFigure figure("Figure_Id");
    figure.LoadFromVqData(d);
    EXPECT_FLOAT_EQ(figure.FMove.x, c.Move.x);
    EXPECT_FLOAT_EQ(figure.FMove.y, c.Move.y);
    EXPECT_EQ(figure.FTracked, c.Tracked) << c.Percent;
  }

  IVqDataPtr data;
  IVqDataPtr record = MetadataRecord("AlarmDetectorDirection", 0, data);
  auto direction = testing::MakeMember<TVqDirectionInfo>(record);
  TPoint start;
  int32_t length = 0;
  TVqMotionInfoRenderingData rd = PanelOf(640, 480);
  // Moves the 640 by 480 panel to (100, 50). The arrow must then start at 100 + 320 = 420 and 50 +
  // 240 = 290; code that ignored the panel's origin would give (320, 240).
  rd.FPanel = TVqDXRect::Create(100, 50, 740, 530);
  ASSERT_TRUE(direction->ArrowPlace(rd, start, length));
  EXPECT_EQ(start, (TPoint{420, 290})) << "the centre of a panel that does not start at (0, 0)";
  EXPECT_EQ(length, 107);
  // With the direction state hidden the call returns false, so the caller has no arrow to place.
  direction->SetShowDirectionState(false);
  EXPECT_FALSE(direction->ArrowPlace(rd, start, length));

  IVqDataPtr dis_data;
  IVqDataPtr dis = MetadataRecord("AlarmDetectorDisappear", 0, dis_data);
  dis_data->WriteBoolean("LowLight", true);
  dis_data->WriteInteger("ObjLight", 7);
  EXPECT_EQ(testing::MakeMember<TVqDisappearInfo>(dis)->LowLightText(), "Low Light.\r\nReceived Light: 7");
}

TEST_F(MetadataAreaDetectorsTest, CountersReadTheirKeysAndPlaceTheirBlocks) {
  struct CountCase {
    const char* Keys[2];
    int32_t Out, In;
  };
  // Both pairs of keys fill the same two fields: OUT or RTL goes to the left count, IN or LTR to
  // the right one. The label reads OUT whichever key the record used.
  for (const CountCase& c : {CountCase{{"OUT", "IN"}, 4, 1}, CountCase{{"RTL", "LTR"}, 4, 1}}) {
    IVqDataPtr data;
    IVqDataPtr record = MetadataRecord("AlarmDetectorPeopleCounter", 0, data);
    IVqDataPtr crossings = data->WriteVqData("Crossings");
    crossings->WriteInteger(c.Keys[0], 4);
    crossings->WriteInteger(c.Keys[1], 1);
    auto counter = testing::MakeMember<TVqPeopleCounterInfo>(record);
    ASSERT_NE(counter, nullptr);
    EXPECT_EQ(counter->Data()->FTripCountLeft, c.Out) << c.Keys[0];
    EXPECT_EQ(counter->Data()->FTripCountRigth, c.In);
    EXPECT_EQ(counter->RightToLeftLabel(), "OUT:4");
  }

  IVqDataPtr data;
  IVqDataPtr record = MetadataRecord("AlarmDetectorObjectCounter", 0, data);
  IVqDataPtr crossings = data->WriteVqData("Crossings");
  crossings->WriteInteger("In_Human", 3);
  crossings->WriteInteger("Out_Vehicle", 2);
  // A total stored next to the per-class counts, with a value that matches none of them, so using
  // it by mistake would show up in the checks below.
  crossings->WriteInteger("OUT", 9);
  auto objects = testing::MakeMember<TVqObjectCounterInfo>(record);
  ASSERT_NE(objects, nullptr);
  EXPECT_EQ(objects->Data()->FTripCountLeft, 0) << "the per-class counts replace the totals";
  EXPECT_EQ(objects->CounterText(true), "OUT\r\nHuman : 0\r\nVehicle : 2\r\nSmall Object : 0\r\nOther : 0");
  // The first 15 characters are the heading and the human line with their line ends: 4 + 9 + 2.
  EXPECT_EQ(objects->CounterText(false).substr(0, 15), "IN\r\nHuman : 3\r\n");
  objects->SetShowDetails(false);
  // Without details the text is the sum over the classes, 0 + 2 + 0 + 0 = 2, and not the stored
  // total of 9.
  EXPECT_EQ(objects->CounterText(true), "All OUT : 2");
  EXPECT_EQ(objects->CounterText(false), "All IN : 3");

  // A wire from (100, 200) to (300, 200): the out block above it, the in block below.
  const D3DXVECTOR2 c{200, 200}, v{200, 0}, text{40, 30};
  const TRect out = CounterBlockRect(text, c, v, true), in = CounterBlockRect(text, c, v, false);
  // Y grows downwards, so a middle below 200 in value lies above the wire. Only the middles are
  // compared, which leaves the exact size of the blocks open.
  EXPECT_LT((out.Top + out.Bottom) / 2, 200);
  EXPECT_GT((in.Top + in.Bottom) / 2, 200);
  EXPECT_EQ((out.Left + out.Right) / 2, 200);
  EXPECT_EQ((in.Left + in.Right) / 2, 200);
  // A vector without length has no side to step to, so the block stays centred: (100 + 300) / 2 =
  // 200 on both axes.
  EXPECT_EQ(CounterBlockRect(text, c, {0, 0}, true), (TRect{100, 100, 300, 300})) << "no length: on the middle";
}

TEST_F(MetadataAreaDetectorsTest, TrafficLaneAndTrackerFigures) {
  struct LaneCase {
    int Points;
    size_t Lane;
  };
  // A lane is exactly four points. Six points are cut down to four, and three give an empty lane,
  // not a partial one.
  for (const LaneCase& c : {LaneCase{6, 4}, LaneCase{4, 4}, LaneCase{3, 0}}) {
    IVqDataPtr data;
    IVqDataPtr record = MetadataRecord("AlarmDetectorTraffic", 0, data);
    IVqDataPtr area = data->WriteVqData("Areas")->AddVqData();
    for (int i = 0; i < c.Points; ++i) AddPoints(area, {{i * 100, i * 50}});
    auto traffic = testing::MakeMember<TVqTrafficInfo>(record);
    EXPECT_EQ(traffic->Data().FLane.size(), c.Lane) << c.Points;
  }

  // This frame carries both results. The traffic record holds only IDs and speeds, and each
  // figure's rectangle comes from the tracker figure with the same ID on the same frame.
  const IVqVideoFramePtr frame = CreateKeyVideoFrame(nullptr, 0);
  IVqDataPtr tracker = CreateVqData();
  tracker->WriteString("Class", "Tracker");
  IVqDataPtr info = tracker->WriteVqData("Data")->WriteVqData("TrackInfo");
  IVqDataPtr figures = info->WriteVqData("Figures");
  AddTrackerFigure(figures, 4, 10, 10, 20, 20);
  // A state other than the default, so that the colour check at the end shows the traffic figure
  // does not take its colour from the tracker.
  figures->ReadVqData(0)->WriteString("FigureState", "Stopped");
  frame->AddMotionInfo(TrackerDetectorID, GUIDToString(TrackerDetectorID), tracker, false);
  IVqDataPtr data;
  IVqDataPtr record = MetadataRecord("AlarmDetectorTraffic", 0, data);
  // Both lists get the same two IDs, but only the one under "Figues" is read. That spelling is
  // part of the record's format, and changing it in the reader would lose the figures.
  for (const char* key : {"Figues", "Figures"}) {
    for (int64_t id : {4, 9}) {
      // Reuses the list if it is already there, so the second ID joins the first instead of
      // replacing it.
      IVqDataPtr f = data->ReadOrAddVqData(key)->AddVqData();
      f->WriteInt64("ID", id);
      f->WriteInteger("KmPerH", 88);
    }
  }
  const TGUID detector = CreateGUID();
  frame->AddMotionInfo(detector, GUIDToString(detector), record, false);
  // Fetched through the frame, not made directly from the record, because the member needs the
  // frame to find the tracker's figures.
  auto traffic = std::dynamic_pointer_cast<TVqTrafficInfo>(GetFrameMotionInfo(frame.get(), detector));
  ASSERT_NE(traffic, nullptr);
  ASSERT_EQ(traffic->GetIntelliFigureCount(), 1u) << "ID 9 is unknown; \"Figures\" is not read";
  const auto* vehicle = dynamic_cast<TVqTrafficFigure*>(traffic->GetIntelliFigureByIndex(0));
  ASSERT_NE(vehicle, nullptr);
  EXPECT_EQ(vehicle->FKmPerH, 88);
  EXPECT_EQ(vehicle->FRect, (TRect{10, 10, 20, 20})) << "copied from the tracker";
  EXPECT_EQ(vehicle->FColor, 0xFFFFFF00u) << "yellow whatever the tracker's state";
  EXPECT_EQ(testing::MakeMember<TVqTrafficInfo>(record)->GetIntelliFigureCount(), 0u) << "no frame, no tracker, no figures";
}

}  // namespace
}  // namespace vq
