// The Tarvek-based families: motion detectors (simple motion, cover, rotation, stolen object),
// abandoned object and the version 2.0 people counter, Quorin multi-tripwire, red stop, stopped
// object and the thin traffic members, the Hikvision and smart-metadata trackers and the smart
// live rules: what each record resolves to, what it reads, the checked indexes, and drawing on
// the recording device.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/guid.h"
#include "data/vq_data.h"
#include "client_library/metadata/quorin.h"
#include "client_library/metadata/smart_live.h"
#include "client_library/metadata/tarvek_motion.h"
#include "client_library/metadata/tarvek_osd.h"
#include "client_library/metadata/vendor_trackers.h"
#include "support/metadata_records.h"
#include "support/render_host.h"
#include "video/frame/video_frame.h"
#include "video/frame/video_frame_pool.h"

namespace vq {
namespace {

using testing::AddInt16Area;
using testing::AddIntegerList;
using testing::AddLines;
using testing::AddTrackerFigure;
using testing::MetadataRecord;
using testing::PanelOf;
using testing::RenderHost;


// Covers the wider set of Tarvek-based members, from the record's class name to the pixels drawn.
// Most tests follow one path: build a record, fill its Data item, decode it, compare the decoded
// fields and then draw on a host that records device calls or is read back pixel by pixel. Some
// members hide their mask until display settings are applied, and for those the settings returned
// here have to go in before drawing. The stopped object test needs a frame as well, because its
// figures take their place from the tracker filed there.
TVqTarvekDisplaySettings ShowMask() {
  TVqTarvekDisplaySettings s;
  s.Flags = {true, true, true, true, true};
  return s;
}


class MetadataTarvekFamiliesTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { InitAnalyticsMetadata(); }
};

TEST_F(MetadataTarvekFamiliesTest, RecordsResolveToTheirMembers) {
  struct Case {
    const char* Class;
    int32_t Version;
    const char* Expected;
    // The data object's class name can differ from the member's own: the people counter carries
    // tripwire data.
    const char* DataName;  // nullptr: not asked
    bool (*IsType)(TVqMotionInfo*);
  };
  // Builds a type check for one class. The null pointer passed in only tells the lambda which type
  // to use and is never followed, and the inner lambda captures nothing, so it converts to the
  // plain function pointer in the table.
  const auto is = []<class T>(T*) { return [](TVqMotionInfo* i) { return dynamic_cast<T*>(i) != nullptr; }; };
  // Rows with version 0x20000 expect "v20" added to the name; rows with version 0 expect the name
  // unchanged.
  const Case cases[] = {
      {"AlarmDetectorMotion", 0x20000, "AlarmDetectorMotionv20", nullptr, is((TVqSimpleMotionInfo*)nullptr)},
      {"AlarmDetectorCover", 0x20000, "AlarmDetectorCoverv20", nullptr, is((TVqCoverInfo*)nullptr)},
      {"AlarmDetectorRotation", 0x20000, "AlarmDetectorRotationv20", nullptr, is((TVqTarvekRotationInfo*)nullptr)},
      {"AlarmDetectorStolenObject", 0x20000, "AlarmDetectorStolenObjectv20", nullptr,
       is((TVqStolenObjectInfo*)nullptr)},
      {"AlarmDetectorAbandonedObject", 0x20000, "AlarmDetectorAbandonedObjectv20", nullptr,
       is((TVqTarvekAbandonedObjectInfo*)nullptr)},
      {"AlarmDetectorPeopleCounter", 0x20000, "AlarmDetectorPeopleCounterv20", "AlarmDetectorTripwirev20",
       is((TVqTarvekTripwireInfo*)nullptr)},
      {"AlarmDetectorMultiTripwire", 0x20000, "AlarmDetectorMultiTripwirev20", "AlarmDetectorMultiTripwirev20",
       is((TVqQuorinMultiTripwireInfo*)nullptr)},
      {"AlarmDetectorRedStop", 0x20000, "AlarmDetectorRedStopv20", "AlarmDetectorRedStopv20",
       is((TVqQuorinRedStopInfo*)nullptr)},
      {"HikvisionTracker", 0x20000, "HikvisionTrackerv20", nullptr, is((TVqTarvekTrackerInfo*)nullptr)},
      {"SmartMetaData", 0, "SmartMetaData", nullptr, is((TVqTarvekTrackerInfo*)nullptr)},
      {"SmartLiveLine", 0, "SmartLiveLine", nullptr, is((TVqSmartLiveInfo*)nullptr)},
      {"SmartLiveArea", 0, "SmartLiveArea", nullptr, is((TVqSmartLiveInfo*)nullptr)},
      {"SmartLiveMotion", 0, "SmartLiveMotion", nullptr, is((TVqSmartLiveInfo*)nullptr)},
      {"SmartLiveDirection", 0, "SmartLiveDirection", nullptr, is((TVqSmartLiveInfo*)nullptr)},
  };
  for (const Case& c : cases) {
    IVqDataPtr data;
    const TVqMotionInfoPtr info = CreateMetadataMotionInfo(MetadataRecord(c.Class, c.Version, data), nullptr);
    ASSERT_NE(info, nullptr) << c.Class;
    EXPECT_EQ(info->GetClassName(), c.Expected);
    EXPECT_TRUE(c.IsType(info.get())) << c.Expected;
    // Rows without a data name skip the cast, since they need not derive from the tracker base.
    if (c.DataName) {
      const auto* base = dynamic_cast<TVqTarvekTrackerBaseMotionInfo*>(info.get());
      ASSERT_NE(base, nullptr) << c.Expected;
      EXPECT_EQ(base->GetTrackerBaseData()->GetMotionDetectorClassName(), c.DataName) << c.Expected;
    }
  }
  // The trackers keep the Tarvek tracker's data name or their own.
  IVqDataPtr data;
  // Here the member and its data disagree on purpose: the member answers HikvisionTrackerv20 while
  // its data keeps the Tarvek tracker's name.
  auto hik = testing::MakeMember<TVqTarvekTrackerInfo>(MetadataRecord("HikvisionTracker", 0x20000, data));
  EXPECT_EQ(hik->Data().GetMotionDetectorClassName(), "Trackerv20");
  auto smart = testing::MakeMember<TVqTarvekTrackerInfo>(MetadataRecord("SmartMetaData", 0, data));
  EXPECT_EQ(smart->Data().GetMotionDetectorClassName(), "SmartMetaData");
}

TEST_F(MetadataTarvekFamiliesTest, QuorinThinMembersAnswerTheirNamesOverTheirBasesData) {
  struct Expect {
    const char* Class;
    const char* DataName;
    // 1 expects the stripe texture switched on and 0 expects it off.
    int Strip;  // -1: no stripe switch
  };
  const Expect table[] = {
      {"AlarmDetectorEmergencyLanev20", "AlarmDetectorIntelligentMotionv20", 1},
      {"AlarmDetectorForbiddenZonev20", "AlarmDetectorIntelligentMotionv20", 1},
      {"AlarmDetectorStopViolationv20", "AlarmDetectorTripwirev20", -1},
      {"AlarmDetectorUTurnv20", "AlarmDetectorTripwirev20", -1},
      {"AlarmDetectorWhiteLineViolationv20", "AlarmDetectorTripwirev20", -1},
      {"AlarmDetectorWrongTurnv20", "AlarmDetectorMultiTripwirev20", -1},
      {"AlarmDetectorWrongWayv20", "AlarmDetectorDirectionv20", -1},
      {"AlarmDetectorStoppedObjectv20", "AlarmDetectorStoppedObjectv20", -1},
      {"AlarmDetectorLanev20", "AlarmDetectorIntelligentMotionv20", 1},
      {"AlarmDetectorTrafficLinev20", "AlarmDetectorTripwirev20", -1},
      {"AlarmDetectorCongestionv20", "AlarmDetectorStolenObjectv20", -1},
      {"AlarmDetectorTrafficFlowv20", "AlarmDetectorIntelligentMotionv20", 0},
  };
  // A member added to the Quorin list without a row here stops the test at this point.
  ASSERT_EQ(QuorinMembers().size(), std::size(table));
  for (const Expect& e : table) {
    std::string cls = e.Class;
    // Cuts the three characters "v20", so "AlarmDetectorLanev20" becomes "AlarmDetectorLane"; the
    // version number in the record has to bring the suffix back.
    cls.resize(cls.size() - 3);  // the record names the class without its version
    IVqDataPtr data;
    IVqDataPtr record = MetadataRecord(cls.c_str(), 0x20000, data);
    // Every record gets an OSD block, so a member without an OSD object has left the block out by
    // its own choice.
    data->WriteVqData("OSD")->WriteString("Description", "");
    const TVqMotionInfoPtr info = CreateMetadataMotionInfo(record, nullptr);
    ASSERT_NE(info, nullptr) << e.Class;
    EXPECT_EQ(info->GetClassName(), e.Class);
    const auto* tarvek = dynamic_cast<TVqTarvekMotionInfo*>(info.get());
    ASSERT_NE(tarvek, nullptr);
    const bool stopped = std::strcmp(e.Class, "AlarmDetectorStoppedObjectv20") == 0;
    EXPECT_EQ(tarvek->GetTarvekOSDInfo() != nullptr, stopped) << e.Class << ": only the stopped object keeps its OSD";
    // Congestion is the row that goes to the else branch: it is built on the stolen object member,
    // which has no tracker base data.
    if (const auto* base = dynamic_cast<TVqTarvekTrackerBaseMotionInfo*>(info.get())) {
      EXPECT_EQ(base->GetTrackerBaseData()->GetMotionDetectorClassName(), e.DataName) << e.Class;
    } else {
      const auto* congestion = dynamic_cast<TVqStolenObjectInfo*>(info.get());
      ASSERT_NE(congestion, nullptr) << e.Class;
      EXPECT_EQ(congestion->Data()->GetMotionDetectorClassName(), e.DataName);
      EXPECT_FALSE(congestion->FShowMask) << "congestion shows nothing until its settings say so";
    }
    if (e.Strip >= 0) {
      const auto* im = dynamic_cast<TVqTarvekIMInfo*>(info.get());
      ASSERT_NE(im, nullptr) << e.Class;
      EXPECT_EQ(im->FUseStripTexture, e.Strip == 1) << e.Class;
    }
  }
}

// A lane shows the renderer's traffic stripes: along a row across it the alarm colour comes in
// bands with the picture between them; a traffic-flow zone, whose stripes are off, is flat.
TEST_F(MetadataTarvekFamiliesTest, LanesFillThroughTheTrafficStripes) {
  struct Case {
    const char* Class;
    bool Striped;
  };
  for (const Case& c : {Case{"AlarmDetectorLane", true}, Case{"AlarmDetectorTrafficFlow", false}}) {
    SCOPED_TRACE(c.Class);
    IVqDataPtr data;
    IVqDataPtr record = MetadataRecord(c.Class, 0x20000, data);
    data->WriteDouble("AlarmPercent", 100);
    // On the 160-pixel panel the zone runs from 16 to 144 in both directions.
    AddInt16Area(data, "Masks", {1000, 1000, 9000, 1000, 9000, 9000, 1000, 9000});
    const TVqMotionInfoPtr lane = CreateMetadataMotionInfo(record, nullptr);
    ASSERT_NE(lane, nullptr);
    // The stripes come from a texture, so this host has to load the textures.
    RenderHost host({.Width = 160, .Height = 160, .Record = false, .LoadTextures = true});
    host.DirectX->ClearTarget(0xFF000000u);
    lane->Draw(*host.DirectX, PanelOf(160, 160));
    int coloured = 0, clear = 0;
    // Reads 112 pixels along the middle row, starting and ending 8 pixels inside the zone so that
    // its edges do not count. Any pixel that is not exactly the black background counts as
    // coloured.
    for (int32_t x = 24; x < 136; ++x) (host.Pixel(x, 80) == 0xFF000000u ? clear : coloured)++;
    EXPECT_GT(coloured, 20);
    if (c.Striped) {
      EXPECT_GT(clear, 20) << "bands of the picture between the stripes";
    } else {
      // Without stripes all 112 pixels must be coloured, while a striped lane needs more than 20
      // of each kind.
      EXPECT_EQ(clear, 0);
    }
    EXPECT_EQ(host.Pixel(8, 8), 0xFF000000u) << "outside the lane";
  }
}

TEST_F(MetadataTarvekFamiliesTest, AlarmColoursOfMasksAndAbandonedObjects) {
  IVqDataPtr data;
  IVqDataPtr record = MetadataRecord("AlarmDetectorAbandonedObject", 0x20000, data);
  AddInt16Area(data, "Masks", {1000, 1000, 9000, 1000, 9000, 9000, 1000, 9000});
  IVqDataPtr objects = data->WriteVqData("AbandonedObjects");
  for (double percent : {100.0, 0.0, 50.0, 50.0}) {
    IVqDataPtr o = objects->AddVqData();
    o->WriteInt64("Id", 5);  // the same ID twice is kept twice
    // The key ends in a space. The colours checked below depend on the value being found under
    // exactly this key.
    o->WriteDouble("AlarmPercent ", percent);
    IVqDataPtr r = o->WriteVqData("Rect");
    r->WriteInteger("X1", 2000);
    r->WriteInteger("Y1", 2000);
    r->WriteInteger("X2", 4000);
    r->WriteInteger("Y2", 4000);
  }
  auto abandoned = testing::MakeMember<TVqTarvekAbandonedObjectInfo>(record);
  ASSERT_NE(abandoned, nullptr);
  // All four objects have the ID 5, so a container keyed by ID would hold only one.
  ASSERT_EQ(abandoned->Data().GetAbandonedObjectCount(), 4);
  EXPECT_EQ(abandoned->Data().GetAbandonedObjectByIndex(0)->FColor, 0x80FF0000u);
  EXPECT_EQ(abandoned->Data().GetAbandonedObjectByIndex(1)->FColor, 0x6000C800u);
  // 50 % lies halfway between the two colours above, channel by channel: alpha 0x80 and 0x60 give
  // 0x70, red 255 and 0 give 128 (0x80), green 0 and 200 give 100 (0x64).
  EXPECT_EQ(abandoned->Data().GetAbandonedObjectByIndex(2)->FColor, 0x70806400u);
  // Index 4 is one past the last object and gives null, not an exception.
  EXPECT_EQ(abandoned->Data().GetAbandonedObjectByIndex(4), nullptr);
  // The bound comes from the zone; the object rectangles from 2000 to 4000 play no part in it.
  EXPECT_EQ(abandoned->GetMaskBound(), TVqDXRect::Create(1000, 1000, 9000, 9000));

  RenderHost host({.Width = 96, .Height = 96});
  host.Recorder->Take();
  abandoned->Draw(*host.DirectX, PanelOf());
  EXPECT_TRUE(host.Recorder->Calls().empty()) << "hidden until the settings show the mask";
  const TVqTarvekDisplaySettings show = ShowMask();
  // The same object draws after this call, so settings work on a member already decoded.
  abandoned->UpdateSettings(&show);
  abandoned->Draw(*host.DirectX, PanelOf());
  EXPECT_FALSE(host.Recorder->CallsStartingWith("DrawPrimitiveUP").empty());

  // Cover with 100 % fills its mask in the alarm colour.
  IVqDataPtr cover_data;
  IVqDataPtr cover_record = MetadataRecord("AlarmDetectorCover", 0x20000, cover_data);
  AddInt16Area(cover_data, "Masks", {1000, 1000, 9000, 1000, 9000, 9000, 1000, 9000});
  cover_data->WriteDouble("AlarmPercent", 100);
  auto cover = testing::MakeMember<TVqCoverInfo>(cover_record);
  cover->UpdateSettings(&show);
  RenderHost pixels({.Width = 96, .Height = 96, .Record = false});
  pixels.DirectX->ClearTarget(0xFF000000u);
  cover->Draw(*pixels.DirectX, PanelOf());
  const uint32_t p = pixels.Pixel(48, 48);
  // Red at alpha 0x80 over black comes to about 128 and green to 0. The limits of 100 and 10 leave
  // room for rounding.
  EXPECT_GT((p >> 16) & 0xFF, 100u) << std::hex << p << ": red over black at half alpha";
  EXPECT_LT((p >> 8) & 0xFF, 10u) << std::hex << p;
}

TEST_F(MetadataTarvekFamiliesTest, MotionGridsAndRotationLines) {
  IVqDataPtr data;
  IVqDataPtr record = MetadataRecord("AlarmDetectorMotion", 0x20000, data);
  IVqDataPtr resolution = data->WriteVqData("Resolution");
  resolution->WriteInteger("Width", 4);
  resolution->WriteInteger("Height", 3);
  // One byte per cell, four cells across and three down, the same as the Resolution item.
  IVqImagePtr grid = CreateVqImageBySizeInPixels(pf8Bit, 4, 3);
  // Clears the four cells of each row through the row's own pointer, so every cell not set below
  // is known to be 0.
  for (int y = 0; y < 3; ++y) std::memset(grid->GetPtrOfPixelRow(y), 0, 4);
  grid->GetPtrOfPixelRow(0)[0] = 1;
  grid->GetPtrOfPixelRow(1)[1] = 2;  // only 1 counts as motion
  grid->GetPtrOfPixelRow(2)[3] = 1;
  IVqDataPtr motion = data->WriteVqData("Motions")->AddVqData();
  motion->WriteVqMem("Motion", grid->SaveToVqMem());
  motion->WriteDouble("DetectPercent", 0.25);
  auto simple = testing::MakeMember<TVqSimpleMotionInfo>(record);
  ASSERT_NE(simple, nullptr);
  EXPECT_EQ(simple->GetMaskCount(), 1);
  EXPECT_FLOAT_EQ(simple->GetDetectRatio(0), 0.25f);
  // An index before the first or after the last entry gives a ratio of 0 and is not read.
  EXPECT_EQ(simple->GetDetectRatio(-1), 0.0f);
  EXPECT_EQ(simple->GetDetectRatio(1), 0.0f);
  EXPECT_TRUE(simple->SupportRotation());

  // The grid into textures smaller and larger than itself: only the cells both hold are written.
  std::vector<uint32_t> small(2 * 2, 0x12345678u);
  // The pitch of 8 is two pixels of four bytes. Only the grid's top left 2 x 2 cells fit, and of
  // those just the first holds a 1.
  WriteMotionGrid(simple->Data().FData[0].FImage, 4, 3, reinterpret_cast<uint8_t*>(small.data()), 8, 2, 2, 0xAAFF0000u);
  EXPECT_EQ(small, (std::vector<uint32_t>{0xAAFF0000u, 0, 0, 0})) << "the cell of value 2 stays clear";
  std::vector<uint32_t> wide(6 * 4, 0x12345678u);
  // The size passed, 8 x 8, is larger than both the 4 x 3 image and the 6 x 4 texture, so the
  // image's real size has to stop the writing.
  WriteMotionGrid(simple->Data().FData[0].FImage, 8, 8, reinterpret_cast<uint8_t*>(wide.data()), 24, 6, 4, 1u);
  // Column 3 of row 2, the last cell of the grid and one that was set to 1.
  EXPECT_EQ(wide[2 * 6 + 3], 1u);
  EXPECT_EQ(wide[0 * 6 + 4], 0x12345678u) << "past the image's width nothing is written";
  EXPECT_EQ(wide[3 * 6 + 0], 0x12345678u) << "past the image's height nothing is written";

  RenderHost host({.Width = 96, .Height = 96});
  int32_t target = -1;
  // Made in the grid's own size, one pixel per cell. Direct3D 9 allows render targets only in the
  // default pool.
  ASSERT_GE(host.DirectX->Resources().CreateTexture(host.DirectX.get(), 4, 3, 1, D3DUSAGE_RENDERTARGET,
                                                    D3DFMT_A8R8G8B8, D3DPOOL_DEFAULT, target),
            0);
  const size_t depth = host.DirectX->RenderTargetDepth();
  simple->DrawToTexture(*host.DirectX, target, 0);
  EXPECT_EQ(host.DirectX->RenderTargetDepth(), depth) << "the previous render target is back";
  EXPECT_FALSE(host.Recorder->CallsStartingWith("DrawPrimitiveUP").empty()) << "the whole grid without masks";

  // Rotation: IsGood values beyond the lines are ignored; lines without one are not good.
  IVqDataPtr rot_data;
  IVqDataPtr rot = MetadataRecord("AlarmDetectorRotation", 0x20000, rot_data);
  AddLines(rot_data, "Lines", {{0, 0, 1000, 1000}, {0, 0, 2000, 0}, {5, 5, 6, 6}});
  IVqDataPtr good = rot_data->WriteVqData("IsGood");
  // One value for three lines, so the second and third line have none to read.
  good->AddBoolean(true);
  auto rotation = testing::MakeMember<TVqTarvekRotationInfo>(rot);
  ASSERT_EQ(rotation->GetLineCount(), 3);
  EXPECT_TRUE(rotation->GetLineByIndex(0).FGood);
  EXPECT_FALSE(rotation->GetLineByIndex(1).FGood);
  EXPECT_EQ(rotation->GetLineByIndex(1).FEnd, (TPoint{2000, 0}));
  EXPECT_EQ(rotation->GetLineByIndex(7).FEnd, (TPoint{0, 0})) << "outside the list: a default line";
  EXPECT_FLOAT_EQ(JudgedLineWidth(PanelOf(1600, 900)), 2.5f);
  // 2.5 at a width of 1600 would be about 0.16 at 100 in plain proportion, so the expected 0.5
  // shows that the width does not simply shrink with the panel.
  EXPECT_FLOAT_EQ(JudgedLineWidth(PanelOf(100, 100)), 0.5f);
}

TEST_F(MetadataTarvekFamiliesTest, PeopleCounterLineRectanglesAndCounts) {
  IVqDataPtr data;
  IVqDataPtr record = MetadataRecord("AlarmDetectorPeopleCounter", 0x20000, data);
  AddLines(data, "Lines", {{0, 0, 10, 10}, {10, 10, 20, 0}, {20, 0, 30, 10}});
  data->WriteInteger("LeftToRight", 7);
  data->WriteInteger("RightToLeft", 3);
  IVqDataPtr middle = data->WriteVqData("Middle");
  middle->WriteInteger("X0", 100);
  middle->WriteInteger("Y0", 200);
  middle->WriteInteger("X1", 300);
  middle->WriteInteger("Y1", 400);
  auto counter = testing::MakeMember<TVqTarvekTripwireInfo>(record);
  ASSERT_NE(counter, nullptr);
  // The counts are stored by the side people walk towards: LeftToRight goes into the right count
  // and RightToLeft into the left one.
  EXPECT_EQ(counter->Data()->FTripCountRight, 7);
  EXPECT_EQ(counter->Data()->FTripCountLeft, 3);
  EXPECT_EQ(counter->Data()->FMask.size(), 4u) << "without \"Line\" the polyline of \"Lines\"";
  // Only "Middle" was written, and it fills the second rectangle; the first stays all zeros.
  EXPECT_EQ(counter->Data()->FRects, (std::vector<TRect>{{0, 0, 0, 0}, {100, 200, 300, 400}}));

  IVqDataPtr line = data->WriteVqData("Line");
  line->WriteInteger("X0", 1);
  line->WriteInteger("Y0", 2);
  line->WriteInteger("X1", 3);
  line->WriteInteger("Y1", 4);
  counter = testing::MakeMember<TVqTarvekTripwireInfo>(record);
  // Once "Line" is present it replaces the polyline, leaving just its two end points.
  EXPECT_EQ(counter->Data()->FMask, (std::vector<TPoint>{{1, 2}, {3, 4}}));
  // After this the mask has two points but there are four colours, so the two lists cannot be
  // assumed to be of equal length.
  EXPECT_EQ(counter->Data()->FLineColors.size(), 4u) << "colours stay those of the \"Lines\" polyline";
  EXPECT_TRUE(counter->FShowMask) << "the tripwire's defaults";
}

TEST_F(MetadataTarvekFamiliesTest, MultiTripwireAndRedStopCheckTheirIndexes) {
  IVqDataPtr data;
  IVqDataPtr record = MetadataRecord("AlarmDetectorMultiTripwire", 0x20000, data);
  IVqDataPtr groups = data->WriteVqData("LineGroups");
  for (int32_t number : {3, 7}) {
    IVqDataPtr g = groups->AddVqData();
    // The two lines share a point, so each group has three points and three colours.
    AddLines(g, "Lines", {{1000, 1000, 5000, 1000}, {5000, 1000, 5000, 5000}});
    AddIntegerList(g, "IndexesOfCrossedLines", {0, 9, -1});
    g->WriteInteger("SequenceNumber", number);
  }
  auto multi = testing::MakeMember<TVqQuorinMultiTripwireInfo>(record);
  ASSERT_NE(multi, nullptr);
  ASSERT_EQ(multi->Data()->FLineGroup.size(), 2u);
  EXPECT_EQ(multi->Data()->FLineGroup[1].FSequenceNumber, 7);
  EXPECT_EQ(multi->Data()->FLineGroup[0].FLineColors,
            (std::vector<uint32_t>{0x80FF0000u, 0x8000FF00u, 0x8000FF00u}))
      << "9 and -1 are past the polyline and skipped";
  // Unlike the single tripwire, this member gives no bound for its wires.
  EXPECT_EQ(multi->GetMaskBound(), TVqDXRect::Create(0, 0, 0, 0));
  RenderHost host({.Width = 96, .Height = 96});
  multi->FShowSequenceNumbers = true;
  host.Recorder->Take();
  multi->Draw(*host.DirectX, PanelOf());
  // Two groups of two segments each make at least four draws.
  EXPECT_GE(host.Recorder->CallsStartingWith("DrawPrimitiveUP").size(), 4u) << "two segments on each wire";

  IVqDataPtr rs_data;
  IVqDataPtr rs = MetadataRecord("AlarmDetectorRedStop", 0x20000, rs_data);
  AddLines(rs_data, "Lines", {{0, 0, 10, 0}});
  // One line makes two points, so index 1 is still valid and colours the second one, while 5 is
  // outside.
  AddIntegerList(rs_data, "IndexesOfCrossedLines", {1, 5});
  IVqDataPtr lights = rs_data->WriteVqData("TrafficLight")->WriteVqData("LightComponents");
  // The mixed spellings show that types are matched without regard to case. "Amber" is no known
  // type, and the orange light is known but not lit.
  const std::pair<const char*, bool> components[] = {{"MainRed", true}, {"maingreen", true}, {"Amber", true},
                                                     {"MAINORANGE", false}};
  for (const auto& [type, state] : components) {
    IVqDataPtr l = lights->AddVqData();
    l->WriteString("Type", type);
    l->WriteBoolean("State", state);
  }
  auto red_stop = testing::MakeMember<TVqQuorinRedStopInfo>(rs);
  ASSERT_NE(red_stop, nullptr);
  const TVqQuorinRedStopInfoData& d = red_stop->Data();
  EXPECT_EQ(d.FStopLineColors, (std::vector<uint32_t>{0x8000FF00u, 0x80FF0000u})) << "5 is skipped";
  ASSERT_EQ(d.GetLightCount(), 4);
  EXPECT_EQ(d.GetLight(0).LightType, ltMainRed);
  EXPECT_EQ(d.GetLight(1).LightType, ltMainGreen);
  EXPECT_EQ(d.GetLight(1).Color, 0xFF00DC00u);
  EXPECT_EQ(d.GetLight(2).LightType, ltUnknown);
  // A light of unknown type is still kept in the list and gets a white border.
  EXPECT_EQ(d.GetLight(2).Border, 0xFFFFFFFFu);
  EXPECT_EQ(d.GetLight(3).LightType, ltMainOrange);
  // This accessor throws for an index past the end, where others in these families return null or
  // a default.
  EXPECT_THROW(d.GetLight(4), EVqMotionInfo);
  EXPECT_FALSE(d.CheckLightState(ltMainOrange)) << "an unlit light is not lit";

  TPoint centre;
  float radius = 0;
  uint32_t color = 0, border = 0;
  ASSERT_TRUE(red_stop->ActiveLightDot(PanelOf(400, 300), centre, radius, color, border));
  EXPECT_FLOAT_EQ(radius, 16.5f);
  // The dot sits 20 pixels in from the right and bottom edges of the 400 x 300 panel.
  EXPECT_EQ(centre, (TPoint{380, 280}));
  // Red and green are both lit in this record, so the result depends on the order in which they
  // are asked.
  EXPECT_EQ(color, 0xFF00DC00u) << "green is asked before red";
  host.Recorder->Take();
  red_stop->Draw(*host.DirectX, PanelOf());
  EXPECT_EQ(host.Recorder->Calls().back(), "SetRenderState 27 0") << "blending is off at the end";
}

TEST_F(MetadataTarvekFamiliesTest, StoppedObjectAlarmedBoundTakesFullAlarmOnly) {
  const IVqVideoFramePtr frame = CreateKeyVideoFrame(nullptr, 0);
  IVqDataPtr tracker_data;
  IVqDataPtr tracker = MetadataRecord("Tracker", 0x20000, tracker_data);
  IVqDataPtr figures = tracker_data->WriteVqData("Figures");
  AddTrackerFigure(figures, 1, 10, 20, 30, 40);
  AddTrackerFigure(figures, 2, 100, 100, 200, 200);
  // The rectangles exist only in this tracker record. It is filed before the detector is
  // requested, so that the detector can find them through the frame.
  frame->AddMotionInfo(TrackerDetectorID, GUIDToString(TrackerDetectorID), tracker, false);
  IVqDataPtr data;
  IVqDataPtr record = MetadataRecord("AlarmDetectorStoppedObject", 0x20000, data);
  IVqDataPtr own = data->WriteVqData("Figures");
  for (const auto& [id, percent] : {std::pair{1, 100.0}, std::pair{2, 40.0}}) {
    // The detector's own figures hold just an ID and a percentage; the ID links each one to the
    // tracker figure with its rectangle.
    IVqDataPtr f = own->AddVqData();
    f->WriteInt64("Id", id);
    f->WriteDouble("AlarmPercent", percent);
  }
  const TGUID detector = CreateGUID();
  frame->AddMotionInfo(detector, GUIDToString(detector), record, false);
  // Requested through the frame and not from the factory with a null frame, as the tracker could
  // not be reached then.
  auto stopped = std::dynamic_pointer_cast<TVqQuorinStoppedObjectInfo>(GetFrameMotionInfo(frame.get(), detector));
  ASSERT_NE(stopped, nullptr);
  // Both figures are kept whatever their percentage; only the alarmed bound is selective.
  ASSERT_EQ(stopped->GetIntelliFigureCount(), 2u);
  TVqDXRect bound;
  ASSERT_TRUE(stopped->GetAlarmedFiguresBound(bound));
  EXPECT_EQ(bound, TVqDXRect::Create(10, 20, 30, 40)) << "the figure at 40 % is not alarmed";
  EXPECT_EQ(stopped->GetMaskBound(), TVqDXRect::Create(0, 0, 0, 0));
}

TEST_F(MetadataTarvekFamiliesTest, VendorTrackerFigures) {
  TVqHikvisionFigure figure("ID");
  figure.FTracked = true;
  EXPECT_EQ(figure.GetColor(), 0xFFFFFF00u);
  figure.FSelected = true;
  EXPECT_EQ(figure.GetColor(), 0xFFFF8000u);
  figure.FTracked = false;
  // Selected but no longer tracked gives grey, so being tracked is decided before being selected.
  EXPECT_EQ(figure.GetColor(), 0xFFC0C0C0u);
  figure.FState = TVqFigureState::fsActive;
  EXPECT_TRUE(figure.IsSelectable()) << "whatever its state";

  struct Case {
    int32_t MetaType;
    const char* Type;
  };
  // 257 is 0x101 and its low byte is 1, so "Human" is expected; 0 and 7 match no known type and
  // become "Other".
  for (const Case& c : {Case{2, "Vehicle"}, Case{0, "Other"}, Case{7, "Other"}, Case{257, "Human"}}) {
    IVqDataPtr item = CreateVqData();
    item->WriteInteger("MetaType", c.MetaType);
    TVqSmartMetaFigure smart("ID", TSize{1920, 1080});
    smart.LoadFromVqData(item);
    EXPECT_EQ(smart.FType, c.Type) << c.MetaType;
    EXPECT_EQ(smart.FID, -1) << "no target ID";
  }
  IVqDataPtr item = CreateVqData();
  item->WriteInt64("TargetID", 12);
  item->WriteInteger("CenterX", 8190);
  item->WriteInteger("CenterY", 8190);
  item->WriteInteger("Width", 1638);
  item->WriteInteger("Height", 1638);
  TVqSmartMetaFigure smart("ID", TSize{1920, 1080});
  smart.LoadFromVqData(item);
  const TVqPoint c = TVqSmartPoint{8190, 8190}.ToVirtual({1920, 1080});
  const TVqPoint s = TVqSmartPoint{1638, 1638}.ToVirtual({1920, 1080});
  // Coordinates run from 0 to 16380 across the picture, so 8190 is the middle, 960 x 540, and 1638
  // is a tenth, 192 x 108.
  EXPECT_EQ(TVqSmartPoint({8190, 8190}).ToImage({1920, 1080}), (TVqPoint{960, 540}));
  EXPECT_EQ(TVqSmartPoint({1638, 1638}).ToImage({1920, 1080}), (TVqPoint{192, 108}));
  // The record gives a centre and a size, and the rectangle goes half the size to each side. The
  // expected value uses the same conversions and whole-number halves, so rounding agrees.
  EXPECT_EQ(smart.FRect, (TRect{c.X - s.X / 2, c.Y - s.Y / 2, c.X + s.X / 2, c.Y + s.Y / 2}));
  EXPECT_EQ(smart.FID, 12);
  EXPECT_TRUE(smart.FTracked);
  // The record holds no confidence, so this is the default.
  EXPECT_EQ(smart.FConfidence, 127);

  IVqDataPtr data;
  IVqDataPtr record = MetadataRecord("HikvisionTracker", 0x20000, data);
  data->WriteVqData("OSD")->WriteString("Description", "");
  AddTrackerFigure(data->WriteVqData("Figures"), 4, 1, 2, 3, 4);
  auto hik = testing::MakeMember<TVqTarvekTrackerInfo>(record);
  ASSERT_NE(hik, nullptr);
  EXPECT_EQ(hik->GetTarvekOSDInfo(), nullptr) << "an OSD block gives no OSD child";
  ASSERT_EQ(hik->GetFigureCount(), 1);
  // The owner is the plain Tarvek tracker type, but the figures it creates must be of the vendor's
  // own type.
  EXPECT_NE(dynamic_cast<TVqHikvisionFigure*>(hik->GetFigure(0)), nullptr);
}

TEST_F(MetadataTarvekFamiliesTest, SmartLiveRules) {
  IVqDataPtr data;
  IVqDataPtr record = MetadataRecord("SmartLiveArea", 0, data);
  IVqDataPtr mask = data->WriteVqData("Mask");
  // The four corners of the whole picture on the 0 to 16380 grid.
  for (const auto& [x, y] : {std::pair{0, 0}, std::pair{16380, 0}, std::pair{16380, 16380}, std::pair{0, 16380}}) {
    IVqDataPtr p = mask->AddVqData();
    p->WriteInteger("X", x);
    p->WriteInteger("Y", y);
  }
  auto area = testing::MakeMember<TVqSmartLiveInfo>(record);
  ASSERT_NE(area, nullptr);
  TVqMotionInfoRenderingData rd = PanelOf(192, 108);
  // The picture is ten times the panel: 16380 becomes 1920 in the picture and then 192 on the
  // panel.
  rd.FImageSize = {1920, 1080};
  EXPECT_EQ(area->Data().MaskToVirtual(rd),
            (std::vector<TPoint>{{0, 0}, {192, 0}, {192, 108}, {0, 108}}))
      << "the whole picture covers the whole panel";
  // A picture size of zero gives nothing to scale by, yet all four points must still come out.
  rd.FImageSize = {0, 0};
  EXPECT_EQ(area->Data().MaskToVirtual(rd).size(), 4u) << "the panel's size stands in for the picture's";
  RenderHost host({.Width = 96, .Height = 96});
  host.Recorder->Take();
  area->Draw(*host.DirectX, PanelOf());
  EXPECT_FALSE(host.Recorder->CallsStartingWith("DrawPrimitiveUP").empty());

  // An L-shaped zone: its notch (the top right quarter of the panel) stays empty, as the
  // drawing surface fills outlines; a fan from the first corner would cover part of it.
  RenderHost pixels({.Width = 96, .Height = 96, .Record = false});
  for (const char* cls : {"SmartLiveArea", "SmartLiveMotion", "SmartLiveDirection"}) {
    SCOPED_TRACE(cls);
    IVqDataPtr l_data;
    IVqDataPtr l_record = MetadataRecord(cls, 0, l_data);
    l_data->WriteDouble("DirectionAngleDeg", -1);  // no arrow over the probes
    IVqDataPtr l_mask = l_data->WriteVqData("Mask");
    // On the 96-pixel panel 8190 lies at 48, so the empty part runs from x 48 to 96 and from y 0
    // to 48.
    for (const auto& [x, y] : {std::pair{0, 0}, std::pair{8190, 0}, std::pair{8190, 8190}, std::pair{16380, 8190},
                               std::pair{16380, 16380}, std::pair{0, 16380}}) {
      IVqDataPtr p = l_mask->AddVqData();
      p->WriteInteger("X", x);
      p->WriteInteger("Y", y);
    }
    auto zone = testing::MakeMember<TVqSmartLiveInfo>(l_record);
    ASSERT_NE(zone, nullptr);
    pixels.DirectX->ClearTarget(0xFF000000u);
    zone->Draw(*pixels.DirectX, PanelOf());
    // A fan from the first corner would fill the triangle (0,0), (48,48), (96,48). The first three
    // probes lie in it: at x 60 it covers y from 30 to 48, which includes 40. The last probe lies
    // in the notch but outside that triangle.
    for (const auto& [x, y] : {std::pair{60, 40}, std::pair{80, 44}, std::pair{90, 46}, std::pair{80, 10}}) {
      EXPECT_EQ(pixels.Pixel(x, y), 0xFF000000u) << "the notch at " << x << "," << y;
    }
    // 0x4B is 75, which is what a green of 200 gives over black at alpha 0x60: 200 * 96 / 255.
    EXPECT_EQ(pixels.Pixel(20, 70), 0xFF004B00u) << "the L in the surface's own fill";
    EXPECT_EQ(pixels.Pixel(20, 20), 0xFF004B00u);
    // This pixel is on the upright edge from (48,0) to (48,48), where the line is opaque.
    EXPECT_EQ(pixels.Pixel(48, 20), 0xFF00C800u) << "the outline in the surface's own colour";
  }

  struct LineCase {
    int32_t Value;
    TVqTripWireForbieddenDirection Expected;
  };
  // 258 is 0x102 and is expected to act like 2, so only the low byte counts.
  for (const LineCase& c : {LineCase{2, twfRightToLeft}, LineCase{258, twfRightToLeft}, LineCase{1, twfLeftToRight}}) {
    IVqDataPtr line_data;
    IVqDataPtr line = MetadataRecord("SmartLiveLine", 0, line_data);
    line_data->WriteInteger("ForbiddenLineDirection", c.Value);
    EXPECT_EQ(testing::MakeMember<TVqSmartLiveInfo>(line)->Data().FForbiddenDirection, c.Expected) << c.Value;
  }

  struct DirectionCase {
    double Angle, Minus, Plus;
    bool Arrow;
    double Delta;
  };
  // The half angle is the mean of both tolerances, (30 + 60) / 2 = 45. The arrow needs a valid
  // angle and valid tolerances: the second row lacks the first and the third row lacks the second.
  for (const DirectionCase& c : {DirectionCase{90, 30, 60, true, 45}, DirectionCase{-1, 45, 45, false, 45},
                                 DirectionCase{10, -1, -1, false, -1}}) {
    IVqDataPtr dir_data;
    IVqDataPtr dir = MetadataRecord("SmartLiveDirection", 0, dir_data);
    dir_data->WriteDouble("DirectionAngleDeg", c.Angle);
    dir_data->WriteDouble("ToleranceMinusDeg", c.Minus);
    dir_data->WriteDouble("TolerancePlusDeg", c.Plus);
    auto direction = testing::MakeMember<TVqSmartLiveInfo>(dir);
    EXPECT_EQ(direction->Data().FDeltaDeg, c.Delta);
    TPoint start;
    int32_t length = 0;
    EXPECT_EQ(direction->ArrowPlace(PanelOf(640, 480), start, length), c.Arrow) << c.Angle;
    if (c.Arrow) {
      // A sixth of the panel width, 640 / 6 = 106.67, rounded to 107.
      EXPECT_EQ(length, 107);
      EXPECT_EQ(start, (TPoint{320, 240})) << "no location: the panel's centre";
    }
  }
  IVqDataPtr none_data;
  // Nothing is written to the Data item, so angle and tolerances all come from the defaults.
  auto defaults = testing::MakeMember<TVqSmartLiveInfo>(MetadataRecord("SmartLiveDirection", 0, none_data));
  EXPECT_EQ(defaults->Data().FDeltaDeg, 45) << "missing tolerances give 45";
  defaults->UpdateSettings(nullptr);
  EXPECT_TRUE(defaults->FShowMask) << "no settings change nothing";
}

}  // namespace
}  // namespace vq
