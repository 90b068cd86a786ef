// Speed and count: the status texts, hill lists (each graph marks its own), graph places and
// markers, graphs without values, and drawing on the recording device.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "data/vq_data.h"
#include "client_library/metadata/speed_count.h"
#include "support/metadata_records.h"
#include "support/render_host.h"

namespace vq {
namespace {

using testing::MetadataRecord;
using testing::RenderHost;

// Exercises the speed and count member from record to picture. The helpers add hill time stamps
// and graphs to a record's Data, the factory decodes the record without a frame, and the tests
// look at the status text, the decoded lists, the graph rectangles and the recorded device calls.
// A member reads its record when it is made, so everything has to be written before Make is
// called.
void AddHills(const IVqDataPtr& data, const char* key, std::initializer_list<int64_t> stamps) {
  IVqDataPtr list = data->WriteVqData(key);
  list->WriteInt64("DifferenceTimeMsec", 40);
  for (int64_t s : stamps) list->AddInt64(s);
}

// Appends one graph per call, because the MonitorInfo list is reused once it exists. The order of
// calls is the graph index, and index 0 is the lowest graph on the panel.
void AddGraph(const IVqDataPtr& data, size_t values, int64_t start, int64_t end) {
  IVqDataPtr v = data->ReadOrAddVqData("MonitorInfo")->AddVqData()->WriteVqData("ValuesByTime");
  const std::vector<uint8_t> bytes(values, 100);
  v->WriteRawData("Data", bytes.data(), bytes.size());
  v->WriteInt64("EndTimestamp", end);
  v->WriteInt64("StartTimestamp", start);
}

// Null both when the factory gives nothing and when the object is of another type, so a single
// null check covers both.
std::shared_ptr<TVqSpeedAndCountInfo> Make(const IVqDataPtr& record) {
  return std::dynamic_pointer_cast<TVqSpeedAndCountInfo>(CreateMetadataMotionInfo(record, nullptr));
}

class MetadataSpeedCountTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { InitAnalyticsMetadata(); }
};

TEST_F(MetadataSpeedCountTest, StatusTexts) {
  struct Case {
    bool Advanced;
    double Speed;
    // The whole text in the plain cases, but only its beginning in the advanced case.
    const char* Start;
  };
  for (const Case& c : {Case{false, -1, "Count density: 3 | AvgSpeed: 41.50 km/h"},
                        Case{false, 57, "Count density: 3 | Speed: 57.00 km/h | AvgSpeed: 41.50 km/h  | ObjectType: Car"},
                        Case{true, 57, "Time Window(TW): 1 min | Object Count: 9 | ObjectCount(in TW): 3 | Speed: 57.00"}}) {
    IVqDataPtr data;
    IVqDataPtr record = MetadataRecord("AlarmDetectorSpeedAndCount", 0, data);
    data->WriteInteger("Count", 9);
    // The plain text shows this 3 as the count density and leaves out the total of 9; the advanced
    // text shows both.
    data->WriteInteger("ObjectCountPerTimeWindow", 3);
    data->WriteDouble("SpeedAvgKmPerHPerTimeWindow", 41.5);
    // 119 seconds are shown as 1 minute: whole minutes, rounded down.
    data->WriteInteger("TimeWindowInSec", 119);
    data->WriteString("ObjectType", "Car");
    // A speed of -1 means the item is not written at all. The expected text then also lacks the
    // object type, although the record holds one.
    if (c.Speed > 0) data->WriteDouble("SpeedKmPerH", c.Speed);
    data->WriteBoolean("ShowAdvancedInfo", c.Advanced);
    const std::string text = Make(record)->StatusText();
    // If the text is shorter than expected, substr returns what there is and the compare fails
    // without throwing.
    EXPECT_EQ(text.substr(0, std::string(c.Start).size()), c.Start);
    if (!c.Advanced) {
      EXPECT_EQ(text, c.Start);
    }
  }
}

TEST_F(MetadataSpeedCountTest, GraphsMarkTheirOwnHills) {
  IVqDataPtr data;
  IVqDataPtr record = MetadataRecord("AlarmDetectorSpeedAndCount", 0, data);
  // Stamps are taken in pairs, so 100/200 and 300/400 make two hills and 999 has no partner.
  AddHills(data, "SpeedAdditionalInfo", {100, 200, 300, 400, 999});  // an odd leftover is ignored
  AddHills(data, "SyncronizedSpeedAdditionalInfo", {500, 600});
  AddGraph(data, 200, 0, 1000);
  AddGraph(data, 100, 0, 1000);
  auto info = Make(record);
  ASSERT_NE(info, nullptr);
  const TVqSpeedAndCountInfoData& d = info->Data();
  ASSERT_EQ(d.FSpeedAdditionalInfo.FHillTimeStamps.size(), 2u);
  ASSERT_EQ(d.FSynSpeedAdditionalInfo.FHillTimeStamps.size(), 1u) << "the synchronised list keeps its own hills";
  EXPECT_EQ(d.FSynSpeedAdditionalInfo.FHillTimeStamps[0].FTimeStamp0, 500);
  EXPECT_EQ(d.FSynSpeedAdditionalInfo.FDifferenceTimeMsec, 40);

  TVqMotionInfoRenderingData rd;
  rd.FPanel = TVqDXRect::Create(0, 0, 800, 600);
  TVqDXRect bottom, top;
  ASSERT_TRUE(info->GraphRect(rd, 0, bottom));
  ASSERT_TRUE(info->GraphRect(rd, 1, top));
  // Graphs take the right half of the panel, from x 400 to 800. Graph 0 gets the bottom 200 of the
  // 600 pixels and graph 1 the 400 above it.
  EXPECT_EQ(bottom, TVqDXRect::Create(400, 400, 800, 600));
  EXPECT_EQ(top, TVqDXRect::Create(400, 0, 800, 400));
  const TVqSpeedAndCountInfoData::TGraph& g = d.FGraphs[0];
  EXPECT_FLOAT_EQ(g.MarkerX(-500, 400, 800), 400) << "before the span: the left edge";
  EXPECT_FLOAT_EQ(g.MarkerX(5000, 400, 800), 798) << "after it: 2 pixels inside the right edge";
  // The largest possible time stamp must end at the same edge, so the position may not overflow on
  // the way there.
  EXPECT_FLOAT_EQ(g.MarkerX(INT64_MAX, 400, 800), 798);
  // 500 is halfway through the span 0 to 1000: 400 + 0.5 * 400 = 600.
  EXPECT_FLOAT_EQ(g.MarkerX(500, 400, 800), 600);

  RenderHost host({.Width = 96, .Height = 96});
  TVqMotionInfoRenderingData small;
  small.FPanel = TVqDXRect::Create(0, 0, 96, 96);
  // Drops the calls recorded while the host was set up, so that the list holds only what Draw
  // does.
  host.Recorder->Take();
  info->Draw(*host.DirectX, small);
  EXPECT_EQ(host.DirectX->RenderTargetDepth(), 0u) << "every graph gives its render target back";
  // State 27 is Direct3D 9's alpha blend switch; drawing has to leave it off for whatever is drawn
  // next.
  EXPECT_EQ(host.Recorder->Calls().back(), "SetRenderState 27 0");
}

TEST_F(MetadataSpeedCountTest, GraphsWithoutValuesAreNotDrawn) {
  IVqDataPtr data;
  IVqDataPtr record = MetadataRecord("AlarmDetectorSpeedAndCount", 0, data);
  // Graph 0 has no values, while graph 1 has 50 values but starts and ends at 7. These are two
  // separate ways of being empty.
  AddGraph(data, 0, 0, 0);
  AddGraph(data, 50, 7, 7);
  auto info = Make(record);
  ASSERT_NE(info, nullptr) << "an empty graph does not reject the record";
  TVqMotionInfoRenderingData rd;
  rd.FPanel = TVqDXRect::Create(0, 0, 96, 96);
  TVqDXRect rect;
  EXPECT_FALSE(info->GraphRect(rd, 0, rect));
  ASSERT_TRUE(info->GraphRect(rd, 1, rect));
  // The empty graph 0 takes no room, so graph 1 reaches down to the panel's bottom edge at 96.
  EXPECT_EQ(rect.FBottom, 96) << "nothing below it";
  RenderHost host({.Width = 96, .Height = 96});
  info->Draw(*host.DirectX, rd);  // a span of no length marks nothing
  EXPECT_EQ(host.DirectX->RenderTargetDepth(), 0u);
}

}  // namespace
}  // namespace vq
