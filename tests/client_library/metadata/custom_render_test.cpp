// Custom-render metadata: the command grammar as a table, drawing on the recording and Cairo
// devices (the line batch, thick lines, the order rule, colours, hostile counts and widths),
// OSD texts and their states.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "data/vq_data.h"
#include "client_library/metadata/custom_render.h"
#include "support/expect_raise.h"
#include "support/render_host.h"

namespace vq {
namespace {

using testing::RenderHost;
using Commands = std::vector<std::pair<std::string, std::string>>;

// Each row gives a layer text, the name and value pairs it must split into, and the line count.
// The layer is built directly from text, without a record, so the splitting is checked apart from
// drawing. A line feed after a separator is dropped but a carriage return is kept, so the third
// row yields the name "\rline", which is not counted as a line. "LINE" keeps its case and is not
// counted either.
TEST(MetadataCustomRenderTest, Grammar) {
  struct Case {
    const char* Text;
    Commands Expected;
    int32_t Lines;
  };
  const Case cases[] = {
      {"frame_size_x 1920;line 255 0 0 255 1 0 0 1920 1080",
       {{"frame_size_x", "1920"}, {"line", "255 0 0 255 1 0 0 1920 1080"}}, 1},
      {"frame_size_x 10;\nline 1;\nline 2", {{"frame_size_x", "10"}, {"line", "1"}, {"line", "2"}}, 2},
      {"frame_size_x 10;\r\nline 1", {{"frame_size_x", "10"}, {"\rline", "1"}}, 0},
      {";;  str  a b;LINE 1;pic", {{";", ""}, {"str", " a b"}, {"LINE", "1"}, {"pic", ""}}, 0},
      {";line 1", {{";line", "1"}}, 0},  // the first character never separates
      {"", {}, 0},
  };
  for (const Case& c : cases) {
    const TVqCustomRenderLayer layer("L", c.Text, nullptr);
    EXPECT_EQ(layer.Commands(), c.Expected) << c.Text;
    EXPECT_EQ(layer.LineCount(), c.Lines) << c.Text;
  }
  // The default answers for text that is empty, has trailing characters, or does not fit 32 bits:
  // 99999999999 is above 2147483647, so 8 comes back rather than a wrapped number.
  EXPECT_EQ(StrToIntDef("12", 0), 12);
  EXPECT_EQ(StrToIntDef("-3", 0), -3);
  EXPECT_EQ(StrToIntDef("", 8), 8);
  EXPECT_EQ(StrToIntDef("1x", 8), 8);
  EXPECT_EQ(StrToIntDef("99999999999", 8), 8);
}

// Builds the nested record the factory reads: the class name at the top, then "Data" holding the
// time stamp, the OSD texts and the layers. The pairs are written in the order given, and
// OSDTextsAndStates relies on that order coming back from the name lists.
IVqDataPtr Record(const std::vector<std::pair<std::string, std::string>>& layers,
                  const std::vector<std::pair<std::string, std::string>>& osds = {}) {
  IVqDataPtr record = CreateVqData();
  record->WriteString("Class", "FrameInfo");
  IVqDataPtr data = record->WriteVqData("Data");
  data->WriteUTCTime("FTimeStamp", 5);
  IVqDataPtr osd = data->WriteVqData("OSD");
  for (const auto& [n, t] : osds) osd->WriteString(n, t);
  IVqDataPtr l = data->WriteVqData("Layers");
  for (const auto& [n, t] : layers) l->WriteString(n, t);
  return record;
}

// Registration has to come before the factory call, which picks the type from the record's class
// name. The cast gives null if the factory returns another type, so the longer tests assert on the
// result before using it.
std::shared_ptr<TVqCustomRenderInfo> Info(const IVqDataPtr& record) {
  InitAnalyticsMetadata();
  return std::dynamic_pointer_cast<TVqCustomRenderInfo>(CreateMetadataMotionInfo(record, nullptr));
}

struct Scene {
  RenderHost Host{{.Width = 96, .Height = 54}};
  TVqMotionInfoRenderingData Data;
  Scene() {
    Data.FPanel = TVqDXRect::Create(0, 0, 96, 54);
    Data.FImageSize = {1920, 1080};
    Host.DirectX->ClearTarget(0xFF000000u);
    // Empties the recorder after the clear, so that Draws() counts just the calls made by the
    // test's own drawing.
    Host.Recorder->Take();
  }
  size_t Draws(const std::string& prefix = "DrawPrimitiveUP") { return Host.Recorder->CallsStartingWith(prefix).size(); }
};

TEST(MetadataCustomRenderTest, LineBatchAndDeclarationOrder) {
  Scene scene;
  const auto info = Info(Record({{"L", "frame_size_x 1920;line 255 0 0 255 1 0 0 1920 1080"}}));
  ASSERT_NE(info, nullptr);
  info->Draw(*scene.Host.DirectX, scene.Data);
  // The prefix holds the Direct3D primitive type, 2 for a line list, and the number of primitives,
  // here 1.
  EXPECT_EQ(scene.Draws("DrawPrimitiveUP 2 1"), 1u) << "one segment in the thin-line batch";
  // The frame height is not in the commands: it follows from the declared width and the image
  // shape, 1920 x 1080 / 1920 = 1080. It is read after Draw, which is when the commands are run.
  EXPECT_EQ(info->Data().FLayers[0]->FrameSizeY(), 1080);
  EXPECT_EQ(scene.Host.Pixel(48, 27), 0xFFFF0000u) << "the diagonal crosses the middle";
  EXPECT_EQ(scene.Host.Pixel(80, 10), 0xFF000000u);

  Scene reversed;
  // The same two commands in the other order. The later frame width does not rescue the line,
  // because the layer is abandoned at the first command that comes without a scale.
  Info(Record({{"L", "line 255 0 0 255 1 0 0 1920 1080;frame_size_x 1920"}}))->Draw(*reversed.Host.DirectX, reversed.Data);
  EXPECT_EQ(reversed.Draws(), 0u) << "a command before the frame width ends the layer";

  Scene zero;
  Info(Record({{"L", "frame_size_x 0;line 255 0 0 255 1 0 0 1920 1080"}}))->Draw(*zero.Host.DirectX, zero.Data);
  EXPECT_EQ(zero.Draws(), 0u) << "a frame width of 0 declares nothing";
}

TEST(MetadataCustomRenderTest, ThickLinesDrawOutsideTheBatchAndAnOverRangeRedSpillsIntoAlpha) {
  Scene scene;
  // The values are red, green, blue, alpha, width and two end points. Frame width 96 gives scale
  // 1, so the line lies at y = 20 and the pixels can be read at the frame coordinates.
  Info(Record({{"L", "frame_size_x 96;line 0 255 0 255 3 0 20 96 20"}}))->Draw(*scene.Host.DirectX, scene.Data);
  EXPECT_EQ(scene.Draws("DrawPrimitiveUP 2"), 0u) << "not in the thin-line batch";
  EXPECT_EQ(scene.Host.Pixel(50, 20), 0xFF00FF00u);
  EXPECT_EQ(scene.Host.Pixel(50, 21), 0xFF00FF00u) << "width 3 draws a thick line of width 2";
  EXPECT_EQ(scene.Host.Pixel(50, 26), 0xFF000000u);

  Scene spill;
  // Red is shifted into place without being cut to a byte: 256 << 16 is 0x01000000, which joins
  // alpha 254 (0xFE000000) to give 0xFF000000.
  Info(Record({{"L", "frame_size_x 96;line 256 0 0 254 1 0 10 96 10"}}))->Draw(*spill.Host.DirectX, spill.Data);
  EXPECT_EQ(spill.Host.Pixel(50, 10), 0xFF000000u)
      << "R 256 sets the lowest alpha bit (alpha 255 from 254): an opaque black line";
}

// Counts and indexes from the record never reach an allocation or a lookup unchecked: a command
// short of its values, or with a count its values cannot back, raises the metadata error; a
// negative count and picture indexes the renderer has no picture for draw nothing, and raise
// nothing.
TEST(MetadataCustomRenderTest, HostileCountsRaiseTheMetadataErrorOrDrawNothing) {
  struct Bad {
    const char* Text;
  };
  for (const Bad& b : {Bad{"frame_size_x 96;poly 255 0 0 255 1000000000 1 2"}, Bad{"frame_size_x 96;line 1 2 3"},
                       Bad{"frame_size_x 96;circle 255 255 255 255"}}) {
    // A fresh scene for each text keeps a draw that stopped half way from affecting the next case.
    Scene bad;
    EXPECT_TRUE(testing::Raises<EVqMotionInfo>([&] { Info(Record({{"L", b.Text}}))->Draw(*bad.Host.DirectX, bad.Data); }))
        << b.Text;
  }
  Scene negative;
  EXPECT_NO_THROW(
      Info(Record({{"L", "frame_size_x 96;poly 255 0 0 255 -5"}}))->Draw(*negative.Host.DirectX, negative.Data));
  Scene pic;
  // The last two commands carry an index and no further values, and still must not raise. A
  // missing picture therefore has to end the command before its other values are demanded.
  EXPECT_NO_THROW(Info(Record({{"L", "frame_size_x 96;pic 0 128 0 0 10 10;pic -1;pic 99999"}}))
                      ->Draw(*pic.Host.DirectX, pic.Data));
  EXPECT_EQ(pic.Host.Pixel(5, 5), 0xFF000000u) << "no pictures: nothing drawn";
}

// An L whose first point is the inner corner: a fan from it would fill the notch.
TEST(MetadataCustomRenderTest, ConcaveFilledPolygonLeavesItsNotchEmpty) {
  Scene scene;
  // The points are (50,15), (30,15), (30,45), (10,45), (10,5) and (50,5). A fan from the first
  // would begin with the triangle (50,15), (30,15), (30,45), which contains both notch pixels
  // tested below, (34,20) and (38,30).
  Info(Record({{"L", "frame_size_x 96;polyf 0 255 0 255 6 50 15 30 15 30 45 10 45 10 5 50 5"}}))
      ->Draw(*scene.Host.DirectX, scene.Data);
  EXPECT_EQ(scene.Host.Pixel(20, 30), 0xFF00FF00u) << "the L's upright";
  EXPECT_EQ(scene.Host.Pixel(40, 10), 0xFF00FF00u) << "the L's top bar";
  EXPECT_EQ(scene.Host.Pixel(34, 20), 0xFF000000u) << "the notch";
  EXPECT_EQ(scene.Host.Pixel(38, 30), 0xFF000000u);
}

TEST(MetadataCustomRenderTest, OSDTextsAndStates) {
  const auto info = Info(Record({{"A", "frame_size_x 96"}, {"B", "frame_size_x 96"}}, {{"Speed", "50"}, {"Lane", "2"}}));
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(info->GetOSDNames(), (std::vector<std::string>{"Speed", "Lane"}));
  EXPECT_EQ(info->GetLayerNames(), (std::vector<std::string>{"A", "B"}));
  EXPECT_EQ(info->Data().FTimeStamp, 5);
  EXPECT_EQ(info->OSDText(), "Speed:\r\n50\r\nLane:\r\n2\r\n");
  // State 0 hides the named text, while "Lane", which is not named, stays shown. The next call
  // passes an empty list and brings "Speed" back, so each call replaces the earlier states instead
  // of adding to them.
  info->SetOSDStates({{"Speed", 0}});
  EXPECT_EQ(info->OSDText(), "Lane:\r\n2\r\n");
  info->SetOSDStates({});
  EXPECT_EQ(info->OSDText(), "Speed:\r\n50\r\nLane:\r\n2\r\n");
}

TEST(MetadataCustomRenderTest, StringsOnlyWhileTextsAreOn) {
  const auto info = Info(Record({{"L", "frame_size_x 96;str 255 255 255 255 0 0 0 128 10 10 12 Hello World"}}));
  Scene on;
  info->Draw(*on.Host.DirectX, on.Data);
  EXPECT_GT(on.Draws(), 0u);
  EXPECT_EQ(on.Host.DirectX->WriteFont(), on.Host.DirectX->DefaultFont());
  // The switch is kept on the info object, so the same info is drawn again on a new scene. The
  // layer holds nothing but a string, which is why the draw count must fall to zero.
  info->SetRenderingText(false);
  Scene off;
  info->Draw(*off.Host.DirectX, off.Data);
  EXPECT_EQ(off.Draws(), 0u);
}

}  // namespace
}  // namespace vq
