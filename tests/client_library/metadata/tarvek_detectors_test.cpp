// The Tarvek tracker detectors of version 2.0: class names from records, masks and crossed
// edges (indexes outside the geometry skipped), the direction arrow's place, tripwire segments
// and bounds, and drawing on the recording device.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "data/vq_data.h"
#include "client_library/metadata/tarvek_detectors.h"
#include "support/render_host.h"

namespace vq {
namespace {

using testing::RenderHost;

// Decodes version 2.0 records of four tracker detectors and checks what each member makes of them.
// Record returns the record and hands out its Data item, which stays connected: the tests go on
// writing to it and then ask the factory for a fresh member, because one already made does not
// change. Geometry is in virtual units, 10000 across the panel, and is checked both as decoded
// data and through draws on a 96-pixel recording device. Indexes that point outside the geometry
// have to be skipped throughout.
IVqDataPtr Record(const char* cls, IVqDataPtr& data) {
  IVqDataPtr record = CreateVqData();
  record->WriteString("Class", cls);
  data = record->WriteVqData("Data");
  data->WriteInteger("Version", 0x20000);
  return record;
}

// Four corners as x, y pairs. On the 96-pixel panel 1000 lies at 9.6 and 5000 at 48, and edge 0
// runs along the top from the first corner to the second.
void AddMask(const IVqDataPtr& data) {
  const int16_t square[] = {1000, 1000, 5000, 1000, 5000, 5000, 1000, 5000};
  data->WriteVqData("Masks")->AddInt16Array(square);
}

// Calling it again on the same Data replaces the list; the entry test depends on this to clear its
// indexes.
void AddIndexes(const IVqDataPtr& data, std::initializer_list<int32_t> indexes) {
  IVqDataPtr list = data->WriteVqData("IndexesOfCrossedLines");
  for (int32_t i : indexes) list->AddInteger(i);
}

class MetadataTarvekDetectorsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { InitAnalyticsMetadata(); }
  // The same size as the render hosts used here, so panel positions and pixel positions agree.
  TVqMotionInfoRenderingData Panel() const {
    TVqMotionInfoRenderingData rd;
    rd.FPanel = TVqDXRect::Create(0, 0, 96, 96);
    return rd;
  }
};

TEST_F(MetadataTarvekDetectorsTest, RecordsResolveToTheirMembers) {
  struct Case {
    const char* Class;
    const char* Expected;
  };
  // The records name the class without a version; the "v20" in the expected names comes from the
  // Version item 0x20000.
  for (const Case& c : {Case{"AlarmDetectorEntry", "AlarmDetectorEntryv20"},
                        Case{"AlarmDetectorIntelligentMotion", "AlarmDetectorIntelligentMotionv20"},
                        Case{"AlarmDetectorDirection", "AlarmDetectorDirectionv20"},
                        Case{"AlarmDetectorTripwire", "AlarmDetectorTripwirev20"}}) {
    IVqDataPtr data;
    const TVqMotionInfoPtr info = CreateMetadataMotionInfo(Record(c.Class, data), nullptr);
    ASSERT_NE(info, nullptr) << c.Class;
    EXPECT_EQ(info->GetClassName(), c.Expected);
    // The member and its data object each hold a class name, and both must be the versioned one.
    const auto* base = dynamic_cast<TVqTarvekTrackerBaseMotionInfo*>(info.get());
    ASSERT_NE(base, nullptr);
    EXPECT_EQ(base->GetTrackerBaseData()->GetMotionDetectorClassName(), c.Expected);
  }
}

TEST_F(MetadataTarvekDetectorsTest, EntryMaskAndCrossedEdges) {
  IVqDataPtr data;
  IVqDataPtr record = Record("AlarmDetectorEntry", data);
  AddMask(data);
  AddIndexes(data, {0, -1, 3, 99});
  data->WriteDouble("AlarmPercent", 100);
  const auto entry = std::dynamic_pointer_cast<TVqTarvekEntryInfo>(CreateMetadataMotionInfo(record, nullptr));
  ASSERT_NE(entry, nullptr);
  // Decoding keeps the bad indexes as they came, so it is the drawing code that must check them.
  EXPECT_EQ(entry->Data()->FCrossedLines, (std::vector<int32_t>{0, -1, 3, 99}));
  EXPECT_EQ(entry->GetMaskBound(), TVqDXRect::Create(1000, 1000, 5000, 5000));

  RenderHost host({.Width = 96, .Height = 96});
  host.Recorder->Take();
  entry->Draw(*host.DirectX, Panel());
  // Edge 0 is drawn; -1, 3 (its end is past the last point) and 99 are skipped, never read.
  const size_t with_edge = host.Recorder->CallsStartingWith("DrawPrimitiveUP").size();
  // The second record differs from the first only in its empty index list, so any difference in
  // the draw counts comes from the crossed edge.
  AddIndexes(data, {});
  const auto plain = std::dynamic_pointer_cast<TVqTarvekEntryInfo>(CreateMetadataMotionInfo(record, nullptr));
  host.Recorder->Take();
  plain->Draw(*host.DirectX, Panel());
  const size_t mask_only = host.Recorder->CallsStartingWith("DrawPrimitiveUP").size();
  EXPECT_GT(with_edge, mask_only) << "the crossed edge adds its line";
  // Edge 0 lies at y = 1000 * 96 / 10000 = 9.6 and runs from x 9.6 to 48, so this pixel is on it.
  // The target is not cleared between the two draws, and the line from the first one must still
  // show.
  EXPECT_EQ(host.Pixel(30, 10), 0xFFFF0000u) << "edge 0 along the top in opaque red";
}

TEST_F(MetadataTarvekDetectorsTest, DirectionArrowPlace) {
  IVqDataPtr data;
  IVqDataPtr record = Record("AlarmDetectorDirection", data);
  AddMask(data);
  auto direction = std::dynamic_pointer_cast<TVqTarvekDirectionInfo>(CreateMetadataMotionInfo(record, nullptr));
  TPoint start;
  int32_t length = 0;
  // On false the two outputs carry no meaning; only a true result may be used.
  EXPECT_FALSE(direction->ArrowPlace(Panel(), start, length)) << "no direction given";
  data->WriteDouble("AlarmDirectionDeg", 90);
  data->WriteDouble("AlarmDirectionDegRange", 20);
  // The arrow place comes from what was read at construction, so the angle written above needs a
  // new member.
  direction = std::dynamic_pointer_cast<TVqTarvekDirectionInfo>(CreateMetadataMotionInfo(record, nullptr));
  ASSERT_TRUE(direction->ArrowPlace(Panel(), start, length));
  EXPECT_EQ(start, (TPoint{48, 48})) << "no location: the panel's centre";
  // 96 / 6 = 16.
  EXPECT_EQ(length, 16) << "a sixth of the panel width";
  data->WriteInteger("LocationX", 2500);
  data->WriteInteger("LocationY", 5000);
  direction = std::dynamic_pointer_cast<TVqTarvekDirectionInfo>(CreateMetadataMotionInfo(record, nullptr));
  ASSERT_TRUE(direction->ArrowPlace(Panel(), start, length));
  // 2500 of 10000 is a quarter of the 96 pixels, 24, and 5000 is half, 48.
  EXPECT_EQ(start, (TPoint{24, 48}));
  direction->FShowDirection = false;
  EXPECT_FALSE(direction->ArrowPlace(Panel(), start, length));
  RenderHost host({.Width = 96, .Height = 96});
  // Switched on again so that the draw below includes the arrow.
  direction->FShowDirection = true;
  host.Recorder->Take();
  direction->Draw(*host.DirectX, Panel());
  EXPECT_EQ(host.Recorder->Calls().back(), "SetRenderState 27 0");
}

TEST_F(MetadataTarvekDetectorsTest, TripwireSegmentsAndBounds) {
  IVqDataPtr data;
  IVqDataPtr record = Record("AlarmDetectorTripwire", data);
  // Differs from the accepted spelling only in upper and lower case, and must therefore count as
  // no particular direction.
  data->WriteString("AlarmDirection", "leftToRight");
  IVqDataPtr lines = data->WriteVqData("Lines");
  // Each line starts where the one before it ends, so shared points are stored once: (10,20),
  // (30,5), (50,40), (60,45).
  const int32_t coords[][4] = {{10, 20, 30, 5}, {30, 5, 50, 40}, {50, 40, 60, 45}};
  const auto add_lines = [&](const IVqDataPtr& list, int32_t scale) {
    for (const auto& c : coords) {
      IVqDataPtr l = list->AddVqData();
      l->WriteInteger("X0", c[0] * scale);
      l->WriteInteger("Y0", c[1] * scale);
      l->WriteInteger("X1", c[2] * scale);
      l->WriteInteger("Y1", c[3] * scale);
    }
  };
  add_lines(lines, 1);
  AddIndexes(data, {1, 7, -2});
  const auto wire = std::dynamic_pointer_cast<TVqTarvekTripwireInfo>(CreateMetadataMotionInfo(record, nullptr));
  ASSERT_NE(wire, nullptr);
  EXPECT_EQ(wire->Data()->FForbiddenDirection, twfBoth) << "the direction is matched with its case";
  EXPECT_EQ(wire->Data()->FMask.size(), 4u) << "three lines give four points";
  // There is one colour per point, not per line, hence four entries for three lines. Green stands
  // for not crossed and red for crossed, both at half alpha.
  EXPECT_EQ(wire->Data()->FLineColors,
            (std::vector<uint32_t>{0x8000FF00u, 0x80FF0000u, 0x8000FF00u, 0x8000FF00u}))
      << "index 1 crossed; 7 and -2 are past the line and skipped";
  TVqDXRect bound;
  ASSERT_TRUE(wire->GetLineBound(bound));
  // The smallest and largest coordinates over all points: x from 10 to 60, y from 5 to 45.
  EXPECT_EQ(bound, TVqDXRect::Create(10, 5, 60, 45));
  EXPECT_EQ(wire->GetMaskBound(), bound);

  IVqDataPtr empty_data;
  IVqDataPtr empty = Record("AlarmDetectorTripwire", empty_data);
  const auto point = std::dynamic_pointer_cast<TVqTarvekTripwireInfo>(CreateMetadataMotionInfo(empty, nullptr));
  EXPECT_EQ(point->Data()->FMask, (std::vector<TPoint>{{0, 0}})) << "no lines: the single point (0, 0)";
  // A single point has no extent, so there is no line bound, and the mask bound falls back to all
  // zeros.
  EXPECT_FALSE(point->GetLineBound(bound));
  EXPECT_EQ(point->GetMaskBound(), TVqDXRect::Create(0, 0, 0, 0));

  // At scale 1 the whole wire would be less than a pixel wide, as 60 * 96 / 10000 is about 0.6; at
  // scale 100 it spans roughly 10 to 58 pixels.
  add_lines(data->WriteVqData("Lines"), 100);  // segments long enough to see on the panel
  const auto big = std::dynamic_pointer_cast<TVqTarvekTripwireInfo>(CreateMetadataMotionInfo(record, nullptr));
  RenderHost host({.Width = 96, .Height = 96});
  host.Recorder->Take();
  big->Draw(*host.DirectX, Panel());
  EXPECT_GE(host.Recorder->CallsStartingWith("DrawPrimitiveUP").size(), 3u) << "three segments";
}

}  // namespace
}  // namespace vq
